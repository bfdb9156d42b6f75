#include "output_file.h"

#include "tiff_to_pdf/file_kinds.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imaging {

Status statusFromErrno(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return Status::FileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return Status::AccessDenied;
    case ENOMEM:
        return Status::OutOfMemory;
    default:
        return Status::WriteFailed;
    }
}

OutputFile::~OutputFile() {
    discard();
}

void OutputFile::discard() noexcept {
    if (m_stream != nullptr) {
        std::fclose(m_stream);
        m_stream = nullptr;
        m_fd = -1;
    }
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

Status OutputFile::create(const std::string& target, std::string& reason) {
    discard();
    if (target.empty()) {
        reason = "no output file name";
        return Status::InvalidParameter;
    }
    if (std::string why; !tiff_to_pdf::replaceableTarget(target, m_target, why)) {
        reason = "cannot create " + target + ": " + why;
        return Status::InvalidParameter;
    }
    m_tempPath = m_target + ".XXXXXX";
    m_fd = ::mkstemp(m_tempPath.data());
    if (m_fd < 0) {
        const int err = errno;
        m_tempPath.clear();
        m_registered.release();
        reason = "cannot create " + target + ": " + std::strerror(err);
        return statusFromErrno(err);
    }
    m_registered = tiff_to_pdf::TemporaryPath(m_tempPath);
    // mkstemp makes the file private; give it the permissions a newly created file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(m_fd, 0666 & ~mask);
    return Status::Ok;
}

std::FILE* OutputFile::stream() {
    if (m_stream == nullptr && m_fd >= 0) m_stream = ::fdopen(m_fd, "wb");
    return m_stream;
}

Status OutputFile::commit(std::string& reason) {
    if (m_tempPath.empty()) {
        reason = "the output file is not open";
        return Status::WrongState;
    }
    int err = 0;
    if (m_stream != nullptr) {
        if (std::fflush(m_stream) != 0 || std::ferror(m_stream)) err = errno != 0 ? errno : EIO;
    }
    // Replacing an existing file: make the new contents durable before the old ones go.
    struct stat st {};
    if (err == 0 && ::stat(m_target.c_str(), &st) == 0 && ::fsync(m_fd) != 0 && errno != EINVAL)
        err = errno;
    const int closed = m_stream != nullptr ? std::fclose(m_stream) : ::close(m_fd);
    if (closed != 0 && err == 0) err = errno != 0 ? errno : EIO;
    m_stream = nullptr;
    m_fd = -1;
    if (err == 0 && ::rename(m_tempPath.c_str(), m_target.c_str()) != 0) err = errno;
    if (err != 0) {
        reason = "cannot write " + m_target + ": " + std::strerror(err);
        discard();
        return err == ENOSPC || err == EIO || err == EFBIG ? Status::WriteFailed
                                                           : statusFromErrno(err);
    }
    m_tempPath.clear();
    m_registered.release();
    return Status::Ok;
}

} // namespace imaging
