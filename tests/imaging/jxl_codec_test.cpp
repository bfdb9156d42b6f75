// JPEG XL decoding of files made by cjxl (from pictures ImageMagick makes), checked against
// djxl's decoding of the same file as ImageMagick reads it: every kind of sample, grey, alpha, a
// recompressed JPEG, an animation, the file's orientation, its colour profile and camera data,
// the limits and damaged files.
#include "codec.h"
#include "colour_transform.h"
#include "imaging/colour_profile.h"
#include "imaging/formats.h"
#include "support/codec_testing.h"
#include "support/magick.h"
#include "support/pdf_inspect.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace imaging;
using namespace codec_testing;

namespace {

bool jxlToolsAvailable() {
    return inspect::run("cjxl --version") == 0 && inspect::run("djxl --version") == 0;
}

std::string q(const std::string& path) {
    return "'" + path + "'";
}

class JxlTest : public test_support::MagickFolderTest {
  protected:
    void SetUp() override {
        MagickFolderTest::SetUp();
        if (IsSkipped()) return;
        if (!jxlToolsAvailable()) GTEST_SKIP() << "cjxl and djxl are not installed";
    }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    // Runs a shell command in the test's folder; fails the test when it fails.
    void sh(const std::string& command) {
        std::string out;
        ASSERT_EQ(inspect::run("cd " + q(m_dir) + " && " + command, &out), 0) << command << "\n"
                                                                              << out;
    }
    // djxl's decoding of file, as ImageMagick reads it: 16-bit samples reduced to 8 with
    // rounding (ImageMagick's own reduction truncates).
    std::vector<std::uint32_t> reference(const std::string& file, const char* ext = "png") {
        const std::string out = path(std::string("reference.") + ext);
        sh("djxl " + q(path(file)) + " " + q(out));
        std::string raw;
        EXPECT_EQ(inspect::run(
                      "{ convert " + q(out) + " -depth 16 -endian LSB rgba:- 2>/dev/null; }", &raw),
                  0);
        std::vector<std::uint8_t> rgba;
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
            const unsigned v = std::uint8_t(raw[i]) | std::uint8_t(raw[i + 1]) << 8;
            rgba.push_back(static_cast<std::uint8_t>((v * 255 + 32767) / 65535));
        }
        return fromRgba(rgba);
    }
};

// Peak signal-to-noise ratio over the colour samples of two ARGB pictures, in dB.
double psnr(const PixelBuffer& got, const std::vector<std::uint32_t>& want) {
    if (std::size_t{got.width} * got.height != want.size()) return -1;
    double sum = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
        for (int shift = 0; shift < 24; shift += 8) {
            const double d = double(got.argb[i] >> shift & 0xFF) - double(want[i] >> shift & 0xFF);
            sum += d * d;
        }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / (3.0 * double(want.size()))));
}

struct Kind {
    const char* name;
    const char* make; // shell commands that write in.jxl
    bool exact;       // lossless: every pixel equal to djxl's; otherwise PSNR >= 45 dB
    const char* referenceExt = "png";
};

void PrintTo(const Kind& k, std::ostream* os) {
    *os << k.name;
}

