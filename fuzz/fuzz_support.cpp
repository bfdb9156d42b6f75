/*
 * Gives the fuzz targets one input file per process, truncated and refilled on each call; failing
 * to open or fill it aborts the run.
 */
#include "decode_target.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace fuzz {

namespace {

// The input file of this process, removed when the process ends normally.
struct InputFile {
    std::string path;
    ~InputFile() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

} // namespace

std::string writeInput(const std::uint8_t* data, std::size_t size, const char* suffix) {
    // Built on the first call only: later calls reuse this path, and their suffix has no effect.
    static InputFile input{(std::filesystem::temp_directory_path() /
                            ("quorilan-fuzz-" + std::to_string(::getpid()) + suffix))
                               .string()};
    const std::string& path = input.path;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return path;
}

} // namespace fuzz
