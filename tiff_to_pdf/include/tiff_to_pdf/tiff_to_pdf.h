// The TIFF-to-PDF converter: turns every page of a TIFF file that libtiff reads into one
// full-page image of a PDF 1.2 file, with a document information dictionary.
//
// Texts are NUL-terminated UTF-8 byte strings. Paths may be of any length the system takes.
#pragma once

#include <cstdint>
#include <string>

// Converts tiffPath into pdfPath (null: tiffPath with the extension after the last dot of its
// file name replaced by "pdf", or ".pdf" appended when it has none).
// creationDate null: today's date, e.g. "Friday, September 29, 2006". The other texts may be
// empty; null counts as empty.
//
// Result: 1 the PDF was written completely; 0 the TIFF was refused (first page CMYK) or the
// conversion failed part-way; -1 the TIFF cannot be opened, the fax pre-pass failed or the PDF
// cannot be created. On every result other than 1 no PDF is left at pdfPath, and a file that
// was there before is untouched.
int TiffToPdf(const char* tiffPath, const char* pdfPath, const char* creator,
              const char* creationDate, const char* author, const char* producer, const char* title,
              const char* subject, const char* keywords);

// Copies min(size, 255) bytes of the status text of the last TiffToPdf call into buffer:
// "TiffToPdf ok." unless an unexpected exception escaped the conversion.
void GetTiffToPdfStatus(char* buffer, int size);

// As TiffToPdf, and also hands back the converter's message for a failed conversion (empty on
// success), so callers can tell the user what went wrong.
int TiffToPdfWithMessage(const char* tiffPath, const char* pdfPath, const char* creator,
                         const char* creationDate, const char* author, const char* producer,
                         const char* title, const char* subject, const char* keywords,
                         std::string& message);

// Limits of every later conversion in this process: pages of more pixels than maxPixels
// (default 2^30, a gigapixel) and conversions whose pages decode to more than maxDecodedBytes
// in all (default 2^36, 64 GiB) are refused with a message naming the page. 0 leaves a limit
// as it is.
void SetTiffToPdfLimits(std::uint64_t maxPixels, std::uint64_t maxDecodedBytes);
