// The ICC profile of a JPEG file: "ICC_PROFILE\0", a sequence number and a count (both from 1),
// then a chunk of the profile, in as many APP2 segments as the profile needs.
#include "colour_transform.h"

#include <cstring>

namespace imaging {

namespace {

// Gathers the APP2 segments of a JPEG held in memory and joins the ICC chunks among them into one
// profile. jpegApp2Segments walks the markers and returns views into the caller's bytes, which
// must outlive them; jpegIccProfile puts such views in sequence order and copies their chunks out.
// A contradictory or incomplete set gives an empty profile and a warning, never part of one.
constexpr char kIccTag[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', '\0'};
constexpr std::size_t kIccHeader = sizeof kIccTag + 2;

} // namespace

std::vector<std::uint8_t> jpegIccProfile(std::span<const std::span<const std::uint8_t>> app2,
                                         std::string& warning) {
    std::vector<std::span<const std::uint8_t>> chunks; // by sequence number - 1
    unsigned count = 0;
    bool broken = false;
    for (const std::span<const std::uint8_t> segment : app2) {
        if (segment.size() < kIccHeader ||
            std::memcmp(segment.data(), kIccTag, sizeof kIccTag) != 0)
            continue;
        const unsigned seq = segment[12], of = segment[13];
        if (count == 0 && of > 0) {
            count = of;
            chunks.assign(count, {});
        }
        // The range tests must precede the index: with a count of 0, chunks is empty and any seq
        // stops here. A non-null pointer marks a number already seen, even when its chunk has no
        // bytes.
        if (of != count || seq == 0 || seq > count || chunks[seq - 1].data() != nullptr) {
            broken = true;
            break;
        }
        chunks[seq - 1] = segment.subspan(kIccHeader);
    }
    std::vector<std::uint8_t> profile;
    // No ICC segment at all is normal and gives no warning.
    if (count == 0 && !broken) return profile;
    for (const std::span<const std::uint8_t> chunk : chunks)
        broken = broken || chunk.data() == nullptr;
    if (broken) {
        addWarning(
            warning,
            "the file's colour profile is broken (its chunks do not add up) and was not used");
        return profile;
    }
    std::size_t size = 0;
    for (const std::span<const std::uint8_t> chunk : chunks)
        size += chunk.size();
    profile.reserve(size);
    for (const std::span<const std::uint8_t> chunk : chunks)
        profile.insert(profile.end(), chunk.begin(), chunk.end());
    return profile;
}

std::vector<std::span<const std::uint8_t>> jpegApp2Segments(const std::uint8_t* file,
                                                            std::size_t size) {
    std::vector<std::span<const std::uint8_t>> segments;
    std::size_t at = 2; // after the start marker
    while (at + 4 <= size) {
        if (file[at] != 0xFF) break;
        const std::uint8_t marker = file[at + 1];
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) break; // the first scan, or the end
        // Big-endian, and it counts its own two bytes: 00 10 is 16, so 14 bytes of payload start
        // at at + 4 and the next marker is at at + 18.
        const std::size_t length = std::size_t{file[at + 2]} << 8 | file[at + 3];
        if (length < 2 || at + 2 + length > size) break;
        if (marker == 0xE2) segments.emplace_back(file + at + 4, length - 2);
        at += 2 + length;
    }
    return segments;
}

} // namespace imaging
