// The data routes: each reads the current page through libtiff and streams it into the image
// stream a strip, a band or a row at a time, so memory follows the strip, not the page.
#include "c_tiff_to_pdf.h"
#include "core/tiff_samples.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <sys/stat.h>
#include <vector>

namespace tiff_to_pdf {

namespace {

// Bytes worth decoding at once: pages in bigger strips are read a row at a time.
constexpr tmsize_t kStripReadLimit = tmsize_t{8} << 20;
// Rough size of one band of the RGBA reader.
constexpr uint64_t kBandBytes = uint64_t{4} << 20;

uint64_t fileSize(TIFF* tif) {
    struct stat st {};
    if (fstat(TIFFFileno(tif), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

unsigned char forced(unsigned char byte, uint16_t photometric) {
    if (photometric == PHOTOMETRIC_MINISWHITE) return byte == 0 ? 255 : 0;
    return byte == 0 ? 0 : 255;
}

} // namespace

int CTiffToPdf::writeExpandedScanlines(StreamSink& sink, CTiffImage& r) const try {
    const tmsize_t lineSize = TIFFScanlineSize(r.m_tif);
    if (lineSize <= 0 || r.m_width == 0) return 0;
    const size_t width = r.m_width;
    const unsigned bps = r.m_bitsPerSample;
    const bool colour = r.m_photometric == PHOTOMETRIC_RGB || r.m_isColor;
    const bool force = !r.m_isColor && (r.m_photometric == PHOTOMETRIC_MINISWHITE ||
                                        r.m_photometric == PHOTOMETRIC_MINISBLACK);
    const size_t k = bps > 8 ? 2 : 1;
    const size_t perPixel = colour ? 3 : k;
    // Every row fills width * perPixel bytes, and one more pixel's worth ends the page.
    const size_t rowBytes = colour                                           ? 3 * width
                            : (bps == 1 || bps == 2 || bps == 4 || bps == 8) ? width
                            : bps == 16                                      ? 2 * width
                                                                             : 0;
    // A row longer than this is a lie of the tags (a real page's rows are far shorter); it is
    // not read, and the page keeps only its fill bytes.
    const bool readable = uint64_t(lineSize) <= kRowReadLimit;
    const bool copied = colour || bps == 8 || bps == 16;
    const size_t perByte = bps == 0 || bps > 8 ? 1 : 8 / bps;
    const size_t needed = copied ? rowBytes : (width + perByte - 1) / perByte;
    if (needed > static_cast<size_t>(lineSize)) return 0;
    std::vector<unsigned char> line(readable ? static_cast<size_t>(lineSize) : 0);
    std::vector<unsigned char> row(rowBytes);

    for (uint32_t y = 0; readable && y < r.m_height; ++y) {
        if (TIFFReadScanline(r.m_tif, line.data(), y, 0) < 0) return 0;
        if (rowBytes == 0) continue;
        if (copied) {
            std::copy_n(line.begin(), rowBytes, row.begin());
        } else {
            const unsigned mask = (1u << bps) - 1;
            for (size_t x = 0; x < width; ++x) {
                const unsigned shift = 8 - bps * (1 + static_cast<unsigned>(x % perByte));
                row[x] = static_cast<unsigned char>((line[x / perByte] >> shift) & mask);
            }
        }
        if (force)
            for (auto& b : row)
                b = forced(b, r.m_photometric);
        sink.put(row.data(), row.size());
    }
    // Pages of a depth without a row form are left as fill bytes, as are the bytes past the
    // last row.
    const uint64_t filled = uint64_t{rowBytes} * r.m_height;
    const uint64_t capacity = uint64_t{r.m_height} * width * perPixel + (colour ? 3 : 1);
    const unsigned char fill = force ? forced(11, r.m_photometric) : 11;
    sink.put(fill, static_cast<size_t>(capacity - filled));
    return 1;
} catch (const std::bad_alloc&) {
    return 0;
}

int CTiffToPdf::writeRawStrips(StreamSink& sink, CTiffImage& r) const try {
    const uint32_t strips = TIFFNumberOfStrips(r.m_tif);
    const uint64_t limit = fileSize(r.m_tif);
    uint64_t largest = 0;
    for (uint32_t s = 0; s < strips; ++s)
        largest = std::max(largest, TIFFGetStrileByteCount(r.m_tif, s));
    // A strip cannot hold more bytes than the file.
    largest = std::min(largest, limit);
    std::vector<unsigned char> strip(static_cast<size_t>(largest));
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(r.m_tif, TIFFTAG_FILLORDER, &fillOrder);

    for (uint32_t s = 0; s < strips; ++s) {
        const uint64_t want = std::min(TIFFGetStrileByteCount(r.m_tif, s), largest);
        if (want == 0) continue;
        const tmsize_t n = TIFFReadRawStrip(r.m_tif, s, strip.data(), static_cast<tmsize_t>(want));
        if (n < 0) return 0;
        if (fillOrder == FILLORDER_LSB2MSB) TIFFReverseBits(strip.data(), n);
        sink.put(strip.data(), static_cast<size_t>(n));
    }
    return 1;
} catch (const std::bad_alloc&) {
    return 0;
}

int CTiffToPdf::writeDecodedStrips(StreamSink& sink, CTiffImage& r) const try {
    const tmsize_t stripSize = TIFFStripSize(r.m_tif);
    if (stripSize <= 0) return 0;
    if (stripSize > kStripReadLimit) {
        // Large strips: the same bytes, a row at a time.
        const tmsize_t lineSize = TIFFScanlineSize(r.m_tif);
        if (lineSize <= 0 || uint64_t(lineSize) > kRowReadLimit) return 0;
        std::vector<unsigned char> line(static_cast<size_t>(lineSize));
        for (uint32_t y = 0; y < r.m_height; ++y) {
            if (TIFFReadScanline(r.m_tif, line.data(), y, 0) < 0) return 0;
            sink.put(line.data(), line.size());
        }
        return 1;
    }
    std::vector<unsigned char> strip(static_cast<size_t>(stripSize));
    const uint32_t strips = TIFFNumberOfStrips(r.m_tif);
    const uint32_t rowsPerStrip = std::max<uint32_t>(1, std::min(r.m_rowsPerStrip, r.m_height));
    uint32_t rowsDone = 0;
    for (uint32_t s = 0; s < strips && rowsDone < r.m_height; ++s) {
        tmsize_t size = stripSize;
        if (uint64_t{rowsDone} + rowsPerStrip > r.m_height)
            size = TIFFVStripSize(r.m_tif, r.m_height - rowsDone);
        if (TIFFReadEncodedStrip(r.m_tif, s, strip.data(), size) < 0) return 0;
        sink.put(strip.data(), static_cast<size_t>(size));
        rowsDone += rowsPerStrip;
    }
    return 1;
} catch (const std::bad_alloc&) {
    return 0;
}

bool readCompositedRows(CTiffImage& r, bool gray,
                        const std::function<void(const unsigned char*, uint32_t)>& consume,
                        uint32_t* lostRows) {
    char why[1024] = "";
    TIFFRGBAImage img{};
    // The reader stops at a strip or tile that does not decode: told to go on, it would draw
    // what its buffer held before (the strip above, say) in its place. Fax data is the
    // exception: its decoder leaves the rows it read before the damage, worth showing.
    if (!TIFFRGBAImageBegin(&img, r.m_tif, /*stop=*/r.isCcitt() ? 0 : 1, why)) return false;
    struct End {
        TIFFRGBAImage& img;
        ~End() { TIFFRGBAImageEnd(&img); }
    } end{img};
    // Rows come in the order they are stored, as every other route gives them.
    img.req_orientation = img.orientation;

    const uint32_t width = r.m_width, height = r.m_height;
    if (width == 0 || height == 0) return false;
    // Bands follow the strips or tiles, so no strip is decoded twice.
    uint32_t unit = 1;
    if (r.isTiled())
        TIFFGetField(r.m_tif, TIFFTAG_TILELENGTH, &unit);
    else
        unit = r.m_rowsPerStrip;
    unit = std::clamp<uint32_t>(unit, 1, height);
    const uint64_t unitBytes = uint64_t{unit} * width * 4;
    const uint64_t units = std::max<uint64_t>(1, kBandBytes / std::max<uint64_t>(unitBytes, 1));
    const auto band = static_cast<uint32_t>(std::min<uint64_t>(height, units * unit));

    // The reader premultiplies colour by unassociated alpha, but hands grey over as stored:
    // grey with unassociated alpha is premultiplied here. So is an extra sample of unspecified
    // kind, which the reader takes for premultiplied alpha and hands over as stored: it is
    // alpha as stored, as photo editors write it and other readers take it.
    uint16_t extraCount = 0;
    uint16_t* extraKinds = nullptr;
    const bool greyPage =
        r.m_photometric == PHOTOMETRIC_MINISBLACK || r.m_photometric == PHOTOMETRIC_MINISWHITE;
    const bool hasExtra = TIFFGetField(r.m_tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds) &&
                          extraCount > 0 && extraKinds != nullptr;
    const bool premultiply = hasExtra && img.alpha != 0 &&
                             ((greyPage && extraKinds[0] == EXTRASAMPLE_UNASSALPHA) ||
                              extraKinds[0] == EXTRASAMPLE_UNSPECIFIED);

    std::vector<uint32_t> raster(size_t{band} * width);
    std::vector<unsigned char> out(size_t{band} * width * (gray ? 1 : 3));
    // A band that does not decode stays white where it failed, and the bands after it are
    // still read: the page shows all that is readable.
    bool complete = true;
    for (uint32_t y = 0; y < height; y += band) {
        const uint32_t rows = std::min(band, height - y);
        std::fill(raster.begin(), raster.end(), 0u);
        img.row_offset = static_cast<int>(y);
        img.col_offset = 0;
        bool ok = TIFFRGBAImageGet(&img, raster.data(), width, rows) != 0;
        if (!ok) {
            // The band again a strip or row of tiles at a time: those that decode are kept,
            // the others stay clear, so white on the paper.
            std::fill(raster.begin(), raster.end(), 0u);
            for (uint32_t u = 0; u < rows; u += unit) {
                const uint32_t n = std::min(unit, rows - u);
                uint32_t* at = raster.data() + size_t{u} * width;
                img.row_offset = static_cast<int>(y + u);
                if (TIFFRGBAImageGet(&img, at, width, n)) continue;
                std::fill(at, at + size_t{n} * width, 0u);
                if (lostRows != nullptr) *lostRows += n;
            }
        }
        // The raster is premultiplied by alpha: adding the uncovered part of white paper
        // composites it over white.
        unsigned char* o = out.data();
        for (size_t i = 0, n = size_t{rows} * width; i < n; ++i) {
            const uint32_t p = raster[i];
            const unsigned alpha = TIFFGetA(p);
            const unsigned paper = 255 - alpha;
            auto over = [paper, alpha, premultiply](unsigned c) {
                if (premultiply) c = (c * alpha + 127) / 255;
                return static_cast<unsigned char>(std::min(255u, c + paper));
            };
            if (gray) {
                *o++ = over(TIFFGetR(p));
            } else {
                *o++ = over(TIFFGetR(p));
                *o++ = over(TIFFGetG(p));
                *o++ = over(TIFFGetB(p));
            }
        }
        consume(out.data(), rows);
        complete = complete && ok;
    }
    return complete;
}

int CTiffToPdf::writeRgbaRaster(StreamSink& sink, CTiffImage& r, bool gray,
                                uint32_t* lostRows) const try {
    const size_t bytesPerRow = size_t{r.m_width} * (gray ? 1 : 3);
    return readCompositedRows(
               r, gray,
               [&](const unsigned char* rows, uint32_t count) {
                   sink.put(rows, bytesPerRow * count);
               },
               lostRows)
               ? 1
               : 0;
} catch (const std::bad_alloc&) {
    return 0;
}

int CTiffToPdf::writeUnpackedSamples(StreamSink& sink, CTiffImage& r, uint64_t* clipped) const try {
    core::TiffSampleRows rows;
    if (r.m_width == 0 || !rows.start(r.m_tif)) return 0;
    const unsigned colours = rows.colourChannels();
    std::vector<unsigned char> levels(rows.rowBytes());
    std::vector<unsigned char> row(size_t{r.m_width} * colours);
    for (uint32_t y = 0; y < r.m_height; ++y) {
        if (!rows.read(y, levels.data())) return 0;
        if (clipped != nullptr) *clipped = rows.clippedSamples();
        if (!rows.alpha()) {
            sink.put(levels.data(), levels.size());
            continue;
        }
        // Grey with alpha lies over white paper.
        const unsigned char* in = levels.data();
        unsigned char* o = row.data();
        for (uint32_t x = 0; x < r.m_width; ++x, in += colours + 1) {
            const unsigned a = in[colours];
            for (unsigned s = 0; s < colours; ++s) {
                const unsigned covered = rows.associatedAlpha() ? in[s] : (in[s] * a + 127) / 255;
                *o++ = static_cast<unsigned char>(std::min(255u, covered + (255 - a)));
            }
        }
        sink.put(row.data(), row.size());
    }
    return 1;
} catch (const std::bad_alloc&) {
    return 0;
}

} // namespace tiff_to_pdf
