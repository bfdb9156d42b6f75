// The converter's entry and the assembly of the document: header, objects in their fixed
// order, cross-reference table and trailer.
#include "c_tiff_to_pdf.h"

#include "core/file_kinds.h"
#include "core/limits.h"
#include "core/tiff_plausibility.h"
#include "core/tiff_samples.h"
#include "pdf_object.h"
#include "pdf_text.h"
#include "text_layer.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tiff_to_pdf {

namespace {

// The largest page side a PDF reader must accept, in default user space units.
constexpr int64_t kMaxPageSide = 14400;
// The message of a conversion that failed before its PDF was started in a way no step reports
// (memory running out); TiffToPdf's status text then says the same.
constexpr const char* kUnexpectedFailure = "Unknown Error Occured in Function TiffToPdf";

// Why the input cannot be read as a file, or empty: a directory, a pipe or a device would make
// libtiff wait or read forever.
std::string unreadableKind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    const char* kind = core::notARegularFile(st.st_mode);
    return kind != nullptr ? kind : "";
}

// "scan.tiff" gives "scan.pdf"; a file name without an extension gets ".pdf".
std::string derivedPdfPath(const std::string& tiffPath) {
    const size_t slash = tiffPath.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = tiffPath.find_last_of('.');
    if (dot == std::string::npos || dot <= nameStart) return tiffPath + ".pdf";
    return tiffPath.substr(0, dot + 1) + "pdf";
}

// Each object's failure has always been reported under the number of the function that wrote
// it; the numbers stay in the texts, which callers have seen for years.
const char* objectFailureText(Stage object) {
    switch (object) {
    case Stage::imageObject:
        return "tiff conversion error -10";
    case Stage::procSetObject:
        return "ProcSet object error -12";
    case Stage::contentStream:
        return "content stream error -13";
    case Stage::pageObject:
        return "Page object error -14";
    case Stage::pagesObject:
        return "Pages object error -15";
    case Stage::catalogObject:
        return "Catalog object error -16";
    case Stage::infoObject:
        return "Info object error -17";
    case Stage::preparing:
    case Stage::faxPrepass:
    case Stage::writing:
        break;
    }
    return "unknown error";
}

std::string withDetail(const std::string& text, const std::string& detail) {
    return detail.empty() ? text : text + " (" + detail + ")";
}

// A failure of the conversion once its PDF is started.
Error conversionError(const std::string& why) {
    return Error(ResultCode::Failed, withDetail("Error in convertTiffToPdf", why), why);
}

} // namespace

// Samples beyond 32 bits or 32 per pixel exist in no reader, and a page cannot decode to more
// than its compression can make of the bytes it stores: a few hundred bytes claiming gigabytes
// would only keep the routes busy.
std::string implausiblePage(CTiffImage& r) {
    TIFF* tif = r.m_tif;
    // Absent tags mean 1 of each.
    uint16_t bps = 1, spp = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    // 64 bits only as floating point, the widest samples read.
    if (bps == 0 || (bps > 32 && !(bps == 64 && core::tiffWideSamples(tif))))
        return format("%u bits per sample", unsigned{bps});
    if (spp == 0 || spp > 32) return format("%u samples per pixel", unsigned{spp});
    const uint32_t chunks = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    uint64_t stored = 0;
    for (uint32_t i = 0; i < chunks && stored < (uint64_t{1} << 40); ++i)
        stored += TIFFGetStrileByteCount(tif, i);
    // Counts that point past the end of the file store nothing there.
    struct stat st {};
    if (fstat(TIFFFileno(tif), &st) == 0 && st.st_size >= 0)
        stored = std::min(stored, static_cast<uint64_t>(st.st_size));
    // A page that stores nothing has no picture to show: only made-up white.
    if (stored == 0) return "no image data is stored";
    const uint64_t decoded = TIFFScanlineSize64(tif) * uint64_t{r.m_height};
    if (!core::decodedSizePlausible(decoded, stored, r.m_compression))
        return format("%llu bytes of pixels stored in %llu bytes",
                      static_cast<unsigned long long>(decoded),
                      static_cast<unsigned long long>(stored));
    return {};
}

