// HEIF and AVIF: files made by the encoders other programs use (heif-enc with x265 and aom,
// avifenc), read and compared with independent decoders (heif-convert, avifdec, read back by
// ImageMagick); AVIF written by us, read back by avifdec, heif-convert and exiftool.
#include "codec.h"
#include "colour_transform.h"
#include "core/jpeg_stream.h"
#include "imaging/formats.h"
#include "support/codec_testing.h"
#include "support/magick.h"
#include "support/pdf_inspect.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>

namespace fs = std::filesystem;
using codec_testing::Decoded;
using imaging::Status;

namespace {

std::string q(const std::string& s) {
    return inspect::shellQuote(s);
}

bool sh(const std::string& command) {
    std::string out;
    const int rc = inspect::run(command, &out);
    if (rc != 0) ADD_FAILURE() << command << " failed:\n" << out;
    return rc == 0;
}

bool toolsAvailable() {
    return test_support::magickAvailable() &&
           inspect::run("command -v heif-enc heif-convert avifenc avifdec exiftool") == 0;
}

// The fixtures, each made when a test first asks for it: PNG pictures by ImageMagick, encoded
// by heif-enc and avifenc. A test process makes only what its tests use.
class Fixtures {
  public:
    ~Fixtures() {
        if (!m_dir.empty()) fs::remove_all(m_dir);
    }
    // The path of a fixture, made first when it is one and is not there yet.
    std::string operator()(const std::string& name) {
        if (m_dir.empty()) m_dir = fixtures::makeTempDir();
        const std::string path = m_dir + "/" + name;
        if (!fs::exists(path) && recipes().count(name) != 0)
            if (!sh(recipes().at(name)(*this, q(path)))) fs::remove(path);
        return path;
    }

  private:
    using Recipe = std::function<std::string(Fixtures&, const std::string& out)>;
    static const std::map<std::string, Recipe>& recipes() {
        // heif-enc and avifenc of one input, with options
        const auto enc = [](std::string tool, const char* in) {
            return [tool, in](Fixtures& f, const std::string& out) {
                return tool.rfind("avifenc", 0) == 0 ? tool + " " + q(f(in)) + " " + out
                                                     : tool + " -o " + out + " " + q(f(in));
            };
        };
        static const std::map<std::string, Recipe> table = {
            // an 8-bit photo-like picture, one with a gradient of transparency, a 16-bit one
            {"src.png",
             [](Fixtures&, const std::string& out) {
                 return "convert -seed 7 -size 256x128 plasma:fractal -blur 0x1 -depth 8 " + out;
             }},
            {"alpha.png",
             [](Fixtures& f, const std::string& out) {
                 return "convert " + q(f("src.png")) +
                        " \\( -size 256x128 gradient:white-black \\) -alpha off -compose "
                        "CopyOpacity -composite -depth 8 " +
                        out;
             }},
            {"deep.png",
             [](Fixtures&, const std::string& out) {
                 return "convert -seed 3 -size 256x128 plasma: -depth 16 " + out;
             }},
            {"photo.heic", enc("heif-enc -q 90", "src.png")},
            {"photo.avif", enc("heif-enc -A -q 90", "src.png")},
            {"libavif.avif", enc("avifenc -s 8", "src.png")},
            {"grid.avif", enc("avifenc -s 8 --grid 2x2", "src.png")},
            {"turned.avif", enc("avifenc -s 8 --irot 1 --imir 1", "src.png")},
            {"deep10.avif", enc("avifenc -s 8 -d 10", "deep.png")},
            {"deep10.heic", enc("heif-enc -b 10", "deep.png")},
            {"deep12.heic", enc("heif-enc -b 12", "deep.png")},
            {"alpha.heic", enc("heif-enc", "alpha.png")},
            {"alpha.avif", enc("heif-enc -A", "alpha.png")},
            {"p3.avif", enc("avifenc -s 8 --cicp 12/13/6", "src.png")},
            {"two.heic",
             [](Fixtures& f, const std::string& out) {
                 return "heif-enc -o " + out + " " + q(f("src.png")) + " " + q(f("alpha.png"));
             }},
            // a camera JPEG stored sideways (EXIF orientation 6) with camera data, as heif-enc
            // keeps it: pixels as stored, the EXIF carried along
            {"camera.jpg",
             [](Fixtures& f, const std::string& out) {
                 return "convert " + q(f("src.png")) + " -quality 95 " + out +
                        " && exiftool -q -overwrite_original -Orientation#=6 -Make=Quorilan "
                        "-XMP-dc:Title=Harbour " +
                        out;
             }},
            {"camera.heic", enc("heif-enc", "camera.jpg")},
            // a grid of two HEVC tiles, cropped to 250 x 120, as phones store their photos
            {"tile_0.png",
             [](Fixtures& f, const std::string&) {
                 return "convert " + q(f("src.png")) + " -crop 128x128 +repage " +
                        q(f.m_dir + "/tile_%d.png");
             }},
            {"tile_0.heic", enc("heif-enc -q 90", "tile_0.png")},
            {"tile_1.heic",
             [](Fixtures& f, const std::string& out) {
                 f("tile_0.png");
                 return "heif-enc -q 90 -o " + out + " " + q(f.m_dir + "/tile_1.png");
             }},
            {"grid.heic",
             [](Fixtures& f, const std::string& out) {
                 return std::string("python3 ") + QUORILAN_HEIF_GRID + " " + out + " 250 120 2 1 " +
                        q(f("tile_0.heic")) + " " + q(f("tile_1.heic"));
             }},
        };
        return table;
    }

