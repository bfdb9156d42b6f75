/*
 * Turns a page grey in place, or reduces it to one bit per pixel in a second bitmap. Both lock the
 * whole page and walk its pixels as 32-bit ARGB words. If a lock fails, the grey conversion falls
 * back to single pixel access, while the monochrome one returns without setting a bit.
 */
#include "imaging/pixel_conversions.h"

#include "codec.h"

#include <cstring>

namespace imaging {

// Alpha is ignored and the cast drops the fraction: pure red gives 76.5, so 76.
std::uint8_t grayValue(std::uint32_t argb) {
    const double r = (argb >> 16) & 0xFF;
    const double g = (argb >> 8) & 0xFF;
    const double b = argb & 0xFF;
    // The order of the products and sums is part of the result: (128,128,128) gives 127.
    return static_cast<std::uint8_t>(((g * 0.59) + (r * 0.3)) + (b * 0.11));
}

void ApplyGrayscale(Bitmap& page) {
    const std::uint32_t w = page.getWidth();
    const std::uint32_t h = page.getHeight();
    if (w == 0 || h == 0) return;
    BitmapData data;
    const Rect all{0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
    if (page.lockBits(all, LockMode::ReadWrite, PixelFormat::Argb32, data) == Status::Ok) {
        for (std::uint32_t y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(data.scan0 + std::size_t(y) * data.stride);
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint32_t g = grayValue(row[x]);
                // Keeps alpha and repeats the grey level in the three colour bytes: 0x80FF0000 has
                // level 0x4C and becomes 0x804C4C4C.
                row[x] = (row[x] & 0xFF000000u) + g * 65536 + g * 256 + g;
            }
        }
        page.unlockBits(data);
        return;
    }
    // A bitmap that cannot be locked goes pixel by pixel; unreadable pixels count as black.
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint32_t argb = 0;
            const auto px = static_cast<std::int32_t>(x), py = static_cast<std::int32_t>(y);
            if (page.getPixel(px, py, argb) != Status::Ok) argb = 0xFF000000u;
            const std::uint32_t g = grayValue(argb);
            page.setPixel(px, py, (argb & 0xFF000000u) + g * 65536 + g * 256 + g);
        }
    }
}

void ConvertToMonochrome(Bitmap* source, Bitmap* target, std::uint32_t background) {
    if (source == nullptr || target == nullptr) return;
    const std::uint32_t w = source->getWidth();
    const std::uint32_t h = source->getHeight();
    if (w == 0 || h == 0) return;
    const Rect all{0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
    BitmapData bits;
    if (target->lockBits(all, LockMode::Write, PixelFormat::Indexed1, bits) != Status::Ok) return;
    BitmapData argb;
    if (source->lockBits(all, LockMode::Read, PixelFormat::Argb32, argb) != Status::Ok) {
        // The target is already locked at this point, so it has to be released before leaving.
        target->unlockBits(bits);
        return;
    }
    for (std::uint32_t y = 0; y < h; ++y) {
        const auto* in =
            reinterpret_cast<const std::uint32_t*>(argb.scan0 + std::size_t(y) * argb.stride);
        std::uint8_t* out = bits.scan0 + std::size_t(y) * bits.stride;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t v = overBackground(in[x], background);
            // All three channels must exceed 128, so 0x818181 sets the bit, but 0x808080 and pure
            // red don't. The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1. Bits
            // are only ORed in, so a dark pixel keeps whatever the locked buffer held.
            if ((v >> 16 & 0xFF) > 128 && (v >> 8 & 0xFF) > 128 && (v & 0xFF) > 128)
                out[x >> 3] |= static_cast<std::uint8_t>(0x80u >> (x & 7));
        }
    }
    source->unlockBits(argb);
    target->unlockBits(bits);
}

} // namespace imaging
