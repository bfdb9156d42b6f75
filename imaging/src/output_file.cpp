/*
 * Wraps creating and committing an output file so that callers get a Status plus a readable reason
 * instead of an errno.
 */
#include "output_file.h"

#include <cerrno>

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

Status createOutput(core::OutputFile& file, const std::string& target, std::string& reason) {
    if (target.empty()) {
        reason = "no output file name";
        return Status::InvalidParameter;
    }
    if (file.create(target)) return Status::Ok;
    reason = "cannot create " + target + ": " + file.why();
    // EINVAL is singled out here because statusFromErrno would turn it into WriteFailed.
    return file.error() == EINVAL ? Status::InvalidParameter : statusFromErrno(file.error());
}

Status commitOutput(core::OutputFile& file, std::string& reason) {
    if (file.tempPath().empty()) {
        reason = "the output file is not open";
        return Status::WrongState;
    }
    // Copied before commit, so the failure message doesn't depend on what file still holds
    // afterwards.
    const std::string target = file.target();
    if (file.commit()) return Status::Ok;
    reason = "cannot write " + target + ": " + file.why();
    const int err = file.error();
    // For example, ENOSPC gives WriteFailed, while EACCES gives AccessDenied through the shared
    // mapping.
    return err == ENOSPC || err == EIO || err == EFBIG ? Status::WriteFailed : statusFromErrno(err);
}

} // namespace imaging
