#include "pdf_output.h"

#include "tiff_to_pdf/file_kinds.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tiff_to_pdf {

namespace {
constexpr size_t kBufferSize = 1 << 18;
}

PdfOutput::~PdfOutput() {
    discard();
}

void PdfOutput::discard() noexcept {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_tempPath.empty()) {
        ::unlink(m_tempPath.c_str());
        m_tempPath.clear();
        m_registered.release();
    }
}

void PdfOutput::fail(int err, const char* what) {
    if (m_errno != 0) return;
    m_errno = err != 0 ? err : EIO;
    m_error = std::string(what) + ": " + std::strerror(m_errno);
}

bool PdfOutput::create(const std::string& target) {
    discard();
    if (std::string why; !replaceableTarget(target, m_target, why)) {
        m_errno = EINVAL;
        m_error = "cannot create the PDF file: " + why;
        return false;
    }
    m_tempPath = m_target + ".XXXXXX";
    m_fd = ::mkstemp(m_tempPath.data());
    if (m_fd < 0) {
        m_tempPath.clear();
        m_registered.release();
        fail(errno, "cannot create the PDF file");
        return false;
    }
    m_registered = tiff_to_pdf::TemporaryPath(m_tempPath);
    // mkstemp makes the file private; give it the permissions a newly created file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(m_fd, 0666 & ~mask);
    m_buffer.resize(kBufferSize);
    m_used = 0;
    m_position = 0;
    return true;
}

void PdfOutput::flushBuffer() {
    const unsigned char* p = m_buffer.data();
    size_t left = m_used;
    while (left > 0 && m_errno == 0) {
        const ssize_t n = ::write(m_fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "cannot write the PDF file");
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    m_used = 0;
}

void PdfOutput::write(const void* data, size_t size) {
    m_position += size;
    if (m_errno != 0 || m_fd < 0) return;
    auto src = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const size_t room = m_buffer.size() - m_used;
        const size_t n = size < room ? size : room;
        std::memcpy(m_buffer.data() + m_used, src, n);
        m_used += n;
        src += n;
        size -= n;
        if (m_used == m_buffer.size()) flushBuffer();
    }
}

bool PdfOutput::commit() {
    if (m_fd < 0) return false;
    flushBuffer();
    if (m_errno == 0 && ::fsync(m_fd) != 0 && errno != EINVAL)
        fail(errno, "cannot write the PDF file");
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0 && m_errno == 0) fail(errno, "cannot write the PDF file");
    if (m_errno == 0 && ::rename(m_tempPath.c_str(), m_target.c_str()) != 0)
        fail(errno, "cannot replace the PDF file");
    if (m_errno != 0) {
        discard();
        return false;
    }
    m_tempPath.clear();
    m_registered.release();
    return true;
}

} // namespace tiff_to_pdf
