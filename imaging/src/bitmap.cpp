// Bitmap: pixels in memory, pixel access and locking.
#include "codec.h"

#include <cstdlib>
#include <cstring>

namespace imaging {

namespace {

// Both values carry full alpha, so a 1-bit pixel reads back as opaque; kBlack also supplies the
// alpha that 24-bit pixels lack.
constexpr std::uint32_t kBlack = 0xFF000000u;
constexpr std::uint32_t kWhite = 0xFFFFFFFFu;

// Bytes per row, rounded up to a multiple of four. A 1-bit row of 33 pixels takes (33 + 31) / 32 *
// 4 = 8 bytes; a 24-bit row of 5 pixels takes (15 + 3) / 4 * 4 = 16. Widening to size_t first
// keeps the sum out of 32-bit arithmetic.
std::size_t strideFor(PixelFormat format, std::uint32_t width) {
    switch (format) {
    case PixelFormat::Indexed1:
        return (std::size_t{width} + 31) / 32 * 4;
    case PixelFormat::Rgb24:
        return (std::size_t{width} * 3 + 3) / 4 * 4;
    case PixelFormat::Argb32:
        return std::size_t{width} * 4;
    }
    return 0;
}

// One pixel of a row in format, as ARGB.
std::uint32_t readPixel(PixelFormat format, const std::uint8_t* row, std::uint32_t x) {
    switch (format) {
    case PixelFormat::Indexed1:
        // Pixel 10, for example, is in byte 1 and is shifted right by 7 - 2 = 5 to reach the
        // lowest bit.
        return (row[x >> 3] >> (7 - (x & 7))) & 1 ? kWhite : kBlack;
    case PixelFormat::Rgb24: {
        const std::uint8_t* p = row + std::size_t{x} * 3;
        return kBlack | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    }
    case PixelFormat::Argb32: {
        std::uint32_t v;
        std::memcpy(&v, row + std::size_t{x} * 4, 4);
        return v;
    }
    }
    return 0;
}

// Stores ARGB into a row in format. A 1-bit pixel becomes white when the colour is nearer
// white than black.
void writePixel(PixelFormat format, std::uint8_t* row, std::uint32_t x, std::uint32_t argb) {
    switch (format) {
    case PixelFormat::Indexed1: {
        // Alpha takes no part, so a fully transparent white pixel still becomes white. The
        // threshold 384 is 3 * 128: 0x808080 sums to 384 and gives white, 0x7F7F7F sums to 381 and
        // gives black.
        const unsigned sum = ((argb >> 16) & 0xFF) + ((argb >> 8) & 0xFF) + (argb & 0xFF);
        const auto mask = static_cast<std::uint8_t>(0x80u >> (x & 7));
        if (sum >= 384)
            row[x >> 3] |= mask;
        else
            row[x >> 3] &= static_cast<std::uint8_t>(~mask);
        break;
    }
    case PixelFormat::Rgb24: {
        std::uint8_t* p = row + std::size_t{x} * 3;
        p[0] = static_cast<std::uint8_t>(argb);
        p[1] = static_cast<std::uint8_t>(argb >> 8);
        p[2] = static_cast<std::uint8_t>(argb >> 16);
        break;
    }
    case PixelFormat::Argb32:
        std::memcpy(row + std::size_t{x} * 4, &argb, 4);
        break;
    }
}

bool isKnownFormat(PixelFormat f) {
    return f == PixelFormat::Argb32 || f == PixelFormat::Rgb24 || f == PixelFormat::Indexed1;
}

} // namespace

// A bitmap seen as a one-page image, so that drawing and saving treat it like a loaded file.
class BitmapPages : public PageSource {
  public:
    // Keeps a reference, not a copy: the bitmap owns this object through m_source and cannot be
    // copied, so the reference lives as long as it is needed.
    explicit BitmapPages(Bitmap& bitmap) : m_bitmap(bitmap) {}
    std::uint32_t pageCount() const override { return 1; }
    Status selectPage(std::uint32_t index, std::string& reason) override {
        if (index == 0) return Status::Ok;
        reason = "a bitmap has one page";
        return Status::InvalidParameter;
    }
    // Built afresh from the bitmap on each call, so a later setResolution() or describe() shows up
    // in the next result.
    PageDescription info() const override {
        PageDescription page = m_bitmap.m_page;
        // Drawing and pixel access may have changed anything the source said of its pixels.
        page.opaque = page.storedFax = false;
        return page;
    }
    Status decode(PixelBuffer& out, std::string& reason) override;

