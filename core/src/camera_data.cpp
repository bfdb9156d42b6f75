/*
 * Patches, reads and rebuilds EXIF data, which is a small TIFF structure, and patches the same
 * facts in XMP text. editExif and editXmp hand back the block they were given when nothing had to
 * change and an edited copy otherwise, so the shared input stays as it was. readExifFields
 * collects entries through a byte-reading callback, and writeExifBlock lays such entries out again
 * with fresh offsets. Damage to a directory that is needed ends the work with a reason in fault,
 * while single entries that cannot be used are passed over.
 */
#include "core/camera_data.h"

#include <algorithm>
#include <cstring>

namespace core {

namespace {

// Tags of the directories this file walks.
constexpr std::uint16_t kImageWidth = 0x0100;
constexpr std::uint16_t kImageLength = 0x0101;
constexpr std::uint16_t kOrientation = 0x0112;
constexpr std::uint16_t kExifPointer = 0x8769;
constexpr std::uint16_t kGpsPointer = 0x8825;
constexpr std::uint16_t kInteropPointer = 0xA005;
constexpr std::uint16_t kPixelXDimension = 0xA002;
constexpr std::uint16_t kPixelYDimension = 0xA003;

constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;

// A directory holds at most this many entries, and one page's camera data at most this many
// bytes: a damaged count or size must not make the reader allocate what the file lacks.
constexpr unsigned kMaxEntries = 4096;
constexpr std::uint64_t kMaxFieldBytes = std::uint64_t{16} << 20;

// Bounds-checked reading and writing of a TIFF structure in memory, in its byte order.
class TiffBlock {
  public:
    TiffBlock(std::uint8_t* data, std::size_t size, bool little)
        : m_data(data), m_size(size), m_little(little) {}
    // Testing at first keeps m_size - at from wrapping below zero, and no sum is formed that could
    // overflow: in a block of 90 bytes, at = 100 fails on the first half.
    bool has(std::uint64_t at, std::uint64_t n) const { return at <= m_size && n <= m_size - at; }
    unsigned u16(std::size_t at) const {
        return m_little ? unsigned{m_data[at]} | unsigned{m_data[at + 1]} << 8
                        : unsigned{m_data[at]} << 8 | unsigned{m_data[at + 1]};
    }
    std::uint32_t u32(std::size_t at) const {
        const std::uint32_t a = u16(at), b = u16(at + 2);
        return m_little ? a | b << 16 : a << 16 | b;
    }
    void put16(std::size_t at, unsigned v) {
        const auto lo = static_cast<std::uint8_t>(v & 0xFF), hi = static_cast<std::uint8_t>(v >> 8);
        m_data[at] = m_little ? lo : hi;
        m_data[at + 1] = m_little ? hi : lo;
    }
    void put32(std::size_t at, std::uint32_t v) {
        put16(at + (m_little ? 0 : 2), v & 0xFFFF);
        put16(at + (m_little ? 2 : 0), v >> 16);
    }
    std::size_t size() const { return m_size; }

