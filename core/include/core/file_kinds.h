// What a path names, for refusing at once what the converter and the tools can neither read
// nor replace: a directory, a pipe or a device instead of a file.
#pragma once

#include <string>
#include <sys/types.h>

namespace core {

// Why a file of this mode is not a regular file ("it is a directory", ...), or null when it is.
const char* notARegularFile(mode_t mode);

// How output meant for a path reaches it.
enum class TargetKind {
    Refused, // a directory, a socket or a block device stands there
    File,    // nothing or a regular file: written beside it and renamed over it
    Stream,  // a character device or a pipe (/dev/null, /dev/stdout): written into
};

// Where output meant for target is to go: target itself, or the file a symbolic link there
// leads to, so that the link stays a link. Refused, with why set, when renaming over what
// stands there would fail (a directory) or remove it (a socket), or writing into it could
// destroy a disk (a block device).
TargetKind outputTarget(const std::string& target, std::string& resolved, std::string& why);

// True when both paths name one existing file (the same device and inode: links, hard links
// and other spellings of a path included).
bool sameFile(const std::string& a, const std::string& b);

} // namespace core
