// The WebP reader and writer against libwebp's own tools and vips: files of every kind made by
// cwebp and webpmux from ImageMagick's pictures, decoded as dwebp decodes them; the first frame
// of an animation as vips composes it; the colour profile and camera data as the tools put
// them in; and our files read back by dwebp, vips, webpmux and exiftool.
#include "codec.h"
#include "core/jpeg_stream.h"
#include "support/codec_testing.h"
#include "support/magick.h"
#include "support/pdf_inspect.h"

#include <cmath>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using codec_testing::Decoded;
using codec_testing::decodeWith;
using codec_testing::readBytes;
using codec_testing::writeBytes;
using imaging::Status;
using inspect::shellQuote;

const std::string kAdobe = "/usr/share/color/icc/colord/AdobeRGB1998.icc";

bool toolsAvailable() {
    return inspect::run("cwebp -version && dwebp -version && webpmux -version && vips --version && "
                        "exiftool -ver >/dev/null 2>&1") == 0 &&
           test_support::magickAvailable();
}

// Runs a command; its errors are left out of the output.
std::string output(const std::string& command) {
    std::string out;
    inspect::run("(" + command + ") 2>/dev/null", &out);
    return out;
}

// A PAM file of RGB_ALPHA samples (as dwebp -pam writes it) as ARGB words.
std::vector<std::uint32_t> readPam(const std::string& path, std::uint32_t& w, std::uint32_t& h) {
    const std::string bytes = readBytes(path);
    const std::size_t end = bytes.find("ENDHDR\n");
    if (end == std::string::npos) return {};
    std::istringstream head(bytes.substr(0, end));
    std::string key;
    w = h = 0;
    while (head >> key)
        if (key == "WIDTH")
            head >> w;
        else if (key == "HEIGHT")
            head >> h;
    const std::string samples = bytes.substr(end + 7);
    if (samples.size() != std::size_t{w} * h * 4) return {};
    return codec_testing::fromRgba(std::vector<std::uint8_t>(samples.begin(), samples.end()));
}

// What dwebp decodes path to.
std::vector<std::uint32_t> dwebpPixels(const std::string& path, std::uint32_t& w,
                                       std::uint32_t& h) {
    const std::string pam = path + ".pam";
    if (inspect::run("dwebp -quiet " + shellQuote(path) + " -pam -o " + shellQuote(pam)) != 0)
        return {};
    return readPam(pam, w, h);
}

// What vips decodes path to (the first frame of an animation on its canvas), through a PNG.
std::vector<std::uint32_t> vipsPixels(const std::string& path, std::uint32_t& w, std::uint32_t& h) {
    const std::string png = path + ".vips.png";
    if (inspect::run("vips copy " + shellQuote(path) + " " + shellQuote(png) + " 2>/dev/null") != 0)
        return {};
    std::vector<std::uint8_t> rgba;
    if (!test_support::magickDecode(png + "[0]", w, h, rgba) &&
        !test_support::magickDecode(png, w, h, rgba))
        return {};
    return codec_testing::fromRgba(rgba);
}

// Transparent pixels compare by alpha alone: encoders may change the colour under them.
std::string firstDifference(const std::vector<std::uint32_t>& got,
                            const std::vector<std::uint32_t>& want, std::uint32_t width) {
    if (got.size() != want.size()) return "wrong pixel count";
    for (std::size_t i = 0; i < want.size(); ++i) {
        const bool same = got[i] == want[i] || (got[i] >> 24 == 0 && want[i] >> 24 == 0);
        if (same) continue;
        std::ostringstream s;
        s << "pixel (" << i % width << ", " << i / width << ") is 0x" << std::hex << got[i]
          << ", expected 0x" << want[i];
        return s.str();
    }
    return {};
}

