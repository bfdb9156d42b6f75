// ICC profiles for pictures that describe their colours by code points (primaries, transfer
// curve, matrix; as HEIF and AVIF files do, instead of or beside a profile), so that a page from
// such a file carries a profile like any other and the outputs keep it or turn its pixels to sRGB.
#pragma once

#include "core/page_description.h"

#include <cstdint>

namespace imaging {

// The transfer characteristics of the code points the layer tells apart.
enum class CicpTransfer {
    Srgb,    // 13, and unspecified
    Bt709,   // 1, 6, 14, 15: the camera curve of television
    Linear,  // 8
    Gamma22, // 4
    Gamma28, // 5
    Pq,      // 16: HDR, absolute up to 10000 cd/m2
    Hlg,     // 18: HDR, relative
    Other,   // anything else: shown as sRGB
};
CicpTransfer cicpTransfer(int code);
// HDR curves, whose pixels are tone-mapped to SDR (sRGB curve) as they are decoded.
inline bool isHdr(CicpTransfer t) {
    return t == CicpTransfer::Pq || t == CicpTransfer::Hlg;
}

// The colours of a picture: its primaries and white point as CIE xy, its transfer curve.
struct CicpColours {
    int primariesCode = 1; // as stored, for the profile's description
    double red[2] = {0.64, 0.33};
    double green[2] = {0.30, 0.60};
    double blue[2] = {0.15, 0.06};
    double white[2] = {0.3127, 0.3290};
    CicpTransfer transfer = CicpTransfer::Srgb;
};

// True when the colours are sRGB's (BT.709 primaries, D65, the sRGB curve), or when the picture
// leaves them unspecified: such pages need no profile.
bool isSrgb(const CicpColours& colours);

// An RGB display profile (ICC version 4) of the colours made by lcms2: the primaries and white
// point, and the transfer curve in each channel. Its header has a fixed date, so that the same
// colours always give the same bytes. Null when lcms2 cannot make it.
core::MetadataBlock cicpProfile(const CicpColours& colours);

// 8-bit value of a sample of an HDR curve (PQ or HLG), at `bits` bits of depth, tone-mapped
// plainly to SDR: the reference white of the curve (203 cd/m2 for PQ, 75 % signal for HLG) becomes
// white, brighter light is rolled off smoothly, and the result is coded with the sRGB curve.
std::uint8_t toneMapped(std::uint32_t value, std::uint32_t maxValue, CicpTransfer transfer);

} // namespace imaging
