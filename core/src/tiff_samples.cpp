/*
 * Turns the rows of a TIFF page into 8-bit grey or RGB samples, with alpha where the page has it.
 * TiffSampleRows::start must succeed before read is called; it checks the page's layout and
 * chooses between two paths. Samples of up to 16 bits are read a scanline at a time and unpacked
 * in read. Wide samples, 32-bit integers and floating point, go through startWide and readWide,
 * which keep one decoded band of strips or tiles and reload it through loadBand when a row falls
 * outside it.
 */
#include "core/tiff_samples.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace core {

namespace {

// No row of more than this is read: a page that claims more is not worth a buffer.
constexpr tmsize_t kRowLimit = tmsize_t{64} << 20;
// Nor a band of strips or tiles of more than this.
constexpr std::uint64_t kBandLimit = std::uint64_t{256} << 20;

// A 16-bit floating-point sample: sign, 5 bits of exponent, 10 of fraction.
float halfToFloat(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1F;
    const int fraction = h & 0x3FF;
    float v;
    // Exponent 0 has no implied leading bit, so the fraction counts in steps of 2^-24. Otherwise
    // 0x400 adds that bit: 0x3C00 has exponent 15 and fraction 0, giving 1024 * 2^-10 = 1.
    if (exponent == 0)
        v = std::ldexp(static_cast<float>(fraction), -24);
    else if (exponent == 31)
        v = fraction != 0 ? NAN : INFINITY;
    else
        v = std::ldexp(static_cast<float>(fraction | 0x400), exponent - 25);
    return (h & 0x8000) != 0 ? -v : v;
}

} // namespace

// Tells which pages take the wide path. A depth of 16 bits counts as wide only for floating point;
// 16-bit integers stay with the scanline reader.
bool tiffWideSamples(TIFF* tif) {
    std::uint16_t bits = 1, format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    switch (format) {
    case SAMPLEFORMAT_UINT:
    case SAMPLEFORMAT_INT:
        return bits == 32;
    case SAMPLEFORMAT_IEEEFP:
        return bits == 16 || bits == 32 || bits == 64;
    default:
        return false;
    }
}

// bitsPerSample must be the page's own depth, because libtiff's colour map arrays hold 2^depth
// values each.
std::vector<Rgb8> tiffPalette(TIFF* tif, unsigned bitsPerSample) {
    const std::uint32_t n = 1u << bitsPerSample;
    std::vector<Rgb8> entries(n);
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
        // Without a colour map the entries become an even grey ramp: 2 bits give 0, 85, 170 and
        // 255. The lower bound of 1 avoids a division by zero for a single entry.
        const double d = n > 1 ? n - 1 : 1;
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto c = static_cast<std::uint8_t>(i * 255.0 / d + 0.5);
            entries[i] = {c, c, c};
        }
        return entries;
    }
    double divisor = 256.0;
    // One value of 256 or more is enough to take the whole map as 16-bit, and the changed divisor
    // also ends the loop. 65535 then becomes 255 and 32768 becomes 128.
    for (std::uint32_t i = 0; i < n && divisor == 256.0; ++i)
        if (red[i] >= 256 || green[i] >= 256 || blue[i] >= 256) divisor = 65535.0;
    auto level = [divisor](std::uint16_t v) {
        return static_cast<std::uint8_t>(v * 255.0 / divisor + 0.5);
    };
    for (std::uint32_t i = 0; i < n; ++i)
        entries[i] = {level(red[i]), level(green[i]), level(blue[i])};
    return entries;
}

