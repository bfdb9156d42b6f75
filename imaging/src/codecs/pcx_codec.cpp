// PCX pictures: 1 bit in 1 to 4 planes and 2 or 4 bits in one plane (colours from the header's
// 16-entry palette), 8 bits in one plane (colours from the 256-entry palette at the end of the
// file, after its 0x0C marker), and 8 bits in 3 planes (RGB) or 4 (RGBA). Each scanline holds
// the planes one after another, each padded to the header's bytes per line; the run-length
// code may carry a run on into the next scanline. The picture is the window Xmin..Xmax by
// Ymin..Ymax, and the resolution is the header's.
//
// A one-bit picture whose header palette gives both entries the same colour (writers often
// leave it zero) is black (0) and white (1). An 8-bit picture without its palette shows its
// indexes as grey levels, with a warning. Data that stops short keeps the rows read and makes
// up the rest white, with a warning.
#include "byte_input.h"
#include "codec.h"

#include <algorithm>
#include <array>
#include <vector>

namespace imaging {

namespace {

constexpr std::size_t kHeaderSize = 128;
constexpr std::uint64_t kPaletteSize = 769; // the marker and 256 RGB entries

struct PcxLayout {
    std::array<std::uint8_t, kHeaderSize> header{};
    unsigned bits = 0;   // a pixel's bits in each plane
    unsigned planes = 0; // 1 to 4
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t lineBytes = 0; // of each plane
    bool rle = true;
    bool endPalette = false; // 256 colours at the end of the file
    std::uint64_t dataEnd = 0;
    double dpiX = 0, dpiY = 0;

    bool indexed() const { return planes == 1 || bits == 1; }
};

bool knownVersion(std::uint8_t v) {
    return v == 0 || v == 2 || v == 3 || v == 4 || v == 5;
}

Status readLayout(ByteInput& in, std::uint64_t fileSize, PcxLayout& l, std::string& reason) {
    std::uint8_t* h = l.header.data();
    if (in.read(h, kHeaderSize) < 4 || h[0] != 0x0A || !knownVersion(h[1]) || h[2] > 1) {
        reason = "not a PCX file";
        return Status::UnknownImageFormat;
    }
    if (fileSize < kHeaderSize) return corrupt(reason, "the PCX header is truncated");
    l.rle = h[2] == 1;
    l.bits = h[3];
    l.planes = h[65];
    const bool known = (l.bits == 1 && l.planes >= 1 && l.planes <= 4) ||
                       ((l.bits == 2 || l.bits == 4) && l.planes == 1) ||
                       (l.bits == 8 && (l.planes == 1 || l.planes == 3 || l.planes == 4));
    if (!known) {
        reason =
            "PCX of " + std::to_string(l.bits) + " bits in " + std::to_string(l.planes) + " planes";
        return Status::Unsupported;
    }
    const std::uint16_t xMin = le16(h + 4), yMin = le16(h + 6), xMax = le16(h + 8),
                        yMax = le16(h + 10);
    if (xMax < xMin || yMax < yMin) return corrupt(reason, "the PCX window ends before it begins");
    l.width = std::uint32_t{xMax} - xMin + 1;
    l.height = std::uint32_t{yMax} - yMin + 1;
    l.lineBytes = le16(h + 66);
    if (l.lineBytes < (std::uint64_t{l.width} * l.bits + 7) / 8)
        return corrupt(reason, "the PCX lines are shorter than the picture is wide");
    l.dpiX = le16(h + 12);
    l.dpiY = le16(h + 14);
    l.dataEnd = fileSize;
    if (l.bits == 8 && l.planes == 1 && fileSize >= kHeaderSize + kPaletteSize) {
        std::uint8_t marker = 0;
        l.endPalette =
            in.seek(fileSize - kPaletteSize) && in.read(&marker, 1) == 1 && marker == 0x0C;
        if (l.endPalette) l.dataEnd = fileSize - kPaletteSize;
    }
    return Status::Ok;
}

// The scanlines, each the planes one after another; a run may carry on into the next one.
class LineReader {
  public:
    LineReader(ByteInput& in, const PcxLayout& l) : m_in(in), m_l(l) {}

    // False when the data ends before the scanline does.
    bool next(std::uint8_t* line, std::size_t size) {
        for (std::size_t i = 0; i < size;) {
            if (m_left > 0) {
                const std::size_t n = std::min<std::size_t>(m_left, size - i);
                std::fill_n(line + i, n, m_value);
                m_left -= static_cast<unsigned>(n);
                i += n;
                continue;
            }
            const int b = byte();
            if (b < 0) return false;
            if (m_l.rle && (b & 0xC0) == 0xC0) {
                const int value = byte();
                if (value < 0) return false;
                m_left = b & 0x3Fu;
                m_value = static_cast<std::uint8_t>(value);
            } else {
                line[i++] = static_cast<std::uint8_t>(b);
            }
        }
        return true;
    }

  private:
    int byte() { return m_in.offset() < m_l.dataEnd ? m_in.get() : -1; }

    ByteInput& m_in;
    const PcxLayout& m_l;
    unsigned m_left = 0; // bytes left of the current run
    std::uint8_t m_value = 0;
};

class PcxSource final : public SinglePageSource {
  public:
    PcxSource(std::string path, const PcxLayout& layout)
        : m_path(std::move(path)), m_layout(layout) {}

