// Text the tools print on standard output (help, version) is output like any other: a write
// that fails (a full disk, a closed pipe) makes the tool fail.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>

// Prints text on standard output and flushes it. 0 when all of it was written; otherwise 1,
// with the reason on stderr after `program: `.
inline int printAll(const char* program, const char* text) {
    errno = 0;
    if (std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    const int err = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program, std::strerror(err));
    return 1;
}
