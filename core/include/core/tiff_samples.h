// Pages of sample depths and layouts that libtiff's RGBA reader does not take, read row by row
// and unpacked into 8-bit levels; and the colours of a palette page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tiffio.h>
#include <vector>

namespace core {

struct Rgb8 {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

// The colours of the current page's 2^bitsPerSample palette indexes, 8 bits each. Colour maps
// are 16-bit by the book, but some writers store 8-bit values; a page without its map shows
// its indexes as grey levels.
std::vector<Rgb8> tiffPalette(TIFF* tif, unsigned bitsPerSample);

// The rows of the current page, when it is stored in strips of unsigned samples of 1 to 16
// bits, one plane: grey (either polarity) or palette with one sample, RGB with three, and grey
// or RGB followed by one extra sample, taken as alpha. Each pixel comes out as 8-bit levels:
// grey (black 0) or red, green, blue, then alpha when the page has one.
class TiffSampleRows {
  public:
    // False when the current page is not laid out so, or its rows are beyond what is read.
    bool start(TIFF* tif);
    unsigned colourChannels() const { return m_colours; }
    bool alpha() const { return m_alpha; }
    // The colour levels are premultiplied by alpha.
    bool associatedAlpha() const { return m_associated; }
    std::size_t rowBytes() const { return std::size_t{m_width} * (m_colours + (m_alpha ? 1 : 0)); }
    // Reads row y (rows in order, from the top) into out, rowBytes() long. False when the row
    // does not decode.
    bool read(std::uint32_t y, std::uint8_t* out);

  private:
    TIFF* m_tif = nullptr;
    std::uint32_t m_width = 0;
    unsigned m_bits = 0;
    unsigned m_colours = 1;
    bool m_alpha = false;
    bool m_associated = false;
    bool m_minIsWhite = false;
    std::vector<Rgb8> m_palette; // empty unless a palette page
    std::vector<std::uint8_t> m_line;
};

} // namespace core
