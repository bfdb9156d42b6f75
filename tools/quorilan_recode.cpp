// Decodes one image through the imaging layer and encodes it again, chosen by the output's
// extension. A driver for benchmarks and manual checks; not installed.
//   quorilan-recode [--quality N] [--compression lzw|ccitt3|ccitt4|rle|none] INPUT OUTPUT
#include "imaging/imaging.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage() {
    std::fputs("usage: quorilan-recode [--quality N] [--compression lzw|ccitt3|ccitt4|rle|none] "
               "INPUT OUTPUT\n",
               stderr);
    // Returning the exit status lets main write "return usage()" at each place where the arguments
    // are wrong.
    return 2;
}

// Takes what follows the last dot, without the dot: "scan.tiff" gives "tiff". A name with no dot
// gives an empty string.
std::string extensionOf(const std::string& path) {
    const auto dot = path.find_last_of('.');
    return dot == std::string::npos ? "" : path.substr(dot + 1);
}

} // namespace

int main(int argc, char** argv) {
    imaging::EncodeOptions options;
    options.quality = 90;
    std::string input, output;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quality" && i + 1 < argc) {
            // Clamping happens on the long, before the cast to int, so 250 becomes 100 and -5
            // becomes 0. Text that is no number reads as 0.
            options.quality =
                static_cast<int>(std::clamp(std::strtol(argv[++i], nullptr, 10), 0L, 100L));
        } else if (a == "--compression" && i + 1 < argc) {
            const auto compression = imaging::tiffCompressionNamed(argv[++i]);
            if (!compression) return usage();
            options.compression = *compression;
        } else if (input.empty()) {
            input = a;
        } else if (output.empty()) {
            output = a;
        } else {
            return usage();
        }
    }
    // Output is filled only after input, so this one test also catches a missing input.
    if (output.empty()) return usage();

    const std::string ext = extensionOf(output);
    const imaging::FormatInfo* format = imaging::formatOfExtension(ext);
    if (format == nullptr || format->codec == imaging::CodecId::None) {
        std::fprintf(stderr, "quorilan-recode: no encoder for .%s\n", ext.c_str());
        return 2;
    }

    imaging::StartupToken token;
    imaging::startup(token);
    int rc = 0;
    {
        // The image lives in an inner block so that its destructor runs before shutdown(token).
        imaging::Image image(input);
        if (image.lastStatus() != imaging::Status::Ok) {
            std::fprintf(stderr, "quorilan-recode: %s\n", image.lastReason().c_str());
            // Failures set rc instead of returning, so that control still reaches shutdown()
            // below.
            rc = 1;
        } else if (image.save(output, format->format, options) != imaging::Status::Ok) {
            std::fprintf(stderr, "quorilan-recode: %s\n", image.lastReason().c_str());
            rc = 1;
        }
    }
    imaging::shutdown(token);
    return rc;
}
