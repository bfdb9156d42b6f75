// CTiffToPdf: one conversion of a TIFF file into a PDF file, written front to back in one pass.
// Everything a conversion keeps (its limits, its position in the file) lives in its object.
//
// Every object's number is reserved from the conversion's ObjectAllocator before anything
// refers to it, in the fixed layout of reserveDocument(); objects a page adds are numbered
// after those. Lines end with CR alone.
#pragma once

#include "core/temporary_directory.h"
#include "image_plan.h"
#include "object_allocator.h"
#include "page_text.h"
#include "pdf_output.h"
#include "stream_sink.h"
#include "streams_ahead.h"
#include "tiff_image.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <bitset>
#include <cstdint>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tiff_to_pdf {

// The longest row the converter reads: 64 MB holds a row of 13 million 8-bit CMYK+alpha
// pixels.
constexpr uint64_t kRowReadLimit = uint64_t{64} << 20;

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

// The objects every PDF of the converter has, numbered in this order by reserveDocument(): 1
// Info, 2 Catalog, 3 Pages, then for page p: 4+5p Page, 5+5p content stream, 6+5p ProcSet,
// 7+5p image XObject, 8+5p the image stream's Length. Files written before any other object
// existed keep these numbers.
struct PageObjects {
    ObjectRef page;
    ObjectRef contents;
    ObjectRef procSet;
    ObjectRef image;
    ObjectRef length; // of the image stream, known once the stream is written
};

struct DocumentObjects {
    ObjectRef info;
    ObjectRef catalog;
    ObjectRef pageTree;
    std::vector<PageObjects> pages;
    // The XMP metadata stream, numbered after the pages' objects and written after the page
    // tree; none without Options::xmpMetadata.
    ObjectRef metadata;
};

DocumentObjects reserveDocument(ObjectAllocator& objects, int pageCount);

// What a page carries beyond its image, planned before the page is written: named resources
// its content uses, operators drawn after the image, and the objects they refer to. Empty
// for every page so far; a colour profile or a text layer goes in here without changing how
// the page's other objects are written.
struct PageExtras {
    struct Resource {
        std::string category; // the resource dictionary it goes in: "ColorSpace", "Font"...
        std::string name;     // as the content names it, without the slash
        ObjectRef object;
    };
    // An object the page needs. Objects shared between pages are listed by each page that
    // uses them and written once, after the objects of the first.
    struct Object {
        ObjectRef ref;
        std::string body; // everything after the "n 0 obj" line, "endobj\r" included
    };

    std::vector<Resource> resources;
    std::string content; // whole lines, each ended by CR
    std::vector<Object> objects;
};

