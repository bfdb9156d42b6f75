/*
 * Gathers the bytes of the PDF in a buffer and hands them to the output file each time the buffer
 * fills. create() has to succeed before anything is written; write() and patch() then work on the
 * same buffer and position, and commit() flushes the rest before it finishes the file. The first
 * error is kept in m_errno, and from then on writes and patches do nothing, so a caller may write
 * a whole document and look at the outcome once, at commit().
 */
#include "pdf_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tiff_to_pdf {

namespace {
constexpr size_t kBufferSize = 1 << 18;
}

void PdfOutput::fail(int err, const char* what) {
    if (m_errno != 0) return;
    // A nonzero m_errno is what marks the output as failed, so an error without a code becomes
    // EIO.
    m_errno = err != 0 ? err : EIO;
    m_error = std::string(what) + ": " + std::strerror(m_errno);
}

bool PdfOutput::create(const std::string& target) {
    m_errno = 0;
    m_error.clear();
    if (!m_file.create(target)) {
        m_errno = m_file.error();
        m_error = "cannot create the PDF file: " + m_file.why();
        return false;
    }
    m_buffer.resize(kBufferSize);
    m_used = 0;
    m_position = 0;
    return true;
}

void PdfOutput::flushBuffer() {
    const unsigned char* p = m_buffer.data();
    size_t left = m_used;
    while (left > 0 && m_errno == 0) {
        const ssize_t n = ::write(m_file.fd(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "cannot write the PDF file");
            break;
        }
        // write() may take fewer bytes than asked, so the loop goes on with the remainder.
        p += n;
        left -= static_cast<size_t>(n);
    }
    m_used = 0;
}

void PdfOutput::write(const void* data, size_t size) {
    // Counted before the check for failure, so position() advances even when the bytes are
    // dropped.
    m_position += size;
    if (m_errno != 0 || m_file.fd() < 0) return;
    auto src = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const size_t room = m_buffer.size() - m_used;
        const size_t n = size < room ? size : room;
        std::memcpy(m_buffer.data() + m_used, src, n);
        m_used += n;
        src += n;
        size -= n;
        // Flushing as soon as the buffer is full leaves room for at least one byte on the next
        // pass.
        if (m_used == m_buffer.size()) flushBuffer();
    }
}

void PdfOutput::patch(uint64_t offset, const void* data, size_t size) {
    if (m_errno != 0 || m_file.fd() < 0 || offset + size > m_position) return;
    auto src = static_cast<const unsigned char*>(data);
    const uint64_t buffered = m_position - m_used; // where the buffer starts in the file
    // The part already in the file is written where it lies; the rest is still in the buffer.
    while (offset < buffered && size > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, buffered - offset));
        // pwrite leaves the file offset alone, so the next flush still appends at the end. With
        // the buffer starting at 262144, a patch of 8 bytes at 262140 writes 4 here and copies 4
        // to the buffer's start.
        const ssize_t done = ::pwrite(m_file.fd(), src, n, static_cast<off_t>(offset));
        if (done < 0) {
            if (errno == EINTR) continue;
            fail(errno, "cannot write the PDF file");
            return;
        }
        src += done;
        offset += static_cast<uint64_t>(done);
        size -= static_cast<size_t>(done);
    }
    if (size > 0) std::memcpy(m_buffer.data() + (offset - buffered), src, size);
}

bool PdfOutput::commit() {
    if (m_file.fd() < 0) return false;
    flushBuffer();
    if (m_errno != 0) {
        m_file.discard();
        return false;
    }
    if (m_file.commit()) return true;
    fail(m_file.error(), m_file.failedStep() == core::OutputFile::Step::Rename
                             ? "cannot replace the PDF file"
                             : "cannot write the PDF file");
    return false;
}

} // namespace tiff_to_pdf
