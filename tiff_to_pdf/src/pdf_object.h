// PDF objects as values: names, numbers, strings, references to reserved objects, arrays and
// dictionaries, written in this writer's layout (CR line ends, a dictionary's entries a line
// each or on one line). An entry of a catalog, trailer, page or image is one call:
//
//   PdfDictionary catalog;
//   catalog.set("Type", PdfName{"Catalog"}).set("Pages", pageTree);
//   out.write(catalog.text());
//
// Numbers never pass through the C locale's formatting of reals: a decimal comma cannot enter.
#pragma once

#include "object_allocator.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tiff_to_pdf {

class PdfArray;
class PdfDictionary;

// /Name; the text is written as it stands (names here are the writer's own).
struct PdfName {
    std::string text;
};
// A real number, written with at most `decimals` digits after the point and none trailing.
struct PdfReal {
    double value = 0;
    int decimals = 4;
};
// A literal string of UTF-8 text: (text), escaped, UTF-16BE when it is not ASCII.
struct PdfString {
    std::string text;
};
// Text written as it stands: what the layout of an existing file needs and no value gives (a
// palette's hex string broken into lines, a number whose text is already made).
struct PdfRaw {
    std::string text;
};

class PdfValue {
  public:
    PdfValue(bool value) : m_kind(Kind::boolean), m_integer(value ? 1 : 0) {}
    PdfValue(int value) : m_integer(value) {}
    PdfValue(unsigned value) : m_integer(value) {}
    PdfValue(long value) : m_integer(value) {}
    PdfValue(unsigned long value) : m_integer(static_cast<std::int64_t>(value)) {}
    PdfValue(long long value) : m_integer(value) {}
    PdfValue(unsigned long long value) : m_integer(static_cast<std::int64_t>(value)) {}
    PdfValue(PdfReal value) : m_kind(Kind::real), m_integer(value.decimals), m_real(value.value) {}
    PdfValue(PdfName value) : m_kind(Kind::name), m_text(std::move(value.text)) {}
    PdfValue(PdfString value) : m_kind(Kind::string), m_text(std::move(value.text)) {}
    PdfValue(PdfRaw value) : m_kind(Kind::raw), m_text(std::move(value.text)) {}
    PdfValue(ObjectRef value) : m_kind(Kind::reference), m_integer(value.number) {}
    PdfValue(PdfArray value);
    PdfValue(PdfDictionary value);

    void writeTo(std::string& out) const;
    bool isLinesDictionary() const;

  private:
    enum class Kind { integer, boolean, real, name, string, raw, reference, array, dictionary };
    Kind m_kind = Kind::integer;
    std::int64_t m_integer = 0; // an integer, a boolean, a reference's number, a real's decimals
    double m_real = 0;
    std::string m_text;
    // Arrays and dictionaries are held by pointer: they hold values themselves.
    std::shared_ptr<const PdfArray> m_array;
    std::shared_ptr<const PdfDictionary> m_dictionary;
};

class PdfArray {
  public:
    // How the items sit between the brackets: [a b c], [ a b c ] or [a b c ].
    enum class Layout { tight, padded, spaceAfterEach };

    PdfArray() = default;
    explicit PdfArray(Layout layout) : m_layout(layout) {}
    PdfArray(std::initializer_list<PdfValue> items, Layout layout = Layout::tight)
        : m_items(items), m_layout(layout) {}

    PdfArray& add(PdfValue item) {
        m_items.push_back(std::move(item));
        return *this;
    }
    std::size_t size() const { return m_items.size(); }
    void writeTo(std::string& out) const;

  private:
    std::vector<PdfValue> m_items;
    Layout m_layout = Layout::tight;
};

class PdfDictionary {
  public:
    // lines: "<<\r/Key value\r...>>", the way objects are written; inline: "<< /Key value >>",
    // the way a value inside one is (/DecodeParms, a page's resources of one kind).
    enum class Layout { lines, inline_ };

    PdfDictionary() = default;
    explicit PdfDictionary(Layout layout) : m_layout(layout) {}

    // Sets key to value: replaces the value where the key is already, appends the entry
    // otherwise. A dictionary on lines as the value of a dictionary on lines starts on the
    // line after its key.
    PdfDictionary& set(std::string_view key, PdfValue value);
    // The entry last set ends with these bytes rather than the layout's end of line or space:
    // the layouts this writer has always had (an entry followed by the next on the same line,
    // a value that ends its own line).
    PdfDictionary& endLastWith(std::string_view bytes);
    PdfDictionary& sameLineAsNext() { return endLastWith(" "); }
    // Sets every entry of other, in its order.
    PdfDictionary& merge(const PdfDictionary& other);
    bool has(std::string_view key) const;
    void remove(std::string_view key);

    // "<<" to ">>", without an end of line after it.
    std::string text() const;
    void writeTo(std::string& out) const;
    // Where the entry of key lies in text(): its offset and its length with the end of line
    // after it. {0, 0} when there is no such entry.
    std::pair<std::size_t, std::size_t> span(std::string_view key) const;
    Layout layout() const { return m_layout; }

  private:
    struct Entry {
        std::string key;
        PdfValue value;
        std::string end; // empty: the layout's
    };
    void writeEntries(std::string& out, std::string_view find,
                      std::pair<std::size_t, std::size_t>* found) const;
    std::vector<Entry> m_entries;
    Layout m_layout = Layout::lines;
};

// "n 0 R".
std::string referenceText(ObjectRef object);
// A real number as PdfReal writes it: "12", "12.5", "0.0417".
std::string realText(double value, int decimals = 4);

// A whole stream object after its "n 0 obj" line: the dictionary, with /Length set to the
// data's size, then the data between "stream\r\n" and "\rendstream", then "endobj".
std::string streamObjectText(PdfDictionary dictionary, std::string_view data);

} // namespace tiff_to_pdf