// The characters the layer's words use, by the high byte of their codes, and the object of the
// ToUnicode map that says what they are: written once every page is, so that it names only the
// blocks of characters used (one line for a page of Latin text rather than 256).
struct TextLayerCodes {
    std::bitset<256> blocks;
    ObjectRef toUnicode;
};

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

    // Plans what each page carries beyond its image, reserving the objects it needs; empty:
    // no page carries anything more. Tests plug extra objects in here.
    std::function<PageExtras(int page, const CTiffImage& reader, ObjectAllocator& objects)>
        m_planPageExtras;

    // The object writers: each writes the body of one object after its "n 0 obj" line.
    void writeInfo(PdfOutput& out, const Options& texts);
    // metadata: the XMP stream's object, or none.
    void writeCatalog(PdfOutput& out, ObjectRef pageTree, ObjectRef metadata = {});
    // The XMP metadata stream of the document texts (Options::xmpMetadata).
    void writeMetadata(PdfOutput& out, const Options& texts);
    void writePages(PdfOutput& out, const std::vector<PageObjects>& pages);
    void writePage(PdfOutput& out, const PageObjects& objects, ObjectRef pageTree,
                   CTiffImage& reader, const PageExtras& extras);
    void writeContents(PdfOutput& out, CTiffImage& reader, const PageExtras& extras);
    // The page's width and height in points as the MediaBox and the image matrix write them.
    std::pair<std::string, std::string> pageSizeText(const CTiffImage& reader) const;
    // The same size as numbers.
    std::pair<double, double> pageSizePoints(const CTiffImage& reader) const;
    void writeProcSet(PdfOutput& out, CTiffImage& reader);
    // Writes the page's image as `plan` (chooseImagePlan()) says. Returns the length of the
    // image stream, which goes in the object `length`.
    uint64_t writeImage(PdfOutput& out, ObjectRef length, CTiffImage& reader,
                        const ImagePlan& plan);
    void writeLength(PdfOutput& out, uint64_t streamLength);

    // The data routes: each reads the reader's current page and streams it into `sink`.
    // 1 when the whole page was read, 0 when it stopped early (what was read stays written).
    int writeExpandedScanlines(StreamSink& sink, CTiffImage& reader) const;
    int writeRawStrips(StreamSink& sink, CTiffImage& reader) const;
    int writeDecodedStrips(StreamSink& sink, CTiffImage& reader) const;
    // The page as libtiff's RGBA reader decodes it, composited over white paper, as 8-bit RGB,
    // or as 8-bit grey when `gray`.
    // Rows that could not be read are white, and counted in lostRows when given.
    int writeRgbaRaster(StreamSink& sink, CTiffImage& reader, bool gray,
                        uint32_t* lostRows = nullptr) const;
    // Grey, RGB and palette samples of a depth no other route reads (3, 5, 6, 7, 9 to 15
    // bits), unpacked from the page's scanlines into 8-bit grey or, for RGB and palette
    // pages, 8-bit RGB; and 32-bit integer and floating-point samples, scaled to 8 bits, the
    // floating-point samples outside 0 to 1 clipped and counted in clipped when given.
    int writeUnpackedSamples(StreamSink& sink, CTiffImage& reader,
                             uint64_t* clipped = nullptr) const;
    // The image stream of the reader's page `prepared.page`, decoded and compressed into
    // memory on a helper thread, for a page that is decoded and deflated and large enough to be
    // worth it. Touches nothing of the conversion but its options; `prepared` stays unusable
    // unless the page was read whole without a message.
    // `buffers` are the helper's own, lent to the page's sink.
    void prepareStream(CTiffImage& reader, PreparedStream& prepared, StreamBuffers& buffers) const;
    // Pages of 1 to 128 MB of samples, not fax data, are worth preparing ahead: smaller ones
    // cost more in threads than they save, larger ones too much memory held.
    static constexpr uint64_t kPreparedMin = uint64_t{1} << 20;
    static constexpr uint64_t kPreparedMax = uint64_t{128} << 20;
    static bool worthPreparing(const CTiffImage& reader);

    // The page's JPEG stream (JPEGTables and its strips or tiles made one) in m_storedJpeg, when it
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
    // The caller's progress for page `page`: its share of the whole, the page told.
    core::Progress pageProgress(int page) const;
    void commitOutput();

    // Starts writing a reserved object: records its offset and writes its "n 0 obj" line.
    void beginObject(ObjectRef object);
    // The objects of the page's extras that no earlier page has written.
    void writeExtraObjects(const PageExtras& extras);

    // Refuses OCR languages whose data is not installed, before anything is written.
    void refuseMissingLanguages() const;
    // Adds the text recognised on the current page to its extras (Options::ocrLanguages), or
    // warns that it has none.
    void addRecognizedText(PageExtras& extras);

    // The plan for the page's image (warning when fax data that cannot pass through is
    // decoded instead).
    ImagePlan chooseImagePlan(CTiffImage& reader);
    // Puts the plan in an ICC-based colour space over the page's colour profile where the
    // profile fits the samples the plan writes, and adds the profile's object (written once
    // for all the pages that carry the same bytes) to the extras; warns when a profile is left
    // out. Fax pages are black and white on paper: their profile, if any, is not used.
    void applyColourProfile(CTiffImage& reader, ImagePlan& plan, PageExtras& extras);
    // The steps of writeImage.
    // Writes the image stream's data; true when its rows carry predictors.
    bool fillImageStream(PdfOutput& out, CTiffImage& reader, const ImagePlan& plan,
                         const std::vector<PaletteEntry>& palette);
    // Makes a stream that stopped short up to the size its dictionary declares with paper-white
    // rows, and warns of what could not be read. whole: the route read the whole page;
    // lostRows: the rows the route itself made up white.
    void padImageStream(StreamSink& sink, CTiffImage& reader, const ImagePlan& plan,
                        const std::vector<PaletteEntry>& palette, bool whole,
                        uint64_t messagesBefore, uint32_t lostRows);
    // Warns when a strip or tile of the page runs past the end of the file, though its rows
    // were read.
    void warnOfStrilesBeyondFile(CTiffImage& reader);
    // A failure of the object being written: "Error in function reason - ...", with the write
    // error when the output has failed.
    Error objectError(Stage object) const;

    const Options& m_options;
    // When the conversion started: the day the Info dictionary and the XMP metadata name when
    // the caller gives no date. A day, not a moment, so that converting a file twice on one day
    // writes the same bytes.
    std::time_t m_started = std::time(nullptr);
    Stage m_stage = Stage::preparing;
    CTiffImage m_reader;
    PdfOutput m_out;
    ObjectAllocator m_objects;
    DocumentObjects m_document;
    uint64_t m_decodedBytes = 0;                // of the pages converted so far
    std::string m_readPath;                     // the file m_reader reads
    StreamsAhead* m_ahead = nullptr;            // helpers, while the pages are written
    PageTexts* m_pageTexts = nullptr;           // the pages' text, with Options::ocrLanguages
    TextLayerCodes m_textCodes;                 // the characters of the pages' text
    const PreparedStream* m_prepared = nullptr; // the current page's stream, when prepared
    StreamBuffers m_streamBuffers;              // lent to the pages written on this thread
    std::vector<std::string> m_warnings;

    // Lays out the current page at the largest size a PDF page may have, when it is larger:
    // with exact page sizes by m_pageScale, otherwise at a finer resolution of the reader's.
    void fitPage(int p);
    double m_pageScale = 1.0; // the current page's exact size is multiplied by it
};

