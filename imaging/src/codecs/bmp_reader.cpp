// BMP reading.
//
// The reader takes the core (12-byte), info (40), OS/2 2.x (64), 52/56-byte, V4 (108) and V5
// (124) headers at 1, 4, 8, 16, 24 and 32 bits per pixel, uncompressed, bit fields and RLE4/RLE8.
// Every size taken from a header is checked against the file before anything is allocated, so
// a lying header costs a refusal, not memory.
//
// An RLE stream that ends before its end-of-bitmap marker (a truncated file, or a writer that
// leaves the marker out) ends the picture: what it drew is kept and the pixels it never reached
// stay transparent black, just like the pixels it skips with a delta. Uncompressed pixel data
// that is shorter than the header declares is refused instead, because there nothing marks
// where the picture stops.
#include "bmp_format.h"
#include "codec.h"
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

bool contiguous(std::uint32_t mask) {
    const std::uint64_t bits = mask >> (mask == 0 ? 0 : std::countr_zero(mask));
    return (bits & (bits + 1)) == 0;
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

// Everything the headers say about the pixels, after validation.
struct Layout {
    // Where the bitmap starts in its file (an icon's entry); every other offset counts from it.
    std::uint64_t base = 0;
    // An icon's bitmap: no file header, the pixels follow the palette, the declared height
    // counts the 1-bit mask that follows the pixels, and a 32-bit pixel's fourth byte is alpha.
    bool icon = false;
    std::uint32_t headerSize = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool topDown = false;
    std::uint16_t bpp = 0;
    std::uint32_t compression = kBiRgb;
    std::array<std::uint32_t, 4> masks{}; // red, green, blue, alpha; alpha 0 when opaque
    std::uint64_t paletteOffset = 0;
    std::uint32_t paletteEntries = 0;
    std::uint32_t paletteEntrySize = 4;
    std::uint64_t dataOffset = 0;
    std::uint64_t stride = 0;
    double dpiX = 96.0;
    double dpiY = 96.0;
    bool resolutionStated = false;

    bool rle() const { return compression == kBiRle8 || compression == kBiRle4; }
    // Output row of the y-th row in file order.
    std::uint32_t outputRow(std::uint32_t y) const { return topDown ? y : height - 1 - y; }
};

double dpiFromPixelsPerMetre(std::int32_t ppm) {
    return ppm > 0 ? ppm * kMetresPerInch : 96.0;
}

Status checkCompression(const Layout& l, std::string& reason) {
    const std::string depth = std::to_string(l.bpp) + "-bit";
    switch (l.compression) {
    case kBiRgb:
        return Status::Ok;
    case kBiRle8:
    case kBiRle4: {
        const std::uint16_t wanted = l.compression == kBiRle8 ? 8 : 4;
        if (l.bpp == wanted) return Status::Ok;
        return corrupt(reason,
                       "RLE" + std::to_string(wanted) + " compression on a " + depth + " image");
    }
    case kBiBitfields:
    case kBiAlphaBitfields:
        // OS/2 2.x reuses these numbers for its own Huffman and RLE24 schemes.
        if (l.headerSize == kOs2HeaderSize && l.compression == kBiBitfields)
            return unsupported(reason, "OS/2 compressed BMP");
        if (l.bpp == 16 || l.bpp == 32) return Status::Ok;
        return corrupt(reason, "bit-field compression on a " + depth + " image");
    case kBiJpeg:
        if (l.headerSize == kOs2HeaderSize) return unsupported(reason, "OS/2 compressed BMP");
        return unsupported(reason, "BMP with embedded JPEG data");
    case kBiPng:
        return unsupported(reason, "BMP with embedded PNG data");
    default:
        return unsupported(reason, "BMP compression " + std::to_string(l.compression));
    }
}

// The headers as read: the file header, the info header and what may follow it.
struct Headers {
    // Room for the largest header plus the four masks an info header may be followed by.
    std::array<std::uint8_t, kFileHeaderSize + kV5HeaderSize + 16> bytes{};
    std::size_t got = 0;
    std::uint32_t end = 0; // offset just past the info header
    const std::uint8_t* info() const { return &bytes[kFileHeaderSize]; }
};

Status readHeaders(std::FILE* f, Headers& hd, Layout& l, std::string& reason) {
    if (l.icon) {
        // The info header without a file header before it.
        hd.got = kFileHeaderSize + std::fread(hd.bytes.data() + kFileHeaderSize, 1,
                                              hd.bytes.size() - kFileHeaderSize, f);
        if (hd.got < kFileHeaderSize + 4) return corrupt(reason, "the icon's bitmap is truncated");
        l.headerSize = le32(&hd.bytes[14]);
        if (l.headerSize < kInfoHeaderSize && l.headerSize != kCoreHeaderSize)
            return unsupported(reason,
                               "icon bitmap header of " + std::to_string(l.headerSize) + " bytes");
        l.headerSize = std::min(l.headerSize, kV5HeaderSize);
        hd.end = kFileHeaderSize + l.headerSize;
        if (hd.got < hd.end) return corrupt(reason, "the icon's bitmap header is truncated");
        return Status::Ok;
    }
    hd.got = std::fread(hd.bytes.data(), 1, hd.bytes.size(), f);
    if (hd.got < 2 || hd.bytes[0] != 'B' || hd.bytes[1] != 'M') {
        reason = "not a BMP file";
        return Status::UnknownImageFormat;
    }
    if (hd.got < kFileHeaderSize + 4) return corrupt(reason, "the BMP file header is truncated");
    l.dataOffset = le32(&hd.bytes[10]);
    l.headerSize = le32(&hd.bytes[14]);
    switch (l.headerSize) {
    case kCoreHeaderSize:
    case kInfoHeaderSize:
    case 52:
    case 56:
    case kOs2HeaderSize:
    case kV4HeaderSize:
    case kV5HeaderSize:
        break;
    default:
        return unsupported(reason, "BMP header of " + std::to_string(l.headerSize) + " bytes");
    }
    hd.end = kFileHeaderSize + l.headerSize;
    if (hd.got < hd.end) return corrupt(reason, "the BMP header is truncated");
    return Status::Ok;
}

// Size, depth, compression and resolution; colorsUsed gets the palette size declared.
Status readGeometry(const Headers& hd, Layout& l, std::uint32_t& colorsUsed, std::string& reason) {
    const std::uint8_t* h = hd.info();
    std::int64_t width = 0, height = 0;
    colorsUsed = 0;
    if (l.headerSize == kCoreHeaderSize) {
        width = le16(h + 4);
        height = le16(h + 6);
        l.bpp = le16(h + 10);
        l.paletteEntrySize = 3;
    } else {
        width = static_cast<std::int32_t>(le32(h + 4));
        height = static_cast<std::int32_t>(le32(h + 8));
        l.bpp = le16(h + 14);
        l.compression = le32(h + 16);
        l.dpiX = dpiFromPixelsPerMetre(static_cast<std::int32_t>(le32(h + 24)));
        l.dpiY = dpiFromPixelsPerMetre(static_cast<std::int32_t>(le32(h + 28)));
        l.resolutionStated = static_cast<std::int32_t>(le32(h + 24)) > 0 &&
                             static_cast<std::int32_t>(le32(h + 28)) > 0;
        colorsUsed = le32(h + 32);
    }
    if (width <= 0) return corrupt(reason, "BMP width " + std::to_string(width));
    if (height == 0 || height == INT32_MIN)
        return corrupt(reason, "BMP height " + std::to_string(height));
    l.topDown = height < 0;
    l.width = static_cast<std::uint32_t>(width);
    l.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
    if (l.icon) {
        l.height /= 2; // the picture, then its mask
        if (l.height == 0) return corrupt(reason, "icon bitmap height " + std::to_string(height));
    }

    switch (l.bpp) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
        break;
    case 2:
    case 64:
        return unsupported(reason, std::to_string(l.bpp) + "-bit BMP");
    default:
        return corrupt(reason, "BMP bit depth " + std::to_string(l.bpp));
    }
    return checkCompression(l, reason);
}

