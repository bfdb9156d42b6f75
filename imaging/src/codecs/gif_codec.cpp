// GIF pages through giflib: the first frame of a file, composed on its logical screen.
//
// An animation is read only up to its first image: the page is what a viewer shows before the
// animation starts, and the later frames are never decoded.
//
// giflib reads the file's records; the frame's LZW codes are decoded here, from the data blocks
// giflib hands over. That reads a full code table that the writer keeps using without a clear
// code, and keeps the rows of data that is cut short or damaged part of the way.
#include "codec.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gif_lib.h>
#include <vector>

namespace imaging {

namespace {

struct GifCloser {
    void operator()(GifFileType* gif) const noexcept {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

// What giflib reads the file through. giflib refuses a frame whose LZW code size is above 8,
// which the format allows up to 11 (the first codes are then 12 bits wide, the most there are):
// the byte of the first frame's code size is kept here and giflib is shown 8, and the frame's
// codes are decoded here at the size the file states.
struct GifInput {
    std::FILE* file = nullptr;
    long codeSizeAt = -1; // the offset of the first frame's code size, once known
    int codeSize = -1;    // as stored
};

int readFromFile(GifFileType* gif, GifByteType* buffer, int size) {
    if (size <= 0) return 0;
    auto* input = static_cast<GifInput*>(gif->UserData);
    const long at = std::ftell(input->file);
    const auto got =
        static_cast<int>(std::fread(buffer, 1, static_cast<std::size_t>(size), input->file));
    if (input->codeSizeAt >= 0 && at >= 0 && input->codeSizeAt >= at &&
        input->codeSizeAt < at + got) {
        GifByteType& stored = buffer[static_cast<std::size_t>(input->codeSizeAt - at)];
        input->codeSize = stored;
        if (stored > 8 && stored <= 11) stored = 8;
    }
    return got;
}

// Where the code size byte of the image descriptor that starts at the file's position lies:
// after the descriptor's 9 bytes and its colour map. -1 when the descriptor cannot be read.
long codeSizeOffset(std::FILE* file) {
    const long at = std::ftell(file);
    unsigned char descriptor[9];
    if (at < 0 || std::fread(descriptor, 1, sizeof descriptor, file) != sizeof descriptor ||
        std::fseek(file, at, SEEK_SET) != 0)
        return -1;
    const unsigned flags = descriptor[8];
    const long colours = (flags & 0x80u) != 0 ? 3L << ((flags & 7u) + 1) : 0;
    return at + 9 + colours;
}

// giflib does not always set its error code when a read comes up short, so the end of the
// file is checked here.
Status gifFailure(int error, std::FILE* file, std::string& reason) {
    const char* text = GifErrorString(error);
    if (file != nullptr && std::feof(file))
        reason = "the file ends too early";
    else if (error != 0 && text != nullptr)
        reason = text;
    else
        reason = "GIF decoding error " + std::to_string(error);
    switch (error) {
    case D_GIF_ERR_NOT_GIF_FILE:
        return Status::UnknownImageFormat;
    case D_GIF_ERR_NOT_ENOUGH_MEM:
        return Status::OutOfMemory;
    default:
        return Status::CorruptData;
    }
}

// The file read up to its first image descriptor.
struct GifReader {
    FilePtr file; // outlives the giflib handle that reads from it
    GifInput input;
    std::uint64_t fileSize = 0;
    GifPtr gif;
    int transparent = NO_TRANSPARENT_COLOR;
};

Status readExtension(GifReader& r, std::string& reason) {
    GifFileType* g = r.gif.get();
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(g, &code, &block) == GIF_ERROR)
        return gifFailure(g->Error, r.file.get(), reason);
    // Only the control block closest to the image counts.
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] == 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
            r.transparent = gcb.TransparentColor;
    }
    while (block != nullptr)
        if (DGifGetExtensionNext(g, &block) == GIF_ERROR)
            return gifFailure(g->Error, r.file.get(), reason);
    return Status::Ok;
}

Status readToFirstImage(GifReader& r, const std::string& path, std::string& reason) {
    Status s = openInput(path, r.file, reason, &r.fileSize);
    if (s != Status::Ok) return s;
    char head[6] = {};
    if (std::fread(head, 1, sizeof head, r.file.get()) != sizeof head ||
        (std::memcmp(head, "GIF87a", 6) != 0 && std::memcmp(head, "GIF89a", 6) != 0)) {
        reason = "not a GIF file";
        return Status::UnknownImageFormat;
    }
    std::rewind(r.file.get());
    int error = 0;
    r.input.file = r.file.get();
    r.gif.reset(DGifOpen(&r.input, readFromFile, &error));
    if (!r.gif) return gifFailure(error, r.file.get(), reason);
    GifFileType* g = r.gif.get();
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(g, &type) == GIF_ERROR)
            return gifFailure(g->Error, r.file.get(), reason);
        switch (type) {
        case IMAGE_DESC_RECORD_TYPE:
            r.input.codeSizeAt = codeSizeOffset(r.file.get());
            if (DGifGetImageDesc(g) == GIF_ERROR) return gifFailure(g->Error, r.file.get(), reason);
            if (g->Image.Width <= 0 || g->Image.Height <= 0) {
                reason = "the GIF's first image has no pixels";
                return Status::CorruptData;
            }
            return Status::Ok;
        case EXTENSION_RECORD_TYPE:
            s = readExtension(r, reason);
            if (s != Status::Ok) return s;
            break;
        case TERMINATE_RECORD_TYPE:
            reason = "the GIF holds no image";
            return Status::CorruptData;
        default:
            reason = "unexpected GIF record";
            return Status::CorruptData;
        }
    }
}

