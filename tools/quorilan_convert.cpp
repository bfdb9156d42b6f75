// quorilan-convert: converts images to BMP, JPEG, PNG, TIFF, WebP or PDF through the same pipeline
// as the window.
#include "conversion/batch.h"
#include "conversion/c_source_image.h"
#include "conversion/conversion.h"
#include "core/temporary_directory.h"
#include "core/temporary_paths.h"
#include "count_argument.h"
#include "imaging/imaging.h"
#include "shared_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace command_line;

const char* const kProgram = "quorilan-convert";

// The rows of the shared options come from the same tables that readArguments hands to
// optionTable, so help and parser agree on them. The tool's own options are written out by hand
// here and have to be changed in both places.
std::string usage() {
    std::string text =
        "Usage: quorilan-convert [OPTIONS] -o OUTPUT INPUT\n"
        "       quorilan-convert [OPTIONS] -o OUTPUT.pdf|OUTPUT.tif INPUT...\n"
        "       quorilan-convert [OPTIONS] -f FORMAT -d DIR INPUT...\n"
        "       quorilan-convert [OPTIONS] --each-page -f FORMAT [-d DIR] INPUT...\n"
        "Converts BMP, JPEG, PNG, GIF, TIFF, WebP, HEIC/HEIF, AVIF, JPEG XL, PNM, TGA, ICO and "
        "PCX\n"
        "images (all pages of a multi-page file) to BMP, JPEG, PNG, TIFF, WebP, AVIF or PDF.\n"
        "Several inputs with -o make one PDF or TIFF of all their pages; BMP, JPEG, PNG, WebP\n"
        "and AVIF take the first page (a warning says how many were left out).\n"
        "An INPUT of - is read from standard input, an OUTPUT of - (with -f) goes to standard\n"
        "output.\n"
        "\n"
        "  -o, --output FILE         output file (one input, or several into one PDF or TIFF)\n"
        "  -d, --directory DIR       output directory: each input is written as DIR/NAME.EXT\n"
        "      --each-page           every page to its own file: NAME-1.EXT, NAME-2.EXT, ...\n"
        "                            beside the input, in -d DIR, or named after -o OUTPUT\n"
        "                            (numbered even when the input has one page)\n"
        "  -f, --format FORMAT       bmp, jpg, png, tif, pdf, webp or avif (default: from\n"
        "                            the output's extension)\n"
        "  -c, --compression KIND    TIFF compression: lzw (default), ccitt3, ccitt4, rle, none;\n"
        "                            the ccitt and rle kinds write black and white pages\n"
        "  -g, --grayscale           convert to grey\n"
        "  -q, --quality N           JPEG, WebP and AVIF quality 0-100 (default 90)\n"
        "      --lossless            WebP: lossless instead of lossy\n"
        "  -b, --background COLOR    what transparency becomes where the output has none (JPEG,\n"
        "                            black-and-white TIFF, PDF): a name such as white, black or\n"
        "                            grey, or #rrggbb (default: white)\n" +
        helpLine(kStripOption);
    // The document texts share one line: only a PDF has them.
    std::string texts;
    // The first row gets the indentation and the later ones a comma, which puts them all on one
    // line.
    for (const OptionRow& row : kDocumentTexts)
        texts += (texts.empty() ? "      " : ", ") + spelled(row);
    text += helpLine(kMaxPixelsOption) + "\nPDF document information:\n" + texts + "\n\n" +
            "Searchable text (PDF output):\n" + helpLine(kOcrOption) + "\n";
    for (const OptionRow& row : kHelpAndVersion)
        text += helpLine(row);
    return text + "\nExit status: 0 every input converted, 1 any input failed, 2 usage error.\n";
}

// Extension of a file name (after the last dot of its last component), or empty.
std::string extensionOf(const std::string& path) {
    // The dot has to lie in the last component and have something after it: "a.b/c" and "scan."
    // both give an empty result. ".png" gives "png", a case numberedOutputOf deals with itself.
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot + 1 == path.size())
        return {};
    return path.substr(dot + 1);
}

