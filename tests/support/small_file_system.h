// A small file system of a test's own, to fill up: a tmpfs mounted on a folder for the object's
// lifetime. Mounting needs the right to (root, or CAP_SYS_ADMIN); where it is refused, mounted()
// is false and why() says so, for the test to skip with.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mount.h>

namespace test_support {

class SmallFileSystem {
  public:
    // size as mount takes it: "64k".
    SmallFileSystem(const std::string& folder, const std::string& size) : m_folder(folder) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        const std::string options = "size=" + size + ",mode=0700";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    options.c_str()) == 0)
            m_mounted = true;
        else
            m_why = std::string("cannot mount a tmpfs on ") + folder + ": " + std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& why() const { return m_why; }

  private:
    std::string m_folder;
    bool m_mounted = false;
    std::string m_why;
};

} // namespace test_support
