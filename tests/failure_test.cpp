// Input the converter must refuse or survive: it never crashes or hangs, reports failure
// truthfully, and never leaves a partial PDF or damages a file already at the output path.
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"
#include "support/time_bound.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/resource.h>

namespace fs = std::filesystem;
using fixtures::Page;

namespace {

// Converts through the options entry; returns TiffToPdf's number for the result.
int convertFile(const std::string& tif, const std::string& pdf, std::string& message) {
    // Every option keeps its default. The message is taken whatever the outcome, so a caller can
    // compare the text of two runs as well as their numbers. The numbers the tests below expect
    // are 1 for a written PDF and 0 or -1 for none.
    const tiff_to_pdf::Result result = tiff_to_pdf::convert(tif, pdf, {});
    message = result.message;
    return tiff_to_pdf::legacyResult(result.code);
}

// The unnamed stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the caller converts it. Old content is replaced. The string's length counts,
// not a terminating NUL, so binary headers go out whole.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The small well-formed page most cases start from. A case changes fields before writing it, or
// patches tags in the written file afterwards when the writer itself should still see a consistent
// page.
Page rgbPage(uint16_t compression = COMPRESSION_NONE) {
    Page p;
    p.width = 8;
    p.height = 8;
    p.compression = compression;
    return p;
}

// Neighbouring samples differ, so compressed strips stay long enough to damage or cut. The
// remainder keeps each sample within 0 to 250, which fits a byte: x = 1, y = 2, s = 1 gives 7 + 26
// + 5 = 38.
Page noisyPage(uint16_t compression) {
    Page p = rgbPage(compression);
    p.width = p.height = 64;
    p.sample = [](uint32_t x, uint32_t y, uint32_t s) { return (x * 7 + y * 13 + s * 5) % 251; };
    return p;
}

// One row of the table of damaged files. A single allowed result pins the behaviour; several mean
// that refusing and converting are both fine, as long as the checks that go with the result hold.
struct BadInput {
    const char* name;
    std::function<void(const std::string&)> make; // writes the input file (or not)
    std::set<int> allowed;                        // results it may give
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadInput. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.name;
}

// Rows that list only 1 must convert despite the damage, and rows that list only 0 or -1 must be
// refused in just that way. Strings with NUL bytes inside are built with an explicit length: the
// header_only row needs all 8 bytes, whose directory offset of 8 points exactly at the end of the
// file.
std::vector<BadInput> badInputs() {
    const std::set<int> fail{0, -1}, any{1, 0, -1};
    return {
        {"missing_file", [](const std::string&) {}, {-1}},
        {"empty_file", [](const std::string& p) { writeBytes(p, ""); }, {-1}},
        {"not_a_tiff", [](const std::string& p) { writeBytes(p, std::string(300, 'x')); }, {-1}},
        {"header_only",
         [](const std::string& p) { writeBytes(p, std::string("II*\0\x08\0\0\0", 8)); },
         {-1}},
        {"cmyk_first_page",
         [](const std::string& p) {
             // The file itself is well formed, so the refusal is about its colours and gives 0,
             // where the unreadable files above give -1.
             Page c = rgbPage();
             c.samplesPerPixel = 4;
             c.photometric = PHOTOMETRIC_SEPARATED;
             fixtures::writeTiff(p, {c});
         },
         {0}},
        {"truncated_data",
         [](const std::string& p) {
             fixtures::writeTiff(p, {rgbPage()});
             // The strip now claims 1 GiB in a file that holds an 8 x 8 picture, so a buffer sized
             // from the tag alone would break the memory bound of the test.
             fixtures::patchTag(p, TIFFTAG_STRIPBYTECOUNTS, 1u << 30);
         },
         any},
        {"strip_offset_past_end",
         [](const std::string& p) {
             fixtures::writeTiff(p, {rgbPage(COMPRESSION_LZW)});
             // This offset lies 256 bytes below 2^31: far past the end of the file, and close
             // enough to the signed 32-bit limit that adding a length to it can overflow.
             fixtures::patchTag(p, TIFFTAG_STRIPOFFSETS, 0x7fffff00u);
         },
         any},
        {"zero_strip_bytes",
         [](const std::string& p) {
             fixtures::writeTiff(p, {rgbPage(COMPRESSION_PACKBITS)});
             fixtures::patchTag(p, TIFFTAG_STRIPBYTECOUNTS, 0);
         },
         any},
        {"huge_size_in_tiny_file",
         [](const std::string& p) {
             fixtures::writeTiff(p, {rgbPage()});
             // The tags are patched after writing, so the file stays tiny while it declares 10^12
             // pixels. Memory has to follow the data that is there, not the declared size.
             fixtures::patchTag(p, TIFFTAG_IMAGEWIDTH, 1000000);
             fixtures::patchTag(p, TIFFTAG_IMAGELENGTH, 1000000);
         },
         any},
        {"huge_size_lzw",
         [](const std::string& p) {
             fixtures::writeTiff(p, {rgbPage(COMPRESSION_LZW)});
             fixtures::patchTag(p, TIFFTAG_IMAGEWIDTH, 4000000);
             fixtures::patchTag(p, TIFFTAG_IMAGELENGTH, 4000000);
             // Raised along with the height so that one strip still covers the whole picture. At
             // one byte a pixel that strip would already decode to 1.6 x 10^13 bytes, far beyond
             // 32-bit arithmetic.
             fixtures::patchTag(p, TIFFTAG_ROWSPERSTRIP, 4000000);
         },
         any},
        {"huge_fax_in_tiny_file",
         [](const std::string& p) {
             Page f = rgbPage(COMPRESSION_CCITTFAX4);
             f.bitsPerSample = 1;
             f.samplesPerPixel = 1;
             f.photometric = PHOTOMETRIC_MINISWHITE;
             f.rowsPerStrip = 2;
             fixtures::writeTiff(p, {f});
             // At 2 rows a strip the new height calls for 1,500,000 strips, while the 8 rows
             // written gave the file only 4.
             fixtures::patchTag(p, TIFFTAG_IMAGELENGTH, 3000000);
         },
         any},
        {"zero_samples_per_pixel",
         [](const std::string& p) {
             fixtures::writeTiff(p, {rgbPage()});
             // Width times samples now comes to 0 bytes a row, a value that must not end up as a
             // divisor or as the step of a loop.
             fixtures::patchTag(p, TIFFTAG_SAMPLESPERPIXEL, 0);
         },
         any},
        {"huge_samples_per_pixel",
         [](const std::string& p) {
             fixtures::writeTiff(p, {rgbPage()});
             // The largest number a 16-bit tag can hold: 8 pixels of 65535 samples make 524,280
             // samples in a single row.
             fixtures::patchTag(p, TIFFTAG_SAMPLESPERPIXEL, 65535);
         },
         any},
        {"zero_bits_per_sample",
         [](const std::string& p) {
             fixtures::writeTiff(p, {rgbPage()});
             fixtures::patchTag(p, TIFFTAG_BITSPERSAMPLE, 0);
         },
         any},
        {"samples_per_pixel_200",
         [](const std::string& p) {
             fixtures::writeTiff(p, {rgbPage()});
             fixtures::patchTag(p, TIFFTAG_SAMPLESPERPIXEL, 200);
         },
         any},
        {"bits_per_sample_3",
         [](const std::string& p) {
             fixtures::writeTiff(p, {rgbPage()});
             // Samples of 3 bits straddle byte boundaries, so code that counts whole bytes per
             // sample would get the row length wrong.
             fixtures::patchTag(p, TIFFTAG_BITSPERSAMPLE, 3);
         },
         any},
        {"bits_per_sample_64",
         [](const std::string& p) {
             fixtures::writeTiff(p, {rgbPage()});
             fixtures::patchTag(p, TIFFTAG_BITSPERSAMPLE, 64);
         },
         any},
        {"palette_without_colour_map",
         [](const std::string& p) {
             Page g = rgbPage();
             g.samplesPerPixel = 1;
             g.photometric = PHOTOMETRIC_MINISBLACK;
             fixtures::writeTiff(p, {g});
             // Changed only after the page was written as grey, so the file says palette but
             // carries no colour map to look the samples up in.
             fixtures::patchTag(p, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
         },
         any},
        {"corrupt_g4_data",
         [](const std::string& p) {
             // Damaged fax data must still give a PDF: only 1 is allowed here and in the G3 row
             // below, so the test always goes on to open the result with qpdf and mutool.
             fixtures::writeTiff(p, {fixtures::faxPage(COMPRESSION_CCITTFAX4)});
             fixtures::damageFirstStrip(p, '\0');
         },
         {1}},
        {"corrupt_g3_data",
         [](const std::string& p) {
             fixtures::writeTiff(p, {fixtures::faxPage(COMPRESSION_CCITTFAX3)});
             fixtures::damageFirstStrip(p, '\xff');
         },
         {1}},
        {"corrupt_multi_strip_g4_data",
         [](const std::string& p) {
             Page f = fixtures::faxPage(COMPRESSION_CCITTFAX4);
             f.rowsPerStrip = 200; // one strip here; the second page has several
             Page g = fixtures::faxPage(COMPRESSION_CCITTFAX4);
             g.rowsPerStrip = 16;
             fixtures::writeTiff(p, {f, g});
             fixtures::damageFirstStrip(p, '\0');
         },
         any},
        {"corrupt_lzw_data",
         [](const std::string& p) {
             fixtures::writeTiff(p, {noisyPage(COMPRESSION_LZW)});
             fixtures::damageFirstStrip(p, '\xff', 64);
         },
         any},
        {"corrupt_jpeg_data",
         [](const std::string& p) {
             Page j = noisyPage(COMPRESSION_JPEG);
             j.photometric = PHOTOMETRIC_YCBCR;
             fixtures::writeTiff(p, {j});
             fixtures::damageFirstStrip(p, '\xff', 64);
         },
         any},
        {"truncated_at_a_quarter",
         [](const std::string& p) {
             fixtures::writeTiff(p, {noisyPage(COMPRESSION_LZW), noisyPage(COMPRESSION_LZW)});
             fixtures::truncateTo(p, 0.25);
         },
         any},
        {"truncated_at_a_half",
         [](const std::string& p) {
             fixtures::writeTiff(p, {noisyPage(COMPRESSION_LZW), noisyPage(COMPRESSION_LZW)});
             fixtures::truncateTo(p, 0.5);
         },
         any},
        {"truncated_before_the_last_directory",
         [](const std::string& p) {
             fixtures::writeTiff(p, {noisyPage(COMPRESSION_NONE), noisyPage(COMPRESSION_NONE)});
             // A TIFF directory may lie after the data it describes, so cutting the tail can take
             // away a page's tags while the pixels before them survive. Uncompressed pages keep
             // the pixels by far the larger part of the file.
             fixtures::truncateTo(p, 0.97);
         },
         any},
        {"directory_loop",
         [](const std::string& p) {
             fixtures::writeTiff(p, {rgbPage(), rgbPage(), rgbPage()});
             // The third directory names the first as its successor, so following the links
             // blindly would never end. The required result of 1 means that the loop closes the
             // list of pages and does not spoil the pages already found.
             fixtures::linkDirectory(p, 2, 0);
         },
         {1}},
        {"directory_links_to_itself",
         [](const std::string& p) {
             fixtures::writeTiff(p, {rgbPage()});
             // The shortest loop possible: the only page is its own successor.
             fixtures::linkDirectory(p, 0, 0);
         },
         {1}},
    };
}

class BadTiff : public ::testing::TestWithParam<BadInput> {};

// Converts the same input twice and compares both number and message, so an outcome may not depend
// on what the first run left in the process or on disk. After a success the second run also has to
// replace the PDF of the first. Only the first run is timed.
TEST_P(BadTiff, RefusedOrReadablePdfTwiceAlike) {
    const auto& c = GetParam();
    const std::string dir = fixtures::makeTempDir();
    const std::string tif = dir + "/in.tif", pdf = dir + "/out.pdf";
    c.make(tif);
    std::string first, second;
    const auto start = std::chrono::steady_clock::now();
    const int r1 = convertFile(tif, pdf, first);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(c.allowed.count(r1)) << "result " << r1 << ": " << first;
    // A conversion takes up to 0.2 s in a normal build.
    EXPECT_LT(took, test_support::timeBound(std::chrono::milliseconds(200)));
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // The peak belongs to the whole process and never falls, so a case that runs after a heavy one
    // inherits its figure. Linux reports it in kilobytes, which makes the limit 512 MB.
    EXPECT_LT(usage.ru_maxrss, 512L * 1024) << "peak resident kilobytes of the test process";
    // A claimed success is checked by two independent readers: qpdf for the structure of the file,
    // mutool for whether its pages can be drawn.
    if (r1 == 1) {
        std::string report;
        EXPECT_TRUE(inspect::qpdfCheck(pdf, &report)) << report;
        EXPECT_EQ(
            inspect::run("mutool draw -q -o /dev/null -F ppm -r 10 " + inspect::shellQuote(pdf)),
            0);
    } else {
        // The directory was new, so a PDF found here could only come from the refused conversion.
        EXPECT_FALSE(fs::exists(pdf));
        EXPECT_FALSE(first.empty());
    }
    const int r2 = convertFile(tif, pdf, second);
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(first, second);
    // Nothing but the input and the finished PDF is left behind.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_TRUE(e.path() == tif || e.path() == pdf) << e.path();
    fs::remove_all(dir);
}

// The names become part of the test names, so they have to be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Inputs, BadTiff, ::testing::ValuesIn(badInputs()),
                         [](const auto& param) { return std::string(param.param.name); });

// Pages whose data stops short are written whole: what was read, then paper-white rows, so the
// image stream holds every byte its dictionary declares and readers see no damaged stream. A
// warning names the page.
struct ShortPage {
    const char* name;
    std::function<void(const std::string&)> make;
    // Text the first warning must contain; a part of the message is enough.
    const char* says;
};

class ShortData : public ::testing::TestWithParam<ShortPage> {};

// Unlike the cases above, these must convert. The damage has to show in the warning and nowhere in
// what the PDF readers say.
TEST_P(ShortData, WhiteRowsAndAWarning) {
    const ShortPage& c = GetParam();
    const std::string dir = fixtures::makeTempDir();
    const std::string tif = dir + "/in.tif", pdf = dir + "/out.pdf";
    c.make(tif);
    const tiff_to_pdf::Result result = tiff_to_pdf::convert(tif, pdf, {});
    ASSERT_TRUE(result.written()) << result.message;
    // Stops the test here, as the next line would otherwise read the first element of an empty
    // vector.
    ASSERT_FALSE(result.warnings.empty());
    EXPECT_NE(result.warnings[0].find(c.says), std::string::npos) << result.warnings[0];
    std::string report;
    EXPECT_TRUE(inspect::qpdfCheck(pdf, &report)) << report;
    std::string drawn;
    // Run without the -q used above, so that mutool's own complaints are not silenced and can be
    // searched for in the captured output.
    EXPECT_EQ(
        inspect::run("mutool draw -o /dev/null -F ppm -r 10 " + inspect::shellQuote(pdf), &drawn),
        0);
    EXPECT_EQ(drawn.find("truncated"), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("padding"), std::string::npos) << drawn;
    fs::remove_all(dir);
}

// Tags that libtiff has to mend before it can read the page are said, not passed over.
TEST(Guesses, MendedTagsAreWarnedAbout) {
    const std::string dir = fixtures::makeTempDir();
    const std::string tif = dir + "/in.tif", pdf = dir + "/out.pdf";
    Page p = noisyPage(COMPRESSION_NONE);
    // A single strip, because libtiff can then work out the zeroed byte count from the size of the
    // image.
    p.rowsPerStrip = p.height;
    fixtures::writeTiff(tif, {p});
    fixtures::patchTag(tif, TIFFTAG_STRIPBYTECOUNTS, 0);
    const tiff_to_pdf::Result result = tiff_to_pdf::convert(tif, pdf, {});
    ASSERT_TRUE(result.written()) << result.message;
    // Exactly one: the same mended tag must not be reported again, nor may other warnings come
    // with it.
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_NE(result.warnings[0].find("page 1: "), std::string::npos) << result.warnings[0];
    EXPECT_NE(result.warnings[0].find("StripByteCounts"), std::string::npos) << result.warnings[0];
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Damage, ShortData,
                         ::testing::Values(ShortPage{"corrupt_lzw_strip",
                                                     [](const std::string& p) {
                                                         fixtures::writeTiff(
                                                             p, {noisyPage(COMPRESSION_LZW)});
                                                         fixtures::damageFirstStrip(p, '\xff', 64);
                                                     },
                                                     "page 1: "},
                                           ShortPage{"strip_past_the_end",
                                                     [](const std::string& p) {
                                                         Page one = noisyPage(COMPRESSION_NONE);
                                                         // With the whole page in one strip, the bad offset
                                                         // loses every row, which is why the expected warning
                                                         // can state 64 of 64.
                                                         one.rowsPerStrip = one.height;
                                                         fixtures::writeTiff(p, {one});
                                                         fixtures::patchTag(p, TIFFTAG_STRIPOFFSETS,
                                                                            50000000);
                                                     },
                                                     "page 1: 64 of 64 rows"},
                                           ShortPage{"corrupt_jpeg_strip",
                                                     [](const std::string& p) {
                                                         Page j = noisyPage(COMPRESSION_JPEG);
                                                         j.photometric = PHOTOMETRIC_YCBCR;
                                                         fixtures::writeTiff(p, {j});
                                                         fixtures::damageFirstStrip(p, '\xff', 64);
                                                     },
                                                     "page 1: "},
                                           ShortPage{"grey_lzw_strip_cut",
                                                     [](const std::string& p) {
                                                         Page g = noisyPage(COMPRESSION_LZW);
                                                         // One sample a pixel, so that filling up the missing
                                                         // rows is tested on a grey page as well as on
                                                         // colour.
                                                         g.samplesPerPixel = 1;
                                                         g.photometric = PHOTOMETRIC_MINISBLACK;
                                                         fixtures::writeTiff(p, {g});
                                                         fixtures::damageFirstStrip(p, '\0', 200);
                                                     },
                                                     "page 1: "}),
                         [](const auto& i) { return std::string(i.param.name); });

// Both entries return 0 for a CMYK page but explain it differently: the options entry gives the
// reason in its message, while the status of the older entry still reads ok. A caller of the older
// one has to go by the number, not the status text.
TEST(Outcome, CmykKeepsStatusOkAndMessage) {
    const std::string dir = fixtures::makeTempDir();
    Page c = rgbPage();
    c.samplesPerPixel = 4;
    c.photometric = PHOTOMETRIC_SEPARATED;
    fixtures::writeTiff(dir + "/in.tif", {c});
    std::string message;
    EXPECT_EQ(convertFile(dir + "/in.tif", "", message), 0);
    EXPECT_EQ(message, "CMYK File Format not accepted");
    EXPECT_EQ(TiffToPdf((dir + "/in.tif").c_str(), nullptr, "", nullptr, "", "", "", "", ""), 0);
    char status[256] = {};
    GetTiffToPdfStatus(status, sizeof status);
    EXPECT_STREQ(status, "TiffToPdf ok.");
    fs::remove_all(dir);
}

TEST(Outcome, ExistingPdfSurvivesFailureAndIsReplacedOnSuccess) {
    const std::string dir = fixtures::makeTempDir();
    const std::string tif = dir + "/in.tif", pdf = dir + "/out.pdf";
    writeBytes(pdf, "precious");
    writeBytes(tif, "not a tiff at all");
    EXPECT_EQ(TiffToPdf(tif.c_str(), pdf.c_str(), "", nullptr, "", "", "", "", ""), -1);
    // The content must be untouched, not merely present: a converter that opened the output before
    // it had read the input would leave an empty file here.
    EXPECT_EQ(inspect::readFile(pdf), "precious");

    fixtures::writeTiff(tif, {rgbPage()});
    EXPECT_EQ(TiffToPdf(tif.c_str(), pdf.c_str(), "", nullptr, "", "", "", "", ""), 1);
    // The old content is also eight characters long, so this comparison shows that the start of
    // the file was really replaced.
    EXPECT_EQ(inspect::readFile(pdf).substr(0, 8), "%PDF-1.2");
    fs::remove_all(dir);
}

TEST(Outcome, UnwritableTargets) {
    const std::string dir = fixtures::makeTempDir();
    const std::string tif = dir + "/in.tif";
    fixtures::writeTiff(tif, {rgbPage()});
    std::string message;
    EXPECT_EQ(convertFile(tif, dir + "/no/such/dir/out.pdf", message), -1);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(message.rfind("Unable to open file.", 0), 0u) << message;
    // The PDF may not replace the TIFF it is made from.
    EXPECT_EQ(TiffToPdf(tif.c_str(), tif.c_str(), "", nullptr, "", "", "", "", ""), -1);
    uint32_t w = 0, h = 0;
    // The refused TIFF must still decode to pixels, which shows that the attempt did not empty or
    // overwrite it.
    EXPECT_FALSE(fixtures::referenceRgb(tif, 0, w, h).empty());
    fs::remove_all(dir);
}

TEST(Outcome, WriteErrorIsAFailure) {
    const std::string dir = fixtures::makeTempDir();
    const std::string tif = dir + "/in.tif", pdf = dir + "/out.pdf";
    Page noisy = rgbPage();
    noisy.width = noisy.height = 200; // about 120 KB of incompressible data
    fixtures::writeTiff(tif, {noisy});
    writeBytes(pdf, "precious");
    // A file size limit makes writes past 16 KB fail, as a full disk would.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // By default this signal ends the process. Ignored, it lets the write fail with an error code
    // that the converter can report. It has to be set before the limit is lowered.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered. The hard one stays as it was, since an unprivileged process
    // could not raise it again afterwards.
    small.rlim_cur = 16384;
    ::setrlimit(RLIMIT_FSIZE, &small);
    std::string message;
    // The limit holds for every file the process writes, including any test report, so nothing but
    // the conversion runs under it and the checks wait until it is lifted.
    const int result = convertFile(tif, pdf, message);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(result, 0);
    EXPECT_NE(message.find("write"), std::string::npos) << message;
    EXPECT_EQ(inspect::readFile(pdf), "precious");
    // Just the input and the old PDF: a temporary file left half written would be a third entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    fs::remove_all(dir);
}

TEST(Outcome, LongPathsWork) {
    const std::string dir = fixtures::makeTempDir();
    std::string deep = dir;
    // Six levels of 61 characters each add 366 to the path. Each name stays well under the usual
    // limit of 255, so only the total length is put to the test.
    for (int i = 0; i < 6; ++i)
        deep += "/" + std::string(60, static_cast<char>('a' + i));
    fs::create_directories(deep);
    const std::string tif = deep + "/in.tif";
    ASSERT_GT(tif.size(), 300u);
    Page fax = rgbPage(COMPRESSION_CCITTFAX4);
    fax.bitsPerSample = 1;
    fax.samplesPerPixel = 1;
    fax.photometric = PHOTOMETRIC_MINISWHITE;
    fax.rowsPerStrip = 2; // runs the fax pre-pass too
    fixtures::writeTiff(tif, {fax});
    // With no output path given, the PDF goes next to the input under the same name with the
    // extension pdf.
    EXPECT_EQ(TiffToPdf(tif.c_str(), nullptr, "", nullptr, "", "", "", "", ""), 1);
    EXPECT_TRUE(fs::exists(deep + "/in.pdf"));
    fs::remove_all(dir);
}

} // namespace

