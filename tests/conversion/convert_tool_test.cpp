// quorilan-convert as a script would use it: exit codes, messages and the files it writes.
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

const std::string kTool = QUORILAN_CONVERT;

class ConvertTool : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = fixtures::makeTempDir();
        fixtures::Page p;
        fixtures::writeTiff(m_dir + "/a.tif", {p, p});
        fixtures::writeTiff(m_dir + "/b.tif", {p});
        std::ofstream(m_dir + "/bad.png") << "not a picture";
        ::mkfifo((m_dir + "/pipe.tif").c_str(), 0600);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    int run(std::string args, std::string* out = nullptr) {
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
    if (*c.output == '\0')
        EXPECT_EQ(out, "");
    else
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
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
        ExitCase{"help", "--help", 0, "Usage: quorilan-convert", {}},
        // Inputs that are not files are refused at once; a pipe would otherwise stall.
        ExitCase{"directory_input", "-o {dir}/x.png {dir}", 1, "it is a directory", {}},
        ExitCase{"pipe_input", "-o {dir}/x.png {dir}/pipe.tif", 1, "it is a pipe", {}},
        ExitCase{"device_input", "-o {dir}/x.png /dev/zero", 1, "it is a device", {}},
        // The pages are 16 x 12 pixels.
        ExitCase{"page_over_pixel_limit",
                 "--max-pixels 191 -o {dir}/x.png {dir}/b.tif",
                 1,
                 "exceeds the size limit",
                 {}},
        ExitCase{
            "page_at_pixel_limit", "--max-pixels=192 -o {dir}/x.pdf {dir}/a.tif", 0, "", {"x.pdf"}},
        ExitCase{"pixel_limit_not_a_number",
                 "--max-pixels lots -o {dir}/x.png {dir}/b.tif",
                 2,
                 "--max-pixels needs a whole number",
                 {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ConvertTool, FailureLineCountsOnePerFailedInput) {
    std::string out;
    EXPECT_EQ(run("-f bmp -d {dir} {dir}/bad.png {dir}/missing.tif {dir}/b.tif", &out), 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_TRUE(exists("b.bmp"));
}

// A JPEG cut short in its scan still converts: the picture shows what was read, and the tool
// says the data is damaged.
TEST_F(ConvertTool, DamagedDataIsConvertedWithAWarning) {
    ASSERT_EQ(inspect::run("convert -size 64x48 plasma:fractal -seed 7 -quality 90 " +
                           inspect::shellQuote(m_dir + "/cut.jpg")),
              0);
    fs::resize_file(m_dir + "/cut.jpg", fs::file_size(m_dir + "/cut.jpg") * 3 / 4);
    std::string out;
    EXPECT_EQ(run("-o {dir}/cut.png {dir}/cut.jpg", &out), 0) << out;
    EXPECT_NE(out.find("cut.jpg: warning: the JPEG data is damaged"), std::string::npos) << out;
    EXPECT_TRUE(exists("cut.png"));
}

} // namespace