std::string CTiffToPdf::pageOverLimits(CTiffImage& r, uint64_t& decoded) const {
    const uint64_t pixels = uint64_t{r.m_width} * r.m_height;
    if (pixels > m_options.maxPixels)
        return format("%lu x %lu pixels, more than the limit of %llu",
                      static_cast<unsigned long>(r.m_width), static_cast<unsigned long>(r.m_height),
                      static_cast<unsigned long long>(m_options.maxPixels));
    decoded += static_cast<uint64_t>(TIFFScanlineSize64(r.m_tif)) * r.m_height;
    if (decoded > m_options.maxDecodedBytes)
        return format("the pages so far decode to %llu bytes, more than the limit of %llu",
                      static_cast<unsigned long long>(decoded),
                      static_cast<unsigned long long>(m_options.maxDecodedBytes));
    return {};
}

// A page larger than a PDF page may be is laid out at the largest size that fits: the same
// aspect ratio, every pixel kept (exactly that size, or at a finer resolution where sizes are
// cut to whole points).
void CTiffToPdf::fitPage(int p) {
    m_pageScale = 1.0;
    if (m_options.exactPageSize) {
        // Exactly the largest size that fits, from the page's own size.
        const double width = exactWidthPoints(m_reader), height = exactHeightPoints(m_reader);
        const auto side = static_cast<double>(kMaxPageSide);
        if (width <= side && height <= side) return;
        m_pageScale = side / std::max(width, height);
        m_warnings.push_back(format(
            "page %d would be %s x %s points, larger than the %lld a PDF page may be: laid out "
            "at %s x %s",
            p + 1, pointsText(width).c_str(), pointsText(height).c_str(),
            static_cast<long long>(kMaxPageSide), pointsText(width * m_pageScale).c_str(),
            pointsText(height * m_pageScale).c_str()));
        return;
    }
    const int64_t width = pageWidthPoints(m_reader), height = pageHeightPoints(m_reader);
    if (width <= kMaxPageSide && height <= kMaxPageSide) return;
    double scale = std::max(static_cast<double>(width), static_cast<double>(height)) /
                   static_cast<double>(kMaxPageSide);
    do {
        m_reader.m_xResolution = static_cast<float>(m_reader.m_xResolution * scale);
        m_reader.m_yResolution = static_cast<float>(m_reader.m_yResolution * scale);
        scale = 1.0001; // rounding may leave a side a point over
    } while (pageWidthPoints(m_reader) > kMaxPageSide || pageHeightPoints(m_reader) > kMaxPageSide);
    m_warnings.push_back(format(
        "page %d would be %lld x %lld points, larger than the %lld a PDF "
        "page may be: laid out at %lld x %lld",
        p + 1, static_cast<long long>(width), static_cast<long long>(height),
        static_cast<long long>(kMaxPageSide), static_cast<long long>(pageWidthPoints(m_reader)),
        static_cast<long long>(pageHeightPoints(m_reader))));
}

void CTiffToPdf::convertTiffToPdf(const std::string& tiffPath, const std::string& pdfPath) {
    openInput(tiffPath);
    // The rewritten pages are read from a temporary file that goes when the conversion ends.
    core::TemporaryFile faxTemp;
    if (needsFaxPrepass()) {
        faxTemp = rewriteFaxTiff(m_reader);
        m_faxRewritten = true;
    }
    refuseUnsupportedInput();
    refuseMissingLanguages();
    createOutput(tiffPath, pdfPath);
    writeDocumentObjects();
    // Helpers read their own handles on the file the pages come from; they are joined before
    // the conversion's other parts go.
    StreamsAhead ahead(*this, m_faxRewritten ? faxTemp.path() : tiffPath,
                       helperCount(m_options.threads));
    if (ahead.helpers() > 0) m_ahead = &ahead;
    // Recognition takes far longer than a page's image: it has every core, the pages' own
    // helpers working between its pages.
    std::optional<PageTexts> texts;
    if (!m_options.ocrLanguages.empty()) {
        texts.emplace(m_faxRewritten ? faxTemp.path() : tiffPath, m_reader.pageCount(),
                      m_options.ocrLanguages,
                      m_options.threads == 1 ? 0u : helperCount(m_options.threads) + 1);
        m_pageTexts = &*texts;
    }
    struct Detach {
        CTiffToPdf& conversion;
        ~Detach() {
            conversion.m_ahead = nullptr;
            conversion.m_prepared = nullptr;
            conversion.m_pageTexts = nullptr;
        }
    } detach{*this};
    for (int p = 0; p < m_reader.pageCount(); ++p) {
        askToGoOn(p);
        writePageObjects(p);
    }
    askToGoOn(m_reader.pageCount());
    if (m_textCodes.toUnicode) {
        beginObject(m_textCodes.toUnicode);
        m_out.write(toUnicodeObject(m_textCodes));
    }
    writeCrossReference();
    commitOutput();
}

