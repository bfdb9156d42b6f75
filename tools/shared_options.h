// The options both command lines take: the texts of the PDF's document information,
// --max-pixels, --help and --version. Each is one row, which gives getopt_long its entry and
// the help text its line, and is read the same way by both tools.
#pragma once

#include "core/document_texts.h"
#include "core/limits.h"
#include "count_argument.h"
#include "standard_output.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <getopt.h>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#ifndef QUORILAN_VERSION
#define QUORILAN_VERSION "0.0.0"
#endif

namespace command_line {

// What the shared options set.
struct SharedValues {
    core::DocumentTexts texts; // the producer is quorilan-tiff2pdf's own option
    std::uint64_t maxPixels = core::kDefaultLimits.maxPixels;
    // --ocr: the languages of the PDF's text layer; empty: none.
    std::vector<std::string> ocrLanguages;
};

// What getopt_long returns for the shared options; a tool numbers its own long-only options
// from kFirstOwnOption on.
enum : int {
    kTitle = 256,
    kAuthor,
    kSubject,
    kKeywords,
    kCreator,
    kMaxPixels,
    kVersion,
    kStrip,
    kOcr,
    kFirstOwnOption,
};

// One long option. A value that is a letter is also its short option (-h).
struct OptionRow {
    const char* name;     // without the dashes
    int value;            // what getopt_long returns for it
    const char* argument; // what its value is called in the help ("TEXT"); null: it takes none
    std::string help;     // its line of the help, after the column of names
    std::string core::DocumentTexts::*text = nullptr; // where a document text goes
};

inline const OptionRow kDocumentTexts[] = {
    {"title", kTitle, "TEXT", "title", &core::DocumentTexts::title},
    {"author", kAuthor, "TEXT", "author", &core::DocumentTexts::author},
    {"subject", kSubject, "TEXT", "subject", &core::DocumentTexts::subject},
    {"keywords", kKeywords, "TEXT", "keywords", &core::DocumentTexts::keywords},
    {"creator", kCreator, "TEXT", "creator", &core::DocumentTexts::creator},
};

inline const OptionRow kMaxPixelsOption{"max-pixels", kMaxPixels, "N",
                                        "refuse pages of more than N pixels (default: " +
                                            std::to_string(core::kDefaultLimits.maxPixels) + ")"};

// Camera data is left out of what quorilan-convert writes (the colour profile stays).
inline const OptionRow kStripOption{"strip", kStrip, nullptr,
                                    "leave out the camera data (EXIF, GPS, XMP); the colour\n"
                                    "                            profile is kept"};

// The PDF's pages get a layer of the text recognised on them.
inline const OptionRow kOcrOption{
    "ocr", kOcr, "LANG[+LANG...]",
    "make the PDF searchable: recognise the text of every page in\n"
    "                            these languages (eng, deu, ...: see the installed ones\n"
    "                            with --ocr list) and lay it invisibly over the page"};

// Last in both helps.
inline const OptionRow kHelpAndVersion[] = {
    {"help", 'h', nullptr, "show this help and exit"},
    {"version", kVersion, nullptr, "show the version and exit"},
};

// "--title TEXT": the option as the help names it.
inline std::string spelled(const OptionRow& row) {
    std::string text = std::string("--") + row.name;
    if (row.argument != nullptr) text += std::string(" ") + row.argument;
    return text;
}

// The row's line of the help: its names, then its help from the 29th column on.
inline std::string helpLine(const OptionRow& row) {
    constexpr std::size_t kHelpColumn = 28;
    std::string line = row.value < 128 ? std::string("  -") + static_cast<char>(row.value) + ", "
                                       : std::string(6, ' ');
    line += spelled(row);
    line.append(line.size() + 2 <= kHelpColumn ? kHelpColumn - line.size() : 2, ' ');
    return line + row.help + "\n";
}

// getopt_long's table: the tool's own entries, then those of the rows, then the end mark.
inline std::vector<option> optionTable(std::initializer_list<option> own,
                                       std::initializer_list<std::span<const OptionRow>> rows) {
    std::vector<option> table(own);
    for (std::span<const OptionRow> group : rows)
        for (const OptionRow& row : group)
            table.push_back({row.name, row.argument != nullptr ? required_argument : no_argument,
                             nullptr, row.value});
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

// Says what is wrong with the command line, and where help is; the exit status of a usage
// error.
inline int usageError(const char* program, const std::string& what) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, what.c_str(), program);
    return 2;
}

// The tool reads on.
constexpr int kGoOn = -1;

// The languages of --ocr's value ("eng+deu"), each installed; or the usage error that lists the
// installed ones. `list` asks for that list alone.
inline int readOcrLanguages(const char* program, const std::string& value,
                            std::vector<std::string>& languages) {
    const std::vector<std::string> installed = tiff_to_pdf::installedOcrLanguages();
    std::string names;
    for (const std::string& name : installed)
        names += (names.empty() ? "" : " ") + name;
    if (names.empty()) names = "none";
    if (value == "list") return printAll(program, (names + "\n").c_str());
    languages.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t plus = value.find('+', start);
        const std::string language = value.substr(start, plus - start);
        if (language.empty() ||
            std::find(installed.begin(), installed.end(), language) == installed.end())
            return usageError(program, "--ocr: no text recognition data is installed for '" +
                                           language + "'; installed languages: " + names);
        if (std::find(languages.begin(), languages.end(), language) == languages.end())
            languages.push_back(language);
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    return kGoOn;
}

// Takes c, as getopt_long returned it for argv (optarg with its value), when it is a shared
// option or a mistake: an option unknown or missing its value. kGoOn when the tool reads on;
// otherwise the exit status, with the help (usage()) or version printed or the usage error
// said.
inline int readSharedOption(const char* program, std::string (*usage)(), int c, char** argv,
                            SharedValues& values) {
    for (const OptionRow& row : kDocumentTexts) {
        if (c == row.value) {
            values.texts.*row.text = optarg;
            return kGoOn;
        }
    }
    switch (c) {
    case kMaxPixels:
        if (!parseCount(optarg, values.maxPixels))
            return usageError(program,
                              "--max-pixels needs a whole number of pixels above 0, not: " +
                                  std::string(optarg));
        return kGoOn;
    case kOcr:
        return readOcrLanguages(program, optarg, values.ocrLanguages);
    case 'h':
        return printAll(program, usage().c_str());
    case kVersion:
        return printAll(program, (std::string(program) + " " QUORILAN_VERSION "\n").c_str());
    case ':':
        return usageError(program, "option needs a value: " + std::string(argv[optind - 1]));
    default:
        return usageError(program, "unknown option: " + std::string(argv[optind - 1]));
    }
}

} // namespace command_line
