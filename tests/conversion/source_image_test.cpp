// The source image holder: loading, replacing, failing, and loading many pages at once.
#include "conversion/c_source_image.h"
#include "support/tiff_fixtures.h"
#include "support/time_bound.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

using imaging::Status;
namespace fs = std::filesystem;

class SourceImage : public ::testing::Test {
  protected:
    // Each test gets its own directory, so fixed names such as a.tif cannot collide between tests.
    void SetUp() override { m_dir = fixtures::makeTempDir(); }
    // Runs after the test body has returned, even through a failed ASSERT, so a local holder is
    // already destroyed when its files are removed.
    void TearDown() override { fs::remove_all(m_dir); }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    std::string m_dir;
};

TEST_F(SourceImage, LoadReplacesAndFailedLoadKeepsAnEmptyWrapper) {
    fixtures::writeTiff(path("a.tif"), {fixtures::Page{}});
    conversion::CSourceImage holder;
    EXPECT_EQ(holder.m_pImage, nullptr);
    EXPECT_TRUE(holder.Load(path("a.tif")));
    ASSERT_NE(holder.m_pImage, nullptr);
    EXPECT_EQ(holder.m_pImage->getWidth(), 16u);

    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // Load opens the file.
    std::ofstream(path("b.bmp")) << "BM but nothing else";
    EXPECT_FALSE(holder.Load(path("b.bmp")));
    ASSERT_NE(holder.m_pImage, nullptr) << "a failed load still holds a wrapper";
    std::uint32_t count = 0;
    EXPECT_NE(holder.m_pImage->getFrameCount(count), Status::Ok);
    EXPECT_EQ(holder.m_pImage->getWidth(), 0u);

    // Unlike the unreadable file above, an empty path leaves no wrapper, and the one from the
    // previous load is gone too.
    EXPECT_FALSE(holder.Load(""));
    EXPECT_EQ(holder.m_pImage, nullptr);
    // The pointer is already null here, so this checks that releasing an empty holder leaves it
    // empty.
    holder.Release();
    EXPECT_EQ(holder.m_pImage, nullptr);
}

TEST_F(SourceImage, ManyPagesLoadWithoutDecodingThem) {
    fixtures::Page big;
    big.width = 1000;
    big.height = 1000;
    big.compression = COMPRESSION_LZW;
    // The mask keeps samples within 8 bits: x = 999, y = 0 gives 999 & 0xFF = 231.
    big.sample = [](uint32_t x, uint32_t y, uint32_t) -> uint32_t { return (x ^ y) & 0xFF; };
    fixtures::writeTiff(path("many.tif"), std::vector<fixtures::Page>(500, big));
    conversion::CSourceImage holder;
    // The clock starts after the fixture is written and covers both Load and getFrameCount, so
    // work postponed from one to the other still counts.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(holder.Load(path("many.tif")));
    std::uint32_t count = 0;
    ASSERT_EQ(holder.m_pImage->getFrameCount(count), Status::Ok);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(count, 500u);
    // Decoding 500 pages of a million pixels would take tens of seconds; counting them takes
    // under 0.1 s in a normal build.
    EXPECT_LT(took, test_support::timeBound(std::chrono::milliseconds(100)));
}

} // namespace