    std::string m_dir;
};

Fixtures& files() {
    static Fixtures f;
    return f;
}

class HeifCodec : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!toolsAvailable()) GTEST_SKIP() << "heif-enc, avifenc, exiftool or ImageMagick missing";
    }
};

// RGBA bytes of a file through an independent decoder's PNG (read by ImageMagick, deeper
// samples rounded to 8 bits).
struct Rgba {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> bytes;
};

Rgba independently(const std::string& file, const std::string& decoder) {
    Rgba r;
    const std::string png = file + "." + decoder + ".png";
    const std::string command = decoder == "avifdec" ? "avifdec " + q(file) + " " + q(png)
                                                     : "heif-convert " + q(file) + " " + q(png);
    if (sh(command)) test_support::magickDecode(png, r.width, r.height, r.bytes);
    return r;
}

Rgba fromPng(const std::string& png) {
    Rgba r;
    test_support::magickDecode(png, r.width, r.height, r.bytes);
    return r;
}

// PSNR over the four channels; infinity when equal.
double psnr(const imaging::PixelBuffer& got, const Rgba& want) {
    if (got.width != want.width || got.height != want.height || want.bytes.empty()) return 0;
    double squares = 0;
    const std::size_t n = std::size_t{got.width} * got.height;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t v = got.argb[i];
        const int ours[4] = {int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255), int(v >> 24)};
        for (int c = 0; c < 4; ++c) {
            const double d = ours[c] - want.bytes[4 * i + static_cast<std::size_t>(c)];
            squares += d * d;
        }
    }
    return squares == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * 4 * double(n) / squares);
}

Decoded decode(const std::string& path) {
    return codec_testing::decodeWith(imaging::openHeif, path);
}

struct Oracle {
    const char* file;
    const char* decoder; // heif-convert or avifdec
    std::uint32_t width, height;
    bool opaque;
    // 45 dB, or exact; an AVIF with fine colour detail made by libheif's encoder differs more
    // where libavif upsamples its half-resolution colour by another filter (the mean colours
    // agree to 0.0003: no range or matrix error, which would cost some 20 dB).
    double minDb = 45;
};

void PrintTo(const Oracle& o, std::ostream* os) {
    *os << o.file;
}

class HeifPixels : public HeifCodec, public ::testing::WithParamInterface<Oracle> {};

// Every kind: our pixels against the independent decoder's, 10- and 12-bit ones rounded to 8
// bits on both sides.
TEST_P(HeifPixels, MatchIndependentDecoder) {
    const Oracle& o = GetParam();
    Decoded d = decode(files()(o.file));
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    EXPECT_EQ(d.info.width, o.width);
    EXPECT_EQ(d.info.height, o.height);
    EXPECT_EQ(d.info.opaque, o.opaque);
    const double db = psnr(d.pixels, independently(files()(o.file), o.decoder));
    RecordProperty("psnr", std::to_string(db));
    EXPECT_GE(db, o.minDb) << o.file;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, HeifPixels,
                         ::testing::Values(Oracle{"photo.heic", "heif-convert", 256, 128, true},
                                           Oracle{"photo.avif", "avifdec", 256, 128, true, 42},
                                           Oracle{"libavif.avif", "avifdec", 256, 128, true},
                                           Oracle{"grid.avif", "avifdec", 256, 128, true},
                                           Oracle{"grid.heic", "heif-convert", 250, 120, true},
                                           Oracle{"turned.avif", "heif-convert", 128, 256, true},
                                           Oracle{"deep10.avif", "avifdec", 256, 128, true},
                                           Oracle{"deep10.heic", "heif-convert", 256, 128, true},
                                           Oracle{"deep12.heic", "heif-convert", 256, 128, true},
                                           Oracle{"alpha.heic", "heif-convert", 256, 128, false},
                                           Oracle{"alpha.avif", "avifdec", 256, 128, false}),
                         [](const auto& p) {
                             std::string name = p.param.file;
                             for (char& c : name)
                                 if (c == '.') c = '_';
                             return name;
                         });