bool CTiffToPdf::goOn(int page, double withinPage) const {
    // Past the last page, the document is done with its last page.
    const int pages = std::max(m_reader.pageCount(), 1);
    if (page >= pages) return pageProgress(pages - 1).at(1);
    return pageProgress(page).at(withinPage);
}

core::Progress CTiffToPdf::pageProgress(int page) const {
    const int pages = std::max(m_reader.pageCount(), 1);
    return m_options.progress.page(static_cast<uint32_t>(page), static_cast<uint32_t>(pages));
}

Error cancelled() {
    return Error(ResultCode::Cancelled, "Cancelled", "cancelled");
}

void CTiffToPdf::askToGoOn(int page) const {
    if (!goOn(page, 0)) throw cancelled();
}

void CTiffToPdf::openInput(const std::string& tiffPath) {
    if (tiffPath.empty())
        throw Error(ResultCode::CannotOpen, "Unable to open file.", "no TIFF was named");
    if (const std::string why = unreadableKind(tiffPath); !why.empty())
        throw Error(ResultCode::CannotOpen, withDetail("Unable to open file.", why), why);
    if (!m_reader.open(tiffPath))
        throw Error(ResultCode::CannotOpen,
                    withDetail("Unable to open file.", m_reader.lastError()),
                    "the TIFF cannot be read" +
                        (m_reader.lastError().empty() ? "" : ": " + m_reader.lastError()));
}

bool CTiffToPdf::needsFaxPrepass() const {
    return m_reader.isCcitt() && TIFFNumberOfStrips(m_reader.m_tif) > 1 &&
           m_reader.m_samplesPerPixel != 0 && m_reader.m_bitsPerSample != 0;
}

void CTiffToPdf::refuseUnsupportedInput() const {
    if (m_reader.m_photometric == PHOTOMETRIC_SEPARATED)
        throw Error(ResultCode::Refused, "CMYK File Format not accepted",
                    "CMYK pages are not taken");
}

void CTiffToPdf::refuseMissingLanguages() const {
    if (m_options.ocrLanguages.empty()) return;
    const std::vector<std::string> installed = installedOcrLanguages();
    for (const std::string& language : m_options.ocrLanguages) {
        if (std::find(installed.begin(), installed.end(), language) != installed.end()) continue;
        std::string list;
        for (const std::string& name : installed)
            list += (list.empty() ? "" : ", ") + name;
        const std::string why =
            "the text recognition language " + language +
            " is not installed (installed: " + (list.empty() ? std::string("none") : list) + ")";
        throw Error(ResultCode::Failed, withDetail("Error in convertTiffToPdf", why), why);
    }
}

void CTiffToPdf::addRecognizedText(PageExtras& extras) {
    if (m_pageTexts == nullptr) return;
    const int p = m_reader.currentPage();
    const RecognizedPage text = m_pageTexts->take(p, [this, p] { return goOn(p, 0); });
    if (m_options.progress.stopped()) throw cancelled();
    if (!text.problem.empty()) {
        m_warnings.push_back(
            format("page %d: no text could be recognised: %s", p + 1, text.problem.c_str()));
        return;
    }
    const auto [width, height] = pageSizePoints(m_reader);
    addTextLayer(text, width, height, m_objects, extras, m_textCodes);
}

void CTiffToPdf::createOutput(const std::string& tiffPath, const std::string& pdfPath) {
    if (core::sameFile(tiffPath, pdfPath))
        throw Error(ResultCode::CannotCreate,
                    "Unable to open file. (the PDF would replace the TIFF being read)",
                    "the PDF would replace the TIFF being read");
    if (!m_out.create(pdfPath))
        throw Error(ResultCode::CannotCreate, withDetail("Unable to open file.", m_out.error()),
                    m_out.error());
}

void CTiffToPdf::beginObject(ObjectRef object) {
    m_stage = Stage::writing;
    m_objects.begin(m_out, object);
}

void CTiffToPdf::writeDocumentObjects() {
    m_stage = Stage::writing;
    m_objects.expect(3 + 5 * static_cast<size_t>(m_reader.pageCount()));
    m_document = reserveDocument(m_objects, m_reader.pageCount());
    if (m_options.xmpMetadata) m_document.metadata = m_objects.reserve();
    // XMP metadata came with PDF 1.4, ICC-based colour spaces with 1.3.
    m_out.write(m_options.xmpMetadata || m_options.colourProfiles ? "%PDF-1.4\r" : "%PDF-1.2z\r");
    beginObject(m_document.info);
    writeInfo(m_out, m_options);
    beginObject(m_document.catalog);
    writeCatalog(m_out, m_document.pageTree, m_document.metadata);
    beginObject(m_document.pageTree);
    writePages(m_out, m_document.pages);
    if (m_document.metadata) {
        beginObject(m_document.metadata);
        writeMetadata(m_out, m_options);
    }
}

