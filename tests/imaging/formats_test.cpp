// The table of formats and the table of TIFF compressions, as the window, the command lines and
// image loading read them.
#include "imaging/formats.h"

#include <gtest/gtest.h>

using imaging::ImageFormat;
using imaging::TiffCompression;

namespace {

// Checks the lookups that turn an extension, a file's first bytes or a compression's name into an
// entry of the imaging tables, and the filter strings built from those tables. Extensions run as
// one parameterised test per row, while the first bytes run as a loop over a local table inside a
// single test. In both, a row without a format means the lookup must return null. The filter and
// lossy checks compare exact text and order, so adding or moving a format in the tables means
// updating them too.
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
    // An unknown extension has passed once the lookup returned null; going on would dereference
    // that null and an empty optional.
    if (f == nullptr) return;
    EXPECT_EQ(f->format, *c.format);
    // A null caption marks a format that is not offered as an output, so gif is found by its
    // extension yet has no caption.
    EXPECT_EQ(f->caption != nullptr, c.written);
}

// The last three rows must find nothing: "jp" is only the start of a known extension and "tiff2"
// runs past one, so a prefix match in either direction would fail here.
INSTANTIATE_TEST_SUITE_P(Table, FormatOfExtension,
                         ::testing::Values(ExtensionCase{"bmp", ImageFormat::Bmp, true},
                                           ExtensionCase{"JPG", ImageFormat::Jpeg, true},
                                           ExtensionCase{"jpeg", ImageFormat::Jpeg, true},
                                           ExtensionCase{"Png", ImageFormat::Png, true},
                                           ExtensionCase{"gif", ImageFormat::Gif, false},
                                           ExtensionCase{"TIFF", ImageFormat::Tiff, true},
                                           ExtensionCase{"tif", ImageFormat::Tiff, true},
                                           ExtensionCase{"pdf", ImageFormat::Pdf, true},
                                           ExtensionCase{"jxl", ImageFormat::Jxl, false},
                                           ExtensionCase{"ICO", ImageFormat::Ico, false},
                                           ExtensionCase{"cur", ImageFormat::Ico, false},
                                           ExtensionCase{"pgm", ImageFormat::Pnm, false},
                                           ExtensionCase{"PFM", ImageFormat::Pnm, false},
                                           ExtensionCase{"tga", ImageFormat::Tga, false},
                                           ExtensionCase{"vst", ImageFormat::Tga, false},
                                           ExtensionCase{"pcx", ImageFormat::Pcx, false},
                                           ExtensionCase{"WebP", ImageFormat::Webp, true},
                                           ExtensionCase{"HEIC", ImageFormat::Heif, false},
                                           ExtensionCase{"hif", ImageFormat::Heif, false},
                                           ExtensionCase{"avif", ImageFormat::Avif, true},
                                           ExtensionCase{"jpe", ImageFormat::Jpeg, true},
                                           ExtensionCase{"JFIF", ImageFormat::Jpeg, true},
                                           ExtensionCase{"jp", std::nullopt, false},
                                           ExtensionCase{"", std::nullopt, false},
                                           ExtensionCase{"tiff2", std::nullopt, false}),
                         [](const auto& i) {
                             // GoogleTest refuses empty and duplicate test names, so the empty
                             // extension needs a substitute and each row needs its own spelling.
                             // Names may hold only letters, digits and underscores, which also
                             // limits the extensions that can be listed.
                             std::string name = i.param.extension;
                             return name.empty() ? std::string("empty") : name;
                         });

