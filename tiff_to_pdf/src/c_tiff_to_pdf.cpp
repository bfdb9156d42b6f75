// The converter's entry and the assembly of the document: header, objects in their fixed
// order, cross-reference table and trailer.
#include "c_tiff_to_pdf.h"

#include "pdf_text.h"
#include "files/file_kinds.h"
#include "files/temporary_paths.h"
#include "files/tiff_plausibility.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tiff_to_pdf {

namespace {

std::atomic<uint64_t> g_maxPixels{uint64_t{1} << 30};
std::atomic<uint64_t> g_maxDecodedBytes{uint64_t{1} << 36};
// The largest page side a PDF reader must accept, in default user space units.
constexpr int64_t kMaxPageSide = 14400;

// Why the input cannot be read as a file, or empty: a directory, a pipe or a device would make
// libtiff wait or read forever.
std::string unreadableKind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    const char* kind = files::notARegularFile(st.st_mode);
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

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

const char* reasonText(int code) {
    switch (code) {
    case -10:
        return "tiff conversion error -10";
    case -11:
        return "memmory alloc error. -11";
    case -12:
        return "ProcSet object error -12";
    case -13:
        return "content stream error -13";
    case -14:
        return "Page object error -14";
    case -15:
        return "Pages object error -15";
    case -16:
        return "Catalog object error -16";
    case -17:
        return "Info object error -17";
    default:
        return "unknown error";
    }
}

std::string withDetail(const char* text, const std::string& detail) {
    return detail.empty() ? std::string(text) : std::string(text) + " (" + detail + ")";
}

// Removes a temporary file when the conversion ends, whatever the outcome.
struct TempFile {
    std::string path;
    files::TemporaryPath registered; // removed by a stopping signal too
    void set(const std::string& p) {
        path = p;
        registered = files::TemporaryPath(p);
    }
    ~TempFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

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
    if (bps == 0 || bps > 32) return format("%u bits per sample", unsigned{bps});
    if (spp == 0 || spp > 32) return format("%u samples per pixel", unsigned{spp});
    const uint32_t chunks = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    uint64_t stored = 0;
    for (uint32_t i = 0; i < chunks && stored < (uint64_t{1} << 40); ++i)
        stored += TIFFGetStrileByteCount(tif, i);
    // Counts that point past the end of the file store nothing there.
    struct stat st {};
    if (fstat(TIFFFileno(tif), &st) == 0 && st.st_size >= 0)
        stored = std::min(stored, static_cast<uint64_t>(st.st_size));
    const uint64_t decoded = TIFFScanlineSize64(tif) * uint64_t{r.m_height};
    if (!files::decodedSizePlausible(decoded, stored, r.m_compression))
        return format("%llu bytes of pixels stored in %llu bytes",
                      static_cast<unsigned long long>(decoded),
                      static_cast<unsigned long long>(stored));
    return {};
}

std::string pageOverLimits(CTiffImage& r, uint64_t& decoded) {
    const uint64_t pixels = uint64_t{r.m_width} * r.m_height;
    if (pixels > g_maxPixels.load())
        return format("%lu x %lu pixels, more than the limit of %llu",
                      static_cast<unsigned long>(r.m_width), static_cast<unsigned long>(r.m_height),
                      static_cast<unsigned long long>(g_maxPixels.load()));
    decoded += static_cast<uint64_t>(TIFFScanlineSize64(r.m_tif)) * r.m_height;
    if (decoded > g_maxDecodedBytes.load())
        return format("the pages so far decode to %llu bytes, more than the limit of %llu",
                      static_cast<unsigned long long>(decoded),
                      static_cast<unsigned long long>(g_maxDecodedBytes.load()));
    const int64_t width = pageWidthPoints(r), height = pageHeightPoints(r);
    if (width > kMaxPageSide || height > kMaxPageSide)
        return format("the page would be %lld x %lld points, larger than the %lld a PDF page "
                      "may be",
                      static_cast<long long>(width), static_cast<long long>(height),
                      static_cast<long long>(kMaxPageSide));
    return {};
}

int CTiffToPdf::convertTiffToPdf(const char* tiffPath, const char* pdfPath, const char* creator,
                                 const char* creationDate, const char* author, const char* producer,
                                 const char* title, const char* subject, const char* keywords) {
    m_message.clear();
    if (tiffPath == nullptr || *tiffPath == '\0') {
        m_message = "Unable to open file.";
        return -1;
    }
    const std::string tiff = tiffPath;
    const std::string pdf = pdfPath != nullptr ? std::string(pdfPath) : derivedPdfPath(tiff);

    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);

    if (const std::string why = unreadableKind(tiff); !why.empty()) {
        m_message = withDetail("Unable to open file.", why);
        return -1;
    }
    TempFile temp;
    CTiffImage reader;
    if (!reader.open(tiff)) {
        m_message = withDetail("Unable to open file.", reader.lastError());
        return -1;
    }
    m_faxRewritten = false;
    if (reader.isCcitt() && TIFFNumberOfStrips(reader.m_tif) > 1 && reader.m_samplesPerPixel != 0 &&
        reader.m_bitsPerSample != 0) {
        std::string tempTiffPath;
        if (rewriteFaxTiff(reader, tiff, tempTiffPath) != 1) {
            m_message = withDetail("Unable to convert tiff. invalid fax format.", m_message);
            return -1;
        }
        temp.set(tempTiffPath);
        m_faxRewritten = true;
    }
    if (reader.m_photometric == PHOTOMETRIC_SEPARATED) {
        m_message = "CMYK File Format not accepted";
        return 0;
    }
    if (sameFile(tiff, pdf)) {
        m_message = "Unable to open file. (the PDF would replace the TIFF being read)";
        return -1;
    }

