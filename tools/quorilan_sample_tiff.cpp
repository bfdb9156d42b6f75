// quorilan-sample-tiff: writes TIFF files for trying the converter out and for benchmarks.
//   quorilan-sample-tiff OUT.tif                   three pages: colour, grey, fax
//   quorilan-sample-tiff --fax N STRIPROWS OUT.tif N A4 Group 4 fax pages (STRIPROWS 0: one strip)
//   quorilan-sample-tiff --scan N OUT.tif          N A4 300 dpi 8-bit RGB LZW scanned pages
//   quorilan-sample-tiff --tiny N OUT.tif          N pages of 8 x 8 grey
#include "core/output_file.h"
#include "core/tiff_file.h"
#include "count_argument.h"
#include "standard_output.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tiffio.h>
#include <vector>

namespace {

// A small deterministic generator, so every run writes the same files.
struct Noise {
    // Must never be zero: shifts and exclusive-ors of zero give zero, and every later number would
    // be 0 too.
    uint32_t state = 12345;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

// Text-like marks: short dark strokes arranged in lines of words.
bool inkAt(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t page) {
    const uint32_t margin = width / 10;
    if (x < margin || x >= width - margin || y < height / 12 || y >= height - height / 12)
        return false;
    // Sizes scale with the page: a height of 2200 gives lines of 36 rows with glyphs 19 pixels
    // wide and high. The height must be at least 60, or lineHeight is 0 and the next line divides
    // by it.
    const uint32_t lineHeight = height / 60, glyph = lineHeight / 2 + 1;
    // The margin test above guarantees y >= height / 12, so these unsigned subtractions cannot
    // wrap.
    const uint32_t ly = (y - height / 12) % lineHeight, line = (y - height / 12) / lineHeight;
    if (ly >= glyph) return false;
    // A word cell is six glyphs wide. The line and page terms shift where cells begin, so gaps do
    // not line up down the page and pages differ.
    const uint32_t word = (x + line * 37 + page * 11) / (glyph * 6);
    // The multiplication wraps at 32 bits and its top four bits give 0 to 15. Cells with 0, 1 or 2
    // stay blank.
    if ((word * 2654435761u >> 28) < 3) return false; // gaps between words
    const uint32_t gx = x % glyph;
    // The top three bits of another hash pick the strokes of this glyph: bit 0 a diagonal, bit 1 a
    // middle bar, bit 2 a right edge. The left edge and the top are drawn for every glyph.
    const uint32_t shape = (x / glyph + line * 7) * 2246822519u >> 29;
    return gx < 2 || ly < 2 || (shape & 1 && gx == ly) || (shape & 2 && ly == glyph / 2) ||
           (shape & 4 && gx + 2 >= glyph);
}

// Call this again for each page, because TIFFWriteDirectory leaves a fresh directory without these
// tags. TIFFSetField is variadic and converts nothing to the tag's type, so the parameter types
// here matter.
void setCommon(TIFF* t, uint32_t w, uint32_t h, uint16_t bps, uint16_t spp, uint16_t photometric,
               uint16_t compression, double xres, double yres) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, xres);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, yres);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
}

bool faxPage(TIFF* t, uint32_t page, uint32_t stripRows) {
    const uint32_t w = 1728, h = 2200;
    setCommon(t, w, h, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 204, 196);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, stripRows == 0 ? h : stripRows);
    // The width is a multiple of 8, so a row is exactly 216 bytes with no partial byte at the end.
    std::vector<uint8_t> row(w / 8);
    for (uint32_t y = 0; y < h; ++y) {
        // Pixels are only ORed in below, so the previous row's ink would remain without this. With
        // PHOTOMETRIC_MINISWHITE a zero bit is white.
        std::fill(row.begin(), row.end(), 0);
        // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
        for (uint32_t x = 0; x < w; ++x)
            if (inkAt(x, y, w, h, page)) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        if (TIFFWriteScanline(t, row.data(), y, 0) < 0) return false;
    }
    return TIFFWriteDirectory(t) != 0;
}

