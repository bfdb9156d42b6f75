// Small text helpers for PDF bytes: printf-style formatting and PDF literal strings.
#pragma once

#include <string>
#include <string_view>

namespace tiff_to_pdf {

// printf-style formatting into a std::string (integers only: no locale enters the bytes).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The bytes to put between the parentheses of a PDF literal string for a UTF-8 text: plain
// ASCII as it stands with \, ( and ) escaped; any text with a byte above 127 as UTF-16BE with
// a byte-order mark (escaped the same way), so readers show it as written.
std::string pdfStringBody(std::string_view utf8);

// A UTF-8 text as XML character data or attribute value: valid UTF-8 (bytes that start no valid
// sequence read as Latin-1, as pdfStringBody reads them), <, >, &, quotes and CR escaped, and
// the control characters XML cannot hold replaced by U+FFFD.
std::string xmlText(std::string_view utf8);

} // namespace tiff_to_pdf
