/*
 * Turns an ImagePlan into the dictionary text of an image XObject, and works out from the same
 * plan how long a row is and which byte fills it with white. imageDictionary drives the work: it
 * adds the entries to a PdfDictionary, leaves the filter and the colour space to their helpers,
 * and takes the position of the predictor entry from the finished text. The row size and the
 * filler byte have to agree with the depth and colour space declared there, because short streams
 * are padded from them. Nothing is kept between calls; each result depends on the arguments alone.
 */
#include "image_plan.h"

#include "pdf_object.h"
#include "pdf_text.h"

#include <climits>

namespace tiff_to_pdf {

namespace {

// Decode::none would come out as [ 0 1 ] here, so imageDictionary tests for it before calling.
PdfArray decodeArray(Decode decode) {
    const bool inverted = decode == Decode::inverted;
    return PdfArray{{inverted ? 1 : 0, inverted ? 0 : 1}, PdfArray::Layout::padded};
}

// Flate gets no parameters here: imageDictionary adds the predictor entry itself, under the same
// DecodeParms key.
void setFilter(PdfDictionary& d, const ImagePlan& plan) {
    switch (plan.filter) {
    case ImageFilter::none:
        return;
    case ImageFilter::flate:
        d.set("Filter", PdfName{"FlateDecode"});
        return;
    case ImageFilter::ccittFax: {
        PdfDictionary parameters(PdfDictionary::Layout::inline_);
        parameters.set("K", plan.fax.k)
            .set("Columns", static_cast<long>(plan.fax.columns))
            .set("Rows", static_cast<long>(plan.fax.rows));
        // Left out when false, which is the default in PDF.
        if (plan.fax.blackIs1) parameters.set("BlackIs1", true);
        d.set("Filter", PdfName{"CCITTFaxDecode"}).set("DecodeParms", std::move(parameters));
        return;
    }
    case ImageFilter::dct:
        d.set("Filter", PdfName{"DCTDecode"});
        if (plan.colorTransform0)
            d.set("DecodeParms",
                  PdfDictionary(PdfDictionary::Layout::inline_).set("ColorTransform", 0));
        return;
    }
}

// The palette as an indexed space over DeviceRGB, eight entries a line; over an ICC-based base
// space when the colour space names a profile (of one component: the palette's grey levels).
// Its line ends with CR LF.
void setIndexedColourSpace(PdfDictionary& d, const ColourSpace& colour,
                           const std::vector<PaletteEntry>& palette) {
    const auto levelCount = static_cast<uint32_t>(palette.size());
    // A grey base takes one byte per entry, so only red is written below; the palette must then
    // hold equal red, green and blue.
    const bool greyBase = colour.iccProfile && colour.iccComponents == 1;
    std::string base;
    if (colour.iccProfile)
        PdfArray{{PdfName{"ICCBased"}, colour.iccProfile}, PdfArray::Layout::padded}.writeTo(base);
    else
        base = "/DeviceRGB";
    // Indexed takes the highest index, not the count: 16 entries declare 15.
    std::string text =
        format("[ /Indexed %s %i <\r\n", base.c_str(), static_cast<int>(levelCount) - 1);
    // Six hex digits and a space make 7 bytes an entry, and a CR LF after every eighth adds a
    // quarter byte: 256 entries reserve 1792 + 64 + 8 beyond the opening.
    text.reserve(text.size() + levelCount * 7 + levelCount / 4 + 8);
    for (uint32_t i = 0; i < levelCount; ++i) {
        text += greyBase
                    ? format("%02X", palette[i].red)
                    : format("%02X%02X%02X", palette[i].red, palette[i].green, palette[i].blue);
        text += ' ';
        if ((i + 1) % 8 == 0) text += "\r\n";
    }
    text += "> ]";
    d.set("ColorSpace", PdfRaw{std::move(text)}).endLastWith("\r\n");
}

void setColourSpace(PdfDictionary& d, const ColourSpace& colour,
                    const std::vector<PaletteEntry>& palette) {
    switch (colour.kind) {
    case ColourKind::grey:
        d.set("ColorSpace", PdfName{"DeviceGray"});
        return;
    case ColourKind::rgb:
        d.set("ColorSpace", PdfName{"DeviceRGB"});
        return;
    case ColourKind::cmyk:
        d.set("ColorSpace", PdfName{"DeviceCMYK"});
        return;
    case ColourKind::indexed:
        setIndexedColourSpace(d, colour, palette);
        return;
    case ColourKind::iccBased:
        d.set("ColorSpace",
              PdfArray{{PdfName{"ICCBased"}, colour.iccProfile}, PdfArray::Layout::padded});
        return;
    }
}

} // namespace

unsigned ColourSpace::components() const {
    switch (kind) {
    case ColourKind::rgb:
        return 3;
    case ColourKind::cmyk:
        return 4;
    case ColourKind::iccBased:
        // Zero until a profile is set, which would make rowBytes zero too.
        return iccComponents;
    case ColourKind::grey:
    case ColourKind::indexed:
        break;
    }
    return 1;
}

uint64_t ImagePlan::rowBytes(uint32_t width) const {
    // Widened to 64 bits before multiplying, then rounded up to whole bytes: 10 one-bit grey
    // pixels give (10 + 7) / 8 = 2.
    return (uint64_t{width} * components() * static_cast<unsigned>(bitsPerComponent) + 7) / 8;
}

unsigned char paperByte(const ImagePlan& plan, const std::vector<PaletteEntry>& palette) {
    // Four components are inks, of which none is paper.
    if (plan.inverted() || plan.colour.kind == ColourKind::cmyk ||
        (plan.colour.kind == ColourKind::iccBased && plan.colour.iccComponents == 4))
        return 0x00;
    // A depth of 0 must not reach the last loop, whose shift would never advance.
    if (plan.colour.kind != ColourKind::indexed || plan.bitsPerComponent < 1 ||
        plan.bitsPerComponent > 8)
        return 0xFF;
    const auto bits = static_cast<unsigned>(plan.bitsPerComponent);
    unsigned best = 0;
    int32_t bestDistance = INT32_MAX;
    // Stops at the entries an index of this depth can address. On a tie the first entry wins, and
    // an empty palette leaves index 0.
    for (unsigned i = 0; i < palette.size() && i < (1u << bits); ++i) {
        const int32_t d =
            (255 - palette[i].red) + (255 - palette[i].green) + (255 - palette[i].blue);
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    // Index 2 at 2 bits fills the byte as 10101010, or 0xAA.
    unsigned byte = 0;
    for (unsigned shift = 0; shift < 8; shift += bits)
        byte |= best << shift;
    return static_cast<unsigned char>(byte);
}

ImageDictionary imageDictionary(const ImagePlan& plan, int page, uint32_t width, uint32_t height,
                                const std::vector<PaletteEntry>& palette, ObjectRef length) {
    PdfDictionary d;
    d.set("Type", PdfName{"XObject"})
        .set("Subtype", PdfName{"Image"})
        .set("Name", PdfName{format("Im%lu", static_cast<unsigned long>(page))});
    if (plan.decode != Decode::none) d.set("Decode", decodeArray(plan.decode));
    if (plan.filterDecode != Decode::none) {
        d.set("Decode", decodeArray(plan.filterDecode));
        // Without a filter, the next entry would be an unrelated one.
        if (plan.filter != ImageFilter::none) d.sameLineAsNext();
    }
    setFilter(d, plan);
    // Only Flate plans get predictors, so this never replaces the parameters setFilter writes for
    // fax or JPEG data. Colors, depth and columns must describe the same row as rowBytes.
    if (plan.predictors)
        d.set("DecodeParms", PdfDictionary(PdfDictionary::Layout::inline_)
                                 .set("Predictor", 15)
                                 .set("Colors", plan.components())
                                 .set("BitsPerComponent", plan.bitsPerComponent)
                                 .set("Columns", static_cast<unsigned long>(width)));
    setColourSpace(d, plan.colour, palette);
    d.set("Width", static_cast<unsigned long>(width))
        .set("Height", static_cast<unsigned long>(height))
        .set("BitsPerComponent", plan.bitsPerComponent)
        .set("Length", length);
    ImageDictionary dictionary;
    dictionary.text = d.text() + "\r";
    if (plan.predictors) {
        // Offsets count from the start of the text, and writeImage adds them to the position where
        // it wrote that text. Anything put in front of it would make the blanking hit the wrong
        // bytes; the CR at the end is harmless.
        const auto [at, size] = d.span("DecodeParms");
        dictionary.predictorAt = at;
        dictionary.predictorSize = size;
    }
    return dictionary;
}

} // namespace tiff_to_pdf
