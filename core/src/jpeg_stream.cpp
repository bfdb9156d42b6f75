/*
 * Reads the marker segments of a JPEG stream up to its first scan and judges whether the stream
 * could stand in for a given picture without being decoded. readJpegStream fills a JpegStreamInfo,
 * taking the orientation from the EXIF block through exifTiffOrientation and the colours from
 * coloursOf. storedJpegFault then compares that record with the picture and returns the first
 * obstacle as text, or an empty string when it finds none. The compressed samples are not looked
 * at.
 */
#include "core/jpeg_stream.h"

#include <cstring>

namespace core {

namespace {

class TiffBytes {
  public:
    TiffBytes(const unsigned char* data, std::size_t size, bool littleEndian)
        : m_data(data), m_size(size), m_little(littleEndian) {}
    // Subtracting after the first test keeps at + n from wrapping. With a size of 20, 4 bytes at
    // 18 fail because only 2 are left.
    bool has(std::uint64_t at, std::uint64_t n) const { return at <= m_size && n <= m_size - at; }
    // Neither reader checks its range: the caller must have covered the bytes with has() or an
    // earlier size test.
    unsigned u16(std::size_t at) const {
        return m_little ? m_data[at] | m_data[at + 1] << 8 : m_data[at] << 8 | m_data[at + 1];
    }
    std::uint32_t u32(std::size_t at) const {
        const std::uint32_t a = u16(at), b = u16(at + 2);
        return m_little ? a | b << 16 : a << 16 | b;
    }

