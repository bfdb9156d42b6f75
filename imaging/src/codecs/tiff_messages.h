// How the TIFF reader and writer open files through libtiff, and what libtiff said about them.
#pragma once

#include "codec.h"
#include "core/tiff_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <tiffio.h>

namespace imaging {

using core::TiffPtr;

// Collects libtiff's messages per handle, so nothing reaches stderr and the last error can be
// quoted in a reason.
struct Diagnostics {
    std::string lastError;
    int lastErrno = 0; // errno when libtiff reported it: what a failed write met

    // The last error, with the system's reason when a write met a full disk or the like.
    std::string why() const { return withWriteError(lastError, lastErrno); }
};

inline int onTiffError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    const int err = errno;
    if (user == nullptr) return 1;
    static_cast<Diagnostics*>(user)->lastErrno = err;
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    auto* diag = static_cast<Diagnostics*>(user);
    diag->lastError = module != nullptr && *module != '\0' ? std::string(module) + ": " + text
                                                           : std::string(text);
    return 1;
}

inline int onTiffWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

inline TiffPtr openTiffFile(const std::string& path, const char* mode, Diagnostics& diag,
                            int fd = -1) {
    return TiffPtr(core::openTiff(path, mode, fd, onTiffError, onTiffWarning, &diag));
}

} // namespace imaging
