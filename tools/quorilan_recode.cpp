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
    return 2;
}

std::string lowerExtension(const std::string& path) {
    const auto dot = path.find_last_of('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

} // namespace

int main(int argc, char** argv) {
    long quality = 90;
    long compression = imaging::EncoderValueCompressionLZW;
    std::string input, output;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quality" && i + 1 < argc) {
            quality = std::strtol(argv[++i], nullptr, 10);
        } else if (a == "--compression" && i + 1 < argc) {
            const std::string c = argv[++i];
            if (c == "lzw")
                compression = imaging::EncoderValueCompressionLZW;
            else if (c == "ccitt3")
                compression = imaging::EncoderValueCompressionCCITT3;
            else if (c == "ccitt4")
                compression = imaging::EncoderValueCompressionCCITT4;
            else if (c == "rle")
                compression = imaging::EncoderValueCompressionRle;
            else if (c == "none")
                compression = imaging::EncoderValueCompressionNone;
            else
                return usage();
        } else if (input.empty()) {
            input = a;
        } else if (output.empty()) {
            output = a;
        } else {
            return usage();
        }
    }
    if (output.empty()) return usage();

    const std::string ext = lowerExtension(output);
    imaging::CodecId codec = imaging::CodecId::None;
    imaging::EncoderParameters params;
    if (ext == "bmp") {
        codec = imaging::CodecId::Bmp;
    } else if (ext == "jpg" || ext == "jpeg") {
        codec = imaging::CodecId::Jpeg;
        params.push_back({imaging::EncoderParameterId::Quality, quality});
    } else if (ext == "png") {
        codec = imaging::CodecId::Png;
    } else if (ext == "tif" || ext == "tiff") {
        codec = imaging::CodecId::Tiff;
        params.push_back({imaging::EncoderParameterId::Compression, compression});
    } else {
        std::fprintf(stderr, "quorilan-recode: no encoder for .%s\n", ext.c_str());
        return 2;
    }

    imaging::StartupToken token;
    imaging::startup(token);
    int rc = 0;
    {
        imaging::Image image(input);
        if (image.lastStatus() != imaging::Status::Ok) {
            std::fprintf(stderr, "quorilan-recode: %s\n", image.lastReason().c_str());
            rc = 1;
        } else if (image.save(output, codec, &params) != imaging::Status::Ok) {
            std::fprintf(stderr, "quorilan-recode: %s\n", image.lastReason().c_str());
            rc = 1;
        }
    }
    imaging::shutdown(token);
    return rc;
}