    PageDescription info() const override {
        PageDescription d;
        d.width = m_layout.width;
        d.height = m_layout.height;
        d.opaque = m_layout.planes != 4 || m_layout.bits != 8;
        if (m_layout.dpiX > 0 && m_layout.dpiY > 0) {
            d.dpiX = m_layout.dpiX;
            d.dpiY = m_layout.dpiY;
            d.resolutionStated = true;
        }
        return d;
    }

    Status decode(PixelBuffer& out, std::string& reason) override {
        return decodeFromFile(m_path, out, reason,
                              [this](auto&... args) { return decodeInto(args...); });
    }

  private:
    Status decodeInto(ByteInput& in, std::uint64_t size, PixelBuffer& page, std::string& reason) {
        PcxLayout l;
        if (Status s = readLayout(in, size, l, reason); s != Status::Ok) return s;
        if (l.header != m_layout.header || l.endPalette != m_layout.endPalette)
            return corrupt(reason, "the file changed after it was opened");

        std::vector<std::string> notes;
        std::array<std::uint32_t, 256> palette{};
        if (l.indexed()) readPalette(in, l, palette, notes);
        if (Status s = m_budget.allocateDecoded(page, l.width, l.height, reason); s != Status::Ok)
            return s;
        page.describe(info());
        if (!in.seek(kHeaderSize)) return corrupt(reason, "cannot seek to the PCX pixels");

        std::vector<std::uint8_t> line(std::size_t{l.lineBytes} * l.planes);
        LineReader lines(in, l);
        std::uint32_t y = 0;
        for (; y < l.height; ++y) {
            if (!page.wanted()) return stoppedDecoding(reason);
            if (!lines.next(line.data(), line.size())) break;
            storeRow(l, line.data(), palette, page.row(y));
        }
        if (y < l.height) {
            notes.insert(notes.begin(), lostRowsWarning(l.height - y, l.height));
            for (std::uint32_t lost = y; lost < l.height; ++lost)
                std::fill_n(page.row(lost), l.width, 0xFFFFFFFFu);
        }
        for (const std::string& note : notes)
            page.warning += (page.warning.empty() ? "" : "; ") + note;
        return Status::Ok;
    }

    static void readPalette(ByteInput& in, const PcxLayout& l,
                            std::array<std::uint32_t, 256>& palette,
                            std::vector<std::string>& notes) {
        auto rgb = [](const std::uint8_t* p) {
            return 0xFF000000u | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
        };
        if (l.bits == 8) {
            std::array<std::uint8_t, 768> raw{};
            if (l.endPalette && in.seek(l.dataEnd + 1) &&
                in.read(raw.data(), raw.size()) == raw.size()) {
                for (std::size_t i = 0; i < 256; ++i)
                    palette[i] = rgb(&raw[3 * i]);
                return;
            }
            notes.emplace_back("the 256-colour palette is missing; indexes are shown as grey");
            for (std::uint32_t i = 0; i < 256; ++i)
                palette[i] = 0xFF000000u | i * 0x010101u;
            return;
        }
        const std::uint8_t* header = l.header.data() + 16;
        for (std::size_t i = 0; i < 16; ++i)
            palette[i] = rgb(header + 3 * i);
        if (l.bits * l.planes == 1 && palette[0] == palette[1]) {
            palette[0] = 0xFF000000u;
            palette[1] = 0xFFFFFFFFu;
        }
    }

    static void storeRow(const PcxLayout& l, const std::uint8_t* line,
                         const std::array<std::uint32_t, 256>& palette, std::uint32_t* out) {
        const std::uint8_t* plane[4] = {line, line + l.lineBytes, line + 2 * l.lineBytes,
                                        line + 3 * l.lineBytes};
        if (!l.indexed()) {
            for (std::uint32_t x = 0; x < l.width; ++x)
                out[x] = (l.planes == 4 ? std::uint32_t{plane[3][x]} : 0xFFu) << 24 |
                         std::uint32_t{plane[0][x]} << 16 | std::uint32_t{plane[1][x]} << 8 |
                         plane[2][x];
            return;
        }
        if (l.bits == 1) {
            for (std::uint32_t x = 0; x < l.width; ++x) {
                unsigned index = 0;
                for (unsigned p = 0; p < l.planes; ++p)
                    index |= (plane[p][x / 8] >> (7 - x % 8) & 1u) << p;
                out[x] = palette[index];
            }
            return;
        }
        const unsigned perByte = 8 / l.bits, mask = (1u << l.bits) - 1;
        for (std::uint32_t x = 0; x < l.width; ++x)
            out[x] = palette[line[x / perByte] >> (8 - l.bits * (x % perByte + 1)) & mask];
    }

    std::string m_path;
    PcxLayout m_layout;
};

} // namespace

std::unique_ptr<PageSource> openPcx(const std::string& path, Status& status, std::string& reason,
                                    const Limits& limits) {
    FilePtr file;
    std::uint64_t size = 0;
    status = openInput(path, file, reason, &size);
    if (status != Status::Ok) return nullptr;
    ByteInput in(file.get());
    PcxLayout layout;
    status = readLayout(in, size, layout, reason);
    if (status == Status::Ok)
        status =
            checkPixelLimit(layout.width, layout.height, limits.maxPixels, "the image", reason);
    // A run of 63 bytes takes two.
    if (status == Status::Ok)
        status = checkStoredBytes(layout.width, layout.height,
                                  std::uint64_t{layout.lineBytes} * layout.planes * layout.height,
                                  layout.dataEnd - kHeaderSize,
                                  layout.rle ? 32 : kUncompressedPerStoredByte, reason);
    if (status != Status::Ok) return nullptr;
    return underLimits(std::make_unique<PcxSource>(path, layout), limits);
}

} // namespace imaging
