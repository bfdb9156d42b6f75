// JPEG-compressed pages that go into the PDF as the JPEG stream they store.
#include "c_tiff_to_pdf.h"
#include "core/jpeg_check.h"
#include "core/jpeg_stream.h"

#include <new>

namespace tiff_to_pdf {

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
    if (stored < 4 || stored > core::kStoredJpegLimit) return false;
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
    // A stream cut short or of another shape is decoded instead, where damage is noticed; so is
    // damage inside the coded data, which leaves the markers whole: only decoding finds it, and
    // a damaged page is decoded by its usual route instead, which says what was wrong. A caller
    // that wrote this file from streams it checked itself has said so.
    const core::StoredJpegPicture picture{.width = r.m_width,
                                          .height = r.m_height,
                                          .colours = components == 1 ? core::JpegColours::grey
                                                     : rgb           ? core::JpegColours::rgb
                                                                     : core::JpegColours::yCbCr};
    if (!core::storedJpegFault(core::readJpegStream(m_storedJpeg.data(), m_storedJpeg.size()),
                               picture)
             .empty() ||
        (!m_options.storedJpegChecked &&
         !core::jpegDecodesCleanly(m_storedJpeg.data(), m_storedJpeg.size(), r.m_width,
                                   components))) {
        m_storedJpeg.clear();
        return false;
    }
    return true;
} catch (const std::bad_alloc&) {
    m_storedJpeg.clear();
    return false;
}

} // namespace tiff_to_pdf
