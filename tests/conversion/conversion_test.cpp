// The conversion pipeline: which route and encoder settings each choice takes, and what the
// written files hold when read back by other programs (libtiff, ImageMagick, qpdf, mupdf).
#include "conversion/conversion.h"
#include "support/magick.h"
#include "support/pdf_inspect.h"
#include "support/small_file_system.h"
#include "support/tiff_fixtures.h"

#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <thread>
#include <tiffio.h>

namespace {

using conversion::ConversionOptions;
using imaging::PixelFormat;
namespace fs = std::filesystem;

// ---- route and format --------------------------------------------------------------------------

using TC = imaging::TiffCompression;

struct PlanCase {
    const char* name;
    std::uint32_t pages;
    const char* ext;
    TC compression;
    bool multiPage;
    bool pdf;
    const char* mime; // of the format written; empty: none
    TC written;       // the compression and bits per pixel of TIFF pages
    int depth;        // (0: the page's own)
    PixelFormat saved;
};

void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

class Plan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plan, RouteAndFormat) {
    const PlanCase& c = GetParam();
    ConversionOptions options;
    options.m_compression = c.compression;
    options.m_nJpegQuality = 90;
    const conversion::ConversionPlan plan = conversion::planConversion(c.pages, c.ext, options);
    EXPECT_EQ(plan.multiPage, c.multiPage);
    EXPECT_EQ(plan.pdf, c.pdf);
    EXPECT_STREQ(plan.format ? plan.format->mimeType : "", c.mime);
    EXPECT_EQ(plan.encode.compression, c.written);
    EXPECT_EQ(plan.encode.colorDepth, c.depth);
    if (std::string_view(c.mime) == "image/jpeg") {
        EXPECT_EQ(plan.encode.quality, 90);
    }
    EXPECT_EQ(plan.savedFormat, c.saved);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, Plan,
    ::testing::Values(PlanCase{"png_ignores_compression", 1, "png", TC::Ccitt3, false, false,
                               "image/png", TC::Lzw, 0, PixelFormat::Argb32},
                      PlanCase{"bmp_of_multipage_is_one_page", 3, "bmp", TC::Ccitt4, false, false,
                               "image/bmp", TC::Lzw, 0, PixelFormat::Argb32},
                      PlanCase{"jpg_quality_only", 1, "JPG", TC::Rle, false, false, "image/jpeg",
                               TC::Lzw, 0, PixelFormat::Argb32},
                      PlanCase{"tif_lzw_single", 1, "tif", TC::Lzw, false, false, "image/tiff",
                               TC::Lzw, 24, PixelFormat::Argb32},
                      PlanCase{"tif_none_single", 1, "TIF", TC::None, false, false, "image/tiff",
                               TC::None, 24, PixelFormat::Argb32},
                      PlanCase{"tif_rle_single", 1, "tif", TC::Rle, false, false, "image/tiff",
                               TC::Rle, 1, PixelFormat::Indexed1},
                      PlanCase{"tif_ccitt3_multipage", 3, "tif", TC::Ccitt3, true, false,
                               "image/tiff", TC::Ccitt3, 1, PixelFormat::Indexed1},
                      PlanCase{"tif_ccitt4_multipage", 2, "tiff", TC::Ccitt4, true, false,
                               "image/tiff", TC::Ccitt4, 1, PixelFormat::Indexed1},
                      PlanCase{"pdf_single_page_ignores_ccitt", 1, "pdf", TC::Ccitt3, true, true,
                               "image/tiff", TC::Lzw, 24, PixelFormat::Argb32},
                      PlanCase{"pdf_multipage_ignores_rle", 3, "PDF", TC::Rle, true, true,
                               "image/tiff", TC::Lzw, 24, PixelFormat::Argb32},
                      PlanCase{"unknown_extension", 1, "xyz", TC::Lzw, false, false, "", TC::Lzw, 0,
                               PixelFormat::Argb32}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- written files -----------------------------------------------------------------------------

class Conversion : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = fixtures::makeTempDir();
        // The PDF route's temporary files go here, where the test can see them.
        fs::create_directory(m_dir + "/tmp");
        const char* old = std::getenv("TMPDIR");
        m_oldTmp = old != nullptr ? old : "";
        m_hadTmp = old != nullptr;
        ::setenv("TMPDIR", (m_dir + "/tmp").c_str(), 1);
    }
    void TearDown() override {
        if (m_hadTmp)
            ::setenv("TMPDIR", m_oldTmp.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        fs::remove_all(m_dir);
    }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    bool tempIsEmpty() const { return fs::is_empty(m_dir + "/tmp"); }

    // A three-page source: red-to-blue, green, and a smaller grey page.
    std::string threePages() {
        fixtures::Page a;
        // 40 x 32 pixels at 96 dpi is a whole number of points both ways.
        a.width = 40;
        a.height = 32;
        a.sample = [](uint32_t x, uint32_t y, uint32_t s) -> uint32_t {
            return s == 0 ? x * 6 : s == 1 ? y * 8 : 255 - x * 6;
        };
        fixtures::Page b = a;
        b.sample = [](uint32_t x, uint32_t, uint32_t s) -> uint32_t { return s == 1 ? 200 : x; };
        fixtures::Page c = a;
        c.width = 20;
        c.height = 16;
        c.samplesPerPixel = 1;
        c.photometric = PHOTOMETRIC_MINISBLACK;
        c.sample = [](uint32_t x, uint32_t y, uint32_t) -> uint32_t { return (x * y) % 256; };
        const std::string file = path("three.tif");
        fixtures::writeTiff(file, {a, b, c});
        return file;
    }

    std::uint16_t convert(const std::string& input, const std::string& name, const std::string& ext,
                          ConversionOptions options = {}) {
        conversion::CSourceImage source;
        source.Load(input);
        std::string message;
        const std::uint16_t result =
            conversion::ConvertImageWithMessage(source, options, name, ext, message);
        m_message = message;
        m_decodedBytes = source.m_pImage != nullptr ? source.m_pImage->decodedBytes() : 0;
        return result;
    }

    std::string m_dir;
    std::uint64_t m_decodedBytes = 0; // by the last convert()
    std::string m_oldTmp;
    bool m_hadTmp = false;
    std::string m_message;
};

TEST_F(Conversion, PngOfAMultiPageSourceIsItsFirstPageExactly) {
    const std::string src = threePages();
    ASSERT_EQ(convert(src, path("out"), "png"), 1) << m_message;
    if (!test_support::magickAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    uint32_t w, h, rw, rh;
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(test_support::magickDecode(path("out.png"), w, h, rgba));
    const std::vector<uint8_t> want = fixtures::referenceRgb(src, 0, rw, rh);
    ASSERT_EQ(w, rw);
    ASSERT_EQ(h, rh);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(rgba[i * 4 + k], want[i * 3 + k]) << i;
    // The page keeps the source's 72 dpi. PNG stores pixels per metre; ImageMagick shows them
    // per centimetre.
    double x = 0, y = 0;
    ASSERT_EQ(std::sscanf(test_support::magickIdentify(path("out.png"), "%x %y").c_str(), "%lf %lf",
                          &x, &y),
              2);
    EXPECT_NEAR(x * 2.54, 72, 0.05);
    EXPECT_NEAR(y * 2.54, 72, 0.05);
}

struct TiffOutCase {
    const char* name;
    imaging::TiffCompression compression;
    uint16_t wantCompression;
    uint16_t wantBits;
};

void PrintTo(const TiffOutCase& c, std::ostream* os) {
    *os << c.name;
}

class TiffOutput : public Conversion, public ::testing::WithParamInterface<TiffOutCase> {};

TEST_P(TiffOutput, EveryPageAtItsOwnSize) {
    const TiffOutCase& c = GetParam();
    const std::string src = threePages();
    ConversionOptions options;
    options.m_compression = c.compression;
    ASSERT_EQ(convert(src, path("out"), "tif", options), 1) << m_message;
    TIFF* t = TIFFOpen(path("out.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(TIFFNumberOfDirectories(t), 3u);
    for (tdir_t d = 0; d < 3; ++d) {
        ASSERT_TRUE(TIFFSetDirectory(t, d));
        uint32_t w = 0, h = 0;
        uint16_t comp = 0, bits = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
        TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
        EXPECT_EQ(w, d == 2 ? 20u : 40u) << "page " << d;
        EXPECT_EQ(h, d == 2 ? 16u : 32u) << "page " << d;
        EXPECT_EQ(comp, c.wantCompression);
        EXPECT_EQ(bits, c.wantBits);
    }
    TIFFClose(t);
    // Lossless 24-bit pages keep the source's pixels, the smaller page 3 too.
    for (int page = 0; page < 3 && c.wantBits == 8; ++page) {
        uint32_t w, h, rw, rh;
        const std::vector<uint8_t> got = fixtures::referenceRgb(path("out.tif"), page, w, h);
        const std::vector<uint8_t> want = fixtures::referenceRgb(src, page, rw, rh);
        EXPECT_EQ(got, want) << "page " << page;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Compressions, TiffOutput,
    ::testing::Values(TiffOutCase{"lzw", TC::Lzw, COMPRESSION_LZW, 8},
                      TiffOutCase{"ccitt3", TC::Ccitt3, COMPRESSION_CCITTFAX3, 1},
                      TiffOutCase{"ccitt4", TC::Ccitt4, COMPRESSION_CCITTFAX4, 1},
                      TiffOutCase{"rle", TC::Rle, COMPRESSION_CCITTRLE, 1},
                      TiffOutCase{"none", TC::None, COMPRESSION_NONE, 8}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Conversion, PdfShowsEveryPageAndLeavesNoTemporaryFile) {
    const std::string src = threePages();
    ConversionOptions options;
    options.m_strTitle = "Three pages";
    options.m_strAuthor = "Tester";
    options.m_compression = imaging::TiffCompression::Ccitt4; // ignored by the PDF route
    ASSERT_EQ(convert(src, path("out"), "pdf", options), 1) << m_message;
    EXPECT_TRUE(tempIsEmpty());
    std::string report;
    EXPECT_TRUE(inspect::qpdfCheck(path("out.pdf"), &report)) << report;
    std::string info;
    inspect::run("pdfinfo " + inspect::shellQuote(path("out.pdf")), &info);
    EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
    EXPECT_NE(info.find("Title:           Three pages"), std::string::npos) << info;
    // Pages keep the source's 72 dots per inch, so rendering at 72 gives the source's pixels.
    uint32_t rw, rh;
    const std::vector<uint8_t> want = fixtures::referenceRgb(src, 0, rw, rh);
    const inspect::Raster page1 = inspect::render(path("out.pdf"), 1, 72);
    EXPECT_EQ(inspect::maxDifference(page1, want, rw, rh), 0);
}

// Each page of the PDF route reaches the PDF in the smallest form that keeps its pixels: a
// black-and-white page as Group 4 fax data, a grey page as grey, any other in colour; and every
// page, rendered by mupdf at its own resolution, shows the source's pixels exactly.
TEST_F(Conversion, PdfPagesTakeTheSmallestFormThatKeepsThem) {
    struct Kind {
        const char* name;
        uint16_t spp;
        std::function<uint32_t(uint32_t, uint32_t, uint32_t)> sample;
        const char* stored; // what the image dictionary must say
    } kinds[] = {
        {"black_and_white", 1,
         [](uint32_t x, uint32_t y, uint32_t) -> uint32_t { return (x / 3 + y / 2) % 2 ? 255 : 0; },
         "/Filter /CCITTFaxDecode"},
        {"grey", 1, [](uint32_t x, uint32_t y, uint32_t) -> uint32_t { return (x * 5 + y) % 256; },
         "/ColorSpace /DeviceGray"},
        {"grey_in_rgb", 3, [](uint32_t x, uint32_t, uint32_t) -> uint32_t { return x * 6; },
         "/ColorSpace /DeviceGray"},
        {"colour", 3,
         [](uint32_t x, uint32_t y, uint32_t s) -> uint32_t { return s == 0 ? x * 6 : y * 8; },
         "/ColorSpace /DeviceRGB"},
    };
    for (const Kind& k : kinds) {
        fixtures::Page p;
        p.width = 40;
        p.height = 32;
        p.samplesPerPixel = k.spp;
        p.photometric = k.spp == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
        p.sample = k.sample;
        const std::string src = path(std::string(k.name) + ".tif");
        fixtures::writeTiff(src, {p});
        ASSERT_EQ(convert(src, path(k.name), "pdf"), 1) << k.name << ": " << m_message;
        const std::string pdf = path(std::string(k.name) + ".pdf");
        std::string report;
        EXPECT_TRUE(inspect::qpdfCheck(pdf, &report)) << k.name << ": " << report;
        EXPECT_NE(inspect::parse(pdf).object(7).find(k.stored), std::string::npos) << k.name;
        uint32_t rw, rh;
        const std::vector<uint8_t> want = fixtures::referenceRgb(src, 0, rw, rh);
        EXPECT_EQ(inspect::maxDifference(inspect::render(pdf, 1, 72), want, rw, rh), 0) << k.name;
    }
}

// A fax whose pages are all drawn unchanged, each at its own size, reaches the PDF as the fax
// data it stores, at the size a drawn page would have (96 dpi where the fax states none); page 1
// shows the source's pixels.
TEST_F(Conversion, FaxPagesReachThePdfAsFaxData) {
    struct Case {
        const char* name;
        bool sameSize;
        bool resolution;
        const char* mediaBox; // of page 1: 200 x 120 pixels
    } cases[] = {{"fax", true, true, "[0 0 200 120]"},
                 {"mixed", false, true, "[0 0 200 120]"},
                 {"unstated", true, false, "[0 0 150 90]"}};
    for (const Case& c : cases) {
        fixtures::Page a = fixtures::faxPage();
        fixtures::Page b = fixtures::faxPage(COMPRESSION_CCITTFAX3);
        if (!c.sameSize) b.width = 120;
        if (!c.resolution) a.xResolution = a.yResolution = b.xResolution = b.yResolution = 0;
        const std::string src = path(std::string(c.name) + ".tif");
        fixtures::writeTiff(src, {a, b});
        ASSERT_EQ(convert(src, path(c.name), "pdf"), 1) << c.name << ": " << m_message;
        EXPECT_EQ(m_message, "") << c.name;
        const std::string pdf = path(std::string(c.name) + ".pdf");
        EXPECT_TRUE(inspect::qpdfCheck(pdf)) << c.name;
        const inspect::PdfFile parsed = inspect::parse(pdf);
        EXPECT_NE(parsed.object(7).find("/Filter /CCITTFaxDecode"), std::string::npos) << c.name;
        EXPECT_NE(parsed.object(12).find("/Filter /CCITTFaxDecode"), std::string::npos) << c.name;
        if (!c.sameSize) {
            EXPECT_NE(parsed.object(9).find("/MediaBox [0 0 120 120]"), std::string::npos)
                << parsed.object(9);
        }
        EXPECT_NE(parsed.object(4).find(std::string("/MediaBox ") + c.mediaBox), std::string::npos)
            << c.name << ": " << parsed.object(4);
        uint32_t rw, rh;
        const std::vector<uint8_t> want = fixtures::referenceRgb(src, 0, rw, rh);
        const inspect::Raster page1 = inspect::render(pdf, 1, c.resolution ? 72 : 96);
        EXPECT_EQ(inspect::maxDifference(page1, want, rw, rh), 0) << c.name;
    }
}

// One page of a source alone: a PDF of that page only, even from a fax whose stored pages
// could all go in as they are; a page the source lacks is refused and writes nothing.
TEST_F(Conversion, OnePageOfASourceAlone) {
    fixtures::Page a = fixtures::faxPage();
    fixtures::Page b = fixtures::faxPage();
    b.width = 120;
    const std::string src = path("fax.tif");
    fixtures::writeTiff(src, {a, b});
    conversion::CSourceImage source;
    ASSERT_TRUE(source.Load(src));
    const conversion::ConversionResult page2 =
        conversion::convertPage(source, 1, {}, path("page2.pdf"), imaging::ImageFormat::Pdf);
    ASSERT_EQ(page2.code, conversion::ConvertCode::Written) << page2.reason;
    EXPECT_TRUE(page2.warnings.empty());
    std::string list;
    ASSERT_EQ(inspect::run("pdfimages -list " + inspect::shellQuote(path("page2.pdf")), &list), 0);
    EXPECT_NE(list.find("   1     0 image     120   120  gray    1   1  ccitt"), std::string::npos)
        << list;
    EXPECT_EQ(list.find("   2 "), std::string::npos) << list;

    const conversion::ConversionResult none =
        conversion::convertPage(source, 2, {}, path("page3.png"), imaging::ImageFormat::Png);
    EXPECT_EQ(none.code, conversion::ConvertCode::Failed);
    EXPECT_EQ(none.reason, "there is no page 3 (the image has 2 pages)");
    EXPECT_FALSE(fs::exists(path("page3.png")));
    EXPECT_TRUE(tempIsEmpty());
}

// A page drawn onto a fresh, transparent black page: fully transparent pixels come out
// transparent black whatever colour they stored; partly transparent ones keep theirs.
TEST_F(Conversion, TransparentPixelsBecomeTransparentBlack) {
    // PNG keeps the colour of a fully transparent pixel, so the source really holds one.
    imaging::Bitmap source(2, 1, PixelFormat::Argb32);
    source.setPixel(0, 0, 0x00FF0000);
    source.setPixel(1, 0, 0x800A141E);
    ASSERT_EQ(source.save(path("alpha-src.png"), imaging::ImageFormat::Png, {}),
              imaging::Status::Ok);
    ASSERT_EQ(convert(path("alpha-src.png"), path("alpha"), "png"), 1) << m_message;
    if (!test_support::magickAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    uint32_t w, h;
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(test_support::magickDecode(path("alpha.png"), w, h, rgba));
    ASSERT_EQ(rgba.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(rgba.begin(), rgba.begin() + 4),
              (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(rgba[7], 128);
    EXPECT_NEAR(rgba[4], 10, 1);
    EXPECT_NEAR(rgba[5], 20, 1);
    EXPECT_NEAR(rgba[6], 30, 1);
}

TEST_F(Conversion, GrayscaleGivesEqualChannels) {
    const std::string src = threePages();
    ConversionOptions options;
    options.m_bGrayscale = true;
    ASSERT_EQ(convert(src, path("grey"), "png", options), 1) << m_message;
    ASSERT_EQ(convert(src, path("grey"), "pdf", options), 1) << m_message;
    if (!test_support::magickAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    uint32_t w, h;
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(test_support::magickDecode(path("grey.png"), w, h, rgba));
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        ASSERT_EQ(rgba[i], rgba[i + 1]);
        ASSERT_EQ(rgba[i], rgba[i + 2]);
        ASSERT_EQ(rgba[i + 3], 255);
    }
    const inspect::Raster page2 = inspect::render(path("grey.pdf"), 2, 96);
    for (std::size_t i = 0; i < page2.rgb.size(); i += 3) {
        ASSERT_EQ(page2.rgb[i], page2.rgb[i + 1]);
        ASSERT_EQ(page2.rgb[i], page2.rgb[i + 2]);
    }
}

// A PDF's progress: its pages are drawn in the first half of the work and put together in the
// second, each step of either half naming the page at hand of all the pages (but the start and
// the end of the whole work), the share done never going back.
TEST_F(Conversion, PdfProgressCountsThePagesOfBothHalves) {
    // Tall pages, whose rows are told in several steps: colour, grey, and black and white,
    // each looked over before it is written.
    fixtures::Page colour;
    colour.width = 24;
    colour.height = 300;
    colour.sample = [](uint32_t x, uint32_t y, uint32_t s) -> uint32_t {
        return (x * 9 + y * (s + 1)) % 256;
    };
    fixtures::Page grey = colour;
    grey.sample = [](uint32_t x, uint32_t y, uint32_t) -> uint32_t { return (x + y) % 256; };
    fixtures::Page bilevel = colour;
    bilevel.sample = [](uint32_t x, uint32_t y, uint32_t) -> uint32_t {
        return (x / 3 + y / 5) % 2 ? 255 : 0;
    };
    const std::string src = path("tall.tif");
    fixtures::writeTiff(src, {colour, grey, bilevel});
    std::vector<core::Step> steps;
    std::mutex guard;
    ConversionOptions options;
    options.progress = [&steps, &guard](const core::Step& step) {
        const std::lock_guard<std::mutex> lock(guard);
        steps.push_back(step);
        return true;
    };
    ASSERT_EQ(convert(src, path("counted"), "pdf", options), 1) << m_message;
    std::set<std::uint32_t> drawn, assembled;
    double done = 0;
    const core::Step* last = nullptr;
    for (const core::Step& step : steps) {
        EXPECT_GE(step.done, done - 1e-9);
        done = step.done;
        if (step.pages == 0 && !step.assembling && (step.done == 0 || step.done == 1)) continue;
        last = &step;
        EXPECT_EQ(step.pages, 3u) << "at " << step.done;
        EXPECT_LT(step.page, 3u);
        (step.assembling ? assembled : drawn).insert(step.page);
        EXPECT_TRUE(step.assembling ? step.done >= 0.5 - 1e-9 : step.done <= 0.5 + 1e-9)
            << step.done;
    }
    EXPECT_EQ(drawn, (std::set<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(assembled, (std::set<std::uint32_t>{0, 1, 2}));
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->assembling);
    EXPECT_DOUBLE_EQ(last->done, 1.0);
    EXPECT_EQ(last->page, 2u);
}

TEST_F(Conversion, JpegAtQuality90IsCloseToTheSource) {
    fixtures::Page smooth;
    smooth.width = 64;
    smooth.height = 48;
    smooth.sample = [](uint32_t x, uint32_t y, uint32_t s) -> uint32_t {
        return static_cast<uint32_t>(128 + 100 * std::sin((x + 2.0 * s) / 9.0) * std::cos(y / 7.0));
    };
    fixtures::writeTiff(path("smooth.tif"), {smooth});
    ASSERT_EQ(convert(path("smooth.tif"), path("photo"), "jpg"), 1) << m_message;
    if (!test_support::magickAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    uint32_t w, h, rw, rh;
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(test_support::magickDecode(path("photo.jpg"), w, h, rgba));
    const std::vector<uint8_t> want = fixtures::referenceRgb(path("smooth.tif"), 0, rw, rh);
    ASSERT_EQ(w * h, rw * rh);
    double squared = 0;
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
        for (int k = 0; k < 3; ++k) {
            const double d = double(rgba[i * 4 + k]) - want[i * 3 + k];
            squared += d * d;
        }
    const double psnr = 10 * std::log10(255.0 * 255.0 / (squared / (w * h * 3.0)));
    EXPECT_GT(psnr, 40.0);
}

TEST_F(Conversion, ManyPagesAllArrive) {
    fixtures::Page tiny;
    tiny.width = 8;
    tiny.height = 8;
    fixtures::writeTiff(path("many.tif"), std::vector<fixtures::Page>(1200, tiny));
    ASSERT_EQ(convert(path("many.tif"), path("many-out"), "tif"), 1) << m_message;
    TIFF* t = TIFFOpen(path("many-out.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(t), 1200u);
    TIFFClose(t);
    ASSERT_EQ(convert(path("many.tif"), path("many"), "pdf"), 1) << m_message;
    std::string info;
    inspect::run("pdfinfo " + inspect::shellQuote(path("many.pdf")), &info);
    EXPECT_NE(info.find("Pages:           1200"), std::string::npos) << info;
}

// ---- failures ----------------------------------------------------------------------------------

TEST_F(Conversion, FailuresWriteNothingAndKeepTheEarlierFile) {
    const std::string src = threePages();
    for (const char* ext : {"png", "tif", "pdf"}) {
        std::ofstream(path(std::string("keep.") + ext)) << "earlier";
    }
    std::ofstream(path("broken.png")) << "\x89PNG\r\n\x1a\n but nothing more";
    for (const char* ext : {"png", "tif", "pdf"}) {
        SCOPED_TRACE(ext);
        EXPECT_EQ(convert(path("broken.png"), path("keep"), ext), 0);
        EXPECT_FALSE(m_message.empty());
        EXPECT_EQ(inspect::readFile(path(std::string("keep.") + ext)), "earlier");
    }
    // No encoder for the extension; no source at all.
    EXPECT_EQ(convert(src, path("keep"), "gif"), 0);
    conversion::CSourceImage empty;
    EXPECT_EQ(conversion::ConvertImage(empty, {}, path("keep"), "png"), 0);
    // A directory that does not exist.
    EXPECT_EQ(convert(src, path("no/such/dir/out"), "pdf"), 0);
    EXPECT_TRUE(tempIsEmpty());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_dir))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"broken.png", "keep.pdf", "keep.png", "keep.tif",
                                               "three.tif", "tmp"}));
}

// The pages decode to 40 x 32, 40 x 32 and 20 x 16 pixels of 4 bytes: 11520 bytes.
TEST_F(Conversion, LimitsOfTheOptionsHoldForThatConversion) {
    const std::string src = threePages();
    std::ofstream(path("keep.tif")) << "earlier";
    ASSERT_EQ(convert(src, path("all"), "tif"), 1) << m_message;
    EXPECT_EQ(m_decodedBytes, 11520u) << "each page is decoded once";

    ConversionOptions options;
    options.m_nMaxDecodedBytes = 11519;
    EXPECT_EQ(convert(src, path("keep"), "tif", options), 0);
    EXPECT_NE(m_message.find("past the limit of 11519 bytes"), std::string::npos) << m_message;
    EXPECT_EQ(inspect::readFile(path("keep.tif")), "earlier");
    for (const auto& e : fs::directory_iterator(m_dir))
        EXPECT_NE(e.path().filename().string().rfind(".quorilan-", 0), 0u)
            << e.path() << " is left behind";
    options.m_nMaxDecodedBytes = 11520;
    EXPECT_EQ(convert(src, path("keep"), "pdf", options), 1) << m_message;

    options.m_nMaxPixels = 40 * 32 - 1;
    EXPECT_EQ(convert(src, path("keep"), "png", options), 0);
    EXPECT_NE(m_message.find("exceeds the size limit"), std::string::npos) << m_message;
    // The limits were those of that conversion: the same source converts again without them.
    conversion::CSourceImage source;
    ASSERT_TRUE(source.Load(src));
    std::string message;
    EXPECT_EQ(conversion::ConvertImageWithMessage(source, options, path("keep"), "png", message),
              0);
    EXPECT_EQ(conversion::ConvertImageWithMessage(source, {}, path("keep"), "png", message), 1)
        << message;
    EXPECT_TRUE(tempIsEmpty());
}

TEST_F(Conversion, NoTemporaryDirectoryGives16389AndWritesNothing) {
    const std::string src = threePages();
    ::setenv("TMPDIR", path("missing").c_str(), 1);
    EXPECT_EQ(convert(src, path("out"), "pdf"), conversion::kConvertNoTempDirectory);
    EXPECT_FALSE(fs::exists(path("out.pdf")));
}

TEST_F(Conversion, FullDiskIsAFailure) {
    fixtures::writeTiff(path("noisy.tif"), {fixtures::noisePage()});
    // A file size limit makes writes past 64 KB fail, as a full disk would.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 65536;
    ::setrlimit(RLIMIT_FSIZE, &small);
    std::vector<std::uint16_t> results;
    for (const char* ext : {"bmp", "png", "tif", "pdf"})
        results.push_back(convert(path("noisy.tif"), path("full"), ext));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(results, (std::vector<std::uint16_t>{0, 0, 0, 0}));
    for (const char* ext : {"bmp", "png", "tif", "pdf"})
        EXPECT_FALSE(fs::exists(path(std::string("full.") + ext))) << ext;
    EXPECT_TRUE(tempIsEmpty());
}

// A name as long as a name may be (255 bytes, extension and all) is written in every kind of
// output; a conversion stopped part-way under such a name, once its file is begun, leaves
// nothing beside it and keeps an earlier file of that name.
TEST_F(Conversion, NamesOfTheLongestLengthAreWritten) {
    const std::string src = threePages();
    for (const char* ext : {"png", "jpg", "tif", "pdf"}) {
        SCOPED_TRACE(ext);
        const std::size_t stem = 255 - 1 - std::strlen(ext);
        const std::string written(stem, 'w'), kept(stem, 'k');
        ASSERT_EQ(convert(src, path(written), ext), 1) << m_message;
        EXPECT_TRUE(fs::is_regular_file(path(written + "." + ext)));
        std::ofstream(path(kept + "." + ext)) << "earlier";
        ConversionOptions stopping;
        stopping.progress = [](const core::Step& step) { return step.done < 0.8; };
        EXPECT_EQ(convert(src, path(kept), ext, stopping), conversion::kConvertCancelled)
            << m_message;
        EXPECT_EQ(inspect::readFile(path(kept + "." + ext)), "earlier");
    }
    for (const auto& e : fs::directory_iterator(m_dir)) {
        const std::string name = e.path().filename();
        EXPECT_TRUE(name == "three.tif" || name == "tmp" || name.size() == 255)
            << name << " is left behind";
    }
    EXPECT_TRUE(tempIsEmpty());
}

// A temporary folder too full for a PDF's pages is named, with the cause, rather than what
// libtiff met on the way; nothing is left in it, and an earlier PDF of the name stays.
TEST_F(Conversion, AFullTemporaryFolderIsNamed) {
    fixtures::writeTiff(path("noisy.tif"), {fixtures::noisePage()});
    std::ofstream(path("keep.pdf")) << "earlier";
    const test_support::SmallFileSystem tmp(path("tmp"), "64k");
    if (!tmp.mounted()) GTEST_SKIP() << tmp.why();
    EXPECT_EQ(convert(path("noisy.tif"), path("keep"), "pdf"), conversion::kConvertFailed);
    EXPECT_EQ(m_message, "the temporary folder " + fs::canonical(path("tmp")).string() +
                             " is full (No space left on device)");
    EXPECT_EQ(inspect::readFile(path("keep.pdf")), "earlier");
    EXPECT_TRUE(tempIsEmpty());
    // The same conversion with room to work in is written.
    ::setenv("TMPDIR", m_dir.c_str(), 1);
    EXPECT_EQ(convert(path("noisy.tif"), path("keep"), "pdf"), conversion::kConvertWritten)
        << m_message;
}

// A full output folder is the output's failure: the message names the file and the cause, and
// never the temporary folder, which had room.
TEST_F(Conversion, AFullOutputFolderNamesTheOutput) {
    fixtures::writeTiff(path("noisy.tif"), {fixtures::noisePage()});
    const test_support::SmallFileSystem out(path("out"), "64k");
    if (!out.mounted()) GTEST_SKIP() << out.why();
    for (const char* ext : {"png", "tif", "pdf"}) {
        SCOPED_TRACE(ext);
        EXPECT_EQ(convert(path("noisy.tif"), path("out/full"), ext), conversion::kConvertFailed);
        EXPECT_NE(m_message.find("No space left on device"), std::string::npos) << m_message;
        EXPECT_EQ(m_message.find("temporary folder"), std::string::npos) << m_message;
    }
    EXPECT_TRUE(fs::is_empty(path("out")));
    EXPECT_TRUE(tempIsEmpty());
}

// ---- grey pages ------------------------------------------------------------------------------

// How a written file stores its pixels, read from the file itself (PNG's colour type, BMP's
// bits per pixel) or by ImageMagick (JPEG, TIFF): "grey", "grey+alpha", "rgb" or "rgba".
std::string storedKind(const std::string& file) {
    const std::string bytes = inspect::readFile(file);
    const std::string ext = fs::path(file).extension();
    if (ext == ".png" && bytes.size() > 25) {
        switch (bytes[25]) {
        case 0:
            return "grey";
        case 4:
            return "grey+alpha";
        case 2:
            return "rgb";
        case 6:
            return "rgba";
        }
        return "colour type " + std::to_string(bytes[25]);
    }
    if (ext == ".bmp" && bytes.size() > 28) {
        const int bpp = static_cast<unsigned char>(bytes[28]);
        if (bpp != 8) return bpp == 32 ? "rgba" : bpp == 24 ? "rgb" : std::to_string(bpp);
        // Eight bits index a palette, which must be the greys in order.
        for (std::uint32_t g = 0; g < 256; ++g)
            for (int k = 0; k < 3; ++k)
                if (static_cast<unsigned char>(bytes.at(54 + 4 * g + k)) != g)
                    return "a palette of colours";
        return "grey";
    }
    const std::string channels = test_support::magickIdentify(file, "%[channels]");
    return channels == "gray"    ? "grey"
           : channels == "graya" ? "grey+alpha"
           : channels == "srgb"  ? "rgb"
           : channels == "srgba" ? "rgba"
                                 : channels;
}

// Grey pages (grey sources from us and from other programs, and any page under the Grayscale
// option) are written as grey wherever the format has a grey kind, and read back by ImageMagick
// with the pixels they were written from; colour pages, and grey pages of an RGB profile, stay
// in colour. Each row: the source, the option, and the kind PNG, JPEG, BMP and TIFF store
// ("" where it is not asked).
TEST_F(Conversion, GreyPagesAreWrittenAsGrey) {
    if (!test_support::magickAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    fixtures::Page grey;
    grey.width = 48;
    grey.height = 40;
    grey.sample = [](uint32_t x, uint32_t y, uint32_t) -> uint32_t {
        return (x * 5 + y * y) % 256;
    };
    fixtures::writeTiff(path("grey.tif"), {grey});
    fixtures::Page colour = grey;
    colour.sample = [](uint32_t x, uint32_t y, uint32_t s) -> uint32_t {
        return s == 1 ? (x * 5 + y) % 256 : (x * 3 + y * 2) % 256;
    };
    fixtures::writeTiff(path("colour.tif"), {colour});
    fixtures::Page greyProfiled = grey;
    const std::string srgb = inspect::readFile("/usr/share/color/icc/colord/sRGB.icc");
    ASSERT_FALSE(srgb.empty());
    greyProfiled.iccProfile.assign(srgb.begin(), srgb.end());
    fixtures::writeTiff(path("grey_srgb.tif"), {greyProfiled});
    // Grey files as another program writes them: a one-component JPEG, a grey PNG and one with
    // alpha.
    ASSERT_EQ(inspect::run("convert -size 48x40 gradient:white-black -attenuate 0.4 +noise "
                           "Gaussian -colorspace Gray -quality 92 " +
                           inspect::shellQuote(path("scan.jpg"))),
              0);
    ASSERT_EQ(inspect::run("convert -size 48x40 plasma:fractal -colorspace Gray -depth 8 " +
                           inspect::shellQuote(path("scan.png"))),
              0);
    ASSERT_EQ(inspect::run("convert -size 48x40 gradient:white-black -alpha set -channel A -fx "
                           "'0.1+0.9*i/w' +channel -depth 8 " +
                           inspect::shellQuote(path("grey_alpha.png"))),
              0);
    ASSERT_EQ(storedKind(path("scan.jpg")), "grey");
    ASSERT_EQ(storedKind(path("grey_alpha.png")), "grey+alpha");

    struct Row {
        const char* source;
        bool grayscale;
        std::array<const char*, 4> kinds; // png, jpg, bmp, tif
    } rows[] = {
        {"grey.tif", false, {"grey", "grey", "grey", "grey"}},
        // Alpha stays where the format keeps it (BMP has no grey with alpha); JPEG composites
        // over white, which is grey.
        {"grey_alpha.png", false, {"grey+alpha", "grey", "rgba", "grey+alpha"}},
        {"colour.tif", false, {"rgb", "rgb", "rgb", "rgb"}},
        {"colour.tif", true, {"grey", "grey", "grey", "grey"}},
        // BMP keeps no profile: the page is turned to sRGB first.
        {"grey_srgb.tif", false, {"rgb", "rgb", "", "rgb"}},
        {"scan.jpg", false, {"grey", "grey", "grey", "grey"}},
        {"scan.png", false, {"grey", "grey", "grey", "grey"}},
    };
    const char* exts[] = {"png", "jpg", "bmp", "tif"};
    for (const Row& row : rows) {
        uint32_t sw, sh;
        std::vector<uint8_t> source;
        ASSERT_TRUE(test_support::magickDecode(path(row.source), sw, sh, source)) << row.source;
        for (int f = 0; f < 4; ++f) {
            const std::string name =
                fs::path(row.source).stem().string() + (row.grayscale ? "_grayscale" : "") + "_out";
            SCOPED_TRACE(name + "." + exts[f]);
            ConversionOptions options;
            options.m_bGrayscale = row.grayscale;
            ASSERT_EQ(convert(path(row.source), path(name), exts[f], options), 1) << m_message;
            const std::string out = path(name + "." + exts[f]);
            if (*row.kinds[f] != '\0') {
                EXPECT_EQ(storedKind(out), row.kinds[f]);
            }
            // A lossless page written as grey shows the pixels it was written from.
            if (row.grayscale || f == 1 || std::string(row.kinds[f]).rfind("grey", 0) != 0)
                continue;
            uint32_t w, h;
            std::vector<uint8_t> back;
            ASSERT_TRUE(test_support::magickDecode(out, w, h, back));
            ASSERT_EQ(w * h, sw * sh);
            EXPECT_EQ(back, source);
        }
    }
}

} // namespace

// Limits and counts belong to the conversion: one thread's tight limit never reaches another
// thread converting at the same time, and each counts only its own pages.
TEST_F(Conversion, ConversionsOnTwoThreadsKeepTheirOwnLimits) {
    const std::string src = threePages();
    std::atomic<int> wrong{0};
    auto run = [&](bool tight, const std::string& out) {
        for (int i = 0; i < 30; ++i) {
            conversion::CSourceImage source;
            if (!source.Load(src)) {
                ++wrong;
                continue;
            }
            ConversionOptions options;
            if (tight) options.m_nMaxPixels = 40 * 32 - 1;
            std::string message;
            const std::uint16_t result =
                conversion::ConvertImageWithMessage(source, options, out, "png", message);
            const bool right =
                tight ? result == 0 && message.find("exceeds the size limit") != std::string::npos
                      : result == 1 && source.m_pImage->decodedBytes() == 40 * 32 * 4;
            if (!right) ++wrong;
        }
    };
    std::thread a(run, true, path("a"));
    std::thread b(run, false, path("b"));
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(fs::exists(path("b.png")));
    EXPECT_FALSE(fs::exists(path("a.png")));
}
