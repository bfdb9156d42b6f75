// Colour profiles: what a page's ICC profile describes, which outputs keep it with the pixels as
// they are, and the pixels turned to sRGB where an output cannot keep it.
#pragma once

#include "core/page_description.h"
#include "imaging/formats.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace imaging {

class Bitmap;
enum class Status : int;

// The colours a profile describes, from its header.
enum class ProfileSpace { None, Rgb, Grey, Cmyk, Other };
ProfileSpace profileSpace(const core::MetadataBlock& profile);
ProfileSpace profileSpace(const std::uint8_t* profile, std::size_t size);

// A profile is at most this big, the most a JPEG's markers hold (255 of 65519 bytes); larger
// ones are not kept.
inline constexpr std::size_t kMaxProfileBytes = std::size_t{255} * 65519;

// True when a page with this profile, saved as format with options, keeps the profile with its
// pixels unchanged: the encoder writes samples of the profile's kind. False when the pixels
// must be turned to sRGB first (see convertToSrgb): BMP and GIF keep no profile, and the
// encoders write colour samples, so a grey profile is kept only where a page may be written as
// grey (the smallest lossless TIFF pages). Pages without a profile need nothing.
bool keepsProfile(ImageFormat format, const EncodeOptions& options,
                  const core::MetadataBlock& profile);

// Why the format's encoder cannot write this RGB profile although the format keeps profiles
// (libpng refuses a few it finds inconsistent), or empty. keepsProfile() is false for it.
std::string profileRefusal(ImageFormat format, const core::MetadataBlock& profile);

// Turns the colours of an Argb32 bitmap described by an RGB or grey profile into sRGB (perceptual
// intent; alpha kept), and takes the profile off its description. A bitmap without a profile is
// left as it is. Fails (and leaves the pixels) when the profile cannot be used.
Status convertToSrgb(Bitmap& page, std::string& reason);

} // namespace imaging
