// A page's JPEG pieces made one stream, against a table of layouts written through libjpeg at
// test time: the page's stream must decode to exactly the samples of its pieces decoded one by
// one and put side by side, and must pass the judge and the clean-decode check; layouts that
// cannot be made one stream are refused.
#include "core/jpeg_check.h"
#include "core/jpeg_join.h"
#include "core/jpeg_stream.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// jpeglib.h uses FILE and size_t from the headers above without including them.
#include <csetjmp>
#include <jpeglib.h>

namespace {

using Bytes = std::vector<unsigned char>;

// A picture of part blocks on both sides.
constexpr std::uint32_t kWidth = 70, kHeight = 52;

struct Layout {
    const char* name;
    int components = 3;
    int lumaH = 2, lumaV = 2; // the chroma's sampling is 1 x 1
    std::uint32_t pieceWidth = kWidth, pieceHeight = 16;
    unsigned restartInterval = 0; // in MCUs, each piece's own
    bool sharedTables = false;    // tables apart (TIFF's JPEGTables), pieces abbreviated
    bool mixedQuality = false;    // the second piece's tables differ
    bool joins = true;            // joinJpegPieces makes one stream
    bool relays = true;           // relayoutJpegPieces makes one stream
};

void PrintTo(const Layout& l, std::ostream* os) {
    *os << l.name;
}

JSAMPLE sampleAt(std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<JSAMPLE>(
        (x * 5 + y * 3 + static_cast<unsigned>(c) * 70 + (x / 5 + y / 3) % 2 * 60) % 256);
}

// The compressor set up for a piece w x h; the caller starts it.
void setUp(jpeg_compress_struct& c, const Layout& l, std::uint32_t w, std::uint32_t h,
           int quality) {
    c.image_width = w;
    c.image_height = h;
    c.input_components = l.components;
    c.in_color_space = l.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    c.comp_info[0].h_samp_factor = l.components == 1 ? 1 : l.lumaH;
    c.comp_info[0].v_samp_factor = l.components == 1 ? 1 : l.lumaV;
    c.restart_interval = l.restartInterval;
}

// libjpeg's compressor writing into memory, released on every path.
struct MemoryCompressor {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    MemoryCompressor() {
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        jpeg_mem_dest(&c, &buffer, &size);
    }
    ~MemoryCompressor() {
        jpeg_destroy_compress(&c);
        std::free(buffer);
    }
    MemoryCompressor(const MemoryCompressor&) = delete;
    MemoryCompressor& operator=(const MemoryCompressor&) = delete;
    Bytes bytes() const { return Bytes(buffer, buffer + size); }
};

// The piece at (x0, y0) of w x h pixels, the picture's edge pixels repeated past its sides.
Bytes writePiece(const Layout& l, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
                 std::uint32_t h, int quality) {
    MemoryCompressor m;
    setUp(m.c, l, w, h, quality);
    jpeg_start_compress(&m.c, l.sharedTables ? FALSE : TRUE);
    std::vector<JSAMPLE> row(std::size_t{w} * static_cast<unsigned>(l.components));
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x)
            for (int k = 0; k < l.components; ++k)
                row[x * static_cast<unsigned>(l.components) + static_cast<unsigned>(k)] =
                    sampleAt(std::min(x0 + x, kWidth - 1), std::min(y0 + y, kHeight - 1), k);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&m.c, &r, 1);
    }
    jpeg_finish_compress(&m.c);
    return m.bytes();
}

// The tables alone, as TIFF's JPEGTables holds them.
Bytes writeTables(const Layout& l) {
    MemoryCompressor m;
    setUp(m.c, l, 16, 16, 90);
    jpeg_write_tables(&m.c);
    return m.bytes();
}

// The stream decoded with box upsampling, which keeps each MCU's samples its own, so that the
// pieces decoded apart compare exactly with the page; empty when libjpeg fails. Pieces of
// shared tables are read behind them.
Bytes decode(const Bytes& tables, const Bytes& piece, std::uint32_t& w, std::uint32_t& h) {
    Bytes stream = piece;
    if (!tables.empty()) {
        stream.assign(tables.begin(), tables.end() - 2);
        stream.insert(stream.end(), piece.begin() + 2, piece.end());
    }
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, stream.data(), static_cast<unsigned long>(stream.size()));
    jpeg_read_header(&d, TRUE);
    d.do_fancy_upsampling = FALSE;
    d.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&d);
    w = d.output_width;
    h = d.output_height;
    const std::size_t stride = std::size_t{w} * static_cast<unsigned>(d.output_components);
    Bytes pixels(stride * h);
    while (d.output_scanline < h) {
        JSAMPROW r = pixels.data() + d.output_scanline * stride;
        jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return pixels;
}

