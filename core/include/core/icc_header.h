// What the header of an ICC colour profile says: whether it is a profile at all, and the
// colours of the samples it describes. The one reader of the header, for every floor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace core {

// The colour space of the samples a profile describes (header bytes 16..19).
enum class IccColourSpace { None, Grey, Rgb, Cmyk, Other };

struct IccHeader {
    IccColourSpace space = IccColourSpace::None; // None: not a sound profile
    // Samples a pixel of that space has: 1, 3 or 4; 0 for Other and None.
    unsigned components = 0;
    // The profile describes the colours of a picture's samples: an input, display, output or
    // colour-space profile; not a device link, an abstract or a named-colour profile.
    bool describesSamples = false;
    // Why the bytes are not a sound profile, in plain words; empty when they are.
    std::string fault;
};

// Reads the header of the profile of size bytes at profile: the "acsp" signature, a declared
// size that the bytes hold, the class and the colour space.
IccHeader readIccHeader(const std::uint8_t* profile, std::size_t size);

} // namespace core
