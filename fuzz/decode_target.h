// Shared body of the decoder fuzz targets: the bytes become a file, which is opened as the given
// format, and every page is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// A file path private to this process, rewritten with data.
std::string writeInput(const std::uint8_t* data, std::size_t size, const char* suffix);

} // namespace fuzz