// PSNR in dB over the colour samples of two opaque pictures.
double psnr(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    if (a.size() != b.size() || a.empty()) return -1;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (int shift : {16, 8, 0}) {
            const double d = double(a[i] >> shift & 0xFF) - double(b[i] >> shift & 0xFF);
            sum += d * d;
        }
    const double mse = sum / (3.0 * double(a.size()));
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<std::uint32_t> pixelsOf(const imaging::PixelBuffer& page) {
    return {page.argb.get(), page.argb.get() + std::size_t{page.width} * page.height};
}

class WebpTest : public test_support::MagickFolderTest {
  protected:
    void SetUp() override {
        MagickFolderTest::SetUp();
        if (!IsSkipped() && !toolsAvailable()) GTEST_SKIP() << "libwebp's tools or vips missing";
    }
    std::string file(const std::string& name) const { return m_dir + "/" + name; }
    // Runs a shell command in the test's folder.
    void make(const std::string& command) const {
        ASSERT_EQ(inspect::run("cd " + shellQuote(m_dir) + " && (" + command + ") >/dev/null 2>&1"),
                  0)
            << command;
    }
};

// ---- reading -----------------------------------------------------------------------------------

struct KindCase {
    const char* name;
    const char* command; // makes in.webp in the folder
    bool opaque;
};

void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

// A photo-like picture and one with graded transparency, then each kind of file from them.
const char* const kPictures =
    "convert -size 97x61 plasma:fractal -seed 3 photo.png && "
    "convert -size 97x61 gradient:red-blue -alpha set -channel A -fx 'i/w' +channel alpha.png";

class WebpKinds : public WebpTest, public ::testing::WithParamInterface<KindCase> {};

// Every kind decodes to dwebp's pixels, bit for bit: the same library decodes both ways.
TEST_P(WebpKinds, AsDwebpDecodesThem) {
    const KindCase& c = GetParam();
    make(std::string(kPictures) + " && " + c.command);
    const Decoded d = decodeWith(imaging::openWebp, file("in.webp"));
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    std::uint32_t w = 0, h = 0;
    const std::vector<std::uint32_t> want = dwebpPixels(file("in.webp"), w, h);
    ASSERT_EQ(d.pixels.width, w);
    ASSERT_EQ(d.pixels.height, h);
    EXPECT_EQ(codec_testing::firstMismatch(d.pixels, want), "");
    EXPECT_EQ(d.info.opaque, c.opaque);
    EXPECT_EQ(d.pageCount, 1u);
    EXPECT_EQ(d.pixels.warning, "");
}

INSTANTIATE_TEST_SUITE_P(
    Files, WebpKinds,
    ::testing::Values(
        KindCase{"lossy", "cwebp -q 80 photo.png -o in.webp", true},
        KindCase{"lossless", "cwebp -lossless photo.png -o in.webp", true},
        KindCase{"lossy_with_alpha", "cwebp -q 70 -alpha_q 50 alpha.png -o in.webp", false},
        KindCase{"lossless_with_alpha", "cwebp -lossless -exact alpha.png -o in.webp", false},
        // An extended container around a lossy picture without alpha.
        KindCase{"extended_lossy",
                 "cwebp -q 80 photo.png -o plain.webp && "
                 "webpmux -set icc /usr/share/color/icc/colord/sRGB.icc plain.webp "
                 "-o in.webp",
                 true}),
    [](const auto& p) { return std::string(p.param.name); });

// The first frame of an animation, smaller than the canvas and placed on it, is the page, as
// vips composes it (transparent around it); the second frame is not drawn.
TEST_F(WebpTest, AnimationGivesItsFirstFrameOnTheCanvas) {
    make("convert -size 40x30 gradient:red-blue a.png && convert -size 60x50 xc:lime b.png && "
         "cwebp -lossless a.png -o a.webp && cwebp -lossless b.png -o b.webp && "
         "webpmux -frame a.webp +100+6+4 -frame b.webp +100+0+0 -loop 0 -o in.webp");
    const Decoded d = decodeWith(imaging::openWebp, file("in.webp"));
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    std::uint32_t w = 0, h = 0;
    const std::vector<std::uint32_t> want = vipsPixels(file("in.webp"), w, h);
    ASSERT_EQ(d.pixels.width, 60u);
    ASSERT_EQ(d.pixels.height, 50u);
    ASSERT_EQ(w, 60u);
    EXPECT_EQ(firstDifference(pixelsOf(d.pixels), want, w), "");
    EXPECT_EQ(d.pixels.argb[0] >> 24, 0u);                            // outside the first frame
    EXPECT_EQ(d.pixels.argb[std::size_t{10} * 60 + 10] >> 24, 0xFFu); // inside it
    EXPECT_FALSE(d.info.opaque);
}

// The profile, EXIF and XMP of a camera JPEG carried over by cwebp -metadata all, and an EXIF
// chunk that starts with the JPEG segment's "Exif\0\0", as some writers store it.
TEST_F(WebpTest, ProfileAndCameraDataAreRead) {
    make("convert -size 64x48 plasma:fractal -seed 5 -profile " + kAdobe +
         " camera.jpg && exiftool -q -overwrite_original -Make=TestMaker -Orientation#=6 "
         "-XMP-dc:Title=TestTitle camera.jpg && cwebp -metadata all camera.jpg -o in.webp && "
         "exiftool -b -exif camera.jpg > with-header.exif && "
         "webpmux -set exif with-header.exif in.webp -o prefixed.webp");
    for (const char* name : {"in.webp", "prefixed.webp"}) {
        SCOPED_TRACE(name);
        const Decoded d = decodeWith(imaging::openWebp, file(name));
        ASSERT_EQ(d.status, Status::Ok) << d.reason;
        ASSERT_TRUE(d.info.iccProfile);
        EXPECT_TRUE(*d.info.iccProfile == readBytes<std::vector<std::uint8_t>>(kAdobe));
        ASSERT_TRUE(d.info.exif);
        const std::string exif(d.info.exif->begin(), d.info.exif->end());
        EXPECT_TRUE(exif.rfind("MM\0*", 0) == 0 || exif.rfind("II*\0", 0) == 0);
        EXPECT_NE(exif.find("TestMaker"), std::string::npos);
        ASSERT_TRUE(d.info.xmp);
        EXPECT_NE(std::string(d.info.xmp->begin(), d.info.xmp->end()).find("TestTitle"),
                  std::string::npos);
        // The pixels as stored, as dwebp and vips show them; the kept EXIF says so (1), so a
        // JPEG written from the page is not turned by its viewer.
        EXPECT_EQ(d.pixels.width, 64u);
        EXPECT_EQ(core::exifTiffOrientation(d.info.exif->data(), d.info.exif->size()), 1);
    }
}

// A file cut short keeps the rows before the cut, the rest white, with a warning; a file cut
// before any row is refused.
TEST_F(WebpTest, CutShortKeepsTheRowsRead) {
    make(std::string(kPictures) + " && cwebp -q 90 photo.png -o whole.webp && "
                                  "cwebp -lossless photo.png -o lossless.webp");
    const Decoded whole = decodeWith(imaging::openWebp, file("whole.webp"));
    ASSERT_EQ(whole.status, Status::Ok);
    for (const char* name : {"whole.webp", "lossless.webp"}) {
        SCOPED_TRACE(name);
        const std::string bytes = readBytes(file(name));
        const Decoded full = decodeWith(imaging::openWebp, file(name));
        writeBytes(file("cut.webp"), bytes.substr(0, bytes.size() * 2 / 3));
        const Decoded d = decodeWith(imaging::openWebp, file("cut.webp"));
        ASSERT_EQ(d.status, Status::Ok) << d.reason;
        EXPECT_NE(d.pixels.warning.find("the file ends too early"), std::string::npos)
            << d.pixels.warning;
        EXPECT_NE(d.pixels.warning.find("rows could not be read and are white"), std::string::npos);
        EXPECT_EQ(d.pixels.argb[std::size_t{d.pixels.width} * d.pixels.height - 1], 0xFFFFFFFFu);
        EXPECT_EQ(d.pixels.argb[0], full.pixels.argb[0]);
        writeBytes(file("cut.webp"), bytes.substr(0, 40));
        EXPECT_EQ(decodeWith(imaging::openWebp, file("cut.webp")).status, Status::CorruptData);
    }
}

TEST_F(WebpTest, PixelLimitRefusesBeforeDecoding) {
    make("convert -size 300x200 xc:navy big.png && cwebp -lossless big.png -o in.webp");
    Status status = Status::Ok;
    std::string reason;
    EXPECT_EQ(imaging::openWebp(file("in.webp"), status, reason, {.maxPixels = 50000}), nullptr);
    EXPECT_EQ(status, Status::TooLarge);
    EXPECT_NE(reason.find("300 x 200"), std::string::npos) << reason;
}

// ---- writing -----------------------------------------------------------------------------------

// A page of smooth colour with graded transparency over part of it.
codec_testing::Page testPage(bool alpha) {
    return codec_testing::argbPage(120, 90, [alpha](std::uint32_t x, std::uint32_t y) {
        const std::uint32_t a = alpha && y < 45 ? (x * 255 / 119) : 255;
        const std::uint32_t r = 40 + x, g = 30 + y * 2, b = 20 + x * y / 60;
        return a << 24 | r << 16 | g << 8 | b;
    });
}

Status encodeTo(const std::string& path, const imaging::PageView& page,
                const imaging::EncodeOptions& options, std::string& reason) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return Status::WriteFailed;
    const Status s = imaging::encodeWebp(page, options, out, reason);
    std::fclose(out);
    return s;
}

