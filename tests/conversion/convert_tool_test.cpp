// quorilan-convert as a script would use it: exit codes, messages and the files it writes.
#include "support/pdf_inspect.h"
#include "support/small_file_system.h"
#include "support/tiff_fixtures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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
        // A format of one picture takes page 1 of a.tif's two, and says so.
        ExitCase{"output_path_kept_exactly",
                 "-f png -o {dir}/out.x {dir}/a.tif",
                 0,
                 "a.tif: warning: 1 of 2 pages was not written: PNG holds one page; TIF or PDF "
                 "keeps them all\n",
                 {"out.x"}},
        ExitCase{"directory_of_outputs",
                 "-f jpg -q 80 -g -d {dir} {dir}/a.tif {dir}/b.tif",
                 0,
                 "a.tif: warning: 1 of 2 pages was not written: JPEG holds one page",
                 {"a.jpg", "b.jpg"}},
        ExitCase{"each_page_beside_the_input",
                 "--each-page -f bmp {dir}/a.tif {dir}/b.tif",
                 0,
                 "",
                 {"a-1.bmp", "a-2.bmp", "b-1.bmp"}},
        ExitCase{"each_page_named_after_the_output",
                 "--each-page -o {dir}/p.tif {dir}/a.tif",
                 0,
                 "",
                 {"p-1.tif", "p-2.tif"}},
        ExitCase{"each_page_to_standard_output",
                 "--each-page -f png -o - {dir}/a.tif",
                 2,
                 "not standard output",
                 {}},
        ExitCase{
            "each_page_of_standard_input_needs_a_name", "--each-page -f png -", 2, "use -o", {}},
        ExitCase{"each_page_one_output_name_two_inputs",
                 "--each-page -o {dir}/p.png {dir}/a.tif {dir}/b.tif",
                 2,
                 "-o with --each-page takes one input",
                 {}},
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

// A JPEG, PNG or GIF cut short in its image data (or a PNG whose checksums do not match) still
// converts, to a picture and to a PDF: the picture shows what was read, and the tool says what
// was wrong in a warning line and ends with 0, as for a damaged TIFF.
TEST_F(ConvertTool, DamagedDataIsConvertedWithAWarning) {
    const std::string dir = inspect::shellQuote(m_dir);
    ASSERT_EQ(inspect::run("convert -size 160x120 plasma:fractal -seed 7 -quality 90 " + dir +
                           "/cut.jpg && convert " + dir + "/cut.jpg " + dir +
                           "/cut.png && convert " + dir + "/cut.jpg " + dir + "/cut.gif && cp " +
                           dir + "/cut.png " + dir + "/crc.png"),
              0);
    for (const char* name : {"cut.jpg", "cut.png", "cut.gif"})
        fs::resize_file(m_dir + "/" + name, fs::file_size(m_dir + "/" + name) * 3 / 4);
    {
        // The first IDAT chunk's CRC.
        std::fstream png(m_dir + "/crc.png", std::ios::in | std::ios::out | std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(png)), {});
        const std::size_t idat = bytes.find("IDAT");
        const std::size_t length =
            std::size_t{std::uint8_t(bytes[idat - 2])} << 8 | std::uint8_t(bytes[idat - 1]);
        png.seekp(static_cast<std::streamoff>(idat + 4 + length));
        png.put(static_cast<char>(bytes[idat + 4 + length] ^ 0x5A));
    }
    const std::pair<const char*, const char*> inputs[] = {
        {"cut.jpg", "the JPEG data is damaged"},
        {"cut.png", "the file ends early"},
        {"crc.png", "checksums"},
        {"cut.gif", "the file ends early"},
    };
    for (const auto& [input, told] : inputs)
        for (const char* ext : {"bmp", "pdf"}) {
            std::string out;
            const std::string output = std::string("out.") + ext;
            SCOPED_TRACE(std::string(input) + " to " + output);
            EXPECT_EQ(run("-o {dir}/" + output + " {dir}/" + input, &out), 0) << out;
            EXPECT_NE(out.find(std::string(input) + ": warning: "), std::string::npos) << out;
            EXPECT_NE(out.find(told), std::string::npos) << out;
            EXPECT_TRUE(exists(output));
            fs::remove(m_dir + "/" + output);
        }
}

