// Start-up state, limits and the helpers shared by the codecs.
#include "codec.h"
#include "core/file_kinds.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imaging {

namespace {
std::atomic<std::uint64_t> g_startedToken{0};
std::atomic<std::uint64_t> g_nextToken{1};
} // namespace

const char* statusText(Status status) {
    switch (status) {
    case Status::Ok:
        return "ok";
    case Status::GenericError:
        return "error";
    case Status::InvalidParameter:
        return "invalid parameter";
    case Status::OutOfMemory:
        return "out of memory";
    case Status::WrongState:
        return "wrong state";
    case Status::FileNotFound:
        return "file not found";
    case Status::AccessDenied:
        return "access denied";
    case Status::UnknownImageFormat:
        return "unknown image format";
    case Status::NotStarted:
        return "imaging layer not started";
    case Status::CorruptData:
        return "corrupt image data";
    case Status::TooLarge:
        return "image too large";
    case Status::Unsupported:
        return "unsupported image feature";
    case Status::Stopped:
        return "stopped";
    case Status::WriteFailed:
        return "write failed";
    }
    return "unknown status";
}

Status startup(StartupToken& token) {
    std::uint64_t expected = 0;
    const std::uint64_t value = g_nextToken.fetch_add(1);
    if (!g_startedToken.compare_exchange_strong(expected, value)) return Status::WrongState;
    token.value = value;
    return Status::Ok;
}

void shutdown(StartupToken token) {
    std::uint64_t expected = token.value;
    g_startedToken.compare_exchange_strong(expected, 0);
}

bool isStarted() {
    return g_startedToken.load() != 0;
}

Status DecodeBudget::allocateDecoded(PixelBuffer& page, std::uint32_t w, std::uint32_t h,
                                     std::string& reason) {
    const std::uint64_t bytes = std::uint64_t{w} * h * 4;
    const std::uint64_t limit = m_limits.maxDecodedBytes;
    const std::uint64_t before = m_decoded.fetch_add(bytes);
    if (bytes > limit - std::min(before, limit)) {
        m_decoded -= bytes;
        page.argb.reset();
        page.width = page.height = 0;
        reason = "decoding the " + std::to_string(w) + " x " + std::to_string(h) +
                 " pixels would take the pages decoded past the limit of " + std::to_string(limit) +
                 " bytes";
        return Status::TooLarge;
    }
    return page.allocate(w, h, reason, m_limits.maxPixels);
}

void* allocatePixelMemory(std::size_t bytes, bool zeroed) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    if (bytes < 4 * kHugePage) return zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
    if (zeroed) {
        // Fresh pages of the system are zero already: memory that is never written (a bitmap
        // whose pixels a drawn page replaces) then costs nothing.
        void* p = std::calloc(1, bytes);
        if (p == nullptr) return nullptr;
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t first = (at + kHugePage - 1) / kHugePage * kHugePage;
        const std::uintptr_t last = (at + bytes) / kHugePage * kHugePage;
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
        return p;
    }
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) return nullptr;
    ::madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

Status SinglePageSource::selectPage(std::uint32_t index, std::string& reason) {
    if (index == 0) return Status::Ok;
    reason = "the file holds a single page";
    return Status::InvalidParameter;
}

Status checkPixelLimit(std::uint32_t w, std::uint32_t h, std::uint64_t maxPixels, const char* what,
                       std::string& reason) {
    if (std::uint64_t{w} * h <= maxPixels) return Status::Ok;
    reason = std::string(what) + " of " + std::to_string(w) + " x " + std::to_string(h) +
             " pixels exceeds the size limit";
    return Status::TooLarge;
}

Status checkPixelsAgainstFile(std::uint32_t w, std::uint32_t h, std::uint64_t fileBytes,
                              std::string& reason) {
    if (std::uint64_t{w} * h / std::max<std::uint64_t>(fileBytes, 1) <= kMaxPixelsPerStoredByte)
        return Status::Ok;
    reason = "a file of " + std::to_string(fileBytes) + " bytes cannot hold the " +
             std::to_string(w) + " x " + std::to_string(h) + " pixels its header declares";
    return Status::CorruptData;
}

std::string withWriteError(std::string text, int err) {
    switch (err) {
    case ENOSPC:
    case EFBIG:
    case EIO:
    case EDQUOT:
    case EROFS:
        return text + " (" + std::strerror(err) + ")";
    default:
        return text;
    }
}