// The logical screen the first frame is placed on. A file without a screen size is just its
// frame.
struct Screen {
    std::uint32_t width;
    std::uint32_t height;
    std::int64_t left; // of the frame on the screen
    std::int64_t top;
};

Screen screenOf(const GifFileType& g) {
    if (g.SWidth <= 0 || g.SHeight <= 0)
        return {static_cast<std::uint32_t>(g.Image.Width),
                static_cast<std::uint32_t>(g.Image.Height), 0, 0};
    return {static_cast<std::uint32_t>(g.SWidth), static_cast<std::uint32_t>(g.SHeight),
            g.Image.Left, g.Image.Top};
}

// Frame rows in the order an interlaced frame stores them: every 8th row from 0, every 8th from
// 4, every 4th from 2, every 2nd from 1.
std::vector<std::uint32_t> rowOrder(std::uint32_t height, bool interlaced) {
    std::vector<std::uint32_t> order;
    order.reserve(height);
    if (!interlaced) {
        for (std::uint32_t y = 0; y < height; ++y)
            order.push_back(y);
        return order;
    }
    static constexpr std::uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (std::uint32_t y = kStart[pass]; y < height; y += kStep[pass])
            order.push_back(y);
    return order;
}

// The LZW codes of a frame, from its data blocks, decoded into colour indexes.
class LzwDecoder {
  public:
    // minCodeSize: the byte before the frame's data, 1 to 11. Indexes are below 1 << minCodeSize,
    // beyond a byte when it is above 8.
    explicit LzwDecoder(int minCodeSize)
        : m_clear(1u << minCodeSize), m_minBits(static_cast<unsigned>(minCodeSize) + 1) {
        for (unsigned i = 0; i < m_clear; ++i) {
            m_suffix[i] = static_cast<std::uint16_t>(i);
            m_prefix[i] = kNone;
        }
        reset();
    }

    // Decodes the codes of block (size bytes), handing each index to put, which returns
    // false once it wants no more. False when the data holds a code that cannot be, or its
    // end code came; the indexes before stay handed over.
    template <class Put>
    bool feed(const std::uint8_t* block, std::size_t size, Put&& put) {
        for (std::size_t i = 0; i < size; ++i) {
            m_bits |= std::uint32_t{block[i]} << m_count;
            m_count += 8;
            while (m_count >= m_size) {
                const unsigned code = m_bits & ((1u << m_size) - 1);
                m_bits >>= m_size;
                m_count -= m_size;
                if (!step(code, put)) return false;
            }
        }
        return true;
    }
    bool ended() const { return m_ended; }

  private:
    static constexpr unsigned kTable = 4096;
    static constexpr std::uint16_t kNone = 0xFFFF;

    void reset() {
        m_next = m_clear + 2;
        m_size = m_minBits;
        m_previous = kNone;
    }