  private:
    const unsigned char* m_data;
    std::size_t m_size;
    bool m_little;
};

bool isFrameMarker(unsigned marker) {
    // 0xC4, 0xC8 and 0xCC lie within the frame range but start no frame: they are Huffman tables,
    // a reserved code and arithmetic conditioning.
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

JpegProcess processOf(unsigned marker) {
    // The low three bits give the process for Huffman and arithmetic frames alike: 0xC2 and 0xCA
    // both give 2, progressive. Values 5 to 7 are the differential frames of a hierarchical
    // stream.
    switch (marker & 0x07) {
    case 0:
        return JpegProcess::baseline;
    case 1:
        return JpegProcess::extended;
    case 2:
        return JpegProcess::progressive;
    case 3:
        return JpegProcess::lossless;
    default:
        return JpegProcess::hierarchical;
    }
}

// libjpeg's reading of the components' colours (jpeg_read_header's default colour space).
JpegColours coloursOf(const JpegStreamInfo& j) {
    switch (j.components) {
    case 1:
        return JpegColours::grey;
    case 3: {
        // The order matters: a JFIF marker outranks an Adobe one, and the component ids count only
        // when both are absent. A negative adobeTransform means that no Adobe marker was read.
        if (j.jfif) return JpegColours::yCbCr;
        if (j.adobeTransform >= 0)
            return j.adobeTransform == 0 ? JpegColours::rgb : JpegColours::yCbCr;
        const JpegComponent* c = j.component;
        return c[0].id == 'R' && c[1].id == 'G' && c[2].id == 'B' ? JpegColours::rgb
                                                                  : JpegColours::yCbCr;
    }
    case 4:
        if (j.adobeTransform < 0 || j.adobeTransform == 0) return JpegColours::cmyk;
        return JpegColours::ycck;
    default:
        return JpegColours::unknown;
    }
}

const char* nameOf(JpegColours c) {
    switch (c) {
    case JpegColours::grey:
        return "grey";
    case JpegColours::yCbCr:
        return "YCbCr";
    case JpegColours::rgb:
        return "RGB";
    case JpegColours::cmyk:
        return "CMYK";
    case JpegColours::ycck:
        return "YCCK";
    default:
        return "unknown colours";
    }
}

} // namespace

// Looks up the orientation tag in the first directory of a TIFF block. Whatever cannot be read, or
// lies outside 1 to 8, gives 1, the upright orientation.
int exifTiffOrientation(const unsigned char* data, std::size_t size) {
    // These 8 bytes are the TIFF header, so the reads at 2 and 4 below need no has().
    if (size < 8) return 1;
    bool little;
    if (data[0] == 'I' && data[1] == 'I')
        little = true;
    else if (data[0] == 'M' && data[1] == 'M')
        little = false;
    else
        return 1;
    const TiffBytes t(data, size, little);
    if (t.u16(2) != 42) return 1;
    const std::uint64_t ifd = t.u32(4);
    if (!t.has(ifd, 2)) return 1;
    const unsigned count = t.u16(ifd);
    for (unsigned i = 0; i < count; ++i) {
        // Entries of 12 bytes follow the 2-byte count: with the directory at 8, entry 0 is at 10
        // and entry 1 at 22. The 64-bit sum cannot wrap for a large directory offset.
        const std::uint64_t entry = ifd + 2 + 12 * std::uint64_t{i};
        if (!t.has(entry, 12)) return 1;
        if (t.u16(entry) != 0x0112) continue;
        constexpr unsigned kShort = 3;
        if (t.u16(entry + 2) != kShort || t.u32(entry + 4) < 1) return 1;
        // A short fills the first two bytes of the 4-byte value field in either byte order, so it
        // is read as 16 bits and not as 32.
        const unsigned value = t.u16(entry + 8);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

JpegStreamInfo readJpegStream(const unsigned char* data, std::size_t size) {
    JpegStreamInfo j;
    const std::size_t n = size;
    // Recorded before the start marker is tested, so it is set even when the stream is turned away
    // at once.
    j.endsWithEndMarker = n >= 4 && data[n - 2] == 0xFF && data[n - 1] == 0xD9;
    if (n < 4 || data[0] != 0xFF || data[1] != 0xD8) {
        j.fault = "no JPEG start marker";
        return j;
    }
    bool frame = false, exif = false;
    std::size_t at = 2;
    for (;;) {
        // Each round needs four bytes, the marker and its length. Reaching the end here means that
        // no scan was met.
        if (at + 4 > n) {
            j.fault = "no scan";
            break;
        }
        if (data[at] != 0xFF) {
            j.fault = "bytes between the markers";
            break;
        }
        const unsigned marker = data[at + 1];
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        // Markers without a segment (restarts, TEM, another start, an end) have no place before
        // the first scan.
        if ((marker >= 0xD0 && marker <= 0xD9) || marker == 0x01) {
            j.fault = "a marker out of place before the first scan";
            break;
        }
        // The length is big-endian and counts its own two bytes but not the marker. For 00 10 it
        // is 16: 14 bytes of content, with the next marker at at + 18.
        const std::size_t length = std::size_t{data[at + 2]} << 8 | data[at + 3];
        // A length below 2 would make the subtraction for bytes wrap to a huge number.
        if (length < 2 || at + 2 + length > n) {
            j.fault = "a marker segment runs past the end";
            break;
        }
        const unsigned char* segment = data + at + 4;
        const std::size_t bytes = length - 2;
        if (isFrameMarker(marker)) {
            if (frame) {
                j.fault = "two frames";
                break;
            }
            frame = true;
            j.process = processOf(marker);
            // Frame markers above 0xC8 use arithmetic coding, those below it Huffman coding.
            j.arithmetic = marker >= 0xC8;
            if (bytes < 6) {
                j.fault = "a frame header cut short";
                break;
            }
            j.precision = segment[0];
            j.height = std::uint32_t{segment[1]} << 8 | segment[2];
            j.width = std::uint32_t{segment[3]} << 8 | segment[4];
            j.components = segment[5];
            // Three components need exactly 15 bytes. This test also keeps the component reads
            // below inside the segment.
            if (bytes != 6 + 3 * std::size_t{j.components}) {
                j.fault = "a frame header of the wrong length";
                break;
            }
            // Only the first four components are kept, while j.components keeps the number the
            // header states.
            for (unsigned c = 0; c < j.components && c < 4; ++c) {
                const unsigned char* spec = segment + 6 + 3 * c;
                // One byte holds both sampling factors: 0x21 is 2 across and 1 down.
                j.component[c] = {spec[0], unsigned{spec[1]} >> 4, spec[1] & 0x0Fu};
            }
        } else if (marker == 0xE0 && bytes >= 14 && std::memcmp(segment, "JFIF\0", 5) == 0) {
            j.jfif = true;
        } else if (marker == 0xE1 && !exif && bytes >= 6 &&
                   std::memcmp(segment, "Exif\0\0", 6) == 0) {
            exif = true; // the first EXIF block counts, as libjpeg's readers take it
            j.exifOrientation = exifTiffOrientation(segment + 6, bytes - 6);
        } else if (marker == 0xEE && bytes >= 12 && std::memcmp(segment, "Adobe", 5) == 0) {
            // The last Adobe marker wins, but a disagreement is remembered so that storedJpegFault
            // can refuse the stream.
            if (j.adobeTransform >= 0 && j.adobeTransform != segment[11])
                j.adobeTransformsDiffer = true;
            j.adobeTransform = segment[11];
        } else if (marker == 0xDA) {
            // The first scan ends the walk, and with a frame before it this is the one way out of
            // the loop without a fault.
            if (!frame) j.fault = "a scan before any frame";
            break;
        }
        at += 2 + length;
    }
    // Done after the walk, since a JFIF or Adobe marker may come later than the frame header.
    if (frame) j.colours = coloursOf(j);
    return j;
}

std::string storedJpegFault(const JpegStreamInfo& jpeg, const StoredJpegPicture& picture) {
    // A fault may have stopped the walk early, leaving later fields unfilled, so it is reported
    // before they are looked at.
    if (!jpeg.fault.empty()) return jpeg.fault;
    if (!jpeg.endsWithEndMarker) return "the stream does not end with its end marker";
    switch (jpeg.process) {
    case JpegProcess::baseline:
    case JpegProcess::extended:
        break;
    case JpegProcess::progressive:
        return "a progressive frame";
    case JpegProcess::lossless:
        return "a lossless frame";
    default:
        return "a hierarchical frame";
    }
    if (jpeg.arithmetic) return "arithmetic coding";
    if (jpeg.precision != 8) return std::to_string(jpeg.precision) + "-bit samples";
    // A picture width of 0 skips the comparison of sizes.
    if (picture.width != 0 && (jpeg.width != picture.width || jpeg.height != picture.height))
        return "a frame of " + std::to_string(jpeg.width) + " x " + std::to_string(jpeg.height) +
               " pixels where the picture is " + std::to_string(picture.width) + " x " +
               std::to_string(picture.height);
    const bool grey = picture.colours == JpegColours::grey;
    if (!grey && picture.colours != JpegColours::yCbCr && picture.colours != JpegColours::rgb)
        return std::string(nameOf(picture.colours)) + " pictures are decoded";
    if (jpeg.components != (grey ? 1u : 3u))
        return std::to_string(jpeg.components) + " components where the picture is " +
               nameOf(picture.colours);
    if (!grey) {
        // A PDF reader transforms three components as the Adobe marker says; without one, as
        // the PDF's /ColorTransform says, which follows the picture's colours.
        if (jpeg.adobeTransformsDiffer) return "Adobe markers of different transforms";
        const int transform = picture.colours == JpegColours::rgb ? 0 : 1;
        if (jpeg.adobeTransform >= 0 && jpeg.adobeTransform != transform)
            return "an Adobe marker of transform " + std::to_string(jpeg.adobeTransform) +
                   " where the picture is " + nameOf(picture.colours);
        // This catches what the marker test lets through: with JFIF and an Adobe transform of 0,
        // an RGB picture passes above, yet coloursOf gives YCbCr.
        if (jpeg.colours != picture.colours)
            return std::string("components libjpeg reads as ") + nameOf(jpeg.colours) +
                   " where the picture is " + nameOf(picture.colours);
        const JpegComponent* c = jpeg.component;
        // The first component's factors are left free, so the usual 2 x 2 luma with 1 x 1 chroma
        // passes.
        if (c[1].h != 1 || c[1].v != 1 || c[2].h != 1 || c[2].v != 1)
            return "chroma sampled more than once a block";
    }
    if (jpeg.exifOrientation != 1) return "an EXIF orientation that turns the picture";
    return {};
}

} // namespace core
