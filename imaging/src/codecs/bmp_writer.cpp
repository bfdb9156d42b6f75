// BMP writing: 24-bit pages, 32-bit pages that keep their transparency, 8-bit pages of a grey
// palette, and 1-bit pages.
#include "bmp_format.h"
#include "codec.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <vector>

namespace imaging {

namespace {

// Gives the text the system has for an errno value.
std::string errorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Appends the low byte first, as BMP fields are little-endian whatever the machine's own byte
// order. The casts drop the higher bits, so nothing needs masking.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Same order for four bytes: 0x00FF0000 is stored as 00 00 FF 00.
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Zero, negative and NaN resolutions fail the comparison and give 0, which in a BMP means that no
// resolution is stated. The upper limit is tested on the double, so that a huge or infinite value
// does not reach lround; it is INT32_MAX because the header field is signed.
std::uint32_t pixelsPerMetre(double dpi) {
    if (!(dpi > 0)) return 0;
    const double ppm = std::round(dpi / kMetresPerInch);
    return ppm >= INT32_MAX ? INT32_MAX
                            : static_cast<std::uint32_t>(std::lround(dpi / kMetresPerInch));
}

Status writeAll(std::FILE* out, const std::vector<std::uint8_t>& bytes, std::string& reason) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size()) return Status::Ok;
    // Kept before the message is built, since the string work may change errno.
    const int error = errno;
    reason =
        error != 0 ? "cannot write the BMP file: " + errorText(error) : "cannot write the BMP file";
    return Status::WriteFailed;
}

} // namespace

