/*
 * Makes TIFF files with computed, repeatable pixels, reads them back as reference RGB and alters
 * finished files byte by byte. writeTiff passes each Page to writePage, which sets the tags, has
 * packRow lay out the samples, writes strips or tiles and closes the directory. The altering
 * functions work on a file that is already closed. patchTag and linkDirectory walk its directories
 * themselves: they expect classic TIFF in the host's byte order, with the first directory's offset
 * at byte 4 and 12-byte entries.
 */
#include "tiff_fixtures.h"

#include "core/c_deleter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace fixtures {

namespace {

using TiffPtr = std::unique_ptr<TIFF, core::CDeleter<TIFFClose>>;

// A fixed function of position and sample number, so a test can work out the same value again. The
// result is below 2^bitsPerSample: x = 1, y = 0, s = 0 gives 167 at 8 bits and 7 at 4 bits.
uint32_t defaultSample(const Page& p, uint32_t x, uint32_t y, uint32_t s) {
    const uint64_t levels = uint64_t{1} << p.bitsPerSample;
    const uint64_t v =
        (uint64_t{x} * 7 + uint64_t{y} * 13 + uint64_t{s} * 29 + (x / 3) * (y / 2)) * 2654435761u;
    return static_cast<uint32_t>((v >> 7) % levels);
}

// Packs the samples of one row (or one plane of one row) at the page's bit depth, MSB first.
void packRow(const Page& p, uint32_t y, uint32_t firstSample, uint32_t sampleCount,
             std::vector<uint8_t>& out) {
    const uint32_t bps = p.bitsPerSample;
    const size_t bits = size_t{p.width} * sampleCount * bps;
    // Rows end on a whole byte: 10 one-bit pixels take (10 + 7) / 8 = 2 bytes. The zeros matter,
    // because the bitwise branch below only sets bits and leaves the padding as it is.
    out.assign((bits + 7) / 8, 0);
    size_t bit = 0;
    for (uint32_t x = 0; x < p.width; ++x)
        for (uint32_t s = firstSample; s < firstSample + sampleCount; ++s) {
            // The real callback is used at 32 and 64 bits alone; at other depths the page falls
            // back to sample or the default pattern. Values are copied in host byte order, which
            // is what libtiff takes for samples wider than a byte.
            if (p.real && (bps == 32 || bps == 64)) {
                const double d = p.real(x, y, s);
                const float f = static_cast<float>(d);
                if (bps == 32)
                    std::memcpy(&out[bit / 8], &f, 4);
                else
                    std::memcpy(&out[bit / 8], &d, 8);
                bit += bps;
                continue;
            }
            uint32_t v = p.sample ? p.sample(x, y, s) : defaultSample(p, x, y, s);
            if (bps == 8) {
                out[bit / 8] = static_cast<uint8_t>(v);
            } else if (bps == 16) {
                const uint16_t h = static_cast<uint16_t>(v);
                std::memcpy(&out[bit / 8], &h, 2);
            } else if (bps == 32) {
                const uint32_t h = v;
                std::memcpy(&out[bit / 8], &h, 4);
            } else {
                // Handles depths that don't fill whole bytes, including samples that cross a byte
                // boundary. A 4-bit value 0xA at bit 4 sets 0x08 and 0x02 in the first byte. This
                // loop moves bit on itself, so the continue skips the addition below.
                for (int b = static_cast<int>(bps) - 1; b >= 0; --b, ++bit)
                    if ((v >> b) & 1) out[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
                continue;
            }
            bit += bps;
        }
}

void writePage(TIFF* tif, const Page& p) {
    // The order of the tags matters. libtiff checks the extra samples against the samples per
    // pixel, sizes the colour map by the bits per sample, and knows the fax, predictor and JPEG
    // tags only once the compression is set.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bitsPerSample);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.samplesPerPixel);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, p.planar);
    if (!p.extraSamples.empty())
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(p.extraSamples.size()),
                     p.extraSamples.data());
    // The x resolution decides for all three tags: at 0 the y resolution and the unit are left out
    // as well.
    if (p.xResolution > 0) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<double>(p.xResolution));
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<double>(p.yResolution));
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, p.resolutionUnit);
    }
    if (p.fillOrder) TIFFSetField(tif, TIFFTAG_FILLORDER, p.fillOrder);
    if (p.compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, p.group3Options);
    if (p.predictor) TIFFSetField(tif, TIFFTAG_PREDICTOR, p.predictor);
    if (p.ycbcrSubsampling)
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, p.ycbcrSubsampling, p.ycbcrSubsampling);
    if (p.sampleFormat) TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, p.sampleFormat);
    if (!p.software.empty()) TIFFSetField(tif, TIFFTAG_SOFTWARE, p.software.c_str());
    if (!p.iccProfile.empty())
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(p.iccProfile.size()),
                     p.iccProfile.data());
    if (!p.colormap.empty()) {
        // The map is three runs, all reds, then greens, then blues. With 4 bits it has 48 entries,
        // green starting at 16 and blue at 32; libtiff reads 2^bitsPerSample entries from each
        // pointer.
        const size_t n = p.colormap.size() / 3;
        TIFFSetField(tif, TIFFTAG_COLORMAP, p.colormap.data(), p.colormap.data() + n,
                     p.colormap.data() + 2 * n);
    }
    if (p.compression == COMPRESSION_JPEG) {
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
        // Lets libtiff take RGB rows and convert them to YCbCr itself. It must be set before the
        // tile size is asked for, since that depends on the layout of the data handed in.
        if (p.photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (p.tileSize) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, p.tileSize);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, p.tileSize);
    } else {
        // Without a strip height the whole page becomes one strip.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip ? p.rowsPerStrip : p.height);
    }

    // Interleaved RGB is one pass with three samples per pixel; separate planes are three passes
    // with one each. The pass number serves both as packRow's first sample and as libtiff's plane
    // number.
    const bool separate = p.planar == PLANARCONFIG_SEPARATE;
    const uint32_t planes = separate ? p.samplesPerPixel : 1;
    const uint32_t perPlane = separate ? 1 : p.samplesPerPixel;
    std::vector<uint8_t> row;
    if (!p.tileSize) {
        // Each plane is finished from top to bottom before the next, because a compressed strip
        // has to be written in row order.
        for (uint32_t plane = 0; plane < planes; ++plane)
            for (uint32_t y = 0; y < p.height; ++y) {
                packRow(p, y, plane, perPlane, row);
                if (TIFFWriteScanline(tif, row.data(), y, static_cast<uint16_t>(plane)) < 0)
                    throw std::runtime_error("TIFFWriteScanline failed");
            }
    } else {
        // Build whole planes, then cut tiles out of them.
        const tmsize_t tileBytes = TIFFTileSize(tif);
        std::vector<uint8_t> tile(static_cast<size_t>(tileBytes));
        for (uint32_t plane = 0; plane < planes; ++plane) {
            std::vector<std::vector<uint8_t>> rows(p.height);
            for (uint32_t y = 0; y < p.height; ++y)
                packRow(p, y, plane, perPlane, rows[y]);
            const size_t pixelBits = size_t{perPlane} * p.bitsPerSample;
            for (uint32_t ty = 0; ty < p.height; ty += p.tileSize)
                for (uint32_t tx = 0; tx < p.width; tx += p.tileSize) {
                    // The buffer is reused, so without this the part of an edge tile outside the
                    // picture would keep pixels from the tile before.
                    std::fill(tile.begin(), tile.end(), 0);
                    const size_t tileRow = (size_t{p.tileSize} * pixelBits + 7) / 8;
                    for (uint32_t y = 0; y < p.tileSize && ty + y < p.height; ++y) {
                        // Clips the last column of tiles: with a width of 40 and tiles of 16, the
                        // tile at 32 copies 8 pixels per row.
                        const size_t cols = std::min<size_t>(p.tileSize, p.width - tx);
                        // TIFF tile sides are multiples of 16, so a tile starts on a whole byte at
                        // any depth. At 1 bit per pixel, tx = 16 is byte 2.
                        std::memcpy(&tile[y * tileRow], &rows[ty + y][tx * pixelBits / 8],
                                    (cols * pixelBits + 7) / 8);
                    }
                    if (TIFFWriteTile(tif, tile.data(), tx, ty, 0, static_cast<uint16_t>(plane)) <
                        0)
                        throw std::runtime_error("TIFFWriteTile failed");
                }
        }
    }
    // Finishes this page and clears the tags for the next one, so it has to come after the pixels.
    if (!TIFFWriteDirectory(tif)) throw std::runtime_error("TIFFWriteDirectory failed");
}

} // namespace

