/*
 * Reads an ICC profile's colour space, component count and class from fixed header offsets,
 * returning early with fault set when the signature or declared size does not fit.
 */
#include "core/icc_header.h"

#include <cstring>

namespace core {

namespace {

// The header is 128 bytes, followed by the count of tags.
constexpr std::size_t kHeaderSize = 128;

// Checks no bounds: the caller must ensure that at + 4 bytes exist.
bool signatureIs(const std::uint8_t* profile, std::size_t at, const char* signature) {
    return std::memcmp(profile + at, signature, 4) == 0;
}

} // namespace

IccHeader readIccHeader(const std::uint8_t* profile, std::size_t size) {
    IccHeader header;
    // Null and size are tested before byte 36 is read; the least size is 132, header plus tag
    // count.
    if (profile == nullptr || size < kHeaderSize + 4 || !signatureIs(profile, 36, "acsp")) {
        header.fault = "it is not an ICC profile";
        return header;
    }
    // Big-endian: bytes 00 00 02 0C give 524.
    const std::uint32_t declared = std::uint32_t{profile[0]} << 24 |
                                   std::uint32_t{profile[1]} << 16 |
                                   std::uint32_t{profile[2]} << 8 | profile[3];
    // Extra stored bytes are accepted, missing ones are not: 600 declared with 500 stored is a
    // fault.
    if (declared < kHeaderSize + 4 || declared > size) {
        header.fault = "it declares " + std::to_string(declared) + " bytes and " +
                       std::to_string(size) + " are stored";
        return header;
    }
    header.describesSamples = signatureIs(profile, 12, "scnr") ||
                              signatureIs(profile, 12, "mntr") ||
                              signatureIs(profile, 12, "prtr") || signatureIs(profile, 12, "spac");
    if (signatureIs(profile, 16, "GRAY")) {
        header.space = IccColourSpace::Grey;
        header.components = 1;
    } else if (signatureIs(profile, 16, "RGB ")) {
        header.space = IccColourSpace::Rgb;
        header.components = 3;
    } else if (signatureIs(profile, 16, "CMYK")) {
        header.space = IccColourSpace::Cmyk;
        header.components = 4;
    } else {
        // Not a fault: components just keeps its initial value.
        header.space = IccColourSpace::Other;
    }
    return header;
}

} // namespace core
