// PNM (PBM, PGM, PPM, PAM, PFM), TGA and PCX reading: files written by ImageMagick and by
// netpbm, each compared pixel for pixel with another program's reading of the same file (vips
// or GraphicsMagick where ImageMagick wrote it, ImageMagick where netpbm did), a few hand-made
// files for what neither writes, and files cut short.
#include "codec.h"
#include "support/codec_testing.h"
#include "support/magick.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace imaging;
using namespace codec_testing;

namespace {

// An odd-sized crop of ImageMagick's built-in picture, so that rows need padding.
const std::string kRose = "convert rose: -crop 37x23+9+7 +repage ";
const std::string kRoseAlpha =
    kRose + "\\( -size 23x37 gradient: -rotate 90 \\) -alpha off -compose CopyOpacity -composite ";

bool run(const std::string& command) {
    const int status = std::system(("set -e; " + command + " 2>/dev/null").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool have(const char* tool) {
    return run(std::string("command -v ") + tool + " >/dev/null");
}

// Who reads the file for the comparison.
enum class Peer { ImageMagick, GraphicsMagick, Vips, NetpbmPfm };

// Standard output of command.
bool capture(const std::string& command, std::string& out) {
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return false;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
        out.append(buffer, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The peer's reading of image `frame` of path as ARGB words. The peers hand over 16-bit
// samples, reduced here to 8 bits by rounding, so that their own reduction (ImageMagick
// truncates some values) does not count.
bool peerPixels(Peer peer, const std::string& path, std::uint32_t frame, std::uint32_t& width,
                std::uint32_t& height, std::vector<std::uint32_t>& argb) {
    std::string file = path + "[" + std::to_string(frame) + "]";
    if (peer == Peer::Vips || peer == Peer::NetpbmPfm) {
        // Handed over as a PNG (or PAM) that ImageMagick then reads.
        file = path + (peer == Peer::Vips ? ".peer.png" : ".peer.pam");
        const std::string made = peer == Peer::Vips ? "vips copy '" + path + "' '" + file + "'"
                                                    : "pfmtopam '" + path + "' > '" + file + "'";
        if (!run(made)) return false;
    }
    const std::string gm = peer == Peer::GraphicsMagick ? "gm " : "";
    std::string size, samples;
    unsigned w = 0, h = 0;
    if (!capture(gm + "identify -format '%w %h ' '" + file + "'", size) ||
        std::sscanf(size.c_str(), "%u %u", &w, &h) != 2 ||
        !capture(gm + "convert '" + file + "' -endian MSB -depth 16 rgba:-", samples) ||
        samples.size() != std::size_t{w} * h * 8)
        return false;
    width = w;
    height = h;
    argb.clear();
    auto sample = [&](std::size_t i) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(samples.data()) + 2 * i;
        const std::uint32_t v = std::uint32_t{b[0]} << 8 | b[1];
        return (v * 255 + 32767) / 65535;
    };
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
        argb.push_back(sample(4 * i + 3) << 24 | sample(4 * i) << 16 | sample(4 * i + 1) << 8 |
                       sample(4 * i + 2));
    return true;
}

// The first pixel whose channels differ from want by more than tolerance.
std::string firstDifference(const PixelBuffer& got, const std::vector<std::uint32_t>& want,
                            int tolerance) {
    if (tolerance == 0) return firstMismatch(got, want);
    if (std::size_t{got.width} * got.height != want.size()) return "wrong pixel count";
    for (std::size_t i = 0; i < want.size(); ++i)
        for (int shift = 0; shift < 32; shift += 8) {
            const int a = static_cast<int>(got.argb[i] >> shift & 0xFF);
            const int b = static_cast<int>(want[i] >> shift & 0xFF);
            if (std::abs(a - b) > tolerance)
                return "pixel " + std::to_string(i) + " differs by " + std::to_string(a - b);
        }
    return {};
}

struct ReadCase {
    const char* name;
    const char* file;    // the name written in the scratch folder
    std::string command; // writes it there, run in that folder
    Opener open;
    Peer peer;
    std::uint32_t pages = 1;
    int tolerance = 0;
    bool netpbm = false; // needs netpbm's tools
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<ReadCase> readCases() {
    const auto im = Peer::ImageMagick, gm = Peer::GraphicsMagick, vips = Peer::Vips;
    const std::string ppm = kRose + "ppm:- | ";
    return {
        // PNM and PAM from ImageMagick, read back by vips.
        {"pbm_text", "a.pbm", kRose + "-threshold 50% -compress none a.pbm", openPnm, vips},
        {"pbm_binary", "a.pbm", kRose + "-threshold 50% a.pbm", openPnm, vips},
        {"pgm_text", "a.pgm", kRose + "-colorspace gray -compress none a.pgm", openPnm, vips},
        {"pgm_16_bits", "a.pgm", kRose + "-colorspace gray -depth 16 a.pgm", openPnm, vips},
        {"ppm_text", "a.ppm", kRose + "-compress none a.ppm", openPnm, vips},
        {"ppm_binary", "a.ppm", kRose + "a.ppm", openPnm, vips},
        {"ppm_16_bits", "a.ppm", kRose + "-depth 16 a.ppm", openPnm, vips},
        {"pam_rgb_alpha", "a.pam", kRoseAlpha + "a.pam", openPnm, vips},
        {"pam_grey_alpha", "a.pam", kRoseAlpha + "-colorspace gray a.pam", openPnm, vips},
        // netpbm's writers, read back by ImageMagick.
        {"ppm_text_16_bits_netpbm", "a.ppm", kRose + "-depth 16 ppm:- | pnmtoplainpnm > a.ppm",
         openPnm, im, 1, 0, true},
        {"ppm_maxval_1000_netpbm", "a.ppm", ppm + "pamdepth 1000 > a.ppm", openPnm, im, 1, 0, true},
        {"pgm_maxval_3_netpbm", "a.pgm", kRose + "-colorspace gray pgm:- | pamdepth 3 > a.pgm",
         openPnm, im, 1, 0, true},
        {"pam_black_and_white_netpbm", "a.pam", kRose + "-threshold 50% pbm:- | pamtopam > a.pam",
         openPnm, im, 1, 0, true},
        {"pfm_little_endian", "a.pfm", kRose + "-endian LSB a.pfm", openPnm, Peer::NetpbmPfm, 1, 0,
         true},
        {"pfm_big_endian_netpbm", "a.pfm", ppm + "pamtopfm -endian=big > a.pfm", openPnm, im, 1, 1,
         true},
        {"pfm_grey_netpbm", "a.pfm", kRose + "-colorspace gray pgm:- | pamtopfm > a.pfm", openPnm,
         im, 1, 1, true},
        {"three_images_in_one_file", "a.pnm",
         kRose + "a.ppm; " + kRose + "-colorspace gray -compress none b.pgm; " + kRose +
             "-threshold 50% c.pbm; cat a.ppm b.pgm c.pbm > a.pnm",
         openPnm, im, 3},
        // TGA from ImageMagick (rows top down unless told), read back by GraphicsMagick.
        {"tga_rgb", "a.tga", kRose + "-compress None a.tga", openTga, gm},
        {"tga_rgb_rle", "a.tga", kRose + "-compress RLE a.tga", openTga, gm},
        {"tga_rgb_rle_bottom_up", "a.tga", kRose + "-orient bottom-left -compress RLE a.tga",
         openTga, gm},
        {"tga_rgba_rle", "a.tga", kRoseAlpha + "-compress RLE a.tga", openTga, gm},
        {"tga_mapped", "a.tga", kRose + "-posterize 5 -type palette -compress None a.tga", openTga,
         gm},
        {"tga_mapped_rle", "a.tga", kRose + "-posterize 5 -type palette -compress RLE a.tga",
         openTga, gm},
        {"tga_grey_rle", "a.tga", kRose + "-colorspace gray -compress RLE a.tga", openTga, gm},
        // netpbm's TGA (rows from the bottom up), read back by GraphicsMagick: ImageMagick
        // shows them upside down, where netpbm's own reader agrees with GraphicsMagick.
        {"tga_rgb_with_an_image_id_netpbm", "a.tga", ppm + "pamtotga -rgb -norle -name x > a.tga",
         openTga, gm, 1, 0, true},
        {"tga_rgb_rle_netpbm", "a.tga", ppm + "pamtotga -rgb > a.tga", openTga, gm, 1, 0, true},
        {"tga_mapped_rle_netpbm", "a.tga", kRose + "-posterize 5 ppm:- | pamtotga -cmap > a.tga",
         openTga, gm, 1, 0, true},
        {"tga_grey_netpbm", "a.tga", ppm + "pamtotga -mono -norle > a.tga", openTga, gm, 1, 0,
         true},
        // PCX from ImageMagick, read back by GraphicsMagick.
        {"pcx_rgb", "a.pcx", kRose + "a.pcx", openPcx, gm},
        {"pcx_rgba", "a.pcx", kRoseAlpha + "a.pcx", openPcx, gm},
        {"pcx_palette", "a.pcx", kRose + "-posterize 5 -type palette a.pcx", openPcx, gm},
        // netpbm's PCX, read back by ImageMagick; its one-bit files by GraphicsMagick, since
        // ImageMagick shows them inverted.
        {"pcx_rgb_netpbm", "a.pcx", ppm + "ppmtopcx -24bit > a.pcx", openPcx, im, 1, 0, true},
        {"pcx_256_colours_netpbm", "a.pcx", kRose + "-posterize 5 ppm:- | ppmtopcx -8bit > a.pcx",
         openPcx, im, 1, 0, true},
        {"pcx_16_colours_in_4_planes_netpbm", "a.pcx",
         kRose + "-colors 16 ppm:- | ppmtopcx -planes 4 > a.pcx", openPcx, im, 1, 0, true},
        {"pcx_16_colours_packed_netpbm", "a.pcx",
         kRose + "-colors 16 ppm:- | ppmtopcx -packed > a.pcx", openPcx, im, 1, 0, true},
        {"pcx_4_colours_packed_netpbm", "a.pcx",
         kRose + "-colors 4 ppm:- | ppmtopcx -packed > a.pcx", openPcx, im, 1, 0, true},
        {"pcx_window_off_the_origin_netpbm", "a.pcx",
         ppm + "ppmtopcx -24bit -xpos 10 -ypos 5 > a.pcx", openPcx, im, 1, 0, true},
        {"pcx_one_bit_netpbm", "a.pcx", kRose + "-threshold 50% pbm:- | ppmtopcx > a.pcx", openPcx,
         gm, 1, 0, true},
    };
}

class ClassicRead : public test_support::MagickFolderTest,
                    public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ClassicRead, EveryImageAsAnotherReaderShowsIt) {
    const ReadCase& c = GetParam();
    if (c.netpbm && !have("pamtopam")) GTEST_SKIP() << "netpbm is not installed";
    if (c.peer == Peer::Vips && !have("vips")) GTEST_SKIP() << "vips is not installed";
    ASSERT_TRUE(run("cd '" + m_dir + "' && " + c.command)) << c.command;
    const std::string path = m_dir + "/" + c.file;

    Status status = Status::Ok;
    std::string reason;
    auto source = c.open(path, status, reason, Limits{});
    ASSERT_TRUE(source) << reason;
    ASSERT_EQ(source->pageCount(), c.pages);
    for (std::uint32_t page = 0; page < c.pages; ++page) {
        SCOPED_TRACE("page " + std::to_string(page + 1));
        ASSERT_EQ(source->selectPage(page, reason), Status::Ok) << reason;
        PixelBuffer pixels;
        ASSERT_EQ(source->decode(pixels, reason), Status::Ok) << reason;
        EXPECT_EQ(pixels.warning, "");
        EXPECT_EQ(source->info().width, pixels.width);
        std::uint32_t w = 0, h = 0;
        std::vector<std::uint32_t> want;
        ASSERT_TRUE(peerPixels(c.peer, path, page, w, h, want));
        ASSERT_EQ(pixels.width, w);
        ASSERT_EQ(pixels.height, h);
        EXPECT_EQ(firstDifference(pixels, want, c.tolerance), "");
        // A page known opaque has no transparent pixel.
        if (source->info().opaque) {
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_EQ(pixels.argb[i] >> 24, 0xFFu);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, ClassicRead, ::testing::ValuesIn(readCases()),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- hand-made files for what the writers above leave out ------------------------------------

std::string tgaHeader(int mapType, int type, int mapFirst, int mapLength, int mapBits, int width,
                      int height, int depth, int descriptor) {
    const int fields[] = {0,
                          mapType,
                          type,
                          mapFirst & 0xFF,
                          mapFirst >> 8,
                          mapLength & 0xFF,
                          mapLength >> 8,
                          mapBits,
                          0,
                          0,
                          0,
                          0,
                          width & 0xFF,
                          width >> 8,
                          height & 0xFF,
                          height >> 8,
                          depth,
                          descriptor};
    std::string h;
    for (int f : fields)
        h += static_cast<char>(f);
    return h;
}

// The extension area (its attribute type in its last byte) and the footer pointing at it.
std::string tgaFooter(std::size_t at, int attributeType) {
    std::string area(495, '\0');
    area[0] = static_cast<char>(495 & 0xFF);
    area[1] = static_cast<char>(495 >> 8);
    area[494] = static_cast<char>(attributeType);
    std::string footer(8, '\0');
    for (int i = 0; i < 4; ++i)
        footer[static_cast<std::size_t>(i)] = static_cast<char>(at >> (8 * i));
    return area + footer + std::string("TRUEVISION-XFILE.\0", 18);
}

struct HandMade {
    const char* name;
    const char* ext;
    std::string bytes;
    Opener open;
    std::vector<std::uint32_t> want; // 2 x 2 pixels, top row first
};

void PrintTo(const HandMade& c, std::ostream* os) {
    *os << c.name;
}

std::vector<HandMade> handMade() {
    const std::string pixels32 = std::string("\x01\x02\x03\x00\x04\x05\x06\x40"
                                             "\x07\x08\x09\x80\x0a\x0b\x0c\xff",
                                             16);
    const std::string header32 = tgaHeader(0, 2, 0, 0, 0, 2, 2, 32, 0x28);
    return {
        // 16 bits, right to left and top down: the first pixel stored is the top right one;
        // the attribute bit clear is transparent.
        {"tga_16_bits_right_to_left",
         "tga",
         tgaHeader(0, 2, 0, 0, 0, 2, 2, 16, 0x31) +
             std::string("\x00\x7c\xe0\x83\x1f\x80\xff\x7f", 8),
         openTga,
         {0xFF00FF00u, 0x00FF0000u, 0x00FFFFFFu, 0xFF0000FFu}},
        // Colour-mapped RLE with a map that starts at index 5, and a run of three that carries
        // on into the next row (rows from the bottom up).
        {"tga_mapped_rle_run_across_rows",
         "tga",
         tgaHeader(1, 9, 5, 2, 24, 2, 2, 8, 0) + std::string("\x10\x20\x30\x40\x50\x60", 6) +
             std::string("\x82\x05\x00\x06", 4),
         openTga,
         {0xFF302010u, 0xFF605040u, 0xFF302010u, 0xFF302010u}},
        // 32 bits whose extension area says the fourth bytes are no alpha: opaque.
        {"tga_32_bits_attribute_type_none",
         "tga",
         header32 + pixels32 + tgaFooter(18 + 16, 0),
         openTga,
         {0xFF030201u, 0xFF060504u, 0xFF090807u, 0xFF0c0b0au}},
        {"tga_32_bits_attribute_type_alpha",
         "tga",
         header32 + pixels32 + tgaFooter(18 + 16, 3),
         openTga,
         {0x00030201u, 0x40060504u, 0x80090807u, 0xFF0c0b0au}},
        // Comments between every field of the header, and samples that run without spaces.
        {"pbm_comments_everywhere",
         "pbm",
         "P1#a\n#b\n2 #c\n 2\n#d\n10\n01",
         openPnm,
         {0xFF000000u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFF000000u}},
        // A PAM without a tuple type: its depth tells.
        {"pam_without_tuple_type",
         "pam",
         "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nENDHDR\n" +
             std::string("\x00\xff\x40\x80\x80\x40\xff\x00", 8),
         openPnm,
         {0xFF000000u, 0x80404040u, 0x40808080u, 0x00FFFFFFu}},
    };
}

class ClassicHandMade : public ::testing::TestWithParam<HandMade> {};

TEST_P(ClassicHandMade, ReadAsTheirBytesSay) {
    const HandMade& c = GetParam();
    TempDir dir;
    const std::string path = dir.file((std::string("a.") + c.ext).c_str());
    writeBytes(path, c.bytes);
    const Decoded d = decodeWith(c.open, path);
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    EXPECT_EQ(d.pixels.warning, "");
    EXPECT_EQ(firstMismatch(d.pixels, c.want), "");
}

INSTANTIATE_TEST_SUITE_P(Files, ClassicHandMade, ::testing::ValuesIn(handMade()),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- what the readers say besides the pixels -------------------------------------------------

TEST(ClassicPfm, ValuesOutsideZeroToOneAreClampedWithAWarning) {
    TempDir dir;
    const std::string path = dir.file("a.pfm");
    const float values[] = {-0.5f, 0.25f, 0.5f, 3.0f}; // little-endian, as on this machine
    std::string bytes = "Pf\n4 1\n-1.0\n";
    bytes.append(reinterpret_cast<const char*>(values), sizeof values);
    writeBytes(path, bytes);
    const Decoded d = decodeWith(openPnm, path);
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    EXPECT_EQ(firstMismatch(d.pixels, {0xFF000000u, 0xFF404040u, 0xFF808080u, 0xFFFFFFFFu}), "");
    EXPECT_NE(d.pixels.warning.find("clamped"), std::string::npos) << d.pixels.warning;
}

TEST(ClassicPcx, ResolutionFromTheHeader) {
    if (!test_support::magickAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    TempDir dir;
    ASSERT_TRUE(run(kRose + "-units PixelsPerInch -density 150x75 '" + dir.file("a.pcx") + "'"));
    const Decoded d = decodeWith(openPcx, dir.file("a.pcx"));
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    EXPECT_TRUE(d.info.resolutionStated);
    EXPECT_EQ(d.info.dpiX, 150);
    EXPECT_EQ(d.info.dpiY, 75);
}

// ---- files cut short -----------------------------------------------------------------------

struct CutCase {
    const char* seed; // under tests/data/seeds
    Opener open;
    double keep; // the share of the file kept
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.seed;
}

class ClassicCutShort : public ::testing::TestWithParam<CutCase> {};

// The rows before the cut are those of the whole file, the rest are white, and a warning
// counts them.
TEST_P(ClassicCutShort, RowsReadAreKeptTheRestWhiteWithAWarning) {
    const CutCase& c = GetParam();
    const std::string whole = std::string(QUORILAN_SEEDS) + "/" + c.seed;
    const std::string bytes = readBytes(whole);
    ASSERT_FALSE(bytes.empty());
    TempDir dir;
    const std::string cut = dir.file("cut");
    writeBytes(
        cut, bytes.substr(0, static_cast<std::size_t>(static_cast<double>(bytes.size()) * c.keep)));

    const Decoded full = decodeWith(c.open, whole);
    const Decoded part = decodeWith(c.open, cut);
    ASSERT_EQ(full.status, Status::Ok) << full.reason;
    ASSERT_EQ(part.status, Status::Ok) << part.reason;
    ASSERT_EQ(part.pixels.width, full.pixels.width);
    ASSERT_EQ(part.pixels.height, full.pixels.height);
    EXPECT_NE(part.pixels.warning.find("could not be read and are white"), std::string::npos)
        << part.pixels.warning;
    std::uint32_t same = 0, white = 0;
    const std::uint32_t w = full.pixels.width;
    for (std::uint32_t y = 0; y < full.pixels.height; ++y) {
        const std::uint32_t* a = full.pixels.row(y);
        const std::uint32_t* b = part.pixels.row(y);
        same += std::equal(a, a + w, b) ? 1 : 0;
        white += std::all_of(b, b + w, [](std::uint32_t v) { return v == 0xFFFFFFFFu; }) ? 1 : 0;
    }
    EXPECT_GT(same, 0u);
    EXPECT_GT(white, 0u);
    EXPECT_EQ(same + white, full.pixels.height) << "rows neither read nor white";
}

INSTANTIATE_TEST_SUITE_P(Seeds, ClassicCutShort,
                         ::testing::Values(CutCase{"pnm/raw.ppm", openPnm, 0.6},
                                           CutCase{"pnm/plain.pgm", openPnm, 0.5},
                                           CutCase{"pnm/little.pfm", openPnm, 0.5},
                                           CutCase{"pnm/rgba.pam", openPnm, 0.7},
                                           CutCase{"tga/rgb.tga", openTga, 0.5},
                                           CutCase{"tga/rgb-rle-bottom-up.tga", openTga, 0.6},
                                           CutCase{"tga/mapped-rle.tga", openTga, 0.9},
                                           CutCase{"pcx/rgb.pcx", openPcx, 0.6},
                                           CutCase{"pcx/netpbm-16.pcx", openPcx, 0.7}),
                         [](const auto& i) {
                             std::string name = i.param.seed;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

} // namespace