// Rotation and mirror are applied once: a quarter turn anticlockwise, then the mirror, as
// ImageMagick turns the source.
TEST_F(HeifCodec, TurnedAndMirroredOnce) {
    Decoded d = decode(files()("turned.avif"));
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    ASSERT_TRUE(sh("convert " + q(files()("src.png")) + " -rotate -90 -flop " +
                   q(files()("turned-by-magick.png"))));
    EXPECT_GE(psnr(d.pixels, fromPng(files()("turned-by-magick.png"))), 30);
}

// Every rotation and mirror avifenc stores, at 8 and 10 bits, with and without alpha, and a
// crop before them. avifdec gives the picture as stored (it does not apply them); ImageMagick
// then crops, turns and mirrors it as avifenc documents: a quarter turn anticlockwise per step,
// mirror 0 exchanging top and bottom, 1 left and right.
struct Placed {
    int turns;        // --irot
    int mirror;       // --imir, or -1 for none
    const char* from; // fixture encoded
    bool crop = false;
};

void PrintTo(const Placed& c, std::ostream* os) {
    *os << c.from << " irot " << c.turns << " imir " << c.mirror << (c.crop ? " clap" : "");
}

class HeifPlaced : public HeifCodec, public ::testing::WithParamInterface<Placed> {};

TEST_P(HeifPlaced, ShownAsTheFileSays) {
    const Placed& c = GetParam();
    const bool deep = std::string(c.from) == "deep.png";
    std::string options =
        std::string("-s 8") + (deep ? " -d 10" : "") + " --irot " + std::to_string(c.turns);
    std::string magick = " -rotate " + std::to_string(-90 * c.turns);
    if (c.mirror >= 0) {
        options += " --imir " + std::to_string(c.mirror);
        magick += c.mirror == 0 ? " -flip" : " -flop";
    }
    if (c.crop) {
        // 200 x 100 around a centre 20 px left of and 6 px below the middle: x 8, y 20
        options += " --clap 200,1,100,1,-20,1,6,1";
        magick = " -crop 200x100+8+20 +repage" + magick;
    }
    const std::string name = std::string("placed_") + std::to_string(c.turns) + "_" +
                             std::to_string(c.mirror) + (c.crop ? "_clap_" : "_") + c.from;
    const std::string avif = files()(name + ".avif");
    ASSERT_TRUE(sh("avifenc " + options + " " + q(files()(c.from)) + " " + q(avif)));
    const std::string want = files()(name + ".want.png");
    ASSERT_TRUE(sh("avifdec " + q(avif) + " " + q(want) + " >/dev/null && mogrify" + magick + " " +
                   q(want)));

    Decoded d = decode(avif);
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    const bool sideways = c.turns % 2 == 1;
    const std::uint32_t w = c.crop ? 200 : 256, h = c.crop ? 100 : 128;
    EXPECT_EQ(d.info.width, sideways ? h : w);
    EXPECT_EQ(d.info.height, sideways ? w : h);
    EXPECT_EQ(d.info.opaque, std::string(c.from) != "alpha.png");
    EXPECT_GE(psnr(d.pixels, fromPng(want)), 45);
}

