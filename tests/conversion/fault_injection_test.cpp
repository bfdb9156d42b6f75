// The command-line tools with their output where writing fails: a full disk, a file size
// limit, a read-only folder, a folder or a device at the output path, no writable temporary
// folder, and the process killed part-way. Each time the tool says so, a file that was at the
// output path before is intact, and no temporary file is left behind.
//
// A full disk and a read-only folder are real: a small tmpfs in a mount namespace of the test's
// own (unshare); where the machine allows no such namespace, those cases are skipped.
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace fs = std::filesystem;
using fixtures::Page;

namespace {

struct Tool {
    const char* name;
    const char* ext;
    std::string command; // {in} and {out} stand for the input and the output path
};

std::vector<Tool> tools() {
    const std::string convert = inspect::shellQuote(QUORILAN_CONVERT);
    return {
        {"tiff2pdf", "pdf", inspect::shellQuote(QUORILAN_TIFF2PDF) + " {in} {out}"},
        {"convert_bmp", "bmp", convert + " -o {out} {in}"},
        {"convert_jpg", "jpg", convert + " -q 100 -o {out} {in}"},
        {"convert_png", "png", convert + " -o {out} {in}"},
        {"convert_tif", "tif", convert + " -c lzw -o {out} {in}"},
        {"convert_pdf", "pdf", convert + " -o {out} {in}"},
    };
}

// FailsForPdf: both routes to a PDF need a temporary file; FailsForPipelinePdf: only the
// pipeline's, as the converter falls back to /tmp when TMPDIR names no folder.
enum class Expect { Fails, FailsForPdf, FailsForPipelinePdf };

struct Fault {
    const char* name;
    bool needsMount;
    std::string setup;  // shell lines run before the tool; $D is the output folder
    std::string prefix; // before the tool's command
    bool earlierFile;   // "earlier" is written at the output path first
    Expect expect;
    std::vector<std::string> says; // the tool's message holds one of these
};

std::vector<Fault> faults() {
    return {
        {"full_disk",
         true,
         "mount -t tmpfs -o size=16k quorilan \"$D\" || exit 99",
         "",
         true,
         Expect::Fails,
         {"No space left on device"}},
        {"file_size_limit",
         false,
         "trap '' XFSZ; ulimit -f 32",
         "",
         true,
         Expect::Fails,
         {"File too large"}},
        {"read_only_folder",
         true,
         "mount -t tmpfs quorilan \"$D\" || exit 99\nprintf earlier > \"$D/out.$E\"\n"
         "mount -o remount,ro \"$D\" || exit 99",
         "",
         false,
         Expect::Fails,
         {"Read-only file system"}},
        {"folder_at_output_path",
         false,
         "mkdir \"$D/out.$E\"",
         "",
         false,
         Expect::Fails,
         {"it is a directory"}},
        // A device is written into, not renamed over: the full device says why it failed.
        {"full_device_at_output_path",
         false,
         "ln -s /dev/full \"$D/out.$E\"",
         "",
         false,
         Expect::Fails,
         {"No space left on device"}},
        {"temporary_folder_read_only",
         true,
         "mkdir \"$D/../tmp\" && mount -t tmpfs -o ro quorilan \"$D/../tmp\" || exit 99",
         "TMPDIR=\"$D/../tmp\" ",
         true,
         Expect::FailsForPdf,
         {"temporary", "Read-only file system"}},
        {"temporary_folder_is_a_file",
         false,
         "printf x > \"$D/../tmpfile\"",
         "TMPDIR=\"$D/../tmpfile\" ",
         true,
         Expect::FailsForPipelinePdf,
         {"temporary"}},
    };
}

struct Case {
    Tool tool;
    Fault fault;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.tool.name << "/" << c.fault.name;
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Tool& t : tools())
        for (const Fault& f : faults())
            all.push_back({t, f});
    return all;
}

// Two pages: a fax page in strips (the converter rewrites it through a temporary file) and a
// page of noise, so that every output is far beyond 16 KB.
void writeInput(const std::string& path, uint32_t side) {
    auto noise = [](uint32_t x, uint32_t y, uint32_t s) -> uint32_t {
        uint32_t v = x * 73856093u ^ y * 19349663u ^ s * 83492791u;
        v ^= v >> 13;
        v *= 0x5bd1e995u;
        return (v ^ (v >> 15)) & 0xFF;
    };
    Page fax;
    fax.width = fax.height = side;
    fax.bitsPerSample = 1;
    fax.samplesPerPixel = 1;
    fax.photometric = PHOTOMETRIC_MINISWHITE;
    fax.compression = COMPRESSION_CCITTFAX4;
    fax.rowsPerStrip = 32;
    fax.sample = [noise](uint32_t x, uint32_t y, uint32_t) { return (noise(x, y, 0) >> 4) & 1; };
    Page colour;
    colour.width = colour.height = side;
    colour.sample = noise;
    fixtures::writeTiff(path, {fax, colour});
}

// The lines "key=value" a case script prints.
std::map<std::string, std::string> fields(const std::string& output) {
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < output.size()) {
        const size_t end = output.find('\n', at);
        const std::string line = output.substr(at, end == std::string::npos ? end : end - at);
        if (const size_t eq = line.find('='); eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
}

class Faults : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override { m_dir = fixtures::makeTempDir(); }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string m_dir;
};

