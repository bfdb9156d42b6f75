// Outcome: what a piece of work came to, the one shape every floor returns. `code` is of the
// floor's own kind (the imaging layer's Status, the converter's ResultCode, the routes'
// ConvertCode); `reason` says why it failed in plain words, without a frame ("cannot write the
// PDF file: No space left on device"), and is empty on success; `warnings` lists what was
// adjusted, guessed, filled or lost on the way, one line each, also on success.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace core {

template <class Code>
struct Outcome {
    Code code{};
    std::string reason;
    std::vector<std::string> warnings;
};

// The warnings as one line, "; " between them: for callers that show a single text.
inline std::string joined(const std::vector<std::string>& lines, const char* separator = "; ") {
    std::string text;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        if (!text.empty()) text += separator;
        text += line;
    }
    return text;
}

} // namespace core
