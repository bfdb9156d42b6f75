// The EXIF block editor: what it changes in blocks of either byte order, and that no damaged
// block (cut short anywhere, any byte changed) makes it read outside the block.
#include "core/camera_data.h"
#include "core/jpeg_stream.h"

#include <gtest/gtest.h>

namespace {

// A camera's block: IFD0 (Orientation 6, ImageWidth 64, a pointer to the EXIF directory), the
// EXIF directory (PixelXDimension 64, PixelYDimension 48) and IFD1 with thumbnail bytes last.
std::vector<std::uint8_t> cameraBlock(bool little) {
    std::vector<std::uint8_t> b;
    auto u16 = [&](unsigned v) {
        const std::uint8_t lo = v & 0xFF, hi = (v >> 8) & 0xFF;
        b.push_back(little ? lo : hi);
        b.push_back(little ? hi : lo);
    };
    auto u32 = [&](std::uint32_t v) {
        if (little) {
            u16(v & 0xFFFF);
            u16(v >> 16);
        } else {
            u16(v >> 16);
            u16(v & 0xFFFF);
        }
    };
    auto entry = [&](unsigned tag, unsigned type, std::uint32_t value) {
        u16(tag);
        u16(type);
        u32(1);
        if (type == 3) {
            u16(value);
            u16(0);
        } else {
            u32(value);
        }
    };
    b = little ? std::vector<std::uint8_t>{'I', 'I', 42, 0}
               : std::vector<std::uint8_t>{'M', 'M', 0, 42};
    u32(8);
    u16(3); // IFD0 at 8: 3 entries, ends at 8 + 2 + 36 + 4 = 50
    entry(0x0100, 3, 64);
    entry(0x0112, 3, 6);
    entry(0x8769, 4, 50);
    u32(80); // IFD1
    u16(2);  // EXIF directory at 50, ends at 80
    entry(0xA002, 3, 64);
    entry(0xA003, 4, 48);
    u32(0);
    u16(1); // IFD1 at 80, then 20 thumbnail bytes
    entry(0x0201, 4, 98);
    u32(0);
    b.resize(b.size() + 20, 0xAB);
    return b;
}

core::MetadataBlock shared(std::vector<std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

TEST(CameraDataEditor, TurnedPictureInBothByteOrders) {
    for (const bool little : {true, false}) {
        SCOPED_TRACE(little ? "II" : "MM");
        std::string fault;
        const core::MetadataBlock block = shared(cameraBlock(little));
        // Nothing to change: the same block.
        EXPECT_EQ(core::editExif(block, {}, fault), block);
        EXPECT_EQ(fault, "");
        const core::MetadataBlock edited =
            core::editExif(block, {.turned = true, .width = 48, .height = 70000}, fault);
        ASSERT_TRUE(edited);
        EXPECT_EQ(fault, "");
        // The thumbnail's directory is unlinked and its bytes, which came last, cut off.
        EXPECT_EQ(edited->size(), 80u);
        EXPECT_EQ(core::exifTiffOrientation(edited->data(), edited->size()), 1);
        // What a second reader of the fields finds: ImageWidth 48, the EXIF sizes 48 x 70000
        // (a SHORT too small for 70000 became a LONG).
        core::ExifFields fields;
        ASSERT_TRUE(core::readExifFields(edited, fields, fault)) << fault;
        ASSERT_EQ(fields.exif.size(), 2u);
        EXPECT_EQ(fields.exif[0].type, 3);
        EXPECT_EQ(fields.exif[1].type, 4);
        const auto& v = fields.exif[1].value;
        const std::uint32_t y = little ? v[0] | v[1] << 8 | v[2] << 16 | v[3] << 24
                                       : v[3] | v[2] << 8 | v[1] << 16 | v[0] << 24;
        EXPECT_EQ(y, 70000u);
        // Written again as a block of its own and read back: the same fields.
        core::ExifFields again;
        ASSERT_TRUE(core::readExifFields(core::writeExifBlock(fields), again, fault));
        ASSERT_EQ(again.exif.size(), 2u);
        EXPECT_EQ(again.exif[1].value, v);
    }
}

TEST(CameraDataEditor, DamagedBlocksAreRefusedNeverOverread) {
    const std::vector<std::uint8_t> good = cameraBlock(true);
    const core::CameraDataEdit edit{.turned = true, .width = 48, .height = 64};
    std::string fault;
    // Cut short before the directories end: damaged.
    for (std::size_t n = 0; n < 50; ++n) {
        EXPECT_FALSE(core::editExif(shared({good.begin(), good.begin() + long(n)}), edit, fault))
            << n;
        EXPECT_NE(fault, "") << n;
    }
    // Any byte changed to any of a few values: edited or refused, never read past the end
    // (the sanitizer build and the fuzz targets watch the reads).
    for (std::size_t i = 0; i < good.size(); ++i)
        for (const int v : {0x00, 0x01, 0x7F, 0xFF}) {
            std::vector<std::uint8_t> bad = good;
            bad[i] = static_cast<std::uint8_t>(v);
            core::editExif(shared(bad), edit, fault);
            core::ExifFields fields;
            core::readExifFields(shared(bad), fields, fault);
        }
}

TEST(CameraDataEditor, XmpOrientationAndSizes) {
    const std::string xmp =
        "<rdf:Description tiff:Orientation=\"6\" exif:PixelXDimension='64'>"
        "<exif:PixelYDimension>48</exif:PixelYDimension><xtiff:Orientation>6</xtiff:Orientation>"
        "</rdf:Description>";
    const core::MetadataBlock block = shared({xmp.begin(), xmp.end()});
    const core::MetadataBlock edited =
        core::editXmp(block, {.turned = true, .width = 48, .height = 64});
    EXPECT_EQ(std::string(edited->begin(), edited->end()),
              "<rdf:Description tiff:Orientation=\"1\" exif:PixelXDimension='48'>"
              "<exif:PixelYDimension>64</exif:PixelYDimension><xtiff:Orientation>6</xtiff:"
              "Orientation></rdf:Description>");
    EXPECT_EQ(core::editXmp(block, {}), block);
}

} // namespace
