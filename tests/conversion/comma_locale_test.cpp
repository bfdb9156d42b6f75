// Both command lines under a locale whose decimal separator is a comma: a page of 72.5 dots per
// inch and options with numbers give a valid PDF whose numbers use points, and every output is
// the same, byte for byte, as under the "C" locale.
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"

#include <clocale>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr const char* kCommaLocale = "de_DE.UTF-8";

// True when the locale is generated here and writes numbers with a decimal comma. This process
// stays in the locale it had.
bool commaLocaleAvailable() {
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    bool comma = false;
    if (std::setlocale(LC_ALL, kCommaLocale) != nullptr)
        comma = std::string(std::localeconv()->decimal_point) == ",";
    std::setlocale(LC_ALL, saved.c_str());
    return comma;
}

// The PDF's bytes outside its streams, where every number of its syntax stands.
std::string outsideStreams(const std::string& pdf) {
    std::string text;
    std::size_t at = 0;
    for (std::size_t start; (start = pdf.find("stream\r", at)) != std::string::npos;) {
        text.append(pdf, at, start - at);
        const std::size_t end = pdf.find("endstream", start);
        if (end == std::string::npos) return text;
        at = end + 9;
    }
    return text + pdf.substr(at);
}

struct LocaleCase {
    const char* name;
    const char* command; // the tool and its arguments, run in a folder holding in.tif
    const char* output;
    // Page size in points as pdfinfo states it; empty when the output is not a PDF.
    const char* pageSize;
};

void PrintTo(const LocaleCase& c, std::ostream* os) {
    *os << c.name;
}

class CommaLocale : public ::testing::TestWithParam<LocaleCase> {
  protected:
    void SetUp() override {
        if (!commaLocaleAvailable())
            GTEST_SKIP() << kCommaLocale
                         << " is not generated here (scripts/install-deps.sh generates it)";
        m_dir = fixtures::makeTempDir();
    }
    void TearDown() override {
        if (!m_dir.empty()) fs::remove_all(m_dir);
    }

    // Runs the case under the locale in a folder of its own; the output's bytes, and the
    // messages in *messages.
    std::string convert(const std::string& locale, std::string* messages) {
        const std::string folder = m_dir + "/" + locale;
        fs::create_directories(folder);
        fixtures::Page page;
        page.width = 29;
        page.height = 17;
        page.xResolution = page.yResolution = 72.5f;
        fixtures::writeTiff(folder + "/in.tif", {page});
        const std::string tools = "QUORILAN_CONVERT=" + inspect::shellQuote(QUORILAN_CONVERT) +
                                  " QUORILAN_TIFF2PDF=" + inspect::shellQuote(QUORILAN_TIFF2PDF);
        const int status = inspect::run("cd " + inspect::shellQuote(folder) + " && " + tools +
                                            " LC_ALL=" + locale + " sh -c " +
                                            inspect::shellQuote(GetParam().command),
                                        messages);
        EXPECT_EQ(status, 0) << locale << ": " << *messages;
        return inspect::readFile(folder + "/" + GetParam().output);
    }

    std::string m_dir;
};

TEST_P(CommaLocale, WritesTheBytesOfTheCLocale) {
    const LocaleCase& c = GetParam();
    std::string commaMessages, cMessages;
    const std::string comma = convert(kCommaLocale, &commaMessages);
    const std::string classic = convert("C", &cMessages);
    ASSERT_FALSE(comma.empty());
    EXPECT_TRUE(comma == classic) << "the outputs differ";
    EXPECT_EQ(commaMessages, cMessages);
    if (c.pageSize[0] == '\0') return;

    const std::string pdf = m_dir + "/" + kCommaLocale + "/" + c.output;
    std::string report;
    EXPECT_TRUE(inspect::qpdfCheck(pdf, &report)) << report;
    const std::string syntax = outsideStreams(comma);
    std::smatch decimalComma;
    EXPECT_FALSE(std::regex_search(syntax, decimalComma, std::regex("[0-9],[0-9]")))
        << "a number with a decimal comma: " << decimalComma.str();
    std::string info;
    ASSERT_EQ(inspect::run("LC_ALL=C pdfinfo " + inspect::shellQuote(pdf), &info), 0) << info;
    std::smatch size;
    ASSERT_TRUE(std::regex_search(info, size, std::regex("Page size: *([^\n]*)"))) << info;
    EXPECT_EQ(size[1].str(), c.pageSize);
}

// Both lay the page of 29 x 17 pixels out at its 72.5 dpi.
INSTANTIATE_TEST_SUITE_P(
    Tools, CommaLocale,
    ::testing::Values(
        LocaleCase{"tiff2pdf",
                   "\"$QUORILAN_TIFF2PDF\" --max-pixels 100000 --title Scan "
                   "in.tif out.pdf",
                   "out.pdf", "28.8 x 16.8828 pts"},
        LocaleCase{"convert_pdf",
                   "\"$QUORILAN_CONVERT\" -q 85 --max-pixels 100000 -o out.pdf in.tif", "out.pdf",
                   "28.8 x 16.8828 pts"},
        LocaleCase{"convert_jpeg", "\"$QUORILAN_CONVERT\" -q 85 -o out.jpg in.tif", "out.jpg", ""},
        LocaleCase{"convert_png", "\"$QUORILAN_CONVERT\" -o out.png in.tif", "out.png", ""},
        LocaleCase{"convert_tiff", "\"$QUORILAN_CONVERT\" -c none -o out.tif in.tif", "out.tif",
                   ""}),
    [](const auto& i) { return std::string(i.param.name); });

} // namespace