// The bit-field masks, which live in the larger headers or follow a 40-byte header;
// tableOffset moves past any that follow it.
Status readMasks(const Headers& hd, Layout& l, std::uint64_t& tableOffset, std::string& reason) {
    tableOffset = hd.end;
    if (l.compression == kBiBitfields || l.compression == kBiAlphaBitfields) {
        std::uint32_t count = 0;
        const std::uint8_t* at = hd.info() + kInfoHeaderSize;
        if (l.headerSize == kInfoHeaderSize) {
            count = l.compression == kBiAlphaBitfields ? 4 : 3;
            if (hd.got < hd.end + count * 4) return corrupt(reason, "the bit masks are truncated");
            tableOffset += count * 4;
        } else {
            count = l.headerSize == 52 ? 3 : 4;
        }
        for (std::uint32_t i = 0; i < count; ++i)
            l.masks[i] = le32(at + 4 * i);
        const std::uint64_t pixelMax = l.bpp == 32 ? 0xFFFFFFFFu : (1u << l.bpp) - 1;
        for (std::uint32_t m : l.masks) {
            if (m > pixelMax) return corrupt(reason, "a bit mask is wider than the pixel");
            if (!contiguous(m)) return unsupported(reason, "non-contiguous bit mask");
        }
    } else if (l.bpp == 16) {
        l.masks = {0x7C00, 0x03E0, 0x001F, 0};
    } else if (l.bpp == 32) {
        l.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, l.icon ? 0xFF000000u : 0};
    }
    return Status::Ok;
}

