// TGA pictures: colour-mapped (8- or 16-bit indexes into a map of 15-, 16-, 24- or 32-bit
// entries that starts at a first index), true colour (15, 16, 24 or 32 bits) and grey (8 bits,
// or 16 with alpha), each stored plain or run-length encoded; rows from the bottom up or the top
// down, and right to left where the descriptor says so. A run may carry on into the next row.
//
// Alpha: 32-bit pixels and map entries carry it, and so do 16-bit ones whose descriptor counts
// an attribute bit; the extension area that a file with a footer may have can say that those
// bits are not alpha (attribute types 0 to 2), and then they are ignored, or that colours are
// premultiplied by it (type 4).
//
// The format has no signature: a file is taken for TGA when its header is a plausible
// combination of fields, and the format is tried after every one that has a signature.
// Data that stops short keeps the rows read and makes up the rest white, with a warning.
#include "byte_input.h"
#include "codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace imaging {

namespace {

constexpr std::size_t kHeaderSize = 18;
constexpr std::size_t kFooterSize = 26;
constexpr std::size_t kExtensionSize = 495;

struct TgaHeader {
    std::uint8_t idLength = 0;
    std::uint8_t mapType = 0;
    std::uint8_t type = 0;
    std::uint16_t mapFirst = 0;
    std::uint16_t mapLength = 0;
    std::uint8_t mapBits = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t depth = 0;
    std::uint8_t descriptor = 0;

    explicit TgaHeader(const std::uint8_t* h)
        : idLength(h[0]), mapType(h[1]), type(h[2]), mapFirst(le16(h + 3)), mapLength(le16(h + 5)),
          mapBits(h[7]), width(le16(h + 12)), height(le16(h + 14)), depth(h[16]),
          descriptor(h[17]) {}

    int kind() const { return type & 7; } // 1 colour-mapped, 2 true colour, 3 grey
    bool rle() const { return type >= 9; }
    bool topDown() const { return (descriptor & 0x20) != 0; }
    bool rightToLeft() const { return (descriptor & 0x10) != 0; }
    unsigned attributeBits() const { return descriptor & 0x0Fu; }
    std::uint32_t pixelBytes() const { return (depth + 7u) / 8; }
    std::uint32_t entryBytes() const { return (mapBits + 7u) / 8; }
    std::uint64_t dataOffset() const {
        return kHeaderSize + idLength +
               (mapType == 1 ? std::uint64_t{mapLength} * entryBytes() : 0);
    }

    // The fields agree with one another, as every writer's do.
    bool plausible() const {
        const bool depthFits = kind() == 1 ? mapType == 1 && (depth == 8 || depth == 16)
                               : kind() == 2
                                   ? depth == 15 || depth == 16 || depth == 24 || depth == 32
                                   : depth == 8 || depth == 16;
        const bool mapFits = mapType == 1 ? mapLength > 0 && (mapBits == 15 || mapBits == 16 ||
                                                              mapBits == 24 || mapBits == 32)
                                          : mapFirst == 0 && mapLength == 0;
        return mapType <= 1 &&
               (type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11) &&
               depthFits && mapFits && width > 0 && height > 0 && attributeBits() <= 8 &&
               (descriptor & 0xC0) == 0;
    }
};

// What the extension area says of the attribute bits: -1 when the file has none.
int attributeType(ByteInput& in, std::uint64_t fileSize) {
    if (fileSize < kHeaderSize + kFooterSize) return -1;
    std::uint8_t footer[kFooterSize];
    if (!in.seek(fileSize - kFooterSize) || in.read(footer, kFooterSize) != kFooterSize ||
        std::memcmp(footer + 8, "TRUEVISION-XFILE.", 18) != 0)
        return -1;
    const std::uint32_t at = le32(footer);
    std::uint8_t area[kExtensionSize];
    if (at < kHeaderSize || std::uint64_t{at} + kExtensionSize > fileSize || !in.seek(at) ||
        in.read(area, kExtensionSize) != kExtensionSize || le16(area) < kExtensionSize)
        return -1;
    return area[kExtensionSize - 1];
}

// How the bytes of a pixel or map entry of `bits` bits become ARGB.
struct PixelForm {
    unsigned bits = 0;
    bool alpha = false;
    bool grey = false;