bool TiffSampleRows::start(TIFF* tif) {
    std::uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    std::uint16_t photometric = 0;
    std::uint32_t width = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    m_wide = false;
    m_clipped = 0;
    // Decided before the tests below, which would refuse tiles, separate planes and floating point
    // that startWide accepts.
    if (tiffWideSamples(tif))
        return TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) && width > 0 &&
               startWide(tif, width, samples);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) ||
        !TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || width == 0 || bits == 0 || bits > 16 ||
        TIFFIsTiled(tif) || planar != PLANARCONFIG_CONTIG || format != SAMPLEFORMAT_UINT)
        return false;
    std::uint16_t extraCount = 0;
    std::uint16_t* extraKinds = nullptr;
    TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds);
    switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_PALETTE:
        m_colours = 1;
        break;
    case PHOTOMETRIC_RGB:
        m_colours = 3;
        break;
    default:
        return false;
    }
    // Alpha is accepted only as the single sample after the colours. The next line refuses a page
    // with samples left unexplained, as they would shift every later pixel in the row.
    m_alpha = photometric != PHOTOMETRIC_PALETTE && extraCount == 1 && samples == m_colours + 1;
    if (samples != m_colours + (m_alpha ? 1 : 0)) return false;
    // extraKinds is read only when m_alpha holds, which requires one extra sample to be declared.
    m_associated = m_alpha && extraKinds[0] == EXTRASAMPLE_ASSOCALPHA;
    m_minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    m_palette.clear();
    if (photometric == PHOTOMETRIC_PALETTE) {
        m_palette = tiffPalette(tif, bits);
        // Raised to 3 only after the sample count was checked against 1: a palette pixel is one
        // sample in the file but three bytes in the output.
        m_colours = 3;
    }
    const tmsize_t lineSize = TIFFScanlineSize(tif);
    if (lineSize <= 0 || lineSize > kRowLimit) return false;
    m_line.assign(static_cast<std::size_t>(lineSize), 0);
    m_tif = tif;
    m_width = width;
    m_bits = bits;
    return true;
}

// Writes m_width pixels of m_colours bytes, plus one each for alpha; out must have room for them.
bool TiffSampleRows::read(std::uint32_t y, std::uint8_t* out) {
    if (m_wide) return readWide(y, out);
    if (m_tif == nullptr || TIFFReadScanline(m_tif, m_line.data(), y, 0) < 0) return false;
    // 16-bit samples come in the machine's byte order; other depths are packed most
    // significant bit first, whatever the byte order.
    const std::uint8_t* line = m_line.data();
    const unsigned bits = m_bits;
    std::uint64_t bit = 0;
    auto next = [&] {
        if (bits == 16) {
            std::uint16_t w = 0;
            std::memcpy(&w, line + (bit >> 3), 2);
            bit += 16;
            return std::uint32_t{w};
        }
        std::uint32_t v = 0;
        // Gathers the sample bit by bit, so it may cross a byte boundary. At 4 bits the byte 0xA5
        // gives 10 and then 5.
        for (unsigned i = 0; i < bits; ++i, ++bit)
            v = v << 1 | ((line[bit >> 3] >> (7 - (bit & 7))) & 1u);
        return v;
    };
    const std::uint32_t top = (1u << bits) - 1;
    auto level = [top](std::uint32_t v) {
        // Adding half of top rounds to nearest: at 4 bits, 7 gives (1785 + 7) / 15 = 119. Even at
        // 16 bits the sum fits in 32 bits.
        return static_cast<std::uint8_t>((v * 255u + top / 2) / top);
    };
    for (std::uint32_t x = 0; x < m_width; ++x) {
        if (!m_palette.empty()) {
            // The index stays below 2^bits, which is the size tiffPalette gave the palette.
            const Rgb8& c = m_palette[next()];
            *out++ = c.red;
            *out++ = c.green;
            *out++ = c.blue;
            continue;
        }
        for (unsigned s = 0; s < m_colours; ++s) {
            const std::uint8_t v = level(next());
            *out++ = m_minIsWhite ? static_cast<std::uint8_t>(255 - v) : v;
        }
        // Alpha is not inverted, even where white is the minimum.
        if (m_alpha) *out++ = level(next());
    }
    return true;
}

