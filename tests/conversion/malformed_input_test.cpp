// Hand-made malformed files of every input format through quorilan-convert, each twice: the
// tool ends as each row expects, with a clear failure or a picture of what is readable and a
// warning, the same way both times, in bounded time and within 512 MB.
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"
#include "support/time_bound.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace fs = std::filesystem;
using fixtures::Page;

namespace {

// Set at compile time to the folder of seed files. The rows name a seed by its path below it, such
// as "bmp/rgb24.bmp".
const std::string kSeeds = QUORILAN_SEEDS;

// Reads the file anew on each call and returns its own copy, so a row can change the bytes without
// touching the seed on disk.
std::string seed(const std::string& name) {
    return inspect::readFile(kSeeds + "/" + name);
}

// The size is passed to fwrite, so zero bytes within the data are written like others. A failed
// ASSERT leaves this helper alone: the failure is recorded, but the caller carries on.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Overwrites four bytes in place, lowest first: 60000 (0xEA60) becomes 60 EA 00 00. The string
// does not grow, so at + 4 must lie within it.
void putLe32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>(v >> (8 * i));
}

// Writes the low `bytes` bytes of v, highest first: 60000 in 2 bytes becomes EA 60. Higher bits
// are dropped, and the range must already exist in the string.
void putBe(std::string& b, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}

// ---- where things are in each format ----------------------------------------------------------

// Offset of the first PNG chunk of the given type.
size_t pngChunk(const std::string& png, const char* type) {
    // Starts after the 8-byte signature. The condition keeps the length and type fields readable,
    // so a cut file ends the loop instead of being read past its end.
    for (size_t at = 8; at + 8 <= png.size();) {
        const uint32_t length = (uint32_t(uint8_t(png[at])) << 24) |
                                (uint32_t(uint8_t(png[at + 1])) << 16) |
                                (uint32_t(uint8_t(png[at + 2])) << 8) | uint8_t(png[at + 3]);
        if (png.compare(at + 4, 4, type) == 0) return at;
        // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC; the stored length counts
        // the data alone, hence the 12.
        at += 12 + length;
    }
    // Thrown while the test body is making its input, so a seed without the chunk fails that test
    // instead of leaving it to run on an undamaged file.
    throw std::runtime_error(std::string("no chunk ") + type);
}

// Takes the offset of the chunk's length field and must be called after the chunk's last change.
// The CRC covers type and data but not the length: for a 13-byte IHDR at 8 it is taken over the 17
// bytes from 12 and stored at 29.
void fixPngCrc(std::string& png, size_t at) {
    const uint32_t length = (uint32_t(uint8_t(png[at])) << 24) |
                            (uint32_t(uint8_t(png[at + 1])) << 16) |
                            (uint32_t(uint8_t(png[at + 2])) << 8) | uint8_t(png[at + 3]);
    const auto* data = reinterpret_cast<const Bytef*>(png.data() + at + 4);
    putBe(png, at + 8 + length, static_cast<uint32_t>(crc32(0, data, length + 4)), 4);
}

// Offset of the first JPEG marker 0xFF `code`.
size_t jpegMarker(const std::string& jpg, unsigned char code) {
    // Starts past the two bytes of the start marker. This is a plain byte search and does not step
    // from segment to segment, so the wanted pair must not turn up earlier inside another
    // segment's payload.
    for (size_t at = 2; at + 1 < jpg.size(); ++at)
        if (uint8_t(jpg[at]) == 0xFF && uint8_t(jpg[at + 1]) == code) return at;
    throw std::runtime_error("no such marker");
}

// Offset of the first GIF image descriptor (its ',').
size_t gifImage(const std::string& gif) {
    // Byte 10 holds the screen's flags. The top bit announces a global colour table and the low
    // three bits give its size.
    const uint8_t packed = uint8_t(gif[10]);
    // The signature and screen descriptor take 13 bytes. A flags byte of 0x87 adds 3 << 8 = 768
    // bytes of colours, so the search goes on at 781; without a table it goes on at 13.
    size_t at = 13 + ((packed & 0x80) ? 3u << ((packed & 7) + 1) : 0);
    // Extensions may stand before the image. Each is '!', a label, then data blocks led by their
    // length, up to a block of length 0.
    while (at < gif.size() && gif[at] == '!') {
        at += 2;
        while (at < gif.size() && gif[at] != 0)
            at += 1 + uint8_t(gif[at]);
        // Steps over the zero length that ended the blocks, to the next extension or the image.
        ++at;
    }
    // The byte here is not checked to be ','; the seed must have an image straight after its
    // extensions.
    return at;
}

// Offset of the first picture of an icon (the directory's first entry names it).
size_t icoPicture(const std::string& ico) {
    // The directory's head is 6 bytes and an entry's offset field lies 12 bytes into the entry,
    // hence 18. The value is little-endian and counts from the start of the file.
    return uint8_t(ico[18]) | uint8_t(ico[19]) << 8 | uint8_t(ico[20]) << 16 |
           size_t(uint8_t(ico[21])) << 24;
}

