// Writes small TIFF files of every kind the tests make into one folder: the fuzz targets start
// from these.
#include "support/tiff_fixtures.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using fixtures::Page;

namespace {

Page page(uint32_t w, uint32_t h, uint16_t bps, uint16_t spp, uint16_t photometric,
          uint16_t compression) {
    Page p;
    p.width = w;
    p.height = h;
    p.bitsPerSample = bps;
    p.samplesPerPixel = spp;
    p.photometric = photometric;
    p.compression = compression;
    return p;
}

// A 1-bit page of 64 by 24 pixels, so a row is exactly 8 bytes; rowsPerStrip 8 divides it into
// three strips.
Page fax(uint16_t compression, uint32_t rowsPerStrip = 0) {
    Page p = page(64, 24, 1, 1, PHOTOMETRIC_MINISWHITE, compression);
    p.rowsPerStrip = rowsPerStrip;
    return p;
}

// The colour map must match the depth: a TIFF palette has 2^bps entries per channel, so 2, 16 or
// 256 for the depths used below.
Page palette(uint16_t bps) {
    Page p = page(12, 8, bps, 1, PHOTOMETRIC_PALETTE, COMPRESSION_NONE);
    p.colormap = fixtures::rainbowColormap(bps);
    return p;
}

} // namespace

// Returns 2 for wrong usage and 1 when a seed cannot be written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    Page tiled = page(32, 32, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW);
    // 32 by 32 pixels in 16-pixel tiles gives four full tiles, with no padding at the edges.
    tiled.tileSize = 16;
    Page planar = page(12, 8, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS);
    planar.planar = PLANARCONFIG_SEPARATE;
    Page alpha = page(12, 8, 8, 4, PHOTOMETRIC_RGB, COMPRESSION_DEFLATE);
    // RGB accounts for three of the four samples; this declares the fourth as alpha not multiplied
    // into the colours.
    alpha.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    Page predicted = page(12, 8, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW);
    predicted.predictor = 2;
    Page jpeg = page(16, 16, 8, 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG);
    Page g3two = fax(COMPRESSION_CCITTFAX3);
    // Selects two-dimensional coding, so rows may be coded relative to the one above; g3.tif
    // leaves this option unset.
    g3two.group3Options = GROUP3OPT_2DENCODING;
    Page floats = page(8, 8, 32, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE);
    floats.sampleFormat = SAMPLEFORMAT_IEEEFP;
    // Returns the bits of a float, not a number: 0x3f000000 is 0.5, and the offset only reaches
    // the low mantissa bits. At x = 7, y = 7 it adds 28679, giving about 0.5017.
    floats.sample = [](uint32_t x, uint32_t y, uint32_t) { return 0x3f000000u + x * 4096 + y; };
    // Doubles in tiles of one sample each; floats under the floating-point predictor; signed
    // 32-bit integers.
    Page doubles = page(20, 18, 64, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW);
    doubles.sampleFormat = SAMPLEFORMAT_IEEEFP;
    doubles.planar = PLANARCONFIG_SEPARATE;
    // 20 by 18 pixels is no multiple of 16, so each plane needs two by two tiles, the right and
    // bottom ones partly padding.
    doubles.tileSize = 16;
    // Runs from -0.1 at the first sample to 1.7 at x = 19, y = 17, s = 2, so values fall on both
    // sides of the 0 to 1 range.
    doubles.real = [](uint32_t x, uint32_t y, uint32_t s) { return (x + y * 3 + s) / 40.0 - 0.1; };
    Page floatPredicted = page(16, 8, 32, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE);
    floatPredicted.sampleFormat = SAMPLEFORMAT_IEEEFP;
    floatPredicted.predictor = PREDICTOR_FLOATINGPOINT;
    // Each pixel gets its own value, from 0 to 127/128, and all are exact in a 32-bit float.
    floatPredicted.real = [](uint32_t x, uint32_t y, uint32_t) { return (x * 8 + y) / 128.0; };
    Page ints = page(8, 8, 32, 2, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE);
    ints.sampleFormat = SAMPLEFORMAT_INT;
    // Of the two samples one is grey, the other alpha already multiplied into it.
    ints.extraSamples = {EXTRASAMPLE_ASSOCALPHA};
    Page strips = page(12, 8, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE);
    // Eight rows at three per strip leave a short last strip: 3, 3 and 2 rows.
    strips.rowsPerStrip = 3;
    const Page small = page(12, 8, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE);

    // Each entry is a file name and its pages in order. The last one mixes colour, fax and palette
    // pages, so size, depth and compression change from page to page within one file.
    const std::vector<std::pair<const char*, std::vector<Page>>> files = {
        {"rgb.tif", {small}},
        {"float64-tiles-planes.tif", {doubles}},
        {"float-predictor.tif", {floatPredicted}},
        {"int32-alpha.tif", {ints}},
        {"rgb-strips.tif", {strips}},
        {"lzw-predictor.tif", {predicted}},
        {"packbits-planar.tif", {planar}},
        {"deflate-alpha.tif", {alpha}},
        {"jpeg-ycbcr.tif", {jpeg}},
        {"tiled.tif", {tiled}},
        {"g3.tif", {fax(COMPRESSION_CCITTFAX3)}},
        {"g3-2d.tif", {g3two}},
        {"g4.tif", {fax(COMPRESSION_CCITTFAX4)}},
        {"g4-strips.tif", {fax(COMPRESSION_CCITTFAX4, 8)}},
        {"ccitt-rle.tif", {fax(COMPRESSION_CCITTRLE)}},
        {"bilevel-lzw.tif", {fax(COMPRESSION_LZW)}},
        {"palette1.tif", {palette(1)}},
        {"palette4.tif", {palette(4)}},
        {"palette8.tif", {palette(8)}},
        {"gray4-white.tif", {page(12, 8, 4, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE)}},
        {"gray16.tif", {page(12, 8, 16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW)}},
        {"rgb16.tif", {page(8, 8, 16, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE)}},
        {"float.tif", {floats}},
        {"cmyk.tif", {page(8, 8, 8, 4, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE)}},
        {"three-pages.tif", {small, fax(COMPRESSION_CCITTFAX4), palette(8)}},
    };
    // Stops at the first seed that fails; those already written stay in the folder.
    for (const auto& [name, pages] : files) {
        try {
            fixtures::writeTiff(dir + "/" + name, pages);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", name, e.what());
            return 1;
        }
    }
    return 0;
}
