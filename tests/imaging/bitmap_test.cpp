// Bitmaps, locking, drawing and resampling, saving through the wrappers, and the status rule.
#include "codec.h"
#include "support/codec_testing.h"
#include "support/magick.h"
#include "support/tiff_fixtures.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <tiffio.h>

namespace {

using imaging::Bitmap;
using imaging::BitmapData;
using imaging::ImageFormat;
using imaging::LockMode;
using imaging::PixelFormat;
using imaging::Rect;
using imaging::Status;
using imaging::TiffCompression;
namespace fs = std::filesystem;

// Exercises the imaging classes through their public calls, with results checked pixel by pixel
// and status by status. Most tests fill a Bitmap with setPixel(), lock it or draw it onto another,
// and read it back with getPixel(). The later ones write files into the fixture's temporary
// directory and open them again with Image, libtiff or a plain stream. Calls report failure by a
// returned Status that the object also keeps until lastStatus() is read, so the order of calls and
// reads matters in these tests.
class BitmapTest : public codec_testing::TempDirTest {
  protected:
    // Every file in the test directory, to see that failures leave nothing behind.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir))
            names.push_back(e.path().filename());
        // Directory order is unspecified; sorting makes the list comparable with an expected one.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Takes a plain function pointer, so a lambda passed here cannot capture. ASSERT needs a void
// function, and a failure leaves fill() but not the test that called it.
void fill(Bitmap& b, std::uint32_t (*f)(std::int32_t x, std::int32_t y)) {
    for (std::int32_t y = 0; y < static_cast<std::int32_t>(b.getHeight()); ++y)
        for (std::int32_t x = 0; x < static_cast<std::int32_t>(b.getWidth()); ++x)
            ASSERT_EQ(b.setPixel(x, y, f(x, y)), Status::Ok);
}

// A failed read is recorded as a test failure and yields 0, so the caller can go on.
std::uint32_t pixel(Bitmap& b, std::int32_t x, std::int32_t y) {
    std::uint32_t v = 0;
    EXPECT_EQ(b.getPixel(x, y, v), Status::Ok);
    return v;
}

TEST_F(BitmapTest, FreshBitmapIsTransparentBlackAndKeepsLastStatus) {
    Bitmap b(5, 3, PixelFormat::Argb32);
    EXPECT_EQ(b.lastStatus(), Status::Ok);
    // The last pixel of the 5 by 3 bitmap.
    EXPECT_EQ(pixel(b, 4, 2), 0u);
    std::uint32_t v;
    // Column 5 is one past the last; this failure is the one lastStatus() must still report after
    // the successful write below.
    EXPECT_EQ(b.getPixel(5, 0, v), Status::InvalidParameter);
    EXPECT_EQ(b.setPixel(1, 1, 0x80112233), Status::Ok);
    // The failure is kept across the later success, and reading it resets it.
    EXPECT_EQ(b.lastStatus(), Status::InvalidParameter);
    EXPECT_EQ(b.lastStatus(), Status::Ok);
    EXPECT_EQ(pixel(b, 1, 1), 0x80112233u);

    // An impossible size does not throw: the object exists, carries the status and refuses later
    // access.
    Bitmap bad(0, 3, PixelFormat::Argb32);
    EXPECT_EQ(bad.lastStatus(), Status::InvalidParameter);
    EXPECT_EQ(bad.setPixel(0, 0, 1), Status::InvalidParameter);
    // Ten billion pixels would need 40 GB at four bytes each.
    Bitmap huge(100000, 100000, PixelFormat::Argb32);
    EXPECT_EQ(huge.lastStatus(), Status::TooLarge);
}

TEST_F(BitmapTest, Rgb24LockShowsBlueGreenRedAndWritesBackOpaque) {
    Bitmap b(3, 2, PixelFormat::Argb32);
    // Alpha is 0x40, red encodes the position, green is 2 and blue 3. Pixel (2, 0) has red 20 and
    // is 0x40140203.
    fill(b, [](std::int32_t x, std::int32_t y) {
        return 0x40000000u | std::uint32_t(x * 10 + y) << 16 | 0x0203;
    });
    BitmapData data;
    // The rectangle is x, y, width, height: columns 1 and 2 of both rows. scan0 points at its
    // corner, not at that of the bitmap.
    ASSERT_EQ(b.lockBits({1, 0, 2, 2}, LockMode::ReadWrite, PixelFormat::Rgb24, data), Status::Ok);
    // Two pixels take six bytes, so rows are padded; code must step by stride, not by width times
    // three.
    EXPECT_EQ(data.stride % 4, 0);
    EXPECT_EQ(data.scan0[0], 0x03);             // blue
    EXPECT_EQ(data.scan0[1], 0x02);             // green
    EXPECT_EQ(data.scan0[2], 10);               // red of (1, 0)
    EXPECT_EQ(data.scan0[data.stride + 2], 11); // red of (1, 1)
    std::uint32_t v;
    EXPECT_EQ(b.getPixel(0, 0, v), Status::WrongState) << "a locked bitmap refuses pixel access";
    data.scan0[3] = 0x55; // blue of (2, 0)
    ASSERT_EQ(b.unlockBits(data), Status::Ok);
    // Red 20 and green 2 survive and blue is the new 0x55. Rgb24 carries no alpha, so the former
    // 0x40 becomes 0xFF.
    EXPECT_EQ(pixel(b, 2, 0), 0xFF140255u);
    EXPECT_EQ(pixel(b, 0, 0), 0x40000203u) << "outside the rectangle nothing changes";
    // The first unlock ended the lock, so a second one has nothing to release.
    EXPECT_EQ(b.unlockBits(data), Status::WrongState);
}

TEST_F(BitmapTest, OneBitBitmapLocksDirectlyWithMostSignificantBitFirst) {
    Bitmap b(10, 2, PixelFormat::Indexed1);
    BitmapData data;
    ASSERT_EQ(b.lockBits({0, 0, 10, 2}, LockMode::Write, PixelFormat::Indexed1, data), Status::Ok);
    // Ten pixels fit in two bytes, and the row is padded to four.
    EXPECT_EQ(data.stride, 4);
    data.scan0[0] = 0x80;               // pixel 0 white
    // Pixel 9 is the second pixel of byte 1, so its mask is 0x80 >> 1.
    data.scan0[data.stride + 1] = 0x40; // pixel 9 of row 1 white
    ASSERT_EQ(b.unlockBits(data), Status::Ok);
    EXPECT_EQ(pixel(b, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(pixel(b, 1, 0), 0xFF000000u);
    EXPECT_EQ(pixel(b, 9, 1), 0xFFFFFFFFu);
    // The same bits read through another format: a set bit expands to opaque white.
    ASSERT_EQ(b.lockBits({0, 0, 10, 2}, LockMode::Read, PixelFormat::Argb32, data), Status::Ok);
    std::uint32_t first;
    // Copied instead of cast, since scan0 points to bytes and promises no alignment for a 32-bit
    // read.
    std::memcpy(&first, data.scan0, 4);
    EXPECT_EQ(first, 0xFFFFFFFFu);
    // Has to come before the next lock, which would otherwise fail for being locked and not for
    // its rectangle.
    b.unlockBits(data);
    // Columns 5 to 10 are asked for, but the last one is 9.
    EXPECT_EQ(b.lockBits({5, 0, 6, 1}, LockMode::Read, PixelFormat::Argb32, data),
              Status::InvalidParameter);
}

// ---- drawing -----------------------------------------------------------------------------------

TEST_F(BitmapTest, SameSizeDrawIsSourceOverCopy) {
    Bitmap src(4, 1, PixelFormat::Argb32);
    // Opaque, fully transparent with white colour, and twice half-transparent red: one for an
    // empty target and one for an opaque one.
    const std::uint32_t px[4] = {0xFF102030, 0x00FFFFFF, 0x80FF0000, 0x80FF0000};
    for (int x = 0; x < 4; ++x)
        src.setPixel(x, 0, px[x]);
    Bitmap dst(4, 1, PixelFormat::Argb32);
    // The other three target pixels stay transparent black.
    dst.setPixel(3, 0, 0xFF0000FF);
    imaging::Graphics g(dst);
    g.setInterpolationMode(imaging::InterpolationMode::HighQuality);
    ASSERT_EQ(g.drawImage(src, 0, 0, 4, 1), Status::Ok);
    EXPECT_EQ(pixel(dst, 0, 0), 0xFF102030u) << "opaque pixels are copied";
    EXPECT_EQ(pixel(dst, 1, 0), 0u) << "transparent pixels leave transparent black";
    EXPECT_EQ(pixel(dst, 2, 0), 0x80FF0000u) << "onto transparent black, colour is kept";
    // Half red over opaque blue: opaque purple.
    const std::uint32_t mixed = pixel(dst, 3, 0);
    EXPECT_EQ(mixed >> 24, 255u);
    // Alpha 0x80 is 128 of 255: red keeps 128 and the blue below keeps the remaining 127. One
    // level is left for rounding.
    EXPECT_NEAR(double((mixed >> 16) & 0xFF), 128, 1);
    EXPECT_NEAR(double(mixed & 0xFF), 127, 1);
}

TEST_F(BitmapTest, ScalingKeepsFlatColourAndAveragesWhenShrinking) {
    Bitmap flat(7, 5, PixelFormat::Argb32);
    fill(flat, [](std::int32_t, std::int32_t) { return 0xFF336699u; });
    Bitmap big(20, 13, PixelFormat::Argb32);
    // Enlarging by uneven factors, 20/7 and 13/5. A flat colour survives exactly if the filter
    // weights of each target pixel add up to one, at the borders too.
    imaging::Graphics(big).drawImage(flat, 0, 0, 20, 13);
    for (int y = 0; y < 13; ++y)
        for (int x = 0; x < 20; ++x)
            ASSERT_EQ(pixel(big, x, y), 0xFF336699u) << x << "," << y;

    // A one-pixel checkerboard shrunk by four is an even grey, not a moire of black and white.
    Bitmap checker(64, 64, PixelFormat::Argb32);
    fill(checker,
         [](std::int32_t x, std::int32_t y) { return (x + y) % 2 ? 0xFFFFFFFFu : 0xFF000000u; });
    // Each target pixel covers 4 by 4 source pixels, eight white and eight black, so the mean is
    // 127.5.
    Bitmap small(16, 16, PixelFormat::Argb32);
    imaging::Graphics(small).drawImage(checker, 0, 0, 16, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const std::uint32_t v = pixel(small, x, y);
            ASSERT_EQ(v >> 24, 255u);
            ASSERT_NEAR(double(v & 0xFF), 127.5, 6) << x << "," << y;
        }
}

TEST_F(BitmapTest, ScalingLendsNoColourFromTransparentPixels) {
    // Opaque red beside fully transparent green: the edge may fade, never turn green.
    Bitmap src(4, 1, PixelFormat::Argb32);
    src.setPixel(0, 0, 0xFFFF0000);
    src.setPixel(1, 0, 0xFFFF0000);
    // Alpha 0 with full green: the colour is stored but must have no weight.
    src.setPixel(2, 0, 0x0000FF00);
    src.setPixel(3, 0, 0x0000FF00);
    Bitmap dst(9, 1, PixelFormat::Argb32);
    imaging::Graphics(dst).drawImage(src, 0, 0, 9, 1);
    for (int x = 0; x < 9; ++x) {
        const std::uint32_t v = pixel(dst, x, 0);
        // A fully transparent result shows no colour, so its channels are not checked.
        if ((v >> 24) != 0) {
            // The mask takes green and blue together. Both stay exactly 0 if colours are weighted
            // by alpha before they are averaged.
            EXPECT_EQ(v & 0x00FFFF, 0u) << "pixel " << x << " = " << std::hex << v;
        }
    }
}

TEST_F(BitmapTest, DrawingNeedsA32BitTarget) {
    Bitmap src(2, 2, PixelFormat::Argb32);
    Bitmap mono(2, 2, PixelFormat::Indexed1);
    imaging::Graphics g(mono);
    // The failure shows up when drawing, both as the return value and as the status kept by the
    // Graphics object.
    EXPECT_EQ(g.drawImage(src, 0, 0, 2, 2), Status::WrongState);
    EXPECT_EQ(g.lastStatus(), Status::WrongState);
}

// ---- loading and saving ------------------------------------------------------------------------

TEST_F(BitmapTest, LoadedTiffDrawsTheSelectedPage) {
    fixtures::Page a;
    a.sample = [](uint32_t, uint32_t, uint32_t s) -> uint32_t { return s == 0 ? 255 : 0; };
    // Starts as a copy of the first page, then gets its own size and colour so the two can be told
    // apart.
    fixtures::Page b = a;
    b.width = 8;
    b.height = 6;
    b.sample = [](uint32_t, uint32_t, uint32_t s) -> uint32_t { return s == 2 ? 255 : 0; };
    fixtures::writeTiff(path("two.tif"), {a, b});
    imaging::Image image(path("two.tif"));
    ASSERT_EQ(image.lastStatus(), Status::Ok) << image.lastReason();
    std::uint32_t count = 0;
    ASSERT_EQ(image.getFrameCount(count), Status::Ok);
    EXPECT_EQ(count, 2u);
    // The first page is active until another is selected.
    EXPECT_EQ(image.getWidth(), 16u);
    ASSERT_EQ(image.selectActiveFrame(1), Status::Ok);
    EXPECT_EQ(image.getWidth(), 8u);
    Bitmap page(16, 12, PixelFormat::Argb32);
    ASSERT_EQ(imaging::Graphics(page).drawImage(image, 0, 0, 16, 12), Status::Ok);
    EXPECT_EQ(pixel(page, 15, 11), 0xFF0000FFu) << "the second page, blue, stretched over all";
    // Indices start at 0, so 2 is one past the last page.
    EXPECT_EQ(image.selectActiveFrame(2), Status::InvalidParameter);
}

TEST_F(BitmapTest, UndecodableFileLeavesAnImageWithoutPixels) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // image is opened. The content decides the status, not the .png ending.
    std::ofstream(path("junk.png")) << "this is not an image";
    imaging::Image image(path("junk.png"));
    EXPECT_EQ(image.lastStatus(), Status::UnknownImageFormat);
    EXPECT_FALSE(image.lastReason().empty());
    // Starts at 7 to show that the failing call sets the count to 0 and does not leave it alone.
    std::uint32_t count = 7;
    EXPECT_NE(image.getFrameCount(count), Status::Ok);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(image.getWidth(), 0u);
    Bitmap page(4, 4, PixelFormat::Argb32);
    // Drawing from an image without pixels must return an error.
    EXPECT_NE(imaging::Graphics(page).drawImage(image, 0, 0, 4, 4), Status::Ok);

    imaging::Image missing(path("missing.tif"));
    EXPECT_EQ(missing.lastStatus(), Status::FileNotFound);
}

imaging::EncodeOptions tiffOptions(TiffCompression compression, int depth) {
    imaging::EncodeOptions options;
    options.compression = compression;
    options.colorDepth = depth;
    return options;
}

TEST_F(BitmapTest, MultiPageTiffIsWrittenPageByPage) {
    const std::string out = path("pages.tif");
    Bitmap first(10, 4, PixelFormat::Indexed1);
    Bitmap second(6, 9, PixelFormat::Indexed1);
    first.setResolution(96, 96);
    // The bitmap that begins the file supplies its first page; addPage() appends others and
    // finishPages() completes it.
    ASSERT_EQ(first.beginPages(out, tiffOptions(TiffCompression::Ccitt4, 1)), Status::Ok);
    EXPECT_FALSE(fs::exists(out)) << "the file appears only when finished";
    ASSERT_EQ(first.addPage(second), Status::Ok);
    ASSERT_EQ(first.finishPages(), Status::Ok);
    // No temporary file is left beside the finished one.
    EXPECT_EQ(files(), std::vector<std::string>{"pages.tif"});

    TIFF* t = TIFFOpen(out.c_str(), "r");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(t), 2u);
    uint32_t w = 0;
    // libtiff counts directories from 0, so this selects the second page, whose width is 6.
    TIFFSetDirectory(t, 1);
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    EXPECT_EQ(w, 6u);
    TIFFClose(t);
}

TEST_F(BitmapTest, FailedSaveKeepsTheEarlierFileAndLeavesNoTemporary) {
    const std::string out = path("keep.tif");
    // The text is no TIFF on purpose: any write to the file would change it.
    std::ofstream(out) << "earlier contents";
    Bitmap colour(4, 4, PixelFormat::Argb32);
    // A bilevel compression of a colour page is refused.
    EXPECT_EQ(colour.save(out, ImageFormat::Tiff, tiffOptions(TiffCompression::Ccitt3, 24)),
              Status::InvalidParameter);
    EXPECT_EQ(colour.lastStatus(), Status::InvalidParameter);

    // A multi-page file that loses a page is not kept either.
    const imaging::EncodeOptions lzw = tiffOptions(TiffCompression::Lzw, 24);
    ASSERT_EQ(colour.beginPages(out, lzw), Status::Ok);
    Bitmap mono(4, 4, PixelFormat::Indexed1);
    // A one-bit page does not fit a file begun with 24-bit options. The refusal also has to make
    // finishPages() fail, so that a file with a page missing does not replace the old one.
    EXPECT_NE(colour.addPage(mono), Status::Ok);
    EXPECT_NE(colour.finishPages(), Status::Ok);

    std::ifstream in(out);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "earlier contents");
    EXPECT_EQ(files(), std::vector<std::string>{"keep.tif"});