// A bare JPEG XL codestream whose size header claims side x side pixels; what followed the
// old header is left as it was, now out of step.
std::string jxlClaiming(const std::string& jxl, uint32_t side) {
    // Not small (1 bit), height in 30 bits (selector 3), then the aspect ratio 1:1 (3 bits).
    const uint64_t bits = 0u | 3u << 1 | uint64_t(side - 1) << 3 | uint64_t(1) << 33;
    // Keeps the two signature bytes of the codestream. The size header begins right after them,
    // its first field in the lowest bits.
    std::string out = jxl.substr(0, 2);
    // The fields take 1 + 2 + 30 + 3 = 36 bits, so five bytes hold them and the top four bits are
    // zero. The height is stored less one: a side of 20000 goes in as 19999.
    for (int i = 0; i < 5; ++i)
        out += static_cast<char>(bits >> (8 * i));
    // Five old bytes are replaced by five new ones, so the file keeps its length.
    return out + jxl.substr(2 + 5);
}

// Offset of the first box of a HEIF file with the given type (its size field).
size_t heifBox(const std::string& heif, const char* type) {
    // Searches for the type's four letters anywhere in the file, which finds nested boxes such as
    // ispe without descending through their parents. The letters must not occur earlier as other
    // data.
    const size_t at = heif.find(type);
    // A match in the first four bytes has no room for a size field before it, and at - 4 would
    // wrap round.
    if (at == std::string::npos || at < 4) throw std::runtime_error(std::string("no box ") + type);
    return at - 4;
}

// The first image's stated size (its ispe property: size, type, version and flags, width,
// height).
auto statedSize(uint32_t w, uint32_t h) {
    // Captures the numbers by value, because the returned function runs after statedSize has
    // ended.
    return [w, h](std::string& b) {
        putBe(b, heifBox(b, "ispe") + 12, w, 4);
        putBe(b, heifBox(b, "ispe") + 16, h, 4);
    };
}

// Bytes of the coded picture (the media data box) flipped, past the headers of its stream.
void flipMediaData(std::string& b) {
    // The 8 skips the box's own size and type fields.
    const size_t data = heifBox(b, "mdat") + 8;
    // Leaves the first 64 bytes of the data alone, then inverts one byte in seven up to the end of
    // the file, whatever follows the box.
    for (size_t i = data + 64; i < b.size(); i += 7)
        b[i] = static_cast<char>(~b[i]);
}

// ---- the table ---------------------------------------------------------------------------------

// What the tool makes of a malformed file.
enum class Outcome {
    refused,   // exit status 1, one line saying why, no file
    warned,    // exit status 0, the file written, and a warning for what was filled or skipped
    converted, // exit status 0, the file written and no message: nothing the decoders notice
};
constexpr Outcome refused = Outcome::refused, warned = Outcome::warned,
                  converted = Outcome::converted;

// One row of the table and one test. Only `make` touches the disk, so building the rows reads and
// writes nothing.
struct Malformed {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores, as GoogleTest requires.
    const char* name;
    Outcome outcome;
    // Also chooses the output: "tif" is converted to a PDF, other extensions to a PNG.
    const char* ext; // the input's extension
    // Writes the complete malformed file to the path it is given.
    std::function<void(const std::string&)> make;
};

// GoogleTest finds this by its name and uses it for messages; otherwise it would print the row as
// raw bytes.
void PrintTo(const Malformed& m, std::ostream* os) {
    *os << m.name;
}

Page rgb(uint16_t compression) {
    Page p;
    p.width = p.height = 64;
    p.compression = compression;
    if (compression == COMPRESSION_JPEG) p.photometric = PHOTOMETRIC_YCBCR;
    // The remainder keeps samples within 0 to 250, so one byte holds them: x = 63, y = 63, s = 2
    // gives 1270 % 251 = 15.
    p.sample = [](uint32_t x, uint32_t y, uint32_t s) { return (x * 7 + y * 13 + s * 5) % 251; };
    return p;
}

// Floating-point RGB samples, 64 x 64, in strips of 8 rows.
Page floats(uint16_t compression) {
    // Starts from the integer page, so size and compression are shared, and replaces what differs.
    // 64 rows in strips of 8 make 8 strips: a row that damages the first leaves seven as they
    // were.
    Page p = rgb(compression);
    p.bitsPerSample = 32;
    p.sampleFormat = SAMPLEFORMAT_IEEEFP;
    p.rowsPerStrip = 8;
    // The same pattern divided by its largest value, 250, so samples run from 0.0 to 1.0.
    p.real = [](uint32_t x, uint32_t y, uint32_t s) {
        return ((x * 7 + y * 13 + s * 5) % 251) / 250.0;
    };
    return p;
}

