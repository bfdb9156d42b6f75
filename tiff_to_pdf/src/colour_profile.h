// ICC colour profiles as PDF colour spaces: whether a profile can describe a page's samples,
// and the stream object that carries it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tiff_to_pdf {

// What a profile's header says of it as a PDF colour space.
struct IccProfileFacts {
    // The components of the colour space it describes: 1 grey, 3 RGB, 4 CMYK; 0 when it cannot
    // be an ICC-based colour space of the converter's pages.
    unsigned components = 0;
    // Why not, in plain words, when components is 0.
    std::string unusable;
};

IccProfileFacts judgeIccProfile(const std::vector<std::uint8_t>& profile);

// "grey", "RGB" or "CMYK": a space of 1, 3 or 4 components, as the user is told of it.
const char* colourNameOf(unsigned components);

// The body of the profile's stream object after its "n 0 obj" line: /N, /Alternate (the
// device space of as many components), the profile Flate-compressed, and "endobj". Throws
// std::bad_alloc when memory does not hold the compressed profile.
std::string iccStreamObject(const std::vector<std::uint8_t>& profile, unsigned components);

} // namespace tiff_to_pdf