    template <class Put>
    bool step(unsigned code, Put& put) {
        if (code == m_clear) {
            reset();
            return true;
        }
        if (code == m_clear + 1 || m_stopped) {
            m_ended = true;
            return false;
        }
        unsigned first; // the first index of the string code stands for
        if (m_previous == kNone) {
            if (code >= m_clear) return false; // only a single index can follow a clear code
            first = code;
            if (!put(static_cast<std::uint16_t>(code))) m_stopped = true;
        } else {
            // The code just being defined stands for the previous string and its own first
            // index; a full table is used as it is until a clear code.
            const bool pending = code == m_next && m_next < kTable;
            if (code >= m_next && !pending) return false;
            unsigned depth = 0, c = pending ? m_previous : code;
            for (; c >= m_clear; c = m_prefix[c])
                m_stack[depth++] = m_suffix[c];
            first = c;
            m_stack[depth++] = static_cast<std::uint16_t>(c);
            while (depth > 0)
                if (!put(m_stack[--depth])) {
                    m_stopped = true;
                    break;
                }
            if (pending && !m_stopped && !put(static_cast<std::uint16_t>(first))) m_stopped = true;
            if (m_next < kTable) {
                m_prefix[m_next] = static_cast<std::uint16_t>(m_previous);
                m_suffix[m_next] = static_cast<std::uint16_t>(first);
                ++m_next;
                if (m_next == (1u << m_size) && m_size < 12) ++m_size;
            }
        }
        m_previous = static_cast<std::uint16_t>(code);
        return !m_stopped;
    }

    const unsigned m_clear;
    const unsigned m_minBits;
    unsigned m_next = 0;
    unsigned m_size = 0;
    std::uint16_t m_previous = kNone;
    std::uint32_t m_bits = 0;
    unsigned m_count = 0;
    bool m_ended = false;
    bool m_stopped = false;
    std::uint16_t m_prefix[kTable];
    std::uint16_t m_suffix[kTable];
    std::uint16_t m_stack[kTable];
};

class GifSource final : public SinglePageSource {
  public:
    GifSource(std::string path, const PageDescription& info)
        : m_path(std::move(path)), m_info(info) {}

    PageDescription info() const override { return m_info; }
    Status decode(PixelBuffer& out, std::string& reason) override {
        out.argb.reset();
        out.width = out.height = 0;
        const Status s = compose(out, reason);
        if (s != Status::Ok) {
            out.argb.reset();
            out.width = out.height = 0;
        }
        return s;
    }

  private:
    Status compose(PixelBuffer& out, std::string& reason);

    std::string m_path;
    PageDescription m_info;
};