// A TIFF written from pages, then damaged.
std::function<void(const std::string&)> tiff(std::vector<Page> pages,
                                             std::function<void(const std::string&)> damage) {
    // Copies the pages and the damage into the function, since it runs long after the table is
    // built. The file must be written first: the damage is done to it on disk, by path.
    return [=](const std::string& p) {
        fixtures::writeTiff(p, pages);
        damage(p);
    };
}

// Makes the `damage` argument of tiff() for rows that change one tag. Rows that change two write
// out their own function.
std::function<void(const std::string&)> tag(uint16_t t, uint32_t value) {
    return [=](const std::string& p) { fixtures::patchTag(p, t, value); };
}

// A seed file, changed.
std::function<void(const std::string&)> from(const std::string& name,
                                             std::function<void(std::string&)> change) {
    // The seed is read when the row's test runs, not when the table is built, so a problem with
    // one seed stays with the tests that use it.
    return [=](const std::string& p) {
        std::string bytes = seed(name);
        change(bytes);
        writeBytes(p, bytes);
    };
}

// Every step-th byte from `from` on inverted.
auto flip(size_t from, size_t step) {
    // Flipping from 20 by 7 inverts bytes 20, 27, 34 and so on. A start beyond the end changes
    // nothing.
    return [from, step](std::string& b) {
        for (size_t i = from; i < b.size(); i += step)
            b[i] = static_cast<char>(~b[i]);
    };
}

// Keeps the low 16 bits of v, low byte first: 60000 becomes 60 EA. Both bytes must already exist.
void putLe16(std::string& b, size_t at, uint32_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}

// A PNM seed whose header (up to its maximum value line) is replaced.
auto pnmHeader(const std::string& header, int lines) {
    // Skips `lines` line ends, so the seed's header must have that many. In "P6\n12 8\n255\n" the
    // position goes 3, 8, 12, and the samples from 12 on are kept unchanged behind the new header.
    return [header, lines](std::string& b) {
        size_t at = 0;
        for (int i = 0; i < lines; ++i)
            at = b.find('\n', at) + 1;
        b = header + b.substr(at);
    };
}

// The cut falls at a share of the file's length, rounded down, whatever lies there. Which part is
// lost therefore depends on the seed: after replacing one, check that its rows still cut where
// their names say.
auto cut(double fraction) {
    return [fraction](std::string& b) {
        b.resize(static_cast<size_t>(static_cast<double>(b.size()) * fraction));
    };
}

