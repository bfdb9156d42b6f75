// BMP reading: the pixels of a file (or an icon's bitmap) whose headers bmp_layout.cpp read.
//
// An RLE stream that ends before its end-of-bitmap marker (a truncated file, or a writer that
// leaves the marker out) ends the picture: what it drew is kept and the pixels it never reached
// stay transparent black, just like the pixels it skips with a delta. Uncompressed pixel data
// that is shorter than the header declares is refused instead, because there nothing marks
// where the picture stops.
#include "bmp_format.h"
#include "codec.h"
#include "codecs/bmp_layout.h"
#include "codecs/icon_bitmap.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <sys/types.h>
#include <vector>

namespace imaging {

namespace {

Status openFile(const std::string& path, FilePtr& file, std::uint64_t& size, std::string& reason) {
    return openInput(path, file, reason, &size);
}

// One colour channel of a bit-field pixel, scaled from its own width to 8 bits by rounding
// v * 255 / max, so that the largest value maps to 255 and zero to zero.
class Channel {
  public:
    explicit Channel(std::uint32_t mask) : m_mask(mask) {
        if (mask == 0) return;
        m_shift = static_cast<unsigned>(std::countr_zero(mask));
        m_max = mask >> m_shift;
        if (m_max <= 0xFFFF) {
            m_table.resize(m_max + 1);
            for (std::uint64_t v = 0; v <= m_max; ++v)
                m_table[v] = static_cast<std::uint8_t>(scale(v));
        }
    }
    std::uint32_t operator()(std::uint32_t pixel) const {
        if (m_mask == 0) return 0;
        const std::uint32_t v = (pixel & m_mask) >> m_shift;
        return m_table.empty() ? static_cast<std::uint32_t>(scale(v)) : m_table[v];
    }

  private:
    std::uint64_t scale(std::uint64_t v) const { return (v * 255 + m_max / 2) / m_max; }

    std::uint32_t m_mask;
    unsigned m_shift = 0;
    std::uint64_t m_max = 0;
    std::vector<std::uint8_t> m_table; // for widths up to 16 bits
};

// Reads the RLE stream a buffer at a time; running out of bytes is how the stream ends.
class ByteStream {
  public:
    explicit ByteStream(std::FILE* f) : m_file(f), m_buffer(1 << 16) {}
    bool next(std::uint8_t& byte) {
        if (m_pos == m_size) {
            m_size = std::fread(m_buffer.data(), 1, m_buffer.size(), m_file);
            m_pos = 0;
            if (m_size == 0) return false;
        }
        byte = m_buffer[m_pos++];
        return true;
    }

  private:
    std::FILE* m_file;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_size = 0;
};

class BmpSource final : public SinglePageSource {
  public:
    BmpSource(std::string path, const BmpLayout& layout)
        : m_path(std::move(path)), m_layout(layout) {}

    PageDescription info() const override {
        PageDescription info;
        info.width = m_layout.width;
        info.height = m_layout.height;
        info.dpiX = m_layout.dpiX;
        info.dpiY = m_layout.dpiY;
        info.resolutionStated = m_layout.resolutionStated;
        return info;
    }

    Status decode(PixelBuffer& out, std::string& reason) override {
        return decodeWhole(out, [&](PixelBuffer& page) { return decodeInto(page, reason); });
    }

  private:
    Status decodeInto(PixelBuffer& page, std::string& reason) {
        FilePtr file;
        std::uint64_t size = 0;
        if (Status s = openFile(m_path, file, size, reason); s != Status::Ok) return s;
        // The file is read again, so check that it still is the one info() described.
        BmpLayout l;
        if (Status s = readBmpLayout(file.get(), size, l, reason); s != Status::Ok) return s;
        if (l.width != m_layout.width || l.height != m_layout.height)
            return corrupt(reason, "the BMP file changed after it was opened");

        std::vector<std::uint32_t> palette;
        if (Status s = readPalette(file.get(), l, palette, reason); s != Status::Ok) return s;
        if (Status s = m_budget.allocateDecoded(page, l.width, l.height, reason); s != Status::Ok)
            return s;
        page.describe(info());
        if (::fseeko(file.get(), static_cast<off_t>(l.base + l.dataOffset), SEEK_SET) != 0)
            return corrupt(reason, "cannot seek to the BMP pixel data");
        return l.rle() ? decodeRle(file.get(), l, palette, page, reason)
                       : decodeRows(file.get(), l, palette, page, reason);
    }

