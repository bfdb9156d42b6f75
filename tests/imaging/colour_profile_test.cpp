// Colour profiles in the imaging layer: JPEG profile chunks as other writers arrange them,
// profiles that cannot be used, the smallest lossless TIFF pages of a tagged page, and the
// stored JPEG's TIFF. Profiles are read back by exiftool and tiffinfo.
#include "codec.h"
#include "imaging/colour_profile.h"
#include "support/codec_testing.h"
#include "support/magick.h"
#include "support/pdf_inspect.h"

#include <gtest/gtest.h>

namespace {

using codec_testing::readBytes;
using codec_testing::writeBytes;
using imaging::Status;
using inspect::shellQuote;

const std::string kAdobe = "/usr/share/color/icc/colord/AdobeRGB1998.icc";
const std::string kGrey = "/usr/share/color/icc/Gray.icc";

bool exiftoolAvailable() {
    return inspect::run("exiftool -ver >/dev/null 2>&1") == 0;
}

std::string embeddedProfile(const std::string& path) {
    std::string bytes;
    // In a subshell: the runner adds the command's errors to its output.
    inspect::run("(exiftool -q -b -icc_profile " + shellQuote(path) + " 2>/dev/null)", &bytes);
    return bytes;
}

// An APP2 segment holding chunk seq of count of a profile.
std::string iccSegment(const std::string& chunk, int seq, int count) {
    const std::string body = std::string("ICC_PROFILE\0", 12) + static_cast<char>(seq) +
                             static_cast<char>(count) + chunk;
    const std::size_t length = body.size() + 2;
    return std::string("\xFF\xE2", 2) + static_cast<char>(length >> 8) +
           static_cast<char>(length & 0xFF) + body;
}

class JpegProfiles : public test_support::MagickFolderTest {
  protected:
    // A small JPEG by ImageMagick with these APP2 segments put right after its start marker.
    std::string jpegWith(const std::string& segments) {
        const std::string path = m_dir + "/in.jpg";
        EXPECT_EQ(
            inspect::run("convert -size 32x24 gradient:red-blue -quality 90 " + shellQuote(path)),
            0);
        const std::string bytes = readBytes(path);
        writeBytes(path, bytes.substr(0, 2) + segments + bytes.substr(2));
        return path;
    }
};

struct ChunkCase {
    const char* name;
    std::vector<std::pair<int, int>> order; // (chunk index, sequence number written) in file order
    int count;                              // the count every segment states
    bool kept;
};

void PrintTo(const ChunkCase& c, std::ostream* os) {
    *os << c.name;
}

class JpegChunks : public JpegProfiles, public ::testing::WithParamInterface<ChunkCase> {};

// The profile cut in three, the chunks in the file in the case's order with its numbers.
TEST_P(JpegChunks, PutTogetherByTheirNumbersOrRefused) {
    const ChunkCase& c = GetParam();
    const std::string profile = readBytes(kAdobe);
    const std::size_t third = profile.size() / 3 + 1;
    std::string segments;
    for (const auto& [index, seq] : c.order)
        segments += iccSegment(profile.substr(static_cast<std::size_t>(index) * third, third), seq,
                               c.count);
    const codec_testing::Decoded d =
        codec_testing::decodeWith(imaging::openJpeg, jpegWith(segments));
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    if (c.kept) {
        ASSERT_TRUE(d.info.iccProfile);
        EXPECT_EQ(std::string(d.info.iccProfile->begin(), d.info.iccProfile->end()), profile);
        EXPECT_EQ(d.pixels.warning, "");
    } else {
        EXPECT_FALSE(d.info.iccProfile);
        EXPECT_NE(d.pixels.warning.find("colour profile"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, JpegChunks,
    ::testing::Values(ChunkCase{"in_order", {{0, 1}, {1, 2}, {2, 3}}, 3, true},
                      ChunkCase{"any_order", {{2, 3}, {0, 1}, {1, 2}}, 3, true},
                      ChunkCase{"one_missing", {{0, 1}, {2, 3}}, 3, false},
                      ChunkCase{"one_twice", {{0, 1}, {1, 2}, {1, 2}, {2, 3}}, 3, false},
                      ChunkCase{"number_beyond_count", {{0, 1}, {1, 2}, {2, 4}}, 3, false},
                      ChunkCase{"number_zero", {{0, 0}, {1, 2}, {2, 3}}, 3, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(JpegProfiles, CountsThatDifferAreRefused) {
    const std::string profile = readBytes(kAdobe);
    const std::size_t half = profile.size() / 2 + 1;
    const codec_testing::Decoded d = codec_testing::decodeWith(
        imaging::openJpeg, jpegWith(iccSegment(profile.substr(0, half), 1, 2) +
                                    iccSegment(profile.substr(half), 2, 3)));
    ASSERT_EQ(d.status, Status::Ok) << d.reason;
    EXPECT_FALSE(d.info.iccProfile);
    EXPECT_NE(d.pixels.warning.find("colour profile"), std::string::npos);
}

// Profiles whose chunks add up but that cannot describe the picture: not kept, said.
TEST_F(JpegProfiles, UnusableProfilesAreDroppedWithAWarning) {
    std::string damaged = readBytes(kAdobe);
    for (std::size_t i = 132; i < damaged.size(); ++i) // the tag table and the tags
        damaged[i] = static_cast<char>(0xA5);
    const std::string grey = readBytes(kGrey);
    for (const std::string& profile : {damaged, grey}) {
        const codec_testing::Decoded d =
            codec_testing::decodeWith(imaging::openJpeg, jpegWith(iccSegment(profile, 1, 1)));
        ASSERT_EQ(d.status, Status::Ok) << d.reason;
        EXPECT_FALSE(d.info.iccProfile);
        EXPECT_NE(d.pixels.warning.find("colour profile"), std::string::npos);
    }
}

// A page tagged with a profile, written as the PDF route's smallest lossless TIFF pages.
struct SmallestCase {
    const char* name;
    std::uint32_t colour; // every pixel
    const std::string* profile;
    const char* photometric; // as tiffinfo names it
    bool keeps;
};

void PrintTo(const SmallestCase& c, std::ostream* os) {
    *os << c.name;
}

class SmallestLossless : public test_support::MagickFolderTest,
                         public ::testing::WithParamInterface<SmallestCase> {};

TEST_P(SmallestLossless, GreyOnlyWithAGreyProfile) {
    if (!exiftoolAvailable()) GTEST_SKIP() << "exiftool is not installed";
    const SmallestCase& c = GetParam();
    imaging::Bitmap page(40, 30, imaging::PixelFormat::Argb32);
    for (std::int32_t y = 0; y < 30; ++y)
        for (std::int32_t x = 0; x < 40; ++x)
            ASSERT_EQ(page.setPixel(x, y, x < 20 ? c.colour : 0xFF000000u), Status::Ok);
    core::PageDescription described = page.description();
    described.iccProfile = std::make_shared<const std::vector<std::uint8_t>>(
        readBytes<std::vector<std::uint8_t>>(*c.profile));
    page.describe(described);
    imaging::EncodeOptions options;
    options.smallestLossless = true;
    options.keepAlpha = false;
    const std::string out = m_dir + "/out.tif";
    ASSERT_EQ(page.save(out, imaging::ImageFormat::Tiff, options), Status::Ok);
    std::string info;
    inspect::run("tiffinfo " + shellQuote(out) + " 2>&1", &info);
    EXPECT_NE(info.find(std::string("Photometric Interpretation: ") + c.photometric),
              std::string::npos)
        << info;
    EXPECT_EQ(embeddedProfile(out), c.keeps ? readBytes(*c.profile) : "");
}

INSTANTIATE_TEST_SUITE_P(
    Pages, SmallestLossless,
    ::testing::Values(
        SmallestCase{"grey_of_rgb_profile_stays_colour", 0xFF808080u, &kAdobe, "RGB", true},
        SmallestCase{"grey_of_grey_profile", 0xFF808080u, &kGrey, "min-is-black", true},
        SmallestCase{"colour_of_rgb_profile", 0xFFC02040u, &kAdobe, "RGB", true},
        SmallestCase{"black_and_white_alike_in_every_profile", 0xFFFFFFFFu, &kAdobe, "min-is-white",
                     false}),
    [](const auto& p) { return std::string(p.param.name); });

// The PDF route's stored JPEG: its TIFF page carries the JPEG's profile.
TEST_F(JpegProfiles, StoredJpegTiffCarriesTheProfile) {
    if (!exiftoolAvailable()) GTEST_SKIP() << "exiftool is not installed";
    const std::string profile = readBytes(kAdobe);
    const std::string jpeg = jpegWith(iccSegment(profile, 1, 1));
    const std::string tiff = m_dir + "/stored.tif";
    std::string reason;
    ASSERT_EQ(imaging::writeJpegAsStoredTiff(jpeg, tiff, 72, 72, reason), Status::Ok) << reason;
    EXPECT_EQ(embeddedProfile(tiff), profile);
}

} // namespace
