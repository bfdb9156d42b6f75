/*
 * Makes temporary directories and files that are removed with their owner, and words the message
 * for a full temporary folder. Each path is also registered as a TemporaryPath, so that a stop
 * signal can remove it when the handler of removeTemporariesOnStop is installed. create() comes
 * first; the other calls work on the path it stored.
 */
#include "core/temporary_directory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace core {

namespace fs = std::filesystem;

bool temporaryFolder(std::string& folder, std::string& message) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) {
        message = "no temporary directory: " + ec.message();
        return false;
    }
    folder = base.string();
    return true;
}

std::string temporaryFolderFull(int err) {
    // An empty result tells the caller that the error was not one of space or quota.
    if (err != ENOSPC && err != EDQUOT) return {};
    std::string folder, unused;
    if (!temporaryFolder(folder, unused)) folder = "/tmp";
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    return "the temporary folder " + (ec ? folder : real.string()) + " is full (" +
           std::strerror(err) + ")";
}

TemporaryDirectory::~TemporaryDirectory() {
    m_file.release();
    m_registered.release();
    // The path is empty when create() failed or was not called, and then nothing is deleted.
    if (!m_path.empty()) {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
}

bool TemporaryDirectory::create(const std::string& prefix, std::string& message) {
    std::string base;
    if (!temporaryFolder(base, message)) return false;
    std::string pattern = (fs::path(base) / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        // errno is passed on at once, before another call can change it.
        message = temporaryFolderFull(errno);
        m_full = !message.empty();
        if (!m_full) message = "cannot create a temporary directory in " + base;
        return false;
    }
    m_path = pattern;
    m_registered = TemporaryPath(m_path, /*directory=*/true);
    return true;
}

// Only builds and registers the name; the caller makes the file. A further call registers the new
// name in place of the last.
std::string TemporaryDirectory::file(const std::string& name) {
    std::string path = m_path + "/" + name;
    m_file = TemporaryPath(path);
    return path;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : m_path(std::exchange(other.m_path, {})), m_fd(std::exchange(other.m_fd, -1)),
      m_registered(std::move(other.m_registered)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed and deleted first, or its descriptor would leak.
        remove();
        m_path = std::exchange(other.m_path, {});
        m_fd = std::exchange(other.m_fd, -1);
        m_registered = std::move(other.m_registered);
    }
    return *this;
}

bool TemporaryFile::create(const std::string& prefix) {
    remove();
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    // Without a usable $TMPDIR the file still has a place to go.
    std::string name = ((ec ? fs::path("/tmp") : dir) / (prefix + "XXXXXX")).string();
    m_fd = ::mkstemp(name.data());
    if (m_fd < 0) return false;
    m_path = std::move(name);
    m_registered = TemporaryPath(m_path);
    return true;
}

// The caller must now close the descriptor, while the path stays here and remove() still deletes
// the file.
int TemporaryFile::releaseFd() noexcept {
    return std::exchange(m_fd, -1);
}

// Each member is reset, so a second call does nothing.
void TemporaryFile::remove() noexcept {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (!m_path.empty()) ::unlink(m_path.c_str());
    m_path.clear();
    m_registered.release();
}

} // namespace core
