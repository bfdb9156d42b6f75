// Shared by the codec tests: a scratch folder, whole-file reads and writes, and one call that
// opens and decodes a file with a given opener.
#pragma once

#include "codec.h"
#include "support/tiff_fixtures.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace imaging {
// Statuses by name in failure messages.
inline void PrintTo(Status s, std::ostream* os) {
    *os << statusText(s);
}
} // namespace imaging

namespace codec_testing {

struct TempDir {
    std::string path = fixtures::makeTempDir();
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const char* name) const { return path + "/" + name; }
};

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Decoded {
    imaging::Status openStatus = imaging::Status::Ok;
    imaging::Status status = imaging::Status::Ok; // of the open, or of the decode after it
    std::string reason;
    imaging::PageInfo info;
    std::uint32_t pageCount = 0;
    imaging::PixelBuffer pixels;
};

using Opener = std::unique_ptr<imaging::PageSource> (*)(const std::string&, imaging::Status&,
                                                        std::string&);

inline Decoded decodeWith(Opener open, const std::string& path) {
    Decoded d;
    auto source = open(path, d.openStatus, d.reason);
    d.status = d.openStatus;
    if (!source) return d;
    d.info = source->info();
    d.pageCount = source->pageCount();
    d.status = source->decode(d.pixels, d.reason);
    return d;
}

// A page for the encoders, owning its bits.
struct Page {
    std::uint32_t width = 0, height = 0;
    imaging::PixelFormat format = imaging::PixelFormat::Argb32;
    std::size_t stride = 0;
    std::vector<std::uint8_t> bits;
    double dpiX = 96, dpiY = 96;

    imaging::PageView view() const {
        imaging::PageView v;
        v.width = width;
        v.height = height;
        v.format = format;
        v.bits = bits.data();
        v.stride = stride;
        v.dpiX = dpiX;
        v.dpiY = dpiY;
        return v;
    }
    std::uint32_t argb(std::uint32_t x, std::uint32_t y) const {
        if (format == imaging::PixelFormat::Indexed1)
            return (bits[y * stride + x / 8] >> (7 - x % 8) & 1) ? 0xFFFFFFFFu : 0xFF000000u;
        std::uint32_t v;
        std::memcpy(&v, &bits[y * stride + 4 * std::size_t{x}], 4);
        return v;
    }
    std::vector<std::uint32_t> pixels() const {
        std::vector<std::uint32_t> all;
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x)
                all.push_back(argb(x, y));
        return all;
    }
};

} // namespace codec_testing
