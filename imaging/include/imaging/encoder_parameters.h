// The encoder list and the parameter lists of the older save calls: an encoder picked by its
// MIME type, and its options as a list of identifiers and values. They stand over the typed
// calls of imaging.h (Image::save, saveRendered, beginPages, addPage, finishPages) and are
// kept for callers written against them; new code uses the typed calls.
#pragma once

#include "imaging/formats.h"
#include "imaging/imaging.h"

#include <string>
#include <vector>

namespace imaging {

struct CodecInfo {
    CodecId id = CodecId::None;
    std::string mimeType;       // "image/bmp", "image/jpeg", "image/png", "image/tiff"
    std::string formatName;     // "BMP", "JPEG", "PNG", "TIFF"
    std::string fileExtensions; // "*.BMP;*.DIB" style
};

// The installed encoders, in a fixed order: the rows of the format table that have one.
std::vector<CodecInfo> imageEncoders();

// The encoder whose MIME type is exactly mimeType: 1 with its id in *clsid, or -1.
int FindEncoderClsid(const std::string& mimeType, CodecId* clsid);

enum class EncoderParameterId : int { Compression = 1, ColorDepth = 2, SaveFlag = 3, Quality = 4 };

struct EncoderParameter {
    EncoderParameterId id;
    long value;
};

using EncoderParameters = std::vector<EncoderParameter>;

// Saves the active page of image through an encoder and its parameter list (null: none), as
// Image::save does with the typed options they stand for; unknown identifiers and values are
// refused (InvalidParameter). With the save flag EncoderValueMultiFrame (TIFF only) it begins
// a multi-page file, as Image::beginPages does. Failures are recorded in image as by the typed
// calls.
Status save(Image& image, const std::string& path, CodecId codec, const EncoderParameters* params);
// As save(), the page saved as Image::saveRendered saves it at dpiX x dpiY; dpiX and dpiY both
// 0 save it as save() does.
Status saveRendered(Image& image, const std::string& path, CodecId codec,
                    const EncoderParameters* params, double dpiX, double dpiY);
// Appends page to the multi-page file image has open: the save flag must be
// EncoderValueFrameDimensionPage. A list refused here counts as a lost page: the file is then
// not kept.
Status saveAdd(Image& image, Image& page, const EncoderParameters& params);
// Finishes the multi-page file image has open: the save flag must be EncoderValueFlush.
Status saveAdd(Image& image, const EncoderParameters& params);

} // namespace imaging
