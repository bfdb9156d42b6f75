// Pages keep their physical size through quorilan-convert: a rendered page carries its source's
// resolution (96 dpi only where the source states none), so a PDF page measures what the scan
// or photo measures and image outputs carry the same resolution. Sources are written by
// ImageMagick; PDF page sizes are read by poppler's pdfinfo, image resolutions by ImageMagick.
#include "support/magick.h"
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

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

// The pages of a multi-page TIFF are drawn at the size of the first; a page of other pixels
// keeps its physical size through its resolution.
TEST(PageSizeOfPages, APageDrawnAtAnotherSizeKeepsItsPhysicalSize) {
    if (!test_support::magickAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    const std::string dir = fixtures::makeTempDir();
    const std::string source = dir + "/two.tif";
    // Both pages are 2 x 1 inches: 600 x 300 at 300 dpi, then 300 x 150 at 150 dpi.
    ASSERT_EQ(
        inspect::run("convert -units PixelsPerInch \\( -size 600x300 gradient: -set density 300 "
                     "\\) \\( -size 300x150 gradient: -set density 150 \\) " +
                     inspect::shellQuote(source)),
        0);
    const std::string pdf = dir + "/two.pdf";
    std::string said;
    ASSERT_EQ(convertTo(pdf, source, said), 0) << said;
    std::string info;
    ASSERT_EQ(inspect::run("pdfinfo -f 1 -l 2 " + inspect::shellQuote(pdf), &info), 0);
    for (int page : {1, 2}) {
        const std::string key = "Page    " + std::to_string(page) + " size:";
        const auto at = info.find(key);
        ASSERT_NE(at, std::string::npos) << info;
        double w = 0, h = 0;
        ASSERT_EQ(std::sscanf(info.c_str() + at + key.size(), "%lf x %lf", &w, &h), 2) << info;
        EXPECT_NEAR(w, 144, 0.5) << "page " << page;
        EXPECT_NEAR(h, 72, 0.5) << "page " << page;
    }
    fs::remove_all(dir);
}

} // namespace
