#include "decode_target.h"

#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace fuzz {

std::string writeInput(const std::uint8_t* data, std::size_t size, const char* suffix) {
    static const std::string path = (std::filesystem::temp_directory_path() /
                                     ("quorilan-fuzz-" + std::to_string(::getpid()) + suffix))
                                        .string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return path;
}

} // namespace fuzz
