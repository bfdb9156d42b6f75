// The TIFF-to-PDF converter on arbitrary bytes.
#include "decode_target.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <cstdio>
#include <string>

// The PDF's name extends the per-process input path, so parallel fuzzing processes do not collide.
// The conversion's result is ignored, because rejecting malformed input is a normal outcome.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string tiff = fuzz::writeInput(data, size, ".tif");
    const std::string pdf = tiff + ".pdf";
    tiff_to_pdf::Options options;
    options.title = "t";
    options.author = "a";
    options.subject = "s";
    options.keywords = "k";
    options.creator = "c";
    options.producer = "p";
    tiff_to_pdf::convert(tiff, pdf, options);
    std::remove(pdf.c_str());
    return 0;
}
