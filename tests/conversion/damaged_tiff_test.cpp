// TIFF pages that libtiff reads only in part, or with a guess, through both command lines: the
// user hears of every one in a warning line naming the page (and how many rows were made up
// white), and a page from which nothing sound can be drawn is refused. And an extra sample of
// unspecified kind, as photo editors write their transparency, is read as ImageMagick and
// vips read it: alpha as stored.
#include "support/magick.h"
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using fixtures::Page;

namespace {

const std::string kConvert = QUORILAN_CONVERT;
const std::string kTiff2Pdf = QUORILAN_TIFF2PDF;

// ---- damage done to the first directory of a classic little-endian TIFF ------------------------

std::string readAll(const std::string& path) {
    return inspect::readFile(path);
}

void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

void putLe(std::string& b, std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// Offset of the entry of `tag` in the first directory.
std::size_t entryOf(const std::string& b, std::uint16_t tag) {
    const std::size_t ifd = le(b, 4, 4);
    const std::uint32_t count = le(b, ifd, 2);
    for (std::uint32_t i = 0; i < count; ++i)
        if (le(b, ifd + 2 + 12 * i, 2) == tag) return ifd + 2 + 12 * i;
    throw std::runtime_error("no tag " + std::to_string(tag));
}

// Rewrites every value of a SHORT or LONG entry: value(index, old value, file size).
void rewriteValues(
    const std::string& path, std::uint16_t tag,
    const std::function<std::uint32_t(std::uint32_t, std::uint32_t, std::size_t)>& value) {
    std::string b = readAll(path);
    const std::size_t entry = entryOf(b, tag);
    const int size = le(b, entry + 2, 2) == 3 ? 2 : 4;
    const std::uint32_t count = le(b, entry + 4, 4);
    const std::size_t at =
        count * static_cast<std::uint32_t>(size) <= 4 ? entry + 8 : le(b, entry + 8, 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t where = at + i * static_cast<std::size_t>(size);
        putLe(b, where, value(i, le(b, where, size), b.size()), size);
    }
    writeAll(path, b);
}

// Takes the entry of `tag` out of the first directory.
void removeTag(const std::string& path, std::uint16_t tag) {
    std::string b = readAll(path);
    const std::size_t ifd = le(b, 4, 4);
    const std::uint32_t count = le(b, ifd, 2);
    const std::size_t entry = entryOf(b, tag);
    const std::size_t end = ifd + 2 + 12 * std::size_t{count} + 4; // with the next link
    b.replace(entry, end - entry, b.substr(entry + 12, end - entry - 12) + std::string(12, '\0'));
    putLe(b, ifd, count - 1, 2);
    writeAll(path, b);
}

int level(std::uint32_t x, std::uint32_t y) {
    return static_cast<int>((x * 3 + y * 2) % 256);
}

Page page(std::uint16_t samples, std::uint16_t compression = COMPRESSION_NONE) {
    Page p;
    p.width = p.height = 64;
    p.rowsPerStrip = 16;
    p.samplesPerPixel = samples;
    p.photometric = samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
    p.compression = compression;
    p.sample = [](std::uint32_t x, std::uint32_t y, std::uint32_t s) {
        return (x * 3 + y * 2 + s * 60) % 256;
    };
    return p;
}

// RGB with an unassociated alpha sample, opaque everywhere.
Page opaqueAlpha() {
    Page p = page(4);
    p.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    p.sample = [](std::uint32_t x, std::uint32_t y, std::uint32_t s) {
        return s == 3 ? 255u : (x * 3 + y * 2 + s * 60) % 256;
    };
    return p;
}

// ---- the classes of damage ---------------------------------------------------------------------

struct Damage {
    const char* name;
    std::function<void(const std::string&)> make;
    bool refused;
    std::vector<const char*> told; // what the warning (or refusal) line says beside the page
    // The red level quorilan-convert's PNG shows at (x, y); null: not checked.
    std::function<int(std::uint32_t x, std::uint32_t y)> red = nullptr;
};

void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

std::function<void(const std::string&)> written(Page p,
                                                std::function<void(const std::string&)> damage) {
    return [=](const std::string& path) {
        fixtures::writeTiff(path, {p});
        damage(path);
    };
}

std::vector<Damage> damages() {
    auto zeroCounts = [](const std::string& path) {
        rewriteValues(path, TIFFTAG_STRIPBYTECOUNTS, [](auto, auto, auto) { return 0u; });
    };
    auto lastCountPastTheEnd = [](std::uint16_t tag) {
        return [tag](const std::string& path) {
            const std::uint32_t last = tag == TIFFTAG_TILEBYTECOUNTS ? 15 : 3;
            rewriteValues(path, tag, [last](std::uint32_t i, std::uint32_t old, std::size_t) {
                return i == last ? 0xFFFFFF00u : old;
            });
        };
    };
    Page tiled = page(3);
    tiled.tileSize = 16;
    Page oneStrip = page(3), oneLzwStrip = page(3, COMPRESSION_LZW);
    oneStrip.rowsPerStrip = oneLzwStrip.rowsPerStrip = 0;
    return {
        // libtiff makes up the count of a page's one strip, and says so.
        {"one_strip_byte_count_zero", written(oneStrip, zeroCounts), false, {"StripByteCounts"}},
        {"one_lzw_strip_byte_count_zero",
         written(oneLzwStrip, zeroCounts),
         false,
         {"StripByteCounts"}},
        // Four strips of nothing: no picture.
        {"strip_byte_counts_all_zero", written(page(3), zeroCounts), true, {"no image data"}},
        // The last of four strips starts 1024 bytes before the end of the file.
        {"last_strip_past_the_end",
         written(page(3),
                 [](const std::string& path) {
                     rewriteValues(path, TIFFTAG_STRIPOFFSETS,
                                   [](std::uint32_t i, std::uint32_t old, std::size_t size) {
                                       return i == 3 ? static_cast<std::uint32_t>(size - 1024)
                                                     : old;
                                   });
                 }),
         false,
         {"16 of 64 rows", "white", "got 1024 bytes"},
         [](std::uint32_t x, std::uint32_t y) { return y < 48 ? level(x, y) : 255; }},
        // The same with an alpha sample (all opaque), read through libtiff's RGBA reader: the
        // strip that cannot be read is white, not the strip above drawn again.
        {"alpha_last_strip_past_the_end",
         written(opaqueAlpha(),
                 [](const std::string& path) {
                     rewriteValues(path, TIFFTAG_STRIPOFFSETS,
                                   [](std::uint32_t i, std::uint32_t old, std::size_t size) {
                                       return i == 3 ? static_cast<std::uint32_t>(size - 1024)
                                                     : old;
                                   });
                 }),
         false,
         {"16 of 64 rows", "white", "got 1024 bytes"},
         [](std::uint32_t x, std::uint32_t y) { return y < 48 ? level(x, y) : 255; }},
        // The last strip's (or tile's) byte count runs far past the end of the file, its data
        // all there: whichever route reads it, every tool names the damage.
        {"grey_strip_byte_count_past_the_end",
         written(page(1), lastCountPastTheEnd(TIFFTAG_STRIPBYTECOUNTS)),
         false,
         {"strip 4 runs past the end of the file"}},
        {"lzw_strip_byte_count_past_the_end",
         written(page(3, COMPRESSION_LZW), lastCountPastTheEnd(TIFFTAG_STRIPBYTECOUNTS)),
         false,
         {"strip 4 runs past the end of the file"}},
        {"tile_byte_count_past_the_end",
         written(tiled, lastCountPastTheEnd(TIFFTAG_TILEBYTECOUNTS)),
         false,
         {"tile 16 runs past the end of the file"}},
        {"photometric_99",
         written(
             page(3),
             [](const std::string& path) { fixtures::patchTag(path, TIFFTAG_PHOTOMETRIC, 99); }),
         true,
         {"PhotometricInterpretation=99"}},
        {"grey_without_photometric",
         written(page(1), [](const std::string& path) { removeTag(path, TIFFTAG_PHOTOMETRIC); }),
         false,
         {"no photometric", "grey"},
         level},
        {"rgb_without_photometric",
         written(page(3), [](const std::string& path) { removeTag(path, TIFFTAG_PHOTOMETRIC); }),
         true,
         {"no photometric"}},
    };
}

class DamagedTiff : public ::testing::TestWithParam<Damage> {
  protected:
    void SetUp() override { m_dir = fixtures::makeTempDir(); }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string m_dir;
};

// Each tool, each output: exit 0 and a warning line naming page 1, or exit 1 and a refusal
// naming it; never a file from a refused page.
TEST_P(DamagedTiff, EveryToolSaysWhatWasWrongWithThePage) {
    const Damage& d = GetParam();
    const std::string in = m_dir + "/in.tif";
    d.make(in);
    struct Run {
        std::string tool, args, output;
    };
    const std::string q = inspect::shellQuote(m_dir);
    const Run runs[] = {
        {"quorilan-convert",
         inspect::shellQuote(kConvert) + " -o " + q + "/out.png " + q + "/in.tif",
         m_dir + "/out.png"},
        {"quorilan-convert",
         inspect::shellQuote(kConvert) + " -o " + q + "/out.pdf " + q + "/in.tif",
         m_dir + "/out.pdf"},
        {"quorilan-tiff2pdf",
         inspect::shellQuote(kTiff2Pdf) + " " + q + "/in.tif " + q + "/t2p.pdf",
         m_dir + "/t2p.pdf"},
    };
    for (const Run& r : runs) {
        std::string said;
        const int status = inspect::run(r.args + " 2>&1", &said);
        SCOPED_TRACE(r.args + "\n" + said);
        EXPECT_EQ(status, d.refused ? 1 : 0);
        EXPECT_EQ(fs::exists(r.output), !d.refused);
        const std::string prefix = r.tool + ": " + m_dir + "/in.tif: ";
        EXPECT_EQ(said.rfind(prefix + (d.refused ? "" : "warning: "), 0), 0u);
        EXPECT_NE(said.find("page 1"), std::string::npos);
        for (const char* words : d.told)
            EXPECT_NE(said.find(words), std::string::npos) << words;
    }
    // What is shown is what was stored, and white where it could not be read: in the PNG as
    // ImageMagick reads it, and in the converter's PDF as mupdf draws it.
    if (!d.red) return;
    const inspect::Raster drawn = inspect::render(m_dir + "/t2p.pdf", 1, 72);
    ASSERT_EQ(drawn.width * drawn.height, 64u * 64u);
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 64; ++x)
            ASSERT_EQ(drawn.rgb[3 * (std::size_t{y} * 64 + x)], d.red(x, y)) << x << ", " << y;
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    if (!test_support::magickAvailable()) return;
    ASSERT_TRUE(test_support::magickDecode(m_dir + "/out.png", w, h, rgba));
    ASSERT_EQ(w * h, 64u * 64u);
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 64; ++x)
            ASSERT_EQ(rgba[4 * (std::size_t{y} * 64 + x)], d.red(x, y)) << x << ", " << y;
}

