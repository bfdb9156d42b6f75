// Colour profiles through lcms2: each transform in a context of its own, released with it.
#include "codec.h"
#include "colour_transform.h"
#include "core/icc_header.h"
#include "imaging/imaging.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace imaging {

namespace {

// Tells which kind of colours an ICC profile describes, decides whether a page or an output may
// carry it, and turns pixels to sRGB through lcms2. ColourTransform::open must succeed first: it
// builds the context, profiles and transform and sizes the buffers that argbToSrgb and cmykToArgb
// then use run by run. acceptProfile opens a short-lived transform just to prove that a profile
// works. profileRefusal and keepsProfile answer for an output format, while convertToSrgb rewrites
// a page's pixels and drops its profile. Errors from lcms2 arrive through a callback that writes
// into the transform's lastError.
void rememberError(cmsContext context, cmsUInt32Number, const char* text) {
    if (auto* into = static_cast<std::string*>(cmsGetContextUserData(context)); into != nullptr)
        *into = text != nullptr ? text : "";
}

// lcms2 handles pixels as bytes; ARGB words are B, G, R, A in memory on little-endian machines.
constexpr int kRed = std::endian::native == std::endian::little ? 2 : 1;
constexpr int kGreen = std::endian::native == std::endian::little ? 1 : 2;
constexpr int kBlue = std::endian::native == std::endian::little ? 0 : 3;

// Pixels are transformed in runs of at most this many.
constexpr std::size_t kRun = 4096;

} // namespace

ProfileSpace profileSpace(const std::uint8_t* profile, std::size_t size) {
    // None stands for no profile at all, while bytes that do not parse come out as Other;
    // keepsProfile accepts the first and refuses the second.
    if (profile == nullptr || size == 0) return ProfileSpace::None;
    const core::IccHeader header = core::readIccHeader(profile, size);
    switch (header.space) {
    case core::IccColourSpace::Rgb:
        return ProfileSpace::Rgb;
    case core::IccColourSpace::Grey:
        return ProfileSpace::Grey;
    case core::IccColourSpace::Cmyk:
        return ProfileSpace::Cmyk;
    default: // bytes that are no sound profile describe nothing the encoders write
        return ProfileSpace::Other;
    }
}

ProfileSpace profileSpace(const core::MetadataBlock& profile) {
    return profile ? profileSpace(profile->data(), profile->size()) : ProfileSpace::None;
}

bool ColourTransform::open(const std::uint8_t* profile, std::size_t size, ProfileSpace from,
                           bool cmykInverted, std::string& reason) {
    // The transform and both profiles live in the context, so on a second open they must go before
    // the context is replaced.
    m_transform.reset();
    m_from.reset();
    m_to.reset();
    // The context keeps the address of lastError as its user data, which is where rememberError
    // writes, so the object must stay in place while it is open.
    m_context.reset(cmsCreateContext(nullptr, &lastError));
    if (!m_context) {
        reason = "not enough memory for a colour transform";
        return false;
    }
    cmsSetLogErrorHandlerTHR(m_context.get(), rememberError);
    cmsUInt32Number input = 0;
    switch (from) {
    case ProfileSpace::Rgb:
        input = TYPE_RGB_8;
        break;
    case ProfileSpace::Grey:
        input = TYPE_GRAY_8;
        break;
    case ProfileSpace::Cmyk:
        input = cmykInverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8;
        break;
    default:
        reason = "the colour profile is not of RGB, grey or CMYK colours";
        return false;
    }
    m_from.reset(
        cmsOpenProfileFromMemTHR(m_context.get(), profile, static_cast<cmsUInt32Number>(size)));
    m_to.reset(cmsCreate_sRGBProfileTHR(m_context.get()));
    if (m_from && m_to)
        m_transform.reset(cmsCreateTransformTHR(m_context.get(), m_from.get(), input, m_to.get(),
                                                TYPE_RGB_8, INTENT_PERCEPTUAL, 0));
    // One test covers three failures: if either profile is null the transform is still null from
    // the reset above, and a refusal by cmsCreateTransformTHR leaves it null too.
    if (!m_transform) {
        reason = "the colour profile cannot be used" +
                 (lastError.empty() ? std::string() : " (" + lastError + ")");
        return false;
    }
    m_space = from;
    const std::size_t channels = from == ProfileSpace::Cmyk ? 4 : from == ProfileSpace::Rgb ? 3 : 1;
    // Sized for a full run: 4096 pixels take 12288 bytes as RGB or 4096 as grey going in, and
    // 12288 as RGB coming out.
    m_in.resize(kRun * channels);
    m_out.resize(kRun * 3);
    return true;
}

