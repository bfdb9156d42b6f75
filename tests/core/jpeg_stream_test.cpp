// The judge of stored JPEG streams against a table of kinds written through libjpeg at test
// time: what it reads from the markers must be what libjpeg's own header reading says, its
// verdict must be each caller's, and damage it cannot see must fail the clean-decode check.
#include "core/jpeg_check.h"
#include "core/jpeg_stream.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

// jpeglib.h uses FILE and size_t from the headers above without including them.
#include <csetjmp>
#include <jpeglib.h>

namespace {

using core::JpegColours;

struct Kind {
    const char* name;
    J_COLOR_SPACE input = JCS_RGB;
    std::optional<J_COLOR_SPACE> stored{}; // the stream's colour space when not libjpeg's default
    bool jfif = true;                      // a JFIF marker where the colour space allows one
    int lumaH = 1, lumaV = 1;              // the first component's sampling; the others' 1 x 1
    int chromaH = 1;                       // the second component's horizontal sampling
    bool progressive = false;
    bool arithmetic = false;
    std::string app1{};                       // a marker written after the header
    std::function<void(std::string&)> edit{}; // damage done to the written stream
    JpegColours picture = JpegColours::yCbCr; // what the carrying file states
    std::uint32_t pictureWidth = 0;           // 0: the stream's own
    std::string fault{};                      // the judge's verdict; empty: stored
    bool clean = true;                        // libjpeg decodes it without a warning
};

void PrintTo(const Kind& k, std::ostream* os) {
    *os << k.name;
}

constexpr std::uint32_t kWidth = 40, kHeight = 24;

std::string writeJpeg(const Kind& k) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = kWidth;
    c.image_height = kHeight;
    const int components = k.input == JCS_GRAYSCALE ? 1 : k.input == JCS_CMYK ? 4 : 3;
    c.input_components = components;
    c.in_color_space = k.input;
    jpeg_set_defaults(&c);
    if (k.stored) jpeg_set_colorspace(&c, *k.stored);
    if (k.stored == JCS_RGB) c.write_JFIF_header = k.jfif;
    c.comp_info[0].h_samp_factor = k.lumaH;
    c.comp_info[0].v_samp_factor = k.lumaV;
    for (int i = 1; i < c.num_components; ++i)
        c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    if (c.num_components > 1) c.comp_info[1].h_samp_factor = k.chromaH;
    if (k.progressive) jpeg_simple_progression(&c);
    c.arith_code = k.arithmetic;
    jpeg_start_compress(&c, TRUE);
    if (!k.app1.empty())
        jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(k.app1.data()),
                          static_cast<unsigned>(k.app1.size()));
    std::vector<JSAMPLE> row(std::size_t{kWidth} * components);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<JSAMPLE>((i * 7 + y * 11) % 256);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    std::string bytes(reinterpret_cast<const char*>(buffer), size);
    jpeg_destroy_compress(&c);
    std::free(buffer);
    if (k.edit) k.edit(bytes);
    return bytes;
}