Status GifSource::compose(PixelBuffer& out, std::string& reason) {
    GifReader r;
    Status s = readToFirstImage(r, m_path, reason);
    if (s != Status::Ok) return s;
    GifFileType* g = r.gif.get();
    const Screen screen = screenOf(*g);
    if (screen.width != m_info.width || screen.height != m_info.height) {
        reason = "the file changed after it was opened";
        return Status::CorruptData;
    }
    const GifImageDesc& frame = g->Image;
    const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : g->SColorMap;
    if (map == nullptr || map->Colors == nullptr) {
        reason = "the GIF has no colour map";
        return Status::CorruptData;
    }
    s = m_budget.allocateDecoded(out, screen.width, screen.height, reason);
    if (s != Status::Ok) return s;
    std::fill_n(out.argb.get(), std::size_t{screen.width} * screen.height, 0u);

    // Indexes past the colour map (or past a byte, with code sizes above 8) show opaque black,
    // as the map padded with black would give them.
    std::uint32_t palette[256];
    std::fill(std::begin(palette), std::end(palette), 0xFF000000u);
    const int colors = std::clamp(map->ColorCount, 0, 256);
    for (int i = 0; i < colors; ++i) {
        const GifColorType& c = map->Colors[i];
        palette[i] =
            0xFF000000u | std::uint32_t{c.Red} << 16 | std::uint32_t{c.Green} << 8 | c.Blue;
    }

    const auto width = static_cast<std::uint32_t>(frame.Width);
    const auto height = static_cast<std::uint32_t>(frame.Height);
    // The part of each frame row that lies on the screen.
    const std::int64_t firstX = std::max<std::int64_t>(0, -screen.left);
    const std::int64_t endX =
        std::min<std::int64_t>(width, std::int64_t{screen.width} - screen.left);
    auto screenRow = [&](std::uint32_t y) -> std::uint32_t* {
        const std::int64_t screenY = screen.top + y;
        if (screenY < 0 || screenY >= screen.height) return nullptr;
        return out.row(static_cast<std::uint32_t>(screenY));
    };
    const std::vector<std::uint32_t> order = rowOrder(height, frame.Interlace);
    std::vector<std::uint16_t> line(width);
    std::uint32_t rowsDone = 0, x = 0;
    auto put = [&](std::uint16_t index) {
        line[x] = index;
        if (++x < width) return true;
        x = 0;
        if (std::uint32_t* dst = screenRow(order[rowsDone]))
            for (std::int64_t i = firstX; i < endX; ++i) {
                const int v = line[static_cast<std::size_t>(i)];
                dst[screen.left + i] = v == r.transparent ? 0u : v < 256 ? palette[v] : 0xFF000000u;
            }
        return ++rowsDone < height;
    };

    int codeSize = 0;
    GifByteType* block = nullptr;
    bool sound = DGifGetCode(g, &codeSize, &block) != GIF_ERROR;
    if (r.input.codeSize >= 0) codeSize = r.input.codeSize; // giflib was shown 8 for 9 to 11
    sound = sound && codeSize >= 1 && codeSize <= 11;
    std::string fault;
    if (!sound && g->Error != 0) gifFailure(g->Error, r.file.get(), fault);
    if (!sound && fault.empty()) fault = "the GIF's LZW code size is not valid";
    if (sound) {
        LzwDecoder lzw(codeSize);
        while (block != nullptr && rowsDone < height) {
            if (!out.wanted()) return stoppedDecoding(reason);
            if (!lzw.feed(block + 1, block[0], put)) break;
            if (DGifGetCodeNext(g, &block) == GIF_ERROR) {
                block = nullptr;
                fault =
                    std::feof(r.file.get()) ? "the file ends early" : "the image data is damaged";
            }
        }
        if (rowsDone < height && fault.empty())
            fault = lzw.ended() || block == nullptr ? "the image data ends early"
                                                    : "the image data is damaged";
    }
    if (rowsDone < height) {
        // Nothing whole of the frame: there is no picture to show.
        if (rowsDone == 0) {
            reason = fault.empty() ? "the GIF's image data cannot be read" : fault;
            return Status::CorruptData;
        }
        // The rest of the frame is white, as the rows of a damaged TIFF are; the pixels of
        // the row it stopped in stay as read.
        for (std::uint32_t i = rowsDone; i < height; ++i)
            if (std::uint32_t* dst = screenRow(order[i]))
                for (std::int64_t c = firstX; c < endX; ++c) {
                    const int v = line[static_cast<std::size_t>(c)];
                    const bool read = i == rowsDone && c < std::int64_t{x};
                    dst[screen.left + c] = !read                ? 0xFFFFFFFFu
                                           : v == r.transparent ? 0u
                                           : v < 256            ? palette[v]
                                                                : 0xFF000000u;
                }
        out.warning = fault + ": " + std::to_string(height - rowsDone) + " of " +
                      std::to_string(height) + " rows could not be read and are white";
    }
    out.describe(m_info);
    return Status::Ok;
}

} // namespace

std::unique_ptr<PageSource> openGif(const std::string& path, Status& status, std::string& reason,
                                    const Limits& limits) {
    GifReader r;
    status = readToFirstImage(r, path, reason);
    if (status != Status::Ok) return nullptr;
    const Screen screen = screenOf(*r.gif);
    status = checkPixelLimit(screen.width, screen.height, limits.maxPixels, "the image", reason);
    if (status != Status::Ok) return nullptr;
    status = checkPixelsAgainstFile(screen.width, screen.height, r.fileSize, reason);
    if (status != Status::Ok) return nullptr;
    PageDescription info; // a GIF carries no resolution
    info.width = screen.width;
    info.height = screen.height;
    return underLimits(std::make_unique<GifSource>(path, info), limits);
}

} // namespace imaging