TEST(Formats, FirstBytesNameTheReadableFormats) {
    struct Case {
        const char* head;
        // Given by hand because many heads contain zero bytes, where strlen would stop early. It
        // also cuts a signature short on purpose: the PNG one is recognised with 8 bytes and
        // refused with 6. It must never exceed the literal's array.
        std::size_t size;
        std::optional<ImageFormat> format;
    };
    // Literals such as "\0\0\0\x18" stand apart from the "ftyp" after them because f is a hex
    // digit and would be taken into the \x escape. In the icon row with two entries the directory
    // takes 6 + 2 * 16 = 38 bytes, so a picture at 22 would overlap it. The 18-byte II* row ends
    // in the same six bytes as the first Tga row and must still be Tiff. With mif1 as the major
    // brand, avif among the compatible ones gives Avif, but heic beside it gives Heif even when
    // avif comes first.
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
        {"\xFF\x0A\xFA", 3, ImageFormat::Jxl}, // the bare codestream
        {"\0\0\0\x0CJXL \r\n\x87\n", 12, ImageFormat::Jxl},
        {"\0\0\0\x0CJXL \r\n", 10, std::nullopt},
        // An icon's directory with one entry of 0x2E8 bytes at 22 (whole, and the 16 bytes that
        // files are opened by), a cursor's, an icon whose first picture would lie inside its
        // directory, and one whose entry claims 3 planes.
        {"\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0\xE8\2", 16, ImageFormat::Ico},
        {"\0\0\1\0\1\0\x10\x10\0\0\3\0\x20\0\xE8\2", 16, std::nullopt},
        {"\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0\xE8\2\0\0\x16\0\0\0", 22, ImageFormat::Ico},
        {"\0\0\2\0\1\0\x20\x20\0\0\3\0\5\0\xE8\2\0\0\x16\0\0\0", 22, ImageFormat::Ico},
        {"\0\0\1\0\2\0\x10\x10\0\0\1\0\x20\0\xE8\2\0\0\x16\0\0\0", 22, std::nullopt},
        {"P6\n12 8\n255\n", 13, ImageFormat::Pnm},
        {"P1#made by hand", 15, ImageFormat::Pnm},
        {"Pf\n4 1\n-1.0\n", 12, ImageFormat::Pnm},
        {"P7\nWIDTH 2\n", 11, ImageFormat::Pnm},
        {"P8\n", 3, std::nullopt},
        {"PK\3\4", 4, std::nullopt},
        {"\x0a\x05\x01\x08", 4, ImageFormat::Pcx},
        {"\x0a\x01\x01\x08", 4, std::nullopt}, // no such version
        // TGA has no signature: a header whose fields agree, tried after every other format.
        {"\0\0\x0a\0\0\0\0\0\0\0\0\0\x0c\0\x08\0\x18\x20", 18, ImageFormat::Tga},
        {"\0\1\x01\0\0\0\1\x18\0\0\0\0\x0c\0\x08\0\x08\0", 18, ImageFormat::Tga},
        {"\0\0\x0a\0\0\0\0\0\0\0\0\0\x0c\0\x08\0\x18", 17, std::nullopt},
        {"\0\0\x0a\0\0\0\0\0\0\0\0\0\x0c\0\x08\0\x08\x20", 18, std::nullopt},
        {"\0\0\x01\0\0\0\0\0\0\0\0\0\x0c\0\x08\0\x08\0", 18, std::nullopt},
        {"\0\0\x02\0\0\0\0\0\0\0\0\0\0\0\x08\0\x18\0", 18, std::nullopt},
        {"II*\0\0\0\x0a\0\0\0\0\0\x0c\0\x08\0\x18\x20", 18, ImageFormat::Tiff},
        {"RIFF\x24\0\0\0WEBPVP8 ", 16, ImageFormat::Webp},
        {"RIFF\x24\0\0\0WAVEfmt ", 16, std::nullopt}, // another RIFF file
        {"RIFF\x24\0\0\0WEB", 11, std::nullopt},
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
    // Taken by reference so that &c - cases below is the row's index; a copy would not lie in the
    // array.
    for (const Case& c : cases) {
        const imaging::FormatInfo* f =
            imaging::sniffFormat(reinterpret_cast<const unsigned char*>(c.head), c.size);
        // Stops the whole loop at the first row where a format is found or missed wrongly, so
        // later rows go unchecked. The index is printed because the head ends at its first zero
        // byte and shows as nothing for rows that start with one.
        ASSERT_EQ(f != nullptr, c.format.has_value()) << c.head << " " << &c - cases;
        if (f != nullptr) {
            // A wrong format, unlike a wrong null, lets the remaining rows run.
            EXPECT_EQ(f->format, *c.format) << c.head << " " << &c - cases;
        }
    }
}