// The format a name (bmp, jpg, jpeg, ...) asks for when the program writes it, or null.
const imaging::FormatInfo* writtenFormat(const std::string& name) {
    const imaging::FormatInfo* f = imaging::formatOfExtension(name);
    // A format without a caption is treated as one that cannot be written, so it is refused just
    // like an unknown name.
    return f != nullptr && f->caption != nullptr ? f : nullptr;
}

// The parameter is unsigned char because std::tolower is undefined for negative values, which the
// bytes of a non-ASCII name have where char is signed.
std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// What the command line asks for.
struct Request {
    conversion::ConversionOptions options;
    // Empty means not given. After checkRequest at most one of output and directory is set, and
    // format names a writable format, either as typed after -f or taken from the output's
    // extension.
    std::string output, directory, format;
    bool eachPage = false; // every page to its own numbered file
    std::vector<std::string> inputs;
};

// The tool's own long options without a letter.
enum : int { kEachPage = kFirstOwnOption, kLossless };

// Reads the command line into request. -1 when the conversions are to run, else the exit
// status (help, version, a usage error).
int readArguments(int argc, char** argv, Request& request) {
    // Options with a letter use it as their code, so the short and long forms share one case in
    // the switch. The codes of the two without a letter must not collide with those of the shared
    // options, which fall to the default case.
    static const std::vector<option> longOptions =
        optionTable({{"output", required_argument, nullptr, 'o'},
                     {"directory", required_argument, nullptr, 'd'},
                     {"format", required_argument, nullptr, 'f'},
                     {"compression", required_argument, nullptr, 'c'},
                     {"grayscale", no_argument, nullptr, 'g'},
                     {"quality", required_argument, nullptr, 'q'},
                     {"background", required_argument, nullptr, 'b'},
                     {"each-page", no_argument, nullptr, kEachPage},
                     {"lossless", no_argument, nullptr, kLossless}},
                    {kDocumentTexts, std::span(&kMaxPixelsOption, 1), std::span(&kStripOption, 1),
                     std::span(&kOcrOption, 1), kHelpAndVersion});
    conversion::ConversionOptions& options = request.options;
    SharedValues shared;
    // getopt's own messages are switched off. The leading colon in the option string makes a
    // missing value come back as ':' instead of '?', and both reach readSharedOption through the
    // default case.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":o:d:f:c:gq:b:h", longOptions.data(), nullptr)) != -1) {
        switch (c) {
        case 'o':
            request.output = optarg;
            break;
        case 'd':
            request.directory = optarg;
            break;
        case 'f':
            // Checked at once so that the message can quote the word as typed; a format taken from
            // the output's extension is checked later, in checkRequest.
            if (writtenFormat(optarg) == nullptr)
                return usageError(kProgram, "unknown format: " + std::string(optarg));
            request.format = optarg;
            break;
        case 'c': {
            const auto compression = imaging::tiffCompressionNamed(optarg);
            if (!compression)
                return usageError(kProgram, "unknown compression: " + std::string(optarg));
            options.m_compression = *compression;
            break;
        }
        case 'g':
            options.m_bGrayscale = true;
            break;
        case kStrip:
            options.m_bStripMetadata = true;
            break;
        case kEachPage:
            request.eachPage = true;
            break;
        case kLossless:
            options.m_bLossless = true;
            break;
        case 'q': {
            char* end = nullptr;
            const long q = std::strtol(optarg, &end, 10);
            // strtol stops at the first character it cannot use, so the test of *end refuses
            // "90%". An empty value would otherwise pass as 0, and a number too large for long
            // comes back at the limit and fails the range check.
            if (*optarg == '\0' || *end != '\0' || q < 0 || q > 100)
                return usageError(kProgram, "quality must be 0 to 100");
            options.m_nJpegQuality = static_cast<int>(q);
            break;
        }
        case 'b': {
            const auto background = conversion::backgroundNamed(optarg);
            if (!background)
                return usageError(kProgram, "unknown colour: " + std::string(optarg) +
                                                " (a name such as white or black, or #rrggbb)");
            options.m_background = *background;
            break;
        }
        default:
            // Help, version, the document texts and getopt's error codes end up here. kGoOn
            // continues the loop; any other value is the exit status.
            if (const int status = readSharedOption(kProgram, usage, c, argv, shared);
                status != kGoOn)
                return status;
        }
    }
    // Copied over once the whole line is read. An early return leaves these options unset, which
    // does not matter because main then exits without converting.
    options.setDocumentTexts(shared.texts);
    options.m_nMaxPixels = shared.maxPixels;
    options.m_ocrLanguages = shared.ocrLanguages;
    // GNU getopt_long moves the arguments that are not options to the end, so inputs may stand
    // between options. A lone "-" counts as an input, not an option.
    request.inputs.assign(argv + optind, argv + argc);
    return -1;
}

