// A JPEG file converted to PDF by quorilan-convert, alone or with other inputs, goes in with its
// own stream when it is drawn unchanged, and is rendered otherwise (turned by EXIF, CMYK,
// progressive, grey output, cut short). Sources are written by ImageMagick; the PDF's page is
// decoded by qpdf or rendered by mupdf and compared with ImageMagick's decoding of the source.
//
// A JPEG-compressed TIFF page converted by quorilan-tiff2pdf goes in as one JPEG stream whatever
// its layout of strips or tiles, as tiffcp, ImageMagick and libtiff itself write them; a page
// damaged inside one strip is decoded instead, with a warning. The PDF is rendered by mupdf,
// its image decoded by poppler, and both compared with libtiff's decoding of the TIFF.
#include "support/magick.h"
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace {

const std::string kTool = QUORILAN_CONVERT;
const std::string kTiff2Pdf = QUORILAN_TIFF2PDF;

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
    // Alone, and as the second page of a PDF of several inputs (a PNG before it): stored or
    // drawn alike.
    const std::string png = m_dir + "/before.png";
    ASSERT_EQ(inspect::run("convert -size 40x30 xc:'#30a050' " + inspect::shellQuote(png)), 0);
    for (const bool alone : {true, false}) {
        SCOPED_TRACE(alone ? "alone" : "after a PNG");
        const std::string pdf = m_dir + (alone ? "/out.pdf" : "/both.pdf");
        const int page = alone ? 1 : 2;
        std::string said;
        ASSERT_EQ(inspect::run(inspect::shellQuote(kTool) + " " + c.options + " -o " +
                                   inspect::shellQuote(pdf) + " " +
                                   (alone ? "" : inspect::shellQuote(png) + " ") +
                                   inspect::shellQuote(src),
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
        inspect::run("pdfinfo -f " + std::to_string(page) + " -l " + std::to_string(page) + " " +
                         inspect::shellQuote(pdf),
                     &info);
        EXPECT_NE(info.find(std::to_string(page) +
                            " size: " + (turned ? " 32 x 48 pts" : " 48 x 32 pts")),
                  std::string::npos)
            << info;
        if (c.cut) continue;
        std::uint32_t w = 0, h = 0;
        std::vector<std::uint8_t> rgba;
        ASSERT_TRUE(test_support::magickDecode(src, w, h, rgba));
        std::vector<std::uint8_t> rgb;
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            if (c.options == std::string("-g")) {
                const auto g = static_cast<std::uint8_t>(rgba[i + 1] * 0.59 + rgba[i] * 0.3 +
                                                         rgba[i + 2] * 0.11);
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
        const inspect::Raster shown = inspect::render(pdf, page, 144);
        // Lossy both ways (the CMYK and progressive pictures are decoded and deflated, the
        // others are the same JPEG data): a few levels at most.
        EXPECT_LE(inspect::maxDifference(shown, rgb, w, h), 6);
    }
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

// ---- JPEG-compressed TIFF pages of every layout ----------------------------------------------

struct LayoutCase {
    const char* name;
    // Writes the JPEG TIFF DST from the plain TIFF SRC (colour, or grey when `grey`); empty:
    // libtiff writes it from the page `libtiff` sets up.
    const char* command;
    bool grey = false;
    std::function<void(fixtures::Page&)> libtiff{};
    bool stored = true;   // one /DCTDecode stream in the PDF
    bool damaged = false; // coded data in a middle strip overwritten: decoded, with a warning
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

// Overwrites coded data in the middle of the middle strip with bytes that are never 0xFF, so
// that its markers stay whole and only decoding finds the damage.
void damageMiddleStrip(const std::string& path) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    const uint32_t middle = TIFFNumberOfStrips(t) / 2;
    const uint64_t at = TIFFGetStrileOffset(t, middle) + TIFFGetStrileByteCount(t, middle) / 2;
    TIFFClose(t);
    std::string damage;
    for (int i = 0; i < 32; ++i)
        damage += static_cast<char>(i * 37 % 255);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(damage.data(), static_cast<std::streamsize>(damage.size()));
}

class JpegTiffToPdf : public test_support::MagickFolderTest,
                      public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(JpegTiffToPdf, OneStreamWhateverTheLayout) {
    const LayoutCase& c = GetParam();
    // 300 x 200: neither side a whole number of 16-pixel blocks, so the last strip, the last
    // tiles and the right edge hold part blocks.
    fixtures::Page page;
    page.width = 300;
    page.height = 200;
    page.samplesPerPixel = c.grey ? 1 : 3;
    page.photometric = c.grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
    page.sample = [](uint32_t x, uint32_t y, uint32_t s) {
        return (x * 3 + y * 2 + s * 70 + (x / 9 + y / 7) % 2 * 40) % 256;
    };
    const std::string plain = m_dir + "/plain.tif", jpeg = m_dir + "/jpeg.tif";
    if (c.libtiff) {
        page.compression = COMPRESSION_JPEG;
        c.libtiff(page);
        fixtures::writeTiff(jpeg, {page});
    } else {
        fixtures::writeTiff(plain, {page});
        std::string command = c.command;
        command.replace(command.find("SRC"), 3, inspect::shellQuote(plain));
        command.replace(command.find("DST"), 3, inspect::shellQuote(jpeg));
        ASSERT_EQ(inspect::run(command), 0) << command;
    }
    if (c.damaged) damageMiddleStrip(jpeg);
    if (HasFailure()) return;

    const std::string pdf = m_dir + "/out.pdf";
    std::string said;
    ASSERT_EQ(inspect::run(inspect::shellQuote(kTiff2Pdf) + " " + inspect::shellQuote(jpeg) + " " +
                               inspect::shellQuote(pdf),
                           &said),
              0)
        << said;
    EXPECT_EQ(said.find("warning") != std::string::npos, c.damaged) << said;
    std::string report;
    EXPECT_TRUE(inspect::qpdfCheck(pdf, &report)) << report;
    const std::string written = inspect::readFile(pdf);
    EXPECT_EQ(written.find("/DCTDecode") != std::string::npos, c.stored);
    if (c.damaged) return;

    // libtiff decodes each strip or tile alone; a PDF reader decodes the page's one stream,
    // the same coefficients through the same transform (mupdf uses libjpeg as libtiff does):
    // the same samples, except where chroma sampled at half the rate is interpolated across a
    // piece's edge, which libtiff sees as the picture's edge. Those rows and columns, and the
    // page's last, are held to a looser bound. poppler decodes the image stream with a
    // transform of its own, which rounds otherwise: a few levels throughout.
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> want = fixtures::referenceRgb(jpeg, 0, w, h);
    ASSERT_EQ(size_t{w} * h * 3, want.size());
    uint32_t pieceW = w, pieceH = h;
    uint16_t subH = 1, subV = 1, photometric = 0;
    {
        TIFF* t = TIFFOpen(jpeg.c_str(), "r");
        ASSERT_NE(t, nullptr);
        if (!TIFFGetField(t, TIFFTAG_TILEWIDTH, &pieceW) ||
            !TIFFGetField(t, TIFFTAG_TILELENGTH, &pieceH))
            TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &pieceH);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
        if (photometric == PHOTOMETRIC_YCBCR)
            TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &subH, &subV);
        TIFFClose(t);
    }
    auto atEdge = [&](uint32_t at, uint32_t piece, uint32_t side, uint16_t sub) {
        return sub > 1 && (at % piece == 0 || at % piece == piece - 1 || at + 1 == side);
    };
    const inspect::Raster shown = inspect::render(pdf, 1, 72);
    ASSERT_EQ(shown.width, w);
    ASSERT_EQ(shown.height, h);
    int inside = 0, edges = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (size_t k = 0; k < 3; ++k) {
                const size_t i = (size_t{y} * w + x) * 3 + k;
                const int d = std::abs(int{shown.rgb[i]} - int{want[i]});
                int& worst =
                    atEdge(x, pieceW, w, subH) || atEdge(y, pieceH, h, subV) ? edges : inside;
                worst = std::max(worst, d);
            }
    EXPECT_LE(inside, 2);
    EXPECT_LE(edges, 96);
    const inspect::Raster libtiff{w, h, want};
    EXPECT_GE(inspect::psnr(shown, libtiff), 36);
    EXPECT_GE(inspect::psnr(inspect::popplerImage(pdf, 1), libtiff), 36);
}

void ycbcr444(fixtures::Page& p) {
    p.photometric = PHOTOMETRIC_YCBCR;
    p.ycbcrSubsampling = 1;
    p.rowsPerStrip = 8;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, JpegTiffToPdf,
    ::testing::Values(
        LayoutCase{"one_strip", "tiffcp -c jpeg:90 -r 208 SRC DST"},
        LayoutCase{"strips_16_ycbcr420", "tiffcp -c jpeg:90 -r 16 SRC DST"},
        LayoutCase{"strips_64_ycbcr420", "tiffcp -c jpeg:90 -r 64 SRC DST"},
        LayoutCase{"strips_8_rgb", "tiffcp -c jpeg:r:90 -r 8 SRC DST"},
        LayoutCase{"strips_8_grey", "tiffcp -c jpeg:90 -r 8 SRC DST", true},
        LayoutCase{"magick_rgb", "convert SRC -compress jpeg -quality 90 DST"},
        LayoutCase{"magick_grey", "convert SRC -compress jpeg -quality 90 DST", true},
        LayoutCase{"tiles_256", "tiffcp -c jpeg:90 -t -w 256 -l 256 SRC DST"},
        LayoutCase{"tiles_64", "tiffcp -c jpeg:90 -t -w 64 -l 64 SRC DST", true},
        LayoutCase{"tiles_one_column", "tiffcp -c jpeg:90 -t -w 304 -l 48 SRC DST"},
        LayoutCase{"libtiff_ycbcr444_strips_8", "", false, ycbcr444},
        LayoutCase{"libtiff_grey_strips_24", "", true,
                   [](fixtures::Page& p) { p.rowsPerStrip = 24; }},
        LayoutCase{"libtiff_rgb_strips_40", "", false,
                   [](fixtures::Page& p) { p.rowsPerStrip = 40; }},
        LayoutCase{
            "damaged_middle_strip", "tiffcp -c jpeg:90 -r 16 SRC DST", false, {}, false, true}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
