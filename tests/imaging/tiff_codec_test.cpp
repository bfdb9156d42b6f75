// TIFF pages in and out of the imaging layer: decoding against libtiff's own reference picture,
// orientation, page handling, malformed files, and encoder round trips read back by libtiff and
// ImageMagick.
#include "codec.h"
#include "support/codec_testing.h"
#include "support/magick.h"
#include "support/tiff_fixtures.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <tiffio.h>

namespace {

using codec_testing::readBytes;
using imaging::Status;
namespace fs = std::filesystem;

// Supplies path() and m_dir to the plain tests here and, through derivation, to the parameterised
// fixtures below, so file names like page.tif stay inside the test's own directory.
class TiffCodec : public codec_testing::TempDirTest {};

// Our page composited over white, as 3 bytes per pixel, to compare with the reference.
std::vector<std::uint8_t> overWhite(const imaging::PixelBuffer& page) {
    // Each channel is blended as c * a + 255 * (255 - a), with 127 added so that the division
    // rounds to nearest. For c = 200 and a = 128 that is 25600 + 32385 + 127 = 58112, which gives
    // 227. At a = 255 the result is c itself, so opaque pages can be compared without tolerance.
    std::vector<std::uint8_t> rgb;
    rgb.reserve(std::size_t{page.width} * page.height * 3);
    for (std::uint32_t y = 0; y < page.height; ++y)
        for (std::uint32_t x = 0; x < page.width; ++x) {
            const std::uint32_t v = page.row(y)[x];
            const std::uint32_t a = v >> 24;
            // Shifts 16, 8, 0 take red, green and blue from the ARGB word in the byte order the
            // reference uses.
            for (int shift : {16, 8, 0}) {
                const std::uint32_t c = (v >> shift) & 0xFF;
                rgb.push_back(static_cast<std::uint8_t>((c * a + 255 * (255 - a) + 127) / 255));
            }
        }
    return rgb;
}

struct DecodeCase {
    const char* name;
    fixtures::Page page;
};

// GoogleTest finds this overload by argument lookup and prints the case name in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

// Sets the fields that define a pixel kind and leaves the size, strips and sample pattern at the
// fixture's defaults, which callers then override. A palette page also needs a colour map, whose
// length depends on the bit depth, so it is built here from the same bps.
fixtures::Page makePage(uint16_t bps, uint16_t spp, uint16_t photometric, uint16_t compression) {
    fixtures::Page p;
    p.bitsPerSample = bps;
    p.samplesPerPixel = spp;
    p.photometric = photometric;
    p.compression = compression;
    if (photometric == PHOTOMETRIC_PALETTE) p.colormap = fixtures::rainbowColormap(bps);
    return p;
}

// Kinds that makePage can describe alone go in the table; layouts that need more fields are built
// as named copies, changed and appended. The names become test name suffixes, so they must be
// unique and hold only letters, digits and underscores.
std::vector<DecodeCase> decodeCases() {
    std::vector<DecodeCase> cases = {
        {"rgb8", makePage(8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE)},
        {"rgb8_lzw", makePage(8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW)},
        {"rgb16_deflate", makePage(16, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE)},
        {"grey1_g4", makePage(1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4)},
        {"grey4", makePage(4, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS)},
        {"grey8_white", makePage(8, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE)},
        {"palette2", makePage(2, 1, PHOTOMETRIC_PALETTE, COMPRESSION_NONE)},
        {"palette8", makePage(8, 1, PHOTOMETRIC_PALETTE, COMPRESSION_LZW)},
        {"cmyk8", makePage(8, 4, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE)},
    };
    DecodeCase tiled{"rgb8_tiled", makePage(8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE)};
    // At 40 x 20 with 16-pixel tiles the page needs 3 columns and 2 rows of tiles. The last column
    // covers only 8 picture pixels and the last row only 4, so the padding in edge tiles must not
    // reach the output.
    tiled.page.width = 40;
    tiled.page.height = 20;
    tiled.page.tileSize = 16;
    cases.push_back(tiled);
    DecodeCase planar{"rgb8_planar", makePage(8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE)};
    // Each channel is stored in a plane of its own, so the decoder has to bring the three samples
    // of a pixel back together.
    planar.page.planar = PLANARCONFIG_SEPARATE;
    cases.push_back(planar);
    for (uint16_t kind :
         std::initializer_list<uint16_t>{EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_ASSOCALPHA}) {
        DecodeCase alpha{kind == EXTRASAMPLE_UNASSALPHA ? "rgba_straight" : "rgba_premultiplied",
                         makePage(8, 4, PHOTOMETRIC_RGB, COMPRESSION_NONE)};
        // One extra sample describes the fourth channel; its kind tells the reader whether the
        // colours are already multiplied by alpha.
        alpha.page.extraSamples = {kind};
        // Premultiplied data must not exceed its alpha.
        alpha.page.sample = [kind](uint32_t x, uint32_t y, uint32_t s) -> uint32_t {
            const uint32_t a = (x * 40 + y * 7) % 256;
            if (s == 3) return a;
            const uint32_t c = (x * 17 + y * 31 + s * 80) % 256;
            // With c at most 255, c * a / 255 never exceeds a. At x = 1, y = 0, s = 0, alpha is 40
            // and c is 17, so the stored red is 680 / 255 = 2.
            return kind == EXTRASAMPLE_ASSOCALPHA ? c * a / 255 : c;
        };
        cases.push_back(alpha);
    }
    return cases;
}

// WithParamInterface adds only the parameter, since the base class already brings in
// testing::Test; TestWithParam would bring in a second copy of it.
class TiffDecode : public TiffCodec, public ::testing::WithParamInterface<DecodeCase> {};

// The same file is read twice, once by libtiff for the expected picture and once by the imaging
// layer, and the two are compared over white. Width and height are checked against what libtiff
// reported, not against the page description.
TEST_P(TiffDecode, MatchesLibtiffReference) {
    const std::string file = path("page.tif");
    fixtures::writeTiff(file, {GetParam().page});
    uint32_t rw = 0, rh = 0;
    const std::vector<uint8_t> want = fixtures::referenceRgb(file, 0, rw, rh);
    // An empty reference would leave nothing to compare, so the test stops here.
    ASSERT_FALSE(want.empty());

    Status status = Status::Ok;
    std::string reason;
    auto source = imaging::openTiff(file, status, reason);
    // This has to be an ASSERT, because the lines below dereference source.
    ASSERT_TRUE(source) << reason;
    EXPECT_EQ(source->pageCount(), 1u);
    EXPECT_EQ(source->info().width, rw);
    EXPECT_EQ(source->info().height, rh);
    imaging::PixelBuffer page;
    ASSERT_EQ(source->decode(page, reason), Status::Ok) << reason;
    const std::vector<uint8_t> got = overWhite(page);
    // Equal sizes must be established first, since the loop indexes want by the length of got.
    ASSERT_EQ(got.size(), want.size());
    // Keeps the largest channel difference rather than checking each byte, so a bad page gives one
    // failure instead of thousands. The bytes are promoted to int before subtraction, so the
    // difference can be negative until abs is applied.
    int worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, std::abs(got[i] - want[i]));
    // Straight alpha is rebuilt from libtiff's premultiplied words: one step of rounding.
    EXPECT_LE(worst, GetParam().page.extraSamples.empty() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TiffDecode, ::testing::ValuesIn(decodeCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Pages libtiff's RGBA reader refuses (depths of 3, 5 to 7 and 9 to 15 bits) or draws without
// their alpha (grey with alpha of other than 8 bits) are unpacked by the layer, and must look as
// ImageMagick draws them.
struct UnpackedCase {
    const char* name;
    // spp counts the alpha sample too, so grey with alpha has spp = 2.
    uint16_t bps, spp, photometric;
    uint16_t extra; // 0: no extra sample
};

void PrintTo(const UnpackedCase& c, std::ostream* os) {
    *os << c.name;
}

class TiffUnpacked : public TiffCodec, public ::testing::WithParamInterface<UnpackedCase> {};

TEST_P(TiffUnpacked, MatchesImageMagick) {
    if (!test_support::magickAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    const UnpackedCase& c = GetParam();
    // LZW is lossless, so any difference found later comes from unpacking or scaling the samples,
    // not from the compression.
    fixtures::Page p = makePage(c.bps, c.spp, c.photometric, COMPRESSION_LZW);
    // At 12 bits a row takes 444 bits, or 55 and a half bytes. The unused half byte must be
    // skipped before the next row, or every later row would be shifted.
    p.width = 37; // rows that end inside a byte
    p.rowsPerStrip = 5;
    if (c.extra != 0) p.extraSamples = {c.extra};
    // The largest value a sample can hold: 7 for 3 bits, 4095 for 12, 65535 for 16.
    const uint32_t top = (1u << c.bps) - 1;
    p.sample = [&c, top](uint32_t x, uint32_t y, uint32_t s) -> uint32_t {
        const uint32_t a = (x * 7 + y * 29) % (top + 1);
        // The extra sample is the last one of the pixel, so index spp - 1 carries alpha and the
        // lower indexes carry colour.
        if (c.extra != 0 && s + 1 == c.spp) return a;
        const uint32_t v = (x * 131 + y * 71 + s * 997) % (top + 1);
        // Scaling by a / top keeps premultiplied colour no larger than its alpha. Even at 16 bits
        // the product is at most 65535 * 65535 = 4294836225, which still fits in 32 unsigned bits.
        return c.extra == EXTRASAMPLE_ASSOCALPHA ? v * a / top : v;
    };
    const std::string file = path("page.tif");
    fixtures::writeTiff(file, {p});
    Status status = Status::Ok;
    std::string reason;
    auto source = imaging::openTiff(file, status, reason);
    ASSERT_TRUE(source) << reason;
    imaging::PixelBuffer page;
    ASSERT_EQ(source->decode(page, reason), Status::Ok) << reason;
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    // ImageMagick draws min-is-white pages of odd depths as min-is-black; GraphicsMagick and
    // the TIFF specification agree with us.
    ASSERT_TRUE(
        test_support::magickDecode(file, w, h, rgba, c.photometric == PHOTOMETRIC_MINISWHITE));
    // The sizes must agree before the loop, which uses w and h to index both pictures.
    ASSERT_EQ(w, page.width);
    ASSERT_EQ(h, page.height);
    int worst = 0;
    for (std::uint32_t i = 0; i < w * h; ++i) {
        // Indexing from row 0 through the whole picture relies on the buffer's rows lying back to
        // back with no padding.
        const std::uint32_t v = page.row(0)[i];
        const std::uint8_t* m = &rgba[4 * i];
        // Alpha is compared at full weight; only the colour differences below are scaled by it.
        worst = std::max(worst, std::abs(int(v >> 24) - m[3]));
        // Colour counts as much as it shows.
        for (int k = 0; k < 3; ++k) {
            const int ours = int(v >> (16 - 8 * k) & 0xFF);
            // The difference is weighted by the reference alpha. A colour off by 20 at alpha 12
            // gives 240 / 255 = 0 and passes, while the same error at alpha 26 gives 520 / 255 = 2
            // and fails. Where alpha is 0 the colours are not compared at all.
            worst = std::max(worst, std::abs(ours - m[k]) * m[3] / 255);
        }
    }
    EXPECT_LE(worst, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TiffUnpacked,
    ::testing::Values(
        UnpackedCase{"palette3", 3, 1, PHOTOMETRIC_PALETTE, 0},
        UnpackedCase{"grey5", 5, 1, PHOTOMETRIC_MINISBLACK, 0},
        UnpackedCase{"grey12_white", 12, 1, PHOTOMETRIC_MINISWHITE, 0},
        UnpackedCase{"rgb6", 6, 3, PHOTOMETRIC_RGB, 0},
        UnpackedCase{"rgb10", 10, 3, PHOTOMETRIC_RGB, 0},
        UnpackedCase{"grey_alpha16", 16, 2, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA},
        UnpackedCase{"grey_alpha16_premultiplied", 16, 2, PHOTOMETRIC_MINISBLACK,
                     EXTRASAMPLE_ASSOCALPHA},
        UnpackedCase{"grey_alpha4", 4, 2, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA},
        UnpackedCase{"grey_alpha8", 8, 2, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TiffCodec, StraightAlphaSurvivesDecoding) {
    fixtures::Page p = makePage(8, 4, PHOTOMETRIC_RGB, COMPRESSION_NONE);
    p.width = 2;
    p.height = 1;
    p.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    p.sample = [](uint32_t x, uint32_t, uint32_t s) -> uint32_t {
        // One half-transparent pixel and one that is fully transparent but still has colour in the
        // file. The second shows that leftover colour is cleared, not passed on.
        static const uint32_t px[2][4] = {{200, 100, 50, 128}, {10, 20, 30, 0}};
        return px[x][s];
    };
    const std::string file = path("alpha.tif");
    fixtures::writeTiff(file, {p});
    Status status;
    std::string reason;
    auto source = imaging::openTiff(file, status, reason);
    ASSERT_TRUE(source);
    imaging::PixelBuffer page;
    ASSERT_EQ(source->decode(page, reason), Status::Ok);
    const std::uint32_t v = page.row(0)[0];
    // Alpha must be exact. The colours may be off by one because going through premultiplied bytes
    // loses precision: 200 * 128 / 255 is stored as 100, and 100 * 255 / 128 comes back as 199.
    EXPECT_EQ(v >> 24, 128u);
    EXPECT_NEAR(double((v >> 16) & 0xFF), 200, 1);
    EXPECT_NEAR(double((v >> 8) & 0xFF), 100, 1);
    EXPECT_NEAR(double(v & 0xFF), 50, 1);
    EXPECT_EQ(page.row(0)[1], 0u) << "fully transparent pixels are transparent black";
}

// A 3 x 2 picture stored in each orientation; read upright it is always
//   R G B
//   W K Y
TEST_F(TiffCodec, EveryOrientationReadsUpright) {
    // Six distinct opaque ARGB colours, so each wrong flip or rotation puts a visible mismatch
    // somewhere.
    const std::uint32_t upright[2][3] = {{0xFFFF0000, 0xFF00FF00, 0xFF0000FF},
                                         {0xFFFFFFFF, 0xFF000000, 0xFFFFFF00}};
    for (uint16_t orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        // Orientations 5 to 8 exchange rows and columns, so the stored picture is 2 wide and 3
        // high while the upright one stays 3 x 2.
        const bool swapped = orientation >= 5;
        const uint32_t sw = swapped ? 2 : 3, sh = swapped ? 3 : 2;
        // Stored pixel (sx, sy) shows at the upright position the tag describes.
        auto uprightAt = [&](uint32_t sx, uint32_t sy) {
            // Orientation 1 has no case below and keeps these starting values, as it is stored
            // upright.
            uint32_t ux = sx, uy = sy;
            switch (orientation) {
            case 2:
                ux = sw - 1 - sx;
                break;
            case 3:
                ux = sw - 1 - sx, uy = sh - 1 - sy;
                break;
            case 4:
                uy = sh - 1 - sy;
                break;
            case 5:
                ux = sy, uy = sx;
                break;
            case 6:
                // Stored (0, 0) maps to ux = 3 - 1 - 0 = 2, uy = 0, the blue pixel at the top
                // right. Stored (1, 2) maps to (0, 1), the white one at the bottom left.
                ux = sh - 1 - sy, uy = sx;
                break;
            case 7:
                ux = sh - 1 - sy, uy = sw - 1 - sx;
                break;
            case 8:
                ux = sy, uy = sw - 1 - sx;
                break;
            }
            return upright[uy][ux];
        };
        const std::string file = path("o" + std::to_string(orientation) + ".tif");
        {
            TIFF* t = TIFFOpen(file.c_str(), "w");
            ASSERT_NE(t, nullptr);
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, sw);
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, sh);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
            TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
            // The two resolutions differ so that a reader which turns the pixels but forgets to
            // exchange the resolutions is caught.
            TIFFSetField(t, TIFFTAG_XRESOLUTION, 100.0f);
            TIFFSetField(t, TIFFTAG_YRESOLUTION, 200.0f);
            TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
            for (uint32_t y = 0; y < sh; ++y) {
                // Room for the widest stored row, 3 pixels of 3 bytes; the swapped orientations
                // use only 6 of the 9 bytes.
                uint8_t row[9];
                for (uint32_t x = 0; x < sw; ++x) {
                    const std::uint32_t v = uprightAt(x, y);
                    row[x * 3] = uint8_t(v >> 16), row[x * 3 + 1] = uint8_t(v >> 8),
                            row[x * 3 + 2] = uint8_t(v);
                }
                ASSERT_EQ(TIFFWriteScanline(t, row, y, 0), 1);
            }
            // Closing writes the directory and flushes the file, so it has to happen before the
            // imaging layer opens it.
            TIFFClose(t);
        }
        Status status;
        std::string reason;
        auto source = imaging::openTiff(file, status, reason);
        ASSERT_TRUE(source) << reason;
        EXPECT_EQ(source->info().width, 3u);
        EXPECT_EQ(source->info().height, 2u);
        // The tags describe the stored axes. When those are exchanged, the upright horizontal
        // resolution is the stored vertical one, 200.
        EXPECT_EQ(source->info().dpiX, swapped ? 200.0 : 100.0);
        imaging::PixelBuffer page;
        ASSERT_EQ(source->decode(page, reason), Status::Ok) << reason;
        ASSERT_EQ(page.width, 3u);
        ASSERT_EQ(page.height, 2u);
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 3; ++x)
                EXPECT_EQ(page.row(y)[x], upright[y][x]) << x << "," << y;
    }
}

TEST_F(TiffCodec, PagesKeepTheirOwnSizeAndResolution) {
    fixtures::Page a = makePage(8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE);
    fixtures::Page b = makePage(1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4);
    b.width = 30;
    b.height = 7;
    // Fax-like unequal resolutions, different from each other so that mixing up the axes shows.
    b.xResolution = 204;
    b.yResolution = 98;
    const std::string file = path("two.tif");
    // The differing page sits between two equal ones, so its size and resolution can be checked
    // after moving forward and the first page's after moving back.
    fixtures::writeTiff(file, {a, b, a});
    Status status;
    std::string reason;
    auto source = imaging::openTiff(file, status, reason);
    ASSERT_TRUE(source) << reason;
    EXPECT_EQ(source->pageCount(), 3u);
    ASSERT_EQ(source->selectPage(1, reason), Status::Ok);
    EXPECT_EQ(source->info().width, 30u);
    EXPECT_EQ(source->info().height, 7u);
    EXPECT_EQ(source->info().dpiX, 204.0);
    EXPECT_EQ(source->info().dpiY, 98.0);
    imaging::PixelBuffer page;
    ASSERT_EQ(source->decode(page, reason), Status::Ok);
    EXPECT_EQ(page.width, 30u);
    // Going back must replace the information of page 1 with that of page 0, whose width is the
    // fixture's default of 16.
    ASSERT_EQ(source->selectPage(0, reason), Status::Ok);
    EXPECT_EQ(source->info().width, 16u);
    // Pages are numbered from 0, so with three pages index 3 is the first invalid one.
    EXPECT_EQ(source->selectPage(3, reason), Status::InvalidParameter);
}

// Pages read in order are reached a step at a time; jumps back and forth must still land on
// the page asked for, whatever page was current.
TEST_F(TiffCodec, PagesAreFoundInAnyOrder) {
    std::vector<fixtures::Page> pages;
    for (uint32_t k = 0; k < 5; ++k) {
        fixtures::Page p = makePage(8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE);
        p.width = 10 + k; // each page known by its width and its grey
        p.height = 3;
        // A flat grey per page, from 0 to 160 in steps of 40, so a sample read from the wrong page
        // cannot match.
        p.sample = [k](uint32_t, uint32_t, uint32_t) -> uint32_t { return 40 * k; };
        pages.push_back(p);
    }
    const std::string file = path("five.tif");
    fixtures::writeTiff(file, pages);
    Status status;
    std::string reason;
    auto source = imaging::openTiff(file, status, reason);
    ASSERT_TRUE(source) << reason;
    // Covers a forward run, steps back, a return to the first page, a skip from 2 to 4, and page 4
    // selected twice in a row.
    for (uint32_t k : {0u, 1u, 2u, 3u, 4u, 2u, 0u, 1u, 2u, 4u, 4u, 3u}) {
        ASSERT_EQ(source->selectPage(k, reason), Status::Ok) << k << ": " << reason;
        EXPECT_EQ(source->info().width, 10 + k);
        imaging::PixelBuffer page;
        ASSERT_EQ(source->decode(page, reason), Status::Ok) << reason;
        EXPECT_EQ(page.width, 10 + k);
        // Grey has equal channels, so the lowest byte, blue, is enough to identify the page.
        EXPECT_EQ(page.row(1)[3] & 0xFF, 40 * k) << "page " << k;
    }
}

// ---- malformed files ---------------------------------------------------------------------------

void putU16(std::vector<uint8_t>& b, std::size_t at, uint16_t v) {
    // Low byte first, to match the II byte order mark. The caller must have sized the buffer
    // already, as nothing is appended.
    b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8);
}
void putU32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// A little-endian classic TIFF of one 8-bit grey page with the given tags, data after the IFD.
std::vector<uint8_t> tinyTiff(uint32_t width, uint32_t height, uint32_t stripBytes,
                              uint32_t nextIfd = 0) {
    const uint16_t entries = 8;
    // The parts are the 8-byte header, a 2-byte entry count, 8 entries of 12 bytes, a 4-byte link
    // and 16 bytes of pixels, 126 bytes in all. The zero fill also serves as the pixel data, which
    // starts at offset 110.
    std::vector<uint8_t> b(8 + 2 + entries * 12 + 4 + 16, 0);
    b[0] = 'I', b[1] = 'I';
    putU16(b, 2, 42);
    putU32(b, 4, 8);
    putU16(b, 8, entries);
    const uint32_t dataAt = 8 + 2 + entries * 12 + 4;
    // Entries are listed in ascending tag order, as TIFF requires. Width, height and strip size
    // are written just as given, so callers can make them disagree with the 16 bytes really
    // present.
    struct Tag {
        uint16_t tag, type;
        uint32_t count, value;
    } tags[entries] = {{256, 4, 1, width},  {257, 4, 1, height},    {258, 3, 1, 8},
                       {259, 3, 1, 1},      {262, 3, 1, 1},         {273, 4, 1, dataAt},
                       {278, 4, 1, height}, {279, 4, 1, stripBytes}};
    for (int i = 0; i < entries; ++i) {
        const std::size_t at = 10 + std::size_t(i) * 12;
        putU16(b, at, tags[i].tag);
        putU16(b, at + 2, tags[i].type);
        putU32(b, at + 4, tags[i].count);
        // A 16-bit value occupies the first two bytes of the 4-byte value field; the other two
        // remain zero from the initial fill.
        if (tags[i].type == 3)
            putU16(b, at + 8, uint16_t(tags[i].value));
        else
            putU32(b, at + 8, tags[i].value);
    }
    // Zero ends the chain of directories. Passing 8 points the link back at this same directory.
    putU32(b, 10 + entries * 12, nextIfd);
    return b;
}

struct BadCase {
    const char* name;
    // Receives the test's directory so that a case can write a helper file there before returning
    // its bytes.
    std::function<std::vector<uint8_t>(const std::string& dir)> bytes;
    bool opens; // the failure may come at open or at decode
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class TiffMalformed : public TiffCodec, public ::testing::WithParamInterface<BadCase> {};

// A bad file may be refused at open or only when a page is selected or decoded. Either way the
// caller must get a status other than Ok and a reason that is not empty.
TEST_P(TiffMalformed, FailsWithAStatusAndReason) {
    const std::string file = path("bad.tif");
    codec_testing::writeBytes(file, GetParam().bytes(m_dir));
    Status status = Status::Ok;
    std::string reason;
    auto source = imaging::openTiff(file, status, reason);
    if (!source) {
        EXPECT_NE(status, Status::Ok);
        EXPECT_FALSE(reason.empty());
        return;
    }
    imaging::PixelBuffer page;
    Status last = Status::Ok;
    // Stops at the first failure, so last and reason both belong to it. If every page decodes,
    // last stays Ok and the check after the loop fails the test.
    for (std::uint32_t i = 0; i < source->pageCount() && last == Status::Ok; ++i) {
        last = source->selectPage(i, reason);
        if (last == Status::Ok) last = source->decode(page, reason);
    }
    EXPECT_NE(last, Status::Ok);
    EXPECT_FALSE(reason.empty());
}

// The size cases declare far more than the file holds: 30000 x 30000 needs 900 million bytes, and
// 70000 x 70000 is 4.9 billion pixels, more than 32 bits can count. The strip case gives the right
// 4096 bytes for 64 x 64, but only 16 follow.
INSTANTIATE_TEST_SUITE_P(
    Files, TiffMalformed,
    ::testing::Values(BadCase{"not_tiff_after_magic",
                              [](const std::string&) {
                                  // Five bytes hold the TIFF signature but not the whole 8-byte
                                  // header.
                                  return std::vector<uint8_t>{'I', 'I', 42, 0, 9};
                              },
                              false},
                      BadCase{"truncated_in_ifd",
                              [](const std::string&) {
                                  auto b = tinyTiff(4, 4, 16);
                                  // After 8 header bytes and the 2-byte count, 30 bytes remain, so
                                  // the file ends halfway through the third 12-byte entry.
                                  b.resize(40);
                                  return b;
                              },
                              false},
                      BadCase{"zero_width", [](const std::string&) { return tinyTiff(0, 4, 16); },
                              false},
                      BadCase{"absurd_size_in_tiny_file",
                              [](const std::string&) { return tinyTiff(30000, 30000, 16); }, true},
                      BadCase{"above_pixel_limit",
                              [](const std::string&) { return tinyTiff(70000, 70000, 16); }, true},
                      BadCase{"strip_past_end_of_file",
                              [](const std::string&) { return tinyTiff(64, 64, 4096); }, true},
                      BadCase{"truncated_lzw_page",
                              [](const std::string& dir) {
                                  fixtures::Page p =
                                      makePage(8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW);
                                  // Large enough, at 12288 bytes before compression, to make a
                                  // real LZW stream. A whole file is written first, then bytes 200
                                  // to 399 are overwritten in memory; the length does not change.
                                  p.width = p.height = 64;
                                  fixtures::writeTiff(dir + "/whole.tif", {p});
                                  auto b = readBytes<std::vector<uint8_t>>(dir + "/whole.tif");
                                  // Garble the compressed data in the middle.
                                  for (std::size_t i = 200; i < 400 && i < b.size(); ++i)
                                      b[i] = 0xFF;
                                  return b;
                              },
                              true}),
    [](const auto& p) { return std::string(p.param.name); });

// A directory that names itself as the next one is one readable page, not an endless file.
TEST_F(TiffCodec, IfdLoopCountsEachPageOnce) {
    const std::string file = path("loop.tif");
    // The link value 8 is the offset of the directory itself. The 16 strip bytes match 4 x 4 grey
    // pixels exactly, so the page is otherwise valid and must decode.
    codec_testing::writeBytes(file, tinyTiff(4, 4, 16, 8));
    Status status;
    std::string reason;
    auto source = imaging::openTiff(file, status, reason);
    ASSERT_TRUE(source) << reason;
    EXPECT_EQ(source->pageCount(), 1u);
    imaging::PixelBuffer page;
    EXPECT_EQ(source->decode(page, reason), Status::Ok) << reason;
}

// ---- writing -----------------------------------------------------------------------------------

struct WriteCase {
    const char* name;
    imaging::TiffCompression compression;
    int depth;
    // The tag values libtiff should report after writing, kept apart from the imaging layer's own
    // compression names.
    uint16_t wantCompression;
    uint16_t wantPhotometric;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class TiffWrite : public TiffCodec, public ::testing::WithParamInterface<WriteCase> {};

// A 37 x 9 picture: colour bands for 24-bit, a bit pattern for 1-bit.
codec_testing::Page testPage(bool bilevel) {
    // The colour formula keeps red at most 36 * 7 = 252 and green at most 8 * 28 = 224, so neither
    // spills into the next channel. Blue would reach 288 and is masked, wrapping to 32.
    codec_testing::Page p =
        bilevel ? codec_testing::pageFrom(37, 9, imaging::PixelFormat::Indexed1, 8,
                                          [](uint32_t x, uint32_t y) {
                                              return (x + y) % 3 == 0 ? 0xFFFFFFFFu : 0xFF000000u;
                                          })
                : codec_testing::argbPage(37, 9, [](uint32_t x, uint32_t y) {
                      return 0xFF000000u | (x * 7) << 16 | (y * 28) << 8 | ((x * y) & 0xFF);
                  });
    // Unequal resolutions, so that a writer exchanging the two is caught.
    p.dpiX = 150;
    p.dpiY = 75;
    return p;
}

TEST_P(TiffWrite, RoundTripsThroughLibtiffAndImageMagick) {
    const WriteCase& c = GetParam();
    const bool bilevel = c.depth == 1;
    const codec_testing::Page page = testPage(bilevel);
    const std::string file = path("out.tif");
    imaging::TiffPageWriter writer;
    std::string reason;
    ASSERT_EQ(writer.open(file, reason), Status::Ok) << reason;
    imaging::EncodeOptions options;
    options.compression = c.compression;
    options.colorDepth = c.depth;
    ASSERT_EQ(writer.addPage(page.view(), options, reason), Status::Ok) << reason;
    // The file is finished before it is read back, and the status is checked because an error may
    // surface only here.
    ASSERT_EQ(writer.close(reason), Status::Ok) << reason;

    TIFF* t = TIFFOpen(file.c_str(), "r");
    ASSERT_NE(t, nullptr);
    // TIFFGetField stores through untyped pointers, so these variables must have exactly the types
    // libtiff uses for each tag: 16-bit integers here and floats for the resolutions.
    uint16_t compression = 0, photometric = 0, bps = 0;
    float xres = 0, yres = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres);
    TIFFClose(t);
    EXPECT_EQ(compression, c.wantCompression);
    EXPECT_EQ(photometric, c.wantPhotometric);
    EXPECT_EQ(bps, bilevel ? 1 : 8);
    EXPECT_EQ(xres, 150.0f);
    EXPECT_EQ(yres, 75.0f);

    // Comes after the libtiff checks, so the tags are still verified on machines without
    // ImageMagick and only the pixel comparison is skipped.
    if (!test_support::magickAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(test_support::magickDecode(file, w, h, rgba));
    ASSERT_EQ(w, 37u);
    ASSERT_EQ(h, 9u);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* m = &rgba[(std::size_t{y} * w + x) * 4];
            const std::uint32_t want = page.argb(x, y);
            // Alpha is set to opaque rather than taken from ImageMagick, so only the colours are
            // compared. They must match exactly, since all the compressions tested are lossless.
            const std::uint32_t got =
                0xFF000000u | std::uint32_t{m[0]} << 16 | std::uint32_t{m[1]} << 8 | m[2];
            ASSERT_EQ(got, want) << "pixel " << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TiffWrite,
    ::testing::Values(
        WriteCase{"lzw_24", imaging::TiffCompression::Lzw, 24, COMPRESSION_LZW, PHOTOMETRIC_RGB},
        WriteCase{"none_24", imaging::TiffCompression::None, 24, COMPRESSION_NONE, PHOTOMETRIC_RGB},
        WriteCase{"lzw_1", imaging::TiffCompression::Lzw, 1, COMPRESSION_LZW,
                  PHOTOMETRIC_MINISWHITE},
        WriteCase{"ccitt3_1", imaging::TiffCompression::Ccitt3, 1, COMPRESSION_CCITTFAX3,
                  PHOTOMETRIC_MINISWHITE},
        WriteCase{"ccitt4_1", imaging::TiffCompression::Ccitt4, 1, COMPRESSION_CCITTFAX4,
                  PHOTOMETRIC_MINISWHITE},
        WriteCase{"rle_1", imaging::TiffCompression::Rle, 1, COMPRESSION_CCITTRLE,
                  PHOTOMETRIC_MINISWHITE},
        WriteCase{"none_1", imaging::TiffCompression::None, 1, COMPRESSION_NONE,
                  PHOTOMETRIC_MINISWHITE}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TiffCodec, BilevelCompressionRefusesAColourPage) {
    // Refusal must depend on the page as well as on the depth: asking for depth 1 does not make
    // the writer reduce a colour page to two levels. One writer takes all six calls, so a refusal
    // must also leave it able to answer the next.
    const codec_testing::Page page = testPage(/*bilevel=*/false);
    imaging::TiffPageWriter writer;
    std::string reason;
    ASSERT_EQ(writer.open(path("x.tif"), reason), Status::Ok);
    for (imaging::TiffCompression comp :
         {imaging::TiffCompression::Ccitt3, imaging::TiffCompression::Ccitt4,
          imaging::TiffCompression::Rle}) {
        imaging::EncodeOptions options;
        options.compression = comp;
        options.colorDepth = 24;
        EXPECT_EQ(writer.addPage(page.view(), options, reason), Status::InvalidParameter);
        options.colorDepth = 1;
        EXPECT_EQ(writer.addPage(page.view(), options, reason), Status::InvalidParameter);
    }
}

// The horizontal predictor is used only where it makes LZW data smaller: on a smooth picture,
// not on noise.
TEST_F(TiffCodec, LzwPredictorOnlyWhereItShrinks) {
    const std::uint32_t w = 256, h = 128;
    std::vector<std::uint32_t> smooth(w * h), noise(w * h);
    std::uint32_t state = 12345;
    for (std::uint32_t i = 0; i < w * h; ++i) {
        const std::uint32_t x = i % w, y = i / w;
        // From one pixel to the next red and blue grow by 1 and green stays the same, so
        // horizontal differences repeat as 1, 0, 1 and compress very well. Blue wraps from 255 to
        // 0, which is still a difference of 1 in byte arithmetic.
        smooth[i] = 0xFF000000u | x << 16 | (y * 2) << 8 | ((x + y) & 0xFF);
        // A generator with a fixed seed gives the same noise on every run; unsigned overflow wraps
        // by definition. The upper 24 bits are used below, because the low bits of such a
        // generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        noise[i] = 0xFF000000u | (state >> 8);
    }
    for (const auto& [pixels, wantPredictor] :
         {std::pair{&smooth, PREDICTOR_HORIZONTAL}, std::pair{&noise, PREDICTOR_NONE}}) {
        imaging::PageView view;
        view.width = w;
        view.height = h;
        // The view points at the vector's own memory, so the vectors must stay alive and unchanged
        // while the page is written. A row is 256 * 4 = 1024 bytes.
        view.bits = reinterpret_cast<const std::uint8_t*>(pixels->data());
        view.stride = w * 4;
        const std::string file = path(wantPredictor == PREDICTOR_NONE ? "noise.tif" : "smooth.tif");
        imaging::TiffPageWriter writer;
        std::string reason;
        ASSERT_EQ(writer.open(file, reason), Status::Ok);
        // Default options are part of the test: they must select a compression that supports a
        // predictor, or the smooth picture could not pass.
        ASSERT_EQ(writer.addPage(view, imaging::EncodeOptions{}, reason), Status::Ok) << reason;
        ASSERT_EQ(writer.close(reason), Status::Ok);
        TIFF* t = TIFFOpen(file.c_str(), "r");
        ASSERT_NE(t, nullptr);
        uint16_t predictor = 0;
        // The defaulted getter reports PREDICTOR_NONE when the tag is absent, so the noise case
        // passes whether the writer leaves the tag out or writes it explicitly.
        TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &predictor);
        TIFFClose(t);
        EXPECT_EQ(predictor, wantPredictor) << file;
    }
}

} // namespace
