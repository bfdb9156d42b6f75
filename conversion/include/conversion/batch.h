// Runs over several files: where each input is written in an output folder, which outputs a
// run refuses, and the run that converts each input into its own file there.
#pragma once

#include "conversion/conversion.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace conversion {

// The file name of path without its last extension: "/in/scan.v2.tif" gives "scan.v2"; a
// name that starts with its only dot, ".hidden", is kept whole.
std::string stemOf(const std::string& path);

// The file input (a path) is written to in directory: DIRECTORY/NAME.EXT, NAME its stemOf.
std::string outputInDirectory(const std::string& directory, const std::string& input,
                              const std::string& ext);

// Why a run over inputs may not write output, or empty: output would replace one of the
// inputs, or a file the run has already written (written), in any spelling of its path.
std::string refusedOutput(const std::vector<std::string>& inputs, const std::string& output,
                          const std::vector<std::string>& written);

// What became of one input of a run.
struct FileConversion {
    std::string input;
    std::string output;
    ConversionResult result; // Written (with its warnings), Failed or Cancelled, and why
};

// Converts each input in turn into its own file in directory (outputInDirectory with the
// format's first extension), with options; an input that cannot be read, or whose output is
// refused, fails with the reason and the run goes on. One input is held at a time, so a run
// over many large files holds the pixels of one page. options.progress follows the whole run,
// each input an equal share of it; `starting` (may be empty) is told the index of each input as
// its conversion begins. A stop ends the run: the input being converted is Cancelled and
// leaves no file, the files already written stay, and the inputs not reached have no entry.
std::vector<FileConversion> convertEach(const std::vector<std::string>& inputs,
                                        const std::string& directory, imaging::ImageFormat format,
                                        const ConversionOptions& options,
                                        const std::function<void(std::size_t)>& starting = {});

// Loads inputs and writes all their pages, in order, into the one file at path (PDF or TIFF),
// as convertImages does. The inputs are held open while it is written (each page's pixels are
// decoded as the page is written); one that cannot be read fails the whole, named with its
// reason, and nothing is written. A stop while they are opened ends it Cancelled.
ConversionResult convertIntoOne(const std::vector<std::string>& inputs, const std::string& path,
                                imaging::ImageFormat format, const ConversionOptions& options);

} // namespace conversion
