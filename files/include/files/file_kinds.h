// What a path names, for refusing at once what the converter and the tools can neither read
// nor replace: a directory, a pipe or a device instead of a file.
#pragma once

#include <string>
#include <sys/types.h>

namespace files {

// Why a file of this mode is not a regular file ("it is a directory", ...), or null when it is.
const char* notARegularFile(mode_t mode);

// Where output meant for target is to go: target itself when nothing or a regular file stands
// there, or the file a symbolic link there leads to, so that the link stays a link. False, with
// why set, when a directory or a device stands there: renaming over a directory fails, and over
// a device would remove the device.
bool replaceableTarget(const std::string& target, std::string& resolved, std::string& why);

} // namespace files
