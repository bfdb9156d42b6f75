// The two pixel passes of a conversion: grey, and the 1-bit copy for bilevel TIFF pages.
#pragma once

#include "imaging/imaging.h"

namespace imaging {

// Rewrites the colour of every pixel of a 32-bit page as grey:
// grey = trunc((G * 0.59 + R * 0.3) + B * 0.11), in double arithmetic in exactly that order.
// Alpha stays: a transparent pixel stays transparent, for the output to keep or to composite
// over its background. A pixel that cannot be read counts as opaque black.
void ApplyGrayscale(Bitmap& page);

// The grey value of one pixel, as ApplyGrayscale computes it.
std::uint8_t grayValue(std::uint32_t argb);

// Fills target, a 1-bit page of the same size, from source composited over background
// (0xRRGGBB): a pixel becomes white only when its red, green and blue each exceed 128; every
// other pixel stays black. When either bitmap cannot be locked nothing is written and the
// status is kept in that bitmap.
void ConvertToMonochrome(Bitmap* source, Bitmap* target, std::uint32_t background = 0xFFFFFF);

} // namespace imaging