    std::uint32_t operator()(const std::uint8_t* p) const {
        if (grey)
            return (bits == 16 && alpha ? std::uint32_t{p[1]} << 24 : 0xFF000000u) |
                   p[0] * 0x010101u;
        switch (bits) {
        case 15:
        case 16: {
            const unsigned v = le16(p);
            auto five = [](unsigned c) { return (c * 255 + 15) / 31; };
            const std::uint32_t a = !alpha || (v & 0x8000) != 0 ? 0xFFu : 0u;
            return a << 24 | five(v >> 10 & 31) << 16 | five(v >> 5 & 31) << 8 | five(v & 31);
        }
        case 24:
            return 0xFF000000u | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
        default:
            return (alpha ? std::uint32_t{p[3]} : 0xFFu) << 24 | std::uint32_t{p[2]} << 16 |
                   std::uint32_t{p[1]} << 8 | p[0];
        }
    }
};

// The picture's rows in file order, plain or run-length encoded; a run carries on into the
// next row.
class RowReader {
  public:
    RowReader(ByteInput& in, std::uint32_t pixelBytes, bool rle)
        : m_in(in), m_bytes(pixelBytes), m_rle(rle) {}

    // False when the data ends before the row does.
    bool next(std::uint8_t* row, std::uint32_t width) {
        if (!m_rle)
            return m_in.read(row, std::size_t{width} * m_bytes) == std::size_t{width} * m_bytes;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* at = row + std::size_t{x} * m_bytes;
            if (m_left == 0) {
                const int packet = m_in.get();
                if (packet < 0) return false;
                m_run = (packet & 0x80) != 0;
                m_left = (packet & 0x7Fu) + 1;
                if (m_run && m_in.read(m_value.data(), m_bytes) != m_bytes) return false;
            }
            if (m_run)
                std::memcpy(at, m_value.data(), m_bytes);
            else if (m_in.read(at, m_bytes) != m_bytes)
                return false;
            --m_left;
        }
        return true;
    }

  private:
    ByteInput& m_in;
    std::uint32_t m_bytes;
    bool m_rle;
    bool m_run = false;
    std::uint32_t m_left = 0; // pixels left in the current packet
    std::array<std::uint8_t, 4> m_value{};
};

// Everything the file says about its pixels, after validation.
struct TgaLayout {
    std::array<std::uint8_t, kHeaderSize> header{};
    std::uint64_t fileSize = 0;
    int attributeType = -1;

    TgaHeader head() const { return TgaHeader(header.data()); }
    // The attribute bits are alpha, unless the extension area says they are not.
    bool alphaUsable() const { return attributeType < 0 || attributeType >= 3; }
    PixelForm form(unsigned bits) const {
        const TgaHeader h = head();
        PixelForm f;
        f.bits = bits;
        f.grey = h.kind() == 3 && bits == h.depth;
        f.alpha = alphaUsable() && (bits == 32 || ((bits == 16) && h.attributeBits() > 0));
        return f;
    }
    bool opaque() const {
        const TgaHeader h = head();
        return !form(h.kind() == 1 ? h.mapBits : h.depth).alpha;
    }
};

Status readLayout(ByteInput& in, std::uint64_t fileSize, TgaLayout& l, std::string& reason) {
    l.fileSize = fileSize;
    if (in.read(l.header.data(), kHeaderSize) != kHeaderSize || !l.head().plausible()) {
        reason = "not a TGA file";
        return Status::UnknownImageFormat;
    }
    if (l.head().dataOffset() > fileSize)
        return corrupt(reason, "the TGA colour map extends past the end of the file");
    l.attributeType = attributeType(in, fileSize);
    return Status::Ok;
}

class TgaSource final : public SinglePageSource {
  public:
    TgaSource(std::string path, const TgaLayout& layout)
        : m_path(std::move(path)), m_layout(layout) {}

    PageDescription info() const override {
        PageDescription d;
        d.width = m_layout.head().width;
        d.height = m_layout.head().height;
        d.opaque = m_layout.opaque();
        return d;
    }

    Status decode(PixelBuffer& out, std::string& reason) override {
        return decodeFromFile(m_path, out, reason,
                              [this](auto&... args) { return decodeInto(args...); });
    }

