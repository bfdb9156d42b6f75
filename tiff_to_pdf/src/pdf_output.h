// PdfOutput: the PDF file being written. Bytes go to an output file beside the target through a
// buffer that counts every byte, so object offsets are known as they are written. commit()
// renames the finished file over the target; until then, and on every failure, the target is
// untouched, and the destructor removes what was written.
#pragma once

#include "core/output_file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tiff_to_pdf {

class PdfOutput {
  public:
    PdfOutput() = default;
    PdfOutput(const PdfOutput&) = delete;
    PdfOutput& operator=(const PdfOutput&) = delete;

    // Creates the temporary file beside target. False when it cannot be made (error() says why).
    bool create(const std::string& target);

    void write(const void* data, size_t size);
    void write(std::string_view text) { write(text.data(), text.size()); }

    // Overwrites size bytes written earlier, from offset on (an offset from position()).
    void patch(uint64_t offset, const void* data, size_t size);

    // Offset of the next byte to be written, from the start of the file.
    uint64_t position() const { return m_position; }
    // True once any write has failed; later writes are dropped.
    bool failed() const { return m_errno != 0; }
    const std::string& error() const { return m_error; }

    // Flushes and closes the file, then renames it over the target. False on any failure,
    // after which nothing is left at the temporary name.
    bool commit();

  private:
    void flushBuffer();
    void fail(int err, const char* what);

    core::OutputFile m_file;
    std::vector<unsigned char> m_buffer;
    size_t m_used = 0;
    uint64_t m_position = 0;
    int m_errno = 0;
    std::string m_error;
};

} // namespace tiff_to_pdf
