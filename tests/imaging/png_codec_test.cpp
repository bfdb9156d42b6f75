// PNG decoding of every colour type and depth against the sample values written through libpng,
// refusal of damaged files, and encoding checked by ImageMagick as well as by our own decoder.
#include "codec.h"
#include "support/codec_testing.h"
#include "support/magick.h"
#include "support/tiff_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <png.h>
#include <zlib.h>

using namespace imaging;

using namespace codec_testing;

namespace {

Decoded decodePng(const std::string& path) {
    return decodeWith(openPng, path);
}

// ---- fixtures written through libpng ------------------------------------------------------

// A PNG described by its header fields and the raw sample values of each pixel.
struct PngFile {
    std::uint32_t width = 13; // odd sizes: partial bytes at low depths, every interlace pass
    std::uint32_t height = 11;
    int colorType = PNG_COLOR_TYPE_RGB;
    int bitDepth = 8;
    bool interlaced = false;
    std::vector<png_color> palette;
    std::vector<png_byte> paletteAlpha;      // tRNS of a palette image
    std::optional<png_color_16> transparent; // tRNS of a grey or RGB image
    std::optional<double> gamma;
    std::optional<png_uint_32> pixelsPerMetre;
    // Sample c of pixel (x, y), below 2^bitDepth; palette images have one sample, the index.
    std::function<unsigned(std::uint32_t x, std::uint32_t y, int c)> sample;
};

int channels(int colorType) {
    switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
        return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB:
        return 3;
    default:
        return 4;
    }
}

unsigned scatter(std::uint32_t x, std::uint32_t y, int c, int bitDepth) {
    const std::uint32_t h = (x * 0x9E3779B1u) ^ (y * 0x85EBCA77u) ^ (unsigned(c) * 0xC2B2AE3Du);
    return (h ^ h >> 15) & ((1u << bitDepth) - 1);
}

unsigned sampleOf(const PngFile& f, std::uint32_t x, std::uint32_t y, int c) {
    return f.sample ? f.sample(x, y, c) : scatter(x, y, c, f.bitDepth);
}

std::vector<png_byte> packedRow(const PngFile& f, std::uint32_t y) {
    const int n = channels(f.colorType);
    std::vector<png_byte> row((std::size_t{f.width} * n * f.bitDepth + 7) / 8);
    std::size_t bit = 0;
    for (std::uint32_t x = 0; x < f.width; ++x)
        for (int c = 0; c < n; ++c, bit += f.bitDepth) {
            const unsigned v = sampleOf(f, x, y, c);
            if (f.bitDepth == 16) {
                row[bit / 8] = static_cast<png_byte>(v >> 8);
                row[bit / 8 + 1] = static_cast<png_byte>(v);
            } else {
                row[bit / 8] |= static_cast<png_byte>(v << (8 - f.bitDepth - bit % 8));
            }
        }
    return row;
}

