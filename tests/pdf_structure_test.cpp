// The bytes of the document frame: object numbering, cross-reference offsets, trailer, page
// tree, media boxes, content streams, Length objects, Info texts and image dictionaries.
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>

using fixtures::Page;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Gives the tests a directory of their own and one way to convert, check and parse. Tests that
// need other options or another entry point call the library themselves and use only the
// directory.
class Converted : public ::testing::Test {
  protected:
    void SetUp() override { dir = fixtures::makeTempDir(); }
    void TearDown() override { fs::remove_all(dir); }

    // Converts the pages and parses the result; creationDate fixed unless given. The frame is
    // the one the nine-argument entry writes, without predictors and with grey pages indexed;
    // predictors and DeviceGray pages are tested on their own below.
    inspect::PdfFile convert(const std::vector<Page>& pages, const char* creationDate = "today",
                             const char* title = "", bool predictors = false) {
        // The names are the same on each call, so a later conversion in one test overwrites the
        // earlier one. Some tests open out.pdf again afterwards and rely on this name.
        const std::string tif = dir + "/in.tif", pdf = dir + "/out.pdf";
        fixtures::writeTiff(tif, pages);
        tiff_to_pdf::Options options;
        // These switches are turned off so that the expected texts below can be exact. Any one of
        // them left on could add objects or change dictionaries, and object numbers are compared
        // literally.
        options.predictors = predictors;
        options.compactGrey = false;
        options.colourProfiles = false;
        options.exactPageSize = false;
        options.xmpMetadata = false;
        options.title = title;
        // A null pointer leaves the option at its default instead of setting it to an empty text.
        if (creationDate != nullptr) options.creationDate = creationDate;
        const tiff_to_pdf::Result result = tiff_to_pdf::convert(tif, pdf, options);
        // EXPECT and not ASSERT, because a fatal assertion cannot return from a function that has
        // a result. After a failed conversion parse() still runs, so read the first message of a
        // failing test.
        EXPECT_EQ(tiff_to_pdf::legacyResult(result.code), 1) << result.message;
        std::string report;
        // Each test that goes through convert() has its file's structure checked by qpdf as well,
        // whatever else it looks at.
        EXPECT_TRUE(inspect::qpdfCheck(pdf, &report)) << report;
        return inspect::parse(pdf);
    }

    std::string dir;
};

// An LZW page with the remaining fields at the fixture's defaults, which are RGB with 8 bits. The
// converter writes such a page as a Flate stream.
Page page(uint32_t w, uint32_t h, float xres, float yres) {
    Page p;
    p.width = w;
    p.height = h;
    p.xResolution = xres;
    p.yResolution = yres;
    p.compression = COMPRESSION_LZW;
    return p;
}

TEST_F(Converted, OnePageFrame) {
    // 1001 pixels at 96 dpi are 750.75 points, which makes the different rounding of width and
    // height visible.
    const auto pdf = convert({page(1001, 1001, 96, 96)});
    EXPECT_EQ(pdf.bytes.substr(0, 10), "%PDF-1.2z\r");
    EXPECT_EQ(pdf.bytes.substr(pdf.bytes.size() - 6), "%%EOF\r");
    // Three objects for the document and five for the one page.
    ASSERT_EQ(pdf.offsets.size(), 8u);
    // The header "%PDF-1.2z\r" is 10 bytes long, and the first object follows it directly.
    EXPECT_EQ(pdf.offsets[0], 10u);
    // Goes to each offset of the table and expects that very object's header there. The 7 is the
    // length of " 0 obj\r", to which the digits of the number are added.
    for (size_t k = 1; k <= 8; ++k)
        EXPECT_EQ(pdf.bytes.compare(pdf.offsets[k - 1], std::to_string(k).size() + 7,
                                    std::to_string(k) + " 0 obj\r"),
                  0)
            << "object " << k;
    // Nine entries for eight objects, since the table counts the free entry 0. The trailer's /Size
    // is the same number.
    EXPECT_NE(pdf.bytes.find("xref\r0 9\r0000000000 65535 f \r0000000010 00000 n \r"),
              std::string::npos);
    EXPECT_EQ(pdf.trailer, "trailer\r<<\r/Size 9\r/Root 2 0 R\r/Info 1 0 R\r>>\r");

    EXPECT_EQ(pdf.object(2), "2 0 obj\r<<\r/Type /Catalog\r/Pages 3 0 R\r>>\rendobj\r");
    // The box of the page tree is empty, so the size that counts is the one each page states for
    // itself.
    EXPECT_EQ(
        pdf.object(3),
        "3 0 obj\r<<\r/Type /Pages\r/Kids [4 0 R ]\r/Count 1\r/MediaBox [0 0 0 0]\r>>\rendobj\r");
    // The page is 750.75 points both ways: the width is cut to 750 and the height rounded to 751.
    // The content stream below must scale the image by the same pair, or it would not fill the
    // page.
    EXPECT_EQ(pdf.object(4), "4 0 obj\r<<\r/Type /Page\r/Parent 3 0 R\r/MediaBox [0 0 750 751]\r"
                             "/Resources\r<<\r/XObject << /Im0 7 0 R >>\r/ProcSet 6 0 R \r>>\r"
                             "/Contents [5 0 R]\r>>\rendobj\r");
    // The length 30 is 2 for "q\r", 19 for the matrix line, 8 for "/Im0 Do\r" and 1 for "Q". The
    // \r before "endstream" is not part of it.
    EXPECT_EQ(pdf.object(5), "5 0 obj\r<<\r/Length 30\r>>\rstream\r\nq\r750 0 0 751 0 0 cm\r"
                             "/Im0 Do\rQ\rendstream\rendobj\r");
    EXPECT_EQ(pdf.object(6), "6 0 obj\r[ /PDF /ImageC ]\rendobj\r");

    const std::string image = pdf.object(7);
    // Compares everything up to and including "stream\r\n", 8 characters, and leaves the
    // compressed bytes out, as they depend on the zlib in use.
    EXPECT_EQ(image.substr(0, image.find("stream\r\n") + 8),
              "7 0 obj\r<<\r/Type /XObject\r/Subtype /Image\r/Name /Im0\r/Filter /FlateDecode\r"
              "/ColorSpace /DeviceRGB\r/Width 1001\r/Height 1001\r/BitsPerComponent 8\r"
              "/Length 8 0 R\r>>\rstream\r\n");
    const std::string data = pdf.streamData(7);
    // /Length refers to object 8, which holds the size of the data as a plain number. Being a
    // separate object behind the image, it can be written once the size is known.
    EXPECT_EQ(pdf.object(8), "8 0 obj\r" + std::to_string(data.size()) + "\rendobj\r");
    // Three bytes for each of 1001 * 1001 pixels: rows carry no padding.
    EXPECT_EQ(inspect::inflate(data).size(), 1001u * 1001u * 3u);
}

