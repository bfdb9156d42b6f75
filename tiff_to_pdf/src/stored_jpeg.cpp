// JPEG-compressed pages that go into the PDF as the JPEG stream they store.
#include "c_tiff_to_pdf.h"
#include "core/jpeg_check.h"

#include <cstring>
#include <new>

namespace tiff_to_pdf {

namespace {

// No stored JPEG stream larger than this is taken whole; such a page is decoded instead.
constexpr uint64_t kStoredJpegLimit = uint64_t{256} << 20;

// True when jpeg is one whole JPEG stream of a baseline or extended 8-bit frame of width x
// height with components colour components, whose colours a PDF reader takes as the TIFF
// says (YCbCr, or RGB when `rgb`, for three components), ending with its end marker: a stream
// cut short or of another shape is decoded instead, where damage is noticed.
bool wholeJpeg(const std::vector<unsigned char>& jpeg, uint32_t width, uint32_t height,
               unsigned components, bool rgb) {
    const size_t n = jpeg.size();
    if (n < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[n - 2] != 0xFF || jpeg[n - 1] != 0xD9)
        return false;
    bool frame = false;
    size_t at = 2;
    while (at + 4 <= n) {
        if (jpeg[at] != 0xFF) return false;
        const unsigned marker = jpeg[at + 1];
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        const size_t length = size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
        if (length < 2 || at + 2 + length > n) return false;
        const unsigned char* segment = &jpeg[at + 4];
        if (marker == 0xC0 || marker == 0xC1) { // baseline or extended sequential, Huffman
            if (length < 8) return false;
            frame = segment[0] == 8 && (uint32_t{segment[1]} << 8 | segment[2]) == height &&
                    (uint32_t{segment[3]} << 8 | segment[4]) == width && segment[5] == components;
            if (!frame) return false;
        } else if ((marker >= 0xC2 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                    marker != 0xCC)) {
            return false; // progressive, lossless or arithmetic frames
        } else if (marker == 0xEE && length >= 14 && std::memcmp(segment, "Adobe", 5) == 0) {
            // Adobe's marker says how three components are to be read, and a PDF reader
            // obeys it: it must be what the TIFF states, YCbCr (1) or untransformed (0).
            if (components == 3 && segment[11] != (rgb ? 0 : 1)) return false;
        } else if (marker == 0xDA) {
            return frame; // the scan: entropy-coded data follows
        }
        at += 2 + length;
    }
    return false;
}

} // namespace

bool CTiffToPdf::readStoredJpeg(CTiffImage& r) try {
    m_storedJpeg.clear();
    TIFF* tif = r.m_tif;
    const bool rgb = r.m_photometric == PHOTOMETRIC_RGB;
    const unsigned components =
        (r.m_photometric == PHOTOMETRIC_YCBCR || rgb) && r.m_samplesPerPixel == 3 ? 3
        : r.m_photometric == PHOTOMETRIC_MINISBLACK && r.m_samplesPerPixel == 1   ? 1
                                                                                  : 0;
    if (!m_options.jpegAsStored || r.m_compression != COMPRESSION_JPEG || components == 0 ||
        r.m_bitsPerSample != 8 || r.isTiled() || r.planarConfig() != PLANARCONFIG_CONTIG ||
        TIFFNumberOfStrips(tif) != 1 ||
        (r.m_orientation != 0 && r.m_orientation != ORIENTATION_TOPLEFT))
        return false;
    const uint64_t stored = TIFFGetStrileByteCount(tif, 0);
    if (stored < 4 || stored > kStoredJpegLimit) return false;
    std::vector<unsigned char> strip(static_cast<size_t>(stored));
    const tmsize_t got = TIFFReadRawStrip(tif, 0, strip.data(), static_cast<tmsize_t>(stored));
    if (got != static_cast<tmsize_t>(stored)) return false;
    // Tables kept apart from the strip go in front of it: the tables' stream without its end
    // marker, then the strip without its start marker.
    uint32_t tablesSize = 0;
    const unsigned char* tables = nullptr;
    if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tablesSize, &tables) && tablesSize >= 4 &&
        tables != nullptr) {
        if (tables[0] != 0xFF || tables[1] != 0xD8 || tables[tablesSize - 2] != 0xFF ||
            tables[tablesSize - 1] != 0xD9 || strip[0] != 0xFF || strip[1] != 0xD8)
            return false;
        m_storedJpeg.assign(tables, tables + tablesSize - 2);
        m_storedJpeg.insert(m_storedJpeg.end(), strip.begin() + 2, strip.end());
    } else {
        m_storedJpeg = std::move(strip);
    }
    // Damage inside the coded data leaves the markers whole: only decoding finds it, and a
    // damaged page is decoded by its usual route instead, which says what was wrong.
    if (!wholeJpeg(m_storedJpeg, r.m_width, r.m_height, components, rgb) ||
        !core::jpegDecodesCleanly(m_storedJpeg.data(), m_storedJpeg.size(), r.m_width,
                                   components)) {
        m_storedJpeg.clear();
        return false;
    }
    return true;
} catch (const std::bad_alloc&) {
    m_storedJpeg.clear();
    return false;
}

} // namespace tiff_to_pdf
