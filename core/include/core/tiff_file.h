// How every part of the program opens a TIFF file: libtiff's messages go to handlers of the
// handle's own (never to stderr, never through libtiff's process-wide handlers), and no single
// allocation of libtiff's may pass one cap, whatever the tags claim.
#pragma once

#include <memory>
#include <string>
#include <tiffio.h>

namespace core {

// The largest buffer libtiff may allocate for one handle: a strip, a tile, a row.
constexpr tmsize_t kTiffMaxSingleAlloc = tmsize_t{1} << 30;

struct TiffCloser {
    void operator()(TIFF* tif) const noexcept { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Opens path in mode ("r", "rm", "w", ...), or the open descriptor fd under that name when fd
// is not -1 (libtiff then closes it with the handle). onError and onWarning receive user and
// must return 1. Null when libtiff refuses; onError has then been told why.
TIFF* openTiff(const std::string& path, const char* mode, int fd, TIFFErrorHandlerExtR onError,
               TIFFErrorHandlerExtR onWarning, void* user);

} // namespace core
