// The whole conversion pipeline on arbitrary bytes: the first byte chooses the output (format,
// TIFF compression, grey), the rest is the image file, decoded by whichever decoder its first
// bytes call for and saved as the window would save it.
#include "conversion/c_source_image.h"
#include "conversion/conversion.h"
#include "decode_target.h"
#include "imaging/imaging.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Small pages only, so the fuzzer spends its time in parsing and encoding, not in allocating.
constexpr std::uint64_t kFuzzPixels = std::uint64_t{1} << 20;

using imaging::TiffCompression;

struct Output {
    const char* ext;
    TiffCompression compression; // for "tif"
};
// The seed files' first bytes choose from this list: keep its order.
constexpr Output kOutputs[] = {{"bmp", TiffCompression::Lzw},    {"jpg", TiffCompression::Lzw},
                               {"png", TiffCompression::Lzw},    {"tif", TiffCompression::Lzw},
                               {"tif", TiffCompression::Ccitt3}, {"tif", TiffCompression::Ccitt4},
                               {"tif", TiffCompression::Rle},    {"tif", TiffCompression::None},
                               {"pdf", TiffCompression::Lzw}};

// The layer, started once, and a folder of this process for the outputs.
struct Setup {
    imaging::StartupToken token;
    std::string outputs;
    Setup() {
        if (imaging::startup(token) != imaging::Status::Ok) std::abort();
        std::string dir =
            (std::filesystem::temp_directory_path() / "quorilan-fuzz-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) std::abort();
        outputs = dir;
    }
    ~Setup() {
        std::error_code ec;
        std::filesystem::remove_all(outputs, ec);
        imaging::shutdown(token);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    if (size < 1) return 0;
    const std::uint8_t choice = data[0];
    const Output& output = kOutputs[(choice & 0x7F) % std::size(kOutputs)];
    const std::string input = fuzz::writeInput(data + 1, size - 1, ".img");

    conversion::ConversionOptions options;
    options.m_compression = output.compression;
    options.m_bGrayscale = (choice & 0x80) != 0;
    options.m_nMaxPixels = kFuzzPixels;
    options.m_nMaxDecodedBytes = kFuzzPixels * 4 * 8;
    conversion::CSourceImage source;
    if (!source.Load(input, options.limits())) return 0;
    options.m_strTitle = "fuzz";
    const std::string name = setup.outputs + "/out";
    std::string message;
    conversion::ConvertImageWithMessage(source, options, name, output.ext, message);
    std::error_code ec;
    std::filesystem::remove(name + "." + output.ext, ec);
    return 0;
}
