// One decoder of the imaging layer on arbitrary bytes: open, count pages, decode each page.
// QUORILAN_FUZZ_OPENER names the opener, QUORILAN_FUZZ_SUFFIX the file name's extension.
#include "codec.h"
#include "decode_target.h"

#include <cstdint>

namespace {

// Small pages only, so the fuzzer spends its time in parsing, not in allocating.
constexpr imaging::Limits kLimits{std::uint64_t{1} << 22, imaging::Limits{}.maxDecodedBytes};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::writeInput(data, size, QUORILAN_FUZZ_SUFFIX);
    imaging::Status status = imaging::Status::Ok;
    std::string reason;
    auto source = imaging::QUORILAN_FUZZ_OPENER(path, status, reason, kLimits);
    if (!source) return 0;
    const std::uint32_t pages = source->pageCount();
    for (std::uint32_t i = 0; i < pages && i < 16; ++i) {
        if (source->selectPage(i, reason) != imaging::Status::Ok) continue;
        imaging::PixelBuffer page;
        source->decode(page, reason);
    }
    return 0;
}
