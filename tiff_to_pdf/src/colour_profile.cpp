#include "colour_profile.h"

#include "core/deflate.h"
#include "pdf_text.h"

#include <cstring>
#include <new>

namespace tiff_to_pdf {

namespace {

// A profile's header: 128 bytes, then the tag count.
constexpr size_t kHeaderSize = 128;

uint32_t bigEndian32(const std::vector<std::uint8_t>& bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
           uint32_t{bytes[at + 2]} << 8 | uint32_t{bytes[at + 3]};
}

bool signatureIs(const std::vector<std::uint8_t>& bytes, size_t at, const char* signature) {
    return std::memcmp(bytes.data() + at, signature, 4) == 0;
}

} // namespace

IccProfileFacts judgeIccProfile(const std::vector<std::uint8_t>& profile) {
    IccProfileFacts facts;
    if (profile.size() < kHeaderSize + 4 || !signatureIs(profile, 36, "acsp")) {
        facts.unusable = "it is not an ICC profile";
        return facts;
    }
    const uint32_t declared = bigEndian32(profile, 0);
    if (declared < kHeaderSize + 4 || declared > profile.size()) {
        facts.unusable =
            format("it declares %lu bytes and %lu are stored", static_cast<unsigned long>(declared),
                   static_cast<unsigned long>(profile.size()));
        return facts;
    }
    // Device links, abstract and named-colour profiles describe no colour space of samples.
    if (!signatureIs(profile, 12, "scnr") && !signatureIs(profile, 12, "mntr") &&
        !signatureIs(profile, 12, "prtr") && !signatureIs(profile, 12, "spac")) {
        facts.unusable = "it is a profile of a kind that describes no picture's colours";
        return facts;
    }
    if (signatureIs(profile, 16, "GRAY"))
        facts.components = 1;
    else if (signatureIs(profile, 16, "RGB "))
        facts.components = 3;
    else if (signatureIs(profile, 16, "CMYK"))
        facts.components = 4;
    else
        facts.unusable = "its colour space is neither grey, RGB nor CMYK";
    return facts;
}

const char* colourNameOf(unsigned components) {
    switch (components) {
    case 1:
        return "grey";
    case 3:
        return "RGB";
    case 4:
        return "CMYK";
    default:
        return "other";
    }
}

std::string iccStreamObject(const std::vector<std::uint8_t>& profile, unsigned components) {
    core::DeflatedBytes packed;
    if (!core::deflateWithZlib(profile.data(), profile.size(), core::ZlibSettings{9, 9}, packed))
        throw std::bad_alloc();
    const char* alternate = components == 1   ? "/DeviceGray"
                            : components == 4 ? "/DeviceCMYK"
                                              : "/DeviceRGB";
    std::string body = format("<<\r/N %u\r/Alternate %s\r/Filter /FlateDecode\r/Length %lu\r>>\r"
                              "stream\r\n",
                              components, alternate, static_cast<unsigned long>(packed.size));
    body.append(reinterpret_cast<const char*>(packed.bytes.get()), packed.size);
    body += "\rendstream\rendobj\r";
    return body;
}

} // namespace tiff_to_pdf