    PdfOutput out;
    if (!out.create(pdf)) {
        m_message = withDetail("Unable to open file.", out.error());
        return -1;
    }

    try {
        std::vector<uint64_t> objectOffsets;
        objectOffsets.reserve(3 + 5 * static_cast<size_t>(reader.pageCount()));
        uint64_t streamStart = 0, streamEnd = 0;
        auto beginObject = [&] {
            objectOffsets.push_back(out.position());
            out.write(format("%lu 0 obj\r", static_cast<unsigned long>(objectOffsets.size())));
            return static_cast<uint32_t>(objectOffsets.size());
        };
        auto checkOutput = [&] {
            if (out.failed()) throw out.error();
        };

        out.write("%PDF-1.2z\r");
        const uint32_t infoNumber = beginObject();
        writeInfo(out, creator, creationDate, author, producer, title, subject, keywords);
        const uint32_t catalogNumber = beginObject();
        writeCatalog(out, catalogNumber);
        const uint32_t pagesNumber = beginObject();
        writePages(out, pagesNumber, reader);

        uint64_t decoded = 0;
        for (int p = 0; p < reader.pageCount(); ++p) {
            if (reader.currentPage() != p && !reader.selectPage(p))
                throw withDetail(format("page %d cannot be read", p + 1).c_str(),
                                 reader.lastError());
            if (const std::string why = implausiblePage(reader); !why.empty())
                throw withDetail(format("page %d cannot be read", p + 1).c_str(), why);
            if (const std::string why = pageOverLimits(reader, decoded); !why.empty())
                throw withDetail(format("page %d cannot be converted", p + 1).c_str(), why);
            writePage(out, beginObject(), pagesNumber, reader);
            writeContents(out, beginObject(), reader, streamStart, streamEnd);
            writeProcSet(out, beginObject(), reader, streamStart, streamEnd);
            writeImage(out, beginObject(), reader, streamStart, streamEnd);
            writeLength(out, beginObject(), reader, streamStart, streamEnd);
            checkOutput();
        }

        streamEnd = out.position();
        const auto count = static_cast<unsigned long>(objectOffsets.size());
        out.write("xref\r");
        out.write(format("0 %lu\r", count + 1));
        out.write("0000000000 65535 f \r");
        for (const uint64_t offset : objectOffsets)
            out.write(format("%010llu 00000 n \r", static_cast<unsigned long long>(offset)));
        out.write("trailer\r");
        out.write("<<\r");
        out.write(format("/Size %lu\r", count + 1));
        out.write(format("/Root %lu 0 R\r", static_cast<unsigned long>(catalogNumber)));
        out.write(format("/Info %lu 0 R\r", static_cast<unsigned long>(infoNumber)));
        out.write(">>\r");
        out.write("startxref\r");
        out.write(format("%llu\r", static_cast<unsigned long long>(streamEnd)));
        out.write("%%EOF\r");
        checkOutput();
        if (!out.commit()) throw out.error();
    } catch (const WriterError& e) {
        m_message = format("Error in function reason - %s", reasonText(e.code));
        if (out.failed()) m_message += " (" + out.error() + ")";
        return 0;
    } catch (const std::string& why) {
        m_message = withDetail("Error in convertTiffToPdf", why);
        return 0;
    } catch (...) {
        m_message = "Error in convertTiffToPdf";
        return 0;
    }
    return 1;
}

namespace {
char g_statusText[256];
}

} // namespace tiff_to_pdf

using tiff_to_pdf::g_statusText;

int TiffToPdfWithMessage(const char* tiffPath, const char* pdfPath, const char* creator,
                         const char* creationDate, const char* author, const char* producer,
                         const char* title, const char* subject, const char* keywords,
                         std::string& message) {
    std::strcpy(g_statusText, "TiffToPdf ok.");
    message.clear();
    try {
        tiff_to_pdf::CTiffToPdf converter;
        const int result = converter.convertTiffToPdf(tiffPath, pdfPath, creator, creationDate,
                                                      author, producer, title, subject, keywords);
        message = converter.m_message;
        return result;
    } catch (...) {
        std::strcpy(g_statusText, "Unknown Error Occured in Function TiffToPdf");
        message = g_statusText;
        return 0;
    }
}

int TiffToPdf(const char* tiffPath, const char* pdfPath, const char* creator,
              const char* creationDate, const char* author, const char* producer, const char* title,
              const char* subject, const char* keywords) {
    std::string message;
    return TiffToPdfWithMessage(tiffPath, pdfPath, creator, creationDate, author, producer, title,
                                subject, keywords, message);
}

void SetTiffToPdfLimits(std::uint64_t maxPixels, std::uint64_t maxDecodedBytes) {
    if (maxPixels != 0) tiff_to_pdf::g_maxPixels = maxPixels;
    if (maxDecodedBytes != 0) tiff_to_pdf::g_maxDecodedBytes = maxDecodedBytes;
}

void GetTiffToPdfStatus(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return;
    std::memcpy(buffer, g_statusText, static_cast<size_t>(std::min(size, 255)));
}
