// ImageMagick as an independent decoder for round-trip tests.
#pragma once

#include "support/tiff_fixtures.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace test_support {

// True when ImageMagick's convert is installed.
bool magickAvailable();

// Decodes the first page of path with ImageMagick (or GraphicsMagick, where ImageMagick is
// known to draw a kind of file wrong) into 8-bit RGBA bytes (R, G, B, A per pixel, rows top to
// bottom). Returns false when it cannot.
bool magickDecode(const std::string& path, std::uint32_t& width, std::uint32_t& height,
                  std::vector<std::uint8_t>& rgba, bool graphicsMagick = false);

// Decodes path with vips (as a PNG written beside it, then read back) into 8-bit RGBA bytes;
// vips shows what it can of a damaged file. False when vips is missing or cannot read it.
bool vipsDecode(const std::string& path, std::uint32_t& width, std::uint32_t& height,
                std::vector<std::uint8_t>& rgba);

// One attribute of the first page through identify -format (for example "%m %x %y %[type]").
std::string magickIdentify(const std::string& path, const std::string& format);

} // namespace test_support

namespace test_support {

// A test that needs ImageMagick (skipped without it) and a fresh folder of its own, m_dir,
// removed afterwards.
class MagickFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!magickAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
        m_dir = fixtures::makeTempDir();
    }
    void TearDown() override {
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }
    std::string m_dir;
};

} // namespace test_support
