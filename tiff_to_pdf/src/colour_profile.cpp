/*
 * Reads an ICC profile's header to decide whether it can serve as a PDF colour space, and packs a
 * profile into a Flate-compressed stream object. The component count found in the first step is
 * what the second needs for its N and Alternate entries.
 */
#include "colour_profile.h"

#include "core/deflate.h"
#include "core/icc_header.h"
#include "pdf_object.h"
#include "pdf_text.h"

#include <cstring>
#include <new>

namespace tiff_to_pdf {

IccProfileFacts judgeIccProfile(const std::vector<std::uint8_t>& profile) {
    IccProfileFacts facts;
    const core::IccHeader header = core::readIccHeader(profile.data(), profile.size());
    // A header fault is tested first, so the remaining header fields count only once the header
    // itself could be read.
    if (!header.fault.empty())
        facts.unusable = header.fault;
    else if (!header.describesSamples)
        facts.unusable = "it is a profile of a kind that describes no picture's colours";
    else if (header.components == 0)
        facts.unusable = "its colour space is neither grey, RGB nor CMYK";
    else
        facts.components = header.components;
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
    // Any count but 1 or 4 gets DeviceRGB, so a profile judged unusable, whose count is 0, must
    // not reach this point.
    const char* alternate = components == 1   ? "DeviceGray"
                            : components == 4 ? "DeviceCMYK"
                                              : "DeviceRGB";
    PdfDictionary stream;
    stream.set("N", components)
        .set("Alternate", PdfName{alternate})
        .set("Filter", PdfName{"FlateDecode"});
    return streamObjectText(
        std::move(stream),
        std::string_view(reinterpret_cast<const char*>(packed.bytes.get()), packed.size));
}

} // namespace tiff_to_pdf