// Where the palette and the pixels lie, checked against the file's size.
Status placeData(Layout& l, std::uint64_t tableOffset, std::uint32_t colorsUsed,
                 std::uint64_t fileSize, std::string& reason) {
    if (l.icon) {
        // Pixels follow the palette: every colour the header declares.
        const std::uint32_t possible = l.bpp <= 8 ? 1u << l.bpp : 0;
        const std::uint32_t declared =
            colorsUsed == 0 || colorsUsed > possible ? possible : colorsUsed;
        l.dataOffset = tableOffset + std::uint64_t{declared} * l.paletteEntrySize;
    }
    if (l.dataOffset < tableOffset)
        return corrupt(reason, "the pixel data offset points into the headers");
    if (l.dataOffset > fileSize) return corrupt(reason, "the pixel data offset is past the end");

    if (l.bpp <= 8) {
        const std::uint32_t possible = 1u << l.bpp;
        const std::uint32_t declared = colorsUsed == 0 ? possible : std::min(colorsUsed, possible);
        l.paletteOffset = tableOffset;
        if (l.paletteOffset + std::uint64_t{declared} * l.paletteEntrySize > fileSize)
            return corrupt(reason, "the palette extends past the end of the file");
        // Some writers declare a full palette but store fewer entries; the pixel data offset
        // tells how many are really there.
        l.paletteEntries = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            declared, (l.dataOffset - l.paletteOffset) / l.paletteEntrySize));
        if (l.paletteEntries == 0) return corrupt(reason, "the palette is empty");
    }

    const std::uint64_t rowBits = std::uint64_t{l.width} * l.bpp;
    l.stride = (rowBits + 31) / 32 * 4;
    if (l.rle()) return checkPixelsAgainstFile(l.width, l.height, fileSize, reason);
    // The last row often lacks its padding, so only its pixels must be present. The stride is
    // below 2^33 and the height below 2^31, so this stays within 64 bits.
    const std::uint64_t needed = l.stride * (l.height - 1) + (rowBits + 7) / 8;
    if (needed > fileSize - l.dataOffset)
        return corrupt(reason, "the file is too short for the " + std::to_string(l.width) + " x " +
                                   std::to_string(l.height) + " pixels its header declares");
    return Status::Ok;
}

// Reads and checks the file and info headers, from the file's position (l.base). fileSize (the
// bytes from there on) bounds every offset and size the headers declare.
Status readLayout(std::FILE* f, std::uint64_t fileSize, Layout& l, std::string& reason) {
    Headers headers;
    std::uint32_t colorsUsed = 0;
    std::uint64_t tableOffset = 0;
    Status s = readHeaders(f, headers, l, reason);
    if (s == Status::Ok) s = readGeometry(headers, l, colorsUsed, reason);
    if (s == Status::Ok) s = readMasks(headers, l, tableOffset, reason);
    if (s == Status::Ok) s = placeData(l, tableOffset, colorsUsed, fileSize, reason);
    return s;
}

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
    BmpSource(std::string path, const Layout& layout) : m_path(std::move(path)), m_layout(layout) {}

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
        Layout l;
        if (Status s = readLayout(file.get(), size, l, reason); s != Status::Ok) return s;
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
    static Status readPalette(std::FILE* f, const Layout& l, std::vector<std::uint32_t>& palette,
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

    static Status decodeRows(std::FILE* f, const Layout& l,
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

    static Status decodeRle(std::FILE* f, const Layout& l,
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
    Layout m_layout;
};

// The layout of the icon bitmap at offset, size bytes long. Its offsets count from where a file
// header would begin, so that they mean what they mean in a BMP file.
Status readIconLayout(std::FILE* f, std::uint64_t offset, std::uint64_t size, Layout& l,
                      std::string& reason) {
    if (offset < kFileHeaderSize)
        return corrupt(reason, "the icon's bitmap overlaps its directory");
    l.base = offset - kFileHeaderSize;
    l.icon = true;
    if (::fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0)
        return corrupt(reason, "cannot seek to the icon's bitmap");
    return readLayout(f, size + kFileHeaderSize, l, reason);
}

// The 1-bit mask after an icon's pixels (rows in the pixels' order, a set bit transparent) made
// into the page's alpha. A mask cut short by the end of the entry is taken as far as it goes.
Status applyIconMask(std::FILE* f, const Layout& l, std::uint64_t size, PixelBuffer& page,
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
    Layout l;
    if (Status s = readIconLayout(f, offset, size, l, reason); s != Status::Ok) return s;
    bitmap.width = l.width;
    bitmap.height = l.height;
    bitmap.bitCount = l.bpp;
    return Status::Ok;
}

Status decodeIconBitmap(std::FILE* f, std::uint64_t offset, std::uint64_t size,
                        DecodeBudget& budget, PixelBuffer& page, std::string& reason) {
    Layout l;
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
    Layout layout;
    status = readLayout(file.get(), size, layout, reason);
    if (status != Status::Ok) return nullptr;
    return underLimits(std::make_unique<BmpSource>(path, layout), limits);
}

} // namespace imaging