// Checks that the arguments go together and settles the output format. -1 when they do, else
// the exit status of a usage error.
int checkRequest(Request& request) {
    // The order matters: the output form is settled first, then the format, and the later checks
    // may use the format pointer because a null one has already returned.
    if (request.inputs.empty()) return usageError(kProgram, "no input");
    // --each-page writes beside the input when given neither.
    if (!request.output.empty() && !request.directory.empty())
        return usageError(kProgram, "give either -o OUTPUT or -d DIR");
    if (request.output.empty() && request.directory.empty() && !request.eachPage)
        return usageError(kProgram, "give either -o OUTPUT or -d DIR");
    // With -d or standard output there is no file name to take a format from, so -f is needed
    // there. With --each-page alone the output is empty, its extension is too, and the next check
    // asks for -f.
    if (request.format.empty() && request.directory.empty() && request.output != "-")
        request.format = extensionOf(request.output);
    const imaging::FormatInfo* format = writtenFormat(request.format);
    if (format == nullptr)
        return usageError(kProgram, "say the format with -f bmp|jpg|png|tif|pdf|webp|avif");
    if (!request.options.m_ocrLanguages.empty() && format->format != imaging::ImageFormat::Pdf)
        return usageError(kProgram, "--ocr makes a PDF searchable; " + std::string(format->name) +
                                        " output has no text layer");
    if (request.eachPage && request.output == "-")
        return usageError(kProgram, "--each-page writes files, not standard output");
    // Every input's pages are numbered from 1, so two inputs under one -o name would both want
    // OUTPUT-1.
    if (request.eachPage && !request.output.empty() && request.inputs.size() > 1)
        return usageError(kProgram, "-o with --each-page takes one input; use -d DIR");
    if (request.eachPage && request.output.empty() &&
        std::count(request.inputs.begin(), request.inputs.end(), "-") > 0)
        return usageError(kProgram, "standard input (-) has no name to number; use -o");
    // The limit is on inputs, not pages: a single input of many pages passes for any format.
    if (!request.output.empty() && request.inputs.size() > 1 &&
        format->format != imaging::ImageFormat::Pdf && !format->multiPage)
        return usageError(kProgram, "-o takes one input for " + std::string(format->name) +
                                        "; use -d DIR, or a PDF or TIFF output");
    if (!request.directory.empty() &&
        std::count(request.inputs.begin(), request.inputs.end(), "-") > 0)
        return usageError(kProgram, "standard input (-) has no name to write under -d; use -o");
    // Only a PDF or TIFF joined from several inputs can still get here with two of them; a second
    // read would find the stream already at its end.
    if (std::count(request.inputs.begin(), request.inputs.end(), "-") > 1)
        return usageError(kProgram, "standard input (-) can be read once");
    return -1;
}

