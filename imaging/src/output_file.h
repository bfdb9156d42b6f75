// The layer's statuses and messages for the output files it writes.
#pragma once

#include "core/output_file.h"
#include "imaging/imaging.h"

#include <string>

namespace imaging {

// Creates file's temporary file beside target. On failure, the status and reason say why.
Status createOutput(core::OutputFile& file, const std::string& target, std::string& reason);
// Commits file. On failure, the status and reason say why; the file is then gone.
Status commitOutput(core::OutputFile& file, std::string& reason);

// Status for a failed file operation with errno err.
Status statusFromErrno(int err);

} // namespace imaging