class JpegJoin : public ::testing::TestWithParam<Layout> {};

TEST_P(JpegJoin, PageDecodesAsItsPieces) {
    const Layout& l = GetParam();
    const core::JpegPageLayout page{kWidth, kHeight, l.pieceWidth, l.pieceHeight};
    const Bytes tables = l.sharedTables ? writeTables(l) : Bytes();
    std::vector<Bytes> pieces;
    for (std::uint32_t i = 0; i < page.across() * page.down(); ++i) {
        const std::uint32_t x0 = i % page.across() * l.pieceWidth;
        const std::uint32_t y0 = i / page.across() * l.pieceHeight;
        // Strips end with the page; tiles are whole, as TIFF writes them.
        const bool strips = l.pieceWidth == kWidth;
        const std::uint32_t h = strips ? std::min(l.pieceHeight, kHeight - y0) : l.pieceHeight;
        pieces.push_back(
            writePiece(l, x0, y0, l.pieceWidth, h, l.mixedQuality && i == 1 ? 60 : 90));
    }
    // The page as its pieces decode one by one.
    const auto n = static_cast<unsigned>(l.components);
    Bytes want(std::size_t{kWidth} * kHeight * n);
    for (std::uint32_t i = 0; i < pieces.size(); ++i) {
        std::uint32_t w = 0, h = 0;
        const Bytes got = decode(tables, pieces[i], w, h);
        const std::uint32_t x0 = i % page.across() * l.pieceWidth;
        const std::uint32_t y0 = i / page.across() * l.pieceHeight;
        for (std::uint32_t y = 0; y < h && y0 + y < kHeight; ++y)
            for (std::uint32_t x = 0; x < w && x0 + x < kWidth; ++x)
                for (unsigned k = 0; k < n; ++k)
                    want[((y0 + y) * std::size_t{kWidth} + x0 + x) * n + k] =
                        got[(y * std::size_t{w} + x) * n + k];
    }
    const core::JpegPieceReader read = [&](std::uint32_t index, Bytes& bytes) {
        bytes = pieces.at(index);
        return true;
    };
    const core::StoredJpegPicture picture{
        kWidth, kHeight, l.components == 1 ? core::JpegColours::grey : core::JpegColours::yCbCr};
    struct Way {
        const char* name;
        core::JoinedJpeg made;
        bool expected;
    } ways[] = {{"joined", core::joinJpegPieces(page, tables, read, 1u << 20), l.joins},
                {"laid out", core::relayoutJpegPieces(page, tables, read, 1u << 20), l.relays}};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        EXPECT_EQ(way.made.fault.empty(), way.expected) << way.made.fault;
        EXPECT_EQ(way.made.stream.empty(), !way.made.fault.empty());
        if (way.made.stream.empty()) continue;
        const Bytes& s = way.made.stream;
        EXPECT_EQ(core::storedJpegFault(core::readJpegStream(s.data(), s.size()), picture), "");
        EXPECT_TRUE(core::jpegDecodesCleanly(s.data(), s.size(), kWidth, n));
        std::uint32_t w = 0, h = 0;
        EXPECT_EQ(decode({}, s, w, h), want);
        EXPECT_EQ(w, kWidth);
        EXPECT_EQ(h, kHeight);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, JpegJoin,
    ::testing::Values(
        Layout{.name = "one_strip", .pieceHeight = kHeight}, Layout{.name = "strips_16_ycbcr420"},
        Layout{.name = "strips_16_shared_tables", .sharedTables = true},
        Layout{.name = "strips_8_grey", .components = 1, .pieceHeight = 8},
        Layout{.name = "strips_8_ycbcr444", .lumaH = 1, .lumaV = 1, .pieceHeight = 8},
        // Five MCUs a row, two rows a strip: intervals of 5 and 10 divide the strip, 3 not.
        Layout{.name = "own_restarts_5", .pieceHeight = 32, .restartInterval = 5},
        Layout{.name = "own_restarts_1", .pieceHeight = 16, .restartInterval = 1},
        Layout{.name = "own_restarts_3", .pieceHeight = 32, .restartInterval = 3, .joins = false},
        Layout{.name = "tiles_32", .pieceWidth = 32, .pieceHeight = 32, .joins = false},
        Layout{.name = "tiles_one_column", .pieceWidth = 80, .pieceHeight = 16},
        Layout{.name = "tiles_grey_16", .components = 1, .pieceWidth = 16, .joins = false},
        // Strips of half an MCU row: no piece boundary falls on a block of every component.
        Layout{.name = "strips_8_ycbcr420", .pieceHeight = 8, .joins = false, .relays = false},
        Layout{.name = "tables_differ", .mixedQuality = true, .joins = false, .relays = false}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
