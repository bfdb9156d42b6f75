// Searchable PDFs: the text recognised on each page, laid invisibly over it. Pages of known text
// are drawn by ImageMagick in the kinds scanners, fax machines and phones write; what the PDF
// carries is read back by poppler (pdftotext, its word boxes, pdftoppm) and mupdf (mutool), never
// by our own parser.
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace fs = std::filesystem;
using inspect::shellQuote;

namespace {

const std::string kTiff2Pdf = QUORILAN_TIFF2PDF;
const std::string kConvert = QUORILAN_CONVERT;
const std::string kFont = "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf";

const std::string kEnglish = "Invoice (4711) for the delivery of twelve wooden boxes\n"
                             "Payment is due within thirty days of receipt\n"
                             "Please quote the reference number on every letter";
const std::string kGerman = "Die Größe der Straße überrascht jeden Besucher\n"
                            "Fünf schöne Äpfel liegen auf dem Küchentisch";

// Where the first line's baseline starts, in pixels of the page as drawn.
constexpr int kTextX = 120;
constexpr int kTextY = 150;

bool toolsAvailable() {
    return inspect::run("command -v convert pdftotext pdftoppm mutool >/dev/null") == 0 &&
           fs::exists(kFont) && !tiff_to_pdf::installedOcrLanguages().empty();
}

// The words of a text, lower case, letters and digits only.
std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        std::string clean;
        for (unsigned char c : word)
            if (std::isalnum(c) || c >= 0x80) clean += static_cast<char>(std::tolower(c));
        if (!clean.empty()) words.push_back(clean);
    }
    return words;
}

// The share of the known text's words found in `read`, in order: the longest common
// subsequence of the two lists of words, over the known words.
double accuracy(const std::string& known, const std::string& read) {
    const std::vector<std::string> want = wordsOf(known), got = wordsOf(read);
    std::vector<size_t> row(got.size() + 1, 0);
    for (const std::string& word : want) {
        size_t diagonal = 0;
        for (size_t j = 0; j < got.size(); ++j) {
            const size_t above = row[j + 1];
            row[j + 1] = word == got[j] ? diagonal + 1 : std::max(row[j + 1], row[j]);
            diagonal = above;
        }
    }
    return want.empty() ? 1.0 : static_cast<double>(row.back()) / static_cast<double>(want.size());
}

struct Box {
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    bool contains(double x, double y, double margin) const {
        return x >= xMin - margin && x <= xMax + margin && y >= yMin - margin && y <= yMax + margin;
    }
};

// The box poppler gives the first word `word` (lower case) on page 1, in points from the top
// left; none when it finds no such word.
std::optional<Box> wordBox(const std::string& pdf, const std::string& word) {
    std::string html;
    if (inspect::run("pdftotext -bbox -f 1 -l 1 " + shellQuote(pdf) + " -", &html) != 0)
        return std::nullopt;
    std::istringstream in(html);
    for (std::string line; std::getline(in, line);) {
        const size_t open = line.find("<word "), close = line.find("</word>");
        if (open == std::string::npos || close == std::string::npos) continue;
        const size_t textAt = line.rfind('>', close) + 1;
        if (wordsOf(line.substr(textAt, close - textAt)) != std::vector<std::string>{word})
            continue;
        auto value = [&](const char* key) {
            const size_t at = line.find(std::string(key) + "=\"");
            return std::stod(line.substr(at + std::string(key).size() + 2));
        };
        return Box{value("xMin"), value("yMin"), value("xMax"), value("yMax")};
    }
    return std::nullopt;
}

class Ocr : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!toolsAvailable())
            GTEST_SKIP() << "ImageMagick, poppler, mupdf, Liberation fonts or text recognition "
                            "data are missing";
        dir = fixtures::makeTempDir();
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }

    // Draws `text` in black at `dpi` on a white page of 6.5 x 2 inches, then `finish` (the
    // rest of ImageMagick's arguments: colour, turning, compression) into dir/name.
    std::string drawPage(const std::string& name, const std::string& text, int dpi,
                         const std::string& finish, const std::string& background = "white") {
        const std::string path = dir + "/" + name;
        const std::string command =
            "convert -size " + std::to_string(dpi * 13 / 2) + "x" + std::to_string(dpi * 2) +
            " xc:" + background + " -units PixelsPerInch -density " + std::to_string(dpi) +
            " -font " + shellQuote(kFont) + " -pointsize 12 -fill black -annotate +" +
            std::to_string(kTextX * dpi / 300) + "+" + std::to_string(kTextY * dpi / 300) + " " +
            shellQuote(text) + " " + finish + " " + shellQuote(path);
        EXPECT_EQ(inspect::run(command), 0) << command;
        return path;
    }

    // Runs a tool; its status, with what it said in `said`.
    int tool(const std::string& program, const std::string& args, std::string* said = nullptr) {
        return inspect::run(shellQuote(program) + " " + args + " 2>&1", said);
    }

    static std::string extracted(const std::string& command) {
        std::string text;
        inspect::run(command, &text);
        return text;
    }

    std::string dir;
};

