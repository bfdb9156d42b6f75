// Test fixtures: small TIFF files of every kind written through libtiff, and the reference
// picture of a TIFF page as libtiff decodes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tiffio.h>
#include <vector>

namespace fixtures {

struct Page {
    uint32_t width = 16;
    uint32_t height = 12;
    uint16_t bitsPerSample = 8;
    uint16_t samplesPerPixel = 3;
    uint16_t photometric = PHOTOMETRIC_RGB;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint32_t rowsPerStrip = 0; // 0: one strip for the whole page
    uint32_t tileSize = 0;     // non-zero: tiled, tiles of tileSize x tileSize
    std::vector<uint16_t> extraSamples;
    float xResolution = 72; // 0: no resolution tags
    float yResolution = 72;
    uint16_t resolutionUnit = RESUNIT_INCH;
    uint16_t fillOrder = 0; // 0: tag absent
    uint32_t group3Options = 0;
    uint16_t predictor = 0;
    uint16_t ycbcrSubsampling = 0; // YCbCr pages: 1 or 2 both ways; 0: libtiff's default (2)
    uint16_t sampleFormat = 0;
    std::string software;
    std::vector<uint16_t> colormap;  // 3 * 2^bps values: reds, greens, blues
    std::vector<uint8_t> iccProfile; // tag 34675 when not empty
    // Sample value of sample s at (x, y), below 2^bitsPerSample. Default: a pattern.
    std::function<uint32_t(uint32_t x, uint32_t y, uint32_t s)> sample;
    // Floating-point value of sample s at (x, y), stored as 32- or 64-bit floats; when set it
    // replaces sample.
    std::function<double(uint32_t x, uint32_t y, uint32_t s)> real;
};

// A 200 x 120 black-and-white page (min-is-white) of diagonal stripes, so compressed: fax
// data whose rows all differ.
Page faxPage(uint16_t compression = COMPRESSION_CCITTFAX4);

// A side x side RGB page of noise, which no compression shrinks: 3 bytes a pixel in any form.
Page noisePage(uint32_t side = 300);

// Writes the pages as one TIFF file. Throws std::runtime_error when libtiff refuses.
void writeTiff(const std::string& path, const std::vector<Page>& pages);

// A colour map of 2^bps entries with distinct, spread-out colours.
std::vector<uint16_t> rainbowColormap(uint16_t bitsPerSample);

// The page as libtiff's RGBA reader decodes it, composited over white: 3 bytes per pixel,
// top row first. Empty when libtiff cannot read it.
std::vector<uint8_t> referenceRgb(const std::string& path, int page, uint32_t& width,
                                  uint32_t& height);

// A fresh empty directory for one test, removed by the caller's choice.
std::string makeTempDir();

// Damage done to a classic little-endian TIFF (as libtiff writes on this machine):
// Rewrites the value of a one-value SHORT or LONG entry of the first directory.
void patchTag(const std::string& path, uint16_t tag, uint32_t value);
// Points the "next directory" link of directory `index` at directory `target`.
void linkDirectory(const std::string& path, int index, int target);
// Overwrites `length` bytes a third of the way into the first strip's data with `byte`.
void damageFirstStrip(const std::string& path, char byte, uint64_t length = 16);
// Cuts the file to `fraction` of its size.
void truncateTo(const std::string& path, double fraction);

} // namespace fixtures
