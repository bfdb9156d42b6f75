#include "core/tiff_samples.h"

#include <cstring>

namespace core {

namespace {

// No row of more than this is read: a page that claims more is not worth a buffer.
constexpr tmsize_t kRowLimit = tmsize_t{64} << 20;

} // namespace

std::vector<Rgb8> tiffPalette(TIFF* tif, unsigned bitsPerSample) {
    const std::uint32_t n = 1u << bitsPerSample;
    std::vector<Rgb8> entries(n);
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
        const double d = n > 1 ? n - 1 : 1;
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto c = static_cast<std::uint8_t>(i * 255.0 / d + 0.5);
            entries[i] = {c, c, c};
        }
        return entries;
    }
    double divisor = 256.0;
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
    m_alpha = photometric != PHOTOMETRIC_PALETTE && extraCount == 1 && samples == m_colours + 1;
    if (samples != m_colours + (m_alpha ? 1 : 0)) return false;
    m_associated = m_alpha && extraKinds[0] == EXTRASAMPLE_ASSOCALPHA;
    m_minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    m_palette.clear();
    if (photometric == PHOTOMETRIC_PALETTE) {
        m_palette = tiffPalette(tif, bits);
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

bool TiffSampleRows::read(std::uint32_t y, std::uint8_t* out) {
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
        for (unsigned i = 0; i < bits; ++i, ++bit)
            v = v << 1 | ((line[bit >> 3] >> (7 - (bit & 7))) & 1u);
        return v;
    };
    const std::uint32_t top = (1u << bits) - 1;
    auto level = [top](std::uint32_t v) {
        return static_cast<std::uint8_t>((v * 255u + top / 2) / top);
    };
    for (std::uint32_t x = 0; x < m_width; ++x) {
        if (!m_palette.empty()) {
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
        if (m_alpha) *out++ = level(next());
    }
    return true;
}

} // namespace core
