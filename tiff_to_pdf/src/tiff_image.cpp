/*
 * Holds one TIFF open through libtiff and copies the tags of its current page into plain members
 * that the rest of the converter reads. Opening for reading counts the directories and loads page
 * 0; selectPage moves the handle and reloads the tags through readPageTags, which also settles a
 * resolution the page can be laid out with. The palette, the decoding check and the page
 * description combine those members with live queries on the handle, so both must stand on the
 * same page. What libtiff reports is gathered in m_messages, whose warnings are cleared before
 * each page is selected.
 */
#include "tiff_image.h"

#include "core/limits.h"
#include "core/tiff_file.h"
#include "core/tiff_samples.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tiff_to_pdf {

// Drops the handle without closing it, so an open file has to be closed or its handle saved first,
// as selectPage does. Of the messages only the last error is cleared; the running count goes on.
void CTiffImage::reset() {
    m_tif = nullptr;
    m_height = m_width = m_rowsPerStrip = 0;
    m_bitsPerSample = m_samplesPerPixel = m_photometric = m_compression = m_orientation = 0;
    m_xResolution = m_yResolution = m_xPosition = m_yPosition = 0.0f;
    m_resolutionStated = false;
    m_pageCount = -1;
    m_currentPage = 0;
    m_isColor = 0;
    m_messages.lastError.clear();
}

int CTiffImage::open(const std::string& path, const char* mode) {
    reset();
    // "m": read through buffers rather than mapping the file, so a large input does not count
    // against the process's resident memory page after page.
    m_tif = core::openTiff(path, mode != nullptr ? mode : "rm", /*fd=*/-1, m_messages);
    // With an explicit mode no tags are read, and the page count stays at the -1 that reset() gave
    // it.
    if (mode != nullptr) return m_tif != nullptr ? 1 : 0;
    if (m_tif == nullptr) return 0;

    // One walk of the directory chain; libtiff stops at a directory that leads back.
    m_pageCount = static_cast<int32_t>(TIFFNumberOfDirectories(m_tif));
    // Warnings from opening and from the walk are dropped, so pageWarnings() starts with the
    // selection of page 0.
    m_messages.warnings.clear();
    if (m_pageCount <= 0 || !TIFFSetDirectory(m_tif, 0)) return 0;
    readPageTags();
    return 1;
}

int CTiffImage::openWriter(int fd, const std::string& path) {
    reset();
    m_tif = core::openTiff(path, "w", fd, m_messages);
    return m_tif != nullptr ? 1 : 0;
}

// Clearing the pointer lets the destructor call this again after an explicit close.
void CTiffImage::close() {
    if (m_tif != nullptr) {
        TIFFClose(m_tif);
        m_tif = nullptr;
    }
}

bool CTiffImage::selectPage(int page) {
    m_messages.warnings.clear();
    bool ok;
    // TIFFReadDirectory follows the link from wherever the handle stands, so it is right only
    // while libtiff's position still equals m_currentPage. Otherwise the page is sought by its
    // number.
    if (page == m_currentPage + 1 &&
        TIFFCurrentDirectory(m_tif) == static_cast<tdir_t>(m_currentPage))
        ok = TIFFReadDirectory(m_tif) == 1;
    else
        ok = TIFFSetDirectory(m_tif, static_cast<tdir_t>(page)) == 1;
    m_currentPage = page;
    if (!ok) {
        // reset() blanks the tags but also the handle, the page count and the error text, so these
        // are saved and put back. The file stays open, another page can still be selected, and
        // lastError() keeps the reason.
        const std::string why = m_messages.lastError;
        const int32_t count = m_pageCount;
        TIFF* tif = m_tif;
        reset();
        m_tif = tif;
        m_pageCount = count;
        m_currentPage = page;
        m_messages.lastError = why;
        return false;
    }
    readPageTags();
    return true;
}