  private:
    Status decodeInto(ByteInput& in, std::uint64_t size, PixelBuffer& page, std::string& reason) {
        TgaLayout l;
        if (Status s = readLayout(in, size, l, reason); s != Status::Ok) return s;
        if (l.header != m_layout.header)
            return corrupt(reason, "the file changed after it was opened");
        const TgaHeader h = l.head();

        std::vector<std::uint32_t> map;
        if (h.kind() == 1) {
            std::vector<std::uint8_t> raw(std::size_t{h.mapLength} * h.entryBytes());
            if (!in.seek(kHeaderSize + h.idLength) || in.read(raw.data(), raw.size()) != raw.size())
                return corrupt(reason, "the TGA colour map is truncated");
            const PixelForm form = l.form(h.mapBits);
            map.resize(h.mapLength);
            for (std::size_t i = 0; i < map.size(); ++i)
                map[i] = form(&raw[i * h.entryBytes()]);
        }
        if (Status s = m_budget.allocateDecoded(page, h.width, h.height, reason); s != Status::Ok)
            return s;
        page.describe(info());
        if (!in.seek(h.dataOffset())) return corrupt(reason, "cannot seek to the TGA pixels");

        const PixelForm form = l.form(h.depth);
        const bool premultiplied = l.attributeType == 4 && form.alpha;
        std::vector<std::uint8_t> raw(std::size_t{h.width} * h.pixelBytes());
        RowReader rows(in, h.pixelBytes(), h.rle());
        std::uint32_t y = 0;
        for (; y < h.height; ++y) {
            if (!page.wanted()) return stoppedDecoding(reason);
            if (!rows.next(raw.data(), h.width)) break;
            std::uint32_t* out = page.row(h.topDown() ? y : h.height - 1 - y);
            const std::uint8_t* p = raw.data();
            for (std::uint32_t x = 0; x < h.width; ++x, p += h.pixelBytes()) {
                std::uint32_t v = 0;
                if (h.kind() == 1) {
                    // Indexes outside the map show opaque black.
                    const std::uint32_t index = h.depth == 8 ? p[0] : le16(p);
                    v = index >= h.mapFirst && index - h.mapFirst < map.size()
                            ? map[index - h.mapFirst]
                            : 0xFF000000u;
                } else {
                    v = form(p);
                }
                if (premultiplied) v = unpremultiplied(v);
                out[h.rightToLeft() ? h.width - 1 - x : x] = v;
            }
        }
        if (y < h.height) {
            page.warning = lostRowsWarning(h.height - y, h.height);
            for (std::uint32_t lost = y; lost < h.height; ++lost)
                std::fill_n(page.row(h.topDown() ? lost : h.height - 1 - lost), h.width,
                            0xFFFFFFFFu);
        }
        return Status::Ok;
    }

    static std::uint32_t unpremultiplied(std::uint32_t v) {
        const std::uint32_t a = v >> 24;
        if (a == 0 || a == 255) return v;
        auto c = [a](std::uint32_t x) {
            return std::min<std::uint32_t>(255, (x * 255 + a / 2) / a);
        };
        return a << 24 | c(v >> 16 & 0xFF) << 16 | c(v >> 8 & 0xFF) << 8 | c(v & 0xFF);
    }

    std::string m_path;
    TgaLayout m_layout;
};

} // namespace

bool looksLikeTga(const unsigned char* head, std::size_t size) {
    return size >= kHeaderSize && TgaHeader(head).plausible();
}

std::unique_ptr<PageSource> openTga(const std::string& path, Status& status, std::string& reason,
                                    const Limits& limits) {
    FilePtr file;
    std::uint64_t size = 0;
    status = openInput(path, file, reason, &size);
    if (status != Status::Ok) return nullptr;
    ByteInput in(file.get());
    TgaLayout layout;
    status = readLayout(in, size, layout, reason);
    const TgaHeader h = layout.head();
    if (status == Status::Ok)
        status = checkPixelLimit(h.width, h.height, limits.maxPixels, "the image", reason);
    // A run of 128 pixels takes one byte more than one pixel.
    if (status == Status::Ok)
        status = checkStoredBytes(
            h.width, h.height, std::uint64_t{h.width} * h.height * h.pixelBytes(),
            size - h.dataOffset(), h.rle() ? 128 : kUncompressedPerStoredByte, reason);
    if (status != Status::Ok) return nullptr;
    return underLimits(std::make_unique<TgaSource>(path, layout), limits);
}

} // namespace imaging