Status openInput(const std::string& path, FilePtr& file, std::string& reason, std::uint64_t* size) {
    // Opened without waiting, so a pipe without a writer cannot stall the reader; anything but a
    // regular file is refused before a byte is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        reason = std::string("cannot open the file: ") + std::strerror(err);
        return err == EACCES || err == EPERM ? Status::AccessDenied : Status::FileNotFound;
    }
    struct stat st {};
    const char* notAFile =
        ::fstat(fd, &st) != 0 ? "it cannot be examined" : core::notARegularFile(st.st_mode);
    // Reads block as usual from here on.
    if (notAFile == nullptr && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        notAFile = "it cannot be read";
    std::FILE* f = notAFile == nullptr ? ::fdopen(fd, "rb") : nullptr;
    if (f == nullptr) {
        const int err = errno;
        ::close(fd);
        reason = std::string("cannot open the file: ") +
                 (notAFile != nullptr ? notAFile : std::strerror(err));
        return notAFile != nullptr ? Status::InvalidParameter : Status::GenericError;
    }
    file.reset(f);
    if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return Status::Ok;
}

bool PixelBuffer::rowsDone(std::uint32_t rows) {
    if (progress == nullptr) return true;
    if (progress->stopped()) return false;
    // Publishing every row would cost a lock per row; every 16th is plenty.
    if (rows % 16 == 0 || rows == height) progress->publish(*this, rows);
    return true;
}

bool PixelBuffer::wanted() const {
    return progress == nullptr || !progress->stopped();
}

Status stoppedDecoding(std::string& reason) {
    reason = "decoding stopped: the page could not be written";
    return Status::GenericError;
}

RowProgress::RowProgress(std::uint32_t width, std::uint32_t height, bool clearTransparent)
    : m_width(width), m_height(height), m_clearTransparent(clearTransparent), m_blank(width, 0) {}

namespace {
void clearTransparentRows(PixelBuffer& page, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t y = from; y < to; ++y) {
        std::uint32_t* row = page.row(y);
        for (std::uint32_t x = 0; x < page.width; ++x)
            if (row[x] < 0x01000000u) row[x] = 0;
    }
}
} // namespace

void RowProgress::publish(PixelBuffer& page, std::uint32_t rows) {
    if (page.width != m_width || page.height != m_height) return;
    // Memory the decoder alone owns could be freed under the encoder's feet, and replacing the
    // memory rows came from would leave the encoder's rows behind in the old one.
    const std::shared_ptr<std::uint32_t>& shared = page.argb.get_deleter().shared();
    if (!shared || shared.get() != page.argb.get()) return;
    if (m_held && m_held.get() != shared.get()) return;
    rows = std::min(rows, m_height);
    // Only the decoding thread moves m_ready and m_held, so it may read them without the lock.
    if (m_clearTransparent && rows > m_ready) clearTransparentRows(page, m_ready, rows);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_held) m_held = shared;
        m_base = m_held.get();
        m_ready = rows;
    }
    m_changed.notify_all();
}

void RowProgress::finish(PixelBuffer& page, bool ok) {
    const bool whole = ok && page.width == m_width && page.height == m_height && page.argb;
    // Rows published from other memory were cleared there, not in this page.
    const std::uint32_t cleared = page.argb.get() == m_base ? m_ready : 0;
    if (whole && m_clearTransparent) clearTransparentRows(page, cleared, m_height);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (whole) {
            m_base = page.argb.get();
            m_ready = m_height;
        } else {
            m_failed = true;
        }
        m_finished = true;
    }
    m_changed.notify_all();
}

bool RowProgress::stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    return !m_finished;
}

const std::uint32_t* RowProgress::waitRow(std::uint32_t y) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_failed || m_ready > y; });
    if (m_failed || y >= m_height) return m_blank.data();
    return m_base + std::size_t{y} * m_width;
}

Status PixelBuffer::allocate(std::uint32_t w, std::uint32_t h, std::string& reason,
                             std::uint64_t maxPixels) {
    argb.reset();
    width = height = 0;
    warning.clear();
    if (w == 0 || h == 0) {
        reason = "the image has no pixels";
        return Status::CorruptData;
    }
    if (const Status s = checkPixelLimit(w, h, maxPixels, "the image", reason); s != Status::Ok)
        return s;
    const std::uint64_t pixels = std::uint64_t{w} * h;
    auto* memory = static_cast<std::uint32_t*>(allocatePixelMemory(pixels * 4, /*zeroed=*/false));
    try {
        if (memory != nullptr && progress != nullptr)
            argb = decltype(argb)(
                memory, PixelRelease(std::shared_ptr<std::uint32_t>(memory, FreeDeleter{})));
        else
            argb.reset(memory);
    } catch (const std::bad_alloc&) {
        memory = nullptr; // freed by the shared pointer that could not be made
    }
    if (memory == nullptr) {
        reason =
            "not enough memory for " + std::to_string(w) + " x " + std::to_string(h) + " pixels";
        return Status::OutOfMemory;
    }
    width = w;
    height = h;
    return Status::Ok;
}

