// quorilan-tiff2pdf: converts a TIFF file into a PDF with one full-page image per page.
#include "count_argument.h"
#include "core/temporary_paths.h"
#include "standard_output.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

#ifndef QUORILAN_VERSION
#define QUORILAN_VERSION "0.0.0"
#endif

namespace {

const char* const kUsage =
    "Usage: quorilan-tiff2pdf [OPTIONS] INPUT.tif [OUTPUT.pdf]\n"
    "Converts every page of a TIFF file into one page of a PDF file.\n"
    "Without OUTPUT.pdf the PDF is written beside the input, its extension replaced by .pdf.\n"
    "\n"
    "Document information:\n"
    "      --title TEXT          title\n"
    "      --author TEXT         author\n"
    "      --subject TEXT        subject\n"
    "      --keywords TEXT       keywords\n"
    "      --creator TEXT        creator\n"
    "      --producer TEXT       producer\n"
    "      --creation-date TEXT  creation date text (default: today, e.g. Friday, September 29, "
    "2006)\n"
    "\n"
    "Limits:\n"
    "      --max-pixels N        refuse pages of more than N pixels (default: 1073741824)\n"
    "\n"
    "  -h, --help                show this help and exit\n"
    "      --version             show the version and exit\n"
    "\n"
    "Exit status: 0 converted, 1 conversion failed, 2 usage error.\n";

int usageError(const char* what) {
    std::fprintf(stderr, "quorilan-tiff2pdf: %s\nTry 'quorilan-tiff2pdf --help'.\n", what);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // Stopped by Ctrl+C or a TERM signal, the tool removes the files it was writing.
    core::removeTemporariesOnStop();
    enum : int {
        kTitle = 256,
        kAuthor,
        kSubject,
        kKeywords,
        kCreator,
        kProducer,
        kDate,
        kVersion,
        kMaxPixels
    };
    static const option longOptions[] = {
        {"title", required_argument, nullptr, kTitle},
        {"author", required_argument, nullptr, kAuthor},
        {"subject", required_argument, nullptr, kSubject},
        {"keywords", required_argument, nullptr, kKeywords},
        {"creator", required_argument, nullptr, kCreator},
        {"producer", required_argument, nullptr, kProducer},
        {"creation-date", required_argument, nullptr, kDate},
        {"max-pixels", required_argument, nullptr, kMaxPixels},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    tiff_to_pdf::Options options;

    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1) {
        switch (c) {
        case kTitle:
            options.title = optarg;
            break;
        case kAuthor:
            options.author = optarg;
            break;
        case kSubject:
            options.subject = optarg;
            break;
        case kKeywords:
            options.keywords = optarg;
            break;
        case kCreator:
            options.creator = optarg;
            break;
        case kProducer:
            options.producer = optarg;
            break;
        case kDate:
            options.creationDate = optarg;
            break;
        case kMaxPixels: {
            std::uint64_t pixels = 0;
            if (!parseCount(optarg, pixels))
                return usageError((std::string("--max-pixels needs a whole number of pixels above "
                                               "0, not: ") +
                                   optarg)
                                      .c_str());
            options.maxPixels = pixels;
            break;
        }
        case 'h':
            return printAll("quorilan-tiff2pdf", kUsage);
        case kVersion:
            return printAll("quorilan-tiff2pdf", "quorilan-tiff2pdf " QUORILAN_VERSION "\n");
        case ':':
            return usageError((std::string("option needs a value: ") + argv[optind - 1]).c_str());
        default:
            return usageError((std::string("unknown option: ") + argv[optind - 1]).c_str());
        }
    }
    const int left = argc - optind;
    if (left < 1) return usageError("missing INPUT.tif");
    if (left > 2) return usageError("too many arguments");
    const char* input = argv[optind];
    // An empty OUTPUT would mean "beside the input" to the converter: only leaving it out does.
    if (left == 2 && *argv[optind + 1] == '\0') return usageError("OUTPUT.pdf is empty");
    const std::string output = left == 2 ? argv[optind + 1] : "";

    const tiff_to_pdf::Result result = tiff_to_pdf::convert(input, output, options);
    if (result.written()) {
        for (const std::string& warning : result.warnings)
            std::fprintf(stderr, "quorilan-tiff2pdf: %s: warning: %s\n", input, warning.c_str());
        return 0;
    }
    std::fprintf(stderr, "quorilan-tiff2pdf: %s: %s\n", input,
                 result.message.empty() ? "conversion failed" : result.message.c_str());
    return 1;
}