  private:
    std::uint8_t* m_data;
    std::size_t m_size;
    bool m_little;
};

// Asks for the full 8-byte header, so once this succeeds the callers can read the number at offset
// 2 and the first directory's offset at 4. little is left alone on failure.
bool byteOrder(const std::uint8_t* data, std::size_t size, bool& little) {
    if (size < 8) return false;
    if (data[0] == 'I' && data[1] == 'I')
        little = true;
    else if (data[0] == 'M' && data[1] == 'M')
        little = false;
    else
        return false;
    return true;
}

// One walked directory: where its entries are, and the end of everything it holds.
struct Directory {
    std::size_t at = 0; // the entry count
    unsigned count = 0;
    std::size_t entry(unsigned i) const { return at + 2 + 12 * std::size_t{i}; }
    std::size_t next() const { return entry(count); }
};

// Walks the directory at offset: its table must lie inside the block. extent grows to the end of
// the table and of each value stored outside it (values that lie outside the block are left
// alone, as readers do).
bool walk(const TiffBlock& b, std::uint64_t offset, Directory& d, std::uint64_t& extent) {
    if (offset < 8 || !b.has(offset, 2)) return false;
    d.at = static_cast<std::size_t>(offset);
    d.count = b.u16(d.at);
    // The table is two bytes of count, 12 for each entry and 4 for the next offset: ten entries at
    // offset 8 end at 8 + 2 + 120 + 4 = 134.
    if (d.count > kMaxEntries || !b.has(offset + 2, 12 * std::uint64_t{d.count} + 4)) return false;
    extent = std::max(extent, offset + 2 + 12 * std::uint64_t{d.count} + 4);
    for (unsigned i = 0; i < d.count; ++i) {
        const std::size_t e = d.entry(i);
        // Worked out in 64 bits, since 8 bytes times a 32-bit count can pass 32 bits. An unknown
        // type has size 0 and so counts as having nothing outside the table.
        const std::uint64_t bytes =
            std::uint64_t{tiffTypeSize(static_cast<std::uint16_t>(b.u16(e + 2)))} * b.u32(e + 4);
        if (bytes <= 4) continue;
        const std::uint64_t at = b.u32(e + 8);
        if (b.has(at, bytes)) extent = std::max(extent, at + bytes);
    }
    return true;
}

// The entry of tag in d, or 0.
std::size_t find(const TiffBlock& b, const Directory& d, std::uint16_t tag) {
    // The first match wins when a tag is repeated. 0 can mean absent because walk() accepts no
    // directory below offset 8, so an entry's position is at least 10.
    for (unsigned i = 0; i < d.count; ++i)
        if (b.u16(d.entry(i)) == tag) return d.entry(i);
    return 0;
}

// The directory an entry points to, or 0.
std::uint64_t pointee(const TiffBlock& b, std::size_t entry) {
    if (entry == 0 || b.u32(entry + 4) != 1) return 0;
    const unsigned type = b.u16(entry + 2);
    return type == kLong || type == 13 /* IFD */ ? b.u32(entry + 8) : 0;
}

// Sets a one-item SHORT or LONG entry to v (a SHORT too small for v becomes a LONG). False when
// it changed nothing.
bool setNumber(TiffBlock& b, std::size_t entry, std::uint32_t v) {
    if (entry == 0 || b.u32(entry + 4) != 1) return false;
    const unsigned type = b.u16(entry + 2);
    if (type == kShort && v <= 0xFFFF) {
        if (b.u16(entry + 8) == v) return false;
        b.put16(entry + 8, v);
        return true;
    }
    if (type != kShort && type != kLong) return false;
    if (type == kLong && b.u32(entry + 8) == v) return false;
    // Reached by a LONG with another value or a SHORT that must hold more than 65535: 70000 turns
    // the entry into a LONG that fills all four value bytes, so no outside storage is needed.
    b.put16(entry + 2, kLong);
    b.put32(entry + 8, v);
    return true;
}

std::string damaged(const char* what) {
    return std::string("the EXIF data is damaged (") + what + ") and was left out";
}

} // namespace

unsigned tiffTypeSize(std::uint16_t type) {
    switch (type) {
    case 1: // BYTE
    case 2: // ASCII
    case 6: // SBYTE
    case 7: // UNDEFINED
        return 1;
    case 3: // SHORT
    case 8: // SSHORT
        return 2;
    case 4:  // LONG
    case 9:  // SLONG
    case 11: // FLOAT
    case 13: // IFD
        return 4;
    case 5:  // RATIONAL
    case 10: // SRATIONAL
    case 12: // DOUBLE
        return 8;
    default:
        return 0;
    }
}

MetadataBlock editExif(const MetadataBlock& exif, const CameraDataEdit& edit, std::string& fault) {
    fault.clear();
    if (!exif) return nullptr;
    bool little = true;
    if (!byteOrder(exif->data(), exif->size(), little)) {
        fault = damaged("no TIFF header");
        return nullptr;
    }
    // All edits go to this copy, and other holders of the shared block keep seeing the old bytes.
    // b points into it, so the vector must not be reallocated from here on.
    auto copy = std::make_shared<std::vector<std::uint8_t>>(*exif);
    TiffBlock b(copy->data(), copy->size(), little);
    if (b.u16(2) != 42) {
        fault = damaged("no TIFF header");
        return nullptr;
    }
    // Grows with each directory walked below until it marks the end of what must be kept. It
    // starts at 8 for the header; interop is walked for this alone.
    std::uint64_t extent = 8;
    Directory ifd0, sub, gps, interop;
    if (!walk(b, b.u32(4), ifd0, extent)) {
        fault = damaged("its first directory lies outside it");
        return nullptr;
    }
    const std::uint64_t subAt = pointee(b, find(b, ifd0, kExifPointer));
    const std::uint64_t gpsAt = pointee(b, find(b, ifd0, kGpsPointer));
    if (subAt != 0 && !walk(b, subAt, sub, extent)) {
        fault = damaged("its EXIF directory lies outside it");
        return nullptr;
    }
    if (gpsAt != 0 && !walk(b, gpsAt, gps, extent)) {
        fault = damaged("its GPS directory lies outside it");
        return nullptr;
    }
    // The interoperability directory is a small one of the EXIF directory; when it is broken,
    // the rest is still sound.
    if (const std::uint64_t at = subAt != 0 ? pointee(b, find(b, sub, kInteropPointer)) : 0;
        at != 0)
        walk(b, at, interop, extent);

    bool changed = false;
    if (edit.turned) {
        // 1 is the TIFF orientation of an upright picture. |= evaluates its right side whatever
        // changed already holds, so no later edit is skipped.
        if (const std::size_t o = find(b, ifd0, kOrientation); o != 0 && b.u16(o + 2) == kShort)
            changed |= setNumber(b, o, 1);
        // The thumbnail's directory is the next after the first: unlinked, and its bytes cut
        // off where they lie at the end (as they usually do).
        if (b.u32(ifd0.next()) != 0) {
            b.put32(ifd0.next(), 0);
            changed = true;
            // extent leaves out the thumbnail's directory, which was not walked: with 2000 bytes
            // to keep of 9000, the last 7000 go. Shrinking a vector does not move its data, and
            // the entries edited below lie before extent, so b stays usable.
            if (extent < copy->size()) copy->resize(static_cast<std::size_t>(extent));
        }
    }
    // Sizes are corrected only where their entries exist already; none is added. A width or height
    // of 0 leaves them all alone.
    if (edit.width > 0 && edit.height > 0) {
        changed |= setNumber(b, find(b, ifd0, kImageWidth), edit.width);
        changed |= setNumber(b, find(b, ifd0, kImageLength), edit.height);
        if (subAt != 0) {
            changed |= setNumber(b, find(b, sub, kPixelXDimension), edit.width);
            changed |= setNumber(b, find(b, sub, kPixelYDimension), edit.height);
        }
    }
    if (!changed) return exif;
    return copy;
}

namespace {

// Replaces the value of every property `name` of an XMP packet, whether written as an attribute
// (name="v") or as an element (<name>v</name>). True when something changed.
bool setXmpProperty(std::string& xml, std::string_view name, const std::string& value) {
    bool changed = false;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = xml.find(name, from);
        if (at == std::string::npos) break;
        // Moved past the name before any test, so each continue below resumes further on and the
        // loop ends.
        from = at + name.size();
        // The character before the name tells its role: '<' opens an element, white space comes
        // before an attribute, and anything else, such as the '/' of a closing tag or the tail of
        // a longer name, is passed over.
        const char before = at > 0 ? xml[at - 1] : ' ';
        std::size_t p = from;
        if (before == '<') {
            // An element: <name>value</name>, or <name ...> with an inner structure (left as is).
            if (p >= xml.size() || xml[p] != '>') continue;
            const std::size_t start = p + 1;
            const std::size_t end = xml.find('<', start);
            if (end == std::string::npos) break;
            if (xml.compare(start, end - start, value) != 0) {
                xml.replace(start, end - start, value);
                changed = true;
            }
            // Counted with the new value's length, since the replacement may have moved everything
            // after it: 4000 rewritten as 800 pulls the rest one character forward.
            from = start + value.size();
            continue;
        }
        if (before != ' ' && before != '\t' && before != '\n' && before != '\r') continue;
        while (p < xml.size() && (xml[p] == ' ' || xml[p] == '\t' || xml[p] == '\n'))
            ++p;
        if (p >= xml.size() || xml[p] != '=') continue;
        ++p;
        while (p < xml.size() && (xml[p] == ' ' || xml[p] == '\t' || xml[p] == '\n'))
            ++p;
        if (p >= xml.size() || (xml[p] != '"' && xml[p] != '\'')) continue;
        const char quote = xml[p];
        const std::size_t start = p + 1;
        const std::size_t end = xml.find(quote, start);
        if (end == std::string::npos) break;
        if (xml.compare(start, end - start, value) != 0) {
            xml.replace(start, end - start, value);
            changed = true;
        }
        from = start + value.size();
    }
    return changed;
}

} // namespace

