// JPEG decoding of the colour spaces, progressive files and EXIF orientations against the
// pictures written through libjpeg, survival of damaged files, and encoding checked by
// ImageMagick as well as by our own decoder.
#include "codec.h"
#include "support/codec_testing.h"
#include "support/magick.h"
#include "support/tiff_fixtures.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>

// jpeglib.h uses FILE and size_t from the headers above without including them.
#include <jpeglib.h>

using namespace imaging;

using namespace codec_testing;

namespace {

Decoded decodeJpeg(const std::string& path) {
    return decodeWith(openJpeg, path);
}

// All four bytes are compared, alpha included, and the largest gap is returned rather than a sum.
// For 0xFF102030 against 0xFF122031 the gaps are 1, 0, 2 and 0, so the result is 2.
int channelDifference(std::uint32_t a, std::uint32_t b) {
    int most = 0;
    for (int shift = 0; shift < 32; shift += 8)
        most = std::max(most, std::abs(int(a >> shift & 0xFF) - int(b >> shift & 0xFF)));
    return most;
}

// The largest channel difference and where it is, for a readable failure.
std::string worstPixel(const PixelBuffer& got, const std::vector<std::uint32_t>& want,
                       int& difference) {
    // 256 is more than two 8-bit channels can differ by, so a caller that only checks the
    // difference against its tolerance still fails when the pixel counts disagree.
    difference = 256;
    if (std::size_t{got.width} * got.height != want.size()) return "wrong pixel count";
    difference = 0;
    std::size_t worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const int d = channelDifference(got.argb[i], want[i]);
        // The strict comparison keeps the first of several equally bad pixels in row order. The
        // index is turned back into x and y below by the remainder and quotient of the width.
        if (d > difference) difference = d, worst = i;
    }
    std::ostringstream s;
    s << "worst pixel (" << worst % got.width << ", " << worst / got.width << ") is 0x" << std::hex
      << got.argb[worst] << ", expected 0x" << want[worst];
    return s.str();
}

// ---- fixtures written through libjpeg -----------------------------------------------------

struct JpegFile {
    // The default size keeps the gradients below from wrapping: at x = y = 31 their largest sums
    // still fit in 8 bits. A larger picture needs its own pixel function.
    std::uint32_t width = 32;
    std::uint32_t height = 32;
    int components = 3;
    J_COLOR_SPACE input = JCS_RGB;
    // When unset, the choice of jpeg_set_defaults stands, which is YCbCr for RGB input and grey
    // for grey input.
    std::optional<J_COLOR_SPACE> stored; // the file's colour space when not the default
    // When unset, the flag that libjpeg derives from the stored colour space stands; a value
    // forces the marker in or out.
    std::optional<bool> adobeMarker;
    bool progressive = false;
    bool fullChroma = true; // no subsampling, so that small pictures keep their colours
    int quality = 100;
    // The JFIF unit code: 0 means that the two densities are only an aspect ratio, 1 dots per
    // inch, 2 dots per centimetre.
    UINT8 densityUnit = 0;
    UINT16 xDensity = 1, yDensity = 1;
    std::string app1; // an EXIF block, written after the JFIF header
    // The samples of pixel (x, y) in the input colour space.
    std::function<void(std::uint32_t x, std::uint32_t y, JSAMPLE* px)> pixel;
};

// Writes the picture row by row through libjpeg, asking f.pixel for each sample. The order of the
// setup calls matters, since several of them reset what earlier ones chose. A failed ASSERT here
// returns from this function only, so the calling test goes on and fails at its next step.
void writeJpeg(const std::string& path, const JpegFile& f) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = f.width;
    cinfo.image_height = f.height;
    cinfo.input_components = f.components;
    cinfo.in_color_space = f.input;
    // This reads in_color_space to pick the file's colour space, so the input fields have to be
    // filled in first. It also resets the remaining parameters, so the settings that differ from
    // the defaults come after it.
    jpeg_set_defaults(&cinfo);
    // Changing the colour space rewrites the component table and the Adobe marker flag. It
    // therefore has to come before the marker override, the sampling factors and the progressive
    // script, which depend on it or would be lost.
    if (f.stored) jpeg_set_colorspace(&cinfo, *f.stored);
    if (f.adobeMarker) cinfo.write_Adobe_marker = *f.adobeMarker;
    jpeg_set_quality(&cinfo, f.quality, TRUE);
    // Sampling factors of 1 for all components store chroma at the full size. Otherwise libjpeg's
    // default for YCbCr remains, with luma at 2x2 and chroma at 1x1, which halves the colour both
    // ways.
    if (f.fullChroma)
        for (int c = 0; c < cinfo.num_components; ++c)
            cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    // The scan script is built from the component count and the colour space, so both must be
    // final by now.
    if (f.progressive) jpeg_simple_progression(&cinfo);
    cinfo.density_unit = f.densityUnit;
    cinfo.X_density = f.xDensity;
    cinfo.Y_density = f.yDensity;
    // This writes the start marker and the JFIF header, where the colour space has one, so the
    // densities must be set before it. Extra markers are accepted from here until the first
    // scanline.
    jpeg_start_compress(&cinfo, TRUE);
    if (!f.app1.empty())
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(f.app1.data()),
                          static_cast<unsigned>(f.app1.size()));
    // Rows are packed without padding: pixel x starts at x * components, so in an RGB row pixel 2
    // starts at sample 6.
    std::vector<JSAMPLE> row(std::size_t{f.width} * f.components);
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x)
            f.pixel(x, y, &row[std::size_t{x} * f.components]);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    // Finishing writes what is still buffered, including the scans of a progressive file, and the
    // end marker. It needs the stream open, so fclose comes last.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(out);
}

std::uint32_t argb(unsigned r, unsigned g, unsigned b) {
    return 0xFF000000u | r << 16 | g << 8 | b;
}

