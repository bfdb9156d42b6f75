// Camera data (EXIF, GPS, XMP) through quorilan-convert, read back by exiftool: kept on every
// output that holds it, made to agree with pictures the JPEG reader turned upright, and left out
// with --strip. Fixtures are small pictures from ImageMagick tagged by exiftool as a camera tags
// them (with a thumbnail), and the same data as ImageMagick and exiftool store it in PNG and TIFF.
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kTool = QUORILAN_CONVERT;

// The tags the tests read, as exiftool prints them (-S: "Name: value"; # for numbers).
const char* const kTags =
    "-Make -Model -DateTimeOriginal -GPSLatitude# -GPSLongitude# -Copyright -XMP-dc:Creator "
    "-Orientation# -ExifImageWidth -ExifImageHeight -ImageWidth -ImageHeight -ThumbnailLength "
    "-ProfileDescription -XMP-tiff:Orientation#";

using Tags = std::map<std::string, std::string>;

Tags readTags(const std::string& file) {
    std::string out;
    inspect::run("exiftool -S " + std::string(kTags) + " " + inspect::shellQuote(file), &out);
    Tags tags;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(": ");
        if (colon != std::string::npos) tags[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return tags;
}

// Every camera tag exiftool finds in file, one a line: the EXIF, GPS, thumbnail and XMP
// directories, and the camera tags of the picture's own (a TIFF's own tags are EXIF's too).
std::string cameraGroups(const std::string& file) {
    std::string out;
    inspect::run("exiftool -S -ExifIFD:all -GPS:all -IFD1:all -XMP:all -Make -Model -Copyright "
                 "-Artist " +
                     inspect::shellQuote(file),
                 &out);
    return out;
}

bool tool(const std::string& command) {
    return inspect::run(command + " >/dev/null 2>&1") == 0;
}

class CameraData : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!tool("exiftool -ver") || !tool("convert -version")) return;
        s_dir = fixtures::makeTempDir();
        const std::string d = inspect::shellQuote(s_dir);
        const std::string tags =
            " -Make=TestMaker -Model=TM-1 '-DateTimeOriginal=2024:05:06 07:08:09'"
            " -GPSLatitude=48.8584 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E"
            " '-Copyright=(c) Ana Example' '-XMP-dc:Creator=Ana Example'"
            " -ExifImageWidth=64 -ExifImageHeight=48 -XMP-tiff:Orientation#=1"
            " '-ThumbnailImage<=" +
            s_dir +
            "/thumb.jpg'"
            " '-ICC_Profile<=/usr/share/color/icc/colord/sRGB.icc'";
        const std::string commands[] = {
            "convert -size 16x12 xc:gray thumb.jpg",
            "convert -size 64x48 gradient:red-blue -quality 95 upright.jpg",
            "exiftool -q -overwrite_original" + tags + " upright.jpg",
            // The same picture as a camera held sideways stores it: turned by orientation 6.
            "cp upright.jpg turned.jpg && exiftool -q -overwrite_original -Orientation#=6 "
            "-XMP-tiff:Orientation#=6 turned.jpg",
            // ImageMagick's PNG keeps the data in eXIf after the image data and the XMP as a raw
            // profile text; exiftool's in eXIf and iTXt; exiftool's TIFF in the EXIF and GPS
            // directories, IFD0 and tag 700.
            "convert upright.jpg magick.png",
            "convert -size 64x48 gradient:red-blue plain.png && convert plain.png plain.tif",
            "cp plain.png exiftool.png && exiftool -q -overwrite_original -tagsfromfile "
            "upright.jpg -all:all exiftool.png",
            "cp plain.tif exiftool.tif && exiftool -q -overwrite_original -tagsfromfile "
            "upright.jpg -all:all exiftool.tif",
        };
        for (const std::string& command : commands)
            if (!tool("cd " + d + " && " + command)) {
                s_failed = command;
                break;
            }
    }
    static void TearDownTestSuite() {
        if (!s_dir.empty()) fs::remove_all(s_dir);
    }
    void SetUp() override {
        if (s_dir.empty()) GTEST_SKIP() << "exiftool or ImageMagick is missing";
        ASSERT_EQ(s_failed, "") << "the fixture could not be made";
    }
    // Runs the tool; its exit status, its messages in *out.
    static int convert(const std::string& args, std::string* out = nullptr) {
        return inspect::run(inspect::shellQuote(kTool) + " " + args, out);
    }
    static std::string file(const std::string& name) { return s_dir + "/" + name; }

    static std::string s_dir;
    static std::string s_failed; // the command that failed to make the fixtures
};