// Properties are matched as plain text by the prefixes tiff and exif; no XML is parsed. Only
// values are rewritten, so a property that is missing stays missing.
MetadataBlock editXmp(const MetadataBlock& xmp, const CameraDataEdit& edit) {
    if (!xmp) return nullptr;
    std::string xml(xmp->begin(), xmp->end());
    bool changed = false;
    if (edit.turned) changed |= setXmpProperty(xml, "tiff:Orientation", "1");
    if (edit.width > 0 && edit.height > 0) {
        const std::string w = std::to_string(edit.width), h = std::to_string(edit.height);
        changed |= setXmpProperty(xml, "tiff:ImageWidth", w);
        changed |= setXmpProperty(xml, "tiff:ImageLength", h);
        changed |= setXmpProperty(xml, "exif:PixelXDimension", w);
        changed |= setXmpProperty(xml, "exif:PixelYDimension", h);
    }
    if (!changed) return xmp;
    return std::make_shared<const std::vector<std::uint8_t>>(xml.begin(), xml.end());
}

namespace {

// Reads directories through the callback rather than from memory. One object serves a whole page,
// because the bytes of the values taken are summed over its directories against kMaxFieldBytes.
class FieldReader {
  public:
    FieldReader(const TiffByteReader& read, bool little) : m_read(read), m_little(little) {}