  public:
    // The steps of decoding, which an icon's bitmap takes too.
    static Status readPalette(std::FILE* f, const BmpLayout& l, std::vector<std::uint32_t>& palette,
                              std::string& reason) {
        if (l.paletteEntries == 0) return Status::Ok;
        std::vector<std::uint8_t> raw(std::size_t{l.paletteEntries} * l.paletteEntrySize);
        if (::fseeko(f, static_cast<off_t>(l.base + l.paletteOffset), SEEK_SET) != 0 ||
            std::fread(raw.data(), 1, raw.size(), f) != raw.size())
            return corrupt(reason, "the BMP palette is truncated");
        palette.resize(l.paletteEntries);
        for (std::uint32_t i = 0; i < l.paletteEntries; ++i) {
            const std::uint8_t* e = &raw[std::size_t{i} * l.paletteEntrySize];
            // The fourth byte of an entry is reserved, not alpha.
            palette[i] = 0xFF000000u | std::uint32_t{e[2]} << 16 | std::uint32_t{e[1]} << 8 | e[0];
        }
        return Status::Ok;
    }

    static Status badIndex(std::string& reason, std::uint32_t index, std::size_t entries) {
        return corrupt(reason, "pixel index " + std::to_string(index) +
                                   " is outside the palette of " + std::to_string(entries) +
                                   " colours");
    }

    static Status decodeRows(std::FILE* f, const BmpLayout& l,
                             const std::vector<std::uint32_t>& palette, PixelBuffer& page,
                             std::string& reason) {
        const std::size_t rowBytes = (std::size_t{l.width} * l.bpp + 7) / 8;
        std::vector<std::uint8_t> raw(static_cast<std::size_t>(l.stride));
        const std::array<Channel, 4> channels{Channel(l.masks[0]), Channel(l.masks[1]),
                                              Channel(l.masks[2]), Channel(l.masks[3])};
        const bool alpha = l.masks[3] != 0;

        for (std::uint32_t y = 0; y < l.height; ++y) {
            if (!page.wanted()) return stoppedDecoding(reason);
            const std::size_t want = y + 1 < l.height ? raw.size() : rowBytes;
            if (std::fread(raw.data(), 1, want, f) != want)
                return corrupt(reason, "the BMP pixel data is truncated");
            std::uint32_t* out = page.row(l.outputRow(y));
            const std::uint8_t* p = raw.data();
            switch (l.bpp) {
            case 1:
            case 4:
            case 8: {
                const unsigned perByte = 8 / l.bpp;
                const unsigned valueMask = (1u << l.bpp) - 1;
                for (std::uint32_t x = 0; x < l.width; ++x) {
                    const unsigned shift = 8 - l.bpp * (x % perByte + 1);
                    const std::uint32_t index = (p[x / perByte] >> shift) & valueMask;
                    if (index >= palette.size()) return badIndex(reason, index, palette.size());
                    out[x] = palette[index];
                }
                break;
            }
            case 24:
                for (std::uint32_t x = 0; x < l.width; ++x, p += 3)
                    out[x] =
                        0xFF000000u | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
                break;
            default: {
                const std::size_t bytes = l.bpp / 8;
                for (std::uint32_t x = 0; x < l.width; ++x, p += bytes) {
                    const std::uint32_t v = bytes == 2 ? le16(p) : le32(p);
                    const std::uint32_t a = alpha ? channels[3](v) : 0xFF;
                    out[x] = a << 24 | channels[0](v) << 16 | channels[1](v) << 8 | channels[2](v);
                }
                break;
            }
            }
        }
        return Status::Ok;
    }

    static Status decodeRle(std::FILE* f, const BmpLayout& l,
                            const std::vector<std::uint32_t>& palette, PixelBuffer& page,
                            std::string& reason) {
        std::fill_n(page.argb.get(), std::size_t{l.width} * l.height, 0u);
        const bool four = l.compression == kBiRle4;
        ByteStream in(f);
        std::uint32_t x = 0, y = 0;

        // Room for count more pixels at the current position, or the reason there is none.
        auto room = [&](std::uint32_t count) {
            if (y >= l.height) return corrupt(reason, "RLE data past the last row");
            if (count > l.width - x) return corrupt(reason, "RLE run past the end of a row");
            return Status::Ok;
        };
        auto put = [&](std::uint32_t index) {
            if (index >= palette.size()) return badIndex(reason, index, palette.size());
            page.row(l.outputRow(y))[x++] = palette[index];
            return Status::Ok;
        };

        std::uint8_t count = 0, value = 0;
        while (in.next(count) && in.next(value)) {
            if (count > 0) {
                if (Status s = room(count); s != Status::Ok) return s;
                for (unsigned i = 0; i < count; ++i) {
                    const unsigned index = !four ? value : i % 2 == 0 ? value >> 4 : value & 0x0F;
                    if (Status s = put(index); s != Status::Ok) return s;
                }
                continue;
            }
            if (value == 0) { // end of line; surplus ones after the last row are harmless
                if (!page.wanted()) return stoppedDecoding(reason);
                x = 0;
                y = std::min(y + 1, l.height);
            } else if (value == 1) { // end of bitmap
                return Status::Ok;
            } else if (value == 2) { // delta
                std::uint8_t dx = 0, dy = 0;
                if (!in.next(dx) || !in.next(dy)) return Status::Ok;
                if (dx > l.width - x) return corrupt(reason, "RLE delta past the end of a row");
                if (dy > l.height - y) return corrupt(reason, "RLE delta past the last row");
                x += dx;
                y += dy;
            } else { // absolute run, padded to a 16-bit boundary
                if (Status s = room(value); s != Status::Ok) return s;
                const unsigned bytes = four ? (value + 1u) / 2 : value;
                std::uint8_t byte = 0;
                for (unsigned i = 0; i < value; ++i) {
                    if ((!four || i % 2 == 0) && !in.next(byte)) return Status::Ok;
                    const unsigned index = !four ? byte : i % 2 == 0 ? byte >> 4 : byte & 0x0F;
                    if (Status s = put(index); s != Status::Ok) return s;
                }
                if (bytes % 2 != 0) in.next(byte);
            }
        }
        return Status::Ok;
    }

