// Prints what the installed files say about the formats, from the table of formats, for the
// build to put into the desktop entry and the shell completion; not installed.
//
//   read MIME-TYPE EXTENSION...   one line for each format the programs read
//   write NAME...                 the names -f takes, in the table's order
//   compressions NAME...          the names -c takes, in the window's order
#include "imaging/formats.h"

#include <cstdio>
#include <string>

int main() {
    std::string written = "write";
    for (const imaging::FormatInfo& format : imaging::formats()) {
        if (format.caption != nullptr) written += std::string(" ") + format.extensions.front();
        if (format.sniff == nullptr) continue;
        std::string line = std::string("read ") + format.mimeType;
        for (const char* extension : format.extensions)
            if (extension != nullptr) line += std::string(" ") + extension;
        std::printf("%s\n", line.c_str());
    }
    std::string compressions = "compressions";
    for (const imaging::TiffCompressionInfo& compression : imaging::tiffCompressions())
        compressions += std::string(" ") + compression.name;
    std::printf("%s\n%s\n", written.c_str(), compressions.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