// Writes headers and palette in one block, then the rows one at a time, so memory use stays at
// about a row or two. A failure part of the way leaves what was already written in out, which is
// neither flushed nor closed here.
Status encodeBmp(const PageView& page, std::FILE* out, std::string& reason,
                 const EncodeOptions& options) {
    if (page.width == 0 || page.height == 0 || page.bits == nullptr) {
        reason = "the page has no pixels";
        return Status::InvalidParameter;
    }
    if (page.format != PixelFormat::Argb32 && page.format != PixelFormat::Indexed1) {
        reason = "BMP encoding takes 32-bit ARGB or 1-bit pages";
        return Status::InvalidParameter;
    }
    // Check the size before scanning the pixels: BMP sizes are 32-bit fields.
    const bool bilevel = page.format == PixelFormat::Indexed1;
    // Rows are padded to whole 4-byte units: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 * 4
    // = 16 bytes. The sides are compared first, which keeps the 64-bit product from overflowing.
    auto fits = [&](std::uint32_t bpp, std::uint32_t headers) {
        const std::uint64_t stride = (std::uint64_t{page.width} * bpp + 31) / 32 * 4;
        return page.width <= INT32_MAX && page.height <= INT32_MAX &&
               stride * page.height <= UINT32_MAX - headers;
    };
    auto tooLarge = [&] {
        reason = "the page is too large for a BMP file";
        return Status::TooLarge;
    };
    // The extra 8 bytes are the two palette entries of a 1-bit page.
    if (!fits(bilevel ? 1 : 24, kFileHeaderSize + kInfoHeaderSize + 8)) return tooLarge();
    const bool alpha = !bilevel && options.keepAlpha && !isOpaque(page);
    // Transparency takes a fourth byte per pixel and a longer header, so the first check does not
    // cover it.
    if (alpha && !fits(32, kFileHeaderSize + kV4HeaderSize)) return tooLarge();
    // A page whose pixels are all grey as written: one byte a pixel, indexing a grey palette.
    const bool grey =
        !bilevel && !alpha && options.greyAsGrey && isGreyOver(page, options.background);

    const std::uint16_t bpp = bilevel ? 1 : alpha ? 32 : grey ? 8 : 24;
    const std::uint32_t headerSize = alpha ? kV4HeaderSize : kInfoHeaderSize;
    const std::uint32_t colours = bilevel ? 2 : grey ? 256 : 0;
    const std::uint32_t paletteSize = colours * 4;
    // The formula of fits again; the narrowing loses nothing because that check has passed.
    const std::uint32_t stride =
        static_cast<std::uint32_t>((std::uint64_t{page.width} * bpp + 31) / 32 * 4);
    const std::uint32_t imageSize = stride * page.height;
    const std::uint32_t dataOffset = kFileHeaderSize + headerSize + paletteSize;

    std::vector<std::uint8_t> head;
    head.push_back('B');
    head.push_back('M');
    put32(head, dataOffset + imageSize);
    put32(head, 0);
    put32(head, dataOffset);
    // Readers tell the header's kind from this size, so it must match the fields that follow.
    put32(head, headerSize);
    put32(head, page.width);
    put32(head, page.height); // positive: bottom-up rows, which every reader accepts
    put16(head, 1);
    put16(head, bpp);
    put32(head, alpha ? kBiBitfields : kBiRgb);
    put32(head, imageSize);
    put32(head, pixelsPerMetre(page.dpiX));
    put32(head, pixelsPerMetre(page.dpiY));
    put32(head, colours);
    put32(head, 0);
    if (alpha) {
        // Red, green, blue, alpha: the masks must agree with the byte order the row loop writes.
        for (std::uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u})
            put32(head, mask);
        put32(head, kLcsSrgb);
        head.resize(kFileHeaderSize + kV4HeaderSize, 0); // end points and gamma, unused for sRGB
    }
    if (bilevel) {
        // Index 0 is black and 1 is white, so the page's bits can be copied unchanged.
        put32(head, 0x00000000);
        put32(head, 0x00FFFFFF);
    }
    if (grey)
        for (std::uint32_t g = 0; g < 256; ++g)
            put32(head, g << 16 | g << 8 | g);
    if (Status s = writeAll(out, head, reason); s != Status::Ok) return s;

    // Reused for the whole page. The padding at its end is never written to, so it stays zero.
    std::vector<std::uint8_t> row(stride, 0);
    std::vector<std::uint32_t> flat(bilevel ? 0 : page.width);
    // Testing before the decrement lets the unsigned counter reach row 0 and stop there.
    for (std::uint32_t y = page.height; y-- > 0;) {
        if (bilevel) {
            // For 10 pixels this is 2 bytes; the mask below is then 0xFF00 >> 2 = 0x3FC0, cut to
            // 0xC0, which keeps the last byte's top two bits.
            const std::size_t bytes = (page.width + 7) / 8;
            std::copy_n(page.row(y), bytes, row.begin());
            // Bits beyond the width are padding; keep them clear.
            if (page.width % 8 != 0)
                row[bytes - 1] &= static_cast<std::uint8_t>(0xFF00 >> (page.width % 8));
        } else {
            // The background here must be the one given to isGreyOver, or the grey test would be
            // about other pixels than those written.
            const std::uint32_t* src =
                alpha ? page.argbRow(y) : opaqueRow(page, y, options.background, flat.data());
            std::uint8_t* p = row.data();
            if (grey) { // red, green and blue are one: blue's byte is the index
                for (std::uint32_t x = 0; x < page.width; ++x)
                    *p++ = static_cast<std::uint8_t>(src[x]);
            } else {
                // Lowest byte first: 0xFF102030 becomes 30 20 10, followed by FF when alpha is
                // kept.
                for (std::uint32_t x = 0; x < page.width; ++x) {
                    const std::uint32_t v = src[x];
                    *p++ = static_cast<std::uint8_t>(v);
                    *p++ = static_cast<std::uint8_t>(v >> 8);
                    *p++ = static_cast<std::uint8_t>(v >> 16);
                    if (alpha) *p++ = static_cast<std::uint8_t>(v >> 24);
                }
            }
        }
        if (Status s = writeAll(out, row, reason); s != Status::Ok) return s;
    }
    return Status::Ok;
}

} // namespace imaging