// Files the fuzzer found costly (gigabytes asked for, or seconds of work for a few hundred
// bytes): each now fails at once with a message and leaves no PDF.
TEST(Outcome, SavedFuzzFindingsFailQuickly) {
    const std::string dir = fixtures::makeTempDir();
    int seen = 0;
    // The folder is set by the build. The prefix check below picks out the files meant for this
    // converter and passes over the others.
    for (const auto& entry : fs::directory_iterator(QUORILAN_CRASHERS)) {
        if (entry.path().filename().string().rfind("tiff_to_pdf-", 0) != 0) continue;
        ++seen;
        SCOPED_TRACE(entry.path().string());
        // All findings share one output path, so each refusal must leave it free or the check of
        // the next one would fail too.
        const std::string pdf = dir + "/out.pdf";
        std::string message;
        const auto start = std::chrono::steady_clock::now();
        const int result = convertFile(entry.path(), pdf, message);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(result, 1);
        EXPECT_FALSE(message.empty());
        EXPECT_FALSE(fs::exists(pdf));
        EXPECT_LT(took, test_support::timeBound(std::chrono::milliseconds(200)));
    }
    // Guards against passing without testing anything: with an empty folder or renamed files the
    // loop would check nothing.
    EXPECT_GE(seen, 2);
    fs::remove_all(dir);
}