struct Kind {
    const char* name;
    const char* language;
    int dpi;
    const char* finish; // ImageMagick's arguments after the text
    int turned;         // degrees the page was turned clockwise after the text was drawn
    const char* background = "white";
};

const Kind kKinds[] = {
    {"g4_300dpi", "eng", 300, "-threshold 60% -type bilevel -compress group4", 0},
    // Fax of fine resolution, and of normal resolution, whose pixels are twice as tall as wide.
    {"fax_fine", "eng", 204, "-density 204x196 -threshold 60% -type bilevel -compress fax", 0},
    {"fax_normal", "eng", 204,
     "-resize 100%x48% -density 204x98 -threshold 60% -type bilevel -compress fax", 0},
    {"grey_200dpi", "eng", 200, "-type grayscale -compress lzw", 0},
    // Colour text beside a photograph, as a phone's JPEG-compressed TIFF.
    {"colour_photo_jpeg", "eng", 300,
     "\\( -size 500x400 plasma:fractal -seed 3 \\) -geometry +1350+80 -composite "
     "-quality 85 -compress jpeg",
     0, "#f4ecd8"},
    {"turned_90", "eng", 300, "-rotate 90 -threshold 60% -type bilevel -compress group4", 90},
    {"turned_180", "eng", 300, "-rotate 180 -threshold 60% -type bilevel -compress group4", 180},
    {"turned_270", "eng", 300, "-rotate 270 -threshold 60% -type bilevel -compress group4", 270},
    {"german_accents", "deu", 300, "-type grayscale -compress lzw", 0},
};

class OcrKinds : public Ocr, public ::testing::WithParamInterface<Kind> {};