std::vector<Placed> everyPlacement() {
    std::vector<Placed> cases;
    for (const char* from : {"src.png", "deep.png", "alpha.png"})
        for (int turns = 0; turns < 4; ++turns)
            for (int mirror = -1; mirror <= 1; ++mirror)
                cases.push_back({turns, mirror, from});
    cases.push_back({1, 0, "src.png", true});
    cases.push_back({3, 1, "alpha.png", true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Avifenc, HeifPlaced, ::testing::ValuesIn(everyPlacement()),
                         [](const auto& p) {
                             std::string name = p.param.from;
                             name = name.substr(0, name.find('.')) + "_irot" +
                                    std::to_string(p.param.turns) + "_imir" +
                                    (p.param.mirror < 0 ? "none" : std::to_string(p.param.mirror)) +
                                    (p.param.crop ? "_clap" : "");
                             return name;
                         });

// A collection: the primary image, then the other top-level image; no thumbnail or alpha plane
// counts.
TEST_F(HeifCodec, TopLevelImagesArePages) {
    Status status = Status::Ok;
    std::string reason;
    auto source = imaging::openHeif(files()("two.heic"), status, reason);
    ASSERT_TRUE(source) << reason;
    ASSERT_EQ(source->pageCount(), 2u);
    EXPECT_TRUE(source->info().opaque);
    ASSERT_EQ(source->selectPage(1, reason), Status::Ok) << reason;
    EXPECT_FALSE(source->info().opaque);
    imaging::PixelBuffer page;
    ASSERT_EQ(source->decode(page, reason), Status::Ok) << reason;
    EXPECT_EQ(page.argb[0] >> 24, 255u); // the gradient of alpha: opaque at the top
    EXPECT_LT(page.argb[std::size_t{page.width} * (page.height - 1)] >> 24, 8u);
    EXPECT_EQ(source->selectPage(2, reason), Status::InvalidParameter);
}

// The EXIF orientation inside the file is not applied (libheif's transformations are what
// turns a HEIF picture), and the EXIF kept says 1 so that no viewer turns it; camera data and
// XMP are kept.
TEST_F(HeifCodec, ExifOrientationNotAppliedAndKeptAsOne) {
    Decoded d = decode(files()("camera.heic"));
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    EXPECT_EQ(d.info.width, 256u);
    EXPECT_EQ(d.info.height, 128u);
    ASSERT_TRUE(d.info.exif);
    EXPECT_EQ(core::exifTiffOrientation(d.info.exif->data(), d.info.exif->size()), 1);
    ASSERT_TRUE(d.info.xmp);
    const std::string xmp(d.info.xmp->begin(), d.info.xmp->end());
    EXPECT_NE(xmp.find("Harbour"), std::string::npos);
    // Written into a JPEG, exiftool reads the camera and orientation 1.
    const std::string jpg = files()("camera-out.jpg");
    imaging::PageView view;
    static_cast<imaging::PageDescription&>(view) = d.pixels;
    view.bits = reinterpret_cast<const std::uint8_t*>(d.pixels.argb.get());
    view.stride = std::size_t{d.pixels.width} * 4;
    std::FILE* out = std::fopen(jpg.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    imaging::EncodeOptions options;
    std::string reason;
    EXPECT_EQ(imaging::encodeJpeg(view, options, out, reason), Status::Ok) << reason;
    std::fclose(out);
    std::string tags;
    inspect::run("exiftool -s -s -s -n -Orientation -Make " + q(jpg), &tags);
    EXPECT_EQ(tags, "1\nQuorilan\n");
}

// Display P3 code points without a profile: the page carries a profile of those colours, which
// turns P3's pure red and a mid-grey into sRGB as the published P3-to-sRGB matrix does.
TEST_F(HeifCodec, DisplayP3CodePointsBecomeAProfile) {
    Decoded d = decode(files()("p3.avif"));
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    ASSERT_TRUE(d.info.iccProfile);
    EXPECT_EQ(imaging::profileSpace(d.info.iccProfile), imaging::ProfileSpace::Rgb);
    imaging::ColourTransform transform;
    std::string reason;
    ASSERT_TRUE(transform.open(d.info.iccProfile->data(), d.info.iccProfile->size(),
                               imaging::ProfileSpace::Rgb, false, reason))
        << reason;
    // P3 (0.8, 0.4, 0.2) in its curve: linear P3 to linear sRGB by the published matrix.
    auto lin = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    auto enc = [](double v) {
        v = std::clamp(v, 0.0, 1.0);
        return 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
    };
    const double r = lin(0.8), g = lin(0.4), b = lin(0.2);
    const double want[3] = {enc(1.2249 * r - 0.2247 * g), enc(-0.0420 * r + 1.0419 * g),
                            enc(-0.0197 * r - 0.0786 * g + 1.0979 * b)};
    std::uint32_t pixels[2] = {0xFFCC6633u, 0xFF808080u};
    transform.argbToSrgb(pixels, 2);
    EXPECT_NEAR(pixels[0] >> 16 & 255, want[0], 3);
    EXPECT_NEAR(pixels[0] >> 8 & 255, want[1], 3);
    EXPECT_NEAR(pixels[0] & 255, want[2], 3);
    EXPECT_NEAR(pixels[1] >> 8 & 255, 128, 2);
    // sRGB code points need no profile.
    EXPECT_FALSE(decode(files()("libavif.avif")).info.iccProfile);
}

// ---- writing -----------------------------------------------------------------------------------

struct Written {
    std::string path;
    Status status;
    std::string reason;
};

Written writeAvif(const imaging::PixelBuffer& page, const std::string& path,
                  const imaging::EncodeOptions& options) {
    imaging::PageView view;
    static_cast<imaging::PageDescription&>(view) = page;
    view.bits = reinterpret_cast<const std::uint8_t*>(page.argb.get());
    view.stride = std::size_t{page.width} * 4;
    Written w{path, Status::GenericError, {}};
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return w;
    w.status = imaging::encodeAvif(view, options, out, w.reason);
    std::fclose(out);
    return w;
}

// Our AVIF read back by avifdec and heif-convert: the picture at quality 90 and its alpha,
// the colour profile, EXIF and XMP carried.
TEST_F(HeifCodec, WrittenAvifReadBackByOthers) {
    Decoded source = decode(files()("camera.heic"));
    ASSERT_EQ(source.status, Status::Ok);
    Decoded p3 = decode(files()("p3.avif"));
    source.pixels.iccProfile = p3.info.iccProfile;
    imaging::EncodeOptions options;
    options.quality = 90;
    const Written w = writeAvif(source.pixels, files()("ours.avif"), options);
    ASSERT_EQ(w.status, Status::Ok) << w.reason;
    EXPECT_TRUE(imaging::sniffFormat(reinterpret_cast<const unsigned char*>(
                                         codec_testing::readBytes(w.path).substr(0, 64).data()),
                                     64) == &imaging::formatInfo(imaging::ImageFormat::Avif));
    for (const char* decoder : {"avifdec", "heif-convert"}) {
        const double db = psnr(source.pixels, independently(w.path, decoder));
        RecordProperty(std::string("psnr_") + decoder, std::to_string(db));
        EXPECT_GE(db, 32) << decoder;
    }
    std::string tags;
    inspect::run("exiftool -s -s -s -n -Make -Orientation -XMP-dc:Title -ProfileDescription " +
                     q(w.path),
                 &tags);
    EXPECT_EQ(tags, "Quorilan\n1\nHarbour\nDisplay P3\n");
    // Without camera data: neither EXIF nor XMP.
    options.keepCameraData = false;
    const Written bare = writeAvif(source.pixels, files()("bare.avif"), options);
    ASSERT_EQ(bare.status, Status::Ok) << bare.reason;
    tags.clear();
    inspect::run("exiftool -s -s -s -Make -XMP-dc:Title " + q(bare.path), &tags);
    EXPECT_EQ(tags, "");
}

TEST_F(HeifCodec, WrittenAvifKeepsOrCompositesAlpha) {
    Decoded source = decode(files()("alpha.avif"));
    ASSERT_EQ(source.status, Status::Ok) << source.reason;
    imaging::EncodeOptions options;
    options.quality = 90;
    const Written kept = writeAvif(source.pixels, files()("alpha-out.avif"), options);
    ASSERT_EQ(kept.status, Status::Ok) << kept.reason;
    EXPECT_GE(psnr(source.pixels, independently(kept.path, "avifdec")), 32);

    options.keepAlpha = false;
    options.background = 0x000000;
    const Written flat = writeAvif(source.pixels, files()("flat-out.avif"), options);
    ASSERT_EQ(flat.status, Status::Ok) << flat.reason;
    const Rgba back = independently(flat.path, "avifdec");
    ASSERT_EQ(back.bytes.size(), std::size_t{256} * 128 * 4);
    const std::size_t bottom = (std::size_t{127} * 256 + 100) * 4; // transparent: black now
    EXPECT_EQ(back.bytes[bottom + 3], 255);
    EXPECT_LT(back.bytes[bottom] + back.bytes[bottom + 1] + back.bytes[bottom + 2], 24);
}

} // namespace
