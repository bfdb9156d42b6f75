// How every part of the program opens a TIFF file: libtiff's messages go to handlers of the
// handle's own (never to stderr, never through libtiff's process-wide handlers), and no single
// allocation of libtiff's may pass one cap, whatever the tags claim.
#pragma once

#include "core/c_deleter.h"

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <tiffio.h>
#include <vector>

namespace core {

// The largest buffer libtiff may allocate for one handle: a strip, a tile, a row.
constexpr tmsize_t kTiffMaxSingleAlloc = tmsize_t{1} << 30;

using TiffPtr = std::unique_ptr<TIFF, CDeleter<TIFFClose>>;

// Opens path in mode ("r", "rm", "w", ...), or the open descriptor fd under that name when fd
// is not -1 (libtiff then closes it with the handle). onError and onWarning receive user and
// must return 1. Null when libtiff refuses; onError has then been told why.
TIFF* openTiff(const std::string& path, const char* mode, int fd, TIFFErrorHandlerExtR onError,
               TIFFErrorHandlerExtR onWarning, void* user);

// What libtiff has said about one handle, so that nothing reaches stderr and a reason can
// quote it.
struct TiffMessages {
    // The last error, "module: text".
    std::string lastError;
    // errno when libtiff reported the last error: what a failed read or write met.
    int lastErrno = 0;
    // Errors and warnings reported so far.
    std::uint64_t count = 0;
    // What libtiff had to guess or mend ("Photometric tag is missing, assuming ...", a bogus
    // StripByteCounts recomputed): distinct lines, at most 8. Tags it does not know are left
    // out, since a reader simply does not use them. The owner clears it where it wants.
    std::vector<std::string> warnings;
};

// Handlers that record into the TiffMessages passed as their user pointer (a null pointer
// records nothing). Both return 1, which keeps the message from libtiff's process-wide
// handlers.
int recordTiffError(TIFF*, void* messages, const char* module, const char* fmt, va_list ap);
int recordTiffWarning(TIFF*, void* messages, const char* module, const char* fmt, va_list ap);

// openTiff with libtiff's messages recorded in messages, which must outlive the handle.
TIFF* openTiff(const std::string& path, const char* mode, int fd, TiffMessages& messages);

// The first strip or tile of the current page whose data, as its offset and byte count state
// it, runs past the end of the file: "strip 4 runs past the end of the file (its byte count
// says 4294967040 bytes; 1024 are there)". Empty when every one lies within the file. libtiff
// reads such a strip as far as the file goes, or refuses it, depending on the route; either
// way the file is damaged and a reader should say so.
std::string strileBeyondFile(TIFF* tif);

} // namespace core
