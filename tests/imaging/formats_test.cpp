// The table of formats and the table of TIFF compressions, as the window, the command lines and
// image loading read them.
#include "imaging/formats.h"

#include <gtest/gtest.h>

using imaging::ImageFormat;
using imaging::TiffCompression;

namespace {

struct ExtensionCase {
    const char* extension;
    std::optional<ImageFormat> format;
    bool written; // offered as an output
};

class FormatOfExtension : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(FormatOfExtension, NamesTheFormatInAnyCase) {
    const ExtensionCase& c = GetParam();
    const imaging::FormatInfo* f = imaging::formatOfExtension(c.extension);
    ASSERT_EQ(f != nullptr, c.format.has_value()) << c.extension;
    if (f == nullptr) return;
    EXPECT_EQ(f->format, *c.format);
    EXPECT_EQ(f->caption != nullptr, c.written);
}

INSTANTIATE_TEST_SUITE_P(Table, FormatOfExtension,
                         ::testing::Values(ExtensionCase{"bmp", ImageFormat::Bmp, true},
                                           ExtensionCase{"JPG", ImageFormat::Jpeg, true},
                                           ExtensionCase{"jpeg", ImageFormat::Jpeg, true},
                                           ExtensionCase{"Png", ImageFormat::Png, true},
                                           ExtensionCase{"gif", ImageFormat::Gif, false},
                                           ExtensionCase{"TIFF", ImageFormat::Tiff, true},
                                           ExtensionCase{"tif", ImageFormat::Tiff, true},
                                           ExtensionCase{"pdf", ImageFormat::Pdf, true},
                                           ExtensionCase{"HEIC", ImageFormat::Heif, false},
                                           ExtensionCase{"hif", ImageFormat::Heif, false},
                                           ExtensionCase{"avif", ImageFormat::Avif, true},
                                           ExtensionCase{"jpe", std::nullopt, false},
                                           ExtensionCase{"", std::nullopt, false},
                                           ExtensionCase{"tiff2", std::nullopt, false}),
                         [](const auto& i) {
                             std::string name = i.param.extension;
                             return name.empty() ? std::string("empty") : name;
                         });

TEST(Formats, FirstBytesNameTheReadableFormats) {
    struct Case {
        const char* head;
        std::size_t size;
        std::optional<ImageFormat> format;
    };
    const Case cases[] = {
        {"BM\x36\x00", 4, ImageFormat::Bmp},
        {"\xFF\xD8\xFF\xE0", 4, ImageFormat::Jpeg},
        {"\x89PNG\r\n\x1a\n", 8, ImageFormat::Png},
        {"GIF89a", 6, ImageFormat::Gif},
        {"GIF87a", 6, ImageFormat::Gif},
        {"II*\0", 4, ImageFormat::Tiff},
        {"MM\0+", 4, ImageFormat::Tiff}, // BigTIFF
        {"%PDF-1.4", 8, std::nullopt},   // written, never read
        {"\x89PNG\r\n", 6, std::nullopt},
        {"GIF90a", 6, std::nullopt},
        // HEIF containers by their brands: the major one, then the compatible ones.
        {"\0\0\0\x18"
         "ftypheic\0\0\0\0mif1heic",
         24, ImageFormat::Heif},
        {"\0\0\0\x18"
         "ftypmif1\0\0\0\0mif1heix",
         24, ImageFormat::Heif},
        {"\0\0\0\x1c"
         "ftypavif\0\0\0\0avifmif1miaf",
         28, ImageFormat::Avif},
        {"\0\0\0\x14"
         "ftypavis\0\0\0\0avis",
         20, ImageFormat::Avif},
        {"\0\0\0\x18"
         "ftypmif1\0\0\0\0mif1avif",
         24, ImageFormat::Avif},
        {"\0\0\0\x1c"
         "ftypmif1\0\0\0\0avifheicmif1",
         28, ImageFormat::Heif},
        {"\0\0\0\x14"
         "ftypisom\0\0\0\0mp41",
         20, std::nullopt}, // a video
        {"\0\0\0\x18"
         "ftypheic",
         12, std::nullopt}, // cut short
    };
    for (const Case& c : cases) {
        const imaging::FormatInfo* f =
            imaging::sniffFormat(reinterpret_cast<const unsigned char*>(c.head), c.size);
        ASSERT_EQ(f != nullptr, c.format.has_value()) << c.head;
        if (f != nullptr) {
            EXPECT_EQ(f->format, *c.format) << c.head;
        }
    }
}

TEST(Formats, DialogFiltersMatchEitherCase) {
    EXPECT_EQ(imaging::dialogFilter(imaging::formatInfo(ImageFormat::Jpeg)),
              "JPEG File (*.jpg *.jpeg *.JPG *.JPEG)");
    EXPECT_EQ(imaging::dialogFilter(imaging::formatInfo(ImageFormat::Pdf)),
              "PDF File (*.pdf *.PDF)");
    EXPECT_EQ(imaging::readablePatterns(),
              "*.bmp *.jpg *.jpeg *.png *.gif *.tif *.tiff *.heic *.heif *.hif *.avif *.BMP *.JPG "
              "*.JPEG *.PNG *.GIF *.TIF *.TIFF *.HEIC *.HEIF *.HIF *.AVIF");
}

TEST(Formats, CompressionsByNameAndEncoderValue) {
    EXPECT_EQ(imaging::tiffCompressionNamed("CCITT4"), TiffCompression::Ccitt4);
    EXPECT_EQ(imaging::tiffCompressionNamed("none"), TiffCompression::None);
    EXPECT_EQ(imaging::tiffCompressionNamed("citt4"), std::nullopt) << "the window's caption";
    EXPECT_EQ(imaging::tiffCompressionOfEncoderValue(imaging::EncoderValueCompressionRle),
              TiffCompression::Rle);
    EXPECT_EQ(imaging::tiffCompressionOfEncoderValue(imaging::EncoderValueMultiFrame),
              std::nullopt);
    for (const imaging::TiffCompressionInfo& c : imaging::tiffCompressions())
        EXPECT_EQ(c.bilevel, c.colorDepth == 1) << c.name;
}

} // namespace