INSTANTIATE_TEST_SUITE_P(Classes, DamagedTiff, ::testing::ValuesIn(damages()),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- extra samples of unspecified kind ---------------------------------------------------------

// RGB and grey pages whose last sample is marked unspecified, with colour 42 under 76% alpha
// among others: both tools read it as alpha as stored, as ImageMagick does.
class UnspecifiedExtraSample : public test_support::MagickFolderTest,
                               public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(UnspecifiedExtraSample, IsReadAsAlphaAsStored) {
    const std::uint16_t colours = GetParam();
    Page p;
    p.width = 48;
    p.height = 32;
    p.samplesPerPixel = static_cast<std::uint16_t>(colours + 1);
    p.photometric = colours == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    p.extraSamples = {EXTRASAMPLE_UNSPECIFIED};
    p.xResolution = p.yResolution = 96;
    p.sample = [colours](std::uint32_t x, std::uint32_t y, std::uint32_t s) -> std::uint32_t {
        if (s == colours) return y < 16 ? 194 : 40 + x * 4; // alpha: 76%, then a ramp
        return s == 0 ? 42 + (y / 16) * x : s == 1 ? (x * 5) % 256 : (y * 7) % 256;
    };
    const std::string in = m_dir + "/in.tif";
    fixtures::writeTiff(in, {p});
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> want;
    ASSERT_TRUE(test_support::magickDecode(in, w, h, want));
    ASSERT_EQ(w * h, 48u * 32u);
    EXPECT_EQ(int(want[0]), 42); // ImageMagick takes the colour as stored
    EXPECT_EQ(int(want[3]), 194);

    // quorilan-convert to PNG keeps the alpha: the same pixels as ImageMagick's reading.
    const std::string q = inspect::shellQuote(m_dir);
    ASSERT_EQ(
        inspect::run(inspect::shellQuote(kConvert) + " -o " + q + "/out.png " + q + "/in.tif 2>&1"),
        0);
    std::vector<std::uint8_t> png;
    ASSERT_TRUE(test_support::magickDecode(m_dir + "/out.png", w, h, png));
    ASSERT_EQ(png.size(), want.size());
    int worst = 0;
    for (std::size_t i = 0; i < png.size(); ++i)
        if (want[i - i % 4 + 3] != 0) worst = std::max(worst, std::abs(png[i] - want[i]));
    EXPECT_LE(worst, 1);

    // Both tools' PDFs, rendered: ImageMagick's reading over white paper.
    ASSERT_EQ(
        inspect::run(inspect::shellQuote(kConvert) + " -o " + q + "/out.pdf " + q + "/in.tif 2>&1"),
        0);
    ASSERT_EQ(
        inspect::run(inspect::shellQuote(kTiff2Pdf) + " " + q + "/in.tif " + q + "/t2p.pdf 2>&1"),
        0);
    std::vector<std::uint8_t> overWhite;
    for (std::size_t i = 0; i < want.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            overWhite.push_back(static_cast<std::uint8_t>(
                std::lround((want[i + c] * want[i + 3] + 255.0 * (255 - want[i + 3])) / 255.0)));
    for (const char* pdf : {"/out.pdf", "/t2p.pdf"}) {
        const inspect::Raster r = inspect::render(m_dir + pdf, 1, 96);
        EXPECT_LE(inspect::maxDifference(r, overWhite, 48, 32), 2) << pdf;
    }
}

INSTANTIATE_TEST_SUITE_P(RgbAndGrey, UnspecifiedExtraSample, ::testing::Values(3, 1),
                         [](const auto& param) { return param.param == 3 ? "rgb" : "grey"; });

} // namespace
