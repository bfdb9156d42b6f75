// Reading a whole-number command-line value.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// A count of at least 1, written in decimal; false for anything else.
inline bool parseCount(const char* text, std::uint64_t& value) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v == 0) return false;
    value = v;
    return true;
}
