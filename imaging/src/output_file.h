// OutputFile: a file written beside its target under a unique temporary name and renamed over
// the target only when complete, so a failure never leaves a partial file and never destroys an
// earlier file of that name.
#pragma once

#include "imaging/imaging.h"
#include "tiff_to_pdf/temporary_files.h"

#include <cstdio>
#include <string>

namespace imaging {

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    Status create(const std::string& target, std::string& reason);
    // The temporary file, for writers that open it by name.
    const std::string& tempPath() const { return m_tempPath; }
    // A buffered stream on the temporary file; null when it cannot be made.
    std::FILE* stream();

    // Flushes and closes the file and renames it over the target. Any write error seen on the
    // stream, or in the close, fails the commit and removes the temporary file.
    Status commit(std::string& reason);
    // Removes the temporary file; the target is untouched.
    void discard() noexcept;

  private:
    std::string m_target;
    std::string m_tempPath;
    tiff_to_pdf::TemporaryPath m_registered; // removed by a stopping signal while it exists
    int m_fd = -1;
    std::FILE* m_stream = nullptr;
};

// Status for a failed file operation with errno err.
Status statusFromErrno(int err);

} // namespace imaging
