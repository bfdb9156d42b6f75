// Shared by the codec tests: a scratch folder, whole-file reads and writes, and one call that
// opens and decodes a file with a given opener.
#pragma once

#include "codec.h"
#include "support/tiff_fixtures.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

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

} // namespace codec_testing
