#include "core/tiff_file.h"

namespace core {

namespace {
struct OptionsDeleter {
    void operator()(TIFFOpenOptions* o) const noexcept { TIFFOpenOptionsFree(o); }
};
} // namespace

TIFF* openTiff(const std::string& path, const char* mode, int fd, TIFFErrorHandlerExtR onError,
               TIFFErrorHandlerExtR onWarning, void* user) {
    std::unique_ptr<TIFFOpenOptions, OptionsDeleter> opts{TIFFOpenOptionsAlloc()};
    if (!opts) return nullptr;
    // A handler that returns 1 keeps the message from libtiff's process-wide handlers, whose
    // default prints to stderr.
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), onError, user);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), onWarning, user);
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), kTiffMaxSingleAlloc);
    return fd >= 0 ? TIFFFdOpenExt(fd, path.c_str(), mode, opts.get())
                   : TIFFOpenExt(path.c_str(), mode, opts.get());
}

} // namespace core