// An EXIF block of a big-endian TIFF structure whose IFD0 holds Orientation = value.
std::string exifOrientation(unsigned value) {
    return std::string("Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 25) +
           static_cast<char>(value) + std::string("\0\0\0\0\0\0", 6);
}

std::size_t markerAt(const std::string& jpeg, unsigned char code) {
    for (std::size_t at = 2; at + 4 <= jpeg.size();) {
        if (static_cast<unsigned char>(jpeg[at + 1]) == code) return at;
        at += 2 + (static_cast<unsigned char>(jpeg[at + 2]) << 8 |
                   static_cast<unsigned char>(jpeg[at + 3]));
    }
    return std::string::npos;
}

// The frame marked extended sequential with 12-bit samples: libjpeg as built here reads 8 only.
void twelveBits(std::string& jpeg) {
    const std::size_t sof = markerAt(jpeg, 0xC0);
    jpeg[sof + 1] = static_cast<char>(0xC1);
    jpeg[sof + 4] = 12;
}

// Bytes in the middle of the entropy-coded data changed: every marker stays whole.
void damageScan(std::string& jpeg) {
    const std::size_t sos = markerAt(jpeg, 0xDA);
    const std::size_t middle = sos + (jpeg.size() - sos) / 2;
    for (std::size_t i = middle; i < middle + 32; ++i)
        jpeg[i] = static_cast<char>((i * 37 + 11) % 255); // never 0xFF, which would be a marker
}

std::vector<Kind> kinds() {
    std::vector<Kind> k;
    k.push_back({.name = "baseline_grey", .input = JCS_GRAYSCALE, .picture = JpegColours::grey});
    k.push_back({.name = "baseline_ycbcr_420", .lumaH = 2, .lumaV = 2});
    k.push_back({.name = "baseline_ycbcr_444"});
    k.push_back({.name = "grey_stream_in_colour_picture",
                 .input = JCS_GRAYSCALE,
                 .fault = "1 components where the picture is YCbCr"});
    k.push_back({.name = "progressive", .progressive = true, .fault = "a progressive frame"});
    k.push_back({.name = "arithmetic", .arithmetic = true, .fault = "arithmetic coding"});
    k.push_back(
        {.name = "twelve_bit", .edit = twelveBits, .fault = "12-bit samples", .clean = false});
    k.push_back({.name = "cmyk",
                 .input = JCS_CMYK,
                 .stored = JCS_CMYK,
                 .fault = "4 components where the picture is YCbCr"});
    k.push_back({.name = "adobe_rgb_transform_0_as_ycbcr",
                 .stored = JCS_RGB,
                 .jfif = false,
                 .fault = "an Adobe marker of transform 0 where the picture is YCbCr"});
    k.push_back({.name = "adobe_rgb_transform_0_as_rgb",
                 .stored = JCS_RGB,
                 .jfif = false,
                 .picture = JpegColours::rgb});
    // A JFIF marker makes libjpeg read YCbCr whatever the Adobe marker says: a reader that obeys
    // the one or the other would show different colours.
    k.push_back({.name = "jfif_and_adobe_transform_0",
                 .stored = JCS_RGB,
                 .jfif = true,
                 .picture = JpegColours::rgb,
                 .fault = "components libjpeg reads as YCbCr where the picture is RGB"});
    k.push_back({.name = "chroma_subsampled_apart_from_luma",
                 .lumaH = 2,
                 .chromaH = 2,
                 .fault = "chroma sampled more than once a block"});
    k.push_back({.name = "turned_by_exif",
                 .app1 = exifOrientation(6),
                 .fault = "an EXIF orientation that turns the picture"});
    k.push_back({.name = "upright_exif", .app1 = exifOrientation(1)});
    k.push_back({.name = "frame_of_another_size",
                 .pictureWidth = kWidth + 1,
                 .fault = "a frame of 40 x 24 pixels where the picture is 41 x 24"});
    k.push_back({.name = "missing_end_marker",
                 .edit = [](std::string& j) { j.resize(j.size() - 2); },
                 .fault = "the stream does not end with its end marker",
                 .clean = false});
    k.push_back({.name = "damaged_entropy_data", .edit = damageScan, .clean = false});
    k.push_back({.name = "scan_before_frame",
                 .edit =
                     [](std::string& j) {
                         const std::size_t sof = markerAt(j, 0xC0);
                         j[sof + 1] = static_cast<char>(0xFE); // a comment now
                     },
                 .fault = "a scan before any frame",
                 .clean = false});
    k.push_back({.name = "segment_past_the_end",
                 .edit = [](std::string& j) { j.resize(markerAt(j, 0xC4) + 20); },
                 .fault = "a marker segment runs past the end",
                 .clean = false});
    return k;
}

// libjpeg's own reading of the header, for the streams it reads.
struct Header {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    std::jmp_buf jump;
    bool read = false;
};

[[noreturn]] void onError(j_common_ptr c) {
    std::longjmp(*static_cast<std::jmp_buf*>(c->client_data), 1);
}

void silent(j_common_ptr, int) {}

bool readHeader(Header& h, const std::string& jpeg) {
    h.d.err = jpeg_std_error(&h.err);
    h.err.error_exit = onError;
    h.err.emit_message = silent;
    h.d.client_data = &h.jump;
    jpeg_create_decompress(&h.d);
    if (setjmp(h.jump)) return false;
    jpeg_mem_src(&h.d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    return jpeg_read_header(&h.d, TRUE) == JPEG_HEADER_OK;
}

JpegColours coloursOf(J_COLOR_SPACE s) {
    switch (s) {
    case JCS_GRAYSCALE:
        return JpegColours::grey;
    case JCS_YCbCr:
        return JpegColours::yCbCr;
    case JCS_RGB:
        return JpegColours::rgb;
    case JCS_CMYK:
        return JpegColours::cmyk;
    case JCS_YCCK:
        return JpegColours::ycck;
    default:
        return JpegColours::unknown;
    }
}

class StoredJpegJudge : public ::testing::TestWithParam<Kind> {};

TEST_P(StoredJpegJudge, ReadsAsLibjpegAndJudgesAsTheCallers) {
    const Kind& k = GetParam();
    const std::string jpeg = writeJpeg(k);
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    const core::JpegStreamInfo info = core::readJpegStream(data, jpeg.size());

    EXPECT_EQ(core::storedJpegFault(info, {.width = k.pictureWidth,
                                           .height = k.pictureWidth != 0 ? kHeight : 0,
                                           .colours = k.picture}),
              k.fault);
    EXPECT_EQ(core::jpegDecodesCleanly(data, jpeg.size(), kWidth, info.components), k.clean);

    Header h;
    const bool read = readHeader(h, jpeg);
    EXPECT_EQ(read, info.fault.empty() && info.precision == 8) << info.fault;
    if (read) {
        EXPECT_EQ(info.width, h.d.image_width);
        EXPECT_EQ(info.height, h.d.image_height);
        EXPECT_EQ(info.precision, static_cast<unsigned>(h.d.data_precision));
        EXPECT_EQ(info.process == core::JpegProcess::progressive, bool(h.d.progressive_mode));
        EXPECT_EQ(info.arithmetic, bool(h.d.arith_code));
        ASSERT_EQ(info.components, static_cast<unsigned>(h.d.num_components));
        for (unsigned c = 0; c < info.components; ++c) {
            EXPECT_EQ(info.component[c].h, static_cast<unsigned>(h.d.comp_info[c].h_samp_factor));
            EXPECT_EQ(info.component[c].v, static_cast<unsigned>(h.d.comp_info[c].v_samp_factor));
        }
        EXPECT_EQ(info.colours, coloursOf(h.d.jpeg_color_space));
        EXPECT_EQ(info.adobeTransform, h.d.saw_Adobe_marker ? h.d.Adobe_transform : -1);
        EXPECT_EQ(info.jfif, bool(h.d.saw_JFIF_marker));
    }
    jpeg_destroy_decompress(&h.d);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoredJpegJudge, ::testing::ValuesIn(kinds()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(StoredJpegJudge, NotAJpegAtAll) {
    const unsigned char png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    EXPECT_EQ(core::storedJpegFault(core::readJpegStream(png, sizeof png), {}),
              "no JPEG start marker");
    EXPECT_EQ(core::readJpegStream(png, 2).fault, "no JPEG start marker");
}

} // namespace
