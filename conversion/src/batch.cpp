/*
 * Turns a list of input paths into output files, either one for each input or one for them all.
 * Both runs open their inputs through load and hand the writing to convertImages, and both turn
 * running out of memory into a failed result. The run of separate files derives each output path
 * from the input's name, checks it against the inputs and the outputs written so far, and holds
 * one source at a time. The joined run keeps its sources open together until the file is written.
 */
#include "conversion/batch.h"

#include "core/file_kinds.h"

#include <memory>
#include <new>

namespace conversion {

namespace {

// input loaded into source under the options' limits (pages beyond them are refused as the file
// is opened, before their pixels), or the reason it cannot be.
std::string load(const std::string& input, const ConversionOptions& options, CSourceImage& source) {
    if (source.Load(input, options.limits())) return {};
    // Callers take an empty string as success, so a failure needs some text: there is no image
    // after an empty path or a failed allocation, and an image may give no reason.
    return source.m_pImage != nullptr && !source.m_pImage->lastReason().empty()
               ? source.m_pImage->lastReason()
               : std::string("cannot load the image");
}

// What converting input to output comes to in a run over inputs that has written `written`.
ConversionResult convertOne(const std::vector<std::string>& inputs, const std::string& input,
                            const std::string& output, const std::vector<std::string>& written,
                            const ConversionOptions& options, imaging::ImageFormat format) {
    ConversionResult result;
    result.code = ConvertCode::Failed;
    result.reason = refusedOutput(inputs, output, written);
    if (!result.reason.empty()) return result;
    try {
        // Local to this call, so the image is released before the next input is opened, also when
        // an exception ends the conversion.
        CSourceImage source;
        result.reason = load(input, options, source);
        return result.reason.empty() ? convertImages({&source}, options, output, format) : result;
    } catch (const std::bad_alloc&) {
        result.reason = "not enough memory";
        return result;
    }
}

} // namespace

std::string stemOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    std::string stem = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = stem.find_last_of('.');
    // The folders are already cut off, so a dot in one of them does not count: "/in.d/scan" gives
    // "scan".
    if (dot != std::string::npos && dot > 0) stem.erase(dot);
    return stem;
}

std::string outputInDirectory(const std::string& directory, const std::string& input,
                              const std::string& ext) {
    const bool separated = !directory.empty() && directory.back() == '/';
    return directory + (separated ? "" : "/") + stemOf(input) + "." + ext;
}

std::string refusedOutput(const std::vector<std::string>& inputs, const std::string& output,
                          const std::vector<std::string>& written) {
    // Compared with the whole list, not just the input at hand: writing b/x.tif as a/x.png would
    // destroy an input a/x.png that may still be waiting its turn.
    for (const std::string& other : inputs)
        if (other == output || core::sameFile(other, output))
            return "the output " + output + " would replace the input " + other;
    // Inputs from different folders can share a stem: a/scan.tif and b/scan.tif both lead to
    // out/scan.png, and the second is refused.
    for (const std::string& earlier : written)
        if (earlier == output || core::sameFile(earlier, output))
            return "the output " + output + " has already been written by this run";
    return {};
}

std::vector<FileConversion> convertEach(const std::vector<std::string>& inputs,
                                        const std::string& directory, imaging::ImageFormat format,
                                        const ConversionOptions& options,
                                        const std::function<void(std::size_t)>& starting) {
    std::vector<FileConversion> files;
    std::vector<std::string> written;
    const std::string ext = imaging::formatInfo(format).extensions[0];
    const double count = static_cast<double>(inputs.size());
    for (std::size_t k = 0; k < inputs.size() && !options.progress.stopped(); ++k) {
        ConversionOptions one = options;
        // Of 4 inputs, the one at k = 2 starts at 0.5 and covers 0.25. With no inputs the loop is
        // not entered, so nothing divides by zero.
        one.progress = options.progress.part(static_cast<double>(k) / count, 1 / count);
        if (!one.progress.at(0)) break; // stopped between two files
        if (starting) starting(k);
        FileConversion& file = files.emplace_back();
        file.input = inputs[k];
        file.output = outputInDirectory(directory, inputs[k], ext);
        file.result = convertOne(inputs, file.input, file.output, written, one, format);
        // A failed output is not recorded, so a later input of the same stem may still take that
        // name.
        if (file.result.code == ConvertCode::Written) written.push_back(file.output);
        if (file.result.code == ConvertCode::Cancelled) break;
    }
    return files;
}

ConversionResult convertIntoOne(const std::vector<std::string>& inputs, const std::string& path,
                                imaging::ImageFormat format, const ConversionOptions& options) {
    ConversionResult result;
    result.code = ConvertCode::Failed;
    try {
        // CSourceImage cannot be copied or moved, so the vector holds pointers; the addresses in
        // held stay valid as it grows.
        std::vector<std::unique_ptr<CSourceImage>> sources;
        std::vector<CSourceImage*> held;
        for (const std::string& input : inputs) {
            if (!options.progress.at(0)) {
                result.code = ConvertCode::Cancelled;
                result.reason = "cancelled";
                return result;
            }
            auto& source = sources.emplace_back(std::make_unique<CSourceImage>());
            result.reason = load(input, options, *source);
            if (!result.reason.empty()) {
                if (inputs.size() > 1) result.reason = input + ": " + result.reason;
                return result;
            }
            held.push_back(source.get());
        }
        // With no inputs, held is empty and convertImages answers with a failure.
        return convertImages(held, options, path, format);
    } catch (const std::bad_alloc&) {
        result.reason = "not enough memory";
        return result;
    }
}

} // namespace conversion
