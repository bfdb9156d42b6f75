// Icons and cursors written by ImageMagick and by icotool, every picture checked against
// ImageMagick's reading of the same entry: PNG pictures, 32-bit pictures with alpha, palettes
// with their masks, a cursor; the best picture first, the others in the file's order.
#include "codec.h"
#include "imaging/formats.h"
#include "support/codec_testing.h"
#include "support/magick.h"
#include "support/pdf_inspect.h"

#include <gtest/gtest.h>

using namespace imaging;
using namespace codec_testing;

namespace {

class IcoTest : public test_support::MagickFolderTest {
  protected:
    void SetUp() override {
        MagickFolderTest::SetUp();
        if (IsSkipped()) return;
        if (inspect::run("icotool --version") != 0) GTEST_SKIP() << "icotool is not installed";
    }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    void sh(const std::string& command) {
        std::string out;
        ASSERT_EQ(inspect::run("cd '" + m_dir + "' && " + command, &out), 0) << command << "\n"
                                                                             << out;
    }

    // Every page of file equals ImageMagick's reading of the entries in `order` (of oracle, when
    // given, in place of file).
    void expectPages(const std::string& file, const std::vector<int>& order,
                     const std::string& oracle = {}) {
        // Recognised from the 16 bytes files are opened by.
        const std::string head = readBytes(path(file)).substr(0, 16);
        const FormatInfo* format =
            sniffFormat(reinterpret_cast<const unsigned char*>(head.data()), head.size());
        ASSERT_NE(format, nullptr);
        EXPECT_EQ(format->format, ImageFormat::Ico);
        Status status = Status::Ok;
        std::string reason;
        auto source = openIco(path(file), status, reason, Limits{});
        ASSERT_NE(source, nullptr) << reason;
        ASSERT_EQ(source->pageCount(), order.size());
        for (std::uint32_t page = 0; page < order.size(); ++page) {
            SCOPED_TRACE("page " + std::to_string(page));
            const std::string entry =
                path(oracle.empty() ? file : oracle) + "[" + std::to_string(order[page]) + "]";
            unsigned w = 0, h = 0;
            std::string size, rgba;
            inspect::run("{ identify -format '%w %h' '" + entry + "' 2>/dev/null; }", &size);
            ASSERT_EQ(std::sscanf(size.c_str(), "%u %u", &w, &h), 2) << size;
            ASSERT_EQ(
                inspect::run("{ convert '" + entry + "' -depth 8 rgba:- 2>/dev/null; }", &rgba), 0);
            ASSERT_EQ(source->selectPage(page, reason), Status::Ok) << reason;
            EXPECT_EQ(source->info().width, w);
            EXPECT_EQ(source->info().height, h);
            PixelBuffer pixels;
            ASSERT_EQ(source->decode(pixels, reason), Status::Ok) << reason;
            EXPECT_EQ(firstMismatch(pixels, fromRgba({rgba.begin(), rgba.end()})), "");
        }
    }
};

const char* kRoseAlpha = "convert rose: \\( +clone -colorspace gray \\) -alpha off -compose "
                         "CopyOpacity -composite ";

TEST_F(IcoTest, ImageMagickIconWithAPngPictureOf256) {
    sh(std::string(kRoseAlpha) + "-define icon:auto-resize=256,48,32,16 in.ico");
    expectPages("in.ico", {0, 1, 2, 3});
}

// The largest picture comes first even when the file lists it last.
TEST_F(IcoTest, TheBestPictureFirstThenTheFilesOrder) {
    sh(std::string(kRoseAlpha) + "a.png && convert a.png -resize 16x16! s16.png && "
                                 "convert a.png -resize 32x32! s32.png && "
                                 "icotool -c -o in.ico s16.png s32.png -r a.png");
    expectPages("in.ico", {2, 0, 1});
}

// Palettes of 256 and 16 colours whose transparency is the 1-bit mask.
TEST_F(IcoTest, PalettesWithMasks) {
    sh(std::string(kRoseAlpha) + "-channel A -threshold 50% +channel a.png && "
                                 "convert a.png -resize 32x32! +dither -colors 200 p8.png && "
                                 "convert a.png -resize 24x24! +dither -colors 14 p4.png && "
                                 "icotool -c -o in.ico -b 8 p8.png -b 4 p4.png");
    expectPages("in.ico", {0, 1});
}

// Old writers leave the alpha of 32-bit pictures zero and draw the transparency with the mask
// alone. The picture is then what the same icon with alpha shows (as browsers draw it;
// ImageMagick takes the zero alpha as it is and shows nothing).
TEST_F(IcoTest, AThirtyTwoBitPictureWithoutAlphaTakesItsMask) {
    sh(std::string(kRoseAlpha) + "-resize 16x16! -channel A -threshold 50% +channel a.png && "
                                 "icotool -c -b 32 -o alpha.ico a.png");
    std::string ico = readBytes(path("alpha.ico"));
    const std::size_t bitmap = std::uint8_t(ico[18]) | std::uint8_t(ico[19]) << 8;
    const std::size_t pixels = bitmap + std::uint8_t(ico[bitmap]); // after a 40-byte header
    for (std::size_t i = 0; i < 16 * 16; ++i)
        ico[pixels + 4 * i + 3] = 0;
    writeBytes(path("in.ico"), ico);
    expectPages("in.ico", {0}, "alpha.ico");
}

TEST_F(IcoTest, ACursorIsItsPicture) {
    sh(std::string(kRoseAlpha) + "-resize 32x32! a.png && "
                                 "icotool -c --cursor --hotspot-x=3 --hotspot-y=5 -o in.cur a.png");
    expectPages("in.cur", {0});
}

TEST_F(IcoTest, PicturesBeyondTheLimitsAreRefused) {
    sh(std::string(kRoseAlpha) + "-define icon:auto-resize=256,16 in.ico");
    Status status = Status::Ok;
    std::string reason;
    Limits limits;
    limits.maxDecodedBytes = 256 * 256 * 4 - 1;
    auto source = openIco(path("in.ico"), status, reason, limits);
    ASSERT_NE(source, nullptr) << reason;
    PixelBuffer page;
    EXPECT_EQ(source->decode(page, reason), Status::TooLarge) << reason;
    ASSERT_EQ(source->selectPage(1, reason), Status::Ok);
    EXPECT_EQ(source->decode(page, reason), Status::Ok) << reason;
}

} // namespace
