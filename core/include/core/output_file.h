// OutputFile: a file written beside its target under a unique temporary name (".quorilan-" and
// six random characters, hidden, and short whatever the target's name) and renamed over the
// target only when complete, so a failure never leaves a partial file and never destroys an
// earlier file of that name. A file it replaces keeps its permissions (and, where the process
// may set them, its owner and group). A character device or a pipe at the target (/dev/null,
// /dev/stdout) is written into instead: the output is made in a private temporary file and
// copied in when complete. The temporary file is registered with the temporary paths, so a
// stopping signal removes it too.
#pragma once

#include "core/temporary_paths.h"

#include <cstdio>
#include <string>

namespace core {

class OutputFile {
  public:
    // Where a failure happened, for messages that name the step.
    enum class Step { None, Target, Create, Write, Rename };

    OutputFile() = default;
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file beside target, or beside the file a symbolic link at target
    // leads to, so that the link stays a link. The file gets the permissions of the file it
    // will replace, or those a newly created file would. False when a directory, a socket or a
    // block device stands at target (Step::Target, error() EINVAL), when the file there may not
    // be written (Step::Target, EACCES), or the file cannot be made (Step::Create).
    bool create(const std::string& target);

    // The open temporary file, -1 when none.
    int fd() const { return m_fd; }
    // A buffered stream on the temporary file, made on first use; null when it cannot be made.
    // Once there is a stream, write through it only.
    std::FILE* stream();
    const std::string& tempPath() const { return m_tempPath; }
    // The file that commit() replaces or writes into: the target, or the file its link leads to.
    const std::string& target() const { return m_target; }

    // Flushes the stream, makes the new contents durable when they replace a file, closes and
    // renames over the target. False on any failure (a write error seen on the stream, in the
    // sync or in the close counts), after which the temporary file is gone.
    bool commit();
    // Removes the temporary file; the target is untouched.
    void discard() noexcept;

    // The failure: its errno, the step, and why in words ("it is a directory", or the
    // system's text for the errno).
    int error() const { return m_errno; }
    Step failedStep() const { return m_step; }
    const std::string& why() const { return m_why; }

  private:
    bool fail(Step step, int err);
    bool copyIntoTarget();

    std::string m_target;
    std::string m_tempPath;
    TemporaryPath m_registered;
    int m_fd = -1;
    std::FILE* m_stream = nullptr;
    bool m_intoStream = false; // the target is a device or a pipe
    bool m_replaces = false;   // a file stands at the target
    int m_errno = 0;
    Step m_step = Step::None;
    std::string m_why;
};

} // namespace core
