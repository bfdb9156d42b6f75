// ImagePlan: how one page's image goes into the PDF, as values: its colour space, depth,
// filter, decode array, predictors and where its data comes from. Everything that sizes,
// pads or predicts the stream works from these values; the dictionary text is made from them
// once, when the image object is written.
#pragma once

#include "object_allocator.h"
#include "stream_sink.h"
#include "tiff_image.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tiff_to_pdf {

// Where the samples of a decoded image stream come from (see CTiffToPdf's data routes).
enum class DataRoute {
    expandedScanlines,
    rawStrips,
    decodedStrips,
    rgbaRaster,
    unpackedSamples,
    storedJpeg
};

enum class ColourKind {
    grey,
    rgb,
    cmyk,
    indexed, // one index a sample into the page's palette, over DeviceRGB or an ICC-based space
    iccBased,
};

struct ColourSpace {
    ColourKind kind = ColourKind::grey;
    // An ICC-based space, or the ICC-based base of an indexed one (none: DeviceRGB): its
    // components (1, 3 or 4) and the stream object of its profile.
    unsigned iccComponents = 0;
    ObjectRef iccProfile;

    // Components of one sample (an index counts as one).
    unsigned components() const;
};

enum class ImageFilter { none, flate, ccittFax, dct };

// The /DecodeParms of CCITT fax data.
struct FaxParameters {
    int k = 0; // -1 Group 4, 0 one-dimensional Group 3, 1 two-dimensional Group 3
    uint32_t columns = 0;
    uint32_t rows = 0;
    bool blackIs1 = false;
};

// A /Decode array over one component: none (the colour space's own range), [ 0 1 ] or
// [ 1 0 ].
enum class Decode { none, straight, inverted };

struct ImagePlan {
    ColourSpace colour;
    int bitsPerComponent = 1;
    ImageFilter filter = ImageFilter::none;
    FaxParameters fax;            // with ccittFax
    bool colorTransform0 = false; // with dct: three components are RGB, never YCbCr
    // The decode array on a line of its own before the filter, and the one on the filter's
    // line, where the multi-level Group 4 pages have always declared theirs.
    Decode decode = Decode::none;
    Decode filterDecode = Decode::none;
    // Flate rows offered PNG predictors: the dictionary declares /Predictor 15, blanked out
    // when the stream decides against them.
    bool predictors = false;
    // The TIFF's own coded data (fax data, a JPEG stream) passed through for the PDF reader
    // to decode; otherwise the samples the route decodes.
    bool stored = false;
    DataRoute route = DataRoute::rawStrips;

    unsigned components() const { return colour.components(); }
    bool inverted() const { return decode == Decode::inverted || filterDecode == Decode::inverted; }
    StreamEncoding encoding() const {
        return filter == ImageFilter::flate ? StreamEncoding::flate : StreamEncoding::asIs;
    }
    // Bytes of one row of the decoded image the dictionary declares.
    uint64_t rowBytes(uint32_t width) const;
};

// The byte that shows paper white in the plan's colour space, or in its palette the entry
// nearest white, repeated across the byte. `palette`: the page's, for an indexed plan.
unsigned char paperByte(const ImagePlan& plan, const std::vector<PaletteEntry>& palette);

// The image XObject's dictionary, "<<" to ">>", and where in it the predictor entry lies
// (predictorSize 0: none) so that it can be blanked once the stream has decided.
struct ImageDictionary {
    std::string text;
    size_t predictorAt = 0;
    size_t predictorSize = 0;
};

// `page`: the image's index in its name (/Im<page>); `palette`: the page's, for an indexed
// plan; `length`: the object that will hold the stream's length.
ImageDictionary imageDictionary(const ImagePlan& plan, int page, uint32_t width, uint32_t height,
                                const std::vector<PaletteEntry>& palette, ObjectRef length);

} // namespace tiff_to_pdf