// Needs a transform opened for Rgb or Grey, as the loop packs three bytes or one per pixel. A
// count of 5000 goes as runs of 4096 and 904; a count of 0 does nothing.
void ColourTransform::argbToSrgb(std::uint32_t* pixels, std::size_t count) {
    while (count > 0) {
        const std::size_t n = std::min(count, kRun);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(pixels);
        std::uint8_t* in = m_in.data();
        // On a little-endian machine 0x80112233 lies in memory as 33 22 11 80, so the RGB case
        // packs 11 22 33 and the grey case just 22.
        for (std::size_t i = 0; i < n; ++i, bytes += 4) {
            if (m_space == ProfileSpace::Grey) {
                *in++ = bytes[kGreen];
                continue;
            }
            *in++ = bytes[kRed];
            *in++ = bytes[kGreen];
            *in++ = bytes[kBlue];
        }
        cmsDoTransform(m_transform.get(), m_in.data(), m_out.data(),
                       static_cast<cmsUInt32Number>(n));
        const std::uint8_t* out = m_out.data();
        for (std::size_t i = 0; i < n; ++i, out += 3)
            pixels[i] = (pixels[i] & 0xFF000000u) | std::uint32_t{out[0]} << 16 |
                        std::uint32_t{out[1]} << 8 | out[2];
        pixels += n;
        count -= n;
    }
}

// Needs a transform opened for Cmyk. The input is read where it lies, but the result passes
// through m_out because lcms2 writes three bytes where an ARGB word takes four.
void ColourTransform::cmykToArgb(const std::uint8_t* cmyk, std::uint32_t* out, std::size_t count) {
    while (count > 0) {
        const std::size_t n = std::min(count, kRun);
        cmsDoTransform(m_transform.get(), cmyk, m_out.data(), static_cast<cmsUInt32Number>(n));
        const std::uint8_t* rgb = m_out.data();
        for (std::size_t i = 0; i < n; ++i, rgb += 3)
            out[i] =
                0xFF000000u | std::uint32_t{rgb[0]} << 16 | std::uint32_t{rgb[1]} << 8 | rgb[2];
        cmyk += 4 * n;
        out += n;
        count -= n;
    }
}

core::MetadataBlock acceptProfile(std::vector<std::uint8_t> bytes, ProfileSpace pixels,
                                  std::string& warning) {
    if (bytes.empty()) return nullptr;
    if (bytes.size() > kMaxProfileBytes) {
        addWarning(warning, "the file's colour profile of " + std::to_string(bytes.size()) +
                                " bytes is too large and was not used");
        return nullptr;
    }
    const ProfileSpace space = profileSpace(bytes.data(), bytes.size());
    if (space != pixels) {
        addWarning(warning, std::string("the file's colour profile describes ") +
                                (space == ProfileSpace::Rgb    ? "RGB"
                                 : space == ProfileSpace::Grey ? "grey"
                                 : space == ProfileSpace::Cmyk ? "CMYK"
                                                               : "other") +
                                " colours, not the picture's, and was not used");
        return nullptr;
    }
    // A profile is kept only when it can be used: the outputs that cannot carry it turn the
    // pixels to sRGB through it, and viewers would choke on it too.
    ColourTransform check;
    std::string why;
    if (!check.open(bytes.data(), bytes.size(), space, false, why)) {
        addWarning(warning, "the file's colour profile is damaged and was not used");
        return nullptr;
    }
    // The bytes are moved out only here, after the size, colour and opening checks have read them.
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

void addWarning(std::string& warning, const std::string& text) {
    if (!warning.empty()) warning += "; ";
    warning += text;
}

// An empty string means no refusal, which is what keepsProfile tests for.
std::string profileRefusal(ImageFormat format, const core::MetadataBlock& profile) {
    if (format != ImageFormat::Png || profileSpace(profile) != ProfileSpace::Rgb ||
        pngTakesProfile(profile))
        return {};
    return "its colour profile is one that PNG files cannot carry; the colours were turned to "
           "sRGB";
}

bool keepsProfile(ImageFormat format, const EncodeOptions& options,
                  const core::MetadataBlock& profile) {
    switch (profileSpace(profile)) {
    case ProfileSpace::None:
        return true;
    case ProfileSpace::Rgb:
        return formatInfo(format).keepsColourProfile && profileRefusal(format, profile).empty();
    // A grey profile fits only grey samples, so it stays just for a TIFF written with
    // smallestLossless; other outputs need the pixels turned to sRGB.
    case ProfileSpace::Grey:
        return formatInfo(format).keepsColourProfile && format == ImageFormat::Tiff &&
               options.smallestLossless;
    default:
        return false;
    }
}

Status convertToSrgb(Bitmap& page, std::string& reason) {
    core::PageDescription described = page.description();
    if (!described.iccProfile) return Status::Ok;
    if (page.pixelFormat() != PixelFormat::Argb32 || page.bits() == nullptr) {
        reason = "only a 32-bit page is turned to sRGB";
        return Status::InvalidParameter;
    }
    const core::MetadataBlock& profile = described.iccProfile;
    ColourTransform transform;
    if (!transform.open(profile->data(), profile->size(), profileSpace(profile), false, reason))
        return Status::InvalidParameter;
    for (std::uint32_t y = 0; y < described.height; ++y)
        transform.argbToSrgb(reinterpret_cast<std::uint32_t*>(page.bits() + y * page.stride()),
                             described.width);
    // The profile is dropped only once the pixels are sRGB, since keeping it would have them
    // converted twice. The reference named profile is null from here on.
    described.iccProfile.reset();
    page.describe(described);
    return Status::Ok;
}

} // namespace imaging
