#include "core/output_file.h"

#include "core/file_kinds.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace core {

namespace {
// What mkstemp makes of it: ".quorilan-" and six random characters.
constexpr const char* kTemporaryName = ".quorilan-XXXXXX";
} // namespace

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
    std::string why;
    const TargetKind kind = outputTarget(target, m_target, why);
    if (kind == TargetKind::Refused) {
        m_step = Step::Target;
        m_errno = EINVAL;
        m_why = why;
        return false;
    }
    m_intoStream = kind == TargetKind::Stream;
    struct stat old {};
    m_replaces = !m_intoStream && ::stat(m_target.c_str(), &old) == 0;
    // Replacing a file this process may not write would surprise its owner.
    if ((m_replaces || m_intoStream) &&
        ::faccessat(AT_FDCWD, m_target.c_str(), W_OK, AT_EACCESS) != 0) {
        const int err = errno;
        m_step = Step::Target;
        m_errno = err;
        m_why = std::strerror(err);
        return false;
    }
    if (m_intoStream) {
        // The writers may seek, which a device or a pipe cannot: the output is made in a
        // private file of the temporary folder and copied in when complete.
        std::error_code ec;
        const auto dir = std::filesystem::temp_directory_path(ec);
        m_tempPath = ((ec ? std::filesystem::path("/tmp") : dir) / "quorilan-out-XXXXXX").string();
    } else {
        // Beside the target, so that the rename stays on its file system; a short name of its
        // own (hidden while it is written), since the target's name may already be as long as
        // a name can be.
        const std::filesystem::path folder = std::filesystem::path(m_target).parent_path();
        m_tempPath = (folder / kTemporaryName).string();
    }
    m_fd = ::mkstemp(m_tempPath.data());
    if (m_fd < 0) {
        m_tempPath.clear();
        return fail(Step::Create, errno);
    }
    m_registered = TemporaryPath(m_tempPath);
    if (m_replaces) {
        // The new file is the old one with new contents: same permissions, and same owner and
        // group where the process may set them.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
            (void)!::fchown(m_fd, old.st_uid, old.st_gid);
        ::fchmod(m_fd, old.st_mode & 07777);
    } else if (!m_intoStream) {
        // mkstemp makes the file private; give it the permissions a new file would get.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(m_fd, 0666 & ~mask);
    }
    return true;
}

bool OutputFile::copyIntoTarget() {
    const int out = ::open(m_target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (out < 0) return fail(Step::Write, errno);
    const int in = ::open(m_tempPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        fail(Step::Write, errno);
        ::close(out);
        return false;
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(Step::Write, errno);
            break;
        }
        for (ssize_t done = 0; done < n && m_step == Step::None;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno != EINTR) fail(Step::Write, errno);
            if (w > 0) done += w;
        }
        if (m_step != Step::None) break;
    }
    ::close(in);
    if (::close(out) != 0 && m_step == Step::None) fail(Step::Write, errno);
    return m_step == Step::None;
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
    if (m_step == Step::None && m_replaces && ::fsync(m_fd) != 0 && errno != EINVAL)
        fail(Step::Write, errno);
    const int closed = m_stream != nullptr ? std::fclose(m_stream) : ::close(m_fd);
    if (closed != 0) fail(Step::Write, errno);
    m_stream = nullptr;
    m_fd = -1;
    if (m_intoStream) {
        const bool copied = m_step == Step::None && copyIntoTarget();
        discard();
        return copied;
    }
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

} // namespace core
