// The bitmaps inside icons and cursors, read by the BMP reader: an info header without a file
// header, its palette, the pixels and a 1-bit mask whose set bits make pixels transparent; and
// the PNG images they may hold instead, read by the PNG reader.
#pragma once

#include "codec.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace imaging {

struct IconBitmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0; // of the picture, without its mask
    std::uint16_t bitCount = 0;
};

// The header of the bitmap at offset of f, checked against the size bytes it may take.
Status readIconBitmap(std::FILE* f, std::uint64_t offset, std::uint64_t size, IconBitmap& bitmap,
                      std::string& reason);

// Decodes that bitmap into page, allocated from budget. A 32-bit bitmap with alpha keeps it;
// every other one is opaque but where its mask is set.
Status decodeIconBitmap(std::FILE* f, std::uint64_t offset, std::uint64_t size,
                        DecodeBudget& budget, PixelBuffer& page, std::string& reason);

// The PNG image at offset of path (an icon's entry), its page allocated from budget when
// decoded; null with status and reason as openPng gives them.
std::unique_ptr<PageSource> openIconPng(const std::string& path, std::uint64_t offset,
                                        DecodeBudget& budget, Status& status, std::string& reason);

} // namespace imaging
