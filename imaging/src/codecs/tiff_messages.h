// How the TIFF reader and writer open files through libtiff, and what libtiff said about them.
#pragma once

#include "codec.h"
#include "core/tiff_file.h"

#include <string>

namespace imaging {

using core::TiffPtr;

// libtiff's messages about one handle, never on stderr; the last error can be quoted in a
// reason.
inline TiffPtr openTiffFile(const std::string& path, const char* mode, core::TiffMessages& messages,
                            int fd = -1) {
    return TiffPtr(core::openTiff(path, mode, fd, messages));
}

// The last error, with the system's reason when a write met a full disk or the like.
inline std::string lastErrorWhy(const core::TiffMessages& messages) {
    return withWriteError(messages.lastError, messages.lastErrno);
}

} // namespace imaging
