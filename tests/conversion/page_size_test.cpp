// Pages keep their physical size through quorilan-convert: a rendered page carries its source's
// resolution (96 dpi only where the source states none), so a PDF page measures what the scan
// or photo measures and image outputs carry the same resolution; every page of a multi-page
// TIFF keeps its own. Sources are written by
// ImageMagick; PDF page sizes are read by poppler's pdfinfo, image resolutions by ImageMagick.
#include "support/magick.h"
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"

#include <cmath>
#include <gtest/gtest.h>
#include <sstream>

namespace {

const std::string kTool = QUORILAN_CONVERT;

struct SizeCase {
    const char* name;
    const char* file;    // the source's name: its extension picks ImageMagick's writer
    const char* density; // ImageMagick options that state the resolution, or ""
    double dpiX, dpiY;   // what the pages must keep
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class PageSize : public test_support::MagickFolderTest,
                 public ::testing::WithParamInterface<SizeCase> {};

// Converts source to out; the tool's exit status, and what it said in said.
int convertTo(const std::string& out, const std::string& source, std::string& said) {
    return inspect::run(inspect::shellQuote(kTool) + " -o " + inspect::shellQuote(out) + " " +
                            inspect::shellQuote(source),
                        &said);
}

// "Page size: W x H pts" of page 1, as pdfinfo reads it.
bool pdfPageSize(const std::string& pdf, double& w, double& h) {
    std::string info;
    if (inspect::run("pdfinfo " + inspect::shellQuote(pdf), &info) != 0) return false;
    const auto at = info.find("Page size:");
    return at != std::string::npos &&
           std::sscanf(info.c_str() + at, "Page size: %lf x %lf", &w, &h) == 2;
}

TEST_P(PageSize, PagesKeepTheSourceResolution) {
    const SizeCase& c = GetParam();
    const std::string source = m_dir + "/" + c.file;
    ASSERT_EQ(inspect::run("convert -size 600x300 gradient:'#204080-#f0c020' " +
                           std::string(c.density) + " " + inspect::shellQuote(source)),
              0);
    const std::string pdf = m_dir + "/out.pdf";
    std::string said;
    ASSERT_EQ(convertTo(pdf, source, said), 0) << said;
    double w = 0, h = 0;
    ASSERT_TRUE(pdfPageSize(pdf, w, h));
    EXPECT_NEAR(w, 600 * 72 / c.dpiX, 0.5);
    EXPECT_NEAR(h, 300 * 72 / c.dpiY, 0.5);

    for (const char* ext : {"png", "jpg", "tif", "bmp"}) {
        const std::string out = m_dir + "/out." + ext;
        ASSERT_EQ(convertTo(out, source, said), 0) << said;
        double x = 0, y = 0;
        char unit[64] = "";
        ASSERT_EQ(std::sscanf(test_support::magickIdentify(out, "%x %y %U").c_str(), "%lf %lf %63s",
                              &x, &y, unit),
                  3)
            << ext;
        const double perInch = std::string(unit) == "PixelsPerCentimeter" ? 2.54 : 1.0;
        // BMP and PNG store whole pixels per metre.
        EXPECT_NEAR(x * perInch, c.dpiX, 0.05 * c.dpiX / 96 + 0.02) << ext;
        EXPECT_NEAR(y * perInch, c.dpiY, 0.05 * c.dpiY / 96 + 0.02) << ext;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PageSize,
    ::testing::Values(
        SizeCase{"jpeg_300dpi", "a.jpg", "-density 300 -units PixelsPerInch", 300, 300},
        SizeCase{"png_per_centimetre", "a.png", "-density 118.11 -units PixelsPerCentimeter", 300,
                 300},
        SizeCase{"tiff_anisotropic", "a.tif", "-density 200x100 -units PixelsPerInch", 200, 100},
        SizeCase{"bmp_150dpi", "a.bmp", "-density 150 -units PixelsPerInch", 150, 150},
        SizeCase{"png_stating_none", "b.png", "+set density -define png:exclude-chunk=pHYs", 96,
                 96},
        SizeCase{"gif_states_none", "a.gif", "", 96, 96}),
    [](const auto& p) { return std::string(p.param.name); });

// A multi-page TIFF whose pages differ, as scanners and other programs write them: a colour
// page of 803 x 605 at 150 dpi, a 1-bit Group 4 page of 400 x 300 at 300 dpi (written by
// ImageMagick), and a colour page of 333 x 217 that states no resolution, put together by
// tiffcp. Every page keeps its own pixels and physical size (96 dpi where it states none), and
// the 1-bit page stays black and white in the outputs that can hold it.
class MixedPages : public test_support::MagickFolderTest {
  protected:
    void SetUp() override {
        MagickFolderTest::SetUp();
        if (m_dir.empty()) return;
        m_source = m_dir + "/mixed.tif";
        fixtures::Page unstated;
        unstated.width = 333;
        unstated.height = 217;
        unstated.xResolution = unstated.yResolution = 0;
        unstated.sample = [](uint32_t x, uint32_t y, uint32_t s) -> uint32_t {
            return s == 0 ? x * 255 / 332 : s == 1 ? y * 255 / 216 : (x ^ y) & 0xFF;
        };
        fixtures::writeTiff(m_dir + "/p3.tif", {unstated});
        ASSERT_EQ(inspect::run("convert -size 803x605 -seed 3 plasma:fractal -depth 8 -units "
                               "PixelsPerInch -density 150 -compress lzw " +
                               q("p1.tif") +
                               " && convert -size 400x300 pattern:checkerboard "
                               "-monochrome -type bilevel -units PixelsPerInch -density 300 "
                               "-compress group4 " +
                               q("p2.tif") + " && tiffcp " + q("p1.tif") + " " + q("p2.tif") + " " +
                               q("p3.tif") + " " + inspect::shellQuote(m_source)),
                  0);
    }
    std::string q(const std::string& name) const { return inspect::shellQuote(m_dir + "/" + name); }
    // Page `index` of file as ImageMagick reads it.
    std::vector<uint8_t> pageOf(const std::string& file, int index, uint32_t& w, uint32_t& h) {
        const std::string png = m_dir + "/page.png";
        std::vector<uint8_t> rgba;
        if (inspect::run("convert " +
                         inspect::shellQuote(file + "[" + std::to_string(index) + "]") + " " +
                         inspect::shellQuote(png)) != 0 ||
            !test_support::magickDecode(png, w, h, rgba))
            return {};
        return rgba;
    }
    std::string m_source;
};

struct Expected {
    uint32_t width, height;
    double dpi;
    bool bilevel;
};
constexpr Expected kPages[] = {
    {803, 605, 150, false}, {400, 300, 300, true}, {333, 217, 96, false}};

TEST_F(MixedPages, TiffPagesKeepTheirOwnSizeResolutionAndBits) {
    for (const char* compression : {"lzw", "none", "ccitt4"}) {
        const std::string out = m_dir + "/out-" + compression + ".tif";
        std::string said;
        ASSERT_EQ(inspect::run(inspect::shellQuote(kTool) + " -c " + compression + " -o " +
                                   inspect::shellQuote(out) + " " + inspect::shellQuote(m_source),
                               &said),
                  0)
            << said;
        EXPECT_EQ(said, "") << compression;
        std::string info;
        ASSERT_EQ(inspect::run("identify -format '%w %h %x %y %z %[tiff:photometric]\\n' " +
                                   inspect::shellQuote(out),
                               &info),
                  0);
        std::istringstream lines(info);
        const bool bilevelOutput = std::string(compression) == "ccitt4";
        for (int k = 0; k < 3; ++k) {
            const Expected& e = kPages[k];
            uint32_t w = 0, h = 0, depth = 0;
            double x = 0, y = 0;
            std::string photometric;
            lines >> w >> h >> x >> y >> depth >> photometric;
            const std::string page = std::string(compression) + " page " + std::to_string(k + 1);
            EXPECT_EQ(w, e.width) << page;
            EXPECT_EQ(h, e.height) << page;
            EXPECT_NEAR(x, e.dpi, 0.01) << page;
            EXPECT_NEAR(y, e.dpi, 0.01) << page;
            // The 1-bit page stays 1-bit; colour pages stay colour where the output keeps it.
            EXPECT_EQ(depth, e.bilevel || bilevelOutput ? 1u : 8u) << page;
            if (bilevelOutput) continue;
            EXPECT_EQ(photometric, e.bilevel ? "min-is-white" : "RGB") << page;
            uint32_t sw = 0, sh = 0, ow = 0, oh = 0;
            const std::vector<uint8_t> want = pageOf(m_source, k, sw, sh);
            ASSERT_FALSE(want.empty()) << page;
            EXPECT_TRUE(pageOf(out, k, ow, oh) == want) << page << ": not the source's pixels";
        }
    }
}

// pdfinfo gives each page's size, pdfimages each page's picture as it is stored (its pixels,
// bits and compression), independently of how the page box is rounded.
TEST_F(MixedPages, PdfPagesKeepTheirOwnSizeAndTheBilevelPageStaysBilevel) {
    const std::string pdf = m_dir + "/out.pdf";
    std::string said;
    ASSERT_EQ(convertTo(pdf, m_source, said), 0) << said;
    EXPECT_EQ(said, "");
    EXPECT_TRUE(inspect::qpdfCheck(pdf));
    std::string info, list;
    ASSERT_EQ(inspect::run("pdfinfo -f 1 -l 3 " + inspect::shellQuote(pdf), &info), 0);
    ASSERT_EQ(inspect::run("pdfimages -list " + inspect::shellQuote(pdf), &list), 0);
    std::istringstream rows(list);
    std::string row;
    std::getline(rows, row); // the heading and its rule
    std::getline(rows, row);
    for (int k = 0; k < 3; ++k) {
        const Expected& e = kPages[k];
        const std::string page = "page " + std::to_string(k + 1);
        const std::string key = "Page    " + std::to_string(k + 1) + " size:";
        const auto at = info.find(key);
        ASSERT_NE(at, std::string::npos) << info;
        double w = 0, h = 0;
        ASSERT_EQ(std::sscanf(info.c_str() + at + key.size(), "%lf x %lf", &w, &h), 2) << info;
        // Within a point: the page box may be rounded to whole points.
        EXPECT_NEAR(w, e.width * 72 / e.dpi, 1.0) << page;
        EXPECT_NEAR(h, e.height * 72 / e.dpi, 1.0) << page;

        ASSERT_TRUE(std::getline(rows, row)) << list;
        int onPage = 0, number = 0, bpc = 0;
        uint32_t iw = 0, ih = 0;
        char type[32] = "", colour[32] = "";
        ASSERT_EQ(std::sscanf(row.c_str(), "%d %d %31s %u %u %31s %*d %d", &onPage, &number, type,
                              &iw, &ih, colour, &bpc),
                  7)
            << row;
        EXPECT_EQ(onPage, k + 1) << row;
        EXPECT_EQ(iw, e.width) << row;
        EXPECT_EQ(ih, e.height) << row;
        EXPECT_EQ(bpc, e.bilevel ? 1 : 8) << row;
        if (e.bilevel) {
            EXPECT_NE(row.find("ccitt"), std::string::npos) << row;
        }

        const std::string prefix = m_dir + "/img" + std::to_string(k);
        ASSERT_EQ(inspect::run("pdfimages -png -f " + std::to_string(k + 1) + " -l " +
                               std::to_string(k + 1) + " " + inspect::shellQuote(pdf) + " " +
                               inspect::shellQuote(prefix)),
                  0);
        uint32_t sw = 0, sh = 0, ow = 0, oh = 0;
        const std::vector<uint8_t> want = pageOf(m_source, k, sw, sh);
        ASSERT_FALSE(want.empty()) << page;
        EXPECT_TRUE(pageOf(prefix + "-000.png", 0, ow, oh) == want)
            << page << ": not the source's pixels";
    }
    // The 1-bit page, 96 x 72 points, rendered by mupdf at its own 300 dpi.
    uint32_t sw = 0, sh = 0;
    const std::vector<uint8_t> want = pageOf(m_source, 1, sw, sh);
    std::vector<uint8_t> rgb;
    for (std::size_t i = 0; i < want.size(); i += 4)
        rgb.insert(rgb.end(), want.begin() + static_cast<std::ptrdiff_t>(i),
                   want.begin() + static_cast<std::ptrdiff_t>(i) + 3);
    EXPECT_EQ(inspect::maxDifference(inspect::render(pdf, 2, 300), rgb, sw, sh), 0);
}

} // namespace
