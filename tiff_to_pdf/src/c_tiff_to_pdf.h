// CTiffToPdf: one conversion of a TIFF file into a PDF file, written front to back in one pass.
// Everything a conversion keeps (its limits, its position in the file) lives in its object.
//
// Objects are numbered in the order they are written: 1 Info, 2 Catalog, 3 Pages, then for
// page p: 4+5p Page, 5+5p content stream, 6+5p ProcSet, 7+5p image XObject, 8+5p the image
// stream's Length. Lines end with CR alone.
#pragma once

#include "core/temporary_directory.h"
#include "pdf_output.h"
#include "stream_sink.h"
#include "streams_ahead.h"
#include "tiff_image.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tiff_to_pdf {

// The longest row the converter reads: 64 MB holds a row of 13 million 8-bit CMYK+alpha
// pixels.
constexpr uint64_t kRowReadLimit = uint64_t{64} << 20;

enum class DataRoute {
    expandedScanlines,
    rawStrips,
    decodedStrips,
    rgbaRaster,
    unpackedSamples,
    storedJpeg
};

// The converter's one error: a result code and the message the result carries. Thrown inside a
// conversion only, never through libtiff's callbacks, and caught at the entry.
class Error : public std::runtime_error {
  public:
    // reason: the cause in plain words, when message frames it; message itself otherwise.
    Error(ResultCode code, const std::string& message, std::string reason = {})
        : std::runtime_error(message), m_code(code), m_reason(std::move(reason)) {}
    ResultCode code() const noexcept { return m_code; }
    std::string reason() const { return m_reason.empty() ? what() : m_reason; }

  private:
    ResultCode m_code;
    std::string m_reason;
};

// The part of a conversion under way. A failure no step reports itself (memory running out) is
// reported as a failure of that part, in the words that part has always used.
enum class Stage {
    preparing,  // opening the TIFF, creating the PDF
    faxPrepass, // rewriting the fax pages
    writing,    // the header, between objects, image data, cross-reference table, commit
    // Inside the body of one object: its failure names the object.
    imageObject,
    procSetObject,
    contentStream,
    pageObject,
    pagesObject,
    catalogObject,
    infoObject,
};

// The conversion stopped by the caller's progress.
Error cancelled();

// The fax pre-pass's failure: "Unable to convert tiff. invalid fax format." and why, if known.
Error faxPrepassError(const std::string& why);

// One conversion of a TIFF file into a PDF file with the caller's options, which outlive it.
class CTiffToPdf {
  public:
    explicit CTiffToPdf(const Options& options) noexcept : m_options(options) {}

    // Writes pdfPath (already derived when the caller gave none) from tiffPath. Throws Error
    // for every failure it meets; any exception leaves no PDF behind.
    void convertTiffToPdf(const std::string& tiffPath, const std::string& pdfPath);

    // The error for an exception no step turned into an Error (std::bad_alloc): the failure of
    // the part of the conversion under way.
    Error unexpectedFailure() const;
    // What the conversion adjusted to write the pages, one line each.
    const std::vector<std::string>& warnings() const { return m_warnings; }

    // Rewrites every page into a temporary TIFF whose CCITT pages are one strip each, reopens
    // `reader` on it and returns the file, which goes when the caller drops it. Throws Error
    // (PrepassFailed) when it cannot, leaving no file.
    core::TemporaryFile rewriteFaxTiff(CTiffImage& reader);

    // The object writers: each writes the body of one object after its "n 0 obj" line.
    void writeInfo(PdfOutput& out, const Options& texts);
    void writeCatalog(PdfOutput& out, uint32_t number);
    void writePages(PdfOutput& out, uint32_t number, CTiffImage& reader);
    void writePage(PdfOutput& out, uint32_t number, uint32_t pagesNumber, CTiffImage& reader);
    void writeContents(PdfOutput& out, uint32_t number, CTiffImage& reader, uint64_t& streamStart,
                       uint64_t& streamEnd);
    void writeProcSet(PdfOutput& out, uint32_t number, CTiffImage& reader, uint64_t& streamStart,
                      uint64_t& streamEnd);
    void writeImage(PdfOutput& out, uint32_t number, CTiffImage& reader, uint64_t& streamStart,
                    uint64_t& streamEnd);
    void writeLength(PdfOutput& out, uint32_t number, CTiffImage& reader, uint64_t& streamStart,
                     uint64_t& streamEnd);