// Writes all of data to fd; false (errno set) when it cannot.
bool writeAll(int fd, const char* data, std::size_t size) {
    // A pipe may take only part of the data in one call, so the loop goes on from where the last
    // write stopped.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 counts as failure too, as retrying it could loop without end.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The file one input is written to: the -o path exactly as given, or DIR/NAME.EXT.
std::string outputOf(const Request& request, const std::string& input) {
    if (!request.output.empty()) return request.output;
    return conversion::outputInDirectory(request.directory, input, lowered(request.format));
}

// The file page `number` (from 1) of input is written to with --each-page: NAME-N.EXT beside
// the input or in DIR, or the -o path with -N before its extension.
std::string numberedOutputOf(const Request& request, const std::string& input,
                             std::uint32_t number) {
    const std::string suffix = "-" + std::to_string(number);
    if (!request.output.empty()) {
        const std::string& o = request.output;
        const std::string ext = extensionOf(o);
        const auto slash = o.find_last_of('/');
        // A name that is all extension (".png") has no stem to number.
        const bool stem = !ext.empty() &&
                          o.size() - ext.size() - 1 != (slash == std::string::npos ? 0 : slash + 1);
        // The number goes before the extension: page 2 of "out/scan.png" goes to "out/scan-2.png".
        // A name without a stem or an extension gets it at the end, so "out/.png" becomes
        // "out/.png-2" and "scan" becomes "scan-2".
        return stem ? o.substr(0, o.size() - ext.size() - 1) + suffix + "." + ext : o + suffix;
    }
    const auto slash = input.find_last_of('/');
    // The folder taken from the input keeps its slash, so "/a.tif" stays in the root; an input
    // without a slash is numbered in the current directory. Standard input does not get this far,
    // as checkRequest demands -o for it.
    const std::string folder = !request.directory.empty()   ? request.directory + "/"
                               : slash == std::string::npos ? std::string()
                                                            : input.substr(0, slash + 1);
    // The extension is the format word itself in lower case, so -f JPEG gives .jpeg, not .jpg.
    return folder + conversion::stemOf(input) + suffix + "." + lowered(request.format);
}

// Standard input read into a private temporary file, so that it can be opened by name.
bool readStandardInput(core::TemporaryFile& file, std::string& message) {
    // A full temporary folder is named as such.
    auto cannotKeep = [&message](int err) {
        message = core::temporaryFolderFull(err);
        if (message.empty())
            message = std::string("cannot keep standard input: ") + std::strerror(err);
        return false;
    };
    // The file belongs to the caller, which has to keep it for as long as it uses the image loaded
    // from it.
    if (!file.create("quorilan-stdin-")) return cannotKeep(errno);
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        // End of input. An empty stream also counts as read, and the empty file is left for the
        // loader to judge.
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            message = std::string("cannot read standard input: ") + std::strerror(errno);
            return false;
        }
        // A failure here concerns the temporary folder, not the input, so it gets the other
        // message.
        if (!writeAll(file.fd(), buf, static_cast<std::size_t>(n))) return cannotKeep(errno);
    }
}

// Copies the finished file at path to standard output.
bool copyToStandardOutput(const std::string& path, std::string& message) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // When the open fails the loop is skipped, and the one message below covers open, read and
    // write alike.
    bool ok = fd >= 0;
    char buf[1 << 16];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0 && writeAll(STDOUT_FILENO, buf, static_cast<std::size_t>(n));
    }
    // Built before the close, which may overwrite the errno that the failed call left.
    if (!ok) message = std::string("cannot write standard output: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return ok;
}

// Loads input (standard input through the temporary file) into source, under the options'
// limits; false with message set when it cannot.
bool loadInput(const std::string& input, const conversion::ConversionOptions& options,
               core::TemporaryFile& standardInput, conversion::CSourceImage& source,
               std::string& message) {
    std::string path = input;
    if (input == "-") {
        if (!readStandardInput(standardInput, message)) return false;
        // The image is opened from the temporary file, so standardInput has to outlive source;
        // both callers declare it first.
        path = standardInput.path();
    }
    // Pages beyond the limits are refused as the file is opened, before their pixels.
    if (source.Load(path, options.limits())) return true;
    // A failed load may still leave an image object that knows the reason; without one a general
    // text is used.
    message = source.m_pImage != nullptr ? source.m_pImage->lastReason()
                                         : std::string("cannot load the image");
    return false;
}