std::string CameraData::s_dir;
std::string CameraData::s_failed;

struct KeptCase {
    const char* source;
    const char* output;
    bool thumbnail; // a thumbnail still matches the written picture and is kept
};

void PrintTo(const KeptCase& c, std::ostream* os) {
    *os << c.source << " -> " << c.output;
}

class CameraDataKept : public CameraData, public ::testing::WithParamInterface<KeptCase> {};

// Every output that holds camera data keeps the camera's values, from every source that has
// them; sizes stated in the data are the written picture's.
TEST_P(CameraDataKept, ValuesSurvive) {
    const KeptCase& c = GetParam();
    const std::string out = file(std::string("kept-") + c.source + "." + c.output);
    std::string messages;
    ASSERT_EQ(convert("-o " + inspect::shellQuote(out) + " " + inspect::shellQuote(file(c.source)),
                      &messages),
              0)
        << messages;
    EXPECT_EQ(messages, "");
    Tags t = readTags(out);
    EXPECT_EQ(t["Make"], "TestMaker");
    EXPECT_EQ(t["Model"], "TM-1");
    EXPECT_EQ(t["DateTimeOriginal"], "2024:05:06 07:08:09");
    EXPECT_NEAR(std::atof(t["GPSLatitude"].c_str()), 48.8584, 1e-4);
    EXPECT_NEAR(std::atof(t["GPSLongitude"].c_str()), 2.2945, 1e-4);
    EXPECT_EQ(t["Copyright"], "(c) Ana Example");
    EXPECT_EQ(t["Creator"], "Ana Example");
    // A TIFF states its size in its own tags only, as EXIF asks.
    const bool tiff = std::string(c.output) == "tif";
    EXPECT_EQ(t["ExifImageWidth"], tiff ? "" : "64");
    EXPECT_EQ(t["ExifImageHeight"], tiff ? "" : "48");
    EXPECT_EQ(t.count("ThumbnailLength") != 0, c.thumbnail);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, CameraDataKept,
    ::testing::Values(KeptCase{"upright.jpg", "jpg", true}, KeptCase{"upright.jpg", "png", true},
                      KeptCase{"upright.jpg", "tif", false}, KeptCase{"magick.png", "jpg", true},
                      KeptCase{"exiftool.png", "jpg", true}, KeptCase{"exiftool.tif", "jpg", false},
                      KeptCase{"exiftool.tif", "png", false},
                      KeptCase{"exiftool.tif", "tif", false}));

// A JPEG the reader turned upright: the kept data says orientation 1 and the turned size, in
// EXIF and XMP, and the thumbnail of the unturned picture is gone.
TEST_F(CameraData, TurnedPictureSaysSo) {
    for (const char* ext : {"jpg", "png", "tif"}) {
        SCOPED_TRACE(ext);
        const std::string out = file(std::string("turned-out.") + ext);
        ASSERT_EQ(convert("-o " + inspect::shellQuote(out) + " " +
                          inspect::shellQuote(file("turned.jpg"))),
                  0);
        Tags t = readTags(out);
        EXPECT_EQ(t["ImageWidth"], "48");
        EXPECT_EQ(t["ImageHeight"], "64");
        EXPECT_TRUE(t["Orientation"] == "1" || t.count("Orientation") == 0) << t["Orientation"];
        if (std::string(ext) != "tif") {
            EXPECT_EQ(t["ExifImageWidth"], "48");
            EXPECT_EQ(t["ExifImageHeight"], "64");
        }
        EXPECT_EQ(t.count("ThumbnailLength"), 0u);
        EXPECT_EQ(t["Make"], "TestMaker");
        // exiftool -S prints the XMP orientation under the same name when the EXIF one is
        // absent; read it alone.
        std::string xmp;
        inspect::run("exiftool -s3 -XMP-tiff:Orientation# " + inspect::shellQuote(out), &xmp);
        EXPECT_EQ(xmp, "1\n");
    }
}