    // The data routes: each reads the reader's current page and streams it into `sink`.
    // 1 when the whole page was read, 0 when it stopped early (what was read stays written).
    int writeExpandedScanlines(StreamSink& sink, CTiffImage& reader) const;
    int writeRawStrips(StreamSink& sink, CTiffImage& reader) const;
    int writeDecodedStrips(StreamSink& sink, CTiffImage& reader) const;
    // The page as libtiff's RGBA reader decodes it, composited over white paper, as 8-bit RGB,
    // or as 8-bit grey when `gray`.
    int writeRgbaRaster(StreamSink& sink, CTiffImage& reader, bool gray) const;
    // Grey, RGB and palette samples of a depth no other route reads (3, 5, 6, 7, 9 to 15
    // bits), unpacked from the page's scanlines into 8-bit grey or, for RGB and palette
    // pages, 8-bit RGB.
    int writeUnpackedSamples(StreamSink& sink, CTiffImage& reader) const;
    // The image stream of the reader's page `prepared.page`, decoded and compressed into
    // memory on a helper thread, for a page that is decoded and deflated and large enough to be
    // worth it. Touches nothing of the conversion but its options; `prepared` stays unusable
    // unless the page was read whole without a message.
    void prepareStream(CTiffImage& reader, PreparedStream& prepared) const;
    // Pages of 1 to 128 MB of samples, not fax data, are worth preparing ahead: smaller ones
    // cost more in threads than they save, larger ones too much memory held.
    static constexpr uint64_t kPreparedMin = uint64_t{1} << 20;
    static constexpr uint64_t kPreparedMax = uint64_t{128} << 20;
    static bool worthPreparing(const CTiffImage& reader);

    // The page's JPEG stream as stored (JPEGTables and strip joined) in m_storedJpeg, when it
    // can go into the PDF unchanged; false, with m_storedJpeg empty, otherwise.
    bool readStoredJpeg(CTiffImage& reader);
    std::vector<unsigned char> m_storedJpeg;

    // Why the current page goes beyond this conversion's limits (pixels, decoded bytes, PDF
    // page size), or empty; decoded counts the bytes of the pages before it and grows by this
    // page's.
    std::string pageOverLimits(CTiffImage& reader, uint64_t& decoded) const;

    // True when the fax pre-pass has rewritten the pages now being read.
    bool m_faxRewritten = false;

  private:
    // The steps of convertTiffToPdf, in order.
    void openInput(const std::string& tiffPath);
    bool needsFaxPrepass() const;
    void refuseUnsupportedInput() const;
    void createOutput(const std::string& tiffPath, const std::string& pdfPath);
    void writeDocumentObjects();
    void writePageObjects(int page);
    void writeCrossReference();
    // Tells the caller's progress that `page` is next; throws Cancelled when it says stop.
    void askToGoOn(int page) const;
    // Tells the caller's progress how far the pages are (page, and the share of its rows
    // read); false when it says stop.
    bool goOn(int page, double withinPage) const;
    void commitOutput();

    // Starts the next object: records its offset and writes its "n 0 obj" line.
    uint32_t beginObject();
    // A failure of the object being written: "Error in function reason - ...", with the write
    // error when the output has failed.
    Error objectError(Stage object) const;

    const Options& m_options;
    Stage m_stage = Stage::preparing;
    CTiffImage m_reader;
    PdfOutput m_out;
    std::vector<uint64_t> m_objectOffsets;
    uint32_t m_catalogNumber = 0;
    uint32_t m_infoNumber = 0;
    uint32_t m_pagesNumber = 0;
    uint64_t m_decodedBytes = 0;                // of the pages converted so far
    std::string m_readPath;                     // the file m_reader reads
    StreamsAhead* m_ahead = nullptr;            // helpers, while the pages are written
    const PreparedStream* m_prepared = nullptr; // the current page's stream, when prepared
    std::vector<std::string> m_warnings;

    // Lays out the current page at the largest size a PDF page may have, when it is larger.
    void fitPage(int p);
};

// Decodes the current page through libtiff's RGBA reader, composited over white paper, in
// bands of whole strips or tiles, top row first as stored; hands each band to `consume` as
// 3 bytes a pixel (1 when `gray`). False when part of the page could not be read; that part
// is handed over white, and every band is still handed over.
bool readCompositedRows(CTiffImage& reader, bool gray,
                        const std::function<void(const unsigned char*, uint32_t)>& consume);

// Why the reader's current page cannot be decoded faithfully by any route (samples of a depth
// that neither libtiff's readers nor ours unpack), or empty.
std::string undecodablePage(const CTiffImage& reader);

// Why the tags of the reader's current page cannot describe a real page, or empty.
std::string implausiblePage(CTiffImage& reader);

// Page size in points: width truncated, height rounded, resolutions taken as dots per inch.
int64_t pageWidthPoints(const CTiffImage& reader);
int64_t pageHeightPoints(const CTiffImage& reader);

} // namespace tiff_to_pdf
