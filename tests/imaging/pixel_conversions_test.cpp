// The grey pass and the 1-bit threshold, with the values a conversion must produce.
#include "imaging/pixel_conversions.h"

#include <gtest/gtest.h>

namespace {

using imaging::Bitmap;
using imaging::PixelFormat;
using imaging::Status;

// The expected grey is one channel value, 0 to 255; the test rebuilds the whole pixel from it.
struct GreyCase {
    std::uint32_t argb;
    std::uint32_t grey;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the case in a failure.
// The hex flag sticks to the stream, so it is reset before the decimal grey.
void PrintTo(const GreyCase& c, std::ostream* os) {
    *os << std::hex << "0x" << c.argb << std::dec << " -> " << c.grey;
}

class Grey : public ::testing::TestWithParam<GreyCase> {};

TEST_P(Grey, TruncatesTheWeightedSum) {
    Bitmap page(1, 1, PixelFormat::Argb32);
    page.setPixel(0, 0, GetParam().argb);
    imaging::ApplyGrayscale(page);
    std::uint32_t v = 0;
    ASSERT_EQ(page.getPixel(0, 0, v), Status::Ok);
    const std::uint32_t g = GetParam().grey;
    // The source alpha is kept and the grey repeated in all three colour bytes: 0x10C86432 with
    // grey 124 (0x7C) must give 0x107C7C7C.
    EXPECT_EQ(v, (GetParam().argb & 0xFF000000u) | g << 16 | g << 8 | g);
}

// The values fit weights of 0.30, 0.59 and 0.11: pure green gives 255 * 0.59 = 150.45, cut to 150.
// Equal channels can still lose one, as 0x80 becomes 127 and 0x02 becomes 1, so rounding to
// nearest would fail here.
INSTANTIATE_TEST_SUITE_P(Values, Grey,
                         ::testing::Values(GreyCase{0xFFFFFFFF, 255}, GreyCase{0xFF808080, 127},
                                           GreyCase{0xFF030303, 3}, GreyCase{0xFF020202, 1},
                                           GreyCase{0xFFFF0000, 76}, GreyCase{0xFF00FF00, 150},
                                           GreyCase{0xFF0000FF, 28}, GreyCase{0xFFC86432, 124},
                                           GreyCase{0xFF808180, 128},
                                           // Alpha stays as it was.
                                           GreyCase{0x00000000, 0}, GreyCase{0x10C86432, 124}));

struct ThresholdCase {
    std::uint32_t argb;
    bool white;
    // Given as 0xRRGGBB; cases that leave it out are composited over white.
    std::uint32_t background = 0xFFFFFF;
};

void PrintTo(const ThresholdCase& c, std::ostream* os) {
    *os << std::hex << "0x" << c.argb << " over 0x" << c.background
        << (c.white ? " white" : " black");
}

class Threshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(Threshold, WhiteOnlyWhenEveryChannelExceeds128) {
    // Width 11: the pixel sits in the second byte, and the row's spare bits must stay 0.
    Bitmap page(11, 2, PixelFormat::Argb32);
    // Opaque black everywhere else means that a set bit can come only from the pixel under test.
    for (std::int32_t y = 0; y < 2; ++y)
        for (std::int32_t x = 0; x < 11; ++x)
            page.setPixel(x, y, 0xFF000000u);
    page.setPixel(9, 1, GetParam().argb);
    Bitmap mono(11, 2, PixelFormat::Indexed1);
    imaging::ConvertToMonochrome(&page, &mono, GetParam().background);
    std::uint32_t v = 0;
    ASSERT_EQ(mono.getPixel(9, 1, v), Status::Ok);
    EXPECT_EQ(v, GetParam().white ? 0xFFFFFFFFu : 0xFF000000u);
    const std::uint8_t* row1 = mono.bits() + mono.stride();
    // The leftmost pixel is the highest bit, so x = 9 is bit 1 of byte 1: 0x80 >> 1 = 0x40.
    EXPECT_EQ(row1[1], GetParam().white ? 0x40 : 0x00);
    // Runs over the whole stride, so padding bytes after the 11 pixels are checked too.
    for (std::size_t i = 0; i < mono.stride(); ++i) {
        EXPECT_EQ(mono.bits()[i], 0) << "row 0, byte " << i;
        EXPECT_EQ(row1[i], i == 1 ? row1[1] : 0) << "row 1, byte " << i;
    }
}

// Channels are tested singly, not as a grey: opaque yellow is bright but its blue is 0, so it is
// black. Black at alpha 0x7E over white leaves 255 - 126 = 129, just enough for white.
INSTANTIATE_TEST_SUITE_P(
    Values, Threshold,
    ::testing::Values(ThresholdCase{0xFF808080, false}, ThresholdCase{0xFF818181, true},
                      ThresholdCase{0xFFFFFF00, false}, ThresholdCase{0xFFFFFFFF, true},
                      // Transparency is composited over the background first.
                      ThresholdCase{0x00000000, true}, ThresholdCase{0x00FFFFFF, false, 0x000000},
                      ThresholdCase{0x80000000, false}, // 127 over white
                      ThresholdCase{0x7F000000, false}, // 128 over white
                      ThresholdCase{0x7E000000, true},  // 129 over white
                      ThresholdCase{0x00000000, false, 0xFF80FF},
                      ThresholdCase{0x80FFFFFF, true, 0x818181}));

TEST(PixelConversions, GreyThenThresholdNeedsGrey129) {
    Bitmap page(3, 1, PixelFormat::Argb32);
    page.setPixel(0, 0, 0xFF808180); // grey 128: black
    page.setPixel(1, 0, 0xFF818181); // grey 129: white
    page.setPixel(2, 0, 0xFFFFFFFF);
    imaging::ApplyGrayscale(page);
    Bitmap mono(3, 1, PixelFormat::Indexed1);
    imaging::ConvertToMonochrome(&page, &mono);
    // Pixels black, white, white give bits 011 from the top, which is 0x60.
    EXPECT_EQ(mono.bits()[0], 0x60);
}

TEST(PixelConversions, UnlockableTargetStaysBlack) {
    Bitmap page(4, 1, PixelFormat::Argb32);
    page.setPixel(0, 0, 0xFFFFFFFF);
    for (std::int32_t x = 1; x < 4; ++x)
        page.setPixel(x, 0, 0xFF000000u);
    Bitmap wrong(8, 8, PixelFormat::Indexed1); // a different size: the lock fails
    Bitmap mono(4, 1, PixelFormat::Indexed1);
    imaging::ConvertToMonochrome(&wrong, &mono);
    EXPECT_EQ(mono.bits()[0], 0);
    // The same target is used again, showing that the failed call left it usable; only the first
    // pixel is white, hence 0x80.
    imaging::ConvertToMonochrome(&page, &mono);
    EXPECT_EQ(mono.bits()[0], 0x80);
}

} // namespace
