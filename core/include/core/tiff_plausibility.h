// How much a TIFF page's stored data can plausibly decode to, by compression. A page whose tags
// claim more than its data can hold is a lie that would cost memory and time for nothing.
#pragma once

#include <cstdint>
#include <tiffio.h>

namespace core {

// Bytes of decoded samples one stored byte can give at most, with room to spare: a blank fax
// row costs a few bits, a PackBits run two bytes for 128, and LZW, Deflate and JPEG stay
// below a few thousand; uncompressed data is itself.
constexpr std::uint64_t maxDecodedPerStoredByte(std::uint16_t compression) {
    switch (compression) {
    case COMPRESSION_NONE:
        return 16;
    case COMPRESSION_PACKBITS:
        return 256;
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        return std::uint64_t{1} << 14;
    default:
        return std::uint64_t{1} << 12;
    }
}

// True when a page of `decoded` bytes can come from `stored` bytes of data so compressed.
constexpr bool decodedSizePlausible(std::uint64_t decoded, std::uint64_t stored,
                                    std::uint16_t compression) {
    // Small pages pass whatever they store: a lie that small costs nothing.
    constexpr std::uint64_t kAlwaysPlausible = std::uint64_t{1} << 20;
    return decoded <= kAlwaysPlausible ||
           decoded / (stored + 1) < maxDecodedPerStoredByte(compression);
}

} // namespace core
