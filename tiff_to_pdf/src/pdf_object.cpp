/*
 * Builds the text of PDF values, arrays and dictionaries by appending to one string.
 * PdfValue::writeTo() picks the form by kind and passes containers on to their own writeTo(),
 * which calls back for each element, so nesting is handled by recursion. Dictionaries keep their
 * entries in insertion order and find keys by linear search. streamObjectText() wraps a finished
 * dictionary and its data into the rest of a stream object.
 */
#include "pdf_object.h"

#include "pdf_text.h"

#include <algorithm>
#include <cmath>

namespace tiff_to_pdf {

// The array moves into a shared const object, so the value cannot be altered through it
// afterwards.
PdfValue::PdfValue(PdfArray value)
    : m_kind(Kind::array), m_array(std::make_shared<const PdfArray>(std::move(value))) {}

PdfValue::PdfValue(PdfDictionary value)
    : m_kind(Kind::dictionary),
      m_dictionary(std::make_shared<const PdfDictionary>(std::move(value))) {}

bool PdfValue::isLinesDictionary() const {
    return m_kind == Kind::dictionary && m_dictionary->layout() == PdfDictionary::Layout::lines;
}

void PdfValue::writeTo(std::string& out) const {
    switch (m_kind) {
    case Kind::integer:
        out += format("%lld", static_cast<long long>(m_integer));
        break;
    case Kind::boolean:
        out += m_integer != 0 ? "true" : "false";
        break;
    case Kind::real:
        // For a real, m_integer holds the number of decimals, not a value.
        out += realText(m_real, static_cast<int>(m_integer));
        break;
    case Kind::name:
        out += "/" + m_text;
        break;
    case Kind::string:
        out += "(" + pdfStringBody(m_text) + ")";
        break;
    case Kind::raw:
        out += m_text;
        break;
    case Kind::reference:
        out += referenceText(ObjectRef{static_cast<std::uint32_t>(m_integer)});
        break;
    case Kind::array:
        m_array->writeTo(out);
        break;
    case Kind::dictionary:
        m_dictionary->writeTo(out);
        break;
    }
}

// Items 1 and 2 give "[ 1 2 ]" when padded, "[1 2 ]" with spaceAfterEach and "[1 2]" otherwise.
void PdfArray::writeTo(std::string& out) const {
    out += m_layout == Layout::padded ? "[ " : "[";
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (i > 0 && m_layout != Layout::spaceAfterEach) out += ' ';
        m_items[i].writeTo(out);
        if (m_layout == Layout::spaceAfterEach) out += ' ';
    }
    out += m_layout == Layout::padded ? " ]" : "]";
}

// A key that is already present keeps its place and its own ending; only the value changes.
PdfDictionary& PdfDictionary::set(std::string_view key, PdfValue value) {
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [key](const Entry& e) { return e.key == key; });
    if (it != m_entries.end())
        it->value = std::move(value);
    else
        m_entries.push_back({std::string(key), std::move(value), {}});
    return *this;
}

// Acts on the entry that is last in order, and does nothing on an empty dictionary.
PdfDictionary& PdfDictionary::endLastWith(std::string_view bytes) {
    if (!m_entries.empty()) m_entries.back().end = bytes;
    return *this;
}

PdfDictionary& PdfDictionary::merge(const PdfDictionary& other) {
    for (const Entry& e : other.m_entries) {
        set(e.key, e.value);
        if (!e.end.empty()) endLastWith(e.end);
    }
    return *this;
}

bool PdfDictionary::has(std::string_view key) const {
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [key](const Entry& e) { return e.key == key; });
}

void PdfDictionary::remove(std::string_view key) {
    std::erase_if(m_entries, [key](const Entry& e) { return e.key == key; });
}

// Records in `found` the start and length of the entry named `find`, from its slash through its
// ending. Outside the lines layout, A 1 and B 2 give "<< /A 1 /B 2 >>", and B is {8, 5}.
void PdfDictionary::writeEntries(std::string& out, std::string_view find,
                                 std::pair<std::size_t, std::size_t>* found) const {
    const bool lines = m_layout == Layout::lines;
    out += lines ? "<<\r" : "<< ";
    for (const Entry& e : m_entries) {
        const std::size_t start = out.size();
        out += "/" + e.key;
        // A nested dictionary in lines layout starts on a line of its own, below its key.
        out += lines && e.value.isLinesDictionary() ? '\r' : ' ';
        e.value.writeTo(out);
        out += !e.end.empty() ? std::string_view(e.end) : lines ? "\r" : " ";
        if (found != nullptr && e.key == find) *found = {start, out.size() - start};
    }
    out += ">>";
}

void PdfDictionary::writeTo(std::string& out) const {
    writeEntries(out, {}, nullptr);
}

std::string PdfDictionary::text() const {
    std::string out;
    writeTo(out);
    return out;
}

// Writes the whole dictionary to a scratch string to measure it, so the offsets match text() and
// count from its "<<". An absent key gives {0, 0}.
std::pair<std::size_t, std::size_t> PdfDictionary::span(std::string_view key) const {
    std::string out;
    std::pair<std::size_t, std::size_t> found{0, 0};
    writeEntries(out, key, &found);
    return found;
}

std::string referenceText(ObjectRef object) {
    return format("%lu 0 R", static_cast<unsigned long>(object.number));
}

std::string realText(double value, int decimals) {
    // Whole units of the last decimal, written with integers: no locale, exponent or "-0" can
    // enter.
    decimals = std::clamp(decimals, 0, 9);
    long long scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    const double scaled = std::round(std::fabs(value) * static_cast<double>(scale));
    // The bound keeps the cast within long long; NaN, infinity and larger values are written as 0.
    const auto units =
        std::isfinite(scaled) && scaled < 9.0e18 ? static_cast<long long>(scaled) : 0LL;
    // The sign depends on the rounded units, so -0.004 with two decimals gives "0".
    std::string text = format("%s%lld", value < 0 && units != 0 ? "-" : "", units / scale);
    if (const long long fraction = units % scale; fraction != 0) {
        // Padding keeps leading zeros: 1.05 with two decimals is 105 units, whose fraction 5
        // becomes "05".
        std::string digits = format("%0*lld", decimals, fraction);
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text;
}

// Sets Length on its own copy of the dictionary, counting the data alone and not the line end
// before "endstream". The "n 0 obj" line is not included; ObjectAllocator::begin() writes that.
std::string streamObjectText(PdfDictionary dictionary, std::string_view data) {
    dictionary.set("Length", static_cast<unsigned long long>(data.size()));
    std::string out = dictionary.text();
    // PDF does not allow a lone carriage return after "stream", hence the line feed here.
    out += "\rstream\r\n";
    out += data;
    out += "\rendstream\rendobj\r";
    return out;
}

} // namespace tiff_to_pdf
