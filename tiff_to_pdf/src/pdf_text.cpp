/*
 * Turns text into the bytes that PDF and XML need. Both pdfStringBody() and xmlText() read their
 * input through decodeUtf8(), so malformed bytes give the same characters in either form; they
 * differ in what they escape and in the encoding they write. pdfStringBody() decodes only when a
 * byte above 127 is present, and otherwise escapes the bytes directly. format() stands apart and
 * shares nothing with them.
 */
#include "pdf_text.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace tiff_to_pdf {

std::string format(const char* fmt, ...) {
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    // The count leaves out the terminating zero: 255 characters still fit in the array, 256 take
    // the second pass.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up the argument list, so it is started afresh.
    va_start(ap, fmt);
    std::vsnprintf(text.data(), text.size(), fmt, ap);
    va_end(ap);
    text.resize(static_cast<size_t>(n));
    return text;
}

namespace {

// A bare CR inside a literal string reads back as LF, so it is escaped too (UTF-16 text holds
// the byte 0x0D in characters such as U+010D).
void appendEscaped(std::string& out, unsigned char c) {
    if (c == '\r') {
        out += "\\r";
        return;
    }
    if (c == '\\' || c == '(' || c == ')') out += '\\';
    out += static_cast<char>(c);
}

// Decodes UTF-8; a byte that does not start a valid sequence stands for itself (Latin-1), so
// no input is lost.
std::u32string decodeUtf8(std::string_view s) {
    std::u32string cps;
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80           ? 1
                  : (c >> 5) == 0x6  ? 2
                  : (c >> 4) == 0xE  ? 3
                  : (c >> 3) == 0x1E ? 4
                                     : 0;
        // The lead byte gives its low bits, and each continuation byte below adds six more.
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool valid = len > 0 && i + static_cast<size_t>(len) <= s.size();
        for (int k = 1; valid && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            valid = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses values beyond Unicode, surrogates and overlong forms. C0 80 decodes to 0, which
        // is below 0x80, so it is read as the two characters U+00C0 and U+0080.
        if (valid && (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || (len == 2 && cp < 0x80) ||
                      (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)))
            valid = false;
        if (!valid) {
            cps.push_back(c);
            // Only one byte is passed over, so a valid character right after a broken lead byte is
            // still found.
            ++i;
        } else {
            cps.push_back(cp);
            i += static_cast<size_t>(len);
        }
    }
    return cps;
}

} // namespace

std::string pdfStringBody(std::string_view utf8) {
    std::string out;
    bool ascii = true;
    for (const char ch : utf8)
        ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    // Empty text counts as ASCII and gives an empty body, without a byte-order mark.
    if (ascii) {
        for (const char ch : utf8)
            appendEscaped(out, static_cast<unsigned char>(ch));
        return out;
    }
    auto unit = [&](uint32_t u) {
        // Escaping works on single bytes, not on units: U+0128 has the low byte 0x28, an opening
        // parenthesis, and comes out as 01 5C 28.
        appendEscaped(out, static_cast<unsigned char>(u >> 8));
        appendEscaped(out, static_cast<unsigned char>(u & 0xFF));
    };
    unit(0xFEFF);
    for (char32_t cp : decodeUtf8(utf8)) {
        if (cp >= 0x10000) {
            // Splits the value into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits give
            // D83D and whose low ten bits give DE00.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

namespace {

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC, for example, becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string xmlText(std::string_view utf8) {
    std::string out;
    // A lower estimate for plain text; escapes and replacements can make the result longer, and
    // the string then grows.
    out.reserve(utf8.size());
    for (const char32_t cp : decodeUtf8(utf8)) {
        switch (cp) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '\r':
            out += "&#xD;"; // a bare CR would be read back as LF
            break;
        // Surrogates need no test here, since decodeUtf8() never returns one.
        default:
            // XML 1.0 has no room for the other control characters or the two non-characters.
            if ((cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0xFFFE || cp == 0xFFFF)
                out += "\xEF\xBF\xBD";
            else
                appendUtf8(out, cp);
        }
    }
    return out;
}

} // namespace tiff_to_pdf