// Each kind of page: its words come out of both readers in reading order, the word the text
// starts with lies where it was drawn, and the page looks exactly as it does without the text.
TEST_P(OcrKinds, WordsReadBackWhereTheyAreAndThePageLooksTheSame) {
    const Kind& kind = GetParam();
    const bool german = std::string(kind.language) == "deu";
    const auto installed = tiff_to_pdf::installedOcrLanguages();
    if (std::find(installed.begin(), installed.end(), kind.language) == installed.end())
        GTEST_SKIP() << kind.language << " is not installed";
    const std::string& known = german ? kGerman : kEnglish;
    const std::string tif =
        drawPage(std::string(kind.name) + ".tif", known, kind.dpi, kind.finish, kind.background);
    const std::string plain = dir + "/plain.pdf", searchable = dir + "/searchable.pdf";
    ASSERT_EQ(tool(kTiff2Pdf, shellQuote(tif) + " " + shellQuote(plain)), 0);
    std::string said;
    ASSERT_EQ(tool(kTiff2Pdf,
                   "--ocr " + std::string(kind.language) + " " + shellQuote(tif) + " " +
                       shellQuote(searchable),
                   &said),
              0)
        << said;
    EXPECT_EQ(said, "");
    std::string report;
    EXPECT_TRUE(inspect::qpdfCheck(searchable, &report)) << report;

    const std::string poppler = extracted("pdftotext " + shellQuote(searchable) + " -");
    const std::string mupdf = extracted("mutool draw -q -F txt -o - " + shellQuote(searchable));
    EXPECT_GE(accuracy(known, poppler), 0.9) << poppler;
    EXPECT_GE(accuracy(known, mupdf), 0.9) << mupdf;
    if (german) {
        EXPECT_NE(poppler.find("Größe"), std::string::npos) << poppler;
        EXPECT_NE(mupdf.find("Straße"), std::string::npos) << mupdf;
    }

    // The first word starts at the first line's baseline, turned with the page.
    const std::optional<Box> box = wordBox(searchable, german ? "die" : "invoice");
    ASSERT_TRUE(box) << "no box for the first word";
    const double scale = 72.0 / kind.dpi;
    const double x = kTextX * kind.dpi / 300 * scale, y = kTextY * kind.dpi / 300 * scale;
    const double width = 6.5 * 72, height = 2 * 72;
    const double turnedX = kind.turned == 90    ? height - y
                           : kind.turned == 180 ? width - x
                           : kind.turned == 270 ? y
                                                : x;
    const double turnedY = kind.turned == 90    ? x
                           : kind.turned == 180 ? height - y
                           : kind.turned == 270 ? width - x
                                                : y;
    EXPECT_TRUE(box->contains(turnedX, turnedY, 4))
        << "box " << box->xMin << " " << box->yMin << " " << box->xMax << " " << box->yMax
        << " misses " << turnedX << " " << turnedY;
    // A word laid along a turned page is taller than it is wide.
    EXPECT_EQ(box->yMax - box->yMin > box->xMax - box->xMin, kind.turned % 180 == 90);

    // The text draws nothing.
    EXPECT_EQ(inspect::render(searchable, 1, 60).rgb, inspect::render(plain, 1, 60).rgb);
    std::string a, b;
    inspect::run("pdftoppm -r 60 -gray " + shellQuote(searchable) + " | md5sum", &a);
    inspect::run("pdftoppm -r 60 -gray " + shellQuote(plain) + " | md5sum", &b);
    EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(Pages, OcrKinds, ::testing::ValuesIn(kKinds),
                         [](const auto& kind) { return std::string(kind.param.name); });

TEST_F(Ocr, SamePdfWhateverTheThreadsAndPagesInOrder) {
    const std::string one = drawPage("one.tif", kEnglish, 300, "-type bilevel -compress group4");
    const std::string two = drawPage("two.tif", kGerman, 200, "-type grayscale -compress lzw");
    const std::string three =
        drawPage("three.tif", "Third page says goodbye", 300, "-type bilevel -compress group4");
    const std::string tif = dir + "/three-pages.tif";
    ASSERT_EQ(inspect::run("tiffcp " + shellQuote(one) + " " + shellQuote(two) + " " +
                           shellQuote(three) + " " + shellQuote(tif)),
              0);
    tiff_to_pdf::Options options;
    options.creationDate = "Friday, December 18, 2026";
    // Two languages at once, where the second is installed.
    const auto installed = tiff_to_pdf::installedOcrLanguages();
    const bool german = std::find(installed.begin(), installed.end(), "deu") != installed.end();
    options.ocrLanguages = {"eng"};
    if (german) options.ocrLanguages.push_back("deu");
    std::vector<std::string> bytes;
    for (unsigned threads : {1u, 2u, 4u}) {
        options.threads = threads;
        const std::string pdf = dir + "/t" + std::to_string(threads) + ".pdf";
        const tiff_to_pdf::Result result = tiff_to_pdf::convert(tif, pdf, options);
        ASSERT_TRUE(result.written()) << result.message;
        EXPECT_TRUE(result.warnings.empty());
        bytes.push_back(inspect::readFile(pdf));
    }
    EXPECT_EQ(bytes[0], bytes[1]);
    EXPECT_EQ(bytes[0], bytes[2]);
    const std::string pdf = dir + "/t1.pdf";
    for (int page = 1; page <= 3; ++page) {
        const std::string text = extracted("pdftotext -f " + std::to_string(page) + " -l " +
                                           std::to_string(page) + " " + shellQuote(pdf) + " -");
        const std::string& known = page == 1 ? kEnglish : page == 2 ? kGerman : "Third page says";
        EXPECT_GE(accuracy(known, text), page == 2 && !german ? 0.4 : 0.9)
            << "page " << page << ": " << text;
    }
}

// Pages without text get no layer and take little time; a page the recogniser cannot be given
// is written without text and named in a warning.
TEST_F(Ocr, PhotoGetsNoTextAndUndecodablePageIsWrittenWithAWarning) {
    const std::string photo = drawPage("photo.tif", " ", 200,
                                       "\\( -size 1300x400 plasma:fractal -seed 9 \\) -composite "
                                       "-compress lzw");
    const auto start = std::chrono::steady_clock::now();
    std::string said;
    ASSERT_EQ(
        tool(kTiff2Pdf, "--ocr eng " + shellQuote(photo) + " " + shellQuote(dir + "/p.pdf"), &said),
        0)
        << said;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(said, "");
    EXPECT_LE(wordsOf(extracted("pdftotext " + shellQuote(dir + "/p.pdf") + " -")).size(), 3u);

    // 32-bit floating-point grey, which no reader hands over as pixels to recognise.
    fixtures::Page page;
    page.width = 64;
    page.height = 32;
    page.samplesPerPixel = 1;
    page.photometric = PHOTOMETRIC_MINISBLACK;
    page.bitsPerSample = 32;
    page.sampleFormat = SAMPLEFORMAT_IEEEFP;
    page.real = [](uint32_t x, uint32_t, uint32_t) { return x / 64.0; };
    fixtures::writeTiff(dir + "/float.tif", {page});
    ASSERT_EQ(tool(kTiff2Pdf,
                   "--ocr eng " + shellQuote(dir + "/float.tif") + " " + shellQuote(dir + "/f.pdf"),
                   &said),
              0)
        << said;
    EXPECT_NE(said.find("page 1: no text could be recognised"), std::string::npos) << said;
    EXPECT_TRUE(inspect::qpdfCheck(dir + "/f.pdf"));
}

TEST_F(Ocr, StoppedWhileRecognisingLeavesNoPdf) {
    const std::string tif = drawPage("one.tif", kEnglish, 300, "-type bilevel -compress group4");
    tiff_to_pdf::Options options;
    options.ocrLanguages = {"eng"};
    int asked = 0;
    options.progress = [&asked](double) { return ++asked < 3; };
    const tiff_to_pdf::Result result = tiff_to_pdf::convert(tif, dir + "/out.pdf", options);
    EXPECT_EQ(result.code, tiff_to_pdf::ResultCode::Cancelled);
    EXPECT_FALSE(fs::exists(dir + "/out.pdf"));
}

TEST_F(Ocr, LanguagesThatAreNotInstalledAreUsageErrors) {
    const std::string tif = drawPage("one.tif", "Short", 100, "-type bilevel -compress group4");
    std::string said;
    for (const std::string& program : {kTiff2Pdf, kConvert}) {
        EXPECT_EQ(tool(program,
                       "--ocr eng+xx -o " + shellQuote(dir + "/o.pdf") + " " + shellQuote(tif),
                       &said),
                  2);
        EXPECT_NE(said.find("'xx'; installed languages: "), std::string::npos) << said;
        EXPECT_NE(said.find("eng"), std::string::npos) << said;
    }
    EXPECT_FALSE(fs::exists(dir + "/o.pdf"));
    // The library refuses them too, before it writes anything.
    tiff_to_pdf::Options options;
    options.ocrLanguages = {"xx"};
    EXPECT_FALSE(tiff_to_pdf::convert(tif, dir + "/o.pdf", options).written());
    EXPECT_FALSE(fs::exists(dir + "/o.pdf"));
    EXPECT_EQ(
        tool(kConvert, "--ocr eng -o " + shellQuote(dir + "/o.png") + " " + shellQuote(tif), &said),
        2);
    EXPECT_NE(said.find("--ocr makes a PDF searchable"), std::string::npos) << said;
}

// quorilan-convert reads the text of every input kind, several inputs into one PDF.
TEST_F(Ocr, ConvertMakesOneSearchablePdfOfSeveralInputs) {
    const std::string png = drawPage("scan.png", kEnglish, 300, "-type grayscale");
    const std::string jpg = drawPage("photo.jpg", "Third page says goodbye", 200, "-quality 90");
    const std::string pdf = dir + "/all.pdf";
    std::string said;
    ASSERT_EQ(
        tool(kConvert,
             "--ocr eng -o " + shellQuote(pdf) + " " + shellQuote(png) + " " + shellQuote(jpg),
             &said),
        0)
        << said;
    EXPECT_EQ(said, "");
    EXPECT_GE(accuracy(kEnglish, extracted("pdftotext -f 1 -l 1 " + shellQuote(pdf) + " -")), 0.9);
    EXPECT_GE(accuracy("Third page says goodbye",
                       extracted("pdftotext -f 2 -l 2 " + shellQuote(pdf) + " -")),
              0.9);
    // Without --ocr nothing is recognised: no text, no font.
    ASSERT_EQ(tool(kConvert, "-o " + shellQuote(dir + "/plain.pdf") + " " + shellQuote(png)), 0);
    EXPECT_TRUE(wordsOf(extracted("pdftotext " + shellQuote(dir + "/plain.pdf") + " -")).empty());
    EXPECT_EQ(inspect::readFile(dir + "/plain.pdf").find("/Font"), std::string::npos);
}

} // namespace