bool TiffSampleRows::startWide(TIFF* tif, std::uint32_t width, std::uint16_t samples) {
    std::uint16_t bits = 1, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint32_t height = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    // One sample a pixel without a stated interpretation can only be grey.
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) && samples != 1) return false;
    if (!TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) || height == 0) return false;
    switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        m_colours = 1;
        break;
    case PHOTOMETRIC_RGB:
        m_colours = 3;
        break;
    default:
        return false;
    }
    // Unlike start, this accepts more samples than are used: the first extra one may serve as
    // alpha, and the others are skipped when the row is written.
    if (samples < m_colours) return false;
    std::uint16_t extraCount = 0;
    std::uint16_t* extraKinds = nullptr;
    TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds);
    m_alpha = samples > m_colours && extraCount > 0 && extraKinds != nullptr;
    m_associated = m_alpha && extraKinds[0] == EXTRASAMPLE_ASSOCALPHA;
    m_minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    m_palette.clear();
    m_format = format;
    m_bytes = bits / 8u;
    m_samples = samples;
    // samples / m_planes is then the number of samples side by side in a plane: 1 for separate
    // planes, all of them otherwise.
    m_planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    m_height = height;
    m_tileWidth = 0;
    if (TIFFIsTiled(tif)) {
        std::uint32_t tw = 0, th = 0;
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) ||
            !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) || tw == 0 || th == 0)
            return false;
        const tmsize_t tileSize = TIFFTileSize(tif);
        // A tile smaller than its dimensions call for would make loadBand copy from beyond the end
        // of m_tile.
        if (tileSize <= 0 || static_cast<std::uint64_t>(tileSize) > kBandLimit ||
            static_cast<std::uint64_t>(tileSize) <
                std::uint64_t{tw} * th * m_bytes * (samples / m_planes))
            return false;
        m_tileWidth = tw;
        m_bandHeight = th;
        m_tile.assign(static_cast<std::size_t>(tileSize), 0);
    } else if (m_planes == 1) {
        m_bandHeight = 1; // read a scanline at a time, whatever the strips
    } else {
        std::uint32_t rows = height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
        // libtiff's default for a missing tag is the largest 32-bit number, meaning one strip for
        // the whole image, hence the clamp to the height.
        m_bandHeight = std::clamp<std::uint32_t>(rows, 1, height);
    }
    // Counts the samples of all planes, since the band holds them one plane after another. A row
    // 1000 pixels wide with three 4-byte samples takes 12000 bytes. Testing the row limit first
    // keeps the product with the band height within 64 bits.
    const std::uint64_t rowBytes = std::uint64_t{width} * samples * m_bytes;
    if (rowBytes > static_cast<std::uint64_t>(kRowLimit) ||
        rowBytes * std::min(m_bandHeight, height) > kBandLimit)
        return false;
    m_band.assign(static_cast<std::size_t>(rowBytes * std::min(m_bandHeight, height)), 0);
    // Zero rows mark the band as not loaded, so the first readWide fetches one.
    m_bandRows = 0;
    m_tif = tif;
    m_width = width;
    m_bits = bits;
    m_wide = true;
    return true;
}

// Reads the band of strips or tiles that holds row y, every plane of it.
bool TiffSampleRows::loadBand(std::uint32_t y) {
    // Rounds down to the first row of the band. With bands of 128 rows and a height of 310, row
    // 300 gives a top of 256 and 54 rows.
    m_bandTop = y / m_bandHeight * m_bandHeight;
    m_bandRows = std::min(m_bandHeight, m_height - m_bandTop);
    m_bandOk = true;
    const unsigned perPlane = m_samples / m_planes;
    const std::size_t pixelBytes = std::size_t{perPlane} * m_bytes;
    // Based on the rows actually in this band, so the planes of a short last band lie closer
    // together. readWide must compute the same distance.
    const std::size_t planeBytes = std::size_t{m_width} * m_bandRows * pixelBytes;
    for (unsigned p = 0; p < m_planes && m_bandOk; ++p) {
        std::uint8_t* plane = m_band.data() + p * planeBytes;
        const auto sample = static_cast<std::uint16_t>(p);
        if (m_tileWidth == 0 && m_planes == 1) {
            m_bandOk = TIFFReadScanline(m_tif, plane, m_bandTop, 0) >= 0;
            continue;
        }
        if (m_tileWidth == 0) {
            const std::uint32_t strip = TIFFComputeStrip(m_tif, m_bandTop, sample);
            // Anything short of the whole strip counts as failure, or rows of the previous band
            // could pass for new ones.
            m_bandOk =
                TIFFReadEncodedStrip(m_tif, strip, plane, static_cast<tmsize_t>(planeBytes)) ==
                static_cast<tmsize_t>(planeBytes);
            continue;
        }
        const std::size_t tileRow = std::size_t{m_tileWidth} * pixelBytes;
        for (std::uint32_t x = 0; x < m_width && m_bandOk; x += m_tileWidth) {
            const std::uint32_t tile = TIFFComputeTile(m_tif, x, m_bandTop, 0, sample);
            if (TIFFReadEncodedTile(m_tif, tile, m_tile.data(),
                                    static_cast<tmsize_t>(m_tile.size())) < 0) {
                m_bandOk = false;
                break;
            }
            // Tiles at the right edge are padded, and only the columns inside the image are
            // copied. At a width of 300 with tiles of 128, the third tile gives 44 columns.
            const std::size_t columns = std::min(m_tileWidth, m_width - x) * pixelBytes;
            for (std::uint32_t r = 0; r < m_bandRows; ++r)
                std::memcpy(plane + (std::size_t{r} * m_width + x) * pixelBytes,
                            m_tile.data() + r * tileRow, columns);
        }
    }
    return m_bandOk;
}