Page faxPage(uint16_t compression) {
    Page f;
    f.width = 200;
    f.height = 120;
    f.bitsPerSample = 1;
    f.samplesPerPixel = 1;
    f.photometric = PHOTOMETRIC_MINISWHITE;
    f.compression = compression;
    // A pattern of cells 7 wide and 5 high. With this photometric 1 is black, so row 0 has 7 black
    // pixels, then 14 white, and repeats.
    f.sample = [](uint32_t x, uint32_t y, uint32_t) { return ((x / 7 + y / 5) % 3) == 0; };
    return f;
}

Page noisePage(uint32_t side) {
    Page noisy;
    noisy.width = noisy.height = side;
    // Hashes the position with wrapping 32-bit arithmetic. The picture is the same on every run,
    // yet neighbouring pixels have little in common for a compressor to use.
    noisy.sample = [](uint32_t x, uint32_t y, uint32_t s) -> uint32_t {
        uint32_t v = x * 73856093u ^ y * 19349663u ^ s * 83492791u;
        v ^= v >> 13;
        v *= 0x5bd1e995u;
        v ^= v >> 15;
        return v & 0xFF;
    };
    return noisy;
}

void writeTiff(const std::string& path, const std::vector<Page>& pages) {
    // The pointer closes the file on return and on a throw alike. Pages become directories 0, 1, 2
    // and so on in the order of the vector.
    TiffPtr tif{TIFFOpen(path.c_str(), "w")};
    if (!tif) throw std::runtime_error("cannot create " + path);
    for (const Page& p : pages)
        writePage(tif.get(), p);
}

