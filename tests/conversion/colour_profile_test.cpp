// Colour profiles through quorilan-convert: pictures from other writers tagged with wide-gamut
// profiles keep them where the output can carry them (exiftool reads the profile back) and look
// the same once colour-managed (ImageMagick with lcms2 turns source and output to sRGB);
// where the output cannot carry one, the pixels are turned to sRGB and no profile is written.
#include "support/magick.h"
#include "support/pdf_inspect.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

namespace {

const std::string kTool = QUORILAN_CONVERT;
const std::string kIcc = "/usr/share/color/icc/";
const std::string kAdobe = kIcc + "colord/AdobeRGB1998.icc";
const std::string kEci = kIcc + "colord/ECI-RGBv2.icc";
const std::string kSrgb = kIcc + "colord/sRGB.icc";
const std::string kGrey = kIcc + "Gray.icc";
const std::string kCmyk = kIcc + "ghostscript/default_cmyk.icc";

using inspect::shellQuote;

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The picture as ImageMagick shows it colour-managed: turned to sRGB through its own profile
// (untagged pictures are taken as sRGB), 8-bit RGB.
std::string managed(const std::string& path) {
    std::string rgb;
    if (inspect::run("(convert " + shellQuote(path + "[0]") + " -profile " + shellQuote(kSrgb) +
                         " -depth 8 rgb:- 2>/dev/null)",
                     &rgb) != 0)
        return {};
    return rgb;
}

// The picture's samples as stored, 8-bit RGB, whatever its profile says.
std::string stored(const std::string& path) {
    std::string rgb;
    if (inspect::run("(convert " + shellQuote(path + "[0]") + " +profile '*' -depth 8 rgb:- " +
                         "2>/dev/null)",
                     &rgb) != 0)
        return {};
    return rgb;
}

double psnr(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
        sum += d * d;
    }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

// The output's ICC profile as exiftool extracts it; empty when it has none.
std::string embeddedProfile(const std::string& path) {
    std::string bytes;
    // In a subshell: the runner adds the command's errors to its output.
    inspect::run("(exiftool -q -b -icc_profile " + shellQuote(path) + " 2>/dev/null)", &bytes);
    return bytes;
}

bool exiftoolAvailable() {
    return inspect::run("exiftool -ver >/dev/null 2>&1") == 0;
}

class ColourProfiles : public test_support::MagickFolderTest {
  protected:
    void SetUp() override {
        MagickFolderTest::SetUp();
        if (IsSkipped()) return;
        if (!exiftoolAvailable()) GTEST_SKIP() << "exiftool is not installed";
        // Saturated corners, so that a profile dropped or applied twice shows.
        ASSERT_EQ(inspect::run("convert -size 96x64 xc: -sparse-color Bilinear "
                               "'0,0 red 95,0 lime 0,63 blue 95,63 yellow' " +
                               shellQuote(m_dir + "/base.png")),
                  0);
    }
    // The base picture written as name by ImageMagick with options, its values then declared
    // to be in profile (assigned by exiftool, not converted).
    std::string tagged(const std::string& name, const std::string& profile,
                       const std::string& options = "") {
        const std::string path = m_dir + "/" + name;
        EXPECT_EQ(inspect::run("convert " + shellQuote(m_dir + "/base.png") + " " + options + " " +
                               shellQuote(path)),
                  0);
        EXPECT_EQ(inspect::run("exiftool -q -overwrite_original " +
                               shellQuote("-icc_profile<=" + profile) + " " + shellQuote(path)),
                  0);
        return path;
    }
    int convert(const std::string& args, const std::string& out, const std::string& in,
                std::string* said = nullptr) {
        return inspect::run(shellQuote(kTool) + " " + args + " -o " + shellQuote(out) + " " +
                                shellQuote(in) + " 2>&1",
                            said);
    }
};

// A profile 150000 bytes long (three JPEG markers): AdobeRGB with unused bytes after its tags,
// its header's size saying so.
std::string paddedProfile(const std::string& dir) {
    std::string icc = inspect::readFile(kAdobe);
    icc.resize(150000, '\0');
    for (int i = 0; i < 4; ++i)
        icc[static_cast<std::size_t>(i)] = static_cast<char>(icc.size() >> (24 - 8 * i));
    writeFile(dir + "/padded.icc", icc);
    return dir + "/padded.icc";
}

struct OutputCase {
    const char* name;
    const char* source;  // adobe.jpg, eci.png, adobe.tif, padded.jpg, grey.png
    const char* options; // the tool's
    const char* output;  // file name; its extension names the format
    bool keeps;          // the output carries the source's profile, byte for byte
    bool grey;           // the output is the grey of the sRGB rendering
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileOutputs : public ColourProfiles, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(ProfileOutputs, KeptOrTurnedToSrgb) {
    const OutputCase& c = GetParam();
    const std::string source = c.source;
    std::string profile;
    if (source == "adobe.jpg") profile = kAdobe;
    if (source == "eci.png") profile = kEci;
    if (source == "adobe.tif") profile = kAdobe;
    if (source == "padded.jpg") profile = paddedProfile(m_dir);
    if (source == "grey.png") profile = kGrey;
    const std::string in = tagged(source, profile,
                                  source == "grey.png"       ? "-colorspace gray -type grayscale"
                                  : source.ends_with(".jpg") ? "-quality 95"
                                  : source.ends_with(".tif") ? "-compress lzw"
                                                             : "");
    ASSERT_EQ(embeddedProfile(in), inspect::readFile(profile)) << "the fixture";
    const std::string out = m_dir + "/" + c.output;
    std::string said;
    const bool jpeg = std::string(c.output).ends_with(".jpg");
    ASSERT_EQ(convert(std::string(c.options) + (jpeg ? " -q 90" : ""), out, in, &said), 0) << said;
    EXPECT_EQ(said, "");

    EXPECT_EQ(embeddedProfile(out), c.keeps ? inspect::readFile(profile) : "");
    std::string expected = managed(in);
    ASSERT_FALSE(expected.empty());
    if (c.grey)
        for (std::size_t i = 0; i + 2 < expected.size(); i += 3)
            expected[i] = expected[i + 1] = expected[i + 2] =
                static_cast<char>(static_cast<unsigned char>(expected[i + 1]) * 0.59 +
                                  static_cast<unsigned char>(expected[i]) * 0.3 +
                                  static_cast<unsigned char>(expected[i + 2]) * 0.11);
    const double ours = psnr(managed(out), expected);
    if (jpeg) {
        // Lossy: as close as ImageMagick's own JPEG of the same quality, which keeps the
        // profile too.
        const std::string theirs = m_dir + "/theirs.jpg";
        ASSERT_EQ(inspect::run("convert " + shellQuote(in) + " -quality 90 " + shellQuote(theirs)),
                  0);
        // Beyond 45 dB what is left is rounding (ImageMagick writes a grey picture as a grey
        // JPEG, we in colour).
        EXPECT_GE(ours, std::min(psnr(managed(theirs), expected) - 1.0, 45.0));
    } else {
        EXPECT_GE(ours, 38.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ProfileOutputs,
    ::testing::Values(OutputCase{"jpeg_to_png", "adobe.jpg", "", "out.png", true, false},
                      OutputCase{"jpeg_to_jpeg", "adobe.jpg", "", "out.jpg", true, false},
                      OutputCase{"jpeg_to_tiff", "adobe.jpg", "", "out.tif", true, false},
                      OutputCase{"jpeg_to_bmp", "adobe.jpg", "", "out.bmp", false, false},
                      OutputCase{"jpeg_to_grey_png", "adobe.jpg", "-g", "out.png", false, true},
                      OutputCase{"png_to_jpeg", "eci.png", "", "out.jpg", true, false},
                      OutputCase{"png_to_tiff", "eci.png", "", "out.tif", true, false},
                      OutputCase{"png_to_grey_tiff", "eci.png", "-g", "out.tif", false, true},
                      OutputCase{"tiff_to_png", "adobe.tif", "", "out.png", true, false},
                      OutputCase{"tiff_to_bmp", "adobe.tif", "", "out.bmp", false, false},
                      OutputCase{"three_chunks_to_jpeg", "padded.jpg", "", "out.jpg", true, false},
                      OutputCase{"three_chunks_to_png", "padded.jpg", "", "out.png", true, false},
                      // Encoders write colour samples: a grey profile goes with grey pixels only.
                      OutputCase{"grey_profile_to_png", "grey.png", "", "out.png", false, false},
                      OutputCase{"grey_profile_to_jpeg", "grey.png", "", "out.jpg", false, false}),
    [](const auto& p) { return std::string(p.param.name); });

// Several pictures into one TIFF: every page with its own profile, or none, as tiffinfo reads
// each directory.
TEST_F(ColourProfiles, EveryTiffPageWithItsOwnProfile) {
    const std::string adobe = tagged("adobe.jpg", kAdobe, "-quality 95");
    const std::string eci = tagged("eci.png", kEci);
    const std::string out = m_dir + "/out.tif";
    std::string said;
    ASSERT_EQ(inspect::run(shellQuote(kTool) + " -o " + shellQuote(out) + " " + shellQuote(adobe) +
                               " " + shellQuote(m_dir + "/base.png") + " " + shellQuote(eci),
                           &said),
              0)
        << said;
    std::string info;
    inspect::run("tiffinfo " + shellQuote(out), &info);
    std::vector<std::string> sizes;
    const std::string directory = "=== TIFF directory", icc = "ICC Profile: <present>, ";
    for (std::size_t at = info.find(directory); at != std::string::npos;) {
        const std::size_t next = info.find(directory, at + 1);
        const std::size_t tag = info.find(icc, at);
        sizes.push_back(
            tag < next
                ? info.substr(tag + icc.size(), info.find(' ', tag + icc.size()) - tag - icc.size())
                : "");
        at = next;
    }
    EXPECT_EQ(sizes, (std::vector<std::string>{std::to_string(inspect::readFile(kAdobe).size()), "",
                                               std::to_string(inspect::readFile(kEci).size())}))
        << info;
}

// Pixels that differ between two pictures of the same size as ImageMagick decodes them; -1
// when either cannot be decoded or the sizes differ.
long differing(const std::string& a, const std::string& b) {
    std::uint32_t wa = 0, ha = 0, wb = 0, hb = 0;
    std::vector<std::uint8_t> pa, pb;
    if (!test_support::magickDecode(a, wa, ha, pa) || !test_support::magickDecode(b, wb, hb, pb) ||
        wa != wb || ha != hb)
        return -1;
    long n = 0;
    for (std::size_t i = 0; i < pa.size(); i += 4)
        n += std::memcmp(&pa[i], &pb[i], 3) != 0 ? 1 : 0;
    return n;
}

// The 1-bit threshold works on what the picture looks like: a grey ramp in ECI RGB v2 (whose
// mid-tones are lighter than sRGB's) turns black and white where its sRGB rendering does, and
// no profile goes with it.
TEST_F(ColourProfiles, BilevelThresholdOfTheSrgbRendering) {
    const std::string ramp = m_dir + "/ramp.png";
    ASSERT_EQ(inspect::run("convert -size 64x96 gradient:black-white -rotate 90 PNG24:" +
                           shellQuote(ramp)),
              0);
    const std::string in = m_dir + "/eci.png", rendered = m_dir + "/srgb.png";
    ASSERT_EQ(inspect::run("cp " + shellQuote(ramp) + " " + shellQuote(in) +
                           " && exiftool -q -q -overwrite_original " +
                           shellQuote("-icc_profile<=" + kEci) + " " + shellQuote(in)),
              0);
    ASSERT_EQ(inspect::run("convert " + shellQuote(in) + " -profile " + shellQuote(kSrgb) +
                           " +profile '*' PNG24:" + shellQuote(rendered)),
              0);
    std::string said;
    const std::string ours = m_dir + "/ours.tif", expected = m_dir + "/expected.tif",
                      unmanaged = m_dir + "/unmanaged.tif";
    ASSERT_EQ(convert("-c ccitt4", ours, in, &said), 0) << said;
    EXPECT_EQ(said, "");
    ASSERT_EQ(convert("-c ccitt4", expected, rendered, &said), 0) << said;
    ASSERT_EQ(convert("-c ccitt4", unmanaged, ramp, &said), 0) << said;
    EXPECT_EQ(embeddedProfile(ours), "");
    // A level either way at the threshold moves at most one column of 64 pixels; reading the
    // values as sRGB moves about three.
    const long off = differing(ours, expected), unmanagedOff = differing(ours, unmanaged);
    EXPECT_GE(off, 0);
    EXPECT_LE(off, 64);
    EXPECT_GT(unmanagedOff, 2 * off + 64);
}

// CMYK pictures with their profile (three JPEG markers of it) are turned to colour through the
// profile, as ImageMagick turns them, not by the plain formula.
class CmykThroughProfile : public ColourProfiles,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(CmykThroughProfile, AsImageMagickTurnsIt) {
    const std::string in = m_dir + "/cmyk." + GetParam();
    ASSERT_EQ(inspect::run("convert " + shellQuote(m_dir + "/base.png") + " -profile " +
                           shellQuote(kSrgb) + " -profile " + shellQuote(kCmyk) +
                           " -depth 8 -quality 95 " + shellQuote(in)),
              0);
    ASSERT_EQ(test_support::magickIdentify(in, "%[colorspace]"), "CMYK");
    ASSERT_EQ(embeddedProfile(in), inspect::readFile(kCmyk));
    const std::string out = m_dir + "/out.png";
    std::string said;
    ASSERT_EQ(convert("", out, in, &said), 0) << said;
    EXPECT_EQ(said, "");
    EXPECT_EQ(embeddedProfile(out), "");
    EXPECT_GE(psnr(managed(out), managed(in)), 38.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, CmykThroughProfile, ::testing::Values("jpg", "tif"));

// A profile whose chunks do not add up is not used, and the conversion says so; the picture is
// still written.
TEST_F(ColourProfiles, BrokenChunkSetWarnsAndKeepsThePicture) {
    const std::string in = tagged("padded.jpg", paddedProfile(m_dir), "-quality 95");
    std::string bytes = inspect::readFile(in);
    // Drop the second of the three ICC_PROFILE markers.
    std::size_t at = 0;
    for (int seen = 0; seen < 2; ++seen)
        at = bytes.find("ICC_PROFILE", at + 1);
    ASSERT_NE(at, std::string::npos);
    const std::size_t marker = at - 4;
    const std::size_t length = static_cast<unsigned char>(bytes[marker + 2]) << 8 |
                               static_cast<unsigned char>(bytes[marker + 3]);
    bytes.erase(marker, length + 2);
    writeFile(in, bytes);
    const std::string out = m_dir + "/out.png";
    std::string said;
    ASSERT_EQ(convert("", out, in, &said), 0) << said;
    EXPECT_NE(said.find("colour profile"), std::string::npos) << said;
    EXPECT_EQ(embeddedProfile(out), "");
}

// Profiles that other writers embed and libpng refuses to write as they are: the HP/Microsoft
// sRGB profile of 1998 (libpng: "known incorrect sRGB profile"), and a profile whose header names
// a PCS illuminant one step of its last digit away from D50, as wide-gamut test pictures carry.
std::string unusualProfile(const std::string& name, const std::string& dir) {
    if (name == "hp_srgb")
        return std::string(QUORILAN_TEST_DATA) + "/profiles/hp-microsoft-srgb-1998.icc";
    std::string icc = inspect::readFile(kAdobe);
    if (name == "illuminant_not_d50") {
        icc[0x4F] = static_cast<char>(icc[0x4F] - 1); // Z of the illuminant: 0xd32d becomes 0xd32c
    } else {
        // Four bytes more than its header says: lcms2 reads it, libpng refuses it whatever is
        // asked of it.
        icc.append(4, '\0');
    }
    writeFile(dir + "/" + name + ".icc", icc);
    return dir + "/" + name + ".icc";
}

struct UnusualCase {
    const char* profile; // unusualProfile()
    const char* output;  // file name; its extension names the format
};

void PrintTo(const UnusualCase& c, std::ostream* os) {
    *os << c.profile << "_to_" << c.output;
}

class UnusualProfiles : public ColourProfiles, public ::testing::WithParamInterface<UnusualCase> {};

// Every output is written; the profile goes with the pixels wherever the format carries one (a
// PDF as the page's ICC-based colours), and the picture looks as the source does colour-managed.
TEST_P(UnusualProfiles, NeverCostThePicture) {
    const UnusualCase& c = GetParam();
    const std::string profile = unusualProfile(c.profile, m_dir);
    // In a PNG as other writers put them, the last in a TIFF, whose tag keeps any bytes.
    const bool longer = std::string(c.profile) == "longer_than_its_header";
    const std::string in =
        longer ? tagged("in.tif", profile, "-compress lzw") : tagged("in.png", profile);
    ASSERT_EQ(embeddedProfile(in), inspect::readFile(profile)) << "the fixture";
    const std::string out = m_dir + "/" + c.output;
    std::string said;
    ASSERT_EQ(convert("-q 95", out, in, &said), 0) << said;
    const std::string output = c.output;
    if (output.ends_with(".pdf")) {
        EXPECT_EQ(said, "");
        std::string objects;
        inspect::run("qpdf --qdf --object-streams=disable " + shellQuote(out) +
                         " - | grep -a -c '/ICCBased'",
                     &objects);
        EXPECT_EQ(objects, "1\n");
        const inspect::Raster shown = inspect::renderManaged(out, 1, 96);
        const inspect::Raster expected = inspect::magickSrgb(in);
        ASSERT_EQ(shown.width, expected.width);
        EXPECT_GE(inspect::psnr(shown, expected), 32.0);
        return;
    }
    const bool refused = longer && output == "out.png";
    if (refused) {
        // Turned to sRGB, and said.
        EXPECT_NE(said.find("turned to sRGB"), std::string::npos) << said;
        EXPECT_EQ(embeddedProfile(out), "");
    } else {
        EXPECT_EQ(said, "");
        EXPECT_EQ(embeddedProfile(out), inspect::readFile(profile));
    }
    const bool lossy = !output.ends_with(".png") && !output.ends_with(".tif");
    if (output.ends_with(".avif")) {
        // ImageMagick leaves an AVIF's profile unused (and avifdec cannot write these profiles
        // into a PNG): the samples are compared as stored, beside the same profile.
        EXPECT_GE(psnr(stored(out), stored(in)), 30.0);
        return;
    }
    EXPECT_GE(psnr(managed(out), managed(in)), lossy ? 30.0 : 38.0);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, UnusualProfiles, ::testing::ValuesIn([] {
        std::vector<UnusualCase> cases;
        for (const char* profile : {"hp_srgb", "illuminant_not_d50", "longer_than_its_header"})
            for (const char* output :
                 {"out.png", "out.jpg", "out.tif", "out.webp", "out.avif", "out.pdf"})
                cases.push_back({profile, output});
        return cases;
    }()),
    [](const auto& p) {
        std::string name = std::string(p.param.profile) + "_to_" + p.param.output;
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

} // namespace

// Into a PDF the profile goes as the page's ICC-based colour space, whether the page is a
// JPEG's own stream or drawn: Ghostscript, which draws through it, shows what ImageMagick shows
// colour-managed.
class PdfProfiles : public ColourProfiles, public ::testing::WithParamInterface<const char*> {};

TEST_P(PdfProfiles, DrawnThroughTheProfile) {
    const std::string source = GetParam();
    const std::string in =
        source.ends_with(".jpg") ? tagged(source, kAdobe, "-quality 95") : tagged(source, kEci);
    const std::string out = m_dir + "/out.pdf";
    std::string said;
    ASSERT_EQ(convert("", out, in, &said), 0) << said;
    EXPECT_EQ(said, "");
    std::string objects;
    inspect::run("qpdf --qdf --object-streams=disable " + shellQuote(out) + " - | grep -a -c " +
                     "'/ICCBased'",
                 &objects);
    EXPECT_EQ(objects, "1\n");
    const inspect::Raster shown = inspect::renderManaged(out, 1, 96);
    const inspect::Raster expected = inspect::magickSrgb(in);
    ASSERT_EQ(shown.width, expected.width);
    EXPECT_GE(inspect::psnr(shown, expected), 38.0);
}

INSTANTIATE_TEST_SUITE_P(Sources, PdfProfiles, ::testing::Values("adobe.jpg", "eci.png"),
                         [](const auto& p) {
                             std::string name = p.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });
