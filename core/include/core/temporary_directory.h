// Private temporary places in the system's temporary folder ($TMPDIR, else /tmp), registered
// with the temporary paths while they exist and removed when their owner goes, whatever the
// outcome.
#pragma once

#include "core/temporary_paths.h"

#include <string>

namespace core {

// A folder of this process's own, created exclusively (mode 0700), removed with everything in
// it.
class TemporaryDirectory {
  public:
    TemporaryDirectory() = default;
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    // Creates the folder, named prefix followed by six random characters. False with message
    // set when there is no temporary folder or it takes no new folder (full() then says
    // whether that is because it is full).
    bool create(const std::string& prefix, std::string& message);
    bool full() const { return m_full; }
    const std::string& path() const { return m_path; }
    // The path of name inside the folder, registered so that a stopping signal removes the
    // file before the folder. One file at a time is registered.
    std::string file(const std::string& name);

  private:
    std::string m_path;
    TemporaryPath m_registered;
    TemporaryPath m_file;
    bool m_full = false;
};

// A file created exclusively (mode 0600) under a unique name, removed when its owner goes
// unless it is handed on.
class TemporaryFile {
  public:
    TemporaryFile() = default;
    ~TemporaryFile() { remove(); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;

    // Creates the file, named prefix followed by six random characters, and keeps it open. False
    // with errno set when it cannot be made.
    bool create(const std::string& prefix);
    const std::string& path() const { return m_path; }
    // The open file; the caller takes it over (and closes it) with releaseFd().
    int fd() const { return m_fd; }
    int releaseFd() noexcept;
    // Closes and removes the file now.
    void remove() noexcept;

  private:
    std::string m_path;
    int m_fd = -1;
    TemporaryPath m_registered;
};

// The system's temporary folder: $TMPDIR when it names a folder, else /tmp. False with message
// set when neither is there.
bool temporaryFolder(std::string& folder, std::string& message);

// What a user is told when writing into the temporary folder met errno err: "the temporary
// folder /var/tmp is full (No space left on device)" for a full file system or quota (ENOSPC,
// EDQUOT), the folder's real path named; empty for any other error.
std::string temporaryFolderFull(int err);

} // namespace core