// Smooth content, so that JPEG's loss stays within a few levels.
void rgbGradient(std::uint32_t x, std::uint32_t y, JSAMPLE* px) {
    // Within 32 x 32 pixels red and green reach 31 * 7 = 217 and blue falls to 255 - 62 * 3 = 69,
    // so no sample wraps and makes a sharp edge.
    px[0] = static_cast<JSAMPLE>(x * 7);
    px[1] = static_cast<JSAMPLE>(y * 7);
    px[2] = static_cast<JSAMPLE>(255 - (x + y) * 3);
}

void greyGradient(std::uint32_t x, std::uint32_t y, JSAMPLE* px) {
    // The largest value in a 32 x 32 picture is 62 * 4 = 248, still within a sample.
    px[0] = static_cast<JSAMPLE>((x + y) * 4);
}

void cmykGradient(std::uint32_t x, std::uint32_t y, JSAMPLE* px) {
    px[0] = static_cast<JSAMPLE>(x * 8);
    px[1] = static_cast<JSAMPLE>(y * 8);
    px[2] = 128;
    // The fourth sample runs from 255 down to 131 across 32 x 32 pixels. It never gets near zero,
    // where it would hide errors in the other three.
    px[3] = static_cast<JSAMPLE>(255 - (x + y) * 2);
}

// ---- decoding ---------------------------------------------------------------------------------