std::vector<Malformed> table() {
    const auto none = COMPRESSION_NONE, lzw = COMPRESSION_LZW;
    return {
        // TIFF
        {"tiff_cut_at_a_quarter", refused, "tif",
         tiff({rgb(lzw), rgb(lzw)}, [](auto& p) { fixtures::truncateTo(p, 0.25); })},
        {"tiff_cut_at_a_half", refused, "tif",
         tiff({rgb(lzw), rgb(lzw)}, [](auto& p) { fixtures::truncateTo(p, 0.5); })},
        {"tiff_cut_in_the_last_directory", converted, "tif",
         tiff({rgb(none), rgb(none)}, [](auto& p) { fixtures::truncateTo(p, 0.99); })},
        {"tiff_directory_loop", warned, "tif",
         tiff({rgb(none), fixtures::faxPage(), rgb(lzw)},
              [](auto& p) { fixtures::linkDirectory(p, 2, 0); })},
        {"tiff_lying_size", refused, "tif",
         tiff({rgb(none)},
              [](auto& p) {
                  // Nine hundred million pixels. At even one byte each, filling them would break
                  // the test's 512 MB limit, while the strips still hold a 64 x 64 picture.
                  fixtures::patchTag(p, TIFFTAG_IMAGEWIDTH, 30000);
                  fixtures::patchTag(p, TIFFTAG_IMAGELENGTH, 30000);
              })},
        {"tiff_strip_bytes_beyond_the_file", refused, "tif",
         tiff({rgb(lzw)}, tag(TIFFTAG_STRIPBYTECOUNTS, 1u << 30))},
        {"tiff_zero_strip_bytes", warned, "tif", tiff({rgb(lzw)}, tag(TIFFTAG_STRIPBYTECOUNTS, 0))},
        {"tiff_strip_offset_beyond_the_file", refused, "tif",
         tiff({rgb(none)}, tag(TIFFTAG_STRIPOFFSETS, 0x7FFFFF00u))},
        {"tiff_0_samples_per_pixel", refused, "tif",
         tiff({rgb(none)}, tag(TIFFTAG_SAMPLESPERPIXEL, 0))},
        {"tiff_200_samples_per_pixel", refused, "tif",
         tiff({rgb(none)}, tag(TIFFTAG_SAMPLESPERPIXEL, 200))},
        {"tiff_3_bits_per_sample", refused, "tif",
         tiff({rgb(none)}, tag(TIFFTAG_BITSPERSAMPLE, 3))},
        {"tiff_64_bits_per_sample", refused, "tif",
         tiff({rgb(none)}, tag(TIFFTAG_BITSPERSAMPLE, 64))},
        {"tiff_palette_without_colour_map", refused, "tif",
         tiff({fixtures::faxPage()},
              [](auto& p) { fixtures::patchTag(p, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE); })},
        {"tiff_corrupt_ccitt", warned, "tif",
         tiff({fixtures::faxPage()}, [](auto& p) { fixtures::damageFirstStrip(p, '\0', 64); })},
        {"tiff_corrupt_lzw", refused, "tif",
         tiff({rgb(lzw)}, [](auto& p) { fixtures::damageFirstStrip(p, '\xff', 64); })},
        {"tiff_floats_cut_at_a_half", refused, "tif",
         tiff({floats(lzw)}, [](auto& p) { fixtures::truncateTo(p, 0.5); })},
        {"tiff_floats_corrupt_lzw", warned, "tif",
         tiff({floats(lzw)}, [](auto& p) { fixtures::damageFirstStrip(p, '\xff', 64); })},
        {"tiff_floats_lying_size", refused, "tif",
         tiff({floats(none)},
              [](auto& p) {
                  // With 4-byte samples a single channel of this size would take 3.6 GB.
                  fixtures::patchTag(p, TIFFTAG_IMAGEWIDTH, 30000);
                  fixtures::patchTag(p, TIFFTAG_IMAGELENGTH, 30000);
              })},
        {"tiff_corrupt_jpeg", warned, "tif",
         tiff({rgb(COMPRESSION_JPEG)}, [](auto& p) { fixtures::damageFirstStrip(p, '\xff', 64); })},
        // BMP: the header at 14, width at 18, height at 22; RLE data after a 256-entry palette.
        {"bmp_cut_in_the_pixels", refused, "bmp", from("bmp/rgb24.bmp", cut(0.6))},
        {"bmp_cut_in_the_header", refused, "bmp", from("bmp/rgb24.bmp", cut(0.1))},
        {"bmp_absurd_height", refused, "bmp",
         from("bmp/rgb24.bmp", [](std::string& b) { putLe32(b, 22, 0x7FFFFFFF); })},
        {"bmp_absurd_top_down_height", refused, "bmp",
         from("bmp/rgb24.bmp", [](std::string& b) { putLe32(b, 22, 0x80000001u); })},
        {"bmp_rle_runs_past_the_row", refused, "bmp",
         from("bmp/rle8.bmp",
              [](std::string& b) {
                  // The low two bytes of the pixel data's offset, enough below 65536. With a
                  // 40-byte header and 256 palette entries it would be 14 + 40 + 1024 = 1078.
                  const size_t data = uint8_t(b[10]) | uint8_t(b[11]) << 8;
                  // Drops the seed's own coded pixels and keeps the header and palette, so the
                  // runs added below are the whole picture data.
                  b.resize(data);
                  // Forty runs come to 10200 pixels with no end-of-line or end-of-picture code
                  // among them.
                  for (int i = 0; i < 40; ++i)
                      b += std::string("\xff\x07", 2); // 255 pixels a run, 12 to a row
              })},
        {"bmp_rle_delta_past_the_end", refused, "bmp",
         from("bmp/rle8.bmp",
              [](std::string& b) {
                  const size_t data = uint8_t(b[10]) | uint8_t(b[11]) << 8;
                  b.resize(data);
                  // A delta of 255 right and 255 down, five pixels of colour 7 drawn from there,
                  // the same delta again, then the end-of-picture code. The length 12 is needed
                  // because the text begins with a zero byte, where a plain C string would end.
                  b += std::string("\x00\x02\xff\xff\x05\x07\x00\x02\xff\xff\x00\x01", 12);
              })},
        {"bmp_rle_claiming_a_huge_picture", refused, "bmp",
         from("bmp/rle8.bmp",
              [](std::string& b) {
                  // 3.6 billion pixels, more than a signed 32-bit count holds. Run-length data can
                  // describe many pixels in few bytes, so a short file alone does not disprove the
                  // size.
                  putLe32(b, 18, 60000);
                  putLe32(b, 22, 60000);
              })},
        // PNG
        {"png_bad_image_data_crc", refused, "png",
         from("png/rgb.png", [](std::string& b) { b[pngChunk(b, "IDAT") + 12] ^= 0x5A; })},
        {"png_bad_header_crc", refused, "png",
         from("png/rgb.png", [](std::string& b) { b[pngChunk(b, "IHDR") + 17] ^= 1; })},
        {"png_cut_in_the_image_data", refused, "png", from("png/interlaced.png", cut(0.7))},
        {"png_lying_size", refused, "png",
         from("png/rgb.png",
              [](std::string& b) {
                  // The header chunk starts at 8, so its width is at 16 and its height at 20.
                  putBe(b, 16, 30000, 4);
                  putBe(b, 20, 30000, 4);
                  // Without a matching CRC the file would fail on its checksum, as in
                  // png_bad_header_crc, and the size would go untested.
                  fixPngCrc(b, 8);
              })},
        {"png_lying_size_within_its_bytes", refused, "png",
         from("png/mono.png",
              [](std::string& b) {
                  // Four million pixels take 16 MB at four bytes each, well within the memory
                  // limit, so this size is not absurd in itself. The image data is still that of
                  // the seed's own picture.
                  putBe(b, 16, 2000, 4);
                  putBe(b, 20, 2000, 4);
                  fixPngCrc(b, 8);
              })},
        // GIF: the LZW code size follows the 10-byte image descriptor.
        {"gif_code_size_12", refused, "gif",
         from("gif/plain.gif", [](std::string& b) { b[gifImage(b) + 10] = 12; })},
        {"gif_code_size_0", refused, "gif",
         from("gif/plain.gif", [](std::string& b) { b[gifImage(b) + 10] = 0; })},
        {"gif_cut_in_the_image_data", refused, "gif", from("gif/interlaced.gif", cut(0.8))},
        {"gif_lying_screen", refused, "gif",
         from("gif/plain.gif", [](std::string& b) { b[6] = b[7] = b[8] = b[9] = '\xff'; })},
        {"gif_frame_off_the_screen", converted, "gif",
         from("gif/plain.gif",
              [](std::string& b) { b[gifImage(b) + 1] = b[gifImage(b) + 3] = '\x40'; })},
        // JPEG: the frame header's height and width follow its length and precision.
        {"jpeg_cut_in_the_scan", refused, "jpg", from("jpeg/base.jpg", cut(0.7))},
        {"jpeg_cut_in_a_progressive_scan", refused, "jpg", from("jpeg/prog.jpg", cut(0.6))},
        {"jpeg_lying_size", refused, "jpg",
         from("jpeg/base.jpg",
              [](std::string& b) {
                  // Two bytes of marker, two of length and one of precision put the height at 5
                  // and the width at 7. 60000 fits their 16 bits.
                  putBe(b, jpegMarker(b, 0xC0) + 5, 60000, 2);
                  putBe(b, jpegMarker(b, 0xC0) + 7, 60000, 2);
              })},
        {"jpeg_corrupt_scan", warned, "jpg",
         from("jpeg/base.jpg",
              [](std::string& b) {
                  // With three components the scan header takes 2 + 2 + 1 + 3 * 2 + 3 = 14 bytes,
                  // marker included; coded data starts after it.
                  const size_t scan = jpegMarker(b, 0xDA) + 14;
                  // The remainder by 255 gives 0 to 254, so no 0xFF is written that could pass for
                  // a marker. The second condition spares the file's last two bytes, where the end
                  // marker stands.
                  for (size_t i = scan; i < scan + 40 && i + 2 < b.size(); ++i)
                      b[i] = static_cast<char>(i * 37 % 255);
              })},
        // PNM, PAM and PFM: the seeds' headers are "P6\n12 8\n255\n" and alike.
        {"pnm_cut_in_the_samples", warned, "ppm", from("pnm/raw.ppm", cut(0.6))},
        {"pnm_text_cut_in_the_samples", warned, "pgm", from("pnm/plain.pgm", cut(0.5))},
        {"pnm_text_samples_flipped", warned, "ppm", from("pnm/plain.ppm", flip(20, 7))},
        {"pnm_lying_size", refused, "ppm",
         from("pnm/raw.ppm", pnmHeader("P6\n60000 60000\n255\n", 3))},
        {"pnm_size_its_bytes_cannot_hold", refused, "ppm",
         from("pnm/raw.ppm",
              [](std::string& b) {
                  // The header now promises 1000 x 1000 x 3 = 3,000,000 bytes of samples.
                  pnmHeader("P6\n1000 1000\n255\n", 3)(b);
                  // Pads the file to 100000 bytes, about a thirtieth of what the header promises.
                  // Unlike pnm_lying_size, the picture claimed would fit in memory.
                  b.resize(100000, 'x');
              })},
        {"pnm_zero_size", refused, "ppm", from("pnm/raw.ppm", pnmHeader("P6\n0 8\n255\n", 3))},
        {"pnm_maxval_0", refused, "pgm", from("pnm/raw16.pgm", pnmHeader("P5\n12 8\n0\n", 3))},
        {"pnm_second_image_lying_size", converted, "pnm",
         from("pnm/raw.ppm", [](std::string& b) { b += "P6\n60000 60000\n255\n" + b; })},
        {"pam_header_flipped", refused, "pam", from("pnm/rgba.pam", flip(3, 11))},
        {"pfm_cut_in_the_samples", warned, "pfm", from("pnm/big.pfm", cut(0.7))},
        {"pfm_samples_flipped", warned, "pfm", from("pnm/little.pfm", flip(30, 5))},
        // TGA: the colour map length at 5, width at 12 and height at 14.
        {"tga_cut_in_the_runs", warned, "tga", from("tga/rgb-rle.tga", cut(0.5))},
        {"tga_runs_flipped", converted, "tga", from("tga/rgba-rle.tga", flip(18, 3))},
        {"tga_mapped_runs_flipped", converted, "tga",
         from("tga/mapped-rle.tga", flip(18 + 3 * 256, 2))},
        {"tga_lying_size", refused, "tga",
         from("tga/rgb-rle.tga",
              [](std::string& b) {
                  // Both sides fit their 16-bit fields, yet together they claim 3.6 billion
                  // pixels.
                  putLe16(b, 12, 60000);
                  putLe16(b, 14, 60000);
              })},
        {"tga_zero_size", refused, "tga",
         from("tga/rgb.tga", [](std::string& b) { putLe16(b, 12, 0); })},
        {"tga_colour_map_past_the_end", refused, "tga",
         from("tga/mapped.tga", [](std::string& b) { putLe16(b, 5, 65535); })},
        // PCX: the window's ends at 8 and 10, the bytes per line at 66.
        {"pcx_cut_in_the_runs", warned, "pcx", from("pcx/rgb.pcx", cut(0.6))},
        {"pcx_cut_before_the_palette", warned, "pcx", from("pcx/palette.pcx", cut(0.5))},
        {"pcx_runs_flipped", converted, "pcx", from("pcx/netpbm-16.pcx", flip(128, 3))},
        {"pcx_lying_size", refused, "pcx",
         from("pcx/rgb.pcx",
              [](std::string& b) {
                  // A window's ends are inclusive: from 0 to 60000 is 60001 pixels.
                  putLe16(b, 8, 60000);
                  putLe16(b, 10, 60000);
                  // Lines long enough for the new width, so that the size is what is tested and
                  // not short lines, which have a row of their own below.
                  putLe16(b, 66, 60001);
              })},
        {"pcx_window_backwards", refused, "pcx",
         from("pcx/rgb.pcx", [](std::string& b) { b[4] = 50; })},
        {"pcx_lines_shorter_than_the_picture", refused, "pcx",
         from("pcx/rgb.pcx", [](std::string& b) { putLe16(b, 66, 1); })},
        {"jpeg_bad_huffman_table", refused, "jpg",
         from("jpeg/base.jpg",
              [](std::string& b) { b.replace(jpegMarker(b, 0xC4) + 5, 16, 16, '\xff'); })},
        // JPEG XL (a zero size cannot be written: its sizes count from 1)
        {"jxl_cut_in_the_header", refused, "jxl", from("jxl/lossy.jxl", cut(0.03))},
        {"jxl_cut_in_a_progressive_picture", refused, "jxl", from("jxl/progressive.jxl", cut(0.5))},
        {"jxl_cut_in_a_recompressed_jpeg", refused, "jxl", from("jxl/recompressed.jxl", cut(0.7))},
        {"jxl_bytes_flipped", refused, "jxl",
         from("jxl/lossy.jxl",
              [](std::string& b) {
                  // Inverts one block of 24 bytes a third of the way in; the file's length and the
                  // data around it stay the same.
                  for (size_t i = b.size() / 3; i < b.size() / 3 + 24; ++i)
                      b[i] = static_cast<char>(~b[i]);
              })},
        {"jxl_lying_size", refused, "jxl",
         from("jxl/rgb.jxl", [](std::string& b) { b = jxlClaiming(b, 20000); })},
        {"jxl_lying_size_within_its_bytes", refused, "jxl",
         from("jxl/rgb.jxl", [](std::string& b) { b = jxlClaiming(b, 2000); })},
        // Icons: the directory's first entry at 6 (its bytes at 14, its offset at 18); a bitmap's
        // width and height 4 and 8 bytes into it, a PNG's 16 and 20.
        {"ico_cut_in_the_directory", refused, "ico", from("ico/palettes.ico", cut(0.02))},
        {"ico_cut_in_a_picture", refused, "ico", from("ico/argb.ico", cut(0.5))},
        {"ico_count_beyond_its_entries", refused, "ico",
         from("ico/palettes.ico", [](std::string& b) { b[4] = b[5] = '\xff'; })},
        {"ico_picture_past_the_end", converted, "ico",
         from("ico/argb.ico", [](std::string& b) { putLe32(b, 18, 0x7FFFFFF0u); })},
        {"ico_lying_bitmap_size", converted, "ico",
         from("ico/argb.ico",
              [](std::string& b) {
                  // The positions count from the picture, not from the file, so they follow the
                  // directory's offset.
                  putLe32(b, icoPicture(b) + 4, 30000);
                  // An icon's bitmap states twice its height, for the colours and the mask below
                  // them: 60000 stands for 30000 rows, matching the width.
                  putLe32(b, icoPicture(b) + 8, 60000);
              })},
        {"ico_zero_size_bitmap", warned, "ico",
         from("ico/palettes.ico",
              [](std::string& b) {
                  // The size in the bitmap itself is cleared, while the directory's entry for it
                  // stays as it was.
                  putLe32(b, icoPicture(b) + 4, 0);
                  putLe32(b, icoPicture(b) + 8, 0);
              })},
        {"ico_lying_png_size", converted, "ico",
         from("ico/png.ico",
              [](std::string& b) {
                  const size_t png = icoPicture(b);
                  putBe(b, png + 16, 30000, 4);
                  putBe(b, png + 20, 30000, 4);
                  // The embedded PNG's header chunk lies 8 bytes into the picture. Its CRC is made
                  // to match, so the stated size is the only thing wrong with it.
                  fixPngCrc(b, png + 8);
              })},
        {"cur_bytes_flipped", refused, "cur",
         from("ico/cursor.cur",
              [](std::string& b) {
                  // The directory's head and first entry end at 6 + 16 = 22, so they stay readable
                  // and the damage lies beyond them.
                  for (size_t i = 40; i < 80 && i < b.size(); ++i)
                      b[i] = static_cast<char>(~b[i]);
              })},
        // WebP: a lossy frame's width and height at 26 and 28; an extended file's canvas
        // (less one) at 24 and 27, three bytes each.
        {"webp_cut_in_the_lossy_data", refused, "webp", from("webp/lossy.webp", cut(0.7))},
        {"webp_cut_in_the_lossless_data", refused, "webp", from("webp/lossless.webp", cut(0.6))},
        {"webp_cut_in_the_alpha", refused, "webp", from("webp/alpha.webp", cut(0.3))},
        {"webp_cut_in_an_animation", refused, "webp", from("webp/animated.webp", cut(0.7))},
        {"webp_bytes_flipped", converted, "webp",
         from("webp/lossy.webp",
              [](std::string& b) {
                  // Starts beyond the width and height at 26 to 29. Lossy WebP data carries no
                  // checksum, so altered bits can decode as just another picture, which is why no
                  // message is expected.
                  for (size_t i = 40; i < 60; ++i)
                      b[i] ^= 0x5A;
              })},
        {"webp_lossless_bytes_flipped", refused, "webp",
         from("webp/lossless-alpha.webp",
              [](std::string& b) {
                  for (size_t i = 30; i < 50; ++i)
                      b[i] ^= 0x5A;
              })},
        {"webp_canvas_larger_than_its_frame", refused, "webp",
         from("webp/alpha.webp",
              [](std::string& b) {
                  // Both canvas sides, stored less one in three bytes, low byte first: 16000 goes
                  // in as 15999, that is 7F 3E 00. At four bytes a pixel such a canvas would take
                  // about 1 GB, while the frame inside keeps its small size.
                  for (size_t at : {24, 27}) {
                      b[at] = static_cast<char>(15999 & 0xFF);
                      b[at + 1] = static_cast<char>(15999 >> 8);
                      b[at + 2] = 0;
                  }
              })},
        {"webp_frame_claiming_a_huge_picture", refused, "webp",
         from("webp/lossy.webp", [](std::string& b) { putLe32(b, 26, 16000 | 16000u << 16); })},
        {"webp_zero_size", refused, "webp",
         from("webp/lossy.webp", [](std::string& b) { putLe32(b, 26, 0); })},
        {"webp_riff_size_beyond_the_file", converted, "webp",
         from("webp/lossless.webp", [](std::string& b) { putLe32(b, 4, 0x7FFFFFF0); })},
        // HEIF and AVIF
        {"heif_cut_in_the_picture", refused, "heic", from("heif/hevc.heic", cut(0.7))},
        {"heif_cut_in_the_boxes", refused, "heic", from("heif/two.heic", cut(0.1))},
        {"heif_flipped_picture", converted, "heic", from("heif/hevc10.heic", flipMediaData)},
        {"avif_flipped_picture", refused, "avif", from("heif/alpha.avif", flipMediaData)},
        {"heif_lying_size", refused, "heic", from("heif/hevc.heic", statedSize(30000, 30000))},
        {"heif_lying_size_within_its_bytes", refused, "heic",
         from("heif/hevc.heic", statedSize(2000, 1000))},
        {"avif_zero_size", refused, "avif", from("heif/av1.avif", statedSize(0, 64))},
        {"avif_grid_with_a_missing_tile", refused, "avif",
         from("heif/grid.avif",
              [](std::string& b) {
                  // the grid's references: size, type, from, count, then the tiles' ids
                  const size_t dimg = heifBox(b, "dimg");
                  // Size, type, the grid's id and the count take 4 + 4 + 2 + 2 = 12 bytes, so this
                  // replaces the first tile's id. The count is left alone, so the box itself stays
                  // well formed.
                  putBe(b, dimg + 12, 0x0777, 2);
              })},
    };
}