  private:
    Bitmap& m_bitmap;
};

// Copies the whole bitmap into out as ARGB. Rows are copied one at a time because the two buffers
// have their own strides, and 1-bit rows are expanded pixel by pixel. A locked bitmap is refused,
// since the holder of the lock may be changing its pixels.
Status BitmapPages::decode(PixelBuffer& out, std::string& reason) {
    const Bitmap& b = m_bitmap;
    if (b.m_locked) {
        reason = "the bitmap is locked";
        return Status::WrongState;
    }
    const Status s =
        out.allocate(b.m_page.width, b.m_page.height, reason, m_budget.limits().maxPixels);
    if (s != Status::Ok) return s;
    out.describe(info());
    for (std::uint32_t y = 0; y < b.m_page.height; ++y) {
        const std::uint8_t* src = b.m_bits.get() + y * b.m_stride;
        std::uint32_t* dst = out.row(y);
        if (b.m_format == PixelFormat::Argb32) {
            std::memcpy(dst, src, std::size_t{b.m_page.width} * 4);
        } else {
            for (std::uint32_t x = 0; x < b.m_page.width; ++x)
                dst[x] = readPixel(b.m_format, src, x);
        }
    }
    return Status::Ok;
}

// Each failure records its status and returns before m_bits is set, so later pixel access, locking
// and setResolution() fail on the missing pixels. Size and stride are stored only once the memory
// exists.
Bitmap::Bitmap(std::int32_t width, std::int32_t height, PixelFormat format, const Limits& limits)
    : m_format(format) {
    if (!isStarted()) {
        fail(Status::NotStarted, "the imaging layer is not started");
        return;
    }
    if (width <= 0 || height <= 0 ||
        (format != PixelFormat::Argb32 && format != PixelFormat::Indexed1)) {
        fail(Status::InvalidParameter, "a bitmap needs a positive size and a 32-bit ARGB or "
                                       "1-bit format");
        return;
    }
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    // Checked before the stride and h * stride are computed, so an oversized request ends before
    // any memory is asked for.
    if (std::string why; checkPixelLimit(w, h, limits.maxPixels, "a bitmap", why) != Status::Ok) {
        fail(Status::TooLarge, std::move(why));
        return;
    }
    const std::size_t stride = strideFor(format, w);
    // Zeroed memory means transparent black in 32-bit and black in 1-bit, and it is what
    // m_untouched, true from the start, promises.
    m_bits.reset(static_cast<std::uint8_t*>(allocatePixelMemory(h * stride, /*zeroed=*/true)));
    if (!m_bits) {
        fail(Status::OutOfMemory, "not enough memory for the bitmap");
        return;
    }
    m_page.width = w;
    m_page.height = h;
    m_stride = stride;
    m_source = underLimits(std::make_unique<BitmapPages>(*this), limits);
}

Bitmap::~Bitmap() = default;

// Does nothing while locked, because a direct lock's scan0 points into this memory. Setting the
// size to 0 leaves decode() no rows to read from the freed buffer.
void Bitmap::discardPixels() {
    if (m_locked) return;
    m_bits.reset();
    m_page.width = m_page.height = 0;
}

// False for every position once the pixels are gone, so callers need no separate null test. The
// signs are tested before the casts, which would turn -1 into a huge unsigned value.
bool Bitmap::contains(std::int32_t x, std::int32_t y) const {
    return m_bits && x >= 0 && y >= 0 && static_cast<std::uint32_t>(x) < m_page.width &&
           static_cast<std::uint32_t>(y) < m_page.height;
}

Status Bitmap::setResolution(double dpiX, double dpiY) {
    if (!m_bits) return fail(Status::InvalidParameter, "the bitmap has no pixels");
    // Written as !(dpi > 0) so that NaN is refused along with zero and negative values; infinity
    // fails the upper bound.
    if (!(dpiX > 0) || !(dpiY > 0) || dpiX > 1e6 || dpiY > 1e6)
        return fail(Status::InvalidParameter, "resolutions must be positive");
    m_page.dpiX = dpiX;
    m_page.dpiY = dpiY;
    return Status::Ok;
}

void Bitmap::describe(const core::PageDescription& page) {
    const core::PageDescription before = m_page;
    m_page = page;
    m_page.width = before.width;
    m_page.height = before.height;
    // A resolution setResolution() would refuse is not taken either.
    m_page.dpiX = before.dpiX;
    m_page.dpiY = before.dpiY;
    // Takes both values or neither: a page stating 300 x 0 leaves both of the bitmap's earlier
    // values in place.
    setResolution(page.dpiX, page.dpiY);
    // A refused resolution is not an error here, so the status that setResolution() recorded for
    // it is cleared.
    m_lastResult = Status::Ok;
}

Status Bitmap::getPixel(std::int32_t x, std::int32_t y, std::uint32_t& argb) {
    if (!contains(x, y)) return fail(Status::InvalidParameter, "the pixel is outside the bitmap");
    if (m_locked) return fail(Status::WrongState, "the bitmap is locked");
    argb = readPixel(m_format, m_bits.get() + std::size_t(y) * m_stride,
                     static_cast<std::uint32_t>(x));
    return Status::Ok;
}

Status Bitmap::setPixel(std::int32_t x, std::int32_t y, std::uint32_t argb) {
    if (!contains(x, y)) return fail(Status::InvalidParameter, "the pixel is outside the bitmap");
    if (m_locked) return fail(Status::WrongState, "the bitmap is locked");
    // From here on a drawn page can no longer simply replace the bits.
    m_untouched = false;
    writePixel(m_format, m_bits.get() + std::size_t(y) * m_stride, static_cast<std::uint32_t>(x),
               argb);
    return Status::Ok;
}

// Gives either a direct pointer into the bitmap or a converted copy that unlockBits() writes back.
// Only one lock can be held at a time, even for reading, and getPixel(), setPixel() and decode()
// are refused until it is released.
Status Bitmap::lockBits(const Rect& rect, LockMode mode, PixelFormat format, BitmapData& data) {
    if (!m_bits) return fail(Status::InvalidParameter, "the bitmap has no pixels");
    if (m_locked) return fail(Status::WrongState, "the bitmap is already locked");
    if (!isKnownFormat(format)) return fail(Status::InvalidParameter, "unknown pixel format");
    if (rect.width <= 0 || rect.height <= 0 || !contains(rect.x, rect.y) ||
        !contains(rect.x + rect.width - 1, rect.y + rect.height - 1))
        return fail(Status::InvalidParameter, "the rectangle is outside the bitmap");
    data = BitmapData{};
    data.width = static_cast<std::uint32_t>(rect.width);
    data.height = static_cast<std::uint32_t>(rect.height);
    data.format = format;
    data.rect = rect;
    data.mode = mode;
    // A 1-bit view can point into the bitmap only if its first pixel starts a byte: a rectangle at
    // x = 8 is direct, one at x = 4 goes through a copy that moves pixel 4 to the top bit of the
    // first byte.
    const bool direct = format == m_format && (format != PixelFormat::Indexed1 || rect.x % 8 == 0);
    if (direct) {
        const std::size_t bytesPerPixel = format == PixelFormat::Argb32 ? 4 : 0;
        // A direct view steps by the bitmap's full row, however narrow the rectangle is.
        data.stride = static_cast<std::int32_t>(m_stride);
        data.scan0 = m_bits.get() + std::size_t(rect.y) * m_stride +
                     (bytesPerPixel ? std::size_t(rect.x) * 4 : std::size_t(rect.x) / 8);
    } else {
        const std::size_t stride = strideFor(format, data.width);
        try {
            data.converted =
                std::make_shared<std::vector<std::uint8_t>>(stride * data.height, std::uint8_t{0});
        } catch (const std::bad_alloc&) {
            return fail(Status::OutOfMemory, "not enough memory to lock the bitmap");
        }
        data.stride = static_cast<std::int32_t>(stride);
        data.scan0 = data.converted->data();
        // A Write view starts as zeros instead of the present pixels. The whole rectangle is
        // written back on unlock, so pixels the caller leaves alone turn black; ReadWrite keeps
        // them.
        if (mode != LockMode::Write) {
            for (std::uint32_t y = 0; y < data.height; ++y) {
                const std::uint8_t* src = m_bits.get() + std::size_t(rect.y + y) * m_stride;
                std::uint8_t* dst = data.scan0 + y * stride;
                if (format == PixelFormat::Rgb24 && m_format == PixelFormat::Argb32) {
                    // The common case, the grey and 1-bit passes read this view.
                    const std::uint8_t* p = src + std::size_t(rect.x) * 4;
                    for (std::uint32_t x = 0; x < data.width; ++x, p += 4, dst += 3) {
                        dst[0] = p[0];
                        dst[1] = p[1];
                        dst[2] = p[2];
                    }
                    continue;
                }
                for (std::uint32_t x = 0; x < data.width; ++x)
                    writePixel(format, dst, x,
                               readPixel(m_format, src, static_cast<std::uint32_t>(rect.x) + x));
            }
        }
    }
    // Set only after all that can fail, so a failed lock needs no unlockBits().
    m_locked = true;
    // A direct view is written behind the bitmap's back, so a lock that allows writing counts as a
    // change whether or not the caller makes one.
    if (mode != LockMode::Read) m_untouched = false;
    return Status::Ok;
}

// Direct views need no copying, as their writes are already in the bitmap. A converted view is
// written back over its rectangle unless it was locked for reading. Going through a 24-bit or
// 1-bit view loses alpha: every pixel of the rectangle in a 32-bit bitmap comes back opaque.
Status Bitmap::unlockBits(BitmapData& data) {
    if (!m_locked) return fail(Status::WrongState, "the bitmap is not locked");
    m_locked = false;
    if (data.converted && data.mode != LockMode::Read) {
        const Rect& r = data.rect;
        const auto stride = static_cast<std::size_t>(data.stride);
        for (std::uint32_t y = 0; y < data.height; ++y) {
            std::uint8_t* dst = m_bits.get() + std::size_t(r.y + y) * m_stride;
            const std::uint8_t* src = data.converted->data() + y * stride;
            for (std::uint32_t x = 0; x < data.width; ++x)
                writePixel(m_format, dst, static_cast<std::uint32_t>(r.x) + x,
                           readPixel(data.format, src, x));
        }
    }
    // Frees the copy and clears the pointer, so data no longer leads to any pixels after the
    // unlock.
    data.converted.reset();
    data.scan0 = nullptr;
    return Status::Ok;
}

// Hands out the bitmap's own memory without copying, so the scratch buffer stays unused and the
// view is valid only until the pixels are discarded or the bitmap is destroyed.
Status Bitmap::pageView(PageView& view, PixelBuffer&) {
    if (!m_bits) return fail(Status::InvalidParameter, "the bitmap has no pixels");
    static_cast<PageDescription&>(view) = m_page;
    view.opaque = view.storedFax = false; // known from the pixels alone
    view.format = m_format;
    view.bits = m_bits.get();
    view.stride = m_stride;
    return Status::Ok;
}

} // namespace imaging