std::vector<uint16_t> rainbowColormap(uint16_t bitsPerSample) {
    const size_t n = size_t{1} << bitsPerSample;
    std::vector<uint16_t> map(3 * n);
    for (size_t i = 0; i < n; ++i) {
        // Multiplying by 257 stretches 8 bits to the 16 of a colour map, 255 becoming 65535. The
        // factors 97, 53 and 181 are odd, so within 256 entries no channel repeats a value. Entry
        // 0 is 31, 200, 7 before stretching.
        map[i] = static_cast<uint16_t>(((i * 97 + 31) % 256) * 257);
        map[n + i] = static_cast<uint16_t>(((i * 53 + 200) % 256) * 257);
        map[2 * n + i] = static_cast<uint16_t>(((i * 181 + 7) % 256) * 257);
    }
    return map;
}

// Returns the page laid over white paper, or an empty vector if it can't be read. Width and height
// may already have been set in that case.
std::vector<uint8_t> referenceRgb(const std::string& path, int page, uint32_t& width,
                                  uint32_t& height) {
    TiffPtr tif{TIFFOpen(path.c_str(), "r")};
    if (!tif || !TIFFSetDirectory(tif.get(), static_cast<tdir_t>(page))) return {};
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    std::vector<uint32_t> raster(size_t{width} * height);
    // Asks for the top row first, where the plain call would start at the bottom. The final 0
    // tells libtiff to carry on after a decoding error.
    if (!TIFFReadRGBAImageOriented(tif.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 0))
        return {};
    // The reader premultiplies colour by unassociated alpha but hands grey over as stored.
    uint16_t photometric = 0, extraCount = 0;
    uint16_t* extraKinds = nullptr;
    TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    const bool premultiply =
        (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
        TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds) && extraCount > 0 &&
        extraKinds[0] == EXTRASAMPLE_UNASSALPHA;
    std::vector<uint8_t> rgb(raster.size() * 3);
    for (size_t i = 0; i < raster.size(); ++i) {
        const uint32_t p = raster[i];
        const unsigned a = TIFFGetA(p), paper = 255 - a;
        auto over = [&](unsigned c) {
            // Grey with unassociated alpha is multiplied here, rounded to nearest; other colour
            // arrives multiplied already. Grey 100 at alpha 128 becomes 50, and the 127 of paper
            // showing through makes 177. Doing this for colour too would apply alpha twice.
            if (premultiply) c = (c * a + 127) / 255;
            return static_cast<uint8_t>(std::min(255u, c + paper));
        };
        rgb[3 * i] = over(TIFFGetR(p));
        rgb[3 * i + 1] = over(TIFFGetG(p));
        rgb[3 * i + 2] = over(TIFFGetB(p));
    }
    return rgb;
}

