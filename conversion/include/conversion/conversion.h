// The conversion pipeline: renders the source page by page, each page at its own size, and
// saves it as BMP, JPEG, PNG, TIFF (one page or all pages) or PDF (all pages, through a
// temporary TIFF and the TIFF-to-PDF converter).
#pragma once

#include "conversion/c_source_image.h"
#include "core/document_texts.h"
#include "core/limits.h"
#include "core/outcome.h"
#include "core/progress.h"
#include "imaging/imaging.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace conversion {

// What the main window holds for a conversion, as one plain value.
struct ConversionOptions {
    // TIFF output; PDF output always takes LZW.
    imaging::TiffCompression m_compression = imaging::TiffCompression::Lzw;
    // Dots per inch of a rendered page whose source states no resolution; the others keep
    // their source's, so that a page keeps its physical size.
    std::int16_t m_nResolution = 96;
    bool m_bGrayscale = false;
    // Camera data (EXIF, GPS, XMP) is left out of the output; its colour profile is kept.
    bool m_bStripMetadata = false;
    // What transparency is composited over where the output cannot keep it (JPEG, 1-bit TIFF,
    // PDF): 0xRRGGBB, white paper unless chosen. Grey output takes its grey.
    std::uint32_t m_background = 0xFFFFFF;
    int m_nJpegQuality = 90; // 0..100, checked where it is chosen; lossy WebP takes it too
    // WebP output is lossless rather than lossy; other formats are not changed by it.
    bool m_bLossless = false;
    std::string m_strAuthor;
    std::string m_strCreator;
    std::string m_strTitle;
    std::string m_strSubject;
    std::string m_strKeywords;
    std::string m_strProducer;
    // The six texts above as a PDF's document information takes them.
    core::DocumentTexts documentTexts() const {
        return {m_strTitle, m_strAuthor, m_strSubject, m_strKeywords, m_strCreator, m_strProducer};
    }
    void setDocumentTexts(const core::DocumentTexts& texts) {
        m_strTitle = texts.title;
        m_strAuthor = texts.author;
        m_strSubject = texts.subject;
        m_strKeywords = texts.keywords;
        m_strCreator = texts.creator;
        m_strProducer = texts.producer;
    }
    // PDF output: the languages of the text recognised on its pages and laid invisibly over
    // them, so that the PDF can be searched ("eng", "deu"; installed ones only); empty: none.
    std::vector<std::string> m_ocrLanguages;
    // Limits of the conversion: pages of more pixels are refused, and so is the page that would
    // take the bytes decoded (4 per pixel) past m_nMaxDecodedBytes.
    std::uint64_t m_nMaxPixels = core::kDefaultLimits.maxPixels;
    std::uint64_t m_nMaxDecodedBytes = core::kDefaultLimits.maxDecodedBytes;
    imaging::Limits limits() const { return {m_nMaxPixels, m_nMaxDecodedBytes}; }
    // Told how far the conversion has come, from the converting threads: the share of the work
    // done and the page at hand. Rows of a page count as they are written, and a PDF's pages
    // again as the document is put together (Step::assembling). Answering false stops the
    // conversion: it then ends Cancelled, leaving no file and an earlier file of the name as
    // it was. Empty: followed by no one.
    core::Progress progress;
};

// The background colour a text names: #rrggbb (any case) or one of the sixteen basic colour
// names (white, black, grey or gray, silver, red, maroon, lime, green, blue, navy, yellow,
// olive, aqua or cyan, teal, fuchsia or magenta, purple). Empty for anything else.
std::optional<std::uint32_t> backgroundNamed(std::string_view text);

// What a conversion came to.
enum class ConvertCode { Failed, Written, Cancelled, NoTempDirectory };
using ConversionResult = core::Outcome<ConvertCode>;

