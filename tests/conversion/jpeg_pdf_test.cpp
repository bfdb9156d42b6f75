// A JPEG file converted to PDF by quorilan-convert goes in with its own stream when it is drawn
// unchanged, and is rendered otherwise (turned by EXIF, CMYK, progressive, grey output, cut
// short). Sources are written by ImageMagick; the PDF's page is decoded by qpdf or rendered by
// mupdf and compared with ImageMagick's decoding of the source.
#include "support/magick.h"
#include "support/pdf_inspect.h"

#include <gtest/gtest.h>

namespace {

const std::string kTool = QUORILAN_CONVERT;

// An EXIF block (APP1) whose IFD0 holds Orientation = value, inserted after the start marker.
std::string withExifOrientation(const std::string& jpeg, unsigned value) {
    const std::string tiff = std::string("II*\0\x08\0\0\0", 8) + std::string("\x01\0", 2) +
                             std::string("\x12\x01\x03\0\x01\0\0\0", 8) +
                             std::string(1, static_cast<char>(value)) + std::string(3, '\0') +
                             std::string(4, '\0');
    const std::string body = std::string("Exif\0\0", 6) + tiff;
    const std::size_t length = body.size() + 2;
    const std::string app1 = std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) +
                             static_cast<char>(length & 0xFF) + body;
    return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

struct JpegCase {
    const char* name;
    const char* magick;   // ImageMagick options writing the source from the base picture
    const char* options;  // the tool's options
    unsigned orientation; // EXIF orientation to add, 0 for none
    bool asStored;        // the file's own bytes must be in the PDF
    bool cut;             // the file is cut short
};

void PrintTo(const JpegCase& c, std::ostream* os) {
    *os << c.name;
}

class JpegToPdf : public test_support::MagickFolderTest,
                  public ::testing::WithParamInterface<JpegCase> {};

TEST_P(JpegToPdf, StoredWhenUnchangedRenderedOtherwise) {
    const JpegCase& c = GetParam();
    const std::string src = m_dir + "/src.jpg";
    ASSERT_EQ(inspect::run("convert -size 96x64 gradient:'#c02040-#2060e0' -density 144 -units "
                           "PixelsPerInch " +
                           std::string(c.magick) + " " + inspect::shellQuote(src)),
              0);
    std::string bytes = inspect::readFile(src);
    if (c.orientation != 0) bytes = withExifOrientation(bytes, c.orientation);
    if (c.cut) bytes.resize(bytes.size() * 3 / 4);
    {
        std::FILE* f = std::fopen(src.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    const std::string pdf = m_dir + "/out.pdf";
    std::string said;
    ASSERT_EQ(inspect::run(inspect::shellQuote(kTool) + " " + c.options + " -o " +
                               inspect::shellQuote(pdf) + " " + inspect::shellQuote(src),
                           &said),
              0)
        << said;
    EXPECT_EQ(said.find("warning") != std::string::npos, c.cut) << said;
    std::string report;
    EXPECT_TRUE(inspect::qpdfCheck(pdf, &report)) << report;
    const std::string written = inspect::readFile(pdf);
    EXPECT_EQ(written.find(bytes) != std::string::npos, c.asStored);

    // The page as ImageMagick shows the source (turned upright by its EXIF orientation), at
    // the source's 144 dpi: a 96 x 64 picture is 48 x 32 points, 32 x 48 when turned.
    const bool turned = c.orientation >= 5;
    std::string info;
    inspect::run("pdfinfo " + inspect::shellQuote(pdf), &info);
    EXPECT_NE(info.find(turned ? "Page size:       32 x 48 pts" : "Page size:       48 x 32 pts"),
              std::string::npos)
        << info;
    if (c.cut) return;
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    ASSERT_TRUE(test_support::magickDecode(src, w, h, rgba));
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        if (c.options == std::string("-g")) {
            const auto g =
                static_cast<std::uint8_t>(rgba[i + 1] * 0.59 + rgba[i] * 0.3 + rgba[i + 2] * 0.11);
            rgb.insert(rgb.end(), {g, g, g});
        } else {
            rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
        }
    }
    if (turned) { // orientation 6: the stored picture turned a quarter clockwise
        std::vector<std::uint8_t> upright(rgb.size());
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                for (int k = 0; k < 3; ++k)
                    upright[(std::size_t{x} * h + (h - 1 - y)) * 3 + k] =
                        rgb[(std::size_t{y} * w + x) * 3 + k];
        rgb.swap(upright);
        std::swap(w, h);
    }
    const inspect::Raster page = inspect::render(pdf, 1, 144);
    // Lossy both ways (the CMYK and progressive pictures are decoded and deflated, the others
    // are the same JPEG data): a few levels at most.
    EXPECT_LE(inspect::maxDifference(page, rgb, w, h), 6);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, JpegToPdf,
    ::testing::Values(JpegCase{"baseline_colour", "-quality 90", "", 0, true, false},
                      JpegCase{"baseline_grey", "-colorspace gray -quality 90", "", 0, true, false},
                      JpegCase{"upright_exif", "-quality 90", "", 1, true, false},
                      JpegCase{"turned_by_exif", "-quality 90", "", 6, false, false},
                      JpegCase{"cmyk", "-colorspace cmyk -quality 90", "", 0, false, false},
                      JpegCase{"progressive", "-interlace JPEG -quality 90", "", 0, false, false},
                      JpegCase{"grey_output", "-quality 90", "-g", 0, false, false},
                      JpegCase{"cut_short", "-quality 90", "", 0, false, true}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