TEST_P(Faults, ToolFailsAndKeepsTheEarlierFile) {
    const Tool& tool = GetParam().tool;
    const Fault& fault = GetParam().fault;
    const std::string input = m_dir + "/in.tif";
    writeInput(input, 600);
    const std::string out = "\"$D/out.$E\"";
    std::string command = replaced(tool.command, "{in}", inspect::shellQuote(input));
    command = replaced(command, "{out}", out);
    // Everything is looked at inside the script: a tmpfs vanishes with its namespace.
    const std::string script = "D=" + inspect::shellQuote(m_dir + "/out") + "; E=" + tool.ext +
                               "\nmkdir \"$D\"\n" + fault.setup + "\n" +
                               (fault.earlierFile ? "printf earlier > " + out + "\n" : "") +
                               fault.prefix + command + " 2> \"$D/../stderr\"\n" +
                               "echo \"status=$?\"\n"
                               "echo \"listing=$(ls -A \"$D\" | tr '\\n' ' ')\"\n"
                               "echo \"content=$(cat " +
                               out +
                               " 2>/dev/null | head -c 8)\"\n"
                               "echo \"device=$(test -c /dev/full && echo yes)\"\n";
    const std::string shell = "sh -c " + inspect::shellQuote(script);
    std::string output;
    const int status = inspect::run(fault.needsMount ? "unshare -rm " + shell : shell, &output);
    if (fault.needsMount && status != 0)
        GTEST_SKIP() << "no mount namespace to be had here: " << output;
    ASSERT_EQ(status, 0) << output;
    const auto f = fields(output);
    const std::string message = inspect::readFile(m_dir + "/stderr");
    const bool pdf = std::string(tool.ext) == "pdf";
    const bool fails = fault.expect == Expect::Fails ||
                       (fault.expect == Expect::FailsForPdf && pdf) ||
                       (fault.expect == Expect::FailsForPipelinePdf && pdf &&
                        std::string(tool.name) != "tiff2pdf");
    const std::string name = std::string("out.") + tool.ext;
    EXPECT_EQ(f.at("listing"), name + " ") << "nothing but the output path is left";
    EXPECT_EQ(f.at("device"), "yes");
    if (!fails) {
        EXPECT_EQ(f.at("status"), "0") << message;
        EXPECT_NE(f.at("content"), "earlier");
        return;
    }
    EXPECT_EQ(f.at("status"), "1") << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    bool explained = false;
    for (const std::string& text : fault.says)
        explained = explained || message.find(text) != std::string::npos;
    EXPECT_TRUE(explained) << message;
    if (fault.earlierFile) {
        EXPECT_EQ(f.at("content"), "earlier");
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, Faults, ::testing::ValuesIn(cases()), [](const auto& p) {
    return std::string(p.param.tool.name) + "_" + p.param.fault.name;
});

// Stopped while it writes: the earlier file of that name is untouched. Told to stop (TERM,
// INT), the tool removes its temporary files first; killed outright (KILL), it cannot, and its
// temporary file stays beside the earlier file.
TEST(Stopped, PartWayKeepsTheEarlierFile) {
    const std::string dir = fixtures::makeTempDir();
    const std::string input = dir + "/in.tif";
    writeInput(input, 4000);
    fs::create_directory(dir + "/tmp");
    for (const char* sig : {"KILL", "TERM"}) {
        for (const Tool& tool : tools()) {
            SCOPED_TRACE(std::string(sig) + " " + tool.name);
            const std::string out = dir + "/out." + tool.ext;
            std::string command = replaced(tool.command, "{in}", inspect::shellQuote(input));
            command = replaced(command, "{out}", inspect::shellQuote(out));
            // The file being written, beside the output under a short hidden name.
            const std::string temp = inspect::shellQuote(dir) + "/.quorilan-??????";
            // The signal comes once the temporary output file exists: the tool is then writing.
            const std::string script =
                "printf earlier > " + inspect::shellQuote(out) +
                "\nTMPDIR=" + inspect::shellQuote(dir + "/tmp") + " " + command +
                " 2>/dev/null &\npid=$!\n" + "for i in $(seq 4000); do\n  ls " + temp +
                " >/dev/null 2>&1 && break\n" + "  sleep 0.005\ndone\nls " + temp +
                " >/dev/null 2>&1 && echo writing=yes\n" + "kill -" + sig +
                " $pid; wait $pid; echo \"status=$?\"\n" + "echo \"left=$( (ls " + temp +
                "; ls -A " + inspect::shellQuote(dir + "/tmp") +
                ") 2>/dev/null | tr '\\n' ' ')\"\n";
            std::string output;
            ASSERT_EQ(inspect::run("sh -c " + inspect::shellQuote(script), &output), 0) << output;
            const auto f = fields(output);
            EXPECT_EQ(f.at("writing"), "yes") << "its temporary output file was there";
            EXPECT_EQ(inspect::readFile(out), "earlier");
            if (std::string(sig) == "KILL") {
                EXPECT_EQ(f.at("status"), "137");
                for (const auto& e : fs::directory_iterator(dir))
                    if (e.path().filename().string().rfind(".quorilan-", 0) == 0)
                        fs::remove(e.path());
                fs::remove_all(dir + "/tmp");
                fs::create_directory(dir + "/tmp");
            } else {
                EXPECT_EQ(f.at("status"), "143");
                EXPECT_EQ(f.at("left"), "") << "a stopped tool removes its temporary files";
            }
        }
    }
    fs::remove_all(dir);
}

} // namespace