// With p counted from 0, the page is object 4 + 5p, its contents 5 + 5p, its image 7 + 5p and the
// image's length 8 + 5p. The third page is therefore 14 and its image 17, and three pages end at
// 18.
TEST_F(Converted, ThreePagesNumbering) {
    const auto pdf = convert({page(20, 10, 72, 72), page(30, 10, 72, 72), page(40, 10, 72, 72)});
    ASSERT_EQ(pdf.offsets.size(), 18u);
    for (size_t k = 1; k <= 18; ++k)
        EXPECT_EQ(pdf.bytes.compare(pdf.offsets[k - 1], std::to_string(k).size() + 7,
                                    std::to_string(k) + " 0 obj\r"),
                  0);
    EXPECT_NE(pdf.object(3).find("/Kids [4 0 R 9 0 R 14 0 R ]\r/Count 3\r"), std::string::npos);
    EXPECT_NE(pdf.trailer.find("/Size 19\r"), std::string::npos);
    // The name /Im0, /Im1 or /Im2 has to agree in the page's resources, its content stream and the
    // image's own /Name. The length object must hold the size of its own page's stream.
    for (int p = 0; p < 3; ++p) {
        const std::string name = "/Im" + std::to_string(p);
        EXPECT_NE(pdf.object(4 + 5 * p).find(name + " " + std::to_string(7 + 5 * p) + " 0 R"),
                  std::string::npos);
        EXPECT_NE(pdf.object(5 + 5 * p).find(name + " Do\r"), std::string::npos);
        EXPECT_NE(pdf.object(7 + 5 * p).find("/Name " + name + "\r"), std::string::npos);
        EXPECT_NE(pdf.object(7 + 5 * p).find("/Length " + std::to_string(8 + 5 * p) + " 0 R\r"),
                  std::string::npos);
        EXPECT_EQ(pdf.object(8 + 5 * p), std::to_string(8 + 5 * p) + " 0 obj\r" +
                                             std::to_string(pdf.streamData(7 + 5 * p).size()) +
                                             "\rendobj\r");
    }
}

// A page's size in pixels, its resolution, and the media box text expected from them.
struct MediaBoxCase {
    const char* name;
    uint32_t w, h;
    float xres, yres;
    const char* box;
};

void PrintTo(const MediaBoxCase& c, std::ostream* os) {
    *os << c.name;
}

// Converted is already a gtest fixture, so the parameter comes in through WithParamInterface.
// TestWithParam would bring in a second Test base.
class MediaBox : public Converted, public ::testing::WithParamInterface<MediaBoxCase> {};

TEST_P(MediaBox, FromPixelsAndResolution) {
    const auto& c = GetParam();
    const auto pdf = convert({page(c.w, c.h, c.xres, c.yres)});
    EXPECT_NE(pdf.object(4).find(std::string("/MediaBox ") + c.box + "\r"), std::string::npos)
        << pdf.object(4);
}

