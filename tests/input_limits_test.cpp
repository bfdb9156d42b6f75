// What the converter does with input beyond what a page can be: files that are not files,
// resolutions no device has, pages beyond the limits, and fax data that does not decode.
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"
#include "support/time_bound.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using fixtures::Page;

namespace {

int convert(const std::string& tif, const std::string& pdf, std::string& message,
            const tiff_to_pdf::Options& options = {},
            std::vector<std::string>* warnings = nullptr) {
    const tiff_to_pdf::Result result = tiff_to_pdf::convert(tif, pdf, options);
    message = result.message;
    if (warnings != nullptr) *warnings = result.warnings;
    return tiff_to_pdf::legacyResult(result.code);
}

class Limits : public ::testing::Test {
  protected:
    void SetUp() override { dir = fixtures::makeTempDir(); }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

TEST_F(Limits, InputsThatAreNotFilesAreRefusedAtOnce) {
    const std::string fifo = dir + "/pipe.tif";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        const char* says;
    } cases[] = {{dir, "directory"}, {fifo, "pipe"}, {"/dev/zero", "device"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string message;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(convert(c.path, dir + "/out.pdf", message), -1);
        // Refused at once (well under 0.2 s), not read forever.
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  test_support::timeBound(std::chrono::milliseconds(200)));
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(dir + "/out.pdf"));
    }
}

// Sets the denominator of the XResolution and YResolution values of the first directory of a
// little-endian classic TIFF.
void zeroResolutionDenominators(const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    uint32_t ifd = 0;
    f.seekg(4);
    f.read(reinterpret_cast<char*>(&ifd), 4);
    uint16_t count = 0;
    f.seekg(ifd);
    f.read(reinterpret_cast<char*>(&count), 2);
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t tag = 0;
        uint32_t at = 0;
        f.seekg(ifd + 2 + 12 * i);
        f.read(reinterpret_cast<char*>(&tag), 2);
        if (tag != TIFFTAG_XRESOLUTION && tag != TIFFTAG_YRESOLUTION) continue;
        f.seekg(ifd + 2 + 12 * i + 8);
        f.read(reinterpret_cast<char*>(&at), 4);
        const uint32_t zero = 0;
        f.seekp(at + 4);
        f.write(reinterpret_cast<const char*>(&zero), 4);
    }
}

