// The layer's own side of colour profiles: lcms2 transforms owned by one object, the check a
// decoder makes before a page carries a profile, and the ICC chunks of JPEG files.
#pragma once

#include "core/c_deleter.h"
#include "core/page_description.h"
#include "imaging/colour_profile.h"

#include <cstddef>
#include <cstdint>
#include <lcms2.h>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace imaging {

using CmsContextPtr =
    std::unique_ptr<std::remove_pointer_t<cmsContext>, core::CDeleter<cmsDeleteContext>>;
using CmsProfilePtr = std::unique_ptr<void, core::CDeleter<cmsCloseProfile>>;
using CmsTransformPtr = std::unique_ptr<void, core::CDeleter<cmsDeleteTransform>>;

// A context of its own (no plug-ins, its errors kept off stderr and remembered), the profiles
// and the transform made in it; released in that order's reverse.
class ColourTransform {
  public:
    // A transform from pixels described by profile (of kind `from`: Rgb, Grey or Cmyk) to
    // sRGB, perceptual intent. cmykInverted: the CMYK values are stored inverted (255 no ink),
    // as Adobe's JPEGs store them. False, with reason, when lcms2 cannot make it.
    bool open(const std::uint8_t* profile, std::size_t size, ProfileSpace from, bool cmykInverted,
              std::string& reason);
    // count ARGB words from the profile's RGB (or grey: the green sample) to sRGB, in place;
    // alpha stays.
    void argbToSrgb(std::uint32_t* pixels, std::size_t count);
    // count CMYK pixels (4 bytes each) to opaque sRGB ARGB words.
    void cmykToArgb(const std::uint8_t* cmyk, std::uint32_t* out, std::size_t count);

    // Text of the last error lcms2 reported in this object's context.
    std::string lastError;

  private:
    CmsContextPtr m_context;
    CmsProfilePtr m_from;
    CmsProfilePtr m_to;
    CmsTransformPtr m_transform;
    ProfileSpace m_space = ProfileSpace::None;
    std::vector<std::uint8_t> m_in, m_out; // one run of pixels
};

// The profile a decoder found, as its page will carry it: null, with a warning naming why,
// when it is larger than kMaxProfileBytes, when lcms2 cannot open it, or when it describes other
// colours than the pixels are stored in (pixels: Rgb or Grey).
core::MetadataBlock acceptProfile(std::vector<std::uint8_t> bytes, ProfileSpace pixels,
                                  std::string& warning);

// The ICC profile a JPEG file carries in its APP2 "ICC_PROFILE" segments, from the segments'
// data (after marker and length) in file order; segments of other kinds are passed over. The
// chunks are put together by their sequence numbers, in any order. Empty when there are none;
// empty with a warning when the set is broken (a chunk missing, twice or numbered beyond the
// count, counts that differ).
std::vector<std::uint8_t> jpegIccProfile(std::span<const std::span<const std::uint8_t>> app2,
                                         std::string& warning);
// The data of the APP2 segments of a whole JPEG file in memory, up to its first scan.
std::vector<std::span<const std::uint8_t>> jpegApp2Segments(const std::uint8_t* file,
                                                            std::size_t size);

// Appends text to warning as a further sentence.
void addWarning(std::string& warning, const std::string& text);

} // namespace imaging
