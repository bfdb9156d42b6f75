#include "text_layer.h"

#include "core/deflate.h"
#include "pdf_object.h"
#include "pdf_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>

namespace tiff_to_pdf {

namespace {

// Every glyph of the font is this wide, in thousandths of the font size; its letters reach this
// far above and below the baseline.
constexpr int kAdvance = 500;
constexpr int kAscent = 800;
constexpr int kDescent = -200;
constexpr const char* kFontName = "InvisibleText";
// The page's name for the font.
constexpr const char* kResourceName = "Ocr";

// ---- The TrueType font ----

void put16(std::string& out, int value) {
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

void put32(std::string& out, uint32_t value) {
    put16(out, static_cast<int>(value >> 16));
    put16(out, static_cast<int>(value & 0xFFFF));
}

uint32_t checksum(const std::string& table) {
    uint32_t sum = 0;
    for (size_t i = 0; i < table.size(); i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4; ++k)
            word = (word << 8) |
                   (i + k < table.size() ? static_cast<unsigned char>(table[i + k]) : 0u);
        sum += word;
    }
    return sum;
}

std::string headTable() {
    std::string t;
    put32(t, 0x00010000); // version
    put32(t, 0x00010000); // font revision
    put32(t, 0);          // checksum adjustment, set once the font is whole
    put32(t, 0x5F0F3CF5); // magic number
    put16(t, 0x000B);     // flags: baseline at y 0, left side bearing at x 0, integer scaling
    put16(t, 1000);       // units per em
    for (int i = 0; i < 4; ++i)
        put32(t, 0);    // created, modified
    put16(t, 0);        // xMin
    put16(t, kDescent); // yMin
    put16(t, kAdvance); // xMax
    put16(t, kAscent);  // yMax
    put16(t, 0);        // mac style
    put16(t, 3);        // lowest readable size in pixels
    put16(t, 2);        // direction hint
    put16(t, 0);        // short offsets in loca
    put16(t, 0);        // glyph data format
    return t;
}

std::string hheaTable() {
    std::string t;
    put32(t, 0x00010000);
    put16(t, kAscent);
    put16(t, kDescent);
    put16(t, 0);        // line gap
    put16(t, kAdvance); // widest advance
    put16(t, 0);        // least left side bearing
    put16(t, 0);        // least right side bearing
    put16(t, kAdvance); // widest extent
    put16(t, 1);        // caret slope rise
    put16(t, 0);        // caret slope run
    put16(t, 0);        // caret offset
    for (int i = 0; i < 4; ++i)
        put16(t, 0);
    put16(t, 0); // metric data format
    put16(t, 1); // one advance for every glyph
    return t;
}

std::string maxpTable() {
    std::string t;
    put32(t, 0x00010000);
    put16(t, 2); // glyphs
    put16(t, 0); // points
    put16(t, 0); // contours
    put16(t, 0); // composite points
    put16(t, 0); // composite contours
    put16(t, 2); // zones
    for (int i = 0; i < 8; ++i)
        put16(t, 0);
    return t;
}

std::string hmtxTable() {
    std::string t;
    put16(t, kAdvance); // glyph 0: advance, left side bearing
    put16(t, 0);
    put16(t, 0); // glyph 1: left side bearing
    return t;
}

std::string locaTable() {
    std::string t;
    for (int i = 0; i < 3; ++i)
        put16(t, 0); // both glyphs empty
    return t;
}

// No character maps to a glyph: the PDF's CIDToGIDMap says which glyph a code draws.
std::string cmapTable() {
    std::string t;
    put16(t, 0); // version
    put16(t, 1); // subtables
    put16(t, 3); // Windows
    put16(t, 1); // Unicode BMP
    put32(t, 12);
    put16(t, 4);      // format
    put16(t, 24);     // length
    put16(t, 0);      // language
    put16(t, 2);      // segments x 2
    put16(t, 2);      // search range
    put16(t, 0);      // entry selector
    put16(t, 0);      // range shift
    put16(t, 0xFFFF); // end code
    put16(t, 0);      // reserved
    put16(t, 0xFFFF); // start code
    put16(t, 1);      // delta
    put16(t, 0);      // range offset
    return t;
}

std::string postTable() {
    std::string t;
    put32(t, 0x00030000); // no glyph names
    put32(t, 0);          // italic angle
    put16(t, -100);       // underline position
    put16(t, 50);         // underline thickness
    put32(t, 0);          // proportional
    for (int i = 0; i < 4; ++i)
        put32(t, 0);
    return t;
}

std::string nameTable() {
    // The family name, in UTF-16BE for Windows' platform.
    std::string name;
    for (const char* c = kFontName; *c != '\0'; ++c)
        put16(name, *c);
    std::string t;
    put16(t, 0); // format
    put16(t, 2); // records
    put16(t, 6 + 2 * 12);
    for (int id : {1, 6}) { // family, PostScript name
        put16(t, 3);
        put16(t, 1);
        put16(t, 0x409);
        put16(t, id);
        put16(t, static_cast<int>(name.size()));
        put16(t, 0); // both records share the one string
    }
    return t + name;
}

// ---- Text ----

// The code points of a UTF-8 text as the font's codes: ligatures split into their letters, so
// that a search for "fi" finds "ﬁ"; characters beyond the font's two-byte codes shown as the
// replacement character; malformed bytes dropped.
std::vector<uint16_t> fontCodes(const std::string& utf8) {
    std::vector<uint16_t> codes;
    for (size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const size_t length = lead < 0x80         ? 1
                              : (lead >> 5) == 6  ? 2
                              : (lead >> 4) == 14 ? 3
                              : (lead >> 3) == 30 ? 4
                                                  : 0;
        if (length == 0 || i + length > utf8.size()) {
            ++i;
            continue;
        }
        uint32_t c = length == 1 ? lead : lead & (0x7Fu >> length);
        for (size_t k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        i += length;
        static constexpr std::array<const char*, 7> kLigatures = {"ff",  "fi", "fl", "ffi",
                                                                  "ffl", "st", "st"};
        if (c >= 0xFB00 && c <= 0xFB06) {
            for (const char* letter = kLigatures[c - 0xFB00]; *letter != '\0'; ++letter)
                codes.push_back(static_cast<uint16_t>(*letter));
        } else if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) {
            continue;
        } else {
            codes.push_back(c > 0xFFFF ? 0xFFFD : static_cast<uint16_t>(c));
        }
    }
    return codes;
}

// A number as PDF content writes it: at most `decimals` decimals, trailing zeros trimmed,
// integers only so that no locale enters.
std::string number(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    const double scaled = std::round(value * scale);
    if (!std::isfinite(scaled) || std::fabs(scaled) > 9.0e15) return "0";
    const auto units = static_cast<long long>(scaled);
    const auto whole = static_cast<long long>(std::pow(10, decimals));
    const long long magnitude = units < 0 ? -units : units;
    std::string text = (units < 0 ? "-" : "") + format("%lld", magnitude / whole);
    if (const long long fraction = magnitude % whole; fraction != 0) {
        std::string digits = format("%0*lld", decimals, fraction);
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text;
}

struct Vector {
    double x = 0, y = 0;
    double length() const { return std::hypot(x, y); }
};

// From the upright picture the recogniser read to the page: where a point of it lies on the
// page in points, and where a step along it goes.
class PictureToPage {
  public:
    PictureToPage(const RecognizedPage& text, double widthPoints, double heightPoints)
        : m_width(text.width), m_height(text.height), m_turned(text.turned),
          m_sx(widthPoints / std::max<uint32_t>(text.width, 1)),
          m_sy(heightPoints / std::max<uint32_t>(text.height, 1)), m_pageHeight(heightPoints) {}

    Vector point(double u, double v) const {
        const Vector stored = unturned(u, v, true);
        return {stored.x * m_sx, m_pageHeight - stored.y * m_sy};
    }
    Vector step(double du, double dv) const {
        const Vector stored = unturned(du, dv, false);
        return {stored.x * m_sx, -stored.y * m_sy};
    }

  private:
    // The point (or step) of the page as stored, in square pixels.
    Vector unturned(double u, double v, bool isPoint) const {
        const double w = isPoint ? m_width : 0, h = isPoint ? m_height : 0;
        switch (m_turned) {
        case 90:
            return {v, h - u};
        case 180:
            return {w - u, h - v};
        case 270:
            return {w - v, u};
        default:
            return {u, v};
        }
    }
    double m_width, m_height;
    int m_turned;
    double m_sx, m_sy, m_pageHeight;
};

// The codes as a literal string of two bytes a code, escaped where a reader would take a byte
// for something else: half the size of the same codes in hex, and smaller once deflated.
std::string literalCodes(const std::vector<uint16_t>& codes) {
    std::string text = "(";
    for (uint16_t code : codes)
        for (const int byte : {code >> 8, code & 0xFF}) {
            if (byte == '(' || byte == ')' || byte == '\\')
                text += '\\';
            else if (byte == '\r' || byte == '\n') {
                text += byte == '\r' ? "\\r" : "\\n";
                continue;
            }
            text += static_cast<char>(byte);
        }
    return text + ")";
}

// The text operators of the page's words, one BT ... ET; the blocks of their characters go in
// `blocks`.
std::string textOperators(const RecognizedPage& text, double widthPoints, double heightPoints,
                          std::bitset<256>& blocks) {
    const PictureToPage map(text, widthPoints, heightPoints);
    std::string content;
    std::string size;
    for (const RecognizedLine& line : text.lines) {
        // The line's direction on the page, and the direction up from it (the picture's y
        // runs down).
        const Vector along = map.step(line.dx, line.dy);
        const Vector upStep = map.step(line.dy, -line.dx);
        const double alongScale = along.length(), upScale = upStep.length();
        if (alongScale <= 0 || upScale <= 0 || line.height <= 0) continue;
        const Vector t{along.x / alongScale, along.y / alongScale};
        const Vector up{upStep.x / upScale, upStep.y / upScale};
        const double fontSize = line.height * upScale;
        const std::string lineSize = number(fontSize, 1);
        if (lineSize == "0") continue;
        if (lineSize != size) {
            size = lineSize;
            content += format("/%s ", kResourceName) + size + " Tf\r";
        }
        // Where the last word started along the line, in tenths of a point from its first:
        // each step is taken between rounded places, so that rounding adds up to nothing.
        long long previous = 0;
        double lineStart = 0;
        bool first = true;
        for (const RecognizedWord& word : line.words) {
            const std::vector<uint16_t> codes = fontCodes(word.text);
            if (codes.empty() || word.end <= word.start) continue;
            const double length = (word.end - word.start) * alongScale;
            for (uint16_t code : codes)
                blocks.set(code >> 8);
            if (first) {
                const Vector origin =
                    map.point(line.x0 + line.dx * word.start, line.y0 + line.dy * word.start);
                content += number(t.x, 4) + " " + number(t.y, 4) + " " + number(up.x, 4) + " " +
                           number(up.y, 4) + " " + number(origin.x, 1) + " " + number(origin.y, 1) +
                           " Tm\r";
                lineStart = word.start;
                first = false;
            } else {
                const long long at = std::llround((word.start - lineStart) * alongScale * 10);
                content += number(static_cast<double>(at - previous) / 10, 1) + " 0 Td\r";
                previous = at;
            }
            // A tenth of a point is a third of a pixel at 300 dpi, and a hundredth of a word's
            // width less than that: finer places would only cost bytes.
            const double natural = static_cast<double>(codes.size()) * kAdvance / 1000.0 * fontSize;
            content += number(100.0 * length / natural, 0) + " Tz\r";
            content += literalCodes(codes) + "Tj\r";
        }
    }
    if (content.empty()) return {};
    return "BT\r3 Tr\r" + content + "ET\r";
}

// ---- The font's objects ----

// A deflated stream; /Length comes before the entries given.
std::string streamObject(const std::string& data, PdfDictionary entries = {}) {
    PdfDictionary stream;
    stream.set("Filter", PdfName{"FlateDecode"}).set("Length", 0);
    return streamObjectText(stream.merge(entries), deflated(data));
}

} // namespace

std::string deflated(const std::string& data) {
    // libdeflate's best level packs a page of text operators a tenth smaller than zlib's.
    core::DeflatedBytes packed;
    const core::WholeDeflater best(12);
    if (!(best.ready() && best.deflate(data.data(), data.size(), packed)) &&
        !core::deflateWithZlib(data.data(), data.size(), core::ZlibSettings{9, 9}, packed))
        throw std::bad_alloc();
    return {reinterpret_cast<const char*>(packed.bytes.get()), packed.size};
}

std::string toUnicodeObject(const TextLayerCodes& codes) {
    // Every code of the font stands for the Unicode character of the same value: one range a
    // block of 256 codes used.
    std::string map = "/CIDInit /ProcSet findresource begin\r12 dict begin\rbegincmap\r"
                      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\r"
                      "/CMapName /Adobe-Identity-UCS def\r/CMapType 2 def\r"
                      "1 begincodespacerange\r<0000> <FFFF>\rendcodespacerange\r";
    std::vector<int> used;
    for (int high = 0; high < 256; ++high)
        if (codes.blocks.test(static_cast<size_t>(high))) used.push_back(high);
    // A range may differ in its last byte only, and a list hold 100 ranges at most.
    for (size_t from = 0; from < used.size(); from += 100) {
        const size_t count = std::min<size_t>(100, used.size() - from);
        map += format("%lu beginbfrange\r", static_cast<unsigned long>(count));
        for (size_t k = from; k < from + count; ++k)
            map += format("<%02X00> <%02XFF> <%02X00>\r", used[k], used[k], used[k]);
        map += "endbfrange\r";
    }
    return streamObject(map + "endcmap\rCMapName currentdict /CMap defineresource pop\rend\rend\r");
}

std::string invisibleTrueType() {
    const std::vector<std::pair<const char*, std::string>> tables = {
        {"cmap", cmapTable()}, {"glyf", std::string()}, {"head", headTable()},
        {"hhea", hheaTable()}, {"hmtx", hmtxTable()},   {"loca", locaTable()},
        {"maxp", maxpTable()}, {"name", nameTable()},   {"post", postTable()},
    };
    const int count = static_cast<int>(tables.size());
    int power = 1, log = 0;
    while (power * 2 <= count) {
        power *= 2;
        ++log;
    }
    std::string font;
    put32(font, 0x00010000);
    put16(font, count);
    put16(font, power * 16);
    put16(font, log);
    put16(font, count * 16 - power * 16);
    size_t offset = font.size() + tables.size() * 16;
    size_t headAt = 0;
    std::string body;
    for (const auto& [tag, data] : tables) {
        font.append(tag, 4);
        put32(font, checksum(data));
        put32(font, static_cast<uint32_t>(offset + body.size()));
        put32(font, static_cast<uint32_t>(data.size()));
        if (std::string(tag) == "head") headAt = offset + body.size();
        body += data;
        body.append((4 - data.size() % 4) % 4, '\0');
    }
    font += body;
    const uint32_t adjustment = 0xB1B0AFBAu - checksum(font);
    for (int k = 0; k < 4; ++k)
        font[headAt + 8 + static_cast<size_t>(k)] = static_cast<char>(adjustment >> (24 - 8 * k));
    return font;
}

void addTextLayer(const RecognizedPage& text, double widthPoints, double heightPoints,
                  ObjectAllocator& objects, PageExtras& extras, TextLayerCodes& codes) {
    const std::string content = textOperators(text, widthPoints, heightPoints, codes.blocks);
    if (content.empty()) return;
    extras.content += content;
    const ObjectRef type0 = objects.reserveShared("text layer: Type0 font");
    extras.resources.push_back({"Font", kResourceName, type0});
    if (objects.written(type0)) return;
    const ObjectRef cidFont = objects.reserveShared("text layer: CID font");
    const ObjectRef descriptor = objects.reserveShared("text layer: font descriptor");
    const ObjectRef fontFile = objects.reserveShared("text layer: TrueType");
    const ObjectRef glyphMap = objects.reserveShared("text layer: CIDToGIDMap");
    const ObjectRef toUnicode = objects.reserveShared("text layer: ToUnicode");
    codes.toUnicode = toUnicode; // written after the last page
    const std::string font = invisibleTrueType();
    // Every code draws glyph 1.
    std::string glyphs;
    glyphs.reserve(2 * 65536);
    for (int code = 0; code < 65536; ++code) {
        glyphs += '\0';
        glyphs += '\x01';
    }
    const auto object = [](const PdfDictionary& d) { return d.text() + "\rendobj\r"; };
    extras.objects.push_back({type0, object(PdfDictionary()
                                                .set("Type", PdfName{"Font"})
                                                .set("Subtype", PdfName{"Type0"})
                                                .set("BaseFont", PdfName{kFontName})
                                                .set("Encoding", PdfName{"Identity-H"})
                                                .set("DescendantFonts", PdfArray{cidFont})
                                                .set("ToUnicode", toUnicode))});
    extras.objects.push_back(
        {cidFont, object(PdfDictionary()
                             .set("Type", PdfName{"Font"})
                             .set("Subtype", PdfName{"CIDFontType2"})
                             .set("BaseFont", PdfName{kFontName})
                             .set("CIDSystemInfo", PdfDictionary(PdfDictionary::Layout::inline_)
                                                       .set("Registry", PdfString{"Adobe"})
                                                       .set("Ordering", PdfString{"Identity"})
                                                       .set("Supplement", 0))
                             .set("FontDescriptor", descriptor)
                             .set("DW", kAdvance)
                             .set("CIDToGIDMap", glyphMap))});
    extras.objects.push_back(
        {descriptor, object(PdfDictionary()
                                .set("Type", PdfName{"FontDescriptor"})
                                .set("FontName", PdfName{kFontName})
                                .set("Flags", 5)
                                .set("FontBBox", PdfArray{0, kDescent, kAdvance, kAscent})
                                .set("ItalicAngle", 0)
                                .set("Ascent", kAscent)
                                .set("Descent", kDescent)
                                .set("CapHeight", kAscent)
                                .set("StemV", 80)
                                .set("FontFile2", fontFile))});
    extras.objects.push_back(
        {fontFile, streamObject(font, PdfDictionary().set("Length1", font.size()))});
    extras.objects.push_back({glyphMap, streamObject(glyphs)});
}

} // namespace tiff_to_pdf