void writePng(const std::string& path, const PngFile& f) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, out);
    png_set_IHDR(png, info, f.width, f.height, f.bitDepth, f.colorType,
                 f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    if (!f.palette.empty())
        png_set_PLTE(png, info, f.palette.data(), static_cast<int>(f.palette.size()));
    if (!f.paletteAlpha.empty())
        png_set_tRNS(png, info, f.paletteAlpha.data(), static_cast<int>(f.paletteAlpha.size()),
                     nullptr);
    if (f.transparent) png_set_tRNS(png, info, nullptr, 0, &*f.transparent);
    if (f.gamma) png_set_gAMA(png, info, *f.gamma);
    if (f.pixelsPerMetre)
        png_set_pHYs(png, info, *f.pixelsPerMetre, *f.pixelsPerMetre, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    std::vector<std::vector<png_byte>> rows;
    std::vector<png_bytep> pointers;
    for (std::uint32_t y = 0; y < f.height; ++y)
        rows.push_back(packedRow(f, y));
    for (auto& r : rows)
        pointers.push_back(r.data());
    png_write_image(png, pointers.data()); // interlaces by itself
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
}

// What the file means as 8-bit ARGB, straight from the PNG sample model.
unsigned to8(unsigned v, int bitDepth) {
    return bitDepth == 16 ? (v * 255 + 32767) / 65535 : v * 255 / ((1u << bitDepth) - 1);
}

std::vector<std::uint32_t> expectedArgb(const PngFile& f) {
    std::vector<std::uint32_t> want;
    for (std::uint32_t y = 0; y < f.height; ++y)
        for (std::uint32_t x = 0; x < f.width; ++x) {
            auto s = [&](int c) { return sampleOf(f, x, y, c); };
            unsigned r, g, b, a = 255;
            switch (f.colorType) {
            case PNG_COLOR_TYPE_PALETTE: {
                const unsigned i = s(0);
                r = f.palette[i].red, g = f.palette[i].green, b = f.palette[i].blue;
                if (i < f.paletteAlpha.size()) a = f.paletteAlpha[i];
                break;
            }
            case PNG_COLOR_TYPE_GRAY:
            case PNG_COLOR_TYPE_GRAY_ALPHA:
                r = g = b = to8(s(0), f.bitDepth);
                if (f.colorType == PNG_COLOR_TYPE_GRAY_ALPHA) a = to8(s(1), f.bitDepth);
                if (f.transparent && s(0) == f.transparent->gray) a = 0;
                break;
            default:
                r = to8(s(0), f.bitDepth), g = to8(s(1), f.bitDepth), b = to8(s(2), f.bitDepth);
                if (f.colorType == PNG_COLOR_TYPE_RGB_ALPHA) a = to8(s(3), f.bitDepth);
                if (f.transparent && s(0) == f.transparent->red && s(1) == f.transparent->green &&
                    s(2) == f.transparent->blue)
                    a = 0;
            }
            want.push_back(a << 24 | r << 16 | g << 8 | b);
        }
    return want;
}

std::vector<png_color> rainbow(int entries) {
    std::vector<png_color> p;
    for (int i = 0; i < entries; ++i)
        p.push_back({static_cast<png_byte>(i * 37 + 11), static_cast<png_byte>(255 - i * 23),
                     static_cast<png_byte>(i * 101 % 256)});
    return p;
}

// ---- decoding ---------------------------------------------------------------------------------

struct DecodeCase {
    const char* name;
    PngFile file;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

PngFile file(int colorType, int bitDepth) {
    PngFile f;
    f.colorType = colorType;
    f.bitDepth = bitDepth;
    if (colorType == PNG_COLOR_TYPE_PALETTE) f.palette = rainbow(1 << bitDepth);
    return f;
}

template <class F>
PngFile with(PngFile f, F&& change) {
    change(f);
    return f;
}

std::vector<DecodeCase> decodeCases() {
    const int grey = PNG_COLOR_TYPE_GRAY, greyAlpha = PNG_COLOR_TYPE_GRAY_ALPHA,
              rgb = PNG_COLOR_TYPE_RGB, rgba = PNG_COLOR_TYPE_RGB_ALPHA,
              palette = PNG_COLOR_TYPE_PALETTE;
    // Every third pixel holds the colour that tRNS makes transparent.
    auto keyed = [](unsigned key) {
        return [key](std::uint32_t x, std::uint32_t y, int c) {
            return (x + y) % 3 == 0 ? key : scatter(x, y, c, 8);
        };
    };
    return {
        {"grey1", file(grey, 1)},
        {"grey2", file(grey, 2)},
        {"grey4", file(grey, 4)},
        {"grey8", file(grey, 8)},
        {"grey16", file(grey, 16)},
        {"grey8_trns", with(file(grey, 8),
                            [&](PngFile& f) {
                                f.sample = keyed(77);
                                f.transparent = png_color_16{0, 0, 0, 0, 77};
                            })},
        // 0x1234 and 0x1235 become the same 8-bit grey; only the first is transparent.
        {"grey16_trns", with(file(grey, 16),
                             [](PngFile& f) {
                                 f.sample = [](std::uint32_t x, std::uint32_t, int) {
                                     return 0x1234u + x % 2;
                                 };
                                 f.transparent = png_color_16{0, 0, 0, 0, 0x1234};
                             })},
        {"grey_alpha8", file(greyAlpha, 8)},
        {"grey_alpha16", file(greyAlpha, 16)},
        {"rgb8", file(rgb, 8)},
        {"rgb16", file(rgb, 16)},
        {"rgb8_trns", with(file(rgb, 8),
                           [&](PngFile& f) {
                               f.sample = keyed(200);
                               f.transparent = png_color_16{0, 200, 200, 200, 0};
                           })},
        {"rgba8", file(rgba, 8)},
        {"rgba16", file(rgba, 16)},
        {"palette1", file(palette, 1)},
        {"palette2", file(palette, 2)},
        {"palette4", file(palette, 4)},
        {"palette8", file(palette, 8)},
        // A palette shorter than the depth allows, and alpha for only its first entries.
        {"palette8_short_trns", with(file(palette, 8),
                                     [](PngFile& f) {
                                         f.palette = rainbow(20);
                                         f.paletteAlpha = {0, 64, 128, 255, 10};
                                         f.sample = [](std::uint32_t x, std::uint32_t y, int) {
                                             return (x + 3 * y) % 20;
                                         };
                                     })},
        {"interlaced_rgba8", with(file(rgba, 8), [](PngFile& f) { f.interlaced = true; })},
        {"interlaced_grey2", with(file(grey, 2), [](PngFile& f) { f.interlaced = true; })},
        {"interlaced_palette4_trns", with(file(palette, 4),
                                          [](PngFile& f) {
                                              f.interlaced = true;
                                              f.paletteAlpha = {0, 100, 200};
                                          })},
        // Samples are kept as stored whatever gamma the file declares.
        {"rgb8_gamma_1_0", with(file(rgb, 8), [](PngFile& f) { f.gamma = 1.0; })},
        {"wide_grey1", with(file(grey, 1),
                            [](PngFile& f) {
                                f.width = 333;
                                f.height = 2;
                            })},
    };
}

class PngDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PngDecode, PixelsAsStored) {
    const DecodeCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("in.png");
    writePng(path, c.file);
    const Decoded d = decodePng(path);
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    EXPECT_EQ(d.info.width, c.file.width);
    EXPECT_EQ(d.info.height, c.file.height);
    EXPECT_EQ(d.info.dpiX, 96.0);
    EXPECT_EQ(d.info.dpiY, 96.0);
    ASSERT_EQ(d.pixels.width, c.file.width);
    ASSERT_EQ(d.pixels.height, c.file.height);
    EXPECT_EQ(firstMismatch(d.pixels, expectedArgb(c.file)), "");
}

INSTANTIATE_TEST_SUITE_P(ColourTypes, PngDecode, ::testing::ValuesIn(decodeCases()),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(PngResolution, FromPixelsPerMetre) {
    TempDir dir;
    const std::string path = dir.file("in.png");
    for (const png_uint_32 ppm : {3780u, 11811u, 7874u}) {
        writePng(path,
                 with(file(PNG_COLOR_TYPE_RGB, 8), [&](PngFile& f) { f.pixelsPerMetre = ppm; }));
        const Decoded d = decodePng(path);
        ASSERT_EQ(d.status, Status::Ok) << d.reason;
        EXPECT_DOUBLE_EQ(d.info.dpiX, ppm * 0.0254) << ppm;
        EXPECT_DOUBLE_EQ(d.pixels.dpiY, ppm * 0.0254) << ppm;
    }
}

// ---- damaged files ------------------------------------------------------------------------

constexpr std::size_t kIhdrData = 16; // signature, chunk length and type

// Offset of the first chunk of the given type, or npos.
std::size_t chunkAt(const std::string& png, const char* type) {
    for (std::size_t at = 8; at + 8 <= png.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
        const std::size_t length = std::size_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
        if (std::memcmp(p + 4, type, 4) == 0) return at;
        at += 12 + length;
    }
    return std::string::npos;
}

std::size_t chunkLength(const std::string& png, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
    return std::size_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

void putU32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// Recomputes the checksum of the chunk at `at` so that only the change itself is wrong.
void fixCrc(std::string& png, std::size_t at) {
    const std::size_t length = chunkLength(png, at);
    const auto* typeAndData = reinterpret_cast<const Bytef*>(png.data() + at + 4);
    putU32(png, at + 8 + length,
           static_cast<std::uint32_t>(crc32(0, typeAndData, static_cast<uInt>(length + 4))));
}

void setSize(std::string& png, std::uint32_t w, std::uint32_t h) {
    putU32(png, kIhdrData, w);
    putU32(png, kIhdrData + 4, h);
    fixCrc(png, 8);
}

struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;
    Status expected;
};

void PrintTo(const Damage& c, std::ostream* os) {
    *os << c.name;
}

std::vector<Damage> damages() {
    auto cutAt = [](std::function<std::size_t(const std::string&)> where) {
        return [where](std::string& png) { png.resize(where(png)); };
    };
    auto idat = [](const std::string& png) { return chunkAt(png, "IDAT"); };
    return {
        {"truncated_in_signature", cutAt([](auto&) { return 5; }), Status::UnknownImageFormat},
        {"truncated_in_header", cutAt([](auto&) { return 20; }), Status::CorruptData},
        {"truncated_before_image_data", cutAt(idat), Status::CorruptData},
        // Damage within the first row: nothing sound to show.
        {"truncated_in_first_row", cutAt([&](const std::string& png) { return idat(png) + 20; }),
         Status::CorruptData},
        {"wrong_signature", [](std::string& png) { png[1] = 'Q'; }, Status::UnknownImageFormat},
        {"sides_beyond_format", [](std::string& png) { setSize(png, 0x7FFFFFFF, 0x7FFFFFFF); },
         Status::TooLarge},
        {"pixels_beyond_limit", [](std::string& png) { setSize(png, 100000, 100000); },
         Status::TooLarge},
        {"zero_width", [](std::string& png) { setSize(png, 0, 48); }, Status::CorruptData},
        // 40 million 16-bit RGB pixels in one row: libpng's two row buffers would take 480 MB.
        {"row_buffers_beyond_memory_cap",
         [](std::string& png) {
             png[kIhdrData + 8] = 16;
             setSize(png, 40000000, 1);
         },
         Status::OutOfMemory},
        {"bit_depth_3",
         [](std::string& png) {
             png[kIhdrData + 8] = 3;
             fixCrc(png, 8);
         },
         Status::CorruptData},
        {"invalid_deflate_block",
         [&](std::string& png) {
             png.replace(idat(png) + 10, 16, 16, '\xFF');
             fixCrc(png, idat(png));
         },
         Status::CorruptData},
        {"bad_zlib_header",
         [&](std::string& png) {
             png[idat(png) + 8] = 0;
             png[idat(png) + 9] = 0;
             fixCrc(png, idat(png));
         },
         Status::CorruptData},
        {"image_data_missing",
         [&](std::string& png) { png.erase(idat(png), 12 + chunkLength(png, idat(png))); },
         Status::CorruptData},
    };
}

class PngMalformed : public ::testing::TestWithParam<Damage> {};

TEST_P(PngMalformed, RefusedWithStatus) {
    const Damage& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("in.png");
    writePng(path, with(file(PNG_COLOR_TYPE_RGB, 8), [](PngFile& f) {
                 f.width = 64;
                 f.height = 48;
             }));
    std::string bytes = readBytes(path);
    ASSERT_NE(chunkAt(bytes, "IDAT"), std::string::npos);
    c.apply(bytes);
    writeBytes(path, bytes);
    const Decoded d = decodePng(path);
    EXPECT_EQ(d.status, c.expected) << d.reason;
    EXPECT_FALSE(d.reason.empty());
    EXPECT_EQ(d.pixels.argb, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Damaged, PngMalformed, ::testing::ValuesIn(damages()),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- damaged data read as far as it is sound -----------------------------------------------

struct SoundPart {
    const char* name;
    bool interlaced;
    std::function<void(std::string&)> damage;
    const char* told; // in the warning; "" for none
    bool whole;       // the picture is the undamaged one
};

void PrintTo(const SoundPart& c, std::ostream* os) {
    *os << c.name;
}

// Offset in the file of the image data byte that lies `fraction` of the way through all IDAT
// chunks together.
std::size_t imageDataByte(const std::string& png, double fraction);

// The last IDAT chunk.
std::size_t lastIdat(const std::string& png) {
    std::size_t last = chunkAt(png, "IDAT");
    for (std::size_t at = last; png.compare(at + 4, 4, "IDAT") == 0;
         at += 12 + chunkLength(png, at))
        last = at;
    return last;
}

std::vector<SoundPart> soundParts() {
    const auto cut = [](std::string& png) { png.resize(imageDataByte(png, 0.6)); };
    // The chunk's own checksum wrong, its data intact; or its data changed under it.
    const auto badCrc = [](std::string& png) {
        const std::size_t at = chunkAt(png, "IDAT");
        png[at + 8 + chunkLength(png, at)] ^= 0x5A;
    };
    const auto flipped = [](std::string& png) { png[imageDataByte(png, 0.5)] ^= 0x20; };
    // The stream's Adler-32 (its last 4 bytes) wrong, the chunk's CRC made to match.
    const auto badAdler = [](std::string& png) {
        const std::size_t at = lastIdat(png);
        png[at + 8 + chunkLength(png, at) - 1] ^= 0x33;
        fixCrc(png, at);
    };
    // The last deflate block broken, CRC made to match.
    const auto brokenLastBlock = [](std::string& png) {
        const std::size_t at = lastIdat(png);
        const std::size_t end = at + 8 + chunkLength(png, at) - 4;
        for (std::size_t i = end - std::min<std::size_t>(40, chunkLength(png, at) - 4); i < end;
             ++i)
            png[i] = static_cast<char>(png[i] ^ 0xA5);
        fixCrc(png, at);
    };
    return {
        {"cut_short", false, cut, "the file ends early", false},
        {"cut_short_interlaced", true, cut, "passes", false},
        {"chunk_checksum", false, badCrc, "checksums", true},
        {"data_changed_under_its_checksum", false, flipped, "checksums", false},
        {"adler32", false, badAdler, "", true},
        {"broken_last_block", false, brokenLastBlock, "rows could not be read", false},
    };
}

class PngSoundPart : public ::testing::TestWithParam<SoundPart> {};

// What is sound is shown (the rows above the damage as vips shows them, whole interlace passes
// as stored) and the rest white, and the page says what was wrong; a picture whose data is whole
// under a wrong checksum is the picture.
TEST_P(PngSoundPart, ShownAsFarAsSound) {
    const SoundPart& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("in.png");
    const PngFile f = with(file(PNG_COLOR_TYPE_RGB, 8), [&](PngFile& p) {
        p.width = 320;
        p.height = 240;
        p.interlaced = c.interlaced;
    });
    writePng(path, f);
    const Decoded original = decodePng(path);
    ASSERT_EQ(original.status, Status::Ok) << original.reason;
    std::string bytes = readBytes(path);
    c.damage(bytes);
    writeBytes(path, bytes);
    const Decoded d = decodePng(path);
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    if (*c.told == '\0')
        EXPECT_EQ(d.pixels.warning, "");
    else
        EXPECT_NE(d.pixels.warning.find(c.told), std::string::npos) << d.pixels.warning;
    const std::uint32_t w = f.width, h = f.height;
    auto sameRow = [&](std::uint32_t y) {
        return std::equal(d.pixels.row(y), d.pixels.row(y) + w, original.pixels.row(y));
    };
    if (c.whole) {
        for (std::uint32_t y = 0; y < h; ++y)
            ASSERT_TRUE(sameRow(y)) << "row " << y;
        return;
    }
    if (c.interlaced) {
        // The pixels of every pass said to be whole are as stored.
        const int passes =
            std::atoi(d.pixels.warning.substr(d.pixels.warning.find("shows ") + 6).c_str());
        ASSERT_GE(passes, 1);
        static constexpr std::uint32_t kX[] = {0, 4, 0, 2, 0, 1, 0}, kY[] = {0, 0, 4, 0, 2, 0, 1},
                                       kDx[] = {8, 8, 4, 4, 2, 2, 1}, kDy[] = {8, 8, 8, 4, 4, 2, 2};
        for (int p = 0; p < passes; ++p)
            for (std::uint32_t y = kY[p]; y < h; y += kDy[p])
                for (std::uint32_t x = kX[p]; x < w; x += kDx[p])
                    ASSERT_EQ(d.pixels.row(y)[x], original.pixels.row(y)[x]) << x << ", " << y;
        return;
    }
    // Rows as stored down to the damage, white from the row after it.
    std::uint32_t sound = 0;
    while (sound < h && sameRow(sound))
        ++sound;
    EXPECT_GT(sound, 0u);
    EXPECT_LT(sound, h);
    // Data changed under its checksum may still inflate: what it gives is shown, warned of.
    for (std::uint32_t y = sound + 1; y < h && c.told != std::string("checksums"); ++y)
        ASSERT_EQ(std::count(d.pixels.row(y), d.pixels.row(y) + w, 0xFFFFFFFFu), w) << "row " << y;
    std::uint32_t vw = 0, vh = 0;
    std::vector<std::uint8_t> rgba;
    if (!test_support::vipsDecode(path, vw, vh, rgba)) return;
    ASSERT_EQ(std::size_t{vw} * vh, std::size_t{w} * h);
    const std::vector<std::uint32_t> seen = fromRgba(rgba);
    for (std::uint32_t y = 0; y < sound; ++y)
        ASSERT_TRUE(std::equal(d.pixels.row(y), d.pixels.row(y) + w, seen.begin() + y * w))
            << "vips shows row " << y << " otherwise";
}

INSTANTIATE_TEST_SUITE_P(Damaged, PngSoundPart, ::testing::ValuesIn(soundParts()),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- damaged data while the page is saved ----------------------------------------------------

// Offset in the file of the image data byte that lies `fraction` of the way through all IDAT
// chunks together.
std::size_t imageDataByte(const std::string& png, double fraction) {
    std::size_t total = 0;
    for (std::size_t at = chunkAt(png, "IDAT"); png.compare(at + 4, 4, "IDAT") == 0;
         at += 12 + chunkLength(png, at))
        total += chunkLength(png, at);
    auto left = static_cast<std::size_t>(static_cast<double>(total) * fraction);
    std::size_t at = chunkAt(png, "IDAT");
    for (; left >= chunkLength(png, at); at += 12 + chunkLength(png, at))
        left -= chunkLength(png, at);
    return at + 8 + left;
}

struct DamagedSave {
    const char* name;
    std::function<void(std::string&)> damage;
    ImageFormat format;
};

void PrintTo(const DamagedSave& c, std::ostream* os) {
    *os << c.name;
}

std::vector<DamagedSave> damagedSaves() {
    const auto flipHalfWay = [](std::string& png) { png[imageDataByte(png, 0.5)] ^= 0x20; };
    const auto cutAtTwoThirds = [](std::string& png) { png.resize(imageDataByte(png, 2.0 / 3)); };
    return {
        {"flipped_to_png", flipHalfWay, ImageFormat::Png},
        {"flipped_to_tiff", flipHalfWay, ImageFormat::Tiff},
        {"flipped_to_jpeg", flipHalfWay, ImageFormat::Jpeg},
        {"flipped_to_bmp", flipHalfWay, ImageFormat::Bmp},
        {"cut_to_png", cutAtTwoThirds, ImageFormat::Png},
        {"cut_to_tiff", cutAtTwoThirds, ImageFormat::Tiff},
        {"cut_to_jpeg", cutAtTwoThirds, ImageFormat::Jpeg},
        {"cut_to_bmp", cutAtTwoThirds, ImageFormat::Bmp},
    };
}

// The encoder follows the decoder row by row on another thread. When the data turns out damaged
// part way, the rows the encoder was already given must stay readable (the sanitizer build sees
// any read of freed memory), the rest of the page comes white, and the save succeeds with the
// decoder's warning. The moment of the damage falls differently between the threads each time,
// so each case saves a few times.
class PngDamagedWhileSaved : public ::testing::TestWithParam<DamagedSave> {};

TEST_P(PngDamagedWhileSaved, SavedWithAWarningAndNoStaleRows) {
    const DamagedSave& c = GetParam();
    TempDir dir;
    const std::string in = dir.file("in.png");
    // Incompressible grey and alpha, so the image data spans many chunks and the damage lands
    // well after the first rows were handed to the encoder.
    writePng(in, with(file(PNG_COLOR_TYPE_GRAY_ALPHA, 8), [](PngFile& f) {
                 f.width = 640;
                 f.height = 480;
             }));
    std::string bytes = readBytes(in);
    c.damage(bytes);
    writeBytes(in, bytes);

    Image image(in);
    ASSERT_EQ(image.lastStatus(), Status::Ok) << image.lastReason();
    for (int attempt = 0; attempt < 4; ++attempt) {
        EXPECT_EQ(image.save(dir.file("out"), c.format, EncodeOptions{}), Status::Ok)
            << image.lastReason();
        EXPECT_FALSE(image.lastWarning().empty());
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"in.png", "out"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PngDamagedWhileSaved, ::testing::ValuesIn(damagedSaves()),
                         [](const auto& param) { return std::string(param.param.name); });

// The other way round: the encoder gives up (here on a colour depth TIFF does not take) while
// the page decodes. The decoder is told to stop, and the failure reported is the encoder's, not
// that of the decoder it stopped.
TEST(PngSavedWhileDecoded, EncoderFailureIsTheOneReported) {
    TempDir dir;
    const std::string in = dir.file("in.png");
    writePng(in, with(file(PNG_COLOR_TYPE_GRAY_ALPHA, 8), [](PngFile& f) {
                 f.width = 640;
                 f.height = 480;
             }));
    Image image(in);
    ASSERT_EQ(image.lastStatus(), Status::Ok) << image.lastReason();
    EncodeOptions sixteenBits;
    sixteenBits.colorDepth = 16;
    for (int attempt = 0; attempt < 4; ++attempt) {
        EXPECT_EQ(image.save(dir.file("out.tif"), ImageFormat::Tiff, sixteenBits),
                  Status::InvalidParameter);
        EXPECT_NE(image.lastReason().find("colour depth"), std::string::npos) << image.lastReason();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.tif")));
}

TEST(PngOpen, MissingFile) {
    Status status = Status::Ok;
    std::string reason;
    EXPECT_EQ(openPng("/nonexistent/dir/x.png", status, reason), nullptr);
    EXPECT_EQ(status, Status::FileNotFound);
}

// ---- encoding ---------------------------------------------------------------------------------

Page bilevelPage(std::uint32_t w, std::uint32_t h) {
    return pageFrom(w, h, PixelFormat::Indexed1, (w + 7) / 8 + 3, // padded rows
                    [](std::uint32_t x, std::uint32_t y) {
                        return (x / 3 + y) % 2 ? 0xFFFFFFFFu : 0xFF000000u;
                    });
}

std::uint32_t opaqueColour(std::uint32_t x, std::uint32_t y) {
    return 0xFF000000u | (x * 9) << 16 | (y * 11) << 8 | ((x ^ y) * 5 & 0xFF);
}

struct EncodeCase {
    const char* name;
    Page page;
    const char* header; // colour type and bit depth as ImageMagick reports them
};

void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<EncodeCase> encodeCases() {
    return {
        {"opaque_is_rgb", argbPage(29, 17, opaqueColour), "2 8"},
        {"alpha_is_rgba",
         argbPage(29, 17,
                  [](std::uint32_t x, std::uint32_t y) {
                      return (opaqueColour(x, y) & 0xFFFFFF) | ((x * 17 + y) % 256) << 24;
                  }),
         "6 8"},
        // One translucent pixel is enough to keep the alpha channel.
        {"one_translucent_pixel",
         argbPage(29, 17,
                  [](std::uint32_t x, std::uint32_t y) {
                      return x == 28 && y == 16 ? 0xFE123456u : opaqueColour(x, y);
                  }),
         "6 8"},
        {"bilevel_is_1bit_grey", bilevelPage(29, 17), "0 1"},
    };
}

class PngEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PngEncode, ReadBackExactly) {
    const EncodeCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("out.png");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::string reason;
    const Status s = encodePng(c.page.view(), out, reason);
    ASSERT_EQ(std::fclose(out), 0);
    ASSERT_EQ(s, Status::Ok) << reason;

    const Decoded d = decodePng(path);
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    EXPECT_EQ(firstMismatch(d.pixels, c.page.pixels()), "");

    if (!test_support::magickAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    EXPECT_EQ(test_support::magickIdentify(
                  path, "%[png:IHDR.color-type-orig] %[png:IHDR.bit-depth-orig]"),
              c.header);
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    ASSERT_TRUE(test_support::magickDecode(path, w, h, rgba));
    ASSERT_EQ(w, c.page.width);
    ASSERT_EQ(h, c.page.height);
    PixelBuffer magick;
    ASSERT_EQ(magick.allocate(w, h, reason), Status::Ok);
    const auto pixels = fromRgba(rgba);
    std::copy(pixels.begin(), pixels.end(), magick.argb.get());
    EXPECT_EQ(firstMismatch(magick, c.page.pixels()), "");
}

INSTANTIATE_TEST_SUITE_P(Pages, PngEncode, ::testing::ValuesIn(encodeCases()),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(PngEncodeResolution, StoredInPixelsPerMetre) {
    TempDir dir;
    const std::string path = dir.file("out.png");
    Page page = argbPage(8, 8, opaqueColour);
    page.dpiX = 300;
    page.dpiY = 150;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::string reason;
    ASSERT_EQ(encodePng(page.view(), out, reason), Status::Ok) << reason;
    ASSERT_EQ(std::fclose(out), 0);

    const Decoded d = decodePng(path);
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    EXPECT_NEAR(d.info.dpiX, 300, 0.013);
    EXPECT_NEAR(d.info.dpiY, 150, 0.013); // half a pixel per metre
    if (!test_support::magickAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    EXPECT_EQ(test_support::magickIdentify(path, "%[png:pHYs]"),
              "x_res=11811, y_res=5906, units=1");
}

// A page whose filtered data passes 64 MB is deflated as it is filtered; libpng must read it
// back exactly, and a full disk must still be reported.
TEST(PngEncodeLarge, StreamedDataReadsBackExactly) {
    constexpr std::uint32_t kSide = 4100; // 4 x 4100 + 1 bytes a row: 67 MB filtered
    auto colour = [](std::uint32_t x, std::uint32_t y) {
        return (opaqueColour(x, y) & 0xFFFFFF) | ((x + 3 * y) % 251 + 5) << 24;
    };
    const Page page = argbPage(kSide, kSide, colour);
    TempDir dir;
    const std::string path = dir.file("large.png");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::string reason;
    ASSERT_EQ(encodePng(page.view(), out, reason), Status::Ok) << reason;
    ASSERT_EQ(std::fclose(out), 0);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
    image.format = PNG_FORMAT_BGRA; // little-endian words 0xAARRGGBB
    ASSERT_EQ(image.width, kSide);
    std::vector<std::uint32_t> words(std::size_t{kSide} * kSide);
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, words.data(), 0, nullptr)) << image.message;
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < kSide; ++y)
        for (std::uint32_t x = 0; x < kSide; ++x)
            wrong += words[std::size_t{y} * kSide + x] != colour(x, y);
    EXPECT_EQ(wrong, 0u);

    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(encodePng(page.view(), full, reason), Status::WriteFailed);
    EXPECT_NE(reason.find("No space left"), std::string::npos) << reason;
    std::fclose(full);
}

TEST(PngEncodeFailure, FullDiskIsWriteFailed) {
    std::FILE* out = std::fopen("/dev/full", "wb");
    if (out == nullptr) GTEST_SKIP() << "no /dev/full";
    std::string reason;
    EXPECT_EQ(encodePng(argbPage(300, 200, opaqueColour).view(), out, reason), Status::WriteFailed);
    EXPECT_FALSE(reason.empty());
    std::fclose(out);
}

} // namespace
