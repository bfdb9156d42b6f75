// Every kind of TIFF page must look in the PDF as libtiff decodes it: each case is written
// through libtiff, converted, checked by qpdf and rendered by mupdf at the page's own pixel
// size (72 dpi fixtures), then compared with libtiff's RGBA decoding over white paper.
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <deque>
#include <filesystem>
#include <gtest/gtest.h>

using fixtures::Page;

namespace {

// Writes small synthetic TIFF pages to a temporary directory, converts them to PDF and measures
// how far the rendered pixels are from a reference decoding. The helpers build pages, with()
// changes one on its way into a list, and the case functions pair pages with a name and a
// tolerance. Fidelity compares every page of a case with libtiff's own output, while OddDepth and
// AlphaKind go through compareWithDecoder(), which compares the first page with an external
// program and is skipped where that program is absent. The directory is removed at the end of a
// run that reaches it.
struct FidelityCase {
    // Not owned, so the characters must outlive the case. It also becomes part of the gtest name,
    // which allows letters, digits and underscores and must be unique within a suite.
    const char* name;
    // In file order: element i is TIFF directory i and PDF page i + 1.
    std::vector<Page> pages;
    int tolerance = 0; // largest channel difference allowed
};

// gtest finds this by argument-dependent lookup and prints the name for a failing parameter;
// without it the raw bytes of the struct would be dumped.
void PrintTo(const FidelityCase& c, std::ostream* os) {
    *os << c.name;
}

// Sets the compression alone and leaves the rest at Page's defaults; cases that need another
// depth, layout or alpha change the result afterwards.
Page rgb(uint16_t compression) {
    Page p;
    p.compression = compression;
    return p;
}

// One sample per pixel; palette() and fax() build on this and then add what their kind needs.
Page gray(uint16_t bps, uint16_t photometric, uint16_t compression) {
    Page p;
    p.bitsPerSample = bps;
    p.samplesPerPixel = 1;
    p.photometric = photometric;
    p.compression = compression;
    return p;
}

// The colormap is made for the same depth as the samples, since TIFF wants 2^bps entries per
// channel. Changing bitsPerSample on the result would leave a map of the wrong length.
Page palette(uint16_t bps, uint16_t compression) {
    Page p = gray(bps, PHOTOMETRIC_PALETTE, compression);
    p.colormap = fixtures::rainbowColormap(bps);
    return p;
}

Page fax(uint16_t compression, uint16_t photometric = PHOTOMETRIC_MINISWHITE) {
    Page p = gray(1, photometric, compression);
    // A row takes eight bytes with three unused bits at its end, which must not show up as pixels.
    p.width = 61; // not a multiple of 8
    p.height = 40;
    // Runs of black and white, as on a scanned page.
    p.sample = [](uint32_t x, uint32_t y, uint32_t) {
        // In row 0, x 0 to 4 gives 1, x 5 to 14 gives 0 and x 15 starts again with 1. Every third
        // row the pattern moves five pixels to the left, so both run lengths and vertical changes
        // occur.
        return ((x / 5 + y / 3) % 3 == 0) ? 1u : 0u;
    };
    return p;
}

// Takes the page by value and returns the changed copy, so that an edit can stand inside an
// initializer list.
template <class F>
Page with(Page p, F&& change) {
    change(p);
    return p;
}

// Cases without a third argument have tolerance 0 and must match libtiff exactly in every channel.
std::vector<FidelityCase> cases() {
    std::vector<FidelityCase> c;
    auto add = [&](const char* name, std::vector<Page> pages, int tolerance = 0) {
        c.push_back({name, std::move(pages), tolerance});
    };
    // Colour
    add("rgb8_none", {rgb(COMPRESSION_NONE)});
    // Predictor 2 stores each sample as the difference from the same channel of the pixel to its
    // left, so the differences have to be summed again after LZW.
    add("rgb8_lzw_predictor", {with(rgb(COMPRESSION_LZW), [](Page& p) { p.predictor = 2; })});
    add("rgb8_packbits_strips",
        {with(rgb(COMPRESSION_PACKBITS), [](Page& p) { p.rowsPerStrip = 5; })});
    add("rgb8_deflate", {rgb(COMPRESSION_DEFLATE)});
    add("rgb8_adobe_deflate", {rgb(COMPRESSION_ADOBE_DEFLATE)});
    // JPEG is lossy, and a channel may differ by up to 2 of 255 here.
    add("rgb8_jpeg", {rgb(COMPRESSION_JPEG)}, 2);
    // Stored as luma and chroma, so a colour conversion comes on top of the JPEG decoding; hence
    // one level more than for plain RGB.
    add("ycbcr_jpeg",
        {with(rgb(COMPRESSION_JPEG), [](Page& p) { p.photometric = PHOTOMETRIC_YCBCR; })}, 3);
    // With tolerance 0, the reduction from 16 to 8 bits has to give libtiff's values exactly.
    add("rgb16_none", {with(rgb(COMPRESSION_NONE), [](Page& p) { p.bitsPerSample = 16; })});
    add("rgba8_lzw_unassociated",
        {with(rgb(COMPRESSION_LZW),
              [](Page& p) {
                  // Three colour samples plus one extra; samplesPerPixel and the length of
                  // extraSamples have to agree.
                  p.samplesPerPixel = 4;
                  p.extraSamples = {EXTRASAMPLE_UNASSALPHA};
              })},
        1);
    add("rgba8_none_associated",
        {with(rgb(COMPRESSION_NONE),
              [](Page& p) {
                  p.samplesPerPixel = 4;
                  p.extraSamples = {EXTRASAMPLE_ASSOCALPHA};
                  // Associated colour may not exceed its alpha, so it is taken modulo alpha + 1.
                  // At x = 1, y = 0 alpha is 17 and the first channel is 9 % 18 = 9; at x = 0
                  // alpha and colour are both 0.
                  p.sample = [](uint32_t x, uint32_t y, uint32_t s) {
                      return s == 3 ? (x * 17) % 256
                                    : ((x + y) * 9 * (s + 1)) % ((x * 17) % 256 + 1);
                  };
              })},
        1);
    add("rgb8_tiled", {with(rgb(COMPRESSION_LZW), [](Page& p) {
            // Neither side is a multiple of 16, so the 3 by 3 tiles include a right column with 8
            // used pixels and a bottom row with 3 used lines.
            p.width = 40;
            p.height = 35;
            p.tileSize = 16;
        })});
    add("rgb8_separate_planes", {with(rgb(COMPRESSION_LZW), [](Page& p) {
            // Each strip then holds four rows of a single channel, and the converter has to
            // interleave the three planes.
            p.planar = PLANARCONFIG_SEPARATE;
            p.rowsPerStrip = 4;
        })});
    // Grey
    add("gray8_minblack_none", {gray(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE)});
    add("gray8_minblack_lzw", {gray(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW)});
    add("gray8_minwhite_none", {gray(8, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE)});
    add("gray4_minblack_none", {gray(4, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE)});
    add("gray4_minblack_packbits", {gray(4, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS)});
    add("gray2_minblack_lzw", {gray(2, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW)});
    add("gray4_minwhite_none", {gray(4, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE)});
    add("gray16_minblack_none", {gray(16, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE)}, 1);
    add("gray8_with_alpha",
        {with(gray(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE),
              [](Page& p) {
                  // Grey plus alpha: the second sample is declared as the extra one.
                  p.samplesPerPixel = 2;
                  p.extraSamples = {EXTRASAMPLE_UNASSALPHA};
              })},
        1);
    // Bilevel
    add("bilevel_minwhite_none", {gray(1, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE)});
    add("bilevel_minwhite_lzw", {gray(1, PHOTOMETRIC_MINISWHITE, COMPRESSION_LZW)});
    add("bilevel_minblack_lzw", {gray(1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW)});
    add("bilevel_minblack_packbits", {gray(1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS)});
    // Palette
    add("palette1_none", {palette(1, COMPRESSION_NONE)}, 1);
    // TIFF colormap entries are 16 bits wide and the comparison is in 8 bits, so the palette cases
    // accept one level of rounding.
    add("palette2_lzw", {palette(2, COMPRESSION_LZW)}, 1);
    add("palette4_none", {palette(4, COMPRESSION_NONE)}, 1);
    add("palette8_lzw", {palette(8, COMPRESSION_LZW)}, 1);
    add("palette8_none", {palette(8, COMPRESSION_NONE)}, 1);
    // CCITT
    add("g4_one_strip", {fax(COMPRESSION_CCITTFAX4)});
    // The same bits as the case above, but now a 1 is white, so the picture must come out
    // inverted.
    add("g4_min_is_black", {fax(COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISBLACK)});
    // The bits of each stored byte run from least to most significant, the reverse of the usual
    // order.
    add("g4_fill_order_2",
        {with(fax(COMPRESSION_CCITTFAX4), [](Page& p) { p.fillOrder = FILLORDER_LSB2MSB; })});
    add("g3_1d", {fax(COMPRESSION_CCITTFAX3)});
    // Rows may be coded relative to the row above, which the one-dimensional case before it does
    // not do.
    add("g3_2d", {with(fax(COMPRESSION_CCITTFAX3),
                       [](Page& p) { p.group3Options = GROUP3OPT_2DENCODING; })});
    add("modified_huffman", {fax(COMPRESSION_CCITTRLE)});
    // Forty rows in strips of 7 make six strips, the last with 5 rows. The pages after it use the
    // default strips and another compression.
    add("g4_strips_prepass", {with(fax(COMPRESSION_CCITTFAX4), [](Page& p) { p.rowsPerStrip = 7; }),
                              fax(COMPRESSION_CCITTFAX4), rgb(COMPRESSION_LZW)});
    // Here the page in strips comes second: five strips, the last with 4 rows.
    add("g4_later_page_in_strips",
        {fax(COMPRESSION_CCITTFAX4),
         with(fax(COMPRESSION_CCITTFAX4), [](Page& p) { p.rowsPerStrip = 9; })});
    // Mixed documents
    add("mixed_pages",
        {rgb(COMPRESSION_LZW), gray(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE),
         palette(4, COMPRESSION_LZW), gray(1, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE)},
        1);
    return c;
}

// Adds nothing to the base; TEST_P and the instantiation below need a common fixture name and
// parameter type.
class Fidelity : public ::testing::TestWithParam<FidelityCase> {};

TEST_P(Fidelity, RenderedPagesMatchLibtiffDecoding) {
    const FidelityCase& c = GetParam();
    const std::string dir = fixtures::makeTempDir();
    const std::string tif = dir + "/in.tif", pdf = dir + "/out.pdf";
    fixtures::writeTiff(tif, c.pages);

    const tiff_to_pdf::Result result = tiff_to_pdf::convert(tif, pdf, {});
    // Fatal, because the steps below need a finished PDF.
    ASSERT_EQ(tiff_to_pdf::legacyResult(result.code), 1) << result.message;
    std::string report;
    EXPECT_TRUE(inspect::qpdfCheck(pdf, &report)) << report;

    for (size_t page = 0; page < c.pages.size(); ++page) {
        uint32_t w = 0, h = 0;
        // Fills w and h with the page's size, which the rendering must match too.
        const auto want = fixtures::referenceRgb(tif, static_cast<int>(page), w, h);
        ASSERT_FALSE(want.empty());
        // Page numbers start at 0 for libtiff and at 1 here. At 72 dpi one PDF point is one pixel.
        const auto got = inspect::render(pdf, static_cast<int>(page) + 1, 72);
        const int diff = inspect::maxDifference(got, want, w, h);
        // A negative difference stands for pages that cannot be compared, such as ones of unequal
        // size. It would pass the tolerance check below, so it needs a check of its own.
        EXPECT_GE(diff, 0) << "page " << page << " rendered " << got.width << "x" << got.height
                           << ", expected " << w << "x" << h;
        EXPECT_LE(diff, c.tolerance) << "page " << page;
    }
    // A fatal assertion returns before this point, so the files of such a case stay behind.
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(PageKinds, Fidelity, ::testing::ValuesIn(cases()),
                         [](const auto& param) { return std::string(param.param.name); });

// Depths that libtiff's RGBA reader refuses are unpacked by the converter; GraphicsMagick,
// which unpacks them itself, is the reference (ImageMagick 6 shows such min-is-white pages
// uninverted).
std::vector<FidelityCase> oddDepths() {
    auto spread = [](Page p) {
        // Largest sample value of the depth, read when spread() is called: 31 for 5 bits, 4095 for
        // 12.
        const uint32_t top = (1u << p.bitsPerSample) - 1;
        p.sample = [top](uint32_t x, uint32_t y, uint32_t s) {
            return (x * 3 + y * 5 + s * 7) % (top + 1);
        };
        return p;
    };
    Page rgb6 = spread(rgb(COMPRESSION_NONE));
    rgb6.bitsPerSample = 6;
    // One level is allowed because scaling to 8 bits is not exact: a 5-bit 13 becomes 106.9, which
    // is 106 cut off or 107 rounded.
    return {
        {"palette_3_bit", {spread(palette(3, COMPRESSION_NONE))}, 1},
        {"palette_5_bit_lzw", {spread(palette(5, COMPRESSION_LZW))}, 1},
        {"grey_5_bit", {spread(gray(5, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE))}, 1},
        {"grey_7_bit_min_is_white", {spread(gray(7, PHOTOMETRIC_MINISWHITE, COMPRESSION_LZW))}, 1},
        {"grey_12_bit", {spread(gray(12, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE))}, 1},
        {"rgb_6_bit", {rgb6}, 1},
    };
}

// Converts the case's one page and compares mupdf's rendering with what `decoder` ("gm
// convert", "convert") makes of the TIFF with `options`, as 8-bit RGB.
void compareWithDecoder(const FidelityCase& c, const std::string& decoder, const std::string& input,
                        const std::string& options) {
    const std::string dir = fixtures::makeTempDir();
    const std::string tif = dir + "/in.tif", pdf = dir + "/out.pdf", rgbFile = dir + "/want.rgb";
    fixtures::writeTiff(tif, c.pages);
    const tiff_to_pdf::Result result = tiff_to_pdf::convert(tif, pdf, {});
    ASSERT_TRUE(result.written()) << result.message;
    // These depths and alpha kinds must convert without a remark, not merely convert.
    EXPECT_TRUE(result.warnings.empty());
    // The input suffix, such as "[0]", is quoted with the path so that the shell does not take it
    // as a pattern; the options stay unquoted and split into words.
    ASSERT_EQ(inspect::run(decoder + " " + inspect::shellQuote(tif + input) + " " + options +
                           " -depth 8 " + inspect::shellQuote("rgb:" + rgbFile)),
              0);
    const std::string bytes = inspect::readFile(rgbFile);
    const std::vector<uint8_t> want(bytes.begin(), bytes.end());
    const uint32_t w = c.pages[0].width, h = c.pages[0].height;
    // Raw RGB output has no header, so its length is the one sign that the decoder produced a
    // single image of the expected size.
    ASSERT_EQ(want.size(), size_t{w} * h * 3);
    const int diff = inspect::maxDifference(inspect::render(pdf, 1, 72), want, w, h);
    EXPECT_GE(diff, 0);
    EXPECT_LE(diff, c.tolerance);
    std::filesystem::remove_all(dir);
}

class OddDepth : public ::testing::TestWithParam<FidelityCase> {};

TEST_P(OddDepth, RenderedPagesMatchGraphicsMagick) {
    // `command -v` exits with non-zero when the program is not found; the test is then skipped,
    // not failed.
    if (inspect::run("command -v gm >/dev/null") != 0) GTEST_SKIP() << "no GraphicsMagick";
    compareWithDecoder(GetParam(), "gm convert", "[0]", "");
}

INSTANTIATE_TEST_SUITE_P(PageKinds, OddDepth, ::testing::ValuesIn(oddDepths()),
                         [](const auto& param) { return std::string(param.param.name); });

// Pages with alpha lie over white paper as ImageMagick composites them: associated and
// unassociated alpha, grey and RGB, 8 and 16 bits.
std::vector<FidelityCase> alphaKinds() {
    // A deque does not move its elements on push_back, so the c_str() pointers stay valid; a
    // vector would relocate short strings together with their characters. It is static so that the
    // names outlive this call.
    static std::deque<std::string> names; // the cases point at their names
    std::vector<FidelityCase> all;
    for (const uint16_t kind :
         std::initializer_list<uint16_t>{EXTRASAMPLE_ASSOCALPHA, EXTRASAMPLE_UNASSALPHA})
        for (const bool colour : {false, true})
            for (const uint16_t bps : std::initializer_list<uint16_t>{8, 16}) {
                Page p = colour ? rgb(COMPRESSION_LZW)
                                : gray(bps, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW);
                // Needed for the RGB pages, since rgb() takes no depth.
                p.bitsPerSample = bps;
                p.samplesPerPixel = colour ? 4 : 2;
                p.extraSamples = {kind};
                const uint32_t top = (1u << bps) - 1, spp = p.samplesPerPixel;
                const bool associated = kind == EXTRASAMPLE_ASSOCALPHA;
                // Captures by value, because the page keeps the function after the loop variables
                // are gone.
                p.sample = [=](uint32_t x, uint32_t y, uint32_t s) -> uint32_t {
                    // Seventeen steps from 0 up. At 8 bits 255 / 16 is 15, so alpha runs 0, 15, 30
                    // up to 240 and includes full transparency.
                    const uint32_t alpha = top / 16 * ((x + y) % 17);
                    const uint32_t value = top / 40 * ((x * 3 + y * 7 + s * 11) % 41);
                    if (s + 1 == spp) return alpha;
                    // Associated colour is premultiplied, so never above its alpha.
                    return associated ? uint32_t(uint64_t{value} * alpha / top) : value;
                };
                // Gives names such as "associated_rgb16", distinct for all eight combinations.
                std::string name = std::string(associated ? "associated" : "unassociated") +
                                   (colour ? "_rgb" : "_grey") + std::to_string(bps);
                names.push_back(std::move(name));
                all.push_back({names.back().c_str(), {p}, 2});
            }
    return all;
}

class AlphaKind : public ::testing::TestWithParam<FidelityCase> {};

TEST_P(AlphaKind, RenderedOverWhiteAsImageMagickComposites) {
    if (inspect::run("command -v convert >/dev/null") != 0) GTEST_SKIP() << "no ImageMagick";
    // Flattens the image over white, as the PDF page is expected to show it.
    compareWithDecoder(GetParam(), "convert", "", "-background white -alpha remove");
}

INSTANTIATE_TEST_SUITE_P(PageKinds, AlphaKind, ::testing::ValuesIn(alphaKinds()),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
