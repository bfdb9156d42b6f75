// Start-up state, limits and the helpers shared by the codecs.
#include "codec.h"

#include <atomic>
#include <new>

namespace imaging {

namespace {
std::atomic<std::uint64_t> g_startedToken{0};
std::atomic<std::uint64_t> g_nextToken{1};
std::atomic<std::uint64_t> g_pixelLimit{std::uint64_t{1} << 30};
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

void setPixelLimit(std::uint64_t pixels) {
    g_pixelLimit = pixels;
}

std::uint64_t pixelLimit() {
    return g_pixelLimit.load();
}

Status PixelBuffer::allocate(std::uint32_t w, std::uint32_t h, std::string& reason) {
    argb.reset();
    width = height = 0;
    if (w == 0 || h == 0) {
        reason = "the image has no pixels";
        return Status::CorruptData;
    }
    const std::uint64_t pixels = std::uint64_t{w} * h;
    if (pixels > pixelLimit()) {
        reason = "the image of " + std::to_string(w) + " x " + std::to_string(h) +
                 " pixels exceeds the size limit";
        return Status::TooLarge;
    }
    argb.reset(new (std::nothrow) std::uint32_t[pixels]);
    if (!argb) {
        reason =
            "not enough memory for " + std::to_string(w) + " x " + std::to_string(h) + " pixels";
        return Status::OutOfMemory;
    }
    width = w;
    height = h;
    return Status::Ok;
}

bool isOpaque(const PageView& page) {
    if (page.format != PixelFormat::Argb32) return true;
    for (std::uint32_t y = 0; y < page.height; ++y) {
        const std::uint32_t* row = page.argbRow(y);
        std::uint32_t all = 0xFF000000u;
        for (std::uint32_t x = 0; x < page.width; ++x)
            all &= row[x];
        if (all < 0xFF000000u) return false;
    }
    return true;
}

} // namespace imaging