    // The entries of the directory at offset, those `keep` wants; the pointers to the EXIF and
    // GPS directories in *exifAt and *gpsAt when asked.
    template <class Keep>
    bool directory(std::uint64_t offset, std::vector<ExifEntry>& out, Keep keep,
                   std::uint64_t* exifAt, std::uint64_t* gpsAt, std::string& fault) {
        std::uint8_t head[2];
        if (offset < 8 || !m_read(offset, 2, head)) {
            fault = damaged("a directory lies outside it");
            return false;
        }
        const auto count = static_cast<unsigned>(number(head, 2));
        if (count > kMaxEntries) {
            fault = damaged("a directory claims too many entries");
            return false;
        }
        std::vector<std::uint8_t> table(12 * std::size_t{count});
        if (count > 0 && !m_read(offset + 2, table.size(), table.data())) {
            fault = damaged("a directory lies outside it");
            return false;
        }
        for (unsigned i = 0; i < count; ++i) {
            const std::uint8_t* e = table.data() + 12 * std::size_t{i};
            ExifEntry entry;
            entry.tag = static_cast<std::uint16_t>(number(e, 2));
            entry.type = static_cast<std::uint16_t>(number(e + 2, 2));
            entry.count = static_cast<std::uint32_t>(number(e + 4, 4));
            const std::uint64_t at = number(e + 8, 4);
            // Pointers are reported, not kept as entries: their offsets hold only in the source,
            // and writeExifBlock() makes new ones. A null exifAt or gpsAt means that the caller
            // follows none from here.
            if (entry.tag == kExifPointer || entry.tag == kGpsPointer) {
                std::uint64_t* where = entry.tag == kExifPointer ? exifAt : gpsAt;
                if (where != nullptr && entry.count == 1 &&
                    (entry.type == kLong || entry.type == 13))
                    *where = at;
                continue;
            }
            if (entry.tag == kInteropPointer || !keep(entry.tag)) continue;
            const unsigned size = tiffTypeSize(entry.type);
            // m_total does not pass kMaxFieldBytes, so the subtraction below cannot wrap. A value
            // larger than what is left of the 16 MiB drops its own entry and no other.
            const std::uint64_t bytes = std::uint64_t{size} * entry.count;
            // Entries of unknown types or values that are not there are left out, as readers
            // skip them.
            if (size == 0 || entry.count == 0 || bytes > kMaxFieldBytes - m_total) continue;
            entry.value.resize(static_cast<std::size_t>(bytes));
            // Up to four bytes lie in the entry itself, and at is then no offset. The bytes are
            // copied in source order, which ExifFields::littleEndian records.
            if (bytes <= 4)
                std::memcpy(entry.value.data(), e + 8, entry.value.size());
            else if (!m_read(at, entry.value.size(), entry.value.data()))
                continue;
            m_total += bytes;
            out.push_back(std::move(entry));
        }
        return true;
    }

