// JPEG-compressed pages that go into the PDF as the JPEG stream they store.
#include "c_tiff_to_pdf.h"
#include "core/jpeg_check.h"
#include "core/jpeg_join.h"
#include "core/jpeg_stream.h"

#include <algorithm>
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
        r.m_bitsPerSample != 8 || r.planarConfig() != PLANARCONFIG_CONTIG ||
        (r.m_orientation != 0 && r.m_orientation != ORIENTATION_TOPLEFT))
        return false;
    // The strips or tiles, joined into one stream of the page, or, where their layout does not
    // allow that, their coefficients laid out again into one frame.
    core::JpegPageLayout layout{.width = r.m_width, .height = r.m_height};
    const bool tiled = r.isTiled();
    if (tiled) {
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &layout.pieceWidth) ||
            !TIFFGetField(tif, TIFFTAG_TILELENGTH, &layout.pieceHeight))
            return false;
    } else {
        layout.pieceWidth = r.m_width;
        layout.pieceHeight = std::min(r.m_rowsPerStrip, r.m_height);
    }
    if (layout.pieceWidth == 0 || layout.pieceHeight == 0 ||
        uint64_t{layout.across()} * layout.down() !=
            (tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif)))
        return false;
    const core::JpegPieceReader read = [tif, tiled](uint32_t index,
                                                    std::vector<unsigned char>& piece) {
        const uint64_t stored = TIFFGetStrileByteCount(tif, index);
        if (stored < 4 || stored > core::kStoredJpegLimit) return false;
        piece.resize(static_cast<size_t>(stored));
        const auto size = static_cast<tmsize_t>(stored);
        return (tiled ? TIFFReadRawTile(tif, index, piece.data(), size)
                      : TIFFReadRawStrip(tif, index, piece.data(), size)) == size;
    };
    uint32_t tablesSize = 0;
    const unsigned char* tablesData = nullptr;
    std::vector<unsigned char> tables;
    if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tablesSize, &tablesData) && tablesSize >= 4 &&
        tablesData != nullptr)
        tables.assign(tablesData, tablesData + tablesSize);
    core::JoinedJpeg joined = core::joinJpegPieces(layout, tables, read, core::kStoredJpegLimit);
    if (!joined.fault.empty())
        joined = core::relayoutJpegPieces(layout, tables, read, core::kStoredJpegLimit);
    if (!joined.fault.empty()) return false;
    m_storedJpeg = std::move(joined.stream);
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