TEST_F(Limits, ResolutionsNoDeviceHasLayThePageOutAt200Dpi) {
    // A 400 x 300 page is 144 x 108 points at 200 dpi.
    const struct {
        const char* name;
        float dpi;
        bool zeroDenominator;
        const char* mediaBox;
        float yDpi = 0; // 0: as dpi
        uint16_t unit = RESUNIT_INCH;
    } cases[] = {
        {"absent", 0, false, "/MediaBox [0 0 144 108]"},
        {"below one", 0.5f, false, "/MediaBox [0 0 144 108]"},
        {"above 100000", 200000, false, "/MediaBox [0 0 144 108]"},
        {"divided by zero", 300, true, "/MediaBox [0 0 144 108]"},
        // 28800 x 21600 points, more than a PDF page may be: the largest page that fits.
        {"one", 1, false, "/MediaBox [0 0 14400 10800]"},
        {"300 dpi kept", 300, false, "/MediaBox [0 0 96 72]"},
        // 118.11 pixels a centimetre is 299.9994 dots per inch: a hair over 96 x 72 points.
        {"per centimetre", 118.11f, false, "/MediaBox [0 0 96.0002 72.0001]", 0,
         RESUNIT_CENTIMETER},
        // No unit: the longer side at 200 dpi, the aspect ratio of the values kept.
        {"no unit", 1, false, "/MediaBox [0 0 144 108]", 0, RESUNIT_NONE},
        {"no unit, tall pixels", 1, false, "/MediaBox [0 0 144 54]", 2, RESUNIT_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Page p;
        p.width = 400;
        p.height = 300;
        p.bitsPerSample = 1;
        p.samplesPerPixel = 1;
        p.photometric = PHOTOMETRIC_MINISWHITE;
        p.xResolution = c.dpi;
        p.yResolution = c.yDpi != 0 ? c.yDpi : c.dpi;
        p.resolutionUnit = c.unit;
        const std::string tif = dir + "/in.tif", pdf = dir + "/out.pdf";
        fixtures::writeTiff(tif, {p});
        if (c.zeroDenominator) zeroResolutionDenominators(tif);
        std::string message;
        std::vector<std::string> warnings;
        ASSERT_EQ(convert(tif, pdf, message, {}, &warnings), 1) << message;
        EXPECT_EQ(warnings.size(), c.dpi == 1 && c.unit == RESUNIT_INCH ? 1u : 0u);
        EXPECT_NE(inspect::parse(pdf).object(4).find(c.mediaBox), std::string::npos)
            << inspect::parse(pdf).object(4);
    }
}

TEST_F(Limits, PagesBeyondPdfsSizeLimitAreLaidOutAtTheLargestSizeThatFits) {
    Page wide;
    wide.width = 14401; // points at 72 dpi
    wide.height = 2;
    wide.bitsPerSample = 1;
    wide.samplesPerPixel = 1;
    wide.photometric = PHOTOMETRIC_MINISWHITE;
    Page fits = wide;
    fits.width = 14400;
    const std::string tif = dir + "/in.tif", pdf = dir + "/out.pdf";
    std::string message;
    fixtures::writeTiff(tif, {fits});
    EXPECT_EQ(convert(tif, pdf, message), 1) << message;
    std::vector<std::string> warnings;
    fixtures::writeTiff(tif, {fits, wide});
    ASSERT_EQ(convert(tif, pdf, message, {}, &warnings), 1) << message;
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("page 2 would be 14401 x 2 points"), std::string::npos)
        << warnings[0];
    EXPECT_TRUE(inspect::qpdfCheck(pdf));
    const std::string page = inspect::parse(pdf).object(9);
    EXPECT_NE(page.find("/MediaBox [0 0 14400 1.9999]"), std::string::npos) << page;
}

TEST_F(Limits, PixelAndDecodedByteLimitsNameThePage) {
    const std::string tif = dir + "/in.tif", pdf = dir + "/out.pdf";
    Page small, large;
    large.width = 40; // 480 pixels, 1440 bytes
    fixtures::writeTiff(tif, {small, large});
    std::string message;
    tiff_to_pdf::Options options;

    options.maxPixels = 479;
    EXPECT_EQ(convert(tif, pdf, message, options), 0);
    EXPECT_NE(message.find("page 2 cannot be converted (40 x 12 pixels, more than the limit of "
                           "479)"),
              std::string::npos)
        << message;
    EXPECT_FALSE(fs::exists(pdf));

    options.maxPixels = 480;
    options.maxDecodedBytes = 576 + 1439; // the first page decodes to 576 bytes
    EXPECT_EQ(convert(tif, pdf, message, options), 0);
    EXPECT_NE(message.find("page 2 cannot be converted (the pages so far decode to 2016 bytes"),
              std::string::npos)
        << message;

    options.maxDecodedBytes = 576 + 1440;
    EXPECT_EQ(convert(tif, pdf, message, options), 1) << message;
}

// A G4 page whose data breaks off in the middle: the PDF carries what libtiff reads of it, not
// the broken data, and renders.
TEST_F(Limits, FaxDataThatDoesNotDecodeIsNotPassedThrough) {
    const std::string tif = dir + "/in.tif", pdf = dir + "/out.pdf";
    fixtures::writeTiff(tif, {fixtures::faxPage()});
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> clean = fixtures::referenceRgb(tif, 0, w, h);

    std::string message;
    ASSERT_EQ(convert(tif, pdf, message), 1) << message;
    EXPECT_NE(inspect::parse(pdf).object(7).find("/CCITTFaxDecode"), std::string::npos);

    // Zero bytes over half the data, from a third of the way in, are no valid code.
    fixtures::damageFirstStrip(tif, '\0', uint64_t{1} << 20);
    ASSERT_EQ(convert(tif, pdf, message), 1) << message;
    const std::string image = inspect::parse(pdf).object(7);
    EXPECT_EQ(image.find("/CCITTFaxDecode"), std::string::npos) << image;
    EXPECT_NE(image.find("/FlateDecode"), std::string::npos) << image;
    std::string report;
    EXPECT_TRUE(inspect::qpdfCheck(pdf, &report)) << report;
    // The rows before the damage are the page's own.
    const inspect::Raster shown = inspect::render(pdf, 1, 72);
    ASSERT_EQ(shown.width, w);
    ASSERT_EQ(shown.height, h);
    const size_t intact = size_t{w} * 3 * 20;
    EXPECT_TRUE(std::equal(clean.begin(), clean.begin() + intact, shown.rgb.begin()));
}

} // namespace

