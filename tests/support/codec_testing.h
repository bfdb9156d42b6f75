// Shared by the codec and bitmap tests: scratch folders, whole-file reads and writes, one call
// that opens and decodes a file with a given opener, test pages for the encoders, and pixel
// comparisons.
#pragma once

#include "codec.h"
#include "support/tiff_fixtures.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <sstream>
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

// A fixture whose tests each get a scratch folder of their own, removed after the test.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override { m_dir = fixtures::makeTempDir(); }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    std::string m_dir;
};

// The whole file, as a string of bytes or as a byte vector; empty when it cannot be read.
template <class Bytes = std::string>
Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class Bytes>
void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

struct Decoded {
    imaging::Status openStatus = imaging::Status::Ok;
    imaging::Status status = imaging::Status::Ok; // of the open, or of the decode after it
    std::string reason;
    imaging::PageDescription info;
    std::uint32_t pageCount = 0;
    imaging::PixelBuffer pixels;
};

using Opener = std::unique_ptr<imaging::PageSource> (*)(const std::string&, imaging::Status&,
                                                        std::string&, const imaging::Limits&);

inline Decoded decodeWith(Opener open, const std::string& path) {
    Decoded d;
    auto source = open(path, d.openStatus, d.reason, imaging::Limits{});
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

using PixelFunction = std::function<std::uint32_t(std::uint32_t x, std::uint32_t y)>;

// A page of the given format and row stride (which may pad rows past their pixels) showing
// pixel(x, y). On a bilevel page white pixels are set bits and every other one is black.
inline Page pageFrom(std::uint32_t width, std::uint32_t height, imaging::PixelFormat format,
                     std::size_t stride, const PixelFunction& pixel) {
    Page p{width, height, format, stride, {}};
    p.bits.assign(stride * height, 0);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t v = pixel(x, y);
            std::uint8_t* row = &p.bits[y * stride];
            if (format == imaging::PixelFormat::Argb32)
                std::memcpy(row + 4 * std::size_t{x}, &v, 4);
            else if (v == 0xFFFFFFFFu)
                row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
    return p;
}

// An unpadded 32-bit page.
inline Page argbPage(std::uint32_t width, std::uint32_t height, const PixelFunction& pixel) {
    return pageFrom(width, height, imaging::PixelFormat::Argb32, std::size_t{width} * 4, pixel);
}

// ImageMagick's RGBA bytes as ARGB words.
inline std::vector<std::uint32_t> fromRgba(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint32_t> argb;
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
        argb.push_back(std::uint32_t{rgba[i + 3]} << 24 | rgba[i] << 16 | rgba[i + 1] << 8 |
                       rgba[i + 2]);
    return argb;
}

// The first pixel that differs from want, or an empty string when all match.
inline std::string firstMismatch(const imaging::PixelBuffer& got,
                                 const std::vector<std::uint32_t>& want) {
    if (std::size_t{got.width} * got.height != want.size()) return "wrong pixel count";
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (got.argb[i] == want[i]) continue;
        std::ostringstream s;
        s << "pixel (" << i % got.width << ", " << i / got.width << ") is 0x" << std::hex
          << got.argb[i] << ", expected 0x" << want[i];
        return s.str();
    }
    return {};
}

} // namespace codec_testing