// Lossless output reads back exactly in dwebp and vips, alpha and all; lossy output at quality
// 90 comes within 35 dB of the page in both, opaque pages without an alpha chunk.
TEST_F(WebpTest, WrittenFilesReadBackInDwebpAndVips) {
    for (const bool alpha : {false, true}) {
        for (const bool lossless : {false, true}) {
            SCOPED_TRACE(std::string(alpha ? "alpha " : "opaque ") +
                         (lossless ? "lossless" : "lossy"));
            const codec_testing::Page page = testPage(alpha);
            imaging::EncodeOptions options;
            options.quality = 90;
            options.lossless = lossless;
            std::string reason;
            const std::string path = file("out.webp");
            ASSERT_EQ(encodeTo(path, page.view(), options, reason), Status::Ok) << reason;
            const std::string bytes = readBytes(path);
            EXPECT_EQ(bytes.substr(12, 4), lossless ? "VP8L" : alpha ? "VP8X" : "VP8 ");
            EXPECT_EQ(bytes.find("ALPH") != std::string::npos, alpha && !lossless);
            for (const bool vips : {false, true}) {
                std::uint32_t w = 0, h = 0;
                const auto got = vips ? vipsPixels(path, w, h) : dwebpPixels(path, w, h);
                ASSERT_EQ(w, page.width) << (vips ? "vips" : "dwebp");
                ASSERT_EQ(h, page.height);
                if (lossless) {
                    EXPECT_EQ(firstDifference(got, page.pixels(), w), "");
                } else {
                    EXPECT_GE(psnr(got, page.pixels()), 35.0);
                    for (std::size_t i = 0; i < got.size(); i += 97)
                        EXPECT_NEAR(double(got[i] >> 24), double(page.pixels()[i] >> 24), 2.0);
                }
            }
        }
    }
}