// --strip leaves no EXIF, GPS or XMP in any output, and keeps the colour profile exactly when
// the same conversion without it does.
TEST_F(CameraData, StripLeavesNoCameraData) {
    for (const char* source : {"upright.jpg", "magick.png", "exiftool.tif"}) {
        for (const char* ext : {"jpg", "png", "tif"}) {
            SCOPED_TRACE(std::string(source) + " -> " + ext);
            const std::string kept = file(std::string("unstripped-") + source + "." + ext);
            const std::string stripped = file(std::string("stripped-") + source + "." + ext);
            const std::string in = inspect::shellQuote(file(source));
            ASSERT_EQ(convert("-o " + inspect::shellQuote(kept) + " " + in), 0);
            ASSERT_EQ(convert("--strip -o " + inspect::shellQuote(stripped) + " " + in), 0);
            EXPECT_NE(cameraGroups(kept), "");
            EXPECT_EQ(cameraGroups(stripped), "");
            EXPECT_EQ(readTags(stripped)["ProfileDescription"],
                      readTags(kept)["ProfileDescription"]);
        }
    }
}

// A damaged EXIF block (its first directory points past its end) is left out with a warning
// that names it; the picture is converted.
TEST_F(CameraData, DamagedExifIsLeftOutWithAWarning) {
    std::ifstream in(file("upright.jpg"), std::ios::binary);
    std::vector<char> jpeg((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(jpeg.size(), 4u);
    const char segment[] = {'\xFF', '\xE1', 0,  18, 'E', 'x', 'i', 'f',    0, 0,
                            'I',    'I',    42, 0,  0,   0,   0,   '\x7F', 0, 0};
    // Before every other segment, so that it is the first EXIF block.
    jpeg.insert(jpeg.begin() + 2, segment, segment + sizeof segment);
    const std::string damaged = file("damaged.jpg");
    std::ofstream(damaged, std::ios::binary).write(jpeg.data(), std::streamsize(jpeg.size()));
    for (const char* ext : {"jpg", "png"}) {
        const std::string out = file(std::string("damaged-out.") + ext);
        std::string messages;
        EXPECT_EQ(convert("-o " + inspect::shellQuote(out) + " " + inspect::shellQuote(damaged),
                          &messages),
                  0);
        EXPECT_NE(messages.find("EXIF data is damaged"), std::string::npos) << messages;
        EXPECT_EQ(readTags(out).count("Make"), 0u);
    }
}

// EXIF data larger than a JPEG segment holds is left out of a JPEG with a warning, and kept
// in a PNG.
TEST_F(CameraData, TooLargeForAJpegIsSaid) {
    const std::string big = file("big.png");
    ASSERT_TRUE(tool("cp " + inspect::shellQuote(file("plain.png")) + " " +
                     inspect::shellQuote(big) +
                     " && exiftool -q -overwrite_original -Make=TestMaker \"-UserComment=" +
                     std::string(70000, 'a') + "\" " + inspect::shellQuote(big)));
    std::string messages;
    ASSERT_EQ(convert("-o " + inspect::shellQuote(file("big.jpg")) + " " + inspect::shellQuote(big),
                      &messages),
              0);
    EXPECT_NE(messages.find("more than a JPEG holds"), std::string::npos) << messages;
    EXPECT_EQ(readTags(file("big.jpg")).count("Make"), 0u);
    ASSERT_EQ(
        convert("-o " + inspect::shellQuote(file("big-out.png")) + " " + inspect::shellQuote(big)),
        0);
    EXPECT_EQ(readTags(file("big-out.png"))["Make"], "TestMaker");
}

} // namespace