// WebP output is lossy at the quality given, or lossless with --lossless (its pixels those of
// the source, as ImageMagick reads both); other formats are written as without it. A WebP cut
// short still converts, with a warning.
TEST_F(ConvertTool, WebpLosslessAndCutShort) {
    const std::string q = inspect::shellQuote(m_dir);
    ASSERT_EQ(inspect::run("cd " + q +
                           " && convert -size 64x48 plasma:fractal -seed 7 -depth 8 photo.png"),
              0);
    EXPECT_EQ(run("--lossless -o {dir}/l.webp {dir}/photo.png"), 0);
    EXPECT_EQ(run("-q 80 -o {dir}/q.webp {dir}/photo.png"), 0);
    EXPECT_EQ(inspect::readFile(m_dir + "/l.webp").substr(12, 4), "VP8L");
    EXPECT_EQ(inspect::readFile(m_dir + "/q.webp").substr(12, 4), "VP8 ");
    std::string source, lossless;
    inspect::run("cd " + q + " && convert photo.png -depth 8 rgba:- 2>/dev/null", &source);
    inspect::run("cd " + q + " && convert l.webp -depth 8 rgba:- 2>/dev/null", &lossless);
    EXPECT_EQ(source.size(), std::size_t{64} * 48 * 4);
    EXPECT_TRUE(lossless == source) << "the lossless WebP differs from its source";
    EXPECT_EQ(run("--lossless -o {dir}/with.png {dir}/photo.png"), 0);
    EXPECT_EQ(run("-o {dir}/without.png {dir}/photo.png"), 0);
    EXPECT_EQ(inspect::readFile(m_dir + "/with.png"), inspect::readFile(m_dir + "/without.png"));

    const std::string webp = inspect::readFile(m_dir + "/q.webp");
    std::ofstream(m_dir + "/cut.webp", std::ios::binary) << webp.substr(0, webp.size() * 2 / 3);
    std::string out;
    EXPECT_EQ(run("-o {dir}/cut.png {dir}/cut.webp", &out), 0) << out;
    EXPECT_NE(out.find("cut.webp: warning: the file ends too early"), std::string::npos) << out;
    EXPECT_TRUE(exists("cut.png"));
}

// ---- what a run may do to the files around it -------------------------------------------------

struct FileState {
    bool exists = false;
    ino_t inode = 0;
    mode_t mode = 0;
    std::string contents;
};

struct SafetyCase {
    const char* name;
    const char* setup; // shell lines run in {dir} before the tool
    const char* args;
    int status;
    const char* says;
    const char* kept;    // a file whose inode and contents must survive ("" none)
    const char* written; // a file that must hold a picture ImageMagick reads ("" none)
    mode_t mode;         // the mode the written file must have (0: any)
};

void PrintTo(const SafetyCase& c, std::ostream* os) {
    *os << c.name;
}

class OutputSafety : public ConvertTool, public ::testing::WithParamInterface<SafetyCase> {
  protected:
    FileState state(const std::string& name) const {
        FileState st;
        struct stat sb {};
        if (::stat((m_dir + "/" + name).c_str(), &sb) != 0) return st;
        st.exists = true;
        st.inode = sb.st_ino;
        st.mode = sb.st_mode & 07777;
        st.contents = inspect::readFile(m_dir + "/" + name);
        return st;
    }
};