  private:
    std::uint64_t number(const std::uint8_t* p, unsigned n) const {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i)
            v = m_little ? v | std::uint64_t{p[i]} << (8 * i) : v << 8 | p[i];
        return v;
    }

    // Held by reference: the callback must outlive this object.
    const TiffByteReader& m_read;
    bool m_little;
    std::uint64_t m_total = 0;
};

bool isCameraTag(std::uint16_t tag) {
    return std::find(kExifCameraTags.begin(), kExifCameraTags.end(), tag) != kExifCameraTags.end();
}

} // namespace

bool readExifFields(const TiffByteReader& read, bool littleEndian, std::uint64_t ifdOffset,
                    ExifFields& fields, std::string& fault) {
    fields = ExifFields{};
    fields.littleEndian = littleEndian;
    fault.clear();
    FieldReader reader(read, littleEndian);
    std::uint64_t exifAt = 0, gpsAt = 0;
    auto all = [](std::uint16_t) { return true; };
    // The first directory has to be read first, as it fills exifAt and gpsAt. The chain stops at
    // the first fault; what was read before it stays in fields although the result is false.
    return reader.directory(ifdOffset, fields.camera, isCameraTag, &exifAt, &gpsAt, fault) &&
           (exifAt == 0 || reader.directory(exifAt, fields.exif, all, nullptr, nullptr, fault)) &&
           (gpsAt == 0 || reader.directory(gpsAt, fields.gps, all, nullptr, nullptr, fault));
}

bool readExifFields(const MetadataBlock& exif, ExifFields& fields, std::string& fault) {
    fields = ExifFields{};
    fault.clear();
    if (!exif) return true;
    const std::vector<std::uint8_t>& b = *exif;
    bool little = true;
    if (!byteOrder(b.data(), b.size(), little)) {
        fault = damaged("no TIFF header");
        return false;
    }
    auto read = [&b](std::uint64_t offset, std::size_t n, std::uint8_t* out) {
        if (offset > b.size() || n > b.size() - offset) return false;
        std::memcpy(out, b.data() + offset, n);
        return true;
    };
    // The cast only satisfies TiffBlock's constructor; u16() and u32() read, and nothing here
    // writes to the shared block.
    TiffBlock block(const_cast<std::uint8_t*>(b.data()), b.size(), little);
    if (block.u16(2) != 42) {
        fault = damaged("no TIFF header");
        return false;
    }
    return readExifFields(read, little, block.u32(4), fields, fault);
}

