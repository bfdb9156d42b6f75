/*
 * Writes go to a temporary file beside the target, and the target name changes only when commit()
 * renames that file over it. create() must come first, then writes through stream(), then
 * commit(); discard() drops whatever is still pending. The first failure is kept in shared state,
 * so one recorded before the rename stops it.
 */
#include "files/output_file.h"

#include "files/file_kinds.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

// Keeps only the first failure, since later ones usually follow from it. An err of 0 becomes EIO,
// so a recorded failure has a nonzero errno.
bool OutputFile::fail(Step step, int err) {
    if (m_step == Step::None) {
        m_step = step;
        m_errno = err != 0 ? err : EIO;
        m_why = std::strerror(m_errno);
    }
    return false;
}

void OutputFile::discard() noexcept {
    if (m_stream != nullptr) {
        std::fclose(m_stream);
        m_stream = nullptr;
        // fclose has closed the descriptor too, so forgetting it here prevents a second close
        // below.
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

bool OutputFile::create(const std::string& target) {
    discard();
    m_errno = 0;
    m_step = Step::None;
    m_why.clear();
    if (std::string why; !replaceableTarget(target, m_target, why)) {
        m_step = Step::Target;
        m_errno = EINVAL;
        m_why = why;
        return false;
    }
    // The same directory keeps both names on one file system, which rename needs.
    m_tempPath = m_target + ".XXXXXX";
    m_fd = ::mkstemp(m_tempPath.data());
    if (m_fd < 0) {
        // No file was made, so discard() must find nothing to unlink.
        m_tempPath.clear();
        return fail(Step::Create, errno);
    }
    m_registered = TemporaryPath(m_tempPath);
    // mkstemp makes the file private; give it the permissions a newly created file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(m_fd, 0666 & ~mask);
    return true;
}

std::FILE* OutputFile::stream() {
    if (m_stream == nullptr && m_fd >= 0) m_stream = ::fdopen(m_fd, "wb");
    return m_stream;
}

bool OutputFile::commit() {
    if (m_tempPath.empty()) return fail(Step::Write, EBADF);
    if (m_stream != nullptr && (std::fflush(m_stream) != 0 || std::ferror(m_stream)))
        fail(Step::Write, errno);
    // Replacing an existing file: make the new contents durable before the old ones go.
    struct stat st {};
    // A target that does not exist yet skips the sync; EINVAL means the descriptor does not
    // support syncing and is tolerated.
    if (m_step == Step::None && ::stat(m_target.c_str(), &st) == 0 && ::fsync(m_fd) != 0 &&
        errno != EINVAL)
        fail(Step::Write, errno);
    const int closed = m_stream != nullptr ? std::fclose(m_stream) : ::close(m_fd);
    if (closed != 0) fail(Step::Write, errno);
    m_stream = nullptr;
    m_fd = -1;
    if (m_step == Step::None && ::rename(m_tempPath.c_str(), m_target.c_str()) != 0)
        fail(Step::Rename, errno);
    if (m_step != Step::None) {
        discard();
        return false;
    }
    m_tempPath.clear();
    m_registered.release();
    return true;
}

} // namespace files
