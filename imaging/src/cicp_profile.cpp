// Profiles for colours given as code points, made by lcms2 in a context of their own.
#include "cicp_profile.h"

#include "colour_transform.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace imaging {

namespace {

// Turns colour code points into what the imaging layer works with: a kind of transfer curve, an
// answer whether a profile is needed, the bytes of an ICC profile, and 8-bit values for HDR
// samples. The code number is sorted into a curve first, and the profile, its description and the
// sRGB test go by that. PQ and HLG pixels leave toneMapped() coded with the sRGB curve, so the
// profile side treats both as sRGB; the two sides must change together. Calls share no state.
bool near(double a, double b) {
    return std::fabs(a - b) < 0.0005;
}

// The profile's description: the common names, else the codes.
std::string describe(const CicpColours& c) {
    const bool srgbCurve = c.transfer == CicpTransfer::Srgb || isHdr(c.transfer);
    switch (c.primariesCode) {
    case 12:
        return srgbCurve ? "Display P3" : "Display P3 primaries";
    case 11:
        return "DCI-P3 primaries";
    case 9:
        return "BT.2020 primaries";
    case 1:
        return "BT.709 primaries";
    default:
        return "RGB primaries " + std::to_string(c.primariesCode);
    }
}

// The curve in lcms2's parametric types: 4 is Y = (aX + b)^g for X >= d, cX below.
cmsToneCurve* curveOf(cmsContext context, CicpTransfer transfer) {
    switch (transfer) {
    case CicpTransfer::Bt709: {
        // Signal to light: 0.081 gives 0.081 / 4.5 = 0.018, and 1 gives exactly 1.
        const cmsFloat64Number p[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
        return cmsBuildParametricToneCurve(context, 4, p);
    }
    case CicpTransfer::Linear:
        return cmsBuildGamma(context, 1.0);
    case CicpTransfer::Gamma22:
        return cmsBuildGamma(context, 2.2);
    case CicpTransfer::Gamma28:
        return cmsBuildGamma(context, 2.8);
    default: { // sRGB, and the HDR curves once tone-mapped
        // The inverse of srgbEncoded(): 0.04045 / 12.92 is its threshold of 0.0031308. Tone-mapped
        // pixels read back rightly only while the two match.
        const cmsFloat64Number p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
        return cmsBuildParametricToneCurve(context, 4, p);
    }
    }
}

// Light above the knee (in units of reference white) is rolled off towards 1.
double rollOff(double x) {
    constexpr double kKnee = 0.8;
    if (x <= kKnee) return std::max(x, 0.0);
    // Meets the straight part at the knee with the same slope, so no edge shows, and stays within
    // 1: 1.2 becomes 0.8 + 0.2 * (1 - e^-2), about 0.973.
    return kKnee + (1 - kKnee) * (1 - std::exp(-(x - kKnee) / (1 - kKnee)));
}

double srgbEncoded(double y) {
    return y <= 0.0031308 ? 12.92 * y : 1.055 * std::pow(y, 1 / 2.4) - 0.055;
}

} // namespace

CicpTransfer cicpTransfer(int code) {
    switch (code) {
    case 2:
    case 13:
        return CicpTransfer::Srgb;
    case 1:
    case 6:
    case 14:
    case 15:
        return CicpTransfer::Bt709;
    case 8:
        return CicpTransfer::Linear;
    case 4:
        return CicpTransfer::Gamma22;
    case 5:
        return CicpTransfer::Gamma28;
    case 16:
        return CicpTransfer::Pq;
    case 18:
        return CicpTransfer::Hlg;
    default:
        return CicpTransfer::Other;
    }
}

// Goes by the coordinates, not by primariesCode, so primaries given as numbers are recognised too.
bool isSrgb(const CicpColours& c) {
    const bool curve =
        c.transfer == CicpTransfer::Srgb || c.transfer == CicpTransfer::Other || isHdr(c.transfer);
    return curve && near(c.red[0], 0.64) && near(c.red[1], 0.33) && near(c.green[0], 0.30) &&
           near(c.green[1], 0.60) && near(c.blue[0], 0.15) && near(c.blue[1], 0.06) &&
           near(c.white[0], 0.3127) && near(c.white[1], 0.3290);
}

core::MetadataBlock cicpProfile(const CicpColours& c) {
    // Handed to the context as its user data, so it is declared first and outlives it.
    std::string ignored;
    CmsContextPtr context(cmsCreateContext(nullptr, &ignored));
    if (!context) return nullptr;
    cmsContext ctx = context.get();
    const cmsCIExyY white{c.white[0], c.white[1], 1.0};
    const cmsCIExyYTRIPLE primaries{
        {c.red[0], c.red[1], 1.0}, {c.green[0], c.green[1], 1.0}, {c.blue[0], c.blue[1], 1.0}};
    // Declared after the context, as are the profile and the text, so that all are freed before
    // it.
    std::unique_ptr<cmsToneCurve, core::CDeleter<cmsFreeToneCurve>> curve(curveOf(ctx, c.transfer));
    if (!curve) return nullptr;
    cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
    CmsProfilePtr profile(cmsCreateRGBProfileTHR(ctx, &white, &primaries, curves));
    if (!profile) return nullptr;
    std::unique_ptr<cmsMLU, core::CDeleter<cmsMLUfree>> text(cmsMLUalloc(ctx, 1));
    if (!text || !cmsMLUsetASCII(text.get(), "en", "US", describe(c).c_str()) ||
        !cmsWriteTag(profile.get(), cmsSigProfileDescriptionTag, text.get()))
        return nullptr;
    cmsUInt32Number size = 0;
    // The first call only asks for the size. Less than the 128 bytes of an ICC header is refused,
    // which also keeps the date written below inside the buffer.
    if (!cmsSaveProfileToMem(profile.get(), nullptr, &size) || size < 128) return nullptr;
    std::vector<std::uint8_t> bytes(size);
    if (!cmsSaveProfileToMem(profile.get(), bytes.data(), &size)) return nullptr;
    // The creation date (bytes 24 to 35) would make every conversion's output differ.
    const std::uint8_t date[12] = {0x07, 0xE8, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}; // 2024-01-01
    std::copy(std::begin(date), std::end(date), bytes.begin() + 24);
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// Any curve but Pq is computed as HLG, so call it only where isHdr() holds. Samples above maxValue
// count as full signal, and a maxValue of 0 gives black.
std::uint8_t toneMapped(std::uint32_t value, std::uint32_t maxValue, CicpTransfer transfer) {
    const double e = maxValue > 0 ? std::min(1.0, double(value) / maxValue) : 0.0;
    double relative = 0; // linear light, 1 at the reference white
    if (transfer == CicpTransfer::Pq) {
        constexpr double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625,
                         c3 = 18.6875;
        const double p = std::pow(e, 1 / m2);
        // Full signal gives p = 1 and 10000 cd/m2. The max() keeps a small p from raising a
        // negative number to a fraction, which would be NaN.
        const double nits = 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
        relative = nits / 203;
    } else {
        constexpr double a = 0.17883277, b = 0.28466892, c = 0.55991073;
        // Both branches meet at e = 0.5 with 1/12.
        const double scene = e <= 0.5 ? e * e / 3 : (std::exp((e - c) / a) + b) / 12;
        // The display's gamma of 1.2 at 1000 cd/m2; 75 % signal is the reference white.
        const double white = std::pow((std::exp((0.75 - c) / a) + b) / 12, 1.2);
        // A signal of 0.75 gives 1 here, full signal about 4.9.
        relative = std::pow(scene, 1.2) / white;
    }
    return static_cast<std::uint8_t>(std::lround(255 * srgbEncoded(rollOff(relative))));
}

} // namespace imaging
