// The one judge of JPEG streams that may go into a PDF as they are stored (/DCTDecode) rather
// than decoded and deflated: the imaging layer asks it before it writes a JPEG file into a TIFF
// page on the way to a PDF, the converter before it passes a JPEG-compressed TIFF page through.
//
// readJpegStream() says what a stream is, from its markers up to its first scan, without
// decoding it; storedJpegFault() says whether a stream of that kind can be carried. Damage inside
// the entropy-coded data leaves the markers whole: only decoding finds it, which is
// core::jpegDecodesCleanly's part (core/jpeg_check.h), once per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace core {

// No JPEG stream larger than this is carried whole: such a picture is decoded instead.
inline constexpr std::uint64_t kStoredJpegLimit = std::uint64_t{256} << 20;

// The coding process a frame marker (SOF) names.
enum class JpegProcess {
    none,         // no frame marker before the first scan
    baseline,     // SOF0
    extended,     // SOF1, SOF9: sequential, 8 or 12-bit
    progressive,  // SOF2, SOF10
    lossless,     // SOF3, SOF11
    hierarchical, // SOF5 to SOF7, SOF13 to SOF15
};

// The colours of the components as libjpeg takes them: a JFIF marker means YCbCr, then an Adobe
// marker's transform decides, then the component ids ('R', 'G', 'B' mean RGB).
enum class JpegColours { none, grey, yCbCr, rgb, cmyk, ycck, unknown };

struct JpegComponent {
    unsigned id = 0;
    unsigned h = 0, v = 0; // sampling factors
};

struct JpegStreamInfo {
    // Why the markers up to the first scan cannot be read (no start marker, a segment that runs
    // past the end, a scan before any frame, ...); empty when they can. The fields below hold
    // what was read before it.
    std::string fault;
    JpegProcess process = JpegProcess::none;
    bool arithmetic = false; // arithmetic rather than Huffman coding
    unsigned precision = 0;  // bits a sample
    std::uint32_t width = 0, height = 0;
    unsigned components = 0;
    JpegComponent component[4];         // the first four components
    bool jfif = false;                  // a JFIF marker (APP0)
    int adobeTransform = -1;            // the last Adobe marker's (APP14) transform; -1: none
    bool adobeTransformsDiffer = false; // Adobe markers of different transforms
    int exifOrientation = 1;            // the EXIF orientation (APP1), 1 to 8; 1 when none
    JpegColours colours = JpegColours::none;
    bool endsWithEndMarker = false; // the last two bytes are the end marker (EOI)
};

// What the markers of the JPEG stream data (size bytes) say, up to its first scan.
JpegStreamInfo readJpegStream(const unsigned char* data, std::size_t size);

// What the file that carries a stream states of its picture; the PDF states the same.
struct StoredJpegPicture {
    std::uint32_t width = 0, height = 0;     // 0: the stream's own
    JpegColours colours = JpegColours::none; // grey, yCbCr or rgb
};

// Empty when a stream of this kind may go into a PDF as it is, a picture as `picture` says:
// whole (ending with its end marker), one baseline or extended sequential Huffman frame of 8-bit
// samples, grey or three components with the colours `picture` states (each Adobe marker, which
// a PDF reader obeys, and libjpeg's reading agreeing), chroma sampled once a block (the TIFF's
// subsampling is the luma's), upright (no EXIF turn), the size `picture` states. Otherwise why
// not, in a few words.
std::string storedJpegFault(const JpegStreamInfo& jpeg, const StoredJpegPicture& picture);

// The orientation tag (1 to 8) of IFD0 of the TIFF structure in an EXIF block; 1 when absent or
// unreadable.
int exifTiffOrientation(const unsigned char* data, std::size_t size);

} // namespace core