// Draws one number from noise for each pixel. The caller's generator carries on from page to page,
// so a page's noise depends on how many pages came before it.
bool scanPage(TIFF* t, uint32_t page, Noise& noise) {
    const uint32_t w = 2480, h = 3508;
    setCommon(t, w, h, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 300, 300);
    // The default is worked out from the size of a row, so it has to be asked for after setCommon
    // has set width, depth and samples.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    std::vector<uint8_t> row(size_t{w} * 3);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = &row[size_t{x} * 3];
            // Covers x 1241 to 2231 and y 1755 to 2630. It is tested before inkAt, so no text is
            // drawn over the picture.
            const bool photo = x > w / 2 && x < w - w / 10 && y > h / 2 && y < h * 3 / 4;
            if (photo) {
                // One number serves all three channels, each taking its own four bits, so their
                // noise differs.
                const uint32_t n = noise.next();
                px[0] = static_cast<uint8_t>((x * 255 / w + (n & 15)) & 0xFF);
                px[1] = static_cast<uint8_t>((y * 255 / h + (n >> 4 & 15)) & 0xFF);
                // The mask matters here: on page 0 at x = 2231, y = 2630 the gradient is 243, and
                // noise of 15 makes 258, which wraps to 2. Each further page moves the gradient by
                // 2.
                px[2] = static_cast<uint8_t>(((x + y + page * 40) / 20 + (n >> 8 & 15)) & 0xFF);
            } else if (inkAt(x, y, w, h, page)) {
                const uint32_t n = noise.next() & 7;
                px[0] = px[1] = static_cast<uint8_t>(30 + n);
                px[2] = static_cast<uint8_t>(40 + n);
            } else {
                // Paper: off-white with sensor noise.
                const uint32_t n = noise.next();
                px[0] = static_cast<uint8_t>(246 + (n & 3));
                px[1] = static_cast<uint8_t>(244 + (n >> 2 & 3));
                px[2] = static_cast<uint8_t>(236 + (n >> 4 & 3));
            }
        }
        if (TIFFWriteScanline(t, row.data(), y, 0) < 0) return false;
    }
    return TIFFWriteDirectory(t) != 0;
}

// The largest value without the page number is 7 * 32 + 7 * 4 = 252, so from page 4 on some pixels
// wrap past 255. Pages 256 apart are identical.
bool tinyPage(TIFF* t, uint32_t page) {
    setCommon(t, 8, 8, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 72, 72);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8u);
    std::vector<uint8_t> row(8);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x)
            row[x] = static_cast<uint8_t>((x * 32 + y * 4 + page) & 0xFF);
        if (TIFFWriteScanline(t, row.data(), y, 0) < 0) return false;
    }
    return TIFFWriteDirectory(t) != 0;
}

// Writes all three pages itself, so main calls it once. Each page ends with TIFFWriteDirectory,
// the last one inside faxPage.
bool samplePages(TIFF* t) {
    const uint32_t w = 600, h = 400;
    setCommon(t, w, h, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 100, 100);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16u);
    std::vector<uint8_t> row(size_t{w} * 3);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            row[x * 3] = static_cast<uint8_t>(x * 255 / w);
            row[x * 3 + 1] = static_cast<uint8_t>(y * 255 / h);
            // Ink changes only the blue channel, so the red and green gradients run on unbroken
            // beneath the text.
            row[x * 3 + 2] = static_cast<uint8_t>(inkAt(x, y, w, h, 0) ? 0 : 200);
        }
        if (TIFFWriteScanline(t, row.data(), y, 0) < 0) return false;
    }
    if (!TIFFWriteDirectory(t)) return false;
    setCommon(t, w, h, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, 100, 100);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 32u);
    // The buffer from the colour page is reused; a grey row fills just its first 600 bytes. Paper
    // runs from 128 to 247, well clear of ink at 20.
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x)
            row[x] = static_cast<uint8_t>(inkAt(x, y, w, h, 1) ? 20 : 128 + (x + y) % 120);
        if (TIFFWriteScanline(t, row.data(), y, 0) < 0) return false;
    }
    if (!TIFFWriteDirectory(t)) return false;
    return faxPage(t, 2, 0);
}