TEST_P(OutputSafety, InputsAndEarlierFilesSurvive) {
    const SafetyCase& c = GetParam();
    std::string setup = std::string("cd ") + inspect::shellQuote(m_dir) + " && " + c.setup;
    ASSERT_EQ(inspect::run(setup), 0) << setup;
    const FileState before = *c.kept ? state(c.kept) : FileState{};
    std::string out;
    EXPECT_EQ(run(c.args, &out), c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    if (*c.kept) {
        const FileState after = state(c.kept);
        EXPECT_TRUE(after.exists) << c.kept;
        EXPECT_EQ(after.inode, before.inode) << c.kept;
        EXPECT_EQ(after.contents, before.contents) << c.kept;
    }
    if (*c.written) {
        EXPECT_EQ(inspect::run("identify " + inspect::shellQuote(m_dir + "/" + c.written)), 0)
            << c.written;
        if (c.mode != 0) {
            EXPECT_EQ(state(c.written).mode, c.mode) << c.written;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputSafety,
    ::testing::Values(
        SafetyCase{"output_is_the_input", "cp a.tif same.tif", "-o {dir}/same.tif {dir}/same.tif",
                   1, "would replace the input", "same.tif", "", 0},
        SafetyCase{"output_links_to_the_input", "ln -s a.tif link.tif",
                   "-o {dir}/link.tif {dir}/a.tif", 1, "would replace the input", "a.tif", "", 0},
        SafetyCase{"directory_output_is_the_input", "convert a.tif[0] x.png",
                   "-f png -d {dir} {dir}/x.png", 1, "would replace the input", "x.png", "", 0},
        SafetyCase{"directory_output_is_a_later_input", "convert a.tif[0] a.png",
                   "-f png -d {dir} {dir}/a.tif {dir}/a.png", 1, "would replace the input", "a.png",
                   "", 0},
        SafetyCase{"two_names_two_outputs", "mkdir o && convert b.tif b.bmp",
                   "-f png -d {dir}/o {dir}/a.tif {dir}/b.bmp", 0, "", "", "o/b.png", 0},
        SafetyCase{"same_name_twice", "mkdir o sub && cp b.tif sub/a.tif",
                   "-f png -d {dir}/o {dir}/a.tif {dir}/sub/a.tif", 1,
                   "has already been written by this run", "", "o/a.png", 0},
        SafetyCase{"replaced_file_keeps_its_mode", "printf old > p.png && chmod 600 p.png",
                   "-o {dir}/p.png {dir}/a.tif", 0, "", "", "p.png", 0600},
        SafetyCase{"output_spelled_as_given", "true", "-o {dir}/c.JPG {dir}/a.tif", 0, "", "",
                   "c.JPG", 0},
        SafetyCase{"format_from_option_path_as_given", "true", "-f jpg -o {dir}/k.png {dir}/a.tif",
                   0, "", "", "k.png", 0}),
    [](const auto& p) { return std::string(p.param.name); });

// A pipe or a device at the output path is written into, not renamed over.
TEST_F(ConvertTool, APipeIsWrittenInto) {
    const std::string fifo = m_dir + "/out.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = inspect::readFile(fifo); });
    std::string out;
    EXPECT_EQ(run("-f png -o {dir}/out.fifo {dir}/a.tif", &out), 0) << out;
    reader.join();
    std::ofstream(m_dir + "/got.png", std::ios::binary) << received;
    EXPECT_EQ(inspect::run("identify " + inspect::shellQuote(m_dir + "/got.png")), 0);
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A file the user may not write is refused, as a shell's redirection would refuse it; the check
// runs as an ordinary user, since the superuser may write anything.
TEST_F(ConvertTool, AFileTheUserCannotWriteIsRefused) {
    if (inspect::run("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv";
    const std::string dir = m_dir + "/open";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::all);
    fs::copy_file(m_dir + "/b.tif", dir + "/b.tif");
    std::ofstream(dir + "/ro.png") << "keep";
    ASSERT_EQ(::chown((dir + "/ro.png").c_str(), 65534, 65534), 0);
    ::chmod((dir + "/ro.png").c_str(), 0444);
    ::chmod((dir + "/b.tif").c_str(), 0644);
    ::chmod(m_dir.c_str(), 0755);
    std::string out;
    EXPECT_EQ(inspect::run("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                               inspect::shellQuote(kTool) + " -o " +
                               inspect::shellQuote(dir + "/ro.png") + " " +
                               inspect::shellQuote(dir + "/b.tif"),
                           &out),
              1)
        << out;
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
    EXPECT_EQ(inspect::readFile(dir + "/ro.png"), "keep");
}

// A page of noise, which no compression shrinks: some 270 KB in any form.
void writeNoise(const std::string& path) {
    fixtures::writeTiff(path, {fixtures::noisePage()});
}

// A name as long as a name may be (255 bytes) is written; a write that fails part-way under
// such a name (a file size limit, as a full disk) leaves nothing beside it and keeps the file
// that was there.
TEST_F(ConvertTool, NamesOfTheLongestLengthAreWritten) {
    writeNoise(m_dir + "/noise.tif");
    for (const std::string ext : {"pdf", "png"}) {
        SCOPED_TRACE(ext);
        const std::string written(255 - 1 - ext.size(), 'w'), kept(255 - 1 - ext.size(), 'k');
        std::string out;
        EXPECT_EQ(run("-o {dir}/" + written + "." + ext + " {dir}/b.tif", &out), 0) << out;
        EXPECT_TRUE(exists(written + "." + ext));
        std::ofstream(m_dir + "/" + kept + "." + ext) << "earlier";
        EXPECT_EQ(inspect::run("{ trap '' XFSZ; ulimit -f 64; " + inspect::shellQuote(kTool) +
                                   " -o " + inspect::shellQuote(m_dir + "/" + kept + "." + ext) +
                                   " " + inspect::shellQuote(m_dir + "/noise.tif") + "; }",
                               &out),
                  1)
            << out;
        EXPECT_NE(out.find("File too large"), std::string::npos) << out;
        EXPECT_EQ(inspect::readFile(m_dir + "/" + kept + "." + ext), "earlier");
    }
    for (const auto& e : fs::directory_iterator(m_dir)) {
        const std::string name = e.path().filename();
        EXPECT_TRUE(name.size() == 255 || (name.find('.') != std::string::npos && name[0] != '.'))
            << name << " is left behind";
    }
}

// A temporary folder too full to work in is named in the failure line, with the cause: for the
// pages of a PDF, and for standard input kept there.
TEST_F(ConvertTool, AFullTemporaryFolderIsNamed) {
    writeNoise(m_dir + "/noise.tif");
    const test_support::SmallFileSystem tmp(m_dir + "/tmp", "64k");
    if (!tmp.mounted()) GTEST_SKIP() << tmp.why();
    const std::string full = "the temporary folder " + fs::canonical(m_dir + "/tmp").string() +
                             " is full (No space left on device)\n";
    const std::string tool =
        "TMPDIR=" + inspect::shellQuote(m_dir + "/tmp") + " " + inspect::shellQuote(kTool);
    const std::string noise = inspect::shellQuote(m_dir + "/noise.tif");
    std::string out;
    EXPECT_EQ(
        inspect::run(tool + " -o " + inspect::shellQuote(m_dir + "/n.pdf") + " " + noise, &out), 1);
    EXPECT_EQ(out, "quorilan-convert: " + m_dir + "/noise.tif: " + full);
    EXPECT_EQ(
        inspect::run(tool + " -f png -o " + inspect::shellQuote(m_dir + "/n.png") + " - < " + noise,
                     &out),
        1);
    EXPECT_EQ(out, "quorilan-convert: standard input: " + full);
    EXPECT_FALSE(exists("n.pdf"));
    EXPECT_FALSE(exists("n.png"));
    EXPECT_TRUE(fs::is_empty(m_dir + "/tmp"));
}

// Help and version are output too: a full device makes every tool fail.
TEST_F(ConvertTool, HelpToAFullDeviceFails) {
    for (const std::string& tool : {kTool, std::string(QUORILAN_TIFF2PDF)})
        for (const char* option : {"--help", "--version"})
            EXPECT_NE(inspect::run(inspect::shellQuote(tool) + " " + option + " >/dev/full"), 0)
                << tool << " " << option;
}

// Several inputs with -o make one document of all their pages, in order, each input's pages
// at its own size; a format of one picture refuses them; an input that fails writes nothing.
TEST_F(ConvertTool, SeveralInputsMakeOneDocument) {
    // a.tif: two pages of 16 x 12 at 72 dpi (16 x 12 points); c.tif: one of 32 x 24 at 288 dpi
    // (8 x 6 points).
    fixtures::Page big;
    big.width = 32;
    big.height = 24;
    big.xResolution = big.yResolution = 288;
    fixtures::writeTiff(m_dir + "/c.tif", {big});
    std::string out;
    ASSERT_EQ(run("-o {dir}/all.pdf {dir}/a.tif {dir}/c.tif {dir}/b.tif", &out), 0) << out;
    EXPECT_TRUE(inspect::qpdfCheck(m_dir + "/all.pdf"));
    std::string info;
    inspect::run("pdfinfo -f 1 -l 4 " + inspect::shellQuote(m_dir + "/all.pdf"), &info);
    EXPECT_NE(info.find("Pages:           4"), std::string::npos) << info;
    for (const char* size : {"Page    1 size:  16 x 12 pts", "Page    2 size:  16 x 12 pts",
                             "Page    3 size:  8 x 6 pts", "Page    4 size:  16 x 12 pts"})
        EXPECT_NE(info.find(size), std::string::npos) << size << "\n" << info;

    ASSERT_EQ(run("-o {dir}/all.tif {dir}/c.tif {dir}/b.tif", &out), 0) << out;
    std::string sizes;
    inspect::run("identify -format '%w %h,' " + inspect::shellQuote(m_dir + "/all.tif"), &sizes);
    EXPECT_EQ(sizes, "32 24,16 12,");

    EXPECT_EQ(run("-o {dir}/two.png {dir}/b.tif {dir}/c.tif", &out), 2);
    EXPECT_NE(out.find("-o takes one input for PNG"), std::string::npos) << out;
    EXPECT_EQ(run("-o {dir}/bad.pdf {dir}/b.tif {dir}/bad.png", &out), 1);
    EXPECT_NE(out.find("bad.png"), std::string::npos) << out;
    EXPECT_FALSE(exists("two.png"));
    EXPECT_FALSE(exists("bad.pdf"));
}

// --each-page writes every page to its own numbered file, one page each at that page's own size
// (read back by ImageMagick), in -d or beside the input; a name this run has already written
// is refused as without it, and the other pages are still written.
TEST_F(ConvertTool, EachPageToItsOwnNumberedFile) {
    fixtures::Page first, second, third;
    second.width = 20;
    second.height = 10;
    third.width = 8;
    third.height = 30;
    fs::create_directory(m_dir + "/in");
    fixtures::writeTiff(m_dir + "/in/scan.tif", {first, second, third});
    fixtures::writeTiff(m_dir + "/in/scan-2.tif", {first});
    fs::create_directory(m_dir + "/out");
    std::string out;
    // scan.tif's page 2 is out/scan-2.png, scan-2.tif's page 1 out/scan-2-1.png.
    EXPECT_EQ(run("--each-page -f png -d {dir}/out {dir}/in/scan.tif {dir}/in/scan-2.tif", &out),
              0);
    EXPECT_EQ(out, "") << out;
    const char* sizes[] = {"16 12 1", "20 10 1", "8 30 1"};
    for (int k = 0; k < 3; ++k) {
        const std::string file = m_dir + "/out/scan-" + std::to_string(k + 1) + ".png";
        std::string said;
        inspect::run("identify -format '%w %h %n\\n' " + inspect::shellQuote(file), &said);
        EXPECT_EQ(said, std::string(sizes[k]) + "\n") << file;
    }
    EXPECT_TRUE(exists("out/scan-2-1.png"));
    EXPECT_FALSE(exists("in/scan-1.png"));

    // A one-page input is numbered too; a second input of the same name is refused for the
    // page it would write again.
    fs::create_directory(m_dir + "/other");
    fixtures::writeTiff(m_dir + "/other/scan.tif", {second});
    EXPECT_EQ(run("--each-page -f jpg -d {dir}/out {dir}/in/scan-2.tif {dir}/other/scan.tif "
                  "{dir}/in/scan.tif",
                  &out),
              1);
    EXPECT_TRUE(exists("out/scan-2-1.jpg"));
    EXPECT_NE(out.find("in/scan.tif: page 1: the output " + m_dir +
                       "/out/scan-1.jpg has already been written by this run"),
              std::string::npos)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_TRUE(exists("out/scan-2.jpg"));
    EXPECT_TRUE(exists("out/scan-3.jpg"));
}

// - reads the input from standard input and, with -f, writes the output to standard output.
TEST_F(ConvertTool, StandardInputAndOutput) {
    std::string out;
    ASSERT_EQ(run("-f pdf -o - - < {dir}/b.tif > {dir}/piped.pdf", &out), 0) << out;
    EXPECT_TRUE(inspect::qpdfCheck(m_dir + "/piped.pdf"));
    ASSERT_EQ(run("-f png -o - {dir}/b.tif | cat > {dir}/piped.png", &out), 0) << out;
    EXPECT_EQ(inspect::readFile(m_dir + "/piped.png").substr(1, 3), "PNG");
    EXPECT_EQ(run("-o - {dir}/b.tif", &out), 2) << "no format to write";
    EXPECT_EQ(run("-f png -d {dir} - < {dir}/b.tif", &out), 2) << "no name under -d";
    EXPECT_EQ(run("-f pdf -o - - < {dir}/bad.png > {dir}/none.pdf", &out), 1);
    // Standard error goes to the same file here: the failure line, and no PDF.
    EXPECT_EQ(inspect::readFile(m_dir + "/none.pdf").find("%PDF"), std::string::npos);
}

} // namespace