// What one run left behind. The defaults describe a run that could not be started or waited for,
// and fail the test's first check.
struct ToolRun {
    bool exited = false;
    // The exit status, or 128 plus the signal's number when a signal ended the tool.
    int status = -1;
    double seconds = 0;
    long peakKilobytes = 0;
    // What the tool wrote to stderr, without libjxl's own lines, each line ended by a newline.
    std::string message;
};

// Runs the tool with stderr to a file and measures its time and peak memory.
ToolRun runTool(const std::vector<std::string>& args, const std::string& errFile) {
    // Built before the fork, so that the child need not allocate memory. The pointers refer to the
    // strings in `args`, which must outlive the call; execv does not change them in spite of its
    // type.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null.
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    // The child opens its files, redirects and becomes the tool. If execv fails it leaves by
    // _exit, which skips the exit handlers and buffers copied from the test process; 127 matches
    // neither status a row can expect.
    if (pid == 0) {
        // Emptied at each start, so the second run's message does not carry the first's.
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(err, STDERR_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ToolRun run;
    int status = 0;
    rusage usage{};
    // Reports the usage of this one child. The total for children from getrusage would keep the
    // largest peak of earlier runs too.
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.exited = WIFEXITED(status);
    // As shells report it: a segmentation fault, signal 11, gives 139.
    run.status = run.exited ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.peakKilobytes = usage.ru_maxrss;
    // libjxl (as Debian builds it) writes a line of its own to stderr for each failure it meets,
    // from its decoding threads; the tool's message is the rest.
    std::istringstream lines(inspect::readFile(errFile));
    // rfind from position 0 tests whether the line starts with the prefix. Dropping these lines
    // also keeps their order, which may vary between threads, out of the comparison of the two
    // runs. The newline is added back even to an unfinished last line, so counting newlines counts
    // lines.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("./lib/jxl/", 0) != 0) run.message += line + "\n";
    return run;
}

// Gives each row a folder of its own, so tests running side by side do not share files. TearDown
// also runs after a failed ASSERT, so the folder goes then too.
class MalformedInput : public ::testing::TestWithParam<Malformed> {
  protected:
    void SetUp() override { m_dir = fixtures::makeTempDir(); }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string m_dir;
};

TEST_P(MalformedInput, ClearOutcomeTwiceAlikeWithinTimeAndMemory) {
    const Malformed& m = GetParam();
    const std::string input = m_dir + "/in." + m.ext;
    // The input is made once and serves both rounds, so any difference between them comes from the
    // tool.
    m.make(input);
    // Every page of a TIFF goes through the PDF route; the others become a PNG.
    const std::string output = m_dir + (std::string(m.ext) == "tif" ? "/out.pdf" : "/out.png");
    std::string firstPicture;
    ToolRun first;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first run" : "second run");
        // An output found afterwards is thus this run's own. Removing a file that is not there is
        // no error, as in the first round.
        fs::remove(output);
        const ToolRun run = runTool({QUORILAN_CONVERT, "-o", output, input}, m_dir + "/stderr");
        // Ends the test at once: after a crash the status, message and output have nothing to say,
        // and a second run is not tried.
        ASSERT_TRUE(run.exited) << "ended by a signal: " << run.status << "\n" << run.message;
        // Exactly 1 is asked for, so a tool that failed to start, with 127, does not count as a
        // refusal.
        EXPECT_EQ(run.status, m.outcome == refused ? 1 : 0) << run.message;
        // A run takes up to 0.3 s in a normal build.
        EXPECT_LT(run.seconds, std::chrono::duration<double>(
                                   test_support::timeBound(std::chrono::milliseconds(300)))
                                   .count());
        // Linux gives the peak in kilobytes, so the limit is 524288.
        EXPECT_LT(run.peakKilobytes, 512L * 1024);
        if (m.outcome == refused) {
            // One newline means one line, since runTool ends each line with one.
            EXPECT_EQ(std::count(run.message.begin(), run.message.end(), '\n'), 1) << run.message;
            EXPECT_FALSE(fs::exists(output));
        } else {
            EXPECT_TRUE(fs::exists(output));
            // Any number of warnings will do, with other text around them; a row marked
            // `converted` must have no message at all.
            if (m.outcome == warned)
                EXPECT_NE(run.message.find(": warning: "), std::string::npos) << run.message;
            else
                EXPECT_EQ(run.message, "");
        }
        // Empty when nothing was written, so two refusals compare equal.
        const std::string picture = fs::exists(output) ? inspect::readFile(output) : "";
        if (round == 0) {
            first = run;
            firstPicture = picture;
        } else {
            EXPECT_EQ(run.status, first.status);
            EXPECT_EQ(run.message, first.message);
            // Compared as a plain truth value, so that a failure does not print two binary files.
            // The bytes must match exactly, so anything that varies between runs, such as a time
            // of day in the PDF, would fail here.
            EXPECT_TRUE(picture == firstPicture) << "the two runs wrote different files";
        }
    }
}

// Turns each row into a test named after it, so a new row in the table needs no change here.
INSTANTIATE_TEST_SUITE_P(EveryFormat, MalformedInput, ::testing::ValuesIn(table()),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
