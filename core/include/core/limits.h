// The limits a conversion keeps to unless its caller sets others: one table for the imaging
// layer, the conversion pipeline, the TIFF-to-PDF converter and the command lines' help.
#pragma once

#include <cstdint>

namespace core {

struct LimitDefaults {
    // A page of more pixels (width times height) is refused before its pixels are decoded.
    std::uint64_t maxPixels;
    // A conversion whose pages decode to more bytes than this in all is refused at the page
    // that passes it.
    std::uint64_t maxDecodedBytes;
};

inline constexpr LimitDefaults kDefaultLimits{
    std::uint64_t{1} << 30, // a gigapixel
    std::uint64_t{1} << 36, // 64 GiB
};

} // namespace core
