// The TIFF-to-PDF converter: turns every page of a TIFF file that libtiff reads into one
// full-page image of a PDF 1.2 file, with a document information dictionary.
//
// Texts are UTF-8 byte strings. Paths may be of any length the system takes. The library keeps
// no process-wide state of its own: conversions may run at the same time on different threads,
// each with its own options, and libtiff reports to each conversion alone (never to stderr).
#pragma once

#include "core/document_texts.h"
#include "core/limits.h"
#include "core/outcome.h"
#include "core/progress.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tiff_to_pdf {

// What one conversion writes and the limits it keeps to. The defaults are what the command
// lines write; the nine-argument TiffToPdf turns off every kind of output added since its time
// (predictors, stored JPEG, compact grey, profiles, exact sizes, XMP), so that it keeps the
// bytes it has always written.
// The texts of the document information dictionary (and the XMP metadata) are written as given.
struct Options : core::DocumentTexts {
    // The /CreationDate text as given; nullopt: the day of the conversion, e.g. "Friday,
    // September 29, 2006", in English whatever the locale.
    std::optional<std::string> creationDate;

    // A page of more pixels (width times height) than this is refused with a message naming
    // the page.
    std::uint64_t maxPixels = core::kDefaultLimits.maxPixels;
    // A conversion whose pages decode, as libtiff decodes them, to more bytes than this in all
    // is refused at the page that passes it.
    std::uint64_t maxDecodedBytes = core::kDefaultLimits.maxDecodedBytes;

    // Flate image streams of 8 and 16-bit samples carry PNG predictors (/Predictor 15), on each
    // page where a sample of its rows says they make the stream smaller.
    bool predictors = true;
    // A JPEG-compressed page stored as one whole JPEG stream (one strip, YCbCr or grey, upright)
    // goes into the PDF as that stream, /DCTDecode, rather than decoded and deflated.
    bool jpegAsStored = true;
    // The caller wrote this TIFF itself, each JPEG-compressed page from a JPEG stream it had
    // already judged fit to be stored (core/jpeg_stream.h) and seen decode without a fault: the
    // converter then takes those pages' streams as checked and does not decode them once more.
    // Set it for no other file: a stream damaged inside its coded data would go into the PDF
    // as it is.
    bool storedJpegChecked = false;
    // Grey pages of 2, 4 and 8 bits are written as DeviceGray rather than as indexes into a
    // grey palette that each page carries (1.8 KB for 8 bits): the same picture, smaller.
    bool compactGrey = true;
    // A page that carries an ICC colour profile (TIFF tag 34675) fitting its samples is written
    // in an ICC-based colour space over that profile, one profile object for all the pages
    // that carry the same bytes; a profile that does not fit the page is left out with a
    // warning.
    bool colourProfiles = true;
    // Pages are laid out at their exact size (pixels x 72 / dpi) in fractions of a point;
    // false: the width cut and the height rounded to whole points.
    bool exactPageSize = true;
    // The document texts and the creation date also go into an XMP metadata stream that the
    // Catalog names, and the file is declared PDF 1.4.
    bool xmpMetadata = true;
    // Threads that may decode and compress the pages ahead of the one being written: 0 uses
    // every core, 1 writes each page on the calling thread alone. The PDF is the same either
    // way; each thread holds one page at a time.
    unsigned threads = 0;
    // Dots per inch of a page that states no resolution (none, or one of no unit): 0 lays its
    // longer side out at 200 dpi, keeping the pixels' aspect where one is given.
    double unstatedResolution = 0;
    // The languages of the text recognised on every page ("eng", "deu": names of installed
    // language data, see installedOcrLanguages()), laid over the page as invisible text that
    // viewers search, select and copy; empty: the pages are pictures only. A page whose text
    // cannot be recognised is written without it, with a warning.
    std::vector<std::string> ocrLanguages;
    // Told the share of the work done (0 to 1) and the page being written, a page's rows
    // counting as they are read, from the calling thread; may be followed by no one. Its
    // follower answering false stops the conversion: it ends Cancelled and leaves no PDF.
    core::Progress progress;
};

enum class ResultCode {
    Written,       // the PDF was written completely
    Refused,       // the TIFF is of a kind not taken: its first page is CMYK
    Failed,        // the conversion failed part-way (a page unreadable or beyond the limits, a
                   // write error, memory running out)
    CannotOpen,    // the TIFF cannot be opened, or the path names no regular file
    PrepassFailed, // the fax pre-pass could not rewrite the TIFF's pages
    CannotCreate,  // the PDF cannot be created at its path, or would replace the TIFF
    Cancelled,     // Options::progress stopped the conversion
};

// What the conversion came to: its code; why it failed in plain words without the frame of
// message ("cannot write the PDF file: No space left on device"), empty when Written; and what
// was adjusted, guessed or filled to write the PDF, one line each ("page 2: ..."), empty when
// every page went in as it is.
struct Result : core::Outcome<ResultCode> {
    // Empty when Written; otherwise why, e.g. "Unable to open file. (in.tif: No such file or
    // directory)". The texts are those TiffToPdf's callers have always been shown.
    std::string message;

    bool written() const { return code == ResultCode::Written; }
};

// The languages whose recognition data is installed, by name ("deu", "eng"), sorted.
std::vector<std::string> installedOcrLanguages();

// TiffToPdf's result for a code: 1 Written; 0 Refused, Failed, Cancelled; -1 CannotOpen,
// PrepassFailed, CannotCreate.
int legacyResult(ResultCode code) noexcept;

// Converts tiffPath into pdfPath (empty: tiffPath with the extension after the last dot of its
// file name replaced by "pdf", or ".pdf" appended when it has none). Every failure is reported
// in the result, never thrown (only std::bad_alloc can leave, should memory not hold even the
// message). On every result other than Written no PDF is left at pdfPath, and a file that was
// there before is untouched.
Result convert(const std::string& tiffPath, const std::string& pdfPath, const Options& options);

} // namespace tiff_to_pdf

// The nine-argument entry, over tiff_to_pdf::convert with the default limits. pdfPath null:
// derived from tiffPath as convert does for an empty path. creationDate null: today's date.
// The other texts may be empty; null counts as empty. Returns legacyResult() of the result:
// 1 written; 0 refused or failed part-way; -1 cannot open, fax pre-pass failed or cannot
// create. Never throws.
int TiffToPdf(const char* tiffPath, const char* pdfPath, const char* creator,
              const char* creationDate, const char* author, const char* producer, const char* title,
              const char* subject, const char* keywords);

// Copies min(size, 255) bytes of the status text of the calling thread's last TiffToPdf call
// into buffer: "TiffToPdf ok." unless the conversion failed unexpectedly before its PDF was
// started (memory running out). Each thread has its own status text; convert() leaves it as
// it is.
void GetTiffToPdfStatus(char* buffer, int size);
