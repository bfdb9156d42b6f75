// The headers of a BMP file, or of an icon's bitmap, read and checked into the layout of its
// pixels.
//
// The reader takes the core (12-byte), info (40), OS/2 2.x (64), 52/56-byte, V4 (108) and V5
// (124) headers at 1, 4, 8, 16, 24 and 32 bits per pixel, uncompressed, bit fields and RLE4/RLE8.
// Every size taken from a header is checked against the file before anything is allocated, so
// a lying header costs a refusal, not memory.
#pragma once

#include "bmp_format.h"
#include "codec.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace imaging {

// Everything the headers say about the pixels, after validation.
struct BmpLayout {
    // Where the bitmap starts in its file (an icon's entry); every other offset counts from it.
    std::uint64_t base = 0;
    // An icon's bitmap: no file header, the pixels follow the palette, the declared height
    // counts the 1-bit mask that follows the pixels, and a 32-bit pixel's fourth byte is alpha.
    bool icon = false;
    std::uint32_t headerSize = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool topDown = false;
    std::uint16_t bpp = 0;
    std::uint32_t compression = kBiRgb;
    std::array<std::uint32_t, 4> masks{}; // red, green, blue, alpha; alpha 0 when opaque
    std::uint64_t paletteOffset = 0;
    std::uint32_t paletteEntries = 0;
    std::uint32_t paletteEntrySize = 4;
    std::uint64_t dataOffset = 0;
    std::uint64_t stride = 0;
    double dpiX = 96.0;
    double dpiY = 96.0;
    bool resolutionStated = false;

    bool rle() const { return compression == kBiRle8 || compression == kBiRle4; }
    // Output row of the y-th row in file order.
    std::uint32_t outputRow(std::uint32_t y) const { return topDown ? y : height - 1 - y; }
};

// Reads and checks the file and info headers, from the file's position (l.base). fileSize (the
// bytes from there on) bounds every offset and size the headers declare.
Status readBmpLayout(std::FILE* f, std::uint64_t fileSize, BmpLayout& l, std::string& reason);

// The layout of the icon bitmap at offset, size bytes long. Its offsets count from where a file
// header would begin, so that they mean what they mean in a BMP file.
Status readIconLayout(std::FILE* f, std::uint64_t offset, std::uint64_t size, BmpLayout& l,
                      std::string& reason);

} // namespace imaging