    // The target directory does not exist, so no file can be created there.
    EXPECT_NE(colour.save(path("no/such/dir/x.tif"), ImageFormat::Tiff, imaging::EncodeOptions{}),
              Status::Ok);
}

// A loaded image is decoded on a second thread while the encoder follows its rows.
TEST_F(BitmapTest, SavingALoadedImageRoundTripsAndAFailedDecodeKeepsNothing) {
    Bitmap picture(300, 200, PixelFormat::Argb32);
    fill(picture, [](std::int32_t x, std::int32_t y) {
        // Red follows x, green follows y and blue their product, so shifted rows or swapped
        // channels would change the result. All pixels are opaque.
        return 0xFF000000u | std::uint32_t(x % 256) << 16 | std::uint32_t(y) << 8 |
               std::uint32_t((x * y) & 0xFF);
    });
    ASSERT_EQ(picture.save(path("src.png"), ImageFormat::Png, {}), Status::Ok);
    imaging::Image loaded(path("src.png"));
    ASSERT_EQ(loaded.lastStatus(), Status::Ok) << loaded.lastReason();
    const std::pair<ImageFormat, const char*> lossless[] = {{ImageFormat::Png, "out.png"},
                                                            {ImageFormat::Bmp, "out.bmp"},
                                                            {ImageFormat::Tiff, "out.tif"}};
    for (const auto& [format, name] : lossless) {
        SCOPED_TRACE(name);
        ASSERT_EQ(loaded.save(path(name), format, {}), Status::Ok) << loaded.lastReason();
        imaging::Image back(path(name));
        ASSERT_EQ(back.lastStatus(), Status::Ok);
        Bitmap canvas(300, 200, PixelFormat::Argb32);
        ASSERT_EQ(imaging::Graphics(canvas).drawImage(back, 0, 0, 300, 200), Status::Ok);
        // Compares 240000 bytes at once, which takes for granted that Argb32 rows follow each
        // other without padding.
        EXPECT_EQ(std::memcmp(canvas.bits(), picture.bits(), 300 * 200 * 4), 0);
    }

    // Cut the file at the start of its image data, before a whole row: the headers still
    // load, the pixels do not.
    const std::string whole = codec_testing::readBytes(path("src.png"));
    // find() gives the position of the chunk type; four bytes for the type and eight of its data
    // are kept.
    codec_testing::writeBytes(path("cut.png"), whole.substr(0, whole.find("IDAT") + 12));
    imaging::Image cut(path("cut.png"));
    ASSERT_EQ(cut.lastStatus(), Status::Ok);
    for (const auto& [format, name] : lossless) {
        // The decode fails when saving has already been asked for, so the save must report it and
        // leave no partial file under the target name.
        EXPECT_NE(cut.save(path(std::string("cut-") + name), format, {}), Status::Ok) << name;
        EXPECT_FALSE(fs::exists(path(std::string("cut-") + name))) << name;
    }
}

} // namespace
