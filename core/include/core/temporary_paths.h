// Temporary files and folders of this process, removed when it is told to stop.
//
// A conversion writes under temporary names and renames into place when done, so a failure
// leaves nothing; a process stopped by SIGINT, SIGTERM or SIGHUP would still leave its
// temporary files behind. Each one is registered while it exists, and the handlers that
// removeTemporariesOnStop() installs remove all registered paths before the process ends as
// the signal would end it.
#pragma once

#include <string>

namespace core {

// Registers a path for the lifetime of the object. Paths too long to keep, or beyond the
// registry's 64 places, are not registered (they are then only removed by their owners).
class TemporaryPath {
  public:
    TemporaryPath() = default;
    explicit TemporaryPath(const std::string& path, bool directory = false) noexcept;
    ~TemporaryPath() { release(); }
    TemporaryPath(const TemporaryPath&) = delete;
    TemporaryPath& operator=(const TemporaryPath&) = delete;
    TemporaryPath(TemporaryPath&& other) noexcept : m_slot(other.m_slot) { other.m_slot = -1; }
    TemporaryPath& operator=(TemporaryPath&& other) noexcept;

    // Forgets the path (it was renamed into place or removed).
    void release() noexcept;

  private:
    int m_slot = -1;
};

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove every registered path (files
// first, then folders) and then end the process as the signal would. For programs to call once
// at start; the libraries never install handlers themselves.
void removeTemporariesOnStop();

} // namespace core