void CTiffToPdf::writePageObjects(int p) {
    m_stage = Stage::writing;
    if (m_reader.currentPage() != p && !m_reader.selectPage(p))
        throw conversionError(
            withDetail(format("page %d cannot be read", p + 1), m_reader.lastError()));
    if (const std::string why = implausiblePage(m_reader); !why.empty())
        throw conversionError(withDetail(format("page %d cannot be read", p + 1), why));
    if (!m_reader.m_resolutionStated && core::resolutionUsable(m_options.unstatedResolution))
        m_reader.m_xResolution = m_reader.m_yResolution =
            static_cast<float>(m_options.unstatedResolution);
    if (const std::string why = pageOverLimits(m_reader, m_decodedBytes); !why.empty())
        throw conversionError(withDetail(format("page %d cannot be converted", p + 1), why));
    if (const std::string why = undecodablePage(m_reader); !why.empty())
        throw conversionError(withDetail(format("page %d cannot be converted", p + 1), why));
    // What libtiff guessed or mended in the page's tags shapes the picture: say so. The pages
    // of the fax pre-pass's rewritten file were said as they were copied.
    if (!m_faxRewritten)
        for (const std::string& guess : m_reader.pageWarnings())
            m_warnings.push_back(format("page %d: %s", p + 1, guess.c_str()));
    if (!m_reader.photometricStated())
        m_warnings.push_back(format("page %d: it states no photometric interpretation; its "
                                    "samples are read as grey levels, 0 %s",
                                    p + 1, m_reader.m_bitsPerSample == 1 ? "white" : "black"));
    fitPage(p);
    // A page prepared ahead is taken; a page written here starts the helpers on the pages
    // after it, while it is decoded and compressed on this thread.
    PreparedStream prepared;
    if (m_ahead != nullptr) {
        if (m_ahead->holds(p))
            prepared = m_ahead->take(p);
        else if (worthPreparing(m_reader))
            m_ahead->start(p + 1, m_reader.pageCount());
    }
    m_prepared = prepared.usable ? &prepared : nullptr;
    const PageObjects& objects = m_document.pages[static_cast<size_t>(p)];
    // The image is planned before the page is written: its colour profile is an object the
    // page brings along.
    m_stage = Stage::imageObject;
    ImagePlan plan = chooseImagePlan(m_reader);
    PageExtras extras = m_planPageExtras ? m_planPageExtras(p, m_reader, m_objects) : PageExtras{};
    if (m_options.colourProfiles) applyColourProfile(m_reader, plan, extras);
    addRecognizedText(extras);
    beginObject(objects.page);
    writePage(m_out, objects, m_document.pageTree, m_reader, extras);
    beginObject(objects.contents);
    writeContents(m_out, m_reader, extras);
    beginObject(objects.procSet);
    writeProcSet(m_out, m_reader);
    beginObject(objects.image);
    const uint64_t streamLength = writeImage(m_out, objects.length, m_reader, plan);
    beginObject(objects.length);
    writeLength(m_out, streamLength);
    writeExtraObjects(extras);
    m_prepared = nullptr;
    if (m_out.failed()) throw conversionError(m_out.error());
}

void CTiffToPdf::writeExtraObjects(const PageExtras& extras) {
    for (const PageExtras::Object& object : extras.objects) {
        if (m_objects.written(object.ref)) continue; // shared with an earlier page
        beginObject(object.ref);
        m_out.write(object.body);
    }
}

void CTiffToPdf::writeCrossReference() {
    m_stage = Stage::writing;
    // An object planned and never written would leave its entry, and every reference to it,
    // pointing nowhere.
    if (const ObjectRef missing = m_objects.firstUnwritten())
        throw conversionError(format("object %lu was planned but never written",
                                     static_cast<unsigned long>(missing.number)));
    const uint64_t xrefOffset = m_out.position();
    m_objects.writeCrossReference(m_out);
    PdfDictionary trailer;
    trailer.set("Size", static_cast<unsigned long>(m_objects.count()) + 1)
        .set("Root", m_document.catalog)
        .set("Info", m_document.info);
    m_out.write("trailer\r" + trailer.text() + "\r");
    m_out.write("startxref\r");
    m_out.write(format("%llu\r", static_cast<unsigned long long>(xrefOffset)));
    m_out.write("%%EOF\r");
    if (m_out.failed()) throw conversionError(m_out.error());
}

