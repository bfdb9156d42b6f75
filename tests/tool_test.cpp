// The command-line tool as a script would use it: exit codes, messages and file names.
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The path comes in as a macro set at build time. It is kept unquoted here, and Tool::run quotes
// it for the shell.
const std::string kTool = QUORILAN_TIFF2PDF;

// Every test gets its own fresh directory holding in.tif, one page with the defaults of
// fixtures::Page, so no test sees a file another one wrote.
class Tool : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fixtures::makeTempDir();
        fixtures::Page p;
        fixtures::writeTiff(dir + "/in.tif", {p});
    }
    void TearDown() override { fs::remove_all(dir); }
    // The shell splits args as it stands: one string can carry several arguments, and a caller
    // must quote any path that may hold a space.
    int run(const std::string& args, std::string* out = nullptr) {
        return inspect::run(inspect::shellQuote(kTool) + " " + args, out);
    }
    std::string dir;
};

TEST_F(Tool, ConvertsWithDocumentInformation) {
    const std::string pdf = dir + "/out.pdf";
    std::string out;
    // Both spellings of an option are covered, the value as the next word and the value after an
    // equals sign.
    EXPECT_EQ(run("--title 'My Title' --author=Me --creation-date 'Monday, May 04, 2026' " +
                      inspect::shellQuote(dir + "/in.tif") + " " + inspect::shellQuote(pdf),
                  &out),
              0)
        << out;
    EXPECT_TRUE(out.empty()) << out;
    // Info is the first object the converter writes, and the test expects it under number 1. The
    // \r in each searched text pins the end of the entry, so trailing extra characters would fail.
    const std::string info = inspect::parse(pdf).object(1);
    EXPECT_NE(info.find("/Title (My Title)\r"), std::string::npos);
    EXPECT_NE(info.find("/Author (Me)\r"), std::string::npos);
    EXPECT_NE(info.find("/CreationDate (Monday, May 04, 2026)\r"), std::string::npos);
}

TEST_F(Tool, NonAsciiPathsAndDerivedName) {
    // The literal is split after the escapes because a hex escape takes in every hex digit that
    // follows: the b and e of "ber" would otherwise join \xbc.
    const std::string tif = dir + "/Bericht \xc3\xbc"
                                  "ber Stra\xc3\x9f"
                                  "e.tiff";
    fs::rename(dir + "/in.tif", tif);
    EXPECT_EQ(run(inspect::shellQuote(tif)), 0);
    EXPECT_TRUE(fs::exists(dir + "/Bericht \xc3\xbc"
                                 "ber Stra\xc3\x9f"
                                 "e.pdf"));
}

struct ExitCase {
    const char* name;
    const char* args; // {dir} stands for the test folder
    int status;
    const char* output; // text the output must hold
};

// GoogleTest finds this overload by the parameter's type; without it a failing case would be shown
// as raw bytes.
void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class ToolExit : public Tool, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ToolExit, StatusAndMessage) {
    const auto& c = GetParam();
    std::string args = c.args;
    // Each pass replaces the first placeholder left, so too_many takes three passes; 5 is the
    // length of {dir}. The folder goes in unquoted.
    for (size_t at; (at = args.find("{dir}")) != std::string::npos;)
        args.replace(at, 5, dir);
    std::string out;
    EXPECT_EQ(run(args, &out), c.status) << out;
    // An empty expected text is found at position 0, so page_at_pixel_limit checks the status
    // alone.
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
    // A failed conversion must report on exactly one line; usage errors, status 2, are not held to
    // that.
    if (c.status == 1) {
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

// Status 2 is a wrong command line, 1 a conversion that failed. The page has 192 pixels: a limit
// of 191 refuses it and 192 lets it through, as only a larger count is over. The names become part
// of the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolExit,
    ::testing::Values(ExitCase{"help", "--help", 0, "Usage: quorilan-tiff2pdf"},
                      ExitCase{"version", "--version", 0, "quorilan-tiff2pdf "},
                      ExitCase{"no_input", "", 2, "missing INPUT.tif"},
                      ExitCase{"unknown_option", "--frobnicate {dir}/in.tif", 2, "unknown option"},
                      ExitCase{"option_without_value", "{dir}/in.tif --title", 2, "needs a value"},
                      ExitCase{"too_many", "{dir}/in.tif {dir}/a.pdf {dir}/b.pdf", 2, "too many"},
                      ExitCase{"missing_file", "{dir}/nothere.tif", 1, "Unable to open file."},
                      ExitCase{"bad_target", "{dir}/in.tif {dir}/no/dir/x.pdf", 1,
                               "Unable to open file."},
                      ExitCase{"directory_input", "{dir} {dir}/x.pdf", 1, "it is a directory"},
                      ExitCase{"device_input", "/dev/zero {dir}/x.pdf", 1, "it is a device"},
                      // The page is 16 x 12 pixels.
                      ExitCase{"page_over_pixel_limit", "--max-pixels 191 {dir}/in.tif", 1,
                               "more than the limit of 191"},
                      ExitCase{"page_at_pixel_limit", "--max-pixels=192 {dir}/in.tif", 0, ""},
                      ExitCase{"pixel_limit_zero", "--max-pixels 0 {dir}/in.tif", 2,
                               "--max-pixels needs a whole number"},
                      ExitCase{"pixel_limit_not_a_number", "--max-pixels 1e6 {dir}/in.tif", 2,
                               "--max-pixels needs a whole number"}),
    [](const auto& param) { return std::string(param.param.name); });

// The sample generator reads all its arguments before it writes: help goes to standard output,
// a mistyped command exits 2 and touches nothing, whatever its last word names.
TEST_F(Tool, SampleGeneratorWritesOnlyWhatItIsAskedTo) {
    const std::string gen = inspect::shellQuote(QUORILAN_SAMPLE_TIFF);
    // Working inside the test folder makes any file created under a mistaken relative name land
    // where the checks below look.
    const std::string cd = "cd " + inspect::shellQuote(dir) + " && ";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // generator runs.
    std::ofstream(dir + "/keep.txt") << "keep";
    std::string out;
    EXPECT_EQ(inspect::run(cd + gen + " --help", &out), 0);
    EXPECT_NE(out.find("Usage: quorilan-sample-tiff"), std::string::npos) << out;
    EXPECT_EQ(inspect::run(cd + gen + " --bogus 3 keep.txt", &out), 2) << out;
    EXPECT_EQ(inspect::run(cd + gen + " --tiny many keep.txt", &out), 2) << out;
    EXPECT_EQ(inspect::readFile(dir + "/keep.txt"), "keep");
    // Writes to /dev/full fail for lack of space, so the generator must notice that its output was
    // lost.
    EXPECT_NE(inspect::run(cd + gen + " --version >/dev/full"), 0);
    // An option mistaken for an output name would leave a file called after it.
    for (const char* stray : {"--help", "--version", "--bogus"})
        EXPECT_FALSE(fs::exists(dir + "/" + stray)) << stray;
    ASSERT_EQ(inspect::run(cd + gen + " --tiny 3 t.tif", &out), 0) << out;
    // tiffinfo prints the width once per page. The last grep decides the status and matches the
    // whole line, so a count of 13 would not pass for 3.
    EXPECT_EQ(inspect::run("tiffinfo " + inspect::shellQuote(dir + "/t.tif") +
                           " | grep -c 'Image Width' | grep -qx 3"),
              0);
}

} // namespace