// Points are pixels * 72 / resolution. The fax page is 1728 * 72 / 204 = 609.88 wide, cut to 609,
// and 2200 * 72 / 196 = 808.16 high, rounded to 808. A resolution of 0 counts as 200 dpi: 1700 *
// 72 / 200 = 612.
INSTANTIATE_TEST_SUITE_P(
    Pages, MediaBox,
    ::testing::Values(MediaBoxCase{"fax", 1728, 2200, 204, 196, "[0 0 609 808]"},
                      MediaBoxCase{"width_truncated_height_rounded", 1001, 1001, 96, 96,
                                   "[0 0 750 751]"},
                      MediaBoxCase{"no_resolution_is_200dpi", 1700, 2200, 0, 0, "[0 0 612 792]"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(Converted, InfoTexts) {
    const std::string tif = dir + "/in.tif", pdf = dir + "/out.pdf";
    fixtures::writeTiff(tif, {page(8, 8, 72, 72)});
    // The texts go in as creator, creation date, author, producer, title, subject and keywords.
    // All are plain strings, so a swapped pair would compile; the comparison below is what catches
    // it.
    ASSERT_EQ(TiffToPdf(tif.c_str(), pdf.c_str(), "Creator", "Friday, September 29, 2006",
                        "A (b) \\c", "", "Titel \xc3\xa4", "", "k"),
              1);
    const auto parsed = inspect::parse(pdf);
    const std::string info = parsed.object(1);
    // Empty texts still get their key, with (). The ASCII author is only escaped, while the title,
    // holding a character beyond ASCII, becomes UTF-16BE behind FE FF. The s suffix is needed
    // because that text contains zero bytes, at which a plain C string would end.
    EXPECT_EQ(info,
              "1 0 obj\r<<\r/Creator (Creator)\r/CreationDate (Friday, September 29, 2006)\r"
              "/Author (A \\(b\\) \\\\c)\r/Producer ()\r/Title (\xfe\xff\0T\0i\0t\0e\0l\0 \0\xe4)\r"
              "/Subject ()\r/Keywords (k)\r>>\rendobj\r"s);
    std::string report;
    EXPECT_TRUE(inspect::qpdfCheck(pdf, &report)) << report;
    std::string shown;
    // An independent reader has to get the original texts back, which shows that the escapes and
    // the UTF-16 are right and not merely as expected here.
    inspect::run("pdfinfo " + inspect::shellQuote(pdf), &shown);
    EXPECT_NE(shown.find("Title:           Titel \xc3\xa4\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Author:          A (b) \\c\n"), std::string::npos) << shown;

    // Without a date: today's, in English.
    ASSERT_EQ(TiffToPdf(tif.c_str(), pdf.c_str(), "", nullptr, "", "", "", "", ""), 1);
    // Checks the form and not the day, so that it holds on any date: an English weekday, a month
    // name, a two-digit day and a four-digit year.
    EXPECT_TRUE(
        std::regex_search(inspect::parse(pdf).object(1),
                          std::regex("/CreationDate \\((Monday|Tuesday|Wednesday|Thursday|Friday|"
                                     "Saturday|Sunday), [A-Z][a-z]+ [0-9]{2}, [0-9]{4}\\)\r")));
}

// Each text of the options entry lands under its own key, the creation date as given.
TEST_F(Converted, OptionsTextsFillTheInfoDictionary) {
    const std::string tif = dir + "/in.tif", pdf = dir + "/out.pdf";
    fixtures::writeTiff(tif, {page(8, 8, 72, 72)});
    tiff_to_pdf::Options options;
    // Each text is a different letter, so one that lands under the wrong key cannot go unnoticed.
    options.title = "T";
    options.author = "A";
    options.subject = "S";
    options.keywords = "K";
    options.creator = "C";
    options.producer = "P";
    options.creationDate = "D";
    const tiff_to_pdf::Result result = tiff_to_pdf::convert(tif, pdf, options);
    ASSERT_TRUE(result.written()) << result.message;
    EXPECT_EQ(inspect::parse(pdf).object(1),
              "1 0 obj\r<<\r/Creator (C)\r/CreationDate (D)\r/Author (A)\r/Producer (P)\r"
              "/Title (T)\r/Subject (S)\r/Keywords (K)\r>>\rendobj\r");
}

// Image dictionaries and the bytes their streams carry, for the page kinds that keep the
// dictionary and stream layout the converter has always written.
struct ImageCase {
    const char* name;
    Page page;
    std::vector<std::string> dictionaryLines; // each must appear in the image dictionary
    // The text after the object header, with its closing \r; the test adds the header and "endobj"
    // around it.
    const char* procSet;
    // Left empty where the stream is not compared, as with the fax pages, whose data is not Flate.
    std::string decodedStream; // when set: the stream's bytes after inflating
};

void PrintTo(const ImageCase& c, std::ostream* os) {
    *os << c.name;
}

// A page of one sample per pixel. It serves palette pages too, once the caller adds a colour map.
Page grayPage(uint16_t bps, uint16_t photometric, uint16_t compression, uint32_t w, uint32_t h) {
    Page p;
    p.width = w;
    p.height = h;
    p.bitsPerSample = bps;
    p.samplesPerPixel = 1;
    p.photometric = photometric;
    p.compression = compression;
    return p;
}

Page faxPage(uint16_t compression, uint32_t w, uint32_t h) {
    Page p = grayPage(1, PHOTOMETRIC_MINISWHITE, compression, w, h);
    // One pixel in five is set, along diagonals, so that neighbouring rows differ and the fax
    // coder has something to code. With min-is-white, 1 is black.
    p.sample = [](uint32_t x, uint32_t y, uint32_t) { return (x + y) % 5 == 0 ? 1u : 0u; };
    return p;
}

std::vector<ImageCase> imageCases() {
    std::vector<ImageCase> c;
    // Group 4 data keeps its fax filter. /K -1 announces pure two-dimensional coding, and the
    // filter needs the width and height, which it cannot take from the data.
    c.push_back({"g4",
                 faxPage(COMPRESSION_CCITTFAX4, 1728, 2200),
                 {"/Filter /CCITTFaxDecode\r/DecodeParms << /K -1 /Columns 1728 /Rows 2200 >>\r",
                  "/ColorSpace /DeviceGray\r", "/BitsPerComponent 1\r"},
                 "[ /PDF /ImageB ]\r",
                 {}});
    Page g3 = faxPage(COMPRESSION_CCITTFAX3, 64, 8);
    c.push_back(
        {"g3_1d", g3, {"/DecodeParms << /K 0 /Columns 64 /Rows 8 >>\r"}, "[ /PDF /ImageB ]\r", {}});
    // This one option bit is the whole difference between /K 0 and /K 1. The first case was given
    // its own copy of the page, so changing g3 here does not reach back to it.
    g3.group3Options = GROUP3OPT_2DENCODING;
    c.push_back(
        {"g3_2d", g3, {"/DecodeParms << /K 1 /Columns 64 /Rows 8 >>\r"}, "[ /PDF /ImageB ]\r", {}});
    Page gfs = faxPage(COMPRESSION_CCITTFAX4, 64, 8);
    // The software tag alone changes the outcome: compared with g4, the page is decoded to 8-bit
    // grey and compressed with Flate. The procedure set still says ImageB.
    gfs.software = "Oi/GFS, writer v00.06.02";
    c.push_back({"g4_from_gfs_is_decoded",
                 gfs,
                 {"/Filter /FlateDecode\r", "/ColorSpace /DeviceGray\r", "/BitsPerComponent 8\r"},
                 "[ /PDF /ImageB ]\r",
                 {}});
    Page pal = grayPage(8, PHOTOMETRIC_PALETTE, COMPRESSION_NONE, 4, 1);
    pal.colormap = fixtures::rainbowColormap(8);
    pal.colormap[0] = 255; // all values below 256: 8-bit map, divisor 256
    // Keeps the map's size and sets each value to 128; the next statement makes the red of entry 0
    // differ. The dictionary then shows the scaling, 255 as FE and 128 as 80, and shows that red
    // comes first.
    std::fill(pal.colormap.begin(), pal.colormap.end(), uint16_t{128});
    pal.colormap[0] = 255;
    // The indexes are 0, 60, 120 and 180, or 00 3c 78 b4, and they must come through without being
    // looked up in the palette. The expected stream has one more byte after them.
    pal.sample = [](uint32_t x, uint32_t, uint32_t) { return x * 60; };
    c.push_back({"palette8_keeps_indexes",
                 pal,
                 {"/ColorSpace [ /Indexed /DeviceRGB 255 <\r\nFE8080 808080 808080 808080 808080 "
                  "808080 808080 808080 \r\n"},
                 "[ /PDF /ImageI ]\r",
                 "\x00\x3c\x78\xb4\x0b"s});
    Page grey = grayPage(8, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 4, 1);
    // Gives 0, 80, 160 and 240, or 00 50 a0 f0. The palette is a ramp in which entry n is the grey
    // n, so the samples can serve as indexes unchanged. Its text holds eight entries to a line,
    // and the expected pieces are the first line and the last.
    grey.sample = [](uint32_t x, uint32_t, uint32_t) { return x * 80; };
    c.push_back({"gray8_indexed_ramp",
                 grey,
                 {"/ColorSpace [ /Indexed /DeviceRGB 255 <\r\n000000 010101 020202 030303 040404 "
                  "050505 060606 070707 \r\n",
                  "F8F8F8 F9F9F9 FAFAFA FBFBFB FCFCFC FDFDFD FEFEFE FFFFFF \r\n> ]\r\n",
                  "/BitsPerComponent 8\r"},
                 "[ /PDF /ImageI ]\r",
                 "\x00\x50\xa0\xf0"s});
    // Four grey levels spread over 0 to 255 in steps of 85: 00, 55, AA, FF. The samples stay
    // packed at 2 bits.
    Page g2 = grayPage(2, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 4, 1);
    c.push_back({"gray2_palette_text",
                 g2,
                 {"/ColorSpace [ /Indexed /DeviceRGB 3 <\r\n000000 555555 AAAAAA FFFFFF > ]\r\n",
                  "/BitsPerComponent 2\r"},
                 "[ /PDF /ImageI ]\r",
                 {}});
    Page g4bit = grayPage(4, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, 4, 1);
    c.push_back({"gray4_packbits",
                 g4bit,
                 {"/BitsPerComponent 4\r", "/Indexed /DeviceRGB 15 <"},
                 "[ /PDF /ImageI ]\r",
                 {}});
    Page black = grayPage(1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 3, 2);
    // A checkerboard, so both values occur in each row. Bits are widened to bytes, 0 to 00 and 1
    // to ff: the rows are 00 ff 00 and ff 00 ff, and the expected stream has one ff after them.
    black.sample = [](uint32_t x, uint32_t y, uint32_t) { return (x + y) % 2; };
    c.push_back({"bilevel_min_is_black_bytes",
                 black,
                 {"/ColorSpace /DeviceGray\r", "/BitsPerComponent 8\r"},
                 "[ /PDF /ImageI ]\r",
                 "\x00\xff\x00\xff\x00\xff\xff"s});
    Page white = grayPage(1, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE, 10, 1);
    white.sample = [](uint32_t x, uint32_t, uint32_t) {
        // Reads a bit pattern from the left: 0xB040 starts 1011 0000 01. With min-is-white a 1 is
        // black, so the bytes begin 00 ff 00 00 and the tenth is 00 again; one further 00 ends the
        // expected stream.
        return static_cast<uint32_t>((0xB040u >> (15 - x)) & 1);
    };
    c.push_back({"bilevel_min_is_white_bytes",
                 white,
                 {"/ColorSpace /DeviceGray\r"},
                 "[ /PDF /ImageI ]\r",
                 "\x00\xff\x00\x00\xff\xff\xff\xff\xff\x00\x00"s});
    Page rgb2;
    rgb2.width = rgb2.height = 2;
    // Makes each sample tell its place. Pixel (1, 1) is 110, 111, 112, or 6e 6f 70, so swapped
    // rows, columns or channels would show. Three more bytes follow the four pixels in the
    // expected stream.
    rgb2.sample = [](uint32_t x, uint32_t y, uint32_t s) { return x * 100 + y * 10 + s; };
    c.push_back({"rgb8_expanded_bytes",
                 rgb2,
                 {"/ColorSpace /DeviceRGB\r"},
                 "[ /PDF /ImageC ]\r",
                 "\x00\x01\x02\x64\x65\x66\x0a\x0b\x0c\x6e\x6f\x70\x0b\x0b\x0b"s});
    return c;
}

class ImageObject : public Converted, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageObject, DictionaryAndStream) {
    const auto& c = GetParam();
    const auto pdf = convert({c.page});
    const std::string image = pdf.object(7);
    // Cuts the object off before its data, so that a line cannot be found by chance among the
    // image bytes.
    const std::string dict = image.substr(0, image.find("stream\r\n"));
    for (const auto& line : c.dictionaryLines)
        EXPECT_NE(dict.find(line), std::string::npos) << line << "\nin\n" << dict;
    EXPECT_EQ(pdf.object(6), "6 0 obj\r"s + c.procSet + "endobj\r");
    // An empty expectation means the case checks the dictionary alone. Inflating would make no
    // sense for fax data.
    if (!c.decodedStream.empty()) {
        EXPECT_EQ(inspect::inflate(pdf.streamData(7)), c.decodedStream);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImageObject, ::testing::ValuesIn(imageCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// Flate pages of whole-byte samples carry PNG predictors where a sample of their rows says
// they shrink the stream: smooth pictures do, noise does not. qpdf, which applies predictors
// itself, must give back the page's samples either way, and the nine-argument entry never
// writes them.
TEST_F(Converted, PredictorsWhereTheyShrinkThePage) {
    struct Case {
        const char* name;
        uint16_t bps, spp, photometric;
        // Chooses the picture and is also the expected answer: smooth pages must carry predictors
        // and noise must not.
        bool smooth;
    } cases[] = {
        {"smooth_rgb8", 8, 3, PHOTOMETRIC_RGB, true},
        {"smooth_grey8", 8, 1, PHOTOMETRIC_MINISBLACK, true},
        {"noise_rgb8", 8, 3, PHOTOMETRIC_RGB, false},
    };
    for (const Case& c : cases) {
        Page p = page(300, 200, 72, 72);
        p.bitsPerSample = c.bps;
        p.samplesPerPixel = c.spp;
        p.photometric = c.photometric;
        // The largest value a sample can have, 255 for 8 bits. The formulas below wrap at top + 1.
        const uint32_t top = (1u << c.bps) - 1;
        p.sample = [&c, top](uint32_t x, uint32_t y, uint32_t s) -> uint32_t {
            // A curved surface: no row repeats another, but neighbours differ little.
            if (c.smooth) return (x * x / 9 + y * y / 7 + x * y / 11 + s * 40) % (top + 1);
            // A hash of the position, so the noise is the same on every run. A random source could
            // now and then give a page on which the converter decides otherwise.
            uint32_t v = (x * 2654435761u) ^ (y * 40503u + s * 977u);
            v ^= v >> 13;
            return (v * 2246822519u >> 8) % (top + 1);
        };
        const auto pdf = convert({p}, "today", "", /*predictors=*/true);
        const std::string image = pdf.object(7);
        // The parameters must describe the page exactly: components, bits and width in pixels. A
        // wrong value would make a reader undo the predictor with the wrong distance between
        // samples.
        const bool predicted =
            image.find("/DecodeParms << /Predictor 15 /Colors " + std::to_string(c.spp) +
                       " /BitsPerComponent " + std::to_string(c.bps) + " /Columns 300 >>") !=
            std::string::npos;
        EXPECT_EQ(predicted, c.smooth) << c.name;
        // The search above could also miss because the parameters were different ones. This one
        // makes sure that noise has no /DecodeParms at all.
        EXPECT_EQ(image.find("/DecodeParms") != std::string::npos, c.smooth) << c.name;

        // The samples as stored, in the PDF's byte order (16-bit samples big-endian).
        std::string want;
        for (uint32_t y = 0; y < p.height; ++y)
            for (uint32_t x = 0; x < p.width; ++x)
                for (uint32_t k = 0; k < c.spp; ++k) {
                    const uint32_t v = p.sample(x, y, k);
                    if (c.bps == 16) want += static_cast<char>(v >> 8);
                    want += static_cast<char>(v & 0xFF);
                }
        // Object 7 is the first page's image. qpdf removes both Flate and the predictor, so what
        // it prints must equal the samples given to the TIFF.
        std::string got;
        ASSERT_EQ(inspect::run("qpdf --show-object=7 --filtered-stream-data " +
                                   inspect::shellQuote(dir + "/out.pdf"),
                               &got),
                  0)
            << c.name;
        // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both strings on
        // failure, up to 180000 bytes each.
        EXPECT_TRUE(got == want) << c.name << ": qpdf decodes " << got.size() << " bytes";
    }
    Page smooth = page(300, 200, 72, 72);
    // A smooth picture with predictors left to the entry's own settings: if it ever wrote them, it
    // would be on a page like this.
    smooth.sample = [](uint32_t x, uint32_t y, uint32_t s) { return (x + y + s * 40) % 256; };
    fixtures::writeTiff(dir + "/nine.tif", {smooth});
    ASSERT_EQ(TiffToPdf((dir + "/nine.tif").c_str(), (dir + "/nine.pdf").c_str(), "", nullptr, "",
                        "", "", "", ""),
              1);
    EXPECT_EQ(inspect::readFile(dir + "/nine.pdf").find("/DecodeParms"), std::string::npos);
}

// A JPEG-compressed page that stores one whole JPEG stream goes in as that stream
// (/DCTDecode): qpdf's JPEG decoder must give libtiff's decoding of the page back exactly. A
// stream cut short is decoded instead, with a warning; the nine-argument entry decodes always.
TEST_F(Converted, StoredJpegGoesInAsItIs) {
    struct Case {
        uint16_t spp;
        const char* compression; // tiffcp's: YCbCr by default, ":r" keeps RGB
    } cases[] = {{3, "jpeg:90"}, {3, "jpeg:r:90"}, {1, "jpeg:90"}};
    for (const Case& c : cases) {
        const uint16_t spp = c.spp;
        SCOPED_TRACE(c.compression);
        Page p = page(64, 48, 72, 72);
        // Written uncompressed first; tiffcp does the JPEG coding below.
        p.compression = COMPRESSION_NONE;
        p.samplesPerPixel = spp;
        p.photometric = spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
        p.sample = [](uint32_t x, uint32_t y, uint32_t s) {
            return (x * 3 + y * 5 + s * 60) % 256;
        };
        const std::string plain = dir + "/plain.tif", jpeg = dir + "/jpeg.tif";
        fixtures::writeTiff(plain, {p});
        // The page has 48 rows and -r 48 puts them all in one strip, so the file holds a single
        // JPEG stream for the page. With more strips there would be no one stream to pass on.
        ASSERT_EQ(inspect::run("tiffcp -c "s + c.compression + " -r 48 " +
                               inspect::shellQuote(plain) + " " + inspect::shellQuote(jpeg)),
                  0);
        const std::string pdf = dir + "/out.pdf";
        tiff_to_pdf::Result result = tiff_to_pdf::convert(jpeg, pdf, {});
        ASSERT_TRUE(result.written()) << result.message;
        EXPECT_TRUE(result.warnings.empty());
        EXPECT_TRUE(inspect::qpdfCheck(pdf));
        const std::string image = inspect::parse(pdf).object(7);
        EXPECT_NE(image.find("/Filter /DCTDecode\r"), std::string::npos) << spp;
        uint32_t w = 0, h = 0;
        // The reference has three bytes a pixel even for a grey page, which is why it is indexed
        // with i * 3 below while qpdf's output uses i * spp.
        const std::vector<uint8_t> want = fixtures::referenceRgb(jpeg, 0, w, h);
        // qpdf decodes what it knows, which is not /ColorTransform: the stream itself, for
        // YCbCr and grey.
        const bool rgb = std::string(c.compression).find(":r") != std::string::npos;
        std::string decoded;
        if (!rgb) {
            ASSERT_EQ(
                inspect::run("qpdf --show-object=7 --filtered-stream-data --decode-level=all " +
                                 inspect::shellQuote(pdf),
                             &decoded),
                0);
            // 64 * 48 * 3 = 9216 bytes for colour and 3072 for grey. The size must be certain
            // before the loop reads by index.
            ASSERT_EQ(decoded.size(), size_t{w} * h * spp) << spp;
            int worst = 0;
            for (size_t i = 0; i < size_t{w} * h; ++i)
                for (uint16_t k = 0; k < spp; ++k)
                    worst =
                        std::max(worst, std::abs(int(static_cast<uint8_t>(decoded[i * spp + k])) -
                                                 int(want[i * 3 + k])));
            // Two decoders may round differently by one step, and no more than that is allowed.
            // The cast to uint8_t matters, since plain char can be signed.
            EXPECT_LE(worst, 1) << spp;
        }
        // mupdf, which reads /ColorTransform, shows the page as libtiff decodes it.
        const inspect::Raster shown = inspect::render(pdf, 1, 72);
        // The limit is a little wider than for qpdf, as a second decoder and the drawing of the
        // page both come in between.
        EXPECT_LE(inspect::maxDifference(shown, want, w, h), 2) << spp;

        // The nine-argument entry writes what it always wrote: the page decoded.
        ASSERT_EQ(TiffToPdf(jpeg.c_str(), pdf.c_str(), "", nullptr, "", "", "", "", ""), 1);
        EXPECT_EQ(inspect::readFile(pdf).find("/DCTDecode"), std::string::npos);

        // The strip without its end marker, as a stream cut short: decoded, as far as it goes,
        // and said.
        uint64_t stripEnd = 0;
        {
            TIFF* t = TIFFOpen(jpeg.c_str(), "r");
            ASSERT_NE(t, nullptr);
            // The first byte after the only strip. The handle is closed at the end of the block,
            // before the file is changed underneath it.
            stripEnd = TIFFGetStrileOffset(t, 0) + TIFFGetStrileByteCount(t, 0);
            TIFFClose(t);
        }
        {
            // Opening for both reading and writing keeps the file's contents. With out alone the
            // TIFF would be emptied.
            std::fstream f(jpeg, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(stripEnd - 2));
            // A JPEG stream ends in a two-byte marker, and these zeros replace it. The length is
            // given because the bytes are zeros and would end a C string.
            f.write("\0\0", 2);
        }
        result = tiff_to_pdf::convert(jpeg, pdf, {});
        ASSERT_TRUE(result.written()) << result.message;
        EXPECT_EQ(inspect::readFile(pdf).find("/DCTDecode"), std::string::npos);
        // The page is still written, so the warning is the caller's only sign that the source was
        // damaged.
        EXPECT_FALSE(result.warnings.empty()) << spp;
    }
}

// The clean-decode check of stored JPEG pages is the converter's unless its caller says it
// wrote the file from streams it checked itself: damage inside the coded data then goes in as
// it is, trusted; a stream of another shape (its end marker gone) is decoded all the same.
TEST_F(Converted, StoredJpegCheckedByTheCallerIsNotDecodedAgain) {
    Page p = page(64, 48, 72, 72);
    p.compression = COMPRESSION_NONE;
    p.samplesPerPixel = 3;
    p.photometric = PHOTOMETRIC_RGB;
    p.sample = [](uint32_t x, uint32_t y, uint32_t s) { return (x * 3 + y * 5 + s * 60) % 256; };
    const std::string plain = dir + "/plain.tif", jpeg = dir + "/jpeg.tif", pdf = dir + "/out.pdf";
    fixtures::writeTiff(plain, {p});
    // One strip of 48 rows again, so that the page qualifies to go in as stored and only the check
    // decides.
    ASSERT_EQ(inspect::run("tiffcp -c jpeg:90 -r 48 " + inspect::shellQuote(plain) + " " +
                           inspect::shellQuote(jpeg)),
              0);
    uint64_t stripStart = 0, stripEnd = 0;
    {
        TIFF* t = TIFFOpen(jpeg.c_str(), "r");
        ASSERT_NE(t, nullptr);
        stripStart = TIFFGetStrileOffset(t, 0);
        stripEnd = stripStart + TIFFGetStrileByteCount(t, 0);
        TIFFClose(t);
    }
    // Replaces bytes in place without changing the file's size. The stream closes when the lambda
    // returns, so the change is on disk before the next conversion opens the TIFF.
    auto overwrite = [&](uint64_t at, const std::string& bytes) {
        std::fstream f(jpeg, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    // Coded data in the middle of the strip, never 0xFF, so the markers stay whole.
    std::string damage;
    for (int i = 0; i < 32; ++i)
        damage += static_cast<char>(i * 37 % 255);
    // The middle of the strip lies well behind the JPEG headers, so the stream keeps its outer
    // shape and only its picture data is bad.
    overwrite((stripStart + stripEnd) / 2, damage);

    tiff_to_pdf::Options checked;
    checked.storedJpegChecked = true;
    // Both runs read the same damaged file. The only difference is storedJpegChecked, so it alone
    // must decide whether the stream is passed on.
    struct Run {
        const char* name;
        tiff_to_pdf::Options options;
        bool stored;
    } runs[] = {{"converter_checks", {}, false}, {"caller_checked", checked, true}};
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        const tiff_to_pdf::Result result = tiff_to_pdf::convert(jpeg, pdf, r.options);
        ASSERT_TRUE(result.written()) << result.message;
        EXPECT_EQ(inspect::readFile(pdf).find("/DCTDecode") != std::string::npos, r.stored);
        // Warnings and storing exclude each other here: passed on as it is, the stream is not
        // decoded and nothing is noticed; decoded, the damage is reported.
        EXPECT_EQ(result.warnings.empty(), r.stored); // decoding says what was wrong
    }

    // Now the end marker goes too, on top of the earlier damage. The option waives the decoding
    // check but not the look at the stream's form, so the page must be decoded even with it set.
    overwrite(stripEnd - 2, std::string(2, '\0'));
    const tiff_to_pdf::Result result = tiff_to_pdf::convert(jpeg, pdf, checked);
    ASSERT_TRUE(result.written()) << result.message;
    EXPECT_EQ(inspect::readFile(pdf).find("/DCTDecode"), std::string::npos);
}

TEST_F(Converted, CmykOnLaterPage) {
    Page cmyk;
    cmyk.samplesPerPixel = 4;
    cmyk.photometric = PHOTOMETRIC_SEPARATED;
    const auto pdf = convert({page(8, 8, 72, 72), cmyk});
    // The second page's image is 7 + 5 = 12. A colour kind carried over from the RGB page before
    // it would show here.
    const std::string image = pdf.object(12);
    EXPECT_NE(image.find("/ColorSpace /DeviceCMYK\r"), std::string::npos);
    EXPECT_EQ(inspect::inflate(pdf.streamData(12)).size(), 16u * 12u * 4u);
}

TEST_F(Converted, DerivedPdfName) {
    for (const std::string name : {"scan.tif", "scan.tiff", "scan"}) {
        const std::string tif = dir + "/" + name;
        fixtures::writeTiff(tif, {page(8, 8, 72, 72)});
        // With no output name the PDF goes beside the TIFF. An extension .tif or .tiff is
        // replaced, and a name without one gets .pdf added.
        ASSERT_EQ(TiffToPdf(tif.c_str(), nullptr, "", nullptr, "", "", "", "", ""), 1);
        const std::string want = dir + (name == "scan" ? "/scan.pdf" : "/scan.pdf");
        EXPECT_TRUE(fs::exists(want)) << name;
        // The three names lead to the same PDF, so it must go before the next round, or the check
        // would find the old one.
        fs::remove(want);
    }
}

TEST_F(Converted, FaxPrePassLeavesNoTemporaryFile) {
    const std::string tmp = dir + "/tmp";
    fs::create_directory(tmp);
    // Any temporary file made through TMPDIR would land in a directory the test can inspect. It is
    // set before the conversion and removed again before the checks, so that later tests in the
    // process do not see it.
    setenv("TMPDIR", tmp.c_str(), 1);
    Page fax = faxPage(COMPRESSION_CCITTFAX4, 64, 40);
    // 40 rows in strips of 8 give five strips a page, so the fax data has to be joined into one
    // stream.
    fax.rowsPerStrip = 8;
    const auto pdf = convert({fax, fax});
    unsetenv("TMPDIR");
    EXPECT_NE(pdf.object(7).find("/Filter /CCITTFaxDecode\r"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
              3); // in, out, tmp
}

} // namespace

namespace {

// Overwrites bytes in the middle of the first strip of page `index`.
void damagePage(const std::string& path, tdir_t index) {
    uint64_t offset = 0, length = 0;
    {
        // The deleter closes the file on an early return from an ASSERT too. Such a return leaves
        // only this helper; the calling test goes on, with the failure recorded.
        std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(TIFFOpen(path.c_str(), "r"), &TIFFClose);
        ASSERT_TRUE(tif && TIFFSetDirectory(tif.get(), index));
        uint64_t* offsets = nullptr;
        uint64_t* counts = nullptr;
        ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_STRIPOFFSETS, &offsets) &&
                    TIFFGetField(tif.get(), TIFFTAG_STRIPBYTECOUNTS, &counts));
        // The arrays belong to libtiff and go away with the handle, so the two numbers are copied
        // out before the block ends and the file is opened for writing.
        offset = offsets[0];
        length = counts[0];
    }
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // A third of the way in, so the strip's beginning still decodes. The 64 bytes stay inside a
    // strip of 96 bytes or more; in a shorter one they would run into what follows.
    file.seekp(static_cast<std::streamoff>(offset + length / 3));
    const std::string junk(64, '\xFF');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    ASSERT_TRUE(file.good());
}

} // namespace

// Pages prepared ahead on helper threads give the very bytes and warnings the calling thread
// alone gives, whatever the number of threads: pages of every Flate route, large and small,
// predicted or not, and a damaged page that a helper meets and the calling thread writes again
// with its warning.
TEST_F(Converted, PagesPreparedAheadChangeNothing) {
    std::vector<Page> pages;
    auto add = [&](uint32_t w, uint32_t h, uint16_t bps, uint16_t spp, uint16_t photometric,
                   bool smooth) {
        Page p = page(w, h, 150, 150);
        p.bitsPerSample = bps;
        p.samplesPerPixel = spp;
        p.photometric = photometric;
        p.rowsPerStrip = 64;
        // A palette page needs its map, whose size depends on the bits per sample.
        if (photometric == PHOTOMETRIC_PALETTE) p.colormap = fixtures::rainbowColormap(bps);
        const uint32_t top = (1u << bps) - 1;
        // Captures by value because the page outlives this call: it is stored in the vector and
        // its samples are asked for when the TIFF is written.
        p.sample = [smooth, top](uint32_t x, uint32_t y, uint32_t s) -> uint32_t {
            if (smooth) return (x / 3 + y / 5 + s * 40) % (top + 1);
            uint32_t v = (x * 2654435761u) ^ (y * 40503u + s * 977u);
            v ^= v >> 13;
            return (v * 2246822519u >> 8) % (top + 1);
        };
        pages.push_back(p);
    };
    add(800, 600, 8, 3, PHOTOMETRIC_RGB, true);           // 1.4 MB, predicted
    add(800, 600, 8, 3, PHOTOMETRIC_RGB, true);           // damaged below
    add(1200, 1000, 8, 1, PHOTOMETRIC_MINISBLACK, false); // noise: no predictors
    add(120, 90, 8, 3, PHOTOMETRIC_RGB, true);            // too small to prepare
    add(1100, 1000, 8, 1, PHOTOMETRIC_PALETTE, true);
    add(800, 700, 16, 1, PHOTOMETRIC_MINISBLACK, true);
    add(900, 600, 8, 3, PHOTOMETRIC_RGB, false);
    const std::string tif = dir + "/in.tif";
    fixtures::writeTiff(tif, pages);
    // Directories count from 0, so this is the second page, the one the warning must call "page
    // 2:".
    damagePage(tif, 1);

    std::string alone;
    std::vector<std::string> aloneWarnings;
    // One thread has to come first, since its bytes and warnings are the reference for the runs
    // with 2 and 4.
    for (const unsigned threads : {1u, 2u, 4u}) {
        const std::string pdf = dir + "/out" + std::to_string(threads) + ".pdf";
        tiff_to_pdf::Options options;
        // Fixed because the date is part of the file. The default could differ from one run to the
        // next and make equal conversions look different.
        options.creationDate = "D:20261217120000";
        options.threads = threads;
        const tiff_to_pdf::Result result = tiff_to_pdf::convert(tif, pdf, options);
        ASSERT_EQ(tiff_to_pdf::legacyResult(result.code), 1) << result.message;
        const std::string bytes = inspect::readFile(pdf);
        if (threads == 1) {
            alone = bytes;
            aloneWarnings = result.warnings;
            std::string report;
            EXPECT_TRUE(inspect::qpdfCheck(pdf, &report)) << report;
            // Fatal, because the next line reads the first warning. It also proves that the damage
            // took effect, without which comparing warnings would show nothing.
            ASSERT_FALSE(result.warnings.empty());
            EXPECT_EQ(result.warnings[0].rfind("page 2:", 0), 0u) << result.warnings[0];
            EXPECT_NE(inspect::parse(pdf).object(7).find("/Predictor 15"), std::string::npos);
            continue;
        }
        // Compared as a truth value so that a failure does not print PDFs of megabytes.
        EXPECT_TRUE(bytes == alone) << threads << " threads: the PDF differs";
        EXPECT_EQ(result.warnings, aloneWarnings) << threads << " threads";
    }
}

// The caller follows a conversion through Options::progress, within a large page too, and can
// stop it there: the result is Cancelled, and a PDF that was at the path stays as it was.
TEST_F(Converted, ProgressMovesWithinAPageAndCanStop) {
    Page big = page(3000, 2000, 300, 300);
    // 2000 rows in strips of 16 make 125 strips, enough steps for progress to be reported inside
    // the page.
    big.rowsPerStrip = 16;
    const std::string tif = dir + "/big.tif", pdf = dir + "/big.pdf";
    fixtures::writeTiff(tif, {big, page(40, 30, 72, 72)});
    std::vector<double> seen;
    tiff_to_pdf::Options options;
    options.progress = [&seen](double done) {
        seen.push_back(done);
        // Returning true lets the conversion go on; the second run below returns false to stop it.
        return true;
    };
    ASSERT_TRUE(tiff_to_pdf::convert(tif, pdf, options).written());
    ASSERT_GE(seen.size(), 5u);
    // Progress must not run backwards, though equal values in a row are allowed. The first and
    // last must be exactly 0 and 1, so a caller can use them as start and end.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.front(), 0.0);
    EXPECT_EQ(seen.back(), 1.0);
    // Page 1 of 2 is half the work: its rows count on the way there.
    EXPECT_GT(std::count_if(seen.begin(), seen.end(), [](double d) { return d > 0 && d < 0.5; }),
              1);

    // Read before the second conversion, which is aimed at the same path, to have something to
    // compare with.
    const std::string earlier = inspect::readFile(pdf);
    // Asks to stop at the first report of 0.2 or more, which falls inside the first page, as that
    // page covers the work up to 0.5.
    options.progress = [](double done) { return done < 0.2; };
    const tiff_to_pdf::Result stopped = tiff_to_pdf::convert(tif, pdf, options);
    EXPECT_EQ(stopped.code, tiff_to_pdf::ResultCode::Cancelled);
    EXPECT_TRUE(inspect::readFile(pdf) == earlier);
    // A partial output left under another name would not show in the comparison above, so the
    // files in the directory are counted as well.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 2u); // the TIFF and the earlier PDF, nothing half written
}