// Conversions running at the same time in one process share nothing: each keeps its own
// limits, its own libtiff messages and its own temporary files, however they interleave.
TEST_F(Limits, ConcurrentConversionsKeepTheirOwnOptionsAndMessages) {
    Page wide;
    wide.width = 40; // 480 pixels
    Page fax = fixtures::faxPage();
    fax.rowsPerStrip = 16; // several strips: the fax pre-pass writes and reads a temporary TIFF
    fixtures::writeTiff(dir + "/wide.tif", {wide});
    fixtures::writeTiff(dir + "/fax.tif", {fax, wide});
    std::ofstream(dir + "/text.tif") << "not a TIFF at all";

    struct Job {
        std::string tif;
        tiff_to_pdf::Options options;
        tiff_to_pdf::ResultCode code;
        std::string message; // for a failure; a written PDF is compared with one made alone
    };
    tiff_to_pdf::Options refusing;
    refusing.maxPixels = 479;
    tiff_to_pdf::Options dated;
    dated.creationDate = "Friday, September 29, 2006";
    std::vector<Job> jobs = {
        {dir + "/wide.tif", refusing, tiff_to_pdf::ResultCode::Failed,
         "Error in convertTiffToPdf (page 1 cannot be converted (40 x 12 pixels, more than the "
         "limit of 479))"},
        {dir + "/fax.tif", dated, tiff_to_pdf::ResultCode::Written, ""},
        {dir + "/text.tif", {}, tiff_to_pdf::ResultCode::CannotOpen, ""},
    };
    // Alone, each job gives what the threads must give every time.
    std::vector<std::string> alone(jobs.size());
    for (size_t j = 0; j < jobs.size(); ++j) {
        const std::string pdf = dir + "/alone.pdf";
        const tiff_to_pdf::Result r = tiff_to_pdf::convert(jobs[j].tif, pdf, jobs[j].options);
        ASSERT_EQ(r.code, jobs[j].code) << r.message;
        if (jobs[j].message.empty()) jobs[j].message = r.message;
        ASSERT_EQ(r.message, jobs[j].message);
        if (r.written()) alone[j] = inspect::readFile(pdf);
    }
    ASSERT_NE(jobs[2].message.find("Not a TIFF"), std::string::npos) << jobs[2].message;

    std::vector<std::vector<std::string>> faults(jobs.size());
    std::vector<std::thread> threads;
    for (size_t j = 0; j < jobs.size(); ++j)
        threads.emplace_back([&, j] {
            const std::string pdf = dir + "/out" + std::to_string(j) + ".pdf";
            for (int i = 0; i < 200; ++i) {
                const tiff_to_pdf::Result r =
                    tiff_to_pdf::convert(jobs[j].tif, pdf, jobs[j].options);
                if (r.code != jobs[j].code || r.message != jobs[j].message)
                    faults[j].push_back(r.message);
                else if (r.written() && inspect::readFile(pdf) != alone[j])
                    faults[j].push_back("other bytes");
                else if (!r.written() && fs::exists(pdf))
                    faults[j].push_back("a PDF was left");
            }
        });
    for (auto& t : threads)
        t.join();
    for (size_t j = 0; j < jobs.size(); ++j)
        EXPECT_TRUE(faults[j].empty())
            << jobs[j].tif << ": " << faults[j].size() << " faults, first: " << faults[j].front();
    std::string report;
    EXPECT_TRUE(inspect::qpdfCheck(dir + "/out1.pdf", &report)) << report;
}