std::uint8_t TiffSampleRows::wideLevel(const std::uint8_t* at) {
    if (m_format != SAMPLEFORMAT_IEEEFP) {
        std::uint32_t v = 0;
        std::memcpy(&v, at, 4);
        // The product needs 64 bits. Half the divisor is added to round, so 0x80000000 becomes
        // 128.
        return static_cast<std::uint8_t>((std::uint64_t{v} * 255u + 0x7FFFFFFFu) / 0xFFFFFFFFu);
    }
    double v = 0;
    if (m_bytes == 2) {
        std::uint16_t h = 0;
        std::memcpy(&h, at, 2);
        v = halfToFloat(h);
    } else if (m_bytes == 4) {
        float f = 0;
        std::memcpy(&f, at, 4);
        v = f;
    } else {
        std::memcpy(&v, at, 8);
    }
    // A NaN fails both this test and the one below, so it becomes 0 and is counted as clipped.
    if (v >= 0.0 && v <= 1.0) return static_cast<std::uint8_t>(v * 255.0 + 0.5);
    ++m_clipped;
    return v > 1.0 ? 255 : 0;
}

bool TiffSampleRows::readWide(std::uint32_t y, std::uint8_t* out) {
    if (y >= m_height) return false;
    // Rows read in order load each band once. After a failed load the band's range stays set, so
    // its other rows fail without a new attempt, while a row of another band is still tried.
    if (m_bandRows == 0 || y < m_bandTop || y >= m_bandTop + m_bandRows) loadBand(y);
    if (!m_bandOk) return false;
    const unsigned perPlane = m_samples / m_planes;
    const std::size_t pixelBytes = std::size_t{perPlane} * m_bytes;
    const std::size_t planeBytes = std::size_t{m_width} * m_bandRows * pixelBytes;
    // Points at the row within the first plane; the lambda below adds the distance to the others.
    const std::uint8_t* row = m_band.data() + std::size_t{y - m_bandTop} * m_width * pixelBytes;
    // Sample s of pixel x: in its own plane, or beside the pixel's others.
    auto at = [&](std::uint32_t x, unsigned s) {
        return m_planes > 1 ? row + s * planeBytes + std::size_t{x} * m_bytes
                            : row + std::size_t{x} * pixelBytes + std::size_t{s} * m_bytes;
    };
    for (std::uint32_t x = 0; x < m_width; ++x) {
        for (unsigned s = 0; s < m_colours; ++s) {
            const std::uint8_t v = wideLevel(at(x, s));
            *out++ = m_minIsWhite ? static_cast<std::uint8_t>(255 - v) : v;
        }
        // The alpha sample comes right after the colours, so its index is m_colours.
        if (m_alpha) *out++ = wideLevel(at(x, m_colours));
    }
    return true;
}

} // namespace core
