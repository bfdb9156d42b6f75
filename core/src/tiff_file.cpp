/*
 * Opens TIFF files through libtiff with handlers of their own for each file, and checks that the
 * file holds all the data its directory promises. recordTiffError and recordTiffWarning gather
 * what libtiff reports in the TiffMessages given to openTiff, which must therefore outlive the
 * returned handle. strileBeyondFile works on an open handle and reads offsets and byte counts, not
 * image data.
 */
#include "core/tiff_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace core {

namespace {

std::string formatted(const char* fmt, va_list ap) {
    // A longer message is cut to 511 characters and the closing zero.
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    return text;
}

// A message as one line, after its module when it names one.
std::string withModule(const char* module, const std::string& text) {
    return module != nullptr && *module != '\0' ? std::string(module) + ": " + text : text;
}

} // namespace

int recordTiffError(TIFF*, void* messages, const char* module, const char* fmt, va_list ap) {
    // Saved first, since formatting the message may change errno.
    const int systemError = errno;
    if (messages == nullptr) return 1;
    auto& m = *static_cast<TiffMessages*>(messages);
    m.lastErrno = systemError;
    ++m.count;
    m.lastError = withModule(module, formatted(fmt, ap));
    return 1;
}

int recordTiffWarning(TIFF*, void* messages, const char* module, const char* fmt, va_list ap) {
    if (messages == nullptr) return 1;
    auto& m = *static_cast<TiffMessages*>(messages);
    // Counts every warning, including those dropped below as surplus, unknown fields or repeats.
    ++m.count;
    if (m.warnings.size() >= 8) return 1;
    const std::string text = formatted(fmt, ap);
    // Leaving out the first letter matches both "Unknown field" and "unknown field".
    if (text.find("nknown field") != std::string::npos) return 1;
    std::string line = withModule(module, text);
    if (std::find(m.warnings.begin(), m.warnings.end(), line) == m.warnings.end())
        m.warnings.push_back(std::move(line));
    return 1;
}

TIFF* openTiff(const std::string& path, const char* mode, int fd, TIFFErrorHandlerExtR onError,
               TIFFErrorHandlerExtR onWarning, void* user) {
    // libtiff takes what it needs from the options while opening, so they can be freed on return.
    std::unique_ptr<TIFFOpenOptions, CDeleter<TIFFOpenOptionsFree>> opts{TIFFOpenOptionsAlloc()};
    if (!opts) return nullptr;
    // A handler that returns 1 keeps the message from libtiff's process-wide handlers, whose
    // default prints to stderr.
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), onError, user);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), onWarning, user);
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), kTiffMaxSingleAlloc);
    // A negative fd means opening by path; otherwise the path only names the file in messages.
    return fd >= 0 ? TIFFFdOpenExt(fd, path.c_str(), mode, opts.get())
                   : TIFFOpenExt(path.c_str(), mode, opts.get());
}

TIFF* openTiff(const std::string& path, const char* mode, int fd, TiffMessages& messages) {
    return openTiff(path, mode, fd, recordTiffError, recordTiffWarning, &messages);
}

std::string strileBeyondFile(TIFF* tif) {
    const TIFFSizeProc sizeOf = TIFFGetSizeProc(tif);
    if (sizeOf == nullptr) return {};
    const std::uint64_t fileSize = sizeOf(TIFFClientdata(tif));
    const bool tiled = TIFFIsTiled(tif) != 0;
    const std::uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t offset = TIFFGetStrileOffset(tif, i);
        const std::uint64_t bytes = TIFFGetStrileByteCount(tif, i);
        // Written without offset + bytes, which could wrap. In a file of 1000 bytes, 200 bytes at
        // 900 fail, and 100 are reported as there.
        if (offset <= fileSize && bytes <= fileSize - offset) continue;
        const std::uint64_t there = offset < fileSize ? fileSize - offset : 0;
        return std::string(tiled ? "tile " : "strip ") + std::to_string(i + 1) +
               " runs past the end of the file (its byte count says " + std::to_string(bytes) +
               " bytes; " + std::to_string(there) + " are there)";
    }
    return {};
}

} // namespace core
