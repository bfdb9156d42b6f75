// CTiffToPdf: one conversion of a TIFF file into a PDF file, written front to back in one pass.
//
// Objects are numbered in the order they are written: 1 Info, 2 Catalog, 3 Pages, then for
// page p: 4+5p Page, 5+5p content stream, 6+5p ProcSet, 7+5p image XObject, 8+5p the image
// stream's Length. Lines end with CR alone.
#pragma once

#include "pdf_output.h"
#include "stream_sink.h"
#include "tiff_image.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tiff_to_pdf {

// The longest row the converter reads: 64 MB holds a row of 13 million 8-bit CMYK+alpha
// pixels.
constexpr uint64_t kRowReadLimit = uint64_t{64} << 20;

enum class DataRoute { expandedScanlines, rawStrips, decodedStrips, rgbaRaster };

// A writer's failure, carrying the writer's own code (-10 image, -12 ProcSet ... -17 Info).
struct WriterError {
    int code;
};

class CTiffToPdf {
  public:
    // Result: 1 written, 0 refused or failed part-way, -1 cannot open / pre-pass failed /
    // cannot create. m_message says why on every failure.
    int convertTiffToPdf(const char* tiffPath, const char* pdfPath, const char* creator,
                         const char* creationDate, const char* author, const char* producer,
                         const char* title, const char* subject, const char* keywords);

    // Rewrites every page into a temporary TIFF whose CCITT pages are one strip each, and
    // reopens `reader` on it. 1 on success (tempTiffPath names the file, which the caller
    // removes), -1 on failure (reader still on the source, no file left).
    int rewriteFaxTiff(CTiffImage& reader, const std::string& tiffPath, std::string& tempTiffPath);

    int writeInfo(PdfOutput& out, const char* creator, const char* creationDate, const char* author,
                  const char* producer, const char* title, const char* subject,
                  const char* keywords);
    int writeCatalog(PdfOutput& out, uint32_t number);
    int writePages(PdfOutput& out, uint32_t number, CTiffImage& reader);
    int writePage(PdfOutput& out, uint32_t number, uint32_t pagesNumber, CTiffImage& reader);
    int writeContents(PdfOutput& out, uint32_t number, CTiffImage& reader, uint64_t& streamStart,
                      uint64_t& streamEnd);
    int writeProcSet(PdfOutput& out, uint32_t number, CTiffImage& reader, uint64_t& streamStart,
                     uint64_t& streamEnd);
    int writeImage(PdfOutput& out, uint32_t number, CTiffImage& reader, uint64_t& streamStart,
                   uint64_t& streamEnd);
    int writeLength(PdfOutput& out, uint32_t number, CTiffImage& reader, uint64_t& streamStart,
                    uint64_t& streamEnd);

    // The data routes: each reads the reader's current page and streams it into `sink`.
    // 1 when the whole page was read, 0 when it stopped early (what was read stays written).
    int writeExpandedScanlines(StreamSink& sink, CTiffImage& reader);
    int writeRawStrips(StreamSink& sink, CTiffImage& reader);
    int writeDecodedStrips(StreamSink& sink, CTiffImage& reader);
    // The page as libtiff's RGBA reader decodes it, composited over white paper, as 8-bit RGB,
    // or as 8-bit grey when `gray`.
    int writeRgbaRaster(StreamSink& sink, CTiffImage& reader, bool gray);

    std::string m_message;
    // True when the fax pre-pass has rewritten the pages now being read.
    bool m_faxRewritten = false;
};

// Decodes the current page through libtiff's RGBA reader, composited over white paper, in
// bands of whole strips or tiles, top row first as stored; hands each band to `consume` as
// 3 bytes a pixel (1 when `gray`). False when part of the page could not be read; that part
// is handed over white, and every band is still handed over.
bool readCompositedRows(CTiffImage& reader, bool gray,
                        const std::function<void(const unsigned char*, uint32_t)>& consume);

// Why the tags of the reader's current page cannot describe a real page, or empty.
std::string implausiblePage(CTiffImage& reader);
// Why the current page goes beyond this conversion's limits (pixels, decoded bytes, PDF page
// size), or empty; decoded counts the bytes of the pages before it and grows by this page's.
std::string pageOverLimits(CTiffImage& reader, uint64_t& decoded);

// Page size in points: width truncated, height rounded, resolutions taken as dots per inch.
int64_t pageWidthPoints(const CTiffImage& reader);
int64_t pageHeightPoints(const CTiffImage& reader);

} // namespace tiff_to_pdf
