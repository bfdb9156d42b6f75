// The limits a conversion keeps to unless its caller sets others: one table for the imaging
// layer, the conversion pipeline, the TIFF-to-PDF converter and the command lines' help; and
// the resolutions a page is laid out at.
#pragma once

#include <cstdint>
#include <limits>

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

// A resolution (dots per inch, or per centimetre) that a file states at all: a positive
// number. Not a number and infinity are not.
constexpr bool resolutionGiven(double value) {
    return value > 0 && value <= std::numeric_limits<double>::max();
}

// A resolution in dots per inch that a page is laid out at as stated: 1 to 100,000 (no scanner
// or screen comes near either end). Not a number and infinity are not.
constexpr bool resolutionUsable(double dpi) {
    return dpi >= 1 && dpi <= 100000;
}

} // namespace core