// Converts inputs (one, or several into one document) to output as the request says; false,
// with the message printed, when it fails. written holds the outputs written before, and gets
// this one.
bool convertInto(const Request& request, const std::vector<std::string>& inputs,
                 const std::string& output, bool terminal, std::vector<std::string>& written) {
    // A single input is named in messages by its own name; several are named by the document they
    // go into.
    const std::string shown =
        inputs.size() == 1 ? (inputs[0] == "-" ? "standard input" : inputs[0]) : output;
    // Not null here, because checkRequest has already refused a format that cannot be written.
    const imaging::ImageFormat format = writtenFormat(request.format)->format;
    // A copy, because the progress callback below refers to local variables of this call and must
    // not stay behind in the request.
    conversion::ConversionOptions options = request.options;
    // No page has this number, so the first one is shown.
    std::uint32_t shownPage = UINT32_MAX;
    if (terminal)
        options.progress = [&shown, &shownPage](const core::Step& step) {
            // Several steps may concern the same page, and only the first of them prints. Pages
            // count from 0 here and from 1 on screen, and the carriage return makes each line
            // overwrite the last.
            if (step.pages > 1 && !step.assembling && step.page != shownPage) {
                shownPage = step.page;
                std::fprintf(stderr, "\r%s: page %u of %u", shown.c_str(), step.page + 1,
                             step.pages);
            }
            return true;
        };
    // The inputs of the whole request are passed, not just this call's, so that the output can be
    // compared with files still to be read. From here on a message that is not empty means
    // failure, and the steps up to the conversion are skipped.
    std::string message =
        output == "-" ? std::string() : conversion::refusedOutput(request.inputs, output, written);
    // Standard input and standard output go through private temporary files.
    core::TemporaryFile standardInput;
    core::TemporaryDirectory standardOutput;
    std::string target = output;
    // The conversion writes a real file that is copied out once it is finished, so a conversion
    // that fails sends nothing to standard output.
    if (message.empty() && output == "-" && standardOutput.create("quorilan-", message))
        target = standardOutput.file("out");
    // Declared after the temporary file and directory, so the images are destroyed before the file
    // they may have been loaded from.
    std::vector<std::unique_ptr<conversion::CSourceImage>> sources;
    for (const std::string& input : inputs) {
        if (!message.empty()) break;
        auto source = std::make_unique<conversion::CSourceImage>();
        if (!loadInput(input, options, standardInput, *source, message)) {
            // With several inputs the printed line names the output, so the input at fault is
            // added here.
            if (inputs.size() > 1) message = input + ": " + message;
            break;
        }
        sources.push_back(std::move(source));
    }
    // Stands when an earlier step has set a message and the conversion does not run.
    std::uint16_t result = conversion::kConvertFailed;
    if (message.empty()) {
        // Plain pointers for the call only; sources keeps the ownership.
        std::vector<conversion::CSourceImage*> held;
        for (auto& source : sources)
            held.push_back(source.get());
        result = conversion::ConvertImagesToFile(held, options, target, format, message);
        // Kept apart from message, which may hold the warnings of a successful conversion; these
        // must survive a copy that succeeds.
        std::string copied;
        if (result == conversion::kConvertWritten && output == "-" &&
            !copyToStandardOutput(target, copied)) {
            result = conversion::kConvertFailed;
            message = copied;
        }
    }
    // Returns to the start of the line and erases it, so that a message does not run into the rest
    // of the progress text.
    if (terminal) std::fputs("\r\033[K", stderr);
    if (result != conversion::kConvertWritten) {
        std::fprintf(stderr, "quorilan-convert: %s: %s\n", shown.c_str(),
                     message.empty() ? "conversion failed" : message.c_str());
        return false;
    }
    // Only finished outputs are recorded, so a failed one does not count against later inputs.
    written.push_back(output);
    // After a success the message holds warnings; they are printed but leave the result true.
    if (!message.empty())
        std::fprintf(stderr, "quorilan-convert: %s: warning: %s\n", shown.c_str(), message.c_str());
    return true;
}