const char* const kUsage =
    "Usage: quorilan-sample-tiff OUT.tif                    three pages: colour, grey, fax\n"
    "       quorilan-sample-tiff --fax N STRIPROWS OUT.tif  N A4 Group 4 fax pages\n"
    "                                                       (STRIPROWS 0: one strip a page)\n"
    "       quorilan-sample-tiff --scan N OUT.tif           N A4 300 dpi RGB LZW scans\n"
    "       quorilan-sample-tiff --tiny N OUT.tif           N pages of 8 x 8 grey\n";

int usageError(const char* what) {
    std::fprintf(stderr, "quorilan-sample-tiff: %s\nTry 'quorilan-sample-tiff --help'.\n", what);
    return 2;
}

// A whole number, 0 allowed.
bool parseNumber(const char* text, uint32_t& value) {
    std::uint64_t v = 0;
    if (text != nullptr && std::strcmp(text, "0") == 0) {
        value = 0;
        return true;
    }
    // The 64-bit value is compared before it is narrowed, so 4294967296 is refused instead of
    // becoming 0. On failure value is left untouched.
    if (!parseCount(text, v) || v > UINT32_MAX) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Every argument is read before anything is written: a mistyped command writes nothing.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h"))
        return printAll("quorilan-sample-tiff", kUsage);
    if (args.size() == 1 && args[0] == "--version")
        return printAll("quorilan-sample-tiff", "quorilan-sample-tiff " QUORILAN_VERSION "\n");
    enum class Kind { Sample, Fax, Scan, Tiny } kind = Kind::Sample;
    uint32_t count = 0, stripRows = 0;
    if (args.empty()) return usageError("missing OUT.tif");
    const std::string& first = args[0];
    bool valid = false;
    if (first == "--fax") {
        kind = Kind::Fax;
        // The size is tested first, so args[1] and args[2] are read only when they exist.
        valid = args.size() == 4 && parseNumber(args[1].c_str(), count) &&
                parseNumber(args[2].c_str(), stripRows);
    } else if (first == "--scan" || first == "--tiny") {
        kind = first == "--scan" ? Kind::Scan : Kind::Tiny;
        valid = args.size() == 3 && parseNumber(args[1].c_str(), count);
    } else {
        valid = args.size() == 1;
    }
    // The test for a leading dash also catches an unknown option given alone, which the last
    // branch above accepts as a file name. The test for an empty name must precede the look at its
    // first character.
    if (!valid || args.back().empty() || args.back()[0] == '-')
        return usageError(("cannot read the arguments: " + first).c_str());

    const std::string& out = args.back();
    // Pages are written to file.tempPath(), and commit() is called only once they have all
    // succeeded.
    core::OutputFile file;
    if (!file.create(out)) {
        std::fprintf(stderr, "quorilan-sample-tiff: cannot create %s: %s\n", out.c_str(),
                     file.why().c_str());
        return 1;
    }
    bool ok = true;
    {
        core::TiffMessages messages; // kept off stderr; the tool says only that it failed
        // Declared after messages, so it is destroyed first and messages outlives it. Both are
        // gone before commit() is called.
        core::TiffPtr t{core::openTiff(file.tempPath(), "w", -1, messages)};
        ok = t != nullptr;
        Noise noise;
        // A failed page clears ok, which ends the loop.
        for (uint32_t p = 0; ok && p < (kind == Kind::Sample ? 1 : count); ++p) {
            switch (kind) {
            case Kind::Fax:
                ok = faxPage(t.get(), p, stripRows);
                break;
            case Kind::Scan:
                ok = scanPage(t.get(), p, noise);
                break;
            case Kind::Tiny:
                ok = tinyPage(t.get(), p);
                break;
            case Kind::Sample:
                ok = samplePages(t.get());
                break;
            }
        }
        // Flushing here gives a result to test, since TIFFClose returns none. It also runs after a
        // failed page, and "&& ok" keeps that failure from being overwritten.
        if (t) ok = TIFFFlush(t.get()) == 1 && ok;
    }
    if (!ok || !file.commit()) {
        std::fprintf(stderr, "quorilan-sample-tiff: cannot write %s%s%s\n", out.c_str(),
                     file.why().empty() ? "" : ": ", file.why().c_str());
        return 1;
    }
    return 0;
}
