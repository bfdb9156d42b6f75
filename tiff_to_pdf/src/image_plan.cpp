#include "image_plan.h"

#include "pdf_text.h"

#include <climits>

namespace tiff_to_pdf {

namespace {

std::string decodeArray(Decode decode) {
    const bool inverted = decode == Decode::inverted;
    return format("/Decode [ %i %i ]", inverted ? 1 : 0, inverted ? 0 : 1);
}

std::string filterLines(const ImagePlan& plan) {
    switch (plan.filter) {
    case ImageFilter::none:
        return {};
    case ImageFilter::flate:
        return "/Filter /FlateDecode\r";
    case ImageFilter::ccittFax:
        return "/Filter /CCITTFaxDecode\r" +
               format("/DecodeParms << /K %i /Columns %ld /Rows %ld %s>>\r", plan.fax.k,
                      static_cast<long>(plan.fax.columns), static_cast<long>(plan.fax.rows),
                      plan.fax.blackIs1 ? "/BlackIs1 true " : "");
    case ImageFilter::dct:
        return plan.colorTransform0 ? "/Filter /DCTDecode\r/DecodeParms << /ColorTransform 0 >>\r"
                                    : "/Filter /DCTDecode\r";
    }
    return {};
}

// The palette as an indexed space over DeviceRGB, eight entries a line; over an ICC-based base
// space when the colour space names a profile (of one component: the palette's grey levels).
std::string indexedColourSpace(const ColourSpace& colour,
                               const std::vector<PaletteEntry>& palette) {
    const auto levelCount = static_cast<uint32_t>(palette.size());
    const bool greyBase = colour.iccProfile && colour.iccComponents == 1;
    const std::string base =
        colour.iccProfile
            ? format("[ /ICCBased %lu 0 R ]", static_cast<unsigned long>(colour.iccProfile.number))
            : "/DeviceRGB";
    std::string text = format("/ColorSpace [ /Indexed %s %i <\r\n", base.c_str(),
                              static_cast<int>(levelCount) - 1);
    text.reserve(text.size() + levelCount * 7 + levelCount / 4 + 8);
    for (uint32_t i = 0; i < levelCount; ++i) {
        text += greyBase
                    ? format("%02X", palette[i].red)
                    : format("%02X%02X%02X", palette[i].red, palette[i].green, palette[i].blue);
        text += ' ';
        if ((i + 1) % 8 == 0) text += "\r\n";
    }
    text += "> ]\r\n";
    return text;
}

std::string colourSpaceLines(const ColourSpace& colour, const std::vector<PaletteEntry>& palette) {
    switch (colour.kind) {
    case ColourKind::grey:
        return "/ColorSpace /DeviceGray\r";
    case ColourKind::rgb:
        return "/ColorSpace /DeviceRGB\r";
    case ColourKind::cmyk:
        return "/ColorSpace /DeviceCMYK\r";
    case ColourKind::indexed:
        return indexedColourSpace(colour, palette);
    case ColourKind::iccBased:
        return format("/ColorSpace [ /ICCBased %lu 0 R ]\r",
                      static_cast<unsigned long>(colour.iccProfile.number));
    }
    return {};
}

} // namespace

unsigned ColourSpace::components() const {
    switch (kind) {
    case ColourKind::rgb:
        return 3;
    case ColourKind::cmyk:
        return 4;
    case ColourKind::iccBased:
        return iccComponents;
    case ColourKind::grey:
    case ColourKind::indexed:
        break;
    }
    return 1;
}

uint64_t ImagePlan::rowBytes(uint32_t width) const {
    return (uint64_t{width} * components() * static_cast<unsigned>(bitsPerComponent) + 7) / 8;
}

unsigned char paperByte(const ImagePlan& plan, const std::vector<PaletteEntry>& palette) {
    // Four components are inks, of which none is paper.
    if (plan.inverted() || plan.colour.kind == ColourKind::cmyk ||
        (plan.colour.kind == ColourKind::iccBased && plan.colour.iccComponents == 4))
        return 0x00;
    if (plan.colour.kind != ColourKind::indexed || plan.bitsPerComponent < 1 ||
        plan.bitsPerComponent > 8)
        return 0xFF;
    const auto bits = static_cast<unsigned>(plan.bitsPerComponent);
    unsigned best = 0;
    int32_t bestDistance = INT32_MAX;
    for (unsigned i = 0; i < palette.size() && i < (1u << bits); ++i) {
        const int32_t d =
            (255 - palette[i].red) + (255 - palette[i].green) + (255 - palette[i].blue);
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    unsigned byte = 0;
    for (unsigned shift = 0; shift < 8; shift += bits)
        byte |= best << shift;
    return static_cast<unsigned char>(byte);
}

ImageDictionary imageDictionary(const ImagePlan& plan, int page, uint32_t width, uint32_t height,
                                const std::vector<PaletteEntry>& palette, ObjectRef length) {
    ImageDictionary dictionary;
    std::string& text = dictionary.text;
    text = "<<\r/Type /XObject\r/Subtype /Image\r";
    text += format("/Name /Im%lu\r", static_cast<unsigned long>(page));
    if (plan.decode != Decode::none) text += decodeArray(plan.decode) + "\r";
    if (plan.filterDecode != Decode::none)
        text += decodeArray(plan.filterDecode) + (plan.filter == ImageFilter::none ? "\r" : " ");
    text += filterLines(plan);
    if (plan.predictors) {
        dictionary.predictorAt = text.size();
        text += format("/DecodeParms << /Predictor 15 /Colors %u /BitsPerComponent %d /Columns "
                       "%lu >>\r",
                       plan.components(), plan.bitsPerComponent, static_cast<unsigned long>(width));
        dictionary.predictorSize = text.size() - dictionary.predictorAt;
    }
    text += colourSpaceLines(plan.colour, palette);
    text += format("/Width %lu\r", static_cast<unsigned long>(width));
    text += format("/Height %lu\r", static_cast<unsigned long>(height));
    text += format("/BitsPerComponent %d\r", plan.bitsPerComponent);
    text += format("/Length %lu 0 R\r", static_cast<unsigned long>(length.number));
    text += ">>\r";
    return dictionary;
}

} // namespace tiff_to_pdf