  private:
    std::string m_path;
    BmpLayout m_layout;
};

// The 1-bit mask after an icon's pixels (rows in the pixels' order, a set bit transparent) made
// into the page's alpha. A mask cut short by the end of the entry is taken as far as it goes.
Status applyIconMask(std::FILE* f, const BmpLayout& l, std::uint64_t size, PixelBuffer& page,
                     std::string& reason) {
    const std::uint64_t maskStride = (std::uint64_t{l.width} + 31) / 32 * 4;
    const std::uint64_t at = l.dataOffset + l.stride * l.height;
    size += kFileHeaderSize;           // as the offsets count
    if (at >= size) return Status::Ok; // no mask: every pixel shows
    if (::fseeko(f, static_cast<off_t>(l.base + at), SEEK_SET) != 0)
        return corrupt(reason, "cannot seek to the icon's mask");
    const std::uint64_t rows = std::min<std::uint64_t>(l.height, (size - at) / maskStride);
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(maskStride));
    for (std::uint32_t y = 0; y < rows; ++y) {
        if (std::fread(raw.data(), 1, raw.size(), f) != raw.size()) break;
        std::uint32_t* out = page.row(l.outputRow(y));
        for (std::uint32_t x = 0; x < l.width; ++x)
            if ((raw[x / 8] >> (7 - x % 8) & 1) != 0) out[x] &= 0x00FFFFFFu;
    }
    return Status::Ok;
}

} // namespace

Status readIconBitmap(std::FILE* f, std::uint64_t offset, std::uint64_t size, IconBitmap& bitmap,
                      std::string& reason) {
    BmpLayout l;
    if (Status s = readIconLayout(f, offset, size, l, reason); s != Status::Ok) return s;
    bitmap.width = l.width;
    bitmap.height = l.height;
    bitmap.bitCount = l.bpp;
    return Status::Ok;
}

Status decodeIconBitmap(std::FILE* f, std::uint64_t offset, std::uint64_t size,
                        DecodeBudget& budget, PixelBuffer& page, std::string& reason) {
    BmpLayout l;
    if (Status s = readIconLayout(f, offset, size, l, reason); s != Status::Ok) return s;
    std::vector<std::uint32_t> palette;
    if (Status s = BmpSource::readPalette(f, l, palette, reason); s != Status::Ok) return s;
    if (Status s = budget.allocateDecoded(page, l.width, l.height, reason); s != Status::Ok)
        return s;
    if (::fseeko(f, static_cast<off_t>(l.base + l.dataOffset), SEEK_SET) != 0)
        return corrupt(reason, "cannot seek to the icon's pixels");
    Status s = l.rle() ? BmpSource::decodeRle(f, l, palette, page, reason)
                       : BmpSource::decodeRows(f, l, palette, page, reason);
    if (s != Status::Ok) return s;
    // Pixels with an alpha channel that is all zero were written by a program that knew only
    // the mask: they are opaque where the mask shows them.
    const std::size_t count = std::size_t{l.width} * l.height;
    std::uint32_t* px = page.argb.get();
    if (l.masks[3] != 0 &&
        std::any_of(px, px + count, [](std::uint32_t v) { return v >> 24 != 0; }))
        return Status::Ok;
    for (std::size_t i = 0; i < count; ++i)
        px[i] |= 0xFF000000u;
    return applyIconMask(f, l, size, page, reason);
}

std::unique_ptr<PageSource> openBmp(const std::string& path, Status& status, std::string& reason,
                                    const Limits& limits) {
    FilePtr file;
    std::uint64_t size = 0;
    status = openFile(path, file, size, reason);
    if (status != Status::Ok) return nullptr;
    BmpLayout layout;
    status = readBmpLayout(file.get(), size, layout, reason);
    if (status != Status::Ok) return nullptr;
    return underLimits(std::make_unique<BmpSource>(path, layout), limits);
}

} // namespace imaging