namespace {

// Builds a block by appending: m_bytes grows from the header that the caller puts there, and each
// offset written is the size reached at that moment.
class BlockWriter {
  public:
    explicit BlockWriter(bool little) : m_little(little) {}

    // Appends a directory of entries (sorted by tag) and the values that do not fit in it, and
    // returns its offset. Entries with an empty value are pointers, filled in later with
    // pointTo().
    std::uint32_t directory(std::vector<const ExifEntry*> entries) {
        // TIFF wants entries in ascending tag order. Sorting pointers leaves the caller's entries
        // where they are.
        std::sort(entries.begin(), entries.end(),
                  [](const ExifEntry* a, const ExifEntry* c) { return a->tag < c->tag; });
        align();
        const std::size_t at = m_bytes.size();
        // The zero fill also supplies the closing next offset, 0 for no further directory. Two
        // entries in the first directory take 2 + 24 + 4 bytes from offset 8, so outside values
        // begin at 38.
        m_bytes.resize(at + 2 + 12 * entries.size() + 4, 0);
        block().put16(at, static_cast<unsigned>(entries.size()));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const ExifEntry& e = *entries[i];
            const std::size_t slot = at + 2 + 12 * i;
            block().put16(slot, e.tag);
            block().put16(slot + 2, e.type);
            block().put32(slot + 4, e.count);
            if (e.value.empty()) {
                // Kept as a position, not an address, because m_bytes may move while it grows.
                m_pointers.emplace_back(e.tag, slot + 8);
                continue;
            }
            if (e.value.size() <= 4) {
                std::memcpy(m_bytes.data() + slot + 8, e.value.data(), e.value.size());
                continue;
            }
            align();
            block().put32(slot + 8, static_cast<std::uint32_t>(m_bytes.size()));
            m_bytes.insert(m_bytes.end(), e.value.begin(), e.value.end());
        }
        return static_cast<std::uint32_t>(at);
    }
    void pointTo(std::uint16_t tag, std::uint32_t offset) {
        for (const auto& [t, slot] : m_pointers)
            if (t == tag) block().put32(slot, offset);
    }
    std::vector<std::uint8_t>& bytes() { return m_bytes; }

  private:
    // Made anew for each use, since the last append may have moved or enlarged m_bytes.
    TiffBlock block() { return TiffBlock(m_bytes.data(), m_bytes.size(), m_little); }
    void align() {
        if (m_bytes.size() % 2 != 0) m_bytes.push_back(0);
    }

    bool m_little;
    std::vector<std::uint8_t> m_bytes;
    std::vector<std::pair<std::uint16_t, std::size_t>> m_pointers;
};

} // namespace

MetadataBlock writeExifBlock(const ExifFields& fields) {
    if (fields.empty()) return nullptr;
    BlockWriter w(fields.littleEndian);
    w.bytes() = fields.littleEndian ? std::vector<std::uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0}
                                    : std::vector<std::uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8};
    const ExifEntry exifPointer{kExifPointer, kLong, 1, {}};
    const ExifEntry gpsPointer{kGpsPointer, kLong, 1, {}};
    std::vector<const ExifEntry*> first;
    for (const ExifEntry& e : fields.camera)
        first.push_back(&e);
    if (!fields.exif.empty()) first.push_back(&exifPointer);
    if (!fields.gps.empty()) first.push_back(&gpsPointer);
    w.directory(first);
    // An entry with an empty value would be taken for a pointer, so these directories leave such
    // entries out.
    auto withValues = [](const std::vector<ExifEntry>& entries) {
        std::vector<const ExifEntry*> out;
        for (const ExifEntry& e : entries)
            if (!e.value.empty()) out.push_back(&e);
        return out;
    };
    // The argument is worked out first, so the directory is appended and its offset known before
    // the pointer in the first directory is filled in.
    if (!fields.exif.empty()) w.pointTo(kExifPointer, w.directory(withValues(fields.exif)));
    if (!fields.gps.empty()) w.pointTo(kGpsPointer, w.directory(withValues(fields.gps)));
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(w.bytes()));
}

} // namespace core