// Decodes the current page through libtiff's RGBA reader, composited over white paper, in
// bands of whole strips or tiles, top row first as stored; hands each band to `consume` as
// 3 bytes a pixel (1 when `gray`). False when part of the page could not be read; that part
// (whole strips or rows of tiles, counted in lostRows when given) is handed over white, and
// every band is still handed over.
bool readCompositedRows(CTiffImage& reader, bool gray,
                        const std::function<void(const unsigned char*, uint32_t)>& consume,
                        uint32_t* lostRows = nullptr);

// Why the reader's current page cannot be decoded faithfully by any route (samples of a depth
// that neither libtiff's readers nor ours unpack), or empty.
std::string undecodablePage(const CTiffImage& reader);

// Why the tags of the reader's current page cannot describe a real page, or empty.
std::string implausiblePage(CTiffImage& reader);

// Page size in points as the nine-argument entry has always laid pages out: width truncated,
// height rounded, resolutions taken as dots per inch.
int64_t pageWidthPoints(const CTiffImage& reader);
int64_t pageHeightPoints(const CTiffImage& reader);
// The exact page size in points: pixels x 72 / dots per inch.
double exactWidthPoints(const CTiffImage& reader);
double exactHeightPoints(const CTiffImage& reader);
// A length in points as PDF numbers are written: to four decimals at most, trailing zeros
// trimmed, never negative and never in exponent notation ("979.92", "192").
std::string pointsText(double points);

} // namespace tiff_to_pdf