std::string makeTempDir() {
    // mkdtemp writes the chosen name over the X's, so it needs this changeable copy. Removing the
    // folder is left to the caller.
    std::string dir = "/tmp/quorilan-test-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return dir;
}

// Changes a tag in the first directory and throws if it isn't there. A value too large for the
// entry's 4 bytes is stored elsewhere, and then the entry holds its offset, so that offset is what
// gets overwritten.
void patchTag(const std::string& path, uint16_t tag, uint32_t value) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    uint32_t ifd = 0;
    f.seekg(4);
    f.read(reinterpret_cast<char*>(&ifd), 4);
    uint16_t count = 0;
    f.seekg(ifd);
    f.read(reinterpret_cast<char*>(&count), 2);
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t entryTag = 0, type = 0;
        const std::streamoff at = ifd + 2 + 12 * i;
        f.seekg(at);
        f.read(reinterpret_cast<char*>(&entryTag), 2);
        f.read(reinterpret_cast<char*>(&type), 2);
        if (entryTag != tag) continue;
        // An entry is tag (2 bytes), type (2), count (4) and value (4), so the value is at + 8.
        // Type 3 is a 16-bit number at the start of that field, hence the shorter write.
        f.seekp(at + 8);
        if (type == 3) {
            const auto v = static_cast<uint16_t>(value);
            f.write(reinterpret_cast<const char*>(&v), 2);
        } else {
            f.write(reinterpret_cast<const char*>(&value), 4);
        }
        return;
    }
    throw std::runtime_error("tag not found");
}

// Makes directory index point to directory target as its successor, both counted from 0. Linking
// the last one back to 0 makes a loop. Since the walk stops only at a link of 0, a file that
// already has a loop must not be passed in again.
void linkDirectory(const std::string& path, int index, int target) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<uint32_t> offsets;
    uint32_t ifd = 0;
    f.seekg(4);
    f.read(reinterpret_cast<char*>(&ifd), 4);
    while (ifd != 0) {
        offsets.push_back(ifd);
        uint16_t count = 0;
        f.seekg(ifd);
        f.read(reinterpret_cast<char*>(&count), 2);
        f.seekg(ifd + 2 + 12 * count);
        f.read(reinterpret_cast<char*>(&ifd), 4);
    }
    uint16_t count = 0;
    f.seekg(offsets.at(static_cast<size_t>(index)));
    f.read(reinterpret_cast<char*>(&count), 2);
    // The link follows the entry count and the entries: with 10 entries it is 122 bytes into the
    // directory. at() throws on a bad target before anything is written.
    f.seekp(offsets[static_cast<size_t>(index)] + 2 + 12 * count);
    f.write(reinterpret_cast<const char*>(&offsets.at(static_cast<size_t>(target))), 4);
}

void damageFirstStrip(const std::string& path, char byte, uint64_t length) {
    uint64_t offset = 0, size = 0;
    {
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        if (tif == nullptr) throw std::runtime_error("cannot reopen " + path);
        offset = TIFFGetStrileOffset(tif, 0);
        size = TIFFGetStrileByteCount(tif, 0);
        TIFFClose(tif);
    }
    // The damage starts a third of the way in and covers at most half, so it stays inside the
    // strip and leaves its start intact. In a strip of 600 bytes it runs from 200 to 500 at the
    // furthest.
    length = std::min(length, size / 2);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset + size / 3));
    f.write(std::string(length, byte).data(), static_cast<std::streamsize>(length));
}

void truncateTo(const std::string& path, double fraction) {
    namespace fs = std::filesystem;
    // The new size is rounded down: half of 1001 bytes is 500.
    fs::resize_file(path,
                    static_cast<uintmax_t>(static_cast<double>(fs::file_size(path)) * fraction));
}

} // namespace fixtures