struct DecodeCase {
    const char* name;
    JpegFile file;
    // Turns the samples given to libjpeg into the ARGB pixel that the decoder should produce, so
    // the expected picture comes from the source data and not from a second decoder.
    std::function<std::uint32_t(const JSAMPLE* px)> meaning; // of the written samples
    // The largest channel difference allowed for any pixel. Halved chroma gets 6 where full chroma
    // gets 3, as averaging neighbouring colours loses more.
    int tolerance;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in its messages
// instead of a dump of the bytes in the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

JpegFile colourFile(bool progressive = false, bool fullChroma = true) {
    JpegFile f;
    f.pixel = rgbGradient;
    f.progressive = progressive;
    f.fullChroma = fullChroma;
    return f;
}

JpegFile greyFile() {
    JpegFile f;
    f.components = 1;
    f.input = JCS_GRAYSCALE;
    f.pixel = greyGradient;
    return f;
}

// The marker is set explicitly either way. libjpeg turns it on for CMYK and YCCK, so a file
// without it needs the false value and not an unset one.
JpegFile cmykFile(J_COLOR_SPACE stored, bool adobeMarker) {
    JpegFile f;
    f.components = 4;
    f.input = JCS_CMYK;
    f.stored = stored;
    f.adobeMarker = adobeMarker;
    f.pixel = cmykGradient;
    return f;
}

std::uint32_t rgbMeaning(const JSAMPLE* px) {
    return argb(px[0], px[1], px[2]);
}

std::uint32_t greyMeaning(const JSAMPLE* px) {
    return argb(px[0], px[0], px[0]);
}

// CMYK samples say how much light is left, as Adobe's marker says and as other readers take
// them without it too.
std::uint32_t cmykMeaning(const JSAMPLE* px) {
    // Each colour is scaled by the fourth sample and rounded. At x = 10, y = 5 the samples are 80,
    // 40, 128 and 225, which give 71, 35 and 113, so the pixel is 0xFF472371.
    auto light = [&](int c) { return static_cast<unsigned>(std::lround(px[c] * px[3] / 255.0)); };
    return argb(light(0), light(1), light(2));
}

std::vector<DecodeCase> decodeCases() {
    return {
        {"grey", greyFile(), greyMeaning, 2},
        {"rgb_baseline", colourFile(), rgbMeaning, 3},
        {"rgb_baseline_420", colourFile(false, false), rgbMeaning, 6},
        {"rgb_progressive", colourFile(true), rgbMeaning, 3},
        {"grey_progressive",
         [] {
             // The lambda is called on the spot, which lets the table hold a changed copy of the
             // standard grey file.
             JpegFile f = greyFile();
             f.progressive = true;
             return f;
         }(),
         greyMeaning, 2},
        {"cmyk_adobe", cmykFile(JCS_CMYK, true), cmykMeaning, 3},
        {"ycck_adobe", cmykFile(JCS_YCCK, true), cmykMeaning, 4},
        {"cmyk_without_adobe_marker", cmykFile(JCS_CMYK, false), cmykMeaning, 3},
    };
}

class JpegDecode : public ::testing::TestWithParam<DecodeCase> {};

// The fixture is written, decoded and compared with the samples recomputed from the same pixel
// function. Size is checked in the info as well as in the pixels, and an intact file must give no
// warning.
TEST_P(JpegDecode, MatchesWrittenPicture) {
    const DecodeCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("in.jpg");
    writeJpeg(path, c.file);
    const Decoded d = decodeJpeg(path);
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    EXPECT_EQ(d.info.width, c.file.width);
    EXPECT_EQ(d.info.height, c.file.height);
    ASSERT_EQ(d.pixels.width, c.file.width);
    ASSERT_EQ(d.pixels.height, c.file.height);
    EXPECT_EQ(d.pixels.warning, "");
    std::vector<std::uint32_t> want;
    // Four samples are room for the largest component count used, CMYK; grey and RGB fill only the
    // first one or three.
    JSAMPLE px[4];
    for (std::uint32_t y = 0; y < c.file.height; ++y)
        for (std::uint32_t x = 0; x < c.file.width; ++x) {
            // Row by row, left to right, is the order in which worstPixel pairs the expected
            // pixels with the decoded ones.
            c.file.pixel(x, y, px);
            want.push_back(c.meaning(px));
        }
    int difference = 0;
    const std::string where = worstPixel(d.pixels, want, difference);
    EXPECT_LE(difference, c.tolerance) << where;
}

INSTANTIATE_TEST_SUITE_P(ColourSpaces, JpegDecode, ::testing::ValuesIn(decodeCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// The file without its Adobe (APP14) segments: the markers before the scan are copied but
// those.
std::string withoutAdobeMarker(const std::string& jpeg) {
    // The two bytes of the start marker carry no length, so they are copied separately and the
    // walk begins after them.
    std::string out = jpeg.substr(0, 2);
    std::size_t at = 2;
    // Four bytes must remain, as the marker and its length are read together. A byte other than
    // 0xFF where a marker should be ends the walk, and the rest is copied unchanged.
    while (at + 4 <= jpeg.size() && static_cast<std::uint8_t>(jpeg[at]) == 0xFF) {
        const auto marker = static_cast<std::uint8_t>(jpeg[at + 1]);
        // Compressed data follows the scan header and has no segment lengths to step by, so
        // everything from here on is copied as it is.
        if (marker == 0xDA) break;
        // The length is big-endian and counts its own two bytes but not the two of the marker. A
        // length of 14 therefore means a segment of 16 bytes, hence the 2 + length below.
        const std::size_t length = std::size_t{static_cast<std::uint8_t>(jpeg[at + 2])} << 8 |
                                   static_cast<std::uint8_t>(jpeg[at + 3]);
        if (marker != 0xEE) out += jpeg.substr(at, 2 + length);
        at += 2 + length;
    }
    return out + jpeg.substr(at);
}

// CMYK JPEGs as ImageMagick writes them (with Adobe's marker), the same files with the marker
// taken out, and such a file cut short: read as ImageMagick and GraphicsMagick read each of
// them, both of which take the samples for the light left, marker or not.
TEST(JpegCmyk, ReadAsPeersReadThemWithOrWithoutTheAdobeMarker) {
    if (!test_support::magickAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    TempDir dir;
    const std::string q = "'" + dir.path + "'";
    ASSERT_EQ(std::system(("convert -size 64x48 gradient:'#e04010-#1060c0' -colorspace CMYK "
                           "-quality 92 " +
                           q + "/adobe.jpg 2>/dev/null")
                              .c_str()),
              0);
    const std::string adobe = readBytes(dir.file("adobe.jpg"));
    const std::string plain = withoutAdobeMarker(adobe);
    // Shows that a marker was really taken out; otherwise both files would be the same and the
    // comparison would prove nothing.
    ASSERT_LT(plain.size(), adobe.size());
    writeBytes(dir.file("plain.jpg"), plain);
    // Two thirds of the bytes leave the headers and part of the scan, so the decoder must still
    // return a picture, and one that agrees with the peers on the part that is lost.
    writeBytes(dir.file("cut.jpg"), plain.substr(0, plain.size() * 2 / 3));
    for (const char* name : {"adobe.jpg", "plain.jpg", "cut.jpg"}) {
        SCOPED_TRACE(name);
        const Decoded d = decodeJpeg(dir.file(name));
        ASSERT_EQ(d.status, Status::Ok) << d.reason;
        for (const bool graphicsMagick : {false, true}) {
            std::uint32_t w = 0, h = 0;
            std::vector<std::uint8_t> rgba;
            if (!test_support::magickDecode(dir.file(name), w, h, rgba, graphicsMagick)) {
                // Being unable to read a file is accepted from GraphicsMagick, which then counts
                // as skipped, but is a failure for ImageMagick.
                EXPECT_TRUE(graphicsMagick) << "ImageMagick cannot read it";
                continue;
            }
            ASSERT_EQ(w * h, 64u * 48u);
            int difference = 0;
            const std::string where = worstPixel(d.pixels, fromRgba(rgba), difference);
            EXPECT_LE(difference, 2)
                << (graphicsMagick ? "GraphicsMagick: " : "ImageMagick: ") << where;
        }
    }
}

// ---- EXIF orientation -------------------------------------------------------------------------

enum Corner { TopLeft, TopRight, BottomLeft, BottomRight };

const char* cornerName(Corner c) {
    // Indexed by the enum value, so the names have to stay in the order of Corner.
    static const char* const names[] = {"top left", "top right", "bottom left", "bottom right"};
    return names[c];
}

// An APP1 EXIF block whose IFD0 holds an image width entry and then the orientation.
std::string exifBlock(unsigned orientation, bool bigEndian) {
    // The length is passed because the literal contains zero bytes; without it the string would
    // end after "Exif".
    std::string b("Exif\0\0", 6);
    auto u16 = [&](unsigned v) {
        const char hi = static_cast<char>(v >> 8), lo = static_cast<char>(v);
        b += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    };
    // Both halves go through u16, so the byte order is decided in one place. The value 8 becomes
    // 00 00 00 08 for big-endian and 08 00 00 00 for little-endian.
    auto u32 = [&](std::uint32_t v) {
        u16(bigEndian ? v >> 16 : v & 0xFFFF);
        u16(bigEndian ? v & 0xFFFF : v >> 16);
    };
    b += bigEndian ? "MM" : "II";
    u16(42);
    // Offsets count from the byte order mark, not from the "Exif" prefix, and the TIFF header is 8
    // bytes long.
    u32(8); // IFD0 right after the header
    u16(2);
    // An entry has 12 bytes: tag, type, count and a 4-byte value field. A SHORT sits at the front
    // of that field in either byte order, so the value is written first and two zero bytes fill
    // the rest.
    u16(0x0100), u16(3), u32(1), u16(32), u16(0); // ImageWidth, SHORT
    u16(0x0112), u16(3), u32(1), u16(orientation), u16(0);
    // A zero offset says that no further directory follows.
    u32(0);
    return b;
}

struct OrientationCase {
    const char* name;
    std::string exif;
    bool turned;  // width and height swap
    Corner red;   // where the stored top-left block ends up
    Corner green; // where the stored top-right block ends up
};

void PrintTo(const OrientationCase& c, std::ostream* os) {
    *os << c.name;
}

// The valid orientations come first, then big-endian blocks, then an invalid value and broken
// blocks, for which the picture must stay as stored. With orientation 6 the stored top row becomes
// the right-hand column, so red moves to the top right and green to the bottom right.
std::vector<OrientationCase> orientationCases() {
    const bool ii = false, mm = true;
    std::string ifdPastEnd = exifBlock(6, ii);
    // The offset is little-endian here, so changing its first and last bytes turns 8 into
    // 0x7F0000F0.
    ifdPastEnd[6 + 4] = '\xF0'; // IFD0 offset far beyond the block
    ifdPastEnd[6 + 7] = '\x7F';
    // Keeps the 6-byte prefix, the 8-byte header, the entry count, the first entry and 6 bytes of
    // the second. The orientation tag is present, but its value has been cut off.
    const std::string cutInEntry = exifBlock(6, mm).substr(0, 6 + 8 + 2 + 12 + 6);
    return {
        {"none", "", false, TopLeft, TopRight},
        {"1_upright", exifBlock(1, ii), false, TopLeft, TopRight},
        {"2_mirrored", exifBlock(2, ii), false, TopRight, TopLeft},
        {"3_upside_down", exifBlock(3, ii), false, BottomRight, BottomLeft},
        {"4_mirrored_vertically", exifBlock(4, ii), false, BottomLeft, BottomRight},
        {"5_transposed", exifBlock(5, ii), true, TopLeft, BottomLeft},
        {"6_turn_clockwise", exifBlock(6, ii), true, TopRight, BottomRight},
        {"7_transversed", exifBlock(7, ii), true, BottomRight, TopRight},
        {"8_turn_anticlockwise", exifBlock(8, ii), true, BottomLeft, TopLeft},
        {"6_big_endian", exifBlock(6, mm), true, TopRight, BottomRight},
        {"8_big_endian", exifBlock(8, mm), true, BottomLeft, TopLeft},
        {"9_invalid", exifBlock(9, ii), false, TopLeft, TopRight},
        {"ifd_past_end", ifdPastEnd, false, TopLeft, TopRight},
        {"cut_in_orientation_entry", cutInEntry, false, TopLeft, TopRight},
    };
}

class JpegOrientation : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(JpegOrientation, PictureIsUpright) {
    const OrientationCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("in.jpg");
    // 32 x 16, grey with a red block at the top left and a green one at the top right.
    JpegFile f;
    // A height unlike the width makes a missing swap of the two visible. Two marked corners are
    // needed because one alone cannot tell a turn from a mirroring: orientations 1 and 5 both
    // leave red at the top left.
    f.height = 16;
    f.app1 = c.exif;
    f.pixel = [](std::uint32_t x, std::uint32_t y, JSAMPLE* px) {
        // The coloured squares fill whole 8 x 8 blocks, the unit JPEG compresses, so their edges
        // do not bleed into the neighbours.
        const bool red = y < 8 && x < 8, green = y < 8 && x >= 24;
        px[0] = red ? 255 : green ? 0 : 128;
        px[1] = green ? 255 : red ? 0 : 128;
        px[2] = red || green ? 0 : 128;
    };
    writeJpeg(path, f);
    const Decoded d = decodeJpeg(path);
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    const std::uint32_t w = c.turned ? 16 : 32, h = c.turned ? 32 : 16;
    EXPECT_EQ(d.info.width, w);
    EXPECT_EQ(d.info.height, h);
    ASSERT_EQ(d.pixels.width, w);
    ASSERT_EQ(d.pixels.height, h);
    for (const Corner corner : {TopLeft, TopRight, BottomLeft, BottomRight}) {
        // The probes lie inside the 8-pixel corner squares, away from their edges. For a width of
        // 16 the right-hand one is at 12, within 8 to 15.
        const std::uint32_t x = corner == TopLeft || corner == BottomLeft ? 3 : w - 4;
        const std::uint32_t y = corner == TopLeft || corner == TopRight ? 3 : h - 4;
        const std::uint32_t want = corner == c.red     ? 0xFFFF0000u
                                   : corner == c.green ? 0xFF00FF00u
                                                       : 0xFF808080u;
        EXPECT_LE(channelDifference(d.pixels.row(y)[x], want), 8)
            << cornerName(corner) << " is 0x" << std::hex << d.pixels.row(y)[x];
    }
}

INSTANTIATE_TEST_SUITE_P(Exif, JpegOrientation, ::testing::ValuesIn(orientationCases()),
                         [](const auto& param) { return std::string(param.param.name); });

struct DensityCase {
    const char* name;
    UINT8 unit;
    UINT16 x, y;
    unsigned orientation;
    // The expected resolution after the unit is converted and the orientation applied, so a turned
    // page has its axes exchanged.
    double dpiX, dpiY;
};

void PrintTo(const DensityCase& c, std::ostream* os) {
    *os << c.name;
}

class JpegResolution : public ::testing::TestWithParam<DensityCase> {};

TEST_P(JpegResolution, FromJfifDensity) {
    const DensityCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("in.jpg");
    // A YCbCr file is needed here, as libjpeg writes the JFIF header that holds the densities for
    // grey and YCbCr only.
    JpegFile f = colourFile();
    f.densityUnit = c.unit;
    f.xDensity = c.x;
    f.yDensity = c.y;
    f.app1 = exifBlock(c.orientation, false);
    writeJpeg(path, f);
    const Decoded d = decodeJpeg(path);
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    EXPECT_DOUBLE_EQ(d.info.dpiX, c.dpiX);
    EXPECT_DOUBLE_EQ(d.info.dpiY, c.dpiY);
    EXPECT_DOUBLE_EQ(d.pixels.dpiX, c.dpiX);
    EXPECT_DOUBLE_EQ(d.pixels.dpiY, c.dpiY);
}

// 118 dots per centimetre are 118 * 2.54 = 299.72 per inch. A bare aspect ratio gives no
// resolution, and 96 is expected for both axes. Orientation 6 turns 300 by 150 into 150 by 300.
INSTANTIATE_TEST_SUITE_P(
    Density, JpegResolution,
    ::testing::Values(DensityCase{"per_inch", 1, 300, 200, 1, 300, 200},
                      DensityCase{"per_centimetre", 2, 118, 59, 1, 118 * 2.54, 59 * 2.54},
                      DensityCase{"aspect_ratio_only", 0, 1, 2, 1, 96, 96},
                      DensityCase{"turned_page_swaps_axes", 1, 300, 150, 6, 150, 300}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- damaged files ------------------------------------------------------------------------

// Offset of the first marker segment with the given code before the image data, or npos.
std::size_t segmentAt(const std::string& jpg, unsigned char code) {
    std::size_t at = 2;
    while (at + 4 <= jpg.size() && static_cast<unsigned char>(jpg[at]) == 0xFF) {
        const auto marker = static_cast<unsigned char>(jpg[at + 1]);
        // Tested before the stop at the scan header, so that 0xDA itself can be looked up.
        if (marker == code) return at;
        if (marker == 0xDA) break; // entropy-coded data follows
        at += 2 + (static_cast<unsigned char>(jpg[at + 2]) << 8 |
                   static_cast<unsigned char>(jpg[at + 3]));
    }
    return std::string::npos;
}

// The end of the scan starting at sos: the next marker that is not a restart marker.
std::size_t scanEnd(const std::string& jpg, std::size_t sos) {
    // Starts past the scan's own marker, which would otherwise be found at once.
    for (std::size_t at = sos + 2; at + 1 < jpg.size(); ++at) {
        const auto next = static_cast<unsigned char>(jpg[at + 1]);
        // Inside a scan 0xFF 0x00 stands for a data byte, a repeated 0xFF is fill and 0xD0 to 0xD7
        // are restart markers, so none of them ends it.
        if (static_cast<unsigned char>(jpg[at]) == 0xFF && next != 0 && next != 0xFF &&
            (next < 0xD0 || next > 0xD7))
            return at;
    }
    return jpg.size();
}

// Finds the frame header of a baseline file or, failing that, of a progressive one. From its
// marker the precision is at offset 4, the height at 5 and the width at 7, which the damages below
// rely on.
std::size_t frameAt(const std::string& jpg) {
    const std::size_t baseline = segmentAt(jpg, 0xC0);
    return baseline != std::string::npos ? baseline : segmentAt(jpg, 0xC2);
}

// JPEG numbers are big-endian. Two existing bytes are overwritten and the string does not grow, so
// both positions must lie within it.
void putU16(std::string& bytes, std::size_t at, unsigned v) {
    bytes[at] = static_cast<char>(v >> 8);
    bytes[at + 1] = static_cast<char>(v);
}

enum class Outcome {
    Refused,      // open or decode fails with the expected status
    NeverCrashes, // decode may fail or give a picture; open succeeds
    Warned,       // decode gives a picture and says the data is damaged
};

struct Damage {
    const char* name;
    bool progressive;
    // Edits the bytes of a valid file in place, before they are written back and decoded.
    std::function<void(std::string&)> apply;
    Outcome outcome;
    // Compared for Refused cases; the other outcomes do not look at it.
    Status expected = Status::CorruptData;
};

void PrintTo(const Damage& c, std::ostream* os) {
    *os << c.name;
}

std::vector<Damage> damages() {
    auto sos = [](const std::string& jpg) { return segmentAt(jpg, 0xDA); };
    // The helpers are captured by copy because the returned cases run after this function has
    // ended, when references to its locals would dangle.
    auto scanMiddle = [=](const std::string& jpg) {
        return (sos(jpg) + scanEnd(jpg, sos(jpg))) / 2;
    };
    return {
        {"truncated_in_signature", false, [](std::string& j) { j.resize(2); }, Outcome::Refused,
         Status::UnknownImageFormat},
        {"truncated_in_tables", false, [](std::string& j) { j.resize(100); }, Outcome::Refused},
        {"truncated_before_scan", false, [=](std::string& j) { j.resize(sos(j)); },
         Outcome::Refused},
        {"truncated_in_scan", false, [=](std::string& j) { j.resize(scanMiddle(j)); },
         Outcome::Warned},
        {"truncated_in_progressive_scan", true, [=](std::string& j) { j.resize(j.size() / 2); },
         Outcome::Warned},
        {"wrong_signature", false, [](std::string& j) { j[1] = '\xD9'; }, Outcome::Refused,
         Status::UnknownImageFormat},
        {"absurd_dimensions", false,
         [](std::string& j) {
             // 65500 x 65500 pixels at 4 bytes each are about 17 GB, so the size must be refused
             // from the header and not by attempting the allocation.
             putU16(j, frameAt(j) + 5, 65500);
             putU16(j, frameAt(j) + 7, 65500);
         },
         Outcome::Refused, Status::TooLarge},
        {"zero_height", false, [](std::string& j) { putU16(j, frameAt(j) + 5, 0); },
         Outcome::Refused},
        {"precision_12", false, [](std::string& j) { j[frameAt(j) + 4] = 12; }, Outcome::Refused,
         Status::Unsupported},
        {"bogus_huffman_table", false,
         [](std::string& j) { j.replace(segmentAt(j, 0xC4) + 5, 16, 16, '\xFF'); },
         Outcome::Refused},
        {"garbage_in_scan", false,
         [=](std::string& j) {
             for (std::size_t i = scanMiddle(j) - 40; i < scanMiddle(j) + 40; ++i)
                 j[i] = static_cast<char>(i * 37 % 255); // never 0xFF, so no false markers
         },
         Outcome::NeverCrashes},
        {"garbage_in_progressive_scans", true,
         [](std::string& j) {
             // A progressive file has several scans and scanMiddle looks only at the first, so the
             // 80 overwritten bytes are taken around the middle of the whole file.
             for (std::size_t i = j.size() / 2 - 40; i < j.size() / 2 + 40; ++i)
                 j[i] = static_cast<char>(i * 37 % 255);
         },
         Outcome::NeverCrashes},
        // The first scan repeated hundreds of times: each repetition is only a warning to
        // the library, but a pass over the whole picture.
        {"endless_progressive_scans", true,
         [=](std::string& j) {
             // The scan reaches from its marker up to the next one. The copies are inserted at
             // that boundary, so the segments after them stay whole.
             const std::size_t first = sos(j), end = scanEnd(j, first);
             const std::string scan = j.substr(first, end - first);
             std::string repeated;
             for (int i = 0; i < 600; ++i)
                 repeated += scan;
             j.insert(end, repeated);
         },
         Outcome::Refused},
    };
}

class JpegMalformed : public ::testing::TestWithParam<Damage> {};

TEST_P(JpegMalformed, RefusedOrSurvived) {
    const Damage& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("in.jpg");
    JpegFile f = colourFile(c.progressive, false);
    f.width = 64;
    f.height = 48;
    f.quality = 90;
    f.pixel = [](std::uint32_t x, std::uint32_t y, JSAMPLE* px) {
        // The multiplication wraps at 32 bits and its top byte is taken, which gives noise over
        // the full range of a sample. Noise compresses badly, so the scan is long enough to cut
        // and overwrite in its middle.
        for (std::uint32_t i = 0; i < 3; ++i)
            px[i] = static_cast<JSAMPLE>((x * 31 + y * 17 + i * 101) * 2654435761u >> 24);
    };
    writeJpeg(path, f);
    std::string bytes = readBytes(path);
    // The damages use these offsets without checking them, so the test stops here if the frame or
    // the scan was not found.
    ASSERT_NE(frameAt(bytes), std::string::npos);
    ASSERT_NE(segmentAt(bytes, 0xDA), std::string::npos);
    c.apply(bytes);
    writeBytes(path, bytes);
    const Decoded d = decodeJpeg(path);
    // The refusal may come from opening or from decoding. Either way there must be a reason and no
    // pixels left behind.
    if (c.outcome == Outcome::Refused) {
        EXPECT_EQ(d.status, c.expected) << d.reason;
        EXPECT_FALSE(d.reason.empty());
        EXPECT_EQ(d.pixels.argb, nullptr);
        return;
    }
    ASSERT_EQ(d.openStatus, Status::Ok) << d.reason;
    if (c.outcome == Outcome::Warned) {
        ASSERT_EQ(d.status, Status::Ok) << d.reason;
        EXPECT_NE(d.pixels.warning.find("the JPEG data is damaged"), std::string::npos)
            << d.pixels.warning;
    }
    // Reached for Warned and NeverCrashes. A picture must have the full size even if part of its
    // data was lost, and a failure must be reported as corrupt data without pixels.
    if (d.status == Status::Ok) {
        EXPECT_EQ(d.pixels.width, 64u);
        EXPECT_EQ(d.pixels.height, 48u);
    } else {
        EXPECT_EQ(d.status, Status::CorruptData) << d.reason;
        EXPECT_EQ(d.pixels.argb, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Damaged, JpegMalformed, ::testing::ValuesIn(damages()),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(JpegOpen, MissingFile) {
    Status status = Status::Ok;
    std::string reason;
    // The status starts as Ok, so the check below shows that openJpeg itself sets it when it
    // returns null.
    EXPECT_EQ(openJpeg("/nonexistent/dir/x.jpg", status, reason), nullptr);
    EXPECT_EQ(status, Status::FileNotFound);
}

// ---- encoding ---------------------------------------------------------------------------------

// Gradients with some noise, like a small photo.
std::uint32_t photo(std::uint32_t x, std::uint32_t y) {
    // The products wrap at 32 bits and are mixed by exclusive or; the remainder keeps the noise
    // between 0 and 22. The same position always gives the same pixel, so results can be repeated.
    const std::uint32_t noise = (x * 73856093u ^ y * 19349663u) % 23;
    return argb(std::min(255u, x * 3 + noise), std::min(255u, y * 4 + noise),
                std::min(255u, 100 + (x + y) + noise / 2));
}

Status encodeTo(const std::string& path, const Page& page, long quality, std::string& reason,
                std::uint32_t background = 0xFFFFFF) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return Status::FileNotFound;
    EncodeOptions options;
    options.quality = static_cast<int>(quality);
    options.background = background;
    const Status s = encodeJpeg(page.view(), options, out, reason);
    // Buffered bytes may reach the disk only when the stream is closed, so a failing fclose
    // overrides the encoder's status. The caller owns the stream; encodeJpeg leaves it open.
    return std::fclose(out) == 0 ? s : Status::WriteFailed;
}

// Averages the difference over red, green and blue and leaves alpha out. The decoded pixels must
// be packed without padding, while the page is read row by row through its stride.
double meanDifference(const std::vector<std::uint32_t>& got, const Page& page) {
    double sum = 0;
    for (std::uint32_t y = 0; y < page.height; ++y)
        for (std::uint32_t x = 0; x < page.width; ++x) {
            std::uint32_t want;
            // Copying the four bytes avoids reading a 32-bit value through a pointer into a byte
            // buffer.
            std::memcpy(&want, &page.bits[y * page.stride + 4 * std::size_t{x}], 4);
            const std::uint32_t g = got[std::size_t{y} * page.width + x];
            for (int shift = 0; shift < 24; shift += 8)
                sum += std::abs(int(g >> shift & 0xFF) - int(want >> shift & 0xFF));
        }
    return sum / (3.0 * page.width * page.height);
}

TEST(JpegEncode, QualityDensityAndSampling) {
    TempDir dir;
    Page page = argbPage(64, 48, photo);
    // JFIF stores densities as whole numbers, so 300.4 and 149.6 must come back rounded to 300 and
    // 150. Cutting off the fraction would give 149 for the second.
    page.dpiX = 300.4;
    page.dpiY = 149.6;
    double ours[2] = {}, magick[2] = {};
    const long qualities[2] = {95, 20};
    for (int i = 0; i < 2; ++i) {
        const std::string path = dir.file(i == 0 ? "q95.jpg" : "q20.jpg");
        std::string reason;
        ASSERT_EQ(encodeTo(path, page, qualities[i], reason), Status::Ok) << reason;
        const Decoded d = decodeJpeg(path);
        ASSERT_EQ(d.status, Status::Ok) << d.reason;
        EXPECT_DOUBLE_EQ(d.info.dpiX, 300);
        EXPECT_DOUBLE_EQ(d.info.dpiY, 150);
        ours[i] = meanDifference({d.pixels.argb.get(), d.pixels.argb.get() + 64 * 48}, page);
        if (!test_support::magickAvailable()) continue;
        EXPECT_EQ(test_support::magickIdentify(path, "%Q %[jpeg:sampling-factor] %x %y %U"),
                  std::to_string(qualities[i]) +
                      (qualities[i] >= 90 ? " 1x1,1x1,1x1" : " 2x2,1x1,1x1") +
                      " 300 150 PixelsPerInch");
        std::uint32_t w = 0, h = 0;
        std::vector<std::uint8_t> rgba;
        ASSERT_TRUE(test_support::magickDecode(path, w, h, rgba));
        ASSERT_EQ(w * h, 64u * 48u);
        magick[i] = meanDifference(fromRgba(rgba), page);
    }
    EXPECT_LT(ours[0], 3.0);
    // Quality 20 must be further from the page than 95, which shows that the setting reaches the
    // encoder.
    EXPECT_LT(ours[0], ours[1]);
    if (test_support::magickAvailable()) {
        EXPECT_LT(magick[0], 3.0);
        EXPECT_LT(magick[0], magick[1]);
    }
}

// Sharp edges between saturated colours, read back by ImageMagick: from quality 90 up the
// colour keeps every pixel (4:4:4), below it is halved both ways (4:2:0) as before.
TEST(JpegEncode, FullColourResolutionFromQuality90) {
    if (!test_support::magickAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    TempDir dir;
    // Stripes and squares of 1 to 4 pixels in red, green, blue, yellow and magenta.
    static constexpr std::uint32_t kColours[] = {0xFFE02020, 0xFF20C040, 0xFF2030E0, 0xFFF0E020,
                                                 0xFFD020D0};
    const Page page = argbPage(64, 64, [](std::uint32_t x, std::uint32_t y) {
        // Stripes are 1 to 4 pixels wide, one width per band of 16 rows, and the colours shift by
        // two every 8 rows. At x = 5, y = 20 the width is 2, so the index is (2 + 4) % 5 = 1, the
        // green.
        const std::uint32_t width = 1 + y / 16;
        return kColours[(x / width + (y / 8) * 2) % 5];
    });
    struct Case {
        long quality;
        const char* sampling;
    } cases[] = {
        {100, "1x1,1x1,1x1"}, {90, "1x1,1x1,1x1"}, {89, "2x2,1x1,1x1"}, {75, "2x2,1x1,1x1"}};
    // Keyed by quality, so that the checks after the loop can compare settings with each other.
    std::map<long, double> psnr;
    for (const Case& c : cases) {
        const std::string path = dir.file(("q" + std::to_string(c.quality) + ".jpg").c_str());
        std::string reason;
        ASSERT_EQ(encodeTo(path, page, c.quality, reason), Status::Ok) << reason;
        EXPECT_EQ(test_support::magickIdentify(path, "%[jpeg:sampling-factor]"), c.sampling);
        std::uint32_t w = 0, h = 0;
        std::vector<std::uint8_t> rgba;
        ASSERT_TRUE(test_support::magickDecode(path, w, h, rgba));
        ASSERT_EQ(w * h, 64u * 64u);
        const std::vector<std::uint32_t> got = fromRgba(rgba);
        double squares = 0;
        for (std::uint32_t y = 0; y < 64; ++y)
            for (std::uint32_t x = 0; x < 64; ++x) {
                std::uint32_t want;
                std::memcpy(&want, &page.bits[y * page.stride + 4 * std::size_t{x}], 4);
                for (int shift = 0; shift < 24; shift += 8) {
                    const double d =
                        double(got[y * 64 + x] >> shift & 0xFF) - double(want >> shift & 0xFF);
                    squares += d * d;
                }
            }
        // The peak signal-to-noise ratio in decibels, from the mean squared error over 64 * 64
        // pixels of three channels. A mean of 65.025 gives 10 * log10(1000) = 30; higher is
        // closer.
        psnr[c.quality] = 10 * std::log10(255.0 * 255.0 / (squares / (3.0 * 64 * 64)));
        // Puts the measured value into the test report even when the checks pass.
        RecordProperty("psnr_q" + std::to_string(c.quality), std::to_string(psnr[c.quality]));
    }
    EXPECT_GT(psnr[100], 40) << psnr[100];
    EXPECT_GT(psnr[90], 32) << psnr[90];
    // Full colour at 90 is worth more than the last step of quality: far closer than at 89.
    EXPECT_GT(psnr[90], psnr[89] + 5) << psnr[90] << " against " << psnr[89];
}

// JPEG has no alpha: transparency is composited over the background, white unless chosen.
TEST(JpegEncode, TransparencyIsCompositedOverTheBackground) {
    TempDir dir;
    // Transparent red on the left, half-transparent blue on the right, in whole blocks.
    const Page page = argbPage(
        32, 16, [](std::uint32_t x, std::uint32_t) { return x < 16 ? 0x00FF0000u : 0x800000FFu; });
    struct Case {
        // Alpha 0x80 leaves 127 of 255 parts of the background. Over white, blue therefore becomes
        // 7F 7F FF; over green it becomes 00 7F 80. The fully transparent red must leave no trace.
        std::uint32_t background, left, right;
    } cases[] = {{0xFFFFFF, 0xFFFFFFFFu, 0xFF7F7FFFu}, {0x00FF00, 0xFF00FF00u, 0xFF007F80u}};
    for (const Case& c : cases) {
        const std::string path = dir.file("out.jpg");
        std::string reason;
        ASSERT_EQ(encodeTo(path, page, 90, reason, c.background), Status::Ok) << reason;
        const Decoded d = decodeJpeg(path);
        ASSERT_EQ(d.status, Status::Ok) << d.reason;
        // Columns 4 and 27 are well away from the edge between the halves at column 16, where the
        // compression could mix the two colours.
        EXPECT_LE(channelDifference(d.pixels.row(8)[4], c.left), 8) << std::hex << c.background;
        EXPECT_LE(channelDifference(d.pixels.row(8)[27], c.right), 8) << std::hex << c.background;
        if (!test_support::magickAvailable()) continue;
        std::uint32_t w = 0, h = 0;
        std::vector<std::uint8_t> rgba;
        ASSERT_TRUE(test_support::magickDecode(path, w, h, rgba));
        const auto pixels = fromRgba(rgba);
        EXPECT_LE(channelDifference(pixels[8 * 32 + 4], c.left), 8);
        EXPECT_LE(channelDifference(pixels[8 * 32 + 27], c.right), 8);
    }
}

TEST(JpegEncode, BilevelPageIsGrey) {
    TempDir dir;
    const std::string path = dir.file("out.jpg");
    // A checkerboard of 8 x 8 blocks, each block flat so that JPEG keeps it exactly.
    auto expected = [](std::uint32_t x, std::uint32_t y) {
        return (x / 8 + y / 8) % 2 ? 0xFFFFFFFFu : 0xFF000000u;
    };
    const Page page = pageFrom(40, 24, PixelFormat::Indexed1, 5 + 3, expected);
    std::string reason;
    ASSERT_EQ(encodeTo(path, page, 75, reason), Status::Ok) << reason;
    const Decoded d = decodeJpeg(path);
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    ASSERT_EQ(d.pixels.width, 40u);
    int worst = 0;
    for (std::uint32_t y = 0; y < 24; ++y)
        for (std::uint32_t x = 0; x < 40; ++x)
            worst = std::max(worst, channelDifference(d.pixels.row(y)[x], expected(x, y)));
    EXPECT_LE(worst, 2);
    // The decoder's checks above have already run; without ImageMagick the test is then reported
    // as skipped, unless one of them failed.
    if (!test_support::magickAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    EXPECT_EQ(test_support::magickIdentify(path, "%[colorspace] %[channels]"), "Gray gray");
}

TEST(JpegEncode, FullDiskIsWriteFailed) {
    // On Linux this device opens normally, but writing to it fails as on a full disk.
    std::FILE* out = std::fopen("/dev/full", "wb");
    if (out == nullptr) GTEST_SKIP() << "no /dev/full";
    std::string reason;
    EncodeOptions options;
    // The temporary page lives until the end of this expression, so its view stays valid during
    // the call. The error must be reported by encodeJpeg itself, as the stream is closed only
    // afterwards and that result is not looked at.
    EXPECT_EQ(encodeJpeg(argbPage(300, 200, photo).view(), options, out, reason),
              Status::WriteFailed);
    EXPECT_FALSE(reason.empty());
    std::fclose(out);
}

// ---- JPEG files kept as they are stored --------------------------------------------------------

// Which JPEG files the PDF route may write into its TIFF page as they are, and the page's
// components and subsampling (luma over chroma) that the TIFF then states.
TEST(JpegAsStored, OnlyUprightBaselineGreyOrYCbCrWhole) {
    struct Case {
        const char* name;
        JpegFile file;
        // Two bytes are removed from the end, which is the whole end marker.
        bool cut; // the end marker dropped
        bool stored;
        int components;
        std::uint16_t across, down;
    };
    JpegFile progressive = colourFile(true), turned = colourFile(), adobeRgb = colourFile();
    turned.app1 = exifBlock(6, false);
    // The samples are stored as RGB without conversion to YCbCr, so three components alone are not
    // enough for a file to be kept.
    adobeRgb.stored = JCS_RGB;
    adobeRgb.adobeMarker = true;
    const Case cases[] = {
        {"grey", greyFile(), false, true, 1, 1, 1},
        {"ycbcr_444", colourFile(), false, true, 3, 1, 1},
        {"ycbcr_420", colourFile(false, false), false, true, 3, 2, 2},
        {"upright_exif",
         [] {
             JpegFile f = colourFile();
             f.app1 = exifBlock(1, true);
             return f;
         }(),
         false, true, 3, 1, 1},
        {"progressive", progressive, false, false, 0, 0, 0},
        {"cmyk", cmykFile(JCS_CMYK, true), false, false, 0, 0, 0},
        {"adobe_rgb", adobeRgb, false, false, 0, 0, 0},
        {"turned_by_exif", turned, false, false, 0, 0, 0},
        {"cut_short", colourFile(), true, false, 0, 0, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file((std::string(c.name) + ".jpg").c_str());
        writeJpeg(path, c.file);
        if (c.cut) std::filesystem::resize_file(path, std::filesystem::file_size(path) - 2);
        StoredJpeg jpeg;
        ASSERT_EQ(readStoredJpeg(path, jpeg), c.stored);
        // For a refused file the return value is all that is checked, so the zeros in the table
        // are placeholders.
        if (!c.stored) continue;
        EXPECT_EQ(jpeg.width, c.file.width);
        EXPECT_EQ(jpeg.height, c.file.height);
        EXPECT_EQ(jpeg.components, c.components);
        EXPECT_EQ(jpeg.subsampling[0], c.across);
        EXPECT_EQ(jpeg.subsampling[1], c.down);
        // The bytes kept are as many as the whole file has, headers and EXIF block included, and
        // not just the scan.
        EXPECT_EQ(jpeg.bytes.size(), std::filesystem::file_size(path));
    }
}

} // namespace