bool isOpaque(const PageView& page) {
    if (page.format != PixelFormat::Argb32 || page.opaque) return true;
    for (std::uint32_t y = 0; y < page.height && !page.stopped; ++y) {
        const std::uint32_t* row = page.lookRow(y);
        std::uint32_t all = 0xFF000000u;
        for (std::uint32_t x = 0; x < page.width; ++x)
            all &= row[x];
        if (all < 0xFF000000u) return false;
    }
    return true;
}

namespace {

constexpr bool greyPixel(std::uint32_t v) {
    return ((v >> 16 ^ v) & 0xFF) == 0 && ((v >> 8 ^ v) & 0xFF) == 0;
}

template <class Seen>
bool everyPixelGrey(const PageView& page, Seen seen) {
    if (page.format != PixelFormat::Argb32) return false;
    for (std::uint32_t y = 0; y < page.height; ++y) {
        const std::uint32_t* row = page.lookRow(y);
        for (std::uint32_t x = 0; x < page.width; ++x)
            if (!greyPixel(seen(row[x]))) return false;
        if (page.stopped) return false; // the encoder stops too
    }
    return true;
}

} // namespace

bool isGrey(const PageView& page) {
    return everyPixelGrey(page, [](std::uint32_t v) { return v; });
}

bool isGreyOver(const PageView& page, std::uint32_t background) {
    return everyPixelGrey(page, [background](std::uint32_t v) {
        return v >= 0xFF000000u ? v : overBackground(v, background);
    });
}

const std::uint32_t* opaqueRow(const PageView& page, std::uint32_t y, std::uint32_t background,
                               std::uint32_t* scratch) {
    const std::uint32_t* row = page.argbRow(y);
    if (page.opaque) return row;
    std::uint32_t all = 0xFF000000u;
    for (std::uint32_t x = 0; x < page.width; ++x)
        all &= row[x];
    if (all >= 0xFF000000u) return row;
    for (std::uint32_t x = 0; x < page.width; ++x)
        scratch[x] = overBackground(row[x], background);
    return scratch;
}

} // namespace imaging

namespace imaging {

Status applyOrientation(PixelBuffer& page, int orientation, std::string& reason,
                        std::uint64_t maxPixels) {
    if (orientation <= 1 || orientation > 8) return Status::Ok;
    const std::uint32_t w = page.width;
    const std::uint32_t h = page.height;
    if (orientation <= 4) {
        // Flips stay within the buffer.
        const bool mirror = orientation == 2 || orientation == 3;
        const bool upsideDown = orientation == 3 || orientation == 4;
        if (mirror)
            for (std::uint32_t y = 0; y < h; ++y)
                std::reverse(page.row(y), page.row(y) + w);
        if (upsideDown)
            for (std::uint32_t y = 0; y < h / 2; ++y)
                std::swap_ranges(page.row(y), page.row(y) + w, page.row(h - 1 - y));
        return Status::Ok;
    }
    // 5..8: row r of the stored picture becomes a column of the upright one.
    PixelBuffer out;
    const Status s = out.allocate(h, w, reason, maxPixels);
    if (s != Status::Ok) return s;
    out.dpiX = page.dpiY;
    out.dpiY = page.dpiX;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint32_t* in = page.row(y);
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint32_t ox = 0, oy = 0;
            switch (orientation) {
            case 5:
                ox = y, oy = x;
                break; // left-top: transpose
            case 6:
                ox = h - 1 - y, oy = x;
                break; // right-top: rotate 90 clockwise
            case 7:
                ox = h - 1 - y, oy = w - 1 - x;
                break; // right-bottom: transverse
            case 8:
                ox = y, oy = w - 1 - x;
                break; // left-bottom: rotate 90 anticlockwise
            }
            out.row(oy)[ox] = in[x];
        }
    }
    page = std::move(out);
    return Status::Ok;
}

} // namespace imaging