// Without keepAlpha the page is composited over the background and written opaque.
TEST_F(WebpTest, TransparencyCompositedWhenNotKept) {
    const codec_testing::Page page = testPage(true);
    imaging::EncodeOptions options;
    options.lossless = true;
    options.keepAlpha = false;
    options.background = 0xFF0000;
    std::string reason;
    ASSERT_EQ(encodeTo(file("out.webp"), page.view(), options, reason), Status::Ok) << reason;
    std::uint32_t w = 0, h = 0;
    const auto got = dwebpPixels(file("out.webp"), w, h);
    std::vector<std::uint32_t> want = page.pixels();
    for (std::uint32_t& v : want)
        v = imaging::overBackground(v, options.background);
    EXPECT_EQ(firstDifference(got, want, w), "");
}

// The colour profile always, the camera data unless left out, as webpmux and exiftool read
// them; the EXIF block states the written size.
TEST_F(WebpTest, WrittenProfileAndCameraData) {
    make("convert -size 16x16 xc:gray camera.jpg && exiftool -q -overwrite_original "
         "-Make=TestMaker -ExifImageWidth=999 -XMP-dc:Title=TestTitle camera.jpg");
    const Decoded source = decodeWith(imaging::openJpeg, file("camera.jpg"));
    ASSERT_EQ(source.status, Status::Ok);
    const codec_testing::Page page = testPage(false);
    imaging::PageView view = page.view();
    view.iccProfile = std::make_shared<const std::vector<std::uint8_t>>(
        readBytes<std::vector<std::uint8_t>>(kAdobe));
    view.exif = source.info.exif;
    view.xmp = source.info.xmp;
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "left out");
        imaging::EncodeOptions options;
        options.keepCameraData = keep;
        std::string reason;
        const std::string path = file(keep ? "kept.webp" : "stripped.webp");
        ASSERT_EQ(encodeTo(path, view, options, reason), Status::Ok) << reason;
        const std::string info = output("webpmux -info " + shellQuote(path));
        EXPECT_NE(info.find("ICC profile"), std::string::npos) << info;
        EXPECT_EQ(info.find("EXIF metadata") != std::string::npos, keep) << info;
        EXPECT_EQ(info.find("XMP metadata") != std::string::npos, keep) << info;
        EXPECT_EQ(output("exiftool -b -icc_profile " + shellQuote(path)), readBytes(kAdobe));
        EXPECT_EQ(output("exiftool -s3 -Make " + shellQuote(path)), keep ? "TestMaker\n" : "");
        EXPECT_EQ(output("exiftool -s3 -Title " + shellQuote(path)), keep ? "TestTitle\n" : "");
        EXPECT_EQ(output("exiftool -s3 -ExifImageWidth " + shellQuote(path)), keep ? "120\n" : "");
        std::uint32_t w = 0, h = 0;
        EXPECT_EQ(dwebpPixels(path, w, h).size(), std::size_t{120} * 90);
    }
}

TEST(WebpEncodeLimits, SidesBeyondWebpAreRefused) {
    const codec_testing::Page page = codec_testing::argbPage(2, 2, [](auto, auto) { return 0u; });
    imaging::PageView view = page.view();
    view.width = 16384;
    std::string reason;
    EXPECT_EQ(imaging::encodeWebp(view, {}, nullptr, reason), Status::InvalidParameter);
    EXPECT_NE(reason.find("16383"), std::string::npos);
}

} // namespace