class JxlKinds : public JxlTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(JxlKinds, PixelsMatchTheReferenceDecoder) {
    const Kind& k = GetParam();
    sh(k.make);
    const std::string head = readBytes(path("in.jxl")).substr(0, 16);
    const FormatInfo* format =
        sniffFormat(reinterpret_cast<const unsigned char*>(head.data()), head.size());
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->format, ImageFormat::Jxl);
    const Decoded d = decodeWith(openJxl, path("in.jxl"));
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    EXPECT_TRUE(d.pixels.warning.empty()) << d.pixels.warning;
    const std::vector<std::uint32_t> want = reference("in.jxl", k.referenceExt);
    if (k.exact)
        EXPECT_EQ(firstMismatch(d.pixels, want), "");
    else
        EXPECT_GE(psnr(d.pixels, want), 45.0);
    // Files made from untagged pictures are sRGB: no profile, as the other readers give.
    EXPECT_EQ(d.info.iccProfile, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cjxl, JxlKinds,
    ::testing::Values(
        Kind{"rgb8_lossless", "convert rose: a.png && cjxl a.png in.jxl -d 0", true},
        Kind{"rgb8_lossy", "convert rose: -resize 300% a.png && cjxl a.png in.jxl -d 1", false},
        Kind{"rgb16_lossless",
             "convert -size 300x20 gradient:red-blue -depth 16 a.png && cjxl a.png in.jxl -d 0",
             true},
        Kind{"float",
             "convert rose: -define quantum:format=floating-point -depth 32 a.pfm && "
             "cjxl a.pfm in.jxl -d 0",
             true, "pfm"},
        Kind{"grey", "convert rose: -colorspace gray a.png && cjxl a.png in.jxl -d 0", true},
        Kind{"grey_alpha",
             "convert rose: -colorspace gray \\( +clone -negate \\) -alpha off -compose "
             "CopyOpacity -composite a.png && cjxl a.png in.jxl -d 0",
             true},
        Kind{"rgba_lossless",
             "convert rose: \\( +clone -colorspace gray \\) -alpha off -compose CopyOpacity "
             "-composite a.png && cjxl a.png in.jxl -d 0",
             true},
        Kind{"rgba_premultiplied",
             "convert rose: \\( +clone -colorspace gray \\) -alpha off -compose CopyOpacity "
             "-composite a.png && cjxl a.png in.jxl -d 0 --premultiply=1",
             false},
        Kind{"recompressed_jpeg", "convert rose: -quality 90 a.jpg && cjxl a.jpg in.jxl", true}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(JxlTest, AnAnimationGivesItsFirstFrame) {
    sh("convert -delay 10 -size 24x16 xc:red xc:lime xc:blue a.gif && cjxl a.gif in.jxl -d 0");
    const Decoded d = decodeWith(openJxl, path("in.jxl"));
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    EXPECT_EQ(d.pageCount, 1u);
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    ASSERT_TRUE(test_support::magickDecode(path("a.gif"), w, h, rgba));
    EXPECT_EQ(firstMismatch(d.pixels, fromRgba(rgba)), "");
}

// cjxl takes a JPEG's EXIF orientation into the picture's own; the page is turned once and its
// kept EXIF block says so, as exiftool reads it.
TEST_F(JxlTest, OrientationIsAppliedOnceAndTheKeptExifSaysUpright) {
    sh("convert rose: -quality 92 a.jpg && exiftool -q -overwrite_original -n -Orientation=6 "
       "-Artist=Quorilan -XMP-dc:Title=Roses a.jpg && cjxl a.jpg in.jxl");
    const Decoded d = decodeWith(openJxl, path("in.jxl"));
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    EXPECT_EQ(d.info.width, 46u);
    EXPECT_EQ(d.info.height, 70u);
    EXPECT_EQ(firstMismatch(d.pixels, reference("in.jxl")), "");
    ASSERT_NE(d.info.exif, nullptr);
    writeBytes(path("kept.exif"), *d.info.exif);
    std::string tags;
    inspect::run("exiftool -s3 -n -Orientation -Artist " + q(path("kept.exif")), &tags);
    EXPECT_EQ(tags, "1\nQuorilan\n");
    ASSERT_NE(d.info.xmp, nullptr);
    const std::string xmp(d.info.xmp->begin(), d.info.xmp->end());
    EXPECT_NE(xmp.find("Roses"), std::string::npos);
}

TEST_F(JxlTest, AnOwnProfileIsCarriedWithThePixelsItDescribes) {
    const std::string icc = "/usr/share/color/icc/colord/AdobeRGB1998.icc";
    if (!std::filesystem::exists(icc)) GTEST_SKIP() << icc << " is not installed";
    sh("convert rose: -profile " + icc + " a.png && cjxl a.png in.jxl -d 0");
    const Decoded d = decodeWith(openJxl, path("in.jxl"));
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    ASSERT_NE(d.info.iccProfile, nullptr);
    EXPECT_EQ(profileSpace(d.info.iccProfile), ProfileSpace::Rgb);
    // The pixels are those of the file (in its space), not turned to sRGB.
    EXPECT_EQ(firstMismatch(d.pixels, reference("in.jxl")), "");
}

// HDR pictures coded with the PQ curve: the page holds the file's coded samples, as djxl
// writes them, and the profile the decoder gives for them; turned to sRGB through that profile
// it is djxl's picture turned to sRGB by ImageMagick through the profile djxl wrote.
struct Hdr {
    const char* name;
    const char* make; // writes in.jxl
    ProfileSpace space;
};

void PrintTo(const Hdr& h, std::ostream* os) {
    *os << h.name;
}

class JxlHdr : public JxlTest, public ::testing::WithParamInterface<Hdr> {};

TEST_P(JxlHdr, CodedSamplesCarryTheirProfile) {
    const Hdr& c = GetParam();
    const std::string srgb = "/usr/share/color/icc/sRGB.icc";
    if (!std::filesystem::exists(srgb)) GTEST_SKIP() << srgb << " is not installed";
    sh(c.make);
    const Decoded d = decodeWith(openJxl, path("in.jxl"));
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    ASSERT_NE(d.info.iccProfile, nullptr);
    EXPECT_EQ(profileSpace(d.info.iccProfile), c.space);
    EXPECT_GE(psnr(d.pixels, reference("in.jxl")), 50.0);

    sh("convert reference.png -intent relative -profile " + srgb + " reference-srgb.png");
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    ASSERT_TRUE(test_support::magickDecode(path("reference-srgb.png"), w, h, rgba));
    ColourTransform transform;
    std::string reason;
    ASSERT_TRUE(transform.open(d.info.iccProfile->data(), d.info.iccProfile->size(), c.space, false,
                               reason))
        << reason;
    std::vector<std::uint32_t> ours(
        d.pixels.argb.get(), d.pixels.argb.get() + std::size_t{d.pixels.width} * d.pixels.height);
    transform.argbToSrgb(ours.data(), ours.size());
    PixelBuffer turned;
    turned.width = d.pixels.width;
    turned.height = d.pixels.height;
    turned.argb.reset(static_cast<std::uint32_t*>(std::malloc(ours.size() * 4)));
    std::copy(ours.begin(), ours.end(), turned.argb.get());
    EXPECT_GE(psnr(turned, fromRgba(rgba)), 40.0);
}

INSTANTIATE_TEST_SUITE_P(
    Pq, JxlHdr,
    ::testing::Values(Hdr{"grey",
                          "convert -size 300x20 gradient:black-white -colorspace gray "
                          "-depth 16 a.pgm && cjxl a.pgm in.jxl -d 0 "
                          "-x color_space=Gra_D65_Rel_PeQ",
                          ProfileSpace::Grey},
                      Hdr{"rgb_bt2020",
                          "convert -size 300x20 gradient:red-blue -depth 16 a.ppm && "
                          "cjxl a.ppm in.jxl -d 0 -x color_space=RGB_D65_202_Rel_PeQ",
                          ProfileSpace::Rgb}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(JxlTest, SizesBeyondTheLimitsAreRefusedAtOpening) {
    sh("convert -size 300x200 xc:white a.png && cjxl a.png in.jxl -d 0");
    Status status = Status::Ok;
    std::string reason;
    Limits limits;
    limits.maxPixels = 300 * 200 - 1;
    EXPECT_EQ(openJxl(path("in.jxl"), status, reason, limits), nullptr);
    EXPECT_EQ(status, Status::TooLarge) << reason;

    limits = Limits{};
    limits.maxDecodedBytes = 300 * 200 * 4 - 1;
    auto source = openJxl(path("in.jxl"), status, reason, limits);
    ASSERT_NE(source, nullptr) << reason;
    PixelBuffer page;
    EXPECT_EQ(source->decode(page, reason), Status::TooLarge);
}

// A file cut short gives what its first part holds, with a warning, or fails with a reason;
// never a picture without a word.
TEST_F(JxlTest, ACutFileIsReadWithAWarningOrRefused) {
    sh("convert rose: -resize 400% a.png && cjxl a.png whole.jxl -d 1 -p");
    const std::string whole = readBytes(path("whole.jxl"));
    bool partial = false;
    for (double fraction : {0.1, 0.5, 0.8, 0.95}) {
        writeBytes(path("in.jxl"),
                   whole.substr(0, static_cast<std::size_t>(double(whole.size()) * fraction)));
        const Decoded d = decodeWith(openJxl, path("in.jxl"));
        SCOPED_TRACE(fraction);
        if (d.status == Status::Ok) {
            EXPECT_FALSE(d.pixels.warning.empty());
            partial = true;
        } else {
            EXPECT_EQ(d.status, Status::CorruptData);
            EXPECT_FALSE(d.reason.empty());
        }
    }
    EXPECT_TRUE(partial) << "no cut of a progressive file was read";
}

} // namespace
