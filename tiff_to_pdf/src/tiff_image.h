// CTiffImage: one TIFF file opened through libtiff, its page count, the current page and the
// handful of tags of that page that the converter works from.
#pragma once

#include "core/page_description.h"
#include "core/tiff_file.h"

#include <cstdarg>
#include <cstdint>
#include <string>
#include <tiffio.h>
#include <vector>

namespace tiff_to_pdf {

// One colour of an indexed colour space, each component 0..255.
struct PaletteEntry {
    int32_t red = 0;
    int32_t green = 0;
    int32_t blue = 0;
};

class CTiffImage {
  public:
    CTiffImage() { reset(); }
    ~CTiffImage() { close(); }
    CTiffImage(const CTiffImage&) = delete;
    CTiffImage& operator=(const CTiffImage&) = delete;

    // Forgets everything (does not close an open handle).
    void reset();

    // Without a mode: opens for reading, counts the pages (one walk of the directory chain,
    // loops stopped by libtiff), selects page 0 and reads its tags. With a mode: only opens.
    // Returns 1 on success, 0 on failure (lastError() then says why, where libtiff said).
    int open(const std::string& path, const char* mode = nullptr);
    // Takes over a descriptor opened for writing (the file is named path); 1 on success.
    int openWriter(int fd, const std::string& path);
    void close();

    // Makes page `page` current and reads its tags. Moving to the next page reads the next
    // directory; any other move seeks from the start of the chain. Returns false when libtiff
    // cannot read that directory (the tags then describe no page: all zero).
    bool selectPage(int page);
    void readPageTags();

    int pageCount() const { return m_pageCount; }
    int currentPage() const { return m_currentPage; }
    int isCcitt() const { return (m_compression == 3 || m_compression == 4) ? 1 : 0; }
    bool isTiled() const;
    uint16_t planarConfig() const;
    uint16_t extraSampleCount() const;
    uint16_t sampleFormat() const;
    // The page states its photometric interpretation (m_photometric is 0 when it does not).
    bool photometricStated() const;

    // Fills 2^m_bitsPerSample entries: a grey ramp or the colour map of the page. Returns 1.
    int getPalette(PaletteEntry* entries) const;

    const std::string& lastError() const { return m_messages.lastError; }
    // errno when libtiff last reported an error: what a failed read or write met.
    int lastErrno() const { return m_messages.lastErrno; }
    // Errors and warnings libtiff has reported to this object.
    uint64_t messageCount() const { return m_messages.count; }
    // True when libtiff decodes every row of the current page without an error or a warning.
    // One row is held at a time.
    bool decodesCleanly();
    // What libtiff had to guess or mend while it read the current page's tags ("Photometric
    // tag is missing, assuming ...", a bogus StripByteCounts recomputed), one line each.
    const std::vector<std::string>& pageWarnings() const { return m_messages.warnings; }
    // The current page as every part of the program describes a page: its size, its resolution
    // as the PDF lays it out, whether the file states it, whether it is opaque (no extra
    // samples), whether it is stored as fax data, and its colour profile.
    core::PageDescription description() const;
    // The current page's ICC colour profile (tag 34675) as stored, or null when it has none.
    core::MetadataBlock iccProfile() const;

    TIFF* m_tif;
    uint32_t m_height;
    uint32_t m_width;
    uint16_t m_bitsPerSample;
    uint16_t m_samplesPerPixel;
    uint32_t m_rowsPerStrip;
    uint16_t m_photometric;
    uint16_t m_compression;
    uint16_t m_orientation;
    float m_xResolution;
    float m_yResolution;
    // The page states its resolution in dots per inch or per centimetre, both values usable.
    bool m_resolutionStated = false;
    float m_xPosition;
    float m_yPosition;
    int32_t m_pageCount;
    int32_t m_currentPage;
    int32_t m_isColor;

  private:
    core::TiffMessages m_messages; // what libtiff said about m_tif
};

} // namespace tiff_to_pdf
