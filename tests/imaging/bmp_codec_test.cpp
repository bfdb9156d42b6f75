// The BMP reader against hand-built files of every supported kind and against malformed ones,
// and the writer read back by ImageMagick and by the reader.
#include "codec.h"
#include "support/codec_testing.h"
#include "support/magick.h"
#include "support/tiff_fixtures.h"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace imaging {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Argb = std::vector<std::uint32_t>;
using codec_testing::writeBytes;

// ---- a small BMP writer for fixtures ---------------------------------------------------------

void add16(Bytes& b, std::uint32_t v) {
    // BMP stores numbers with the low byte first: 0x1234 is appended as 34 12. The upper half of v
    // is dropped.
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Low half first, so 0x11223344 becomes 44 33 22 11.
void add32(Bytes& b, std::uint32_t v) {
    add16(b, v & 0xFFFF);
    add16(b, v >> 16);
}

// Overwrites four bytes that must already exist; at() throws for a position past the end and does
// not grow the buffer.
void set32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

// Only the top byte is widened first. The others are promoted to int, where a byte of 0x80 or more
// shifted by 24 would not fit.
std::uint32_t get32(const Bytes& b, std::size_t at) {
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | std::uint32_t{b.at(at + 3)} << 24;
}

// The fields of a BMP file as written, lies included.
struct BmpFile {
    // Decides the layout that bytes() writes: 12 is the short core header, 40 the usual one, and
    // from 52 on the masks lie inside.
    std::uint32_t headerSize = 40;
    std::int32_t width = 1;
    // Negative for files that store the top row first.
    std::int32_t height = 1;
    std::uint16_t bpp = 24;
    // The cases use 0 for plain rows, 1 for RLE8, 2 for RLE4, and 3 or 6 for channel masks.
    std::uint32_t compression = 0;
    // Pixels per metre, as the format stores them.
    std::int32_t ppmX = 0;
    std::int32_t ppmY = 0;
    // Zero declares a full palette of 2^bpp entries.
    std::uint32_t colorsUsed = 0;
    std::vector<std::uint32_t> masks;   // inside a 52-byte or larger header, else after it
    std::vector<std::uint32_t> palette; // 0x00RRGGBB
    Bytes pixels;                       // as stored
    // Left empty, the true start of the pixels is written. A value replaces just the header field;
    // the pixels stay where they are.
    std::optional<std::uint32_t> dataOffset;

    // Writes headers, masks, palette and pixels in file order and checks none of the fields, so
    // that contradictory files can be made. The two sizes known only later are patched in at the
    // end.
    Bytes bytes() const {
        Bytes b{'B', 'M'};
        add32(b, 0); // file size, patched below
        add32(b, 0);
        add32(b, 0); // data offset, patched below
        add32(b, headerSize);
        // The core header has 16-bit sizes and ends after the bit depth; compression, resolution
        // and colour count are not written.
        if (headerSize == 12) {
            add16(b, static_cast<std::uint32_t>(width));
            add16(b, static_cast<std::uint32_t>(height));
            add16(b, 1);
            add16(b, bpp);
        } else {
            add32(b, static_cast<std::uint32_t>(width));
            add32(b, static_cast<std::uint32_t>(height));
            add16(b, 1);
            add16(b, bpp);
            add32(b, compression);
            // The number of pixel bytes really stored, whatever width and height claim.
            add32(b, static_cast<std::uint32_t>(pixels.size()));
            add32(b, static_cast<std::uint32_t>(ppmX));
            add32(b, static_cast<std::uint32_t>(ppmY));
            add32(b, colorsUsed);
            add32(b, 0);
            // Headers of 56 bytes or more have room for four masks and one of 52 for three. A
            // 40-byte header has none, so its masks follow it.
            const std::size_t inHeader = headerSize >= 56 ? 4 : headerSize == 52 ? 3 : 0;
            // A header with room for masks gets zeros for those the case does not give.
            for (std::size_t i = 0; i < inHeader; ++i)
                add32(b, i < masks.size() ? masks[i] : 0);
            // Fills the rest of larger headers with zeros: with 124 bytes, the first 70 bytes of
            // the file are written by now and it grows to 138. A 40-byte header already ends at
            // 54.
            b.resize(14 + headerSize, 0);
            if (inHeader == 0)
                for (std::uint32_t m : masks)
                    add32(b, m);
        }
        // Entries are stored blue, green, red. A fourth, unused byte follows except with the core
        // header, whose entries are three bytes long.
        for (std::uint32_t c : palette) {
            b.push_back(static_cast<std::uint8_t>(c));
            b.push_back(static_cast<std::uint8_t>(c >> 8));
            b.push_back(static_cast<std::uint8_t>(c >> 16));
            if (headerSize != 12) b.push_back(0);
        }
        // Has to run between palette and pixels, because the buffer's length is the pixels'
        // position at this moment.
        set32(b, 10, dataOffset.value_or(static_cast<std::uint32_t>(b.size())));
        b.insert(b.end(), pixels.begin(), pixels.end());
        // Runs last, when the length is that of the whole file.
        set32(b, 2, static_cast<std::uint32_t>(b.size()));
        return b;
    }
};

// Gives the plain tests below a suite of their own and serves as base for the parameterized ones,
// which need the directory too.
class TempDir : public codec_testing::TempDirTest {};

// Opens and decodes path, failing the test on any error.
Argb decodeOk(const std::string& path, PageDescription& info) {
    // Opens and decodes in one go and returns the status of both steps, so a failure can be
    // reported for the step it belongs to.
    const codec_testing::Decoded d = codec_testing::decodeWith(openBmp, path);
    EXPECT_EQ(d.openStatus, Status::Ok) << d.reason;
    // The empty result also makes the caller's comparison with the expected pixels fail.
    if (d.openStatus != Status::Ok) return {};
    info = d.info;
    EXPECT_EQ(d.status, Status::Ok) << d.reason;
    if (!d.pixels.argb) return {};
    EXPECT_EQ(d.pixels.width, info.width);
    EXPECT_EQ(d.pixels.height, info.height);
    // Copies the pixels out, since the decoded buffer belongs to a local object. The product is
    // computed in size_t.
    return Argb(d.pixels.argb.get(),
                d.pixels.argb.get() + std::size_t{d.pixels.width} * d.pixels.height);
}

// ---- decoding: one case per kind of file -----------------------------------------------------

constexpr std::uint32_t P0 = 0xFF102030, P1 = 0xFF405060, P2 = 0xFF708090, P3 = 0xFFA0B0C0;
// The colours of P0 to P3 without alpha: index i in a file must decode to Pi, which is opaque.
const std::vector<std::uint32_t> kPalette{0x102030, 0x405060, 0x708090, 0xA0B0C0};
// In the order of the format: red, green, blue, and in the next array alpha as well.
constexpr std::uint32_t kRgbMasks[] = {0x00FF0000, 0x0000FF00, 0x000000FF};
constexpr std::uint32_t kArgbMasks[] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};