// Writes every page of input to its own numbered file; false when the input or any page
// failed (one line each on stderr; the other pages are still written). written holds the
// outputs written before, and gets these.
bool convertEachPage(const Request& request, const std::string& input, bool terminal,
                     std::vector<std::string>& written) {
    const std::string shown = input == "-" ? "standard input" : input;
    const imaging::ImageFormat format = writtenFormat(request.format)->format;
    core::TemporaryFile standardInput;
    conversion::CSourceImage source;
    std::string message;
    std::uint32_t pages = 0;
    // A failed load leaves its reason in message and skips the page count, which needs a loaded
    // image. Status and count are both tested, so an image that reports zero pages is an error
    // instead of a silent success.
    if (loadInput(input, request.options, standardInput, source, message) &&
        (source.m_pImage->getFrameCount(pages) != imaging::Status::Ok || pages == 0))
        message = "the image has no pages";
    if (!message.empty()) {
        std::fprintf(stderr, "quorilan-convert: %s: %s\n", shown.c_str(), message.c_str());
        return false;
    }
    bool ok = true;
    for (std::uint32_t page = 0; page < pages; ++page) {
        // Pages count from 0 and files from 1, so page 0 goes to NAME-1.
        const std::string output = numberedOutputOf(request, input, page + 1);
        const std::string what = shown + ": page " + std::to_string(page + 1);
        if (terminal && pages > 1)
            std::fprintf(stderr, "\r%s: page %u of %u", shown.c_str(), page + 1, pages);
        // Checked for each page, as each has its own name. written grows as pages finish, so the
        // check also sees what earlier inputs produced: a.png and a.tif in one folder both lead to
        // a-1.EXT.
        message = conversion::refusedOutput(request.inputs, output, written);
        // When the output is refused convertPage does not run, and the test below relies on a
        // fresh result not being Written to report that as a failure.
        conversion::ConversionResult result;
        if (message.empty()) {
            result = conversion::convertPage(source, page, request.options, output, format);
            // From here message holds either the warnings of a written page or the reason of a
            // failed one; result.code decides how it is printed.
            message = result.code == conversion::ConvertCode::Written
                          ? core::joined(result.warnings)
                          : (result.reason.empty() ? "conversion failed" : result.reason);
        }
        if (terminal) std::fputs("\r\033[K", stderr);
        if (result.code != conversion::ConvertCode::Written) {
            std::fprintf(stderr, "quorilan-convert: %s: %s\n", what.c_str(), message.c_str());
            ok = false;
            // One bad page does not stop the rest, but ok stays false and the input counts as
            // failed.
            continue;
        }
        written.push_back(output);
        if (!message.empty())
            std::fprintf(stderr, "quorilan-convert: %s: warning: %s\n", what.c_str(),
                         message.c_str());
    }
    return ok;
}

} // namespace

// The arguments are read and checked in full before the imaging layer starts, so help and usage
// errors need no shutdown.
int main(int argc, char** argv) {
    // Stopped by Ctrl+C or a TERM signal, the tool removes the files it was writing.
    core::removeTemporariesOnStop();
    Request request;
    // Help and version return 0, which must end the program too, so the test is for 0 and above;
    // -1 means go on.
    if (const int status = readArguments(argc, argv, request); status >= 0) return status;
    if (const int status = checkRequest(request); status >= 0) return status;

    imaging::StartupToken token;
    if (imaging::startup(token) != imaging::Status::Ok) {
        std::fputs("quorilan-convert: cannot start the imaging layer\n", stderr);
        return 1;
    }
    // Progress lines and their control codes are for a terminal only; redirected to a file, stderr
    // gets just the messages. Standard output stays free for image data.
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    int failures = 0;
    // Shared by all the calls below, so that each new output can be checked against those already
    // written in this run.
    std::vector<std::string> written;
    // Tested first because --each-page may come together with -o, where the name is only a pattern
    // for the numbered files.
    if (request.eachPage) {
        for (const std::string& input : request.inputs)
            if (!convertEachPage(request, input, terminal, written)) ++failures;
    } else if (!request.output.empty()) {
        // All inputs go into one document here, so a bad one fails the whole call and counts once.
        if (!convertInto(request, request.inputs, request.output, terminal, written)) ++failures;
    } else {
        // Each input is converted by its own call, and a failure is counted while the rest still
        // run.
        for (const std::string& input : request.inputs)
            if (!convertInto(request, {input}, outputOf(request, input), terminal, written))
                ++failures;
    }
    // The images live inside the convert functions and are gone by now, so nothing loaded outlasts
    // the imaging layer.
    imaging::shutdown(token);
    return failures == 0 ? 0 : 1;
}
