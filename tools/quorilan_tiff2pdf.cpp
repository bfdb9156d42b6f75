// quorilan-tiff2pdf: converts a TIFF file into a PDF with one full-page image per page.
#include "core/temporary_paths.h"
#include "shared_options.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <cstdio>
#include <getopt.h>
#include <string>

namespace {

using namespace command_line;

const char* const kProgram = "quorilan-tiff2pdf";

// The switch in main handles these two codes and hands all others to readSharedOption, so they
// must stay distinct from the shared options' codes.
enum : int { kProducer = kFirstOwnOption, kDate };

// The document texts only this tool takes.
const OptionRow kOwnTexts[] = {
    {"producer", kProducer, "TEXT", "producer"},
    {"creation-date", kDate, "TEXT",
     "creation date text (default: today, e.g. Friday, September 29, 2006)"},
};

// Built from the same rows that main passes to optionTable, so a row added to kOwnTexts shows up
// in both the help and the parser. It still needs its own case in the switch.
std::string usage() {
    std::string text =
        "Usage: quorilan-tiff2pdf [OPTIONS] INPUT.tif [OUTPUT.pdf]\n"
        "Converts every page of a TIFF file into one page of a PDF file.\n"
        "Without OUTPUT.pdf the PDF is written beside the input, its extension replaced by .pdf.\n"
        "\n"
        "Document information:\n";
    for (const OptionRow& row : kDocumentTexts)
        text += helpLine(row);
    for (const OptionRow& row : kOwnTexts)
        text += helpLine(row);
    text += "\nSearchable text:\n" + helpLine(kOcrOption);
    text += "\nLimits:\n" + helpLine(kMaxPixelsOption) + "\n";
    for (const OptionRow& row : kHelpAndVersion)
        text += helpLine(row);
    return text + "\nExit status: 0 converted, 1 conversion failed, 2 usage error.\n";
}

} // namespace

int main(int argc, char** argv) {
    // Stopped by Ctrl+C or a TERM signal, the tool removes the files it was writing.
    core::removeTemporariesOnStop();
    // getopt_long reads this array on every turn of the loop, so it must outlive the loop. The two
    // single options are wrapped as spans of one row to fit beside the lists.
    const std::vector<option> longOptions =
        optionTable({}, {kDocumentTexts, kOwnTexts, std::span(&kOcrOption, 1),
                         std::span(&kMaxPixelsOption, 1), kHelpAndVersion});
    tiff_to_pdf::Options options;
    SharedValues shared;

    // Silences getopt's own messages. The colon that starts ":h" makes a missing value come back
    // as ':' and an unknown option as '?', and both reach readSharedOption through the default
    // case.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", longOptions.data(), nullptr)) != -1) {
        switch (c) {
        case kProducer:
            shared.texts.producer = optarg;
            break;
        case kDate:
            options.creationDate = optarg;
            break;
        default:
            // Any status other than kGoOn ends the program with that status as its exit code.
            if (const int status = readSharedOption(kProgram, usage, c, argv, shared);
                status != kGoOn)
                return status;
        }
    }
    // The cast assigns only the DocumentTexts part of options, leaving the members that Options
    // itself adds as they are.
    static_cast<core::DocumentTexts&>(options) = shared.texts;
    options.maxPixels = shared.maxPixels;
    options.ocrLanguages = shared.ocrLanguages;
    // After the loop optind is the index of the first argument that is not an option, so left
    // counts the file names.
    const int left = argc - optind;
    if (left < 1) return usageError(kProgram, "missing INPUT.tif");
    if (left > 2) return usageError(kProgram, "too many arguments");
    const char* input = argv[optind];
    // An empty OUTPUT would mean "beside the input" to the converter: only leaving it out does.
    if (left == 2 && *argv[optind + 1] == '\0') return usageError(kProgram, "OUTPUT.pdf is empty");
    const std::string output = left == 2 ? argv[optind + 1] : "";

    const tiff_to_pdf::Result result = tiff_to_pdf::convert(input, output, options);
    // Warnings go to stderr but leave the exit status at 0, because the PDF was written.
    if (result.written()) {
        for (const std::string& warning : result.warnings)
            std::fprintf(stderr, "quorilan-tiff2pdf: %s: warning: %s\n", input, warning.c_str());
        return 0;
    }
    // The general text stands in when the converter gives no message, so the line never ends after
    // the colon.
    std::fprintf(stderr, "quorilan-tiff2pdf: %s: %s\n", input,
                 result.message.empty() ? "conversion failed" : result.message.c_str());
    return 1;
}
