// TIFF pages of 32-bit integer and floating-point samples, as scientific and microscopy tools
// write them: the imaging layer and the converter both show them as ImageMagick does (floats
// from 0.0 black to 1.0 white, 32-bit integers over their whole range, signed ones by their
// bits), within a level, and both say so when values outside 0 to 1 were clipped.
#include "codec.h"
#include "support/magick.h"
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using fixtures::Page;

namespace {

const std::string kTiff2Pdf = QUORILAN_TIFF2PDF;

struct WideCase {
    const char* name;
    std::function<void(const std::string&)> make;
    bool clipped; // values outside 0 to 1: a warning
    // ImageMagick and GraphicsMagick both draw floating-point min-is-white samples as
    // min-is-black; we keep to what the page states, as for every other depth: its inverse.
    bool inverse = false;
};

void PrintTo(const WideCase& c, std::ostream* os) {
    *os << c.name;
}

// A 40 x 28 page of samples of the given kind, rows of 5 a strip (or tiles of 16).
Page widePage(uint16_t format, uint16_t bits, uint16_t samples, uint16_t photometric) {
    Page p;
    p.width = 40;
    p.height = 28;
    p.rowsPerStrip = 5;
    p.sampleFormat = format;
    p.bitsPerSample = bits;
    p.samplesPerPixel = samples;
    p.photometric = photometric;
    p.compression = COMPRESSION_LZW;
    return p;
}

// Smooth ramps and a scatter, 0 to 1 (or `low` to `high`).
std::function<double(uint32_t, uint32_t, uint32_t)> ramp(double low = 0, double high = 1) {
    return [low, high](uint32_t x, uint32_t y, uint32_t s) {
        const double t = ((x * 37 + y * 11 + s * 53) % 97) / 96.0;
        return low + (high - low) * t;
    };
}

std::function<void(const std::string&)> page(Page p) {
    return [p](const std::string& path) { fixtures::writeTiff(path, {p}); };
}

template <class F>
Page with(Page p, F&& change) {
    change(p);
    return p;
}

std::function<void(const std::string&)> magick(const std::string& options) {
    return [options](const std::string& path) {
        ASSERT_EQ(inspect::run("convert -size 40x28 " + options +
                               " -density 72 -units PixelsPerInch " + inspect::shellQuote(path)),
                  0);
    };
}

std::vector<WideCase> cases() {
    const Page grey32 = with(widePage(SAMPLEFORMAT_IEEEFP, 32, 1, PHOTOMETRIC_MINISBLACK),
                             [](Page& p) { p.real = ramp(); });
    const Page rgb64 = with(widePage(SAMPLEFORMAT_IEEEFP, 64, 3, PHOTOMETRIC_RGB),
                            [](Page& p) { p.real = ramp(); });
    return {
        {"float32_grey", page(grey32), false},
        {"float32_grey_predictor",
         page(with(grey32,
                   [](Page& p) {
                       p.compression = COMPRESSION_ADOBE_DEFLATE;
                       p.predictor = PREDICTOR_FLOATINGPOINT;
                   })),
         false},
        {"float32_white_is_zero",
         page(with(grey32, [](Page& p) { p.photometric = PHOTOMETRIC_MINISWHITE; })), false, true},
        {"float64_rgb", page(rgb64), false},
        {"float64_rgb_planes", page(with(rgb64, [](Page& p) { p.planar = PLANARCONFIG_SEPARATE; })),
         false},
        {"float32_rgba_tiles",
         page(with(widePage(SAMPLEFORMAT_IEEEFP, 32, 4, PHOTOMETRIC_RGB),
                   [](Page& p) {
                       p.real = ramp();
                       p.tileSize = 16;
                       p.extraSamples = {EXTRASAMPLE_UNASSALPHA};
                   })),
         false},
        {"float32_outside_0_to_1",
         page(with(widePage(SAMPLEFORMAT_IEEEFP, 32, 3, PHOTOMETRIC_RGB),
                   [](Page& p) { p.real = ramp(-0.5, 1.5); })),
         true},
        {"uint32_grey",
         page(with(widePage(SAMPLEFORMAT_UINT, 32, 1, PHOTOMETRIC_MINISBLACK),
                   [](Page& p) {
                       p.sample = [](uint32_t x, uint32_t y, uint32_t) {
                           return (x * 2654435761u) ^ (y * 40503u << 16);
                       };
                   })),
         false},
        {"int32_rgb",
         page(with(widePage(SAMPLEFORMAT_INT, 32, 3, PHOTOMETRIC_RGB),
                   [](Page& p) {
                       p.sample = [](uint32_t x, uint32_t y, uint32_t s) {
                           return static_cast<uint32_t>((static_cast<int32_t>(x) - 20) * 100000000 +
                                                        (y + s) * 7919);
                       };
                   })),
         false},
        // As ImageMagick writes them: 32-bit with the floating-point predictor, and halves.
        {"magick_float32",
         magick("gradient:black-white -define quantum:format=floating-point -depth 32 -compress "
                "zip"),
         false},
        {"magick_float16_rgb",
         magick("gradient:red-blue -define quantum:format=floating-point -depth 16 -compress lzw"),
         false},
    };
}

class WideSamples : public test_support::MagickFolderTest,
                    public ::testing::WithParamInterface<WideCase> {};

TEST_P(WideSamples, ShownAsImageMagickShowsThem) {
    const WideCase& c = GetParam();
    const std::string in = m_dir + "/in.tif";
    c.make(in);
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    ASSERT_TRUE(test_support::magickDecode(in, w, h, rgba));
    if (c.inverse)
        for (std::size_t i = 0; i < rgba.size(); ++i)
            if (i % 4 != 3) rgba[i] = static_cast<std::uint8_t>(255 - rgba[i]);

    // The imaging layer.
    imaging::Status status = imaging::Status::Ok;
    std::string reason;
    auto source = imaging::openTiff(in, status, reason);
    ASSERT_TRUE(source) << reason;
    imaging::PixelBuffer decoded;
    ASSERT_EQ(source->decode(decoded, reason), imaging::Status::Ok) << reason;
    ASSERT_EQ(decoded.width, w);
    ASSERT_EQ(decoded.height, h);
    EXPECT_EQ(decoded.warning.find("outside 0 to 1") != std::string::npos, c.clipped)
        << decoded.warning;
    int worst = 0;
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        const std::uint32_t v = decoded.argb[i];
        const int alpha = rgba[4 * i + 3];
        worst = std::max(worst, std::abs(int(v >> 24) - alpha));
        // Colour counts as much as it shows.
        for (int k = 0; k < 3; ++k)
            worst = std::max(worst, std::abs(int(v >> (16 - 8 * k) & 0xFF) - rgba[4 * i + k]) *
                                        alpha / 255);
    }
    EXPECT_LE(worst, 1) << "the imaging layer differs from ImageMagick";

    // The converter: a PDF that qpdf accepts, drawn by mupdf as ImageMagick's picture over
    // white paper.
    const std::string q = inspect::shellQuote(m_dir);
    std::string said;
    ASSERT_EQ(
        inspect::run(inspect::shellQuote(kTiff2Pdf) + " " + q + "/in.tif " + q + "/out.pdf 2>&1",
                     &said),
        0)
        << said;
    EXPECT_EQ(said.find("outside 0 to 1") != std::string::npos, c.clipped) << said;
    EXPECT_TRUE(inspect::qpdfCheck(m_dir + "/out.pdf"));
    std::vector<std::uint8_t> overWhite;
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
        for (int k = 0; k < 3; ++k) {
            const unsigned a = rgba[4 * i + 3];
            overWhite.push_back(
                static_cast<std::uint8_t>((rgba[4 * i + k] * a + 127) / 255 + 255 - a));
        }
    const inspect::Raster drawn = inspect::render(m_dir + "/out.pdf", 1, 72);
    EXPECT_LE(inspect::maxDifference(drawn, overWhite, w, h), 2)
        << "the converter's PDF differs from ImageMagick";
}

INSTANTIATE_TEST_SUITE_P(Kinds, WideSamples, ::testing::ValuesIn(cases()),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