void CTiffImage::readPageTags() {
    // TIFFGetField leaves its argument untouched when a tag is absent; without this clearing, the
    // previous page's value would pass for this page's.
    m_rowsPerStrip = m_height = m_width = 0;
    m_bitsPerSample = m_samplesPerPixel = m_orientation = m_compression = m_photometric = 0;
    m_yPosition = m_xPosition = m_yResolution = m_xResolution = 0.0f;
    m_isColor = 0;

    TIFFGetField(m_tif, TIFFTAG_COMPRESSION, &m_compression);
    TIFFGetField(m_tif, TIFFTAG_IMAGEWIDTH, &m_width);
    TIFFGetField(m_tif, TIFFTAG_IMAGELENGTH, &m_height);
    TIFFGetField(m_tif, TIFFTAG_SAMPLESPERPIXEL, &m_samplesPerPixel);
    TIFFGetField(m_tif, TIFFTAG_BITSPERSAMPLE, &m_bitsPerSample);
    TIFFGetField(m_tif, TIFFTAG_ROWSPERSTRIP, &m_rowsPerStrip);
    TIFFGetField(m_tif, TIFFTAG_PHOTOMETRIC, &m_photometric);
    TIFFGetField(m_tif, TIFFTAG_ORIENTATION, &m_orientation);
    TIFFGetField(m_tif, TIFFTAG_XRESOLUTION, &m_xResolution);
    TIFFGetField(m_tif, TIFFTAG_YRESOLUTION, &m_yResolution);
    TIFFGetField(m_tif, TIFFTAG_XPOSITION, &m_xPosition);
    TIFFGetField(m_tif, TIFFTAG_YPOSITION, &m_yPosition);

    // RGB counts as colour from 8 bits per sample up. A palette page keeps 0 here, whatever
    // colours its map holds.
    if ((m_bitsPerSample >= 8 && m_photometric == PHOTOMETRIC_RGB) ||
        m_photometric == PHOTOMETRIC_YCBCR || m_photometric == PHOTOMETRIC_SEPARATED ||
        m_photometric == PHOTOMETRIC_LOGLUV)
        m_isColor = 1;

    // Resolutions are kept in dots per inch. Values per centimetre are converted; values of no
    // unit give only the pixels' aspect ratio, and the page's longer side is laid out at 200
    // dpi.
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(m_tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (unit == RESUNIT_CENTIMETER) {
        m_xResolution *= 2.54f;
        m_yResolution *= 2.54f;
    }
    // A resolution that is missing or not usable lays the page out at 200 dpi.
    using core::resolutionUsable;
    // Settled after the conversion from centimetres but before the fallbacks below, so an assumed
    // 200 dpi is not reported as stated by the file.
    m_resolutionStated =
        unit != RESUNIT_NONE && resolutionUsable(m_xResolution) && resolutionUsable(m_yResolution);
    if (unit == RESUNIT_NONE && core::resolutionGiven(m_xResolution) &&
        core::resolutionGiven(m_yResolution)) {
        // For 1000 x 1000 pixels with resolutions 1 and 2, aspect is 2 and the width is the longer
        // side (1000 against 500), giving 200 x 400 dpi: a page of 5 x 2.5 inches that keeps the
        // 2:1 shape.
        const double aspect = static_cast<double>(m_yResolution) / m_xResolution;
        const bool wider = static_cast<double>(m_width) / m_xResolution >=
                           static_cast<double>(m_height) / m_yResolution;
        m_xResolution = static_cast<float>(wider ? 200.0 : 200.0 / aspect);
        m_yResolution = static_cast<float>(wider ? 200.0 * aspect : 200.0);
    }
    // Each axis falls back by itself, which also covers a value computed just above that turns out
    // not usable.
    if (!resolutionUsable(m_xResolution)) m_xResolution = 200.0f;
    if (!resolutionUsable(m_yResolution)) m_yResolution = 200.0f;
}

bool CTiffImage::isTiled() const {
    return m_tif != nullptr && TIFFIsTiled(m_tif) != 0;
}

uint16_t CTiffImage::planarConfig() const {
    uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(m_tif, TIFFTAG_PLANARCONFIG, &planar);
    return planar;
}

uint16_t CTiffImage::extraSampleCount() const {
    uint16_t count = 0;
    uint16_t* types = nullptr;
    if (!TIFFGetField(m_tif, TIFFTAG_EXTRASAMPLES, &count, &types)) return 0;
    return count;
}

// Only the return value tells an absent tag from a stated 0, which is a valid interpretation
// (min-is-white).
bool CTiffImage::photometricStated() const {
    uint16_t photometric = 0;
    return m_tif != nullptr && TIFFGetField(m_tif, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
}

uint16_t CTiffImage::sampleFormat() const {
    uint16_t format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(m_tif, TIFFTAG_SAMPLEFORMAT, &format);
    return format;
}

// The caller provides the room: 16 entries at 4 bits, 256 at 8. With a single entry the divisor is
// kept at 1 to avoid dividing by zero.
int CTiffImage::getPalette(PaletteEntry* entries) const {
    const uint32_t n = 1u << m_bitsPerSample;
    const double d = n > 1 ? n - 1 : 1;
    auto ramp = [&](bool blackFirst) {
        for (uint32_t i = 0; i < n; ++i) {
            // The 0.5 rounds to nearest. At 2 bits d is 3, so entry 1 becomes 85 with black first
            // and 170 with white first.
            const double v = blackFirst ? i * 255.0 / d + 0.5 : 255.0 - i * 255.0 / d + 0.5;
            const auto c = static_cast<int32_t>(v);
            entries[i] = {c, c, c};
        }
    };
    if (m_photometric == PHOTOMETRIC_MINISBLACK) {
        ramp(true);
        return 1;
    }
    // Whatever is neither min-is-black nor a palette gets the white-first ramp, including a page
    // without the tag, whose m_photometric is 0.
    if (m_photometric != PHOTOMETRIC_PALETTE) {
        ramp(false);
        return 1;
    }
    const std::vector<core::Rgb8> colours = core::tiffPalette(m_tif, m_bitsPerSample);
    for (uint32_t i = 0; i < n; ++i)
        entries[i] = {colours[i].red, colours[i].green, colours[i].blue};
    return 1;
}

bool CTiffImage::decodesCleanly() {
    const tmsize_t lineSize = TIFFScanlineSize(m_tif);
    if (lineSize <= 0) return false;
    std::vector<unsigned char> row(static_cast<size_t>(lineSize));
    // libtiff can mend a damaged fax row, report it and still return success, so the message count
    // is compared as well as each return value.
    const uint64_t before = m_messages.count;
    for (uint32_t y = 0; y < m_height; ++y)
        if (TIFFReadScanline(m_tif, row.data(), y, 0) < 0) return false;
    return m_messages.count == before;
}

core::PageDescription CTiffImage::description() const {
    core::PageDescription page;
    page.width = m_width;
    page.height = m_height;
    page.dpiX = m_xResolution;
    page.dpiY = m_yResolution;
    page.resolutionStated = m_resolutionStated;
    // Only the number of extra samples is looked at, so one that is not alpha also makes the page
    // count as not opaque.
    page.opaque = extraSampleCount() == 0;
    page.storedFax = isCcitt() != 0;
    page.iccProfile = iccProfile();
    return page;
}

core::MetadataBlock CTiffImage::iccProfile() const {
    uint32_t size = 0;
    const unsigned char* bytes = nullptr;
    if (m_tif == nullptr || !TIFFGetField(m_tif, TIFFTAG_ICCPROFILE, &size, &bytes) ||
        bytes == nullptr || size == 0)
        return nullptr;
    // The bytes belong to libtiff and last only while this directory is loaded, so the block gets
    // its own copy.
    return std::make_shared<const std::vector<uint8_t>>(bytes, bytes + size);
}

} // namespace tiff_to_pdf