struct DecodeCase {
    const char* name;
    BmpFile file;
    Argb expected; // top row first; width and height from the file
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds a file whose pixels are palette indices. The caller supplies the bytes as stored,
// including row padding or the RLE stream.
BmpFile indexed(std::uint32_t headerSize, std::int32_t w, std::int32_t h, std::uint16_t bpp,
                std::uint32_t compression, Bytes pixels) {
    BmpFile f;
    f.headerSize = headerSize;
    f.width = w;
    f.height = h;
    f.bpp = bpp;
    f.compression = compression;
    f.palette = kPalette;
    // The core header has no colour count, so 0 stands for the default; other headers declare the
    // four entries of kPalette.
    f.colorsUsed = headerSize == 12 ? 0 : 4;
    // Without a count the reader must assume 2^bpp entries, so the palette gets exactly that many:
    // two for one bit.
    if (headerSize == 12) f.palette.resize(std::size_t{1} << bpp);
    f.pixels = std::move(pixels);
    return f;
}

// Builds a file whose pixels hold their colour directly. Rows must arrive already padded to four
// bytes.
BmpFile direct(std::uint32_t headerSize, std::int32_t w, std::int32_t h, std::uint16_t bpp,
               std::uint32_t compression, std::vector<std::uint32_t> masks, Bytes pixels) {
    BmpFile f;
    f.headerSize = headerSize;
    f.width = w;
    f.height = h;
    f.bpp = bpp;
    f.compression = compression;
    f.masks = std::move(masks);
    f.pixels = std::move(pixels);
    return f;
}

// Pixels are given as stored and expected top row first. In "rle8", 4 by 3, the pair 2,1 draws two
// P1 in the bottom row. 0,2,1,1 moves one right and one up to x = 3, where 1,0 draws P0. 0,0 goes
// to the top row, 0,3 copies the indices 2, 3, 1 and skips a pad byte, 1,2 adds P2, and 0,1 ends
// the bitmap. Skipped pixels stay 0.
std::vector<DecodeCase> decodeCases() {
    const std::vector<std::uint32_t> rgb(std::begin(kRgbMasks), std::end(kRgbMasks));
    const std::vector<std::uint32_t> argb(std::begin(kArgbMasks), std::end(kArgbMasks));
    // Two pixels of three bytes and two bytes of padding per row. Each pixel is blue, green, red,
    // so 33 22 11 reads as 0xFF112233.
    const Bytes rgb24{0x33, 0x22, 0x11, 0x66, 0x55, 0x44, 0, 0,  // bottom row
                      0x99, 0x88, 0x77, 0xCC, 0xBB, 0xAA, 0, 0}; // top row
    // In "bpp1_core_header" 0xA0 is binary 101, the bottom row P1, P0, P1, and 0x60 is 011, the
    // top row P0, P1, P1. In the 5-6-5 case the last pixel is the word 0x0410: red 0, green 32 and
    // blue 16. Scaled to 255 these are 0, 130 and 132, hence 0xFF008284.
    return {
        // Core header: 16-bit sizes and 3-byte palette entries; rows bottom-up.
        {"bpp1_core_header",
         indexed(12, 3, 2, 1, 0, {0xA0, 0, 0, 0, 0x60, 0, 0, 0}),
         {P0, P1, P1, P1, P0, P1}},
        {"bpp1_row_across_bytes",
         indexed(40, 9, 1, 1, 0, {0x81, 0x80, 0, 0}),
         {P1, P0, P0, P0, P0, P0, P0, P1, P1}},
        {"bpp4_top_down",
         indexed(40, 3, -2, 4, 0, {0x01, 0x20, 0, 0, 0x22, 0x10, 0, 0}),
         {P0, P1, P2, P2, P2, P1}},
        {"bpp8", indexed(40, 2, 2, 8, 0, {3, 0, 0, 0, 1, 2, 0, 0}), {P1, P2, P3, P0}},
        {"bpp8_os2_header", indexed(64, 2, 2, 8, 0, {3, 0, 0, 0, 1, 2, 0, 0}), {P1, P2, P3, P0}},
        {"bpp8_v5_header", indexed(124, 2, 2, 8, 0, {3, 0, 0, 0, 1, 2, 0, 0}), {P1, P2, P3, P0}},
        // 5-5-5 by default; the top bit is unused. A 5-bit 16 scales to 132.
        {"bpp16_default_555",
         direct(40, 3, 1, 16, 0, {}, {0xFF, 0x7F, 0x10, 0x42, 0x1F, 0x80, 0, 0}),
         {0xFFFFFFFF, 0xFF848484, 0xFF0000FF}},
        // A 6-bit 32 scales to 130.
        {"bpp16_bitfields_565",
         direct(40, 3, 1, 16, 3, {0xF800, 0x07E0, 0x001F},
                {0x00, 0xF8, 0xE0, 0x07, 0x10, 0x04, 0, 0}),
         {0xFFFF0000, 0xFF00FF00, 0xFF008284}},
        {"bpp16_bitfields_444_header52",
         direct(52, 1, 1, 16, 3, {0x0F00, 0x00F0, 0x000F}, {0x84, 0x0F, 0, 0}),
         {0xFFFF8844}},
        {"bpp16_alpha_1555_v5",
         direct(124, 2, 1, 16, 3, {0x7C00, 0x03E0, 0x001F, 0x8000}, {0x00, 0x7C, 0x00, 0xFC}),
         {0x00FF0000, 0xFFFF0000}},
        {"bpp24_bottom_up",
         direct(40, 2, 2, 24, 0, {}, rgb24),
         {0xFF778899, 0xFFAABBCC, 0xFF112233, 0xFF445566}},
        {"bpp24_top_down",
         direct(40, 2, -2, 24, 0, {}, rgb24),
         {0xFF112233, 0xFF445566, 0xFF778899, 0xFFAABBCC}},
        {"bpp24_core_header",
         direct(12, 2, 2, 24, 0, {}, rgb24),
         {0xFF778899, 0xFFAABBCC, 0xFF112233, 0xFF445566}},
        {"bpp32_rgb_ignores_fourth_byte",
         direct(40, 2, 1, 32, 0, {}, {0x33, 0x22, 0x11, 0x00, 0x66, 0x55, 0x44, 0x80}),
         {0xFF112233, 0xFF445566}},
        {"bpp32_rgb_v5_ignores_alpha_mask",
         direct(124, 1, 1, 32, 0, argb, {0x33, 0x22, 0x11, 0x00}),
         {0xFF112233}},
        {"bpp32_bitfields_without_alpha_mask",
         direct(40, 1, 1, 32, 3, rgb, {0x33, 0x22, 0x11, 0x00}),
         {0xFF112233}},
        {"bpp32_alpha_v4",
         direct(108, 3, 1, 32, 3, argb,
                {0x33, 0x22, 0x11, 0x80, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
         {0x80112233, 0x00000000, 0xFFFFFFFF}},
        {"bpp32_alpha_header56_byte_order_rgba",
         direct(56, 1, 1, 32, 3, {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000},
                {0x11, 0x22, 0x33, 0x44}),
         {0x44112233}},
        {"bpp32_alphabitfields_after_info_header",
         direct(40, 1, 1, 32, 6, argb, {0x33, 0x22, 0x11, 0x80}),
         {0x80112233}},
        // 10-bit channels: 512 -> 128, 3 -> 1, 1 -> 0.
        {"bpp32_bitfields_10bit",
         direct(40, 2, 1, 32, 3, {0x3FF00000, 0x000FFC00, 0x000003FF},
                {0x01, 0x00, 0xF8, 0x3F, 0x03, 0xFC, 0x0F, 0x00}),
         {0xFFFF8000, 0xFF00FF01}},
        // Encoded run, delta to the next row, end of line, absolute run with its pad byte.
        {"rle8",
         indexed(40, 4, 3, 8, 1, {2, 1, 0, 2, 1, 1, 1, 0, 0, 0, 0, 3, 2, 3, 1, 0, 1, 2, 0, 1}),
         {P2, P3, P1, P2, 0, 0, 0, P0, P1, P1, 0, 0}},
        // An absolute run of 5 nibbles padded to 4 bytes, alternating nibbles in a run, a
        // delta within the row.
        {"rle4",
         indexed(40, 5, 2, 4, 2,
                 {0, 5, 0x30, 0x12, 0x30, 0, 0, 0, 3, 0x12, 0, 2, 1, 0, 1, 0x30, 0, 1}),
         {P1, P2, P1, 0, P3, P3, P0, P1, P2, P3}},
        {"rle8_top_down", indexed(40, 2, -2, 8, 1, {2, 1, 0, 0, 1, 2, 0, 1}), {P1, P1, P2, 0}},
        // Surplus end-of-line markers after the last row change nothing.
        {"rle8_end_of_line_after_last_row",
         indexed(40, 1, 1, 8, 1, {1, 3, 0, 0, 0, 0, 0, 1}),
         {P3}},
        // The stream stops inside an absolute run, with no end-of-bitmap marker: what was
        // drawn stays, the rest is transparent.
        {"rle8_truncated", indexed(40, 3, 2, 8, 1, {3, 1, 0, 0, 0, 3, 2}), {P2, 0, 0, P1, P1, P1}},
    };
}

// Joins the temporary directory with a parameter; TempDir is already a test fixture, so just the
// parameter interface is added.
class Decode : public TempDir, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(Decode, Pixels) {
    const DecodeCase& c = GetParam();
    const std::string file = path("in.bmp");
    writeBytes(file, c.file.bytes());
    PageDescription info;
    const Argb pixels = decodeOk(file, info);
    EXPECT_EQ(info.width, static_cast<std::uint32_t>(c.file.width));
    // A negative height changes the row order, not the size reported: -2 must read as 2.
    EXPECT_EQ(info.height, static_cast<std::uint32_t>(std::abs(c.file.height)));
    EXPECT_EQ(pixels, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Decode, ::testing::ValuesIn(decodeCases()),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(TempDir, ResolutionSizeAndPages) {
    // Three pixels of three bytes pad to 12 per row, so two rows need 24 bytes.
    BmpFile f = direct(40, 3, 2, 24, 0, {}, Bytes(24, 0));
    // 3780 pixels per metre times 0.0254 is 96.012 dpi, and 11811 gives 299.9994.
    f.ppmX = 3780;
    f.ppmY = 11811;
    writeBytes(path("res.bmp"), f.bytes());
    // Zero and a negative value both count as no resolution, and the reader must then report 96
    // dpi.
    f.ppmX = 0;
    f.ppmY = -100;
    writeBytes(path("nores.bmp"), f.bytes());

    Status status = Status::GenericError;
    std::string reason;
    auto source = openBmp(path("res.bmp"), status, reason);
    ASSERT_TRUE(source) << reason;
    EXPECT_EQ(source->pageCount(), 1u);
    EXPECT_EQ(source->selectPage(0, reason), Status::Ok);
    // A BMP holds a single page, so index 1 is already out of range.
    EXPECT_EQ(source->selectPage(1, reason), Status::InvalidParameter);
    const PageDescription info = source->info();
    EXPECT_EQ(info.width, 3u);
    EXPECT_EQ(info.height, 2u);
    EXPECT_NEAR(info.dpiX, 96.012, 1e-3);
    EXPECT_NEAR(info.dpiY, 299.9994, 1e-3);
    PixelBuffer page;
    ASSERT_EQ(source->decode(page, reason), Status::Ok) << reason;
    // Exact equality: the decoded page must carry the same numbers as the description.
    EXPECT_EQ(page.dpiX, info.dpiX);
    EXPECT_EQ(page.dpiY, info.dpiY);

    source = openBmp(path("nores.bmp"), status, reason);
    ASSERT_TRUE(source) << reason;
    EXPECT_EQ(source->info().dpiX, 96.0);
    EXPECT_EQ(source->info().dpiY, 96.0);
}

// ---- malformed input -------------------------------------------------------------------------

enum class Stage { Open, Decode };

// One input that must be refused, with the status expected and the step that has to notice.
struct BadCase {
    const char* name;
    // Puts the input at the given path. It may also create a directory, or nothing at all for a
    // missing file.
    std::function<void(const std::string& path)> make;
    Status status;
    // Open means openBmp() returns no source; Decode means it succeeds and decode() fails.
    Stage stage;
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

// The smallest sound file that the edits start from: 2 by 2 pixels, two rows of 8 bytes.
BmpFile valid24() {
    return direct(40, 2, 2, 24, 0, {}, Bytes(16, 0));
}

// A writer of file f after edit has changed it.
std::function<void(const std::string&)> bmp(std::function<void(BmpFile&)> edit) {
    // Holds its own copy of edit, as the returned function runs long after this call. The fields
    // are changed before bytes() runs, so file size and data offset fit the edited file unless
    // dataOffset is set.
    return [edit](const std::string& p) {
        BmpFile f = valid24();
        edit(f);
        writeBytes(p, f.bytes());
    };
}

// A writer of the valid file with its bytes changed by edit.
std::function<void(const std::string&)> raw(std::function<void(Bytes&)> edit) {
    // Here the finished bytes are changed, so the sizes and offsets in the headers no longer fit a
    // shortened file.
    return [edit](const std::string& p) {
        Bytes b = valid24().bytes();
        edit(b);
        writeBytes(p, b);
    };
}

std::function<void(const std::string&)> rle8(std::int32_t w, std::int32_t h, Bytes stream) {
    // The palette has the four entries of kPalette, so an index of 4 or more in the stream is
    // outside it.
    return [=](const std::string& p) { writeBytes(p, indexed(40, w, h, 8, 1, stream).bytes()); };
}

// Damage that headers and file length reveal is expected at opening; faults that lie in the pixel
// values or RLE codes show up when decoding.
std::vector<BadCase> badCases() {
    const Status corrupt = Status::CorruptData, unsupported = Status::Unsupported;
    // Offset 14, which two cases overwrite, is where the header size is stored. In
    // "rle8_delta_past_row_end" one pixel is drawn and a delta of 2 then leads to x = 3 in a row
    // of 2. In "rle8_delta_past_last_row" the delta goes up 3 rows of 2.
    return {
        {"missing_file", [](const std::string&) {}, Status::FileNotFound, Stage::Open},
        {"directory", [](const std::string& p) { fs::create_directory(p); },
         Status::InvalidParameter, Stage::Open},
        {"empty_file", [](const std::string& p) { writeBytes(p, Bytes{}); },
         Status::UnknownImageFormat, Stage::Open},
        {"not_a_bmp", [](const std::string& p) { writeBytes(p, Bytes(200, 'G')); },
         Status::UnknownImageFormat, Stage::Open},
        {"file_header_only", raw([](Bytes& b) { b.resize(14); }), corrupt, Stage::Open},
        {"info_header_truncated", raw([](Bytes& b) { b.resize(30); }), corrupt, Stage::Open},
        {"header_size_unknown", raw([](Bytes& b) { set32(b, 14, 20); }), unsupported, Stage::Open},
        {"header_size_huge", raw([](Bytes& b) { set32(b, 14, 0xFFFFFFF0); }), unsupported,
         Stage::Open},
        {"width_zero", bmp([](BmpFile& f) { f.width = 0; }), corrupt, Stage::Open},
        {"width_negative", bmp([](BmpFile& f) { f.width = -2; }), corrupt, Stage::Open},
        {"height_zero", bmp([](BmpFile& f) { f.height = 0; }), corrupt, Stage::Open},
        {"height_int_min", bmp([](BmpFile& f) { f.height = INT_MIN; }), corrupt, Stage::Open},
        {"bpp_7", bmp([](BmpFile& f) { f.bpp = 7; }), corrupt, Stage::Open},
        {"bpp_2", bmp([](BmpFile& f) { f.bpp = 2; }), unsupported, Stage::Open},
        {"rle8_on_24_bit", bmp([](BmpFile& f) { f.compression = 1; }), corrupt, Stage::Open},
        {"rle4_on_8_bit",
         [](const std::string& p) {
             writeBytes(p, indexed(40, 1, 1, 8, 2, {0, 1}).bytes());
         },
         corrupt, Stage::Open},
        {"bitfields_on_24_bit", bmp([](BmpFile& f) {
             f.compression = 3;
             // The masks themselves are sound, which leaves the 24-bit depth as the reason for the
             // refusal.
             f.masks = {kRgbMasks[0], kRgbMasks[1], kRgbMasks[2]};
         }),
         corrupt, Stage::Open},
        {"jpeg_compression", bmp([](BmpFile& f) { f.compression = 4; }), unsupported, Stage::Open},
        {"compression_unknown", bmp([](BmpFile& f) { f.compression = 99; }), unsupported,
         Stage::Open},
        {"os2_huffman",
         [](const std::string& p) {
             // With the 64-byte OS/2 header compression 3 means Huffman coding, not channel masks,
             // so the same number has to be read by header size.
             writeBytes(p, indexed(64, 8, 1, 1, 3, {0, 0, 0, 0}).bytes());
         },
         unsupported, Stage::Open},
        {"bit_mask_with_hole",
         [](const std::string& p) {
             // 0xF00F has bits 0 to 3 and 12 to 15 set with a gap between, so it is not one run of
             // bits.
             writeBytes(p, direct(40, 1, 1, 16, 3, {0xF00F, 0x00F0, 0x0F00}, {0, 0, 0, 0}).bytes());
         },
         unsupported, Stage::Open},
        {"bit_mask_wider_than_pixel",
         [](const std::string& p) {
             // The red mask covers bits 16 to 20, none of which exist in a 16-bit pixel.
             writeBytes(p,
                        direct(40, 1, 1, 16, 3, {0x1F0000, 0x07E0, 0x001F}, {0, 0, 0, 0}).bytes());
         },
         corrupt, Stage::Open},
        {"bit_masks_missing",
         [](const std::string& p) {
             Bytes b = direct(40, 1, 1, 32, 3, {}, {}).bytes();
             // The file ends after 54 bytes, exactly where the three masks would start.
             b.resize(14 + 40);
             writeBytes(p, b);
         },
         corrupt, Stage::Open},
        {"data_offset_past_end", bmp([](BmpFile& f) { f.dataOffset = 0x7FFFFFFF; }), corrupt,
         Stage::Open},
        {"data_offset_into_headers", bmp([](BmpFile& f) { f.dataOffset = 20; }), corrupt,
         Stage::Open},
        {"pixel_data_truncated", bmp([](BmpFile& f) { f.pixels.resize(12); }), corrupt,
         Stage::Open},
        // Within the pixel limit, but 3.6 GB of pixels from a file of a few bytes: refused
        // before any allocation.
        {"dimensions_beyond_the_file", bmp([](BmpFile& f) {
             f.width = 30000;
             f.height = 30000;
         }),
         corrupt, Stage::Open},
        {"dimensions_overflowing_sizes",
         [](const std::string& p) {
             // At four bytes a pixel this is close to 2^64 bytes, more than a signed 64-bit size
             // holds. The height is -INT_MAX because INT_MIN, which has its own case, cannot be
             // negated.
             writeBytes(p, direct(40, INT_MAX, -INT_MAX, 32, 0, {}, Bytes(16, 0)).bytes());
         },
         corrupt, Stage::Open},
        {"palette_past_end",
         [](const std::string& p) {
             BmpFile f = indexed(40, 2, 1, 8, 0, {0, 1, 0, 0});
             // A zero count at 8 bits stands for 256 entries, or 1024 bytes, where 16 bytes of
             // palette and 4 of pixels follow.
             f.colorsUsed = 0; // 256 entries declared, 4 stored
             writeBytes(p, f.bytes());
         },
         corrupt, Stage::Open},
        {"palette_huge",
         [](const std::string& p) {
             BmpFile f = indexed(40, 2, 1, 8, 0, {0, 1, 0, 0});
             // Times four bytes an entry, this count no longer fits in 32 bits.
             f.colorsUsed = 0xFFFFFFFF;
             writeBytes(p, f.bytes());
         },
         corrupt, Stage::Open},
        {"palette_empty",
         [](const std::string& p) {
             BmpFile f = indexed(40, 2, 1, 8, 0, {0, 1, 0, 0});
             // The pixels are said to start right after the headers, which leaves no space for a
             // single palette entry.
             f.dataOffset = 14 + 40;
             writeBytes(p, f.bytes());
         },
         corrupt, Stage::Open},
        {"index_outside_palette",
         [](const std::string& p) {
             // Valid indices are 0 to 3. Headers and sizes are all in order, so this surfaces when
             // the pixels are read.
             writeBytes(p, indexed(40, 2, 1, 8, 0, {1, 4, 0, 0}).bytes());
         },
         corrupt, Stage::Decode},
        {"rle8_index_outside_palette", rle8(2, 1, {2, 9, 0, 1}), corrupt, Stage::Decode},
        {"rle8_run_past_row_end", rle8(2, 2, {3, 1, 0, 1}), corrupt, Stage::Decode},
        {"rle8_absolute_run_past_row_end", rle8(2, 2, {0, 3, 1, 1, 1, 0, 0, 1}), corrupt,
         Stage::Decode},
        {"rle8_delta_past_row_end", rle8(2, 2, {1, 1, 0, 2, 2, 0, 0, 1}), corrupt, Stage::Decode},
        {"rle8_delta_past_last_row", rle8(2, 2, {0, 2, 0, 3, 0, 1}), corrupt, Stage::Decode},
        {"rle8_pixels_past_last_row", rle8(2, 1, {0, 0, 1, 1, 0, 1}), corrupt, Stage::Decode},
        {"rle4_run_past_row_end",
         [](const std::string& p) {
             // A run of three pixels in a row of two; each nibble of 0x11 is index 1.
             writeBytes(p, indexed(40, 2, 1, 4, 2, {3, 0x11, 0, 1}).bytes());
         },
         corrupt, Stage::Decode},
        // RLE needs no bytes per pixel, so only the pixel limit stands in the way.
        // Ten billion pixels from a few bytes of RLE: refused before any pixel memory.
        {"rle8_claiming_more_than_its_bytes_hold", rle8(100000, 100000, {0, 1}), corrupt,
         Stage::Open},
    };
}

class Malformed : public TempDir, public ::testing::WithParamInterface<BadCase> {};

TEST_P(Malformed, IsRefusedWithStatusAndReason) {
    const BadCase& c = GetParam();
    const std::string file = path("bad.bmp");
    c.make(file);
    // Starts as Ok, so the expected error must have been written by openBmp().
    Status status = Status::Ok;
    std::string reason;
    auto source = openBmp(file, status, reason);
    if (c.stage == Stage::Open) {
        // A refusal at opening has three signs: no source, the precise status and a reason in
        // words.
        EXPECT_FALSE(source);
        EXPECT_EQ(status, c.status);
        EXPECT_FALSE(reason.empty());
        return;
    }
    ASSERT_TRUE(source) << reason;
    ASSERT_EQ(status, Status::Ok);
    PixelBuffer page;
    ASSERT_EQ(page.allocate(1, 1, reason), Status::Ok); // a failed decode must empty it
    // Cleared so that the text checked below must come from decode().
    reason.clear();
    EXPECT_EQ(source->decode(page, reason), c.status);
    EXPECT_FALSE(reason.empty());
    // The pixel allocated above must be gone, so a caller cannot take old contents for the page.
    EXPECT_FALSE(page.argb);
    EXPECT_EQ(page.width, 0u);
}

INSTANTIATE_TEST_SUITE_P(Inputs, Malformed, ::testing::ValuesIn(badCases()),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(TempDir, UnreadableFileIsAccessDenied) {
    const std::string file = path("locked.bmp");
    writeBytes(file, valid24().bytes());
    ::chmod(file.c_str(), 0);
    // Some users, such as root, can read the file whatever its mode; the refusal cannot be tested
    // then.
    if (::access(file.c_str(), R_OK) == 0) GTEST_SKIP() << "permissions do not apply to this user";
    Status status = Status::Ok;
    std::string reason;
    EXPECT_FALSE(openBmp(file, status, reason));
    EXPECT_EQ(status, Status::AccessDenied);
}

TEST_F(TempDir, FileTruncatedAfterOpenFailsDecode) {
    const std::string file = path("shrinking.bmp");
    writeBytes(file, valid24().bytes());
    Status status = Status::GenericError;
    std::string reason;
    auto source = openBmp(file, status, reason);
    ASSERT_TRUE(source) << reason;
    // Leaves the headers and 5 of the 16 pixel bytes. The length was right when the file was
    // opened, so decode() has to notice the short data itself.
    fs::resize_file(file, 14 + 40 + 5);
    PixelBuffer page;
    EXPECT_EQ(source->decode(page, reason), Status::CorruptData);
    EXPECT_FALSE(page.argb);
}

// ---- encoding --------------------------------------------------------------------------------

struct EncodeCase {
    const char* name;
    PixelFormat format;
    std::uint32_t width;
    std::uint32_t height;
    // Used twice: to fill the page that is encoded and to compute what must be read back.
    std::function<std::uint32_t(std::uint32_t x, std::uint32_t y)> argb; // the page's pixels
    std::uint16_t bpp;                                                   // expected in the file
    std::uint32_t headerSize;                                            // expected in the file
    std::uint32_t compression;                                           // expected in the file
};

void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.name;
}

// A fixed pattern that differs by position and by channel: (0, 0) gives 0, 31 and 62 for k 0 to 2,
// so swapped channels or shifted rows do not go unnoticed.
std::uint32_t channel(std::uint32_t x, std::uint32_t y, std::uint32_t k) {
    return (x * 53 + y * 97 + k * 31) & 0xFF;
}

// The first entry is also the page that the short-write test encodes, so it must remain one the
// encoder accepts.
std::vector<EncodeCase> encodeCases() {
    // The writer is expected to choose by content: 24 bits for opaque pages, 32 bits with masks
    // and the 108-byte header as soon as one pixel is not opaque, 1 bit for bilevel pages. Five
    // 24-bit pixels take 15 bytes and are padded to 16; eleven 1-bit pixels take 2 and are padded
    // to 4.
    return {
        // Odd widths, so that every row needs padding.
        {"opaque_is_24_bit", PixelFormat::Argb32, 5, 3,
         [](std::uint32_t x, std::uint32_t y) {
             return 0xFF000000u | channel(x, y, 0) << 16 | channel(x, y, 1) << 8 | channel(x, y, 2);
         },
         24, 40, 0},
        {"alpha_is_32_bit", PixelFormat::Argb32, 3, 3,
         [](std::uint32_t x, std::uint32_t y) {
             // Fully transparent pixels have colour here too, and the exact comparison wants that
             // colour back.
             const std::uint32_t alpha[] = {0x00, 0x80, 0xFF};
             return alpha[(x + y) % 3] << 24 | channel(x, y, 0) << 16 | channel(x, y, 1) << 8 |
                    channel(x, y, 2);
         },
         32, 108, 3},
        {"one_translucent_pixel_is_32_bit", PixelFormat::Argb32, 2, 2,
         [](std::uint32_t x, std::uint32_t y) {
             // Just the last pixel, at the bottom right, is not opaque, and only by one level; the
             // whole page has to be examined to find it.
             return x == 1 && y == 1 ? 0xFE123456u : 0xFF000000u | channel(x, y, 1);
         },
         32, 108, 3},
        {"bilevel_is_1_bit", PixelFormat::Indexed1, 11, 3,
         [](std::uint32_t x, std::uint32_t y) {
             return (x * 7 + y * 3) % 5 < 2 ? 0xFFFFFFFFu : 0xFF000000u;
         },
         1, 40, 0},
    };
}

// The page of a case in the layout the encoder reads, with rows padded past their pixels.
codec_testing::Page makePage(const EncodeCase& c, double dpiX, double dpiY) {
    // The spare bytes, 8 or 3 per row, make the stride differ from the row's own length: 28
    // instead of 20 for five Argb32 pixels. An encoder that stepped by width would read shifted
    // rows.
    const std::size_t stride =
        c.format == PixelFormat::Argb32 ? c.width * 4 + 8 : (c.width + 7) / 8 + 3;
    codec_testing::Page page = codec_testing::pageFrom(c.width, c.height, c.format, stride, c.argb);
    page.dpiX = dpiX;
    page.dpiY = dpiY;
    return page;
}

class Encode : public TempDir, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(Encode, ReadsBackExactly) {
    const EncodeCase& c = GetParam();
    const codec_testing::Page page = makePage(c, 300, 150);
    const std::string file = path("out.bmp");
    {
        // Closed at the end of this block, which flushes the buffered bytes before the file is
        // read below.
        std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(file.c_str(), "wb"),
                                                               &std::fclose);
        ASSERT_TRUE(out);
        std::string reason;
        ASSERT_EQ(encodeBmp(page.view(), out.get(), reason), Status::Ok) << reason;
    }

    const Bytes bytes = codec_testing::readBytes<Bytes>(file);
    // The 14-byte file header and a 40-byte info header, enough for the fixed offsets read next.
    ASSERT_GE(bytes.size(), 54u);
    EXPECT_EQ(get32(bytes, 14), c.headerSize);
    EXPECT_EQ(bytes[28] | bytes[29] << 8, c.bpp);
    EXPECT_EQ(get32(bytes, 30), c.compression);
    // The size field has to be the true length of the file.
    EXPECT_EQ(get32(bytes, 2), bytes.size());
    EXPECT_EQ(get32(bytes, 38), 11811u); // 300 dpi
    // 150 / 0.0254 is 5905.5, so the value is rounded, not cut off.
    EXPECT_EQ(get32(bytes, 42), 5906u);  // 150 dpi

    Argb expected;
    for (std::uint32_t y = 0; y < c.height; ++y)
        for (std::uint32_t x = 0; x < c.width; ++x)
            expected.push_back(c.argb(x, y));

    // Whole pixels per metre hold the resolution to within half of one: 0.0127 dpi.
    const double dpiTolerance = 0.013;
    PageDescription info;
    // decodeOk() gives the top row first, the order in which the expected pixels were built.
    EXPECT_EQ(decodeOk(file, info), expected);
    EXPECT_NEAR(info.dpiX, 300, dpiTolerance);
    EXPECT_NEAR(info.dpiY, 150, dpiTolerance);

    // Placed after the checks that need no outside program, so those run in any case.
    if (!test_support::magickAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    ASSERT_TRUE(test_support::magickDecode(file, w, h, rgba));
    ASSERT_EQ(w, c.width);
    ASSERT_EQ(h, c.height);
    // ImageMagick delivers separate RGBA bytes; they are packed into the same 32-bit values before
    // comparing.
    EXPECT_EQ(codec_testing::fromRgba(rgba), expected);
    double ppcX = 0, ppcY = 0; // pixels per centimetre
    ASSERT_EQ(
        std::sscanf(test_support::magickIdentify(file, "%x %y").c_str(), "%lf %lf", &ppcX, &ppcY),
        2);
    // One inch is 2.54 cm, so 118.11 per centimetre is 300 dpi.
    EXPECT_NEAR(ppcX * 2.54, 300, dpiTolerance);
    EXPECT_NEAR(ppcY * 2.54, 150, dpiTolerance);
}

INSTANTIATE_TEST_SUITE_P(Pages, Encode, ::testing::ValuesIn(encodeCases()),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(EncodeFailure, ShortWriteIsWriteFailed) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> full(std::fopen("/dev/full", "wb"),
                                                            &std::fclose);
    // This device, on which every write fails for lack of space, does not exist on all systems.
    if (!full) GTEST_SKIP() << "no /dev/full";
    // Without a buffer the error appears during the write. The small page would otherwise fit in
    // the buffer and could fail as late as fclose(), after encodeBmp() had returned.
    std::setvbuf(full.get(), nullptr, _IONBF, 0);
    const codec_testing::Page page = makePage(encodeCases()[0], 96, 96);
    std::string reason;
    EXPECT_EQ(encodeBmp(page.view(), full.get(), reason), Status::WriteFailed);
    EXPECT_FALSE(reason.empty());
}

TEST(EncodeFailure, RefusesPagesItCannotWrite) {
    // The sole pixel behind all the views; it must outlive them, as they hold its address.
    const std::uint32_t pixel = 0xFF000000;
    auto view = [&](std::uint32_t w, std::uint32_t h, PixelFormat format) {
        PageView v;
        v.width = w;
        v.height = h;
        v.format = format;
        v.bits = reinterpret_cast<const std::uint8_t*>(&pixel);
        // Consistent with the claimed width, so the stride gives no reason to refuse the page.
        v.stride = std::size_t{w} * 4;
        return v;
    };
    struct {
        PageView page;
        Status status;
    } const cases[] = {
        {view(0, 1, PixelFormat::Argb32), Status::InvalidParameter},
        {view(1, 1, PixelFormat::Rgb24), Status::InvalidParameter},
        // Refused from its size alone: the pixels behind it do not exist.
        {view(100000, 100000, PixelFormat::Argb32), Status::TooLarge},
    };
    for (const auto& c : cases) {
        // tmpfile() removes the file when it is closed, so nothing has to be cleaned up.
        std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::tmpfile(), &std::fclose);
        ASSERT_TRUE(out);
        std::string reason;
        EXPECT_EQ(encodeBmp(c.page, out.get(), reason), c.status) << c.page.width;
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(std::ftell(out.get()), 0) << "nothing is written for a refused page";
    }
}

} // namespace
} // namespace imaging
