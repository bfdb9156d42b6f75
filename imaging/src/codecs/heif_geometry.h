// The crop, rotation and mirror a HEIF file stores for an image. libheif's API tells the size an
// image is shown at, but not the steps that lead there; they are read here from the file's
// property boxes (the meta box's item properties, ipco, and their associations with items,
// ipma), so that the reader can place the decoded pixels itself: libheif 1.15 mirrors 8-bit
// planes only and refuses a deeper picture with a mirror.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace imaging::heif_geometry {

// One geometric property of an image.
struct GeometryStep {
    enum class Kind { Crop, Turn, Mirror } kind = Kind::Crop;
    int quarterTurns = 0;   // Turn: anticlockwise
    bool leftRight = false; // Mirror: left and right exchanged, else top and bottom
    // Crop: the clean aperture's width, height, horizontal and vertical offset of its centre,
    // each a numerator and a denominator.
    std::array<std::int64_t, 8> aperture{};
};
using Geometry = std::vector<GeometryStep>;

// Where the shown pixel (x, y) lies in the stored picture: origin + x * across + y * down.
struct Placement {
    std::int64_t originX = 0, originY = 0;
    std::int64_t acrossX = 1, acrossY = 0, downX = 0, downY = 1;
    std::uint32_t width = 0, height = 0;             // shown
    std::uint32_t storedWidth = 0, storedHeight = 0; // decoded
};

// The payload of the file's top-level meta box; empty when it has none that can be read (or it
// is larger than 16 MB: the file's geometry is then left to libheif).
std::vector<std::uint8_t> readMetaBox(const std::string& path);

// The geometric properties of every item (by its id) that has any, in the order the file
// associates them; nullopt when the boxes cannot be read.
std::optional<std::map<std::uint32_t, Geometry>>
readGeometry(const std::vector<std::uint8_t>& meta);

// Where the shown pixels of a stored picture of storedW x storedH lie once the steps are
// applied in order; nullopt when a crop leaves nothing or cannot be computed.
std::optional<Placement> place(const Geometry& steps, std::uint32_t storedW, std::uint32_t storedH);

} // namespace imaging::heif_geometry