TEST(Formats, DialogFiltersMatchEitherCase) {
    // The extensions come in table order, all in lower case and then all again in capitals; a
    // mixed spelling such as Jpg is not listed.
    EXPECT_EQ(imaging::dialogFilter(imaging::formatInfo(ImageFormat::Jpeg)),
              "JPEG File (*.jpg *.jpeg *.jpe *.jfif *.JPG *.JPEG *.JPE *.JFIF)");
    EXPECT_EQ(imaging::dialogFilter(imaging::formatInfo(ImageFormat::Pdf)),
              "PDF File (*.pdf *.PDF)");
    // Every readable extension goes into one list, with the capitals after the last lower-case one
    // rather than format by format. PDF has a filter of its own above but is absent here, since it
    // is written and never read.
    EXPECT_EQ(
        imaging::readablePatterns(),
        "*.bmp *.jpg *.jpeg *.jpe *.jfif *.png *.gif *.tif *.tiff *.webp *.heic *.heif *.hif "
        "*.avif *.jxl *.ico *.cur *.pnm *.pbm *.pgm *.ppm *.pam *.pfm *.tga *.icb *.vda *.vst "
        "*.pcx *.BMP *.JPG *.JPEG *.JPE *.JFIF *.PNG *.GIF *.TIF *.TIFF *.WEBP *.HEIC *.HEIF "
        "*.HIF *.AVIF *.JXL *.ICO *.CUR *.PNM *.PBM *.PGM *.PPM *.PAM *.PFM *.TGA *.ICB *.VDA "
        "*.VST *.PCX");
    // One filter for each format read, named by the format, every extension in either case.
    const std::vector<std::string> filters = imaging::readableFilters();
    // An assertion rather than an expectation, because filters[12] below would read past the end
    // of a shorter list. The indexes follow the order of the patterns above: bmp is 0, jpg 1, jxl
    // 8 and pcx 12, which makes 13.
    ASSERT_EQ(filters.size(), 13u);
    EXPECT_EQ(filters[0], "BMP files (*.bmp *.BMP)");
    EXPECT_EQ(filters[1], "JPEG files (*.jpg *.jpeg *.jpe *.jfif *.JPG *.JPEG *.JPE *.JFIF)");
    EXPECT_EQ(filters[8], "JPEG XL files (*.jxl *.JXL)");
    EXPECT_EQ(filters[12], "PCX files (*.pcx *.PCX)");
}

// The formats written lossy, which the window's quality applies to.
TEST(Formats, LossyFormats) {
    std::vector<ImageFormat> lossy;
    for (const imaging::FormatInfo& f : imaging::formats())
        if (f.lossy) lossy.push_back(f.format);
    // The order counts as well as the members, since the list is gathered in table order. The
    // extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(lossy,
              (std::vector<ImageFormat>{ImageFormat::Jpeg, ImageFormat::Webp, ImageFormat::Avif}));
}

TEST(Formats, CompressionsByName) {
    EXPECT_EQ(imaging::tiffCompressionNamed("CCITT4"), TiffCompression::Ccitt4);
    EXPECT_EQ(imaging::tiffCompressionNamed("none"), TiffCompression::None);
    // The name has to match whole: dropping the first letter of ccitt4 gives no compression rather
    // than a near match.
    EXPECT_EQ(imaging::tiffCompressionNamed("citt4"), std::nullopt) << "the window's caption";
    // Comparing the two booleans checks both directions: a bilevel compression must have depth 1,
    // and one with depth 1 must be marked bilevel.
    for (const imaging::TiffCompressionInfo& c : imaging::tiffCompressions())
        EXPECT_EQ(c.bilevel, c.colorDepth == 1) << c.name;
}

} // namespace
