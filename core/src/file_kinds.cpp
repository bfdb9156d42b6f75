/*
 * Sorts output paths by what stat finds behind them: a file to write, a stream, or a target
 * refused with a reason.
 */
#include "core/file_kinds.h"

#include <cstdlib>
#include <sys/stat.h>

namespace core {

const char* notARegularFile(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "it is a directory";
    if (S_ISFIFO(mode) || S_ISSOCK(mode)) return "it is a pipe, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a file";
    return "it is not a regular file";
}

TargetKind outputTarget(const std::string& target, std::string& resolved, std::string& why) {
    resolved = target;
    why.clear();
    struct stat st {};
    // A stat that fails for whatever reason counts as a file under the name given, so a path that
    // does not exist yet is accepted.
    if (::stat(target.c_str(), &st) != 0) return TargetKind::File;
    // Tested first, because notARegularFile would refuse these too.
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return TargetKind::Stream;
    if (const char* kind = notARegularFile(st.st_mode); kind != nullptr) {
        why = kind;
        return TargetKind::Refused;
    }
    // stat followed the link, so only lstat can reveal it; if realpath fails, resolved stays as
    // given.
    if (struct stat link{}; ::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char* real = ::realpath(target.c_str(), nullptr); real != nullptr) {
            resolved = real;
            std::free(real);
        }
    }
    return TargetKind::File;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

} // namespace core
