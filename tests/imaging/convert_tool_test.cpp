// quorilan-convert as a script would use it: exit codes, messages and the files it writes.
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Runs the converter's executable through a shell on a folder of small inputs and checks its exit
// status, the text it prints and which files appear. The fixture builds that folder before each
// test and removes it afterwards, so no case can pass on a file left by another. A table drives
// most of the checks, and a separate test counts the failure messages of one run.
const std::string kTool = QUORILAN_CONVERT;

class ConvertTool : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = fixtures::makeTempDir();
        fixtures::Page p;
        fixtures::writeTiff(m_dir + "/a.tif", {p, p});
        fixtures::writeTiff(m_dir + "/b.tif", {p});
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool runs.
        std::ofstream(m_dir + "/bad.png") << "not a picture";
    }
    void TearDown() override { fs::remove_all(m_dir); }
    int run(std::string args, std::string* out = nullptr) {
        // Each pass searches from the start again, so the loop ends only if the folder's path does
        // not itself contain {dir}. The path goes in unquoted, so a space in it would split the
        // argument.
        for (size_t at; (at = args.find("{dir}")) != std::string::npos;)
            args.replace(at, 5, m_dir);
        return inspect::run(inspect::shellQuote(kTool) + " " + args, out);
    }
    bool exists(const std::string& name) const { return fs::exists(m_dir + "/" + name); }
    std::string m_dir;
};

struct ExitCase {
    const char* name;
    const char* args; // {dir} stands for the test folder
    // In the table, 0 when the inputs converted or help was shown, 1 when an input failed, 2 when
    // the arguments were refused.
    int status;
    const char* output; // text the output must hold ("" for none)
    std::vector<const char*> written;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class ConvertExit : public ConvertTool, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ConvertExit, StatusMessageAndFiles) {
    const ExitCase& c = GetParam();
    std::string out;
    EXPECT_EQ(run(c.args, &out), c.status) << out;
    // An empty expectation needs its own branch: find("") succeeds in any text, so a stray message
    // would go unnoticed.
    if (*c.output == '\0')
        EXPECT_EQ(out, "");
    else
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
    // Only presence is checked; an empty list checks nothing.
    for (const char* name : c.written)
        EXPECT_TRUE(exists(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertExit,
    ::testing::Values(
        ExitCase{"format_from_extension", "-o {dir}/out.pdf {dir}/a.tif", 0, "", {"out.pdf"}},
        ExitCase{
            "tiff_spelling_kept", "-c ccitt4 -o {dir}/out.tiff {dir}/a.tif", 0, "", {"out.tiff"}},
        ExitCase{
            "other_extension_appended", "-f png -o {dir}/out.x {dir}/a.tif", 0, "", {"out.x.png"}},
        ExitCase{"directory_of_outputs",
                 "-f jpg -q 80 -g -d {dir} {dir}/a.tif {dir}/b.tif",
                 0,
                 "",
                 {"a.jpg", "b.jpg"}},
        ExitCase{"one_bad_input_others_converted",
                 "-f png -d {dir} {dir}/bad.png {dir}/b.tif",
                 1,
                 "bad.png: ",
                 {"b.png"}},
        ExitCase{"missing_input", "-o {dir}/x.png {dir}/missing.tif", 1, "missing.tif: ", {}},
        ExitCase{"no_input", "-o {dir}/x.png", 2, "no input", {}},
        ExitCase{"output_and_directory", "-o x.png -d {dir} {dir}/a.tif", 2, "either", {}},
        ExitCase{
            "two_inputs_one_output", "-o {dir}/x.png {dir}/a.tif {dir}/b.tif", 2, "-d DIR", {}},
        ExitCase{"unknown_format", "-o {dir}/x.gif {dir}/a.tif", 2, "-f", {}},
        ExitCase{"bad_compression", "-c zip -o {dir}/x.tif {dir}/a.tif", 2, "compression", {}},
        ExitCase{"bad_quality", "-q 101 -o {dir}/x.jpg {dir}/a.tif", 2, "quality", {}},
        ExitCase{"unknown_option", "--frobnicate -o {dir}/x.png {dir}/a.tif", 2, "unknown", {}},
        ExitCase{"help", "--help", 0, "Usage: quorilan-convert", {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ConvertTool, FailureLineCountsOnePerFailedInput) {
    std::string out;
    // bad.png and missing.tif fail while b.tif converts, giving status 1 and two line ends. A
    // summary line would make the count 3.
    EXPECT_EQ(run("-f bmp -d {dir} {dir}/bad.png {dir}/missing.tif {dir}/b.tif", &out), 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_TRUE(exists("b.bmp"));
}

} // namespace
