// What the PNG reader (png_reader.cpp) and writer (png_writer.cpp) share: libpng's error and
// warning callbacks, which leave an error by longjmp to the caller's jump point, and the texts
// they keep.
#pragma once

#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <png.h>

namespace imaging::png_io {

inline constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Fixed buffers: the callbacks run inside libpng and must not allocate or throw.
struct PngErrors {
    std::jmp_buf jump;
    int systemError; // errno when the error was raised: what a failed write met
    char message[200];
    char warning[200];
    unsigned checksumErrors; // chunks read whose CRC did not match
};

inline void copyText(char (&to)[200], const char* from) {
    std::snprintf(to, sizeof to, "%s", from != nullptr ? from : "");
}

[[noreturn]] inline void onPngError(png_structp png, png_const_charp message) {
    const int systemError = errno;
    auto* e = static_cast<PngErrors*>(png_get_error_ptr(png));
    e->systemError = systemError;
    copyText(e->message, message);
    std::longjmp(e->jump, 1);
}

// Warnings (a bad ancillary chunk, an unusual colour profile) do not stop the picture; the
// last one is kept because it explains a refusal of the header that follows it.
inline void onPngWarning(png_structp png, png_const_charp message) {
    auto* e = static_cast<PngErrors*>(png_get_error_ptr(png));
    copyText(e->warning, message);
    if (message != nullptr && std::strstr(message, "CRC error") != nullptr) ++e->checksumErrors;
}

} // namespace imaging::png_io