void CTiffToPdf::commitOutput() {
    m_stage = Stage::writing;
    if (!m_out.commit()) throw conversionError(m_out.error());
}

Error CTiffToPdf::objectError(Stage object) const {
    std::string message = format("Error in function reason - %s", objectFailureText(object));
    if (m_out.failed()) message += " (" + m_out.error() + ")";
    return Error(ResultCode::Failed, message,
                 m_out.failed() ? m_out.error() : "the PDF's objects could not be written");
}

Error CTiffToPdf::unexpectedFailure() const {
    switch (m_stage) {
    case Stage::preparing:
        return Error(ResultCode::Failed, kUnexpectedFailure);
    case Stage::faxPrepass:
        return faxPrepassError("");
    case Stage::writing:
        return conversionError("");
    default:
        return objectError(m_stage);
    }
}

namespace {

Result resultOf(ResultCode code, std::string message, std::string reason,
                std::vector<std::string> warnings) {
    Result result;
    result.code = code;
    result.message = std::move(message);
    result.reason = std::move(reason);
    result.warnings = std::move(warnings);
    return result;
}

// The one place where a conversion's failures become its result. derivePdf: no PDF path was
// given, and the PDF goes beside the TIFF.
Result runConversion(const std::string& tiffPath, const std::string& pdfPath, bool derivePdf,
                     const Options& options) {
    CTiffToPdf converter(options);
    try {
        converter.convertTiffToPdf(tiffPath, derivePdf ? derivedPdfPath(tiffPath) : pdfPath);
        return resultOf(ResultCode::Written, {}, {}, converter.warnings());
    } catch (const Error& e) {
        return resultOf(e.code(), e.what(), e.reason(), {});
    } catch (const std::exception&) {
        // Memory running out (std::bad_alloc), or a size the standard library cannot hold.
        const Error e = converter.unexpectedFailure();
        return resultOf(e.code(), e.what(), e.reason(), {});
    }
}

// The status text of this thread's last TiffToPdf call.
thread_local char g_statusText[256];

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

} // namespace

int legacyResult(ResultCode code) noexcept {
    switch (code) {
    case ResultCode::Written:
        return 1;
    case ResultCode::Refused:
    case ResultCode::Failed:
    case ResultCode::Cancelled:
        return 0;
    case ResultCode::CannotOpen:
    case ResultCode::PrepassFailed:
    case ResultCode::CannotCreate:
        return -1;
    }
    return 0;
}

Result convert(const std::string& tiffPath, const std::string& pdfPath, const Options& options) {
    return runConversion(tiffPath, pdfPath, pdfPath.empty(), options);
}

} // namespace tiff_to_pdf

int TiffToPdf(const char* tiffPath, const char* pdfPath, const char* creator,
              const char* creationDate, const char* author, const char* producer, const char* title,
              const char* subject, const char* keywords) {
    using namespace tiff_to_pdf;
    std::strcpy(g_statusText, "TiffToPdf ok.");
    Result result;
    // Copying the texts may run out of memory too; a C caller is told, not thrown at.
    try {
        Options options;
        options.title = orEmpty(title);
        options.author = orEmpty(author);
        options.subject = orEmpty(subject);
        options.keywords = orEmpty(keywords);
        options.creator = orEmpty(creator);
        options.producer = orEmpty(producer);
        if (creationDate != nullptr) options.creationDate = creationDate;
        options.predictors = false; // the bytes this entry has always written
        options.jpegAsStored = false;
        options.compactGrey = false;
        options.colourProfiles = false;
        options.exactPageSize = false;
        options.xmpMetadata = false;
        // An empty pdfPath is taken as given, as it always was; only null derives one.
        result = runConversion(orEmpty(tiffPath), orEmpty(pdfPath), pdfPath == nullptr, options);
    } catch (const std::bad_alloc&) {
        std::strcpy(g_statusText, kUnexpectedFailure);
        return 0;
    }
    if (result.message == kUnexpectedFailure) std::strcpy(g_statusText, kUnexpectedFailure);
    return legacyResult(result.code);
}

void GetTiffToPdfStatus(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return;
    std::memcpy(buffer, tiff_to_pdf::g_statusText, static_cast<size_t>(std::min(size, 255)));
}