// Writes every page of the sources, in order, to path exactly as given, in format (BMP, JPEG,
// PNG, TIFF or PDF): TIFF and PDF take every page of every source, each page drawn at its own
// size and resolution; a format of one picture takes one source, and of a source of several
// pages its first, with a warning naming the pages left out. Refuses a path that names one of
// the sources' files. A failure leaves no partial file and keeps an earlier file of that name.
// On success the warnings say which pages were left out, what was wrong with damaged data that
// was read as far as it goes, and what the PDF's converter adjusted, one line each.
ConversionResult convertImages(const std::vector<CSourceImage*>& sources,
                               const ConversionOptions& options, const std::string& path,
                               imaging::ImageFormat format);

// As convertImages of a source that holds only its page `page` (0 for the first): that page
// alone, in any of the formats. Fails when the source has no such page.
ConversionResult convertPage(CSourceImage& source, std::uint32_t page,
                             const ConversionOptions& options, const std::string& path,
                             imaging::ImageFormat format);

// The languages whose text recognition data is installed, by name ("deu", "eng"), sorted: those
// ConversionOptions::m_ocrLanguages may name.
std::vector<std::string> installedOcrLanguages();

// Results of ConvertImage.
constexpr std::uint16_t kConvertFailed = 0;
constexpr std::uint16_t kConvertWritten = 1;
constexpr std::uint16_t kConvertCancelled = 2;
constexpr std::uint16_t kConvertNoTempDirectory = 16389;
// The result number of a code.
std::uint16_t legacyResult(ConvertCode code);

// Writes the source held by source to name + "." + ext. ext is one of "bmp", "jpg", "png",
// "tif", "pdf" in any case ("jpeg" and "tiff" are taken as "jpg" and "tif"). Result: 1 written,
// 0 not written, 2 cancelled, 16389 when the PDF route has no temporary directory (a full one
// is 0, its message naming it: "the temporary folder /tmp is full (No space left on device)").
// A failure leaves no partial file and keeps an earlier file of that name.
std::uint16_t ConvertImage(CSourceImage& source, const ConversionOptions& options,
                           const std::string& name, const std::string& ext);
// As ConvertImage, and says what failed; on success, what was wrong with damaged data that
// was read as far as it goes (empty when the data was sound).
std::uint16_t ConvertImageWithMessage(CSourceImage& source, const ConversionOptions& options,
                                      const std::string& name, const std::string& ext,
                                      std::string& message);

// convertImages of one source, as a result number and one message: the reason on failure, the
// warnings joined by "; " on success.
std::uint16_t ConvertImageToFile(CSourceImage& source, const ConversionOptions& options,
                                 const std::string& path, imaging::ImageFormat format,
                                 std::string& message);

// convertImages as a result number and one message, as ConvertImageToFile.
std::uint16_t ConvertImagesToFile(const std::vector<CSourceImage*>& sources,
                                  const ConversionOptions& options, const std::string& path,
                                  imaging::ImageFormat format, std::string& message);

// How the pages reach the file.
enum class Route {
    none,          // no encoder for the format
    onePicture,    // the source's page into a format of one picture
    tiffPages,     // every page drawn into one TIFF
    pdfPages,      // every page drawn into a temporary TIFF that the converter takes
    pdfStoredFax,  // a fax TIFF whose pages would be drawn unchanged: the converter takes it
    pdfStoredJpeg, // a JPEG drawn unchanged: its own stream in a temporary TIFF, else pdfPages
};

// How a conversion will be saved: the route, the format and how it is encoded, and the kind of
// bitmap that is saved. ConvertImage follows this plan.
struct ConversionPlan {
    Route route = Route::none;
    bool multiPage = false;                      // every page into one TIFF (TIF output or PDF)
    bool pdf = false;                            // through the temporary TIFF and the converter
    const imaging::FormatInfo* format = nullptr; // what the layer writes; null: no encoder
    imaging::EncodeOptions encode;
    imaging::PixelFormat savedFormat = imaging::PixelFormat::Argb32; // Indexed1: the 1-bit page
};

ConversionPlan planConversion(std::uint32_t pageCount, const std::string& ext,
                              const ConversionOptions& options);
ConversionPlan planConversion(std::uint32_t pageCount, imaging::ImageFormat format,
                              const ConversionOptions& options);

} // namespace conversion
