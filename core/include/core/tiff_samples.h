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

// True when the current page's samples are of a kind libtiff's RGBA reader does not take and
// only TiffSampleRows reads: 32-bit integers (unsigned or signed) or floating point of 16, 32
// or 64 bits.
bool tiffWideSamples(TIFF* tif);

// The rows of the current page, when it is stored in strips of unsigned samples of 1 to 16
// bits, one plane: grey (either polarity) or palette with one sample, RGB with three, and grey
// or RGB followed by one extra sample, taken as alpha. Each pixel comes out as 8-bit levels:
// grey (black 0) or red, green, blue, then alpha when the page has one.
//
// Pages of wide samples (tiffWideSamples) are read too, grey or RGB with any further extra
// samples (the first taken as alpha), in strips or tiles, in one plane or one a sample. Their
// levels are scaled as the other readers of the field show them: floating point from 0.0 black
// to 1.0 white, values outside clipped (and counted); 32-bit integers over their whole range,
// signed ones by their bits as if unsigned, as 8- and 16-bit signed samples are read.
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
    // The floating-point samples read so far that lay outside 0 to 1 (or were not numbers).
    std::uint64_t clippedSamples() const { return m_clipped; }

  private:
    bool startWide(TIFF* tif, std::uint32_t width, std::uint16_t samples);
    bool readWide(std::uint32_t y, std::uint8_t* out);
    bool loadBand(std::uint32_t y);
    std::uint8_t wideLevel(const std::uint8_t* at);

    TIFF* m_tif = nullptr;
    std::uint32_t m_width = 0;
    unsigned m_bits = 0;
    unsigned m_colours = 1;
    bool m_alpha = false;
    bool m_associated = false;
    bool m_minIsWhite = false;
    std::vector<Rgb8> m_palette; // empty unless a palette page
    std::vector<std::uint8_t> m_line;

    // Wide samples, read a band of strips or tiles at a time: the band's rows of each plane
    // read, one after another.
    bool m_wide = false;
    std::uint16_t m_format = SAMPLEFORMAT_UINT;
    unsigned m_bytes = 0;   // of a sample
    unsigned m_samples = 0; // a pixel
    unsigned m_planes = 1;  // 1, or m_samples when each sample has its plane
    std::uint32_t m_height = 0;
    std::uint32_t m_bandHeight = 0; // rows of a strip or a tile
    std::uint32_t m_tileWidth = 0;  // 0 for strips
    std::uint32_t m_bandTop = 0;
    std::uint32_t m_bandRows = 0; // 0: no band loaded
    bool m_bandOk = false;
    std::vector<std::uint8_t> m_band;
    std::vector<std::uint8_t> m_tile;
    std::uint64_t m_clipped = 0;
};

} // namespace core
