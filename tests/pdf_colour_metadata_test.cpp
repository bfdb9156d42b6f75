// What the command lines' PDFs carry beyond the pixels, read back by other programs: pages in
// the colour space of their ICC profile (qpdf, and Ghostscript's colour-managed rendering
// against ImageMagick's), pages at their exact size (pdfinfo), and the document texts as XMP
// metadata (exiftool).
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <regex>

using fixtures::Page;
namespace fs = std::filesystem;

namespace {

// Profile names are appended to this path as they stand, so it must keep its trailing slash. A
// name may itself start with a folder, as "colord/AdobeRGB1998.icc" does.
const std::string kProfiles = "/usr/share/color/icc/";

// Gives the raw file bytes in the type that a page's iccProfile takes. The profile test reads the
// same file again through here to compare it with what the PDF carries.
std::vector<uint8_t> profile(const std::string& name) {
    const std::string bytes = inspect::readFile(kProfiles + name);
    return {bytes.begin(), bytes.end()};
}

// The base page that greyPage() and most of the special pages are made from. An empty name leaves
// iccProfile unset, which gives the pages that must come out without any profile object.
Page rgbPage(const std::string& profileName = {}) {
    Page p;
    p.compression = COMPRESSION_LZW;
    if (!profileName.empty()) p.iccProfile = profile(profileName);
    return p;
}

// Goes through rgbPage() for the compression and the profile, then changes the layout to one
// sample per pixel in which 0 is black. Nothing checks that the profile suits grey: one case
// passes an RGB profile here on purpose.
Page greyPage(uint16_t bits, const std::string& profileName) {
    Page p = rgbPage(profileName);
    p.samplesPerPixel = 1;
    p.bitsPerSample = bits;
    p.photometric = PHOTOMETRIC_MINISBLACK;
    return p;
}

// Gives each test its own directory, removed afterwards. Both convert() overloads and the direct
// TiffToPdf() calls write the same out.pdf, so whatever a test wants to know of one PDF must be
// read before it converts again.
class Written : public ::testing::Test {
  protected:
    void SetUp() override { dir = fixtures::makeTempDir(); }
    void TearDown() override { fs::remove_all(dir); }

    // Converts `tif` with the command lines' options into out.pdf, which qpdf must pass.
    tiff_to_pdf::Result convert(const std::string& tif, const tiff_to_pdf::Options& options = {}) {
        const tiff_to_pdf::Result result = tiff_to_pdf::convert(tif, pdf(), options);
        // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that
        // returns void. After a failure the caller therefore goes on with whatever out.pdf holds.
        EXPECT_TRUE(result.written()) << result.message;
        std::string report;
        EXPECT_TRUE(inspect::qpdfCheck(pdf(), &report)) << report;
        return result;
    }
    // Leaves in.tif in the directory, and tests use it again, for instance to send the same pages
    // through the nine-argument entry. The conversion runs with default options.
    tiff_to_pdf::Result convert(const std::vector<Page>& pages) {
        fixtures::writeTiff(dir + "/in.tif", pages);
        return convert(dir + "/in.tif");
    }
    std::string pdf() const { return dir + "/out.pdf"; }

    std::string dir;
};

// The object number an image dictionary's ICC-based space refers to, or 0.
size_t iccObjectOf(const std::string& image) {
    // A search and not a full match, so it also finds the reference nested in a palette's "[
    // /Indexed [ /ICCBased 12 0 R" and gives 12. Returning 0 for "none" cannot clash with a real
    // object, since PDF reserves object number 0.
    std::smatch m;
    if (!std::regex_search(image, m, std::regex("/ICCBased ([0-9]+) 0 R"))) return 0;
    return std::stoul(m[1].str());
}

// ---- colour profiles ------------------------------------------------------------------------

struct ProfileCase {
    const char* name;
    std::vector<Page> pages; // the last page is looked at
    // Names the file whose bytes the PDF's stream must decode to. It is empty where n is 0, as the
    // test returns before it would read it.
    std::string profileName; // of that page
    std::string colourSpace; // the start of the image's /ColorSpace entry
    unsigned n;              // the profile object's /N; 0: no profile object
    std::string warning;     // a part of the one warning expected, or empty: none
};

// GoogleTest finds this overload by the argument's type and prints the case's name. Without it, it
// would fall back to dumping the bytes of the struct.
void PrintTo(const ProfileCase& c, std::ostream* os) {
    *os << c.name;
}

class Profiles : public Written, public ::testing::WithParamInterface<ProfileCase> {};

// Checks from the outside in: the warnings, the image's colour space, the profile object's
// dictionary, and last the decoded profile itself. The object number found in the image leads to
// the later steps.
TEST_P(Profiles, WrittenAsTheColourSpaceTheySuitOrLeftOutWithAWarning) {
    const ProfileCase& c = GetParam();
    const tiff_to_pdf::Result result = convert(c.pages);
    if (c.warning.empty()) {
        // The message after << is evaluated only when the check fails, so warnings[0] exists
        // whenever it is read.
        EXPECT_TRUE(result.warnings.empty()) << result.warnings[0];
    } else {
        // Must be fatal: the next line reads warnings[0], which an empty list does not have.
        ASSERT_EQ(result.warnings.size(), 1u);
        EXPECT_NE(result.warnings[0].find(c.warning), std::string::npos) << result.warnings[0];
    }
    const inspect::PdfFile parsed = inspect::parse(pdf());
    // Relies on the writer's numbering: the first page's image is object 7 and each further page
    // adds five objects. For the two pages of cmyk_on_a_later_page this is 7 + 5 * 1 = 12. A
    // change to the number of objects per page must be followed here and in the sharing test.
    const std::string image = parsed.object(7 + 5 * (c.pages.size() - 1));
    EXPECT_NE(image.find("/ColorSpace " + c.colourSpace), std::string::npos) << image;
    const size_t icc = iccObjectOf(image);
    if (c.n == 0) {
        EXPECT_EQ(icc, 0u);
        // Searches the whole file, so a profile colour space left in any object, not just in this
        // image, fails the case.
        EXPECT_EQ(parsed.bytes.find("/ICCBased"), std::string::npos);
        return;
    }
    ASSERT_NE(icc, 0u) << image;
    // /Alternate is what a reader that ignores the profile falls back to, so it must have as many
    // components as /N: 1 grey, 3 RGB, 4 CMYK.
    const char* alternate = c.n == 1 ? "/DeviceGray" : c.n == 3 ? "/DeviceRGB" : "/DeviceCMYK";
    // Compares the entries as one string, so their order and the carriage returns between them are
    // part of what is tested.
    EXPECT_NE(parsed.object(icc).find("/N " + std::to_string(c.n) + "\r/Alternate " + alternate +
                                      "\r/Filter /FlateDecode\r"),
              std::string::npos)
        << parsed.object(icc);
    // qpdf decodes the stream back to the profile as the TIFF stored it.
    std::string shown;
    ASSERT_EQ(inspect::run("qpdf --show-object=" + std::to_string(icc) +
                               " --filtered-stream-data " + inspect::shellQuote(pdf()),
                           &shown),
              0);
    const std::vector<uint8_t> bytes = profile(c.profileName);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two binary profiles into the log.
    EXPECT_TRUE(shown == std::string(bytes.begin(), bytes.end()));
}

std::vector<ProfileCase> profileCases() {
    // The single 8-bit sample is an index into the colour map. The RGB profile describes the map's
    // colours and not the index, hence the expected n of 3 on a page with one sample per pixel.
    Page palette = greyPage(8, "colord/AdobeRGB1998.icc");
    palette.photometric = PHOTOMETRIC_PALETTE;
    palette.colormap = fixtures::rainbowColormap(8);
    // The fourth sample is alpha and no colour, so the profile still has to suit three components
    // and the case expects n = 3.
    Page alpha = rgbPage("colord/ECI-RGBv2.icc");
    alpha.samplesPerPixel = 4;
    alpha.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    Page jpeg = rgbPage("colord/AdobeRGB1998.icc");
    jpeg.compression = COMPRESSION_JPEG;
    // The samples are stored as YCbCr, yet the case expects the RGB profile to be kept with n = 3.
    jpeg.photometric = PHOTOMETRIC_YCBCR;
    Page cmyk = rgbPage("ghostscript/ps_cmyk.icc");
    cmyk.samplesPerPixel = 4;
    cmyk.photometric = PHOTOMETRIC_SEPARATED;
    // A grey profile on a fax page is expected to vanish without a warning, unlike the RGB profile
    // on a grey page, which is reported.
    Page fax = fixtures::faxPage();
    fax.iccProfile = profile("Gray.icc");
    Page damaged = rgbPage("colord/AdobeRGB1998.icc");
    // 100 bytes are fewer than the 128 of an ICC header, so not even the header is whole.
    damaged.iccProfile.resize(100);
    Page lab = rgbPage("LCMSLABI.ICM");
    return {
        {"rgb",
         {rgbPage("colord/AdobeRGB1998.icc")},
         "colord/AdobeRGB1998.icc",
         "[ /ICCBased",
         3,
         ""},
        {"grey", {greyPage(8, "Gray.icc")}, "Gray.icc", "[ /ICCBased", 1, ""},
        {"grey_4_bits", {greyPage(4, "Gray.icc")}, "Gray.icc", "[ /ICCBased", 1, ""},
        {"palette_over_its_profile",
         {palette},
         "colord/AdobeRGB1998.icc",
         "[ /Indexed [ /ICCBased",
         3,
         ""},
        {"alpha_composited", {alpha}, "colord/ECI-RGBv2.icc", "[ /ICCBased", 3, ""},
        {"stored_jpeg", {jpeg}, "colord/AdobeRGB1998.icc", "[ /ICCBased", 3, ""},
        {"cmyk_on_a_later_page",
         {rgbPage(), cmyk},
         "ghostscript/ps_cmyk.icc",
         "[ /ICCBased",
         4,
         ""},
        {"rgb_profile_on_a_grey_page",
         {greyPage(8, "colord/AdobeRGB1998.icc")},
         "",
         "/DeviceGray",
         0,
         "page 1: its colour profile is for RGB colour and the page is written in grey"},
        {"fax_keeps_black_and_white", {fax}, "", "/DeviceGray", 0, ""},
        {"damaged", {damaged}, "", "/DeviceRGB", 0, "page 1: its colour profile is left out"},
        {"lab_profile", {lab}, "", "/DeviceRGB", 0, "neither grey, RGB nor CMYK"},
    };
}

// The names become part of the test names, so each must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(PageKinds, Profiles, ::testing::ValuesIn(profileCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// One object for every page that carries the same profile bytes, one for each other profile.
TEST_F(Written, PagesOfOneProfileShareItsObject) {
    // Returns the profile object each page's image refers to (0 for none), and how many profile
    // objects the file holds. The count also reveals a duplicate that no page refers to, which the
    // references alone would not show.
    const auto objectsOf = [&](const std::vector<Page>& pages) {
        convert(pages);
        const inspect::PdfFile parsed = inspect::parse(pdf());
        std::vector<size_t> used;
        for (size_t p = 0; p < pages.size(); ++p)
            used.push_back(iccObjectOf(parsed.object(7 + 5 * p)));
        // Walks every object from number 1 and counts those with an /Alternate entry, the key the
        // profile dictionaries carry. Each find() comparison adds 1 or 0.
        size_t streams = 0;
        for (size_t n = 1; n <= parsed.offsets.size(); ++n)
            streams += parsed.object(n).find("/Alternate ") != std::string::npos;
        return std::pair{used, streams};
    };
    const Page adobe = rgbPage("colord/AdobeRGB1998.icc"), eci = rgbPage("colord/ECI-RGBv2.icc");
    const auto [same, sameStreams] = objectsOf({adobe, adobe, adobe});
    EXPECT_EQ(sameStreams, 1u);
    // Three pages without a profile would also have equal numbers, all 0, so the first must be
    // shown to be a real object.
    EXPECT_NE(same[0], 0u);
    EXPECT_EQ(same, (std::vector<size_t>{same[0], same[0], same[0]}));

    // The second use of the first profile comes after another profile and a page with none. The
    // numbers must follow the pattern a, b, 0, a, so sharing has to work beyond neighbouring
    // pages.
    const auto [two, twoStreams] = objectsOf({adobe, eci, rgbPage(), adobe});
    EXPECT_EQ(twoStreams, 2u);
    EXPECT_NE(two[1], two[0]);
    EXPECT_EQ(two[2], 0u);
    EXPECT_EQ(two[3], two[0]);
}

// Pictures in wide-gamut spaces, written by ImageMagick as a photo editor writes them, look in
// the PDF as ImageMagick shows them colour-managed, where Ghostscript draws them through their
// profile; without the profile they look clearly otherwise.
struct ManagedCase {
    const char* name;
    const char* making;               // ImageMagick's options between the picture and the TIFF
    bool discriminates;               // the picture looks clearly otherwise without its profile
    const char* recompress = nullptr; // then tiffcp's options, as a scanner's software would
};

void PrintTo(const ManagedCase& c, std::ostream* os) {
    *os << c.name;
}

class ManagedColour : public Written, public ::testing::WithParamInterface<ManagedCase> {};

// Measures the PDF against ImageMagick's sRGB reading of the same TIFF. Where the case
// discriminates, it then repeats the measurement on a PDF from the nine-argument entry, which has
// to score clearly worse. That second half shows that the first would notice a lost profile.
TEST_P(ManagedColour, GhostscriptShowsWhatImageMagickShows) {
    const ManagedCase& c = GetParam();
    const std::string tif = dir + "/in.tif";
    // Saturated colours both ways, where wide-gamut spaces differ most from sRGB.
    ASSERT_EQ(inspect::run("convert -size 120x80 gradient:red-blue \\( -size 80x120 "
                           "gradient:lime-yellow -rotate 90 \\) -compose multiply -composite "
                           "-depth 8 -density 72 -units PixelsPerInch " +
                           std::string(c.making) + " " + inspect::shellQuote(tif)),
              0);
    // The copy goes to a second file, as tiffcp cannot write over the file it reads, and then
    // takes the first one's name. With "-r 80" all 80 rows of the picture fall into one strip,
    // which makes the JPEG page a single stream.
    if (c.recompress != nullptr) {
        std::string said;
        ASSERT_EQ(inspect::run("tiffcp " + std::string(c.recompress) + " " +
                                   inspect::shellQuote(tif) + " " + inspect::shellQuote(tif + "2"),
                               &said),
                  0)
            << said;
        fs::rename(tif + "2", tif);
    }
    // Taken after any recompression, so the losses of the JPEG step are in the reference as well
    // as in the PDF and do not count as a colour difference.
    const inspect::Raster reference = inspect::magickSrgb(tif);
    convert(tif);
    // The TIFF is marked 72 pixels per inch, so rendering at 72 gives one pixel for each of its
    // pixels and the two rasters can be compared directly. It must be measured before out.pdf is
    // overwritten below.
    const double managed = inspect::psnr(inspect::renderManaged(pdf(), 1, 72), reference);
    EXPECT_GE(managed, 38.0);
    if (c.discriminates) {
        ASSERT_EQ(TiffToPdf(tif.c_str(), pdf().c_str(), "", "", "", "", "", "", ""), 1);
        const double unmanaged = inspect::psnr(inspect::renderManaged(pdf(), 1, 72), reference);
        // The margin is relative: a managed score of 40 requires an unmanaged one below 32. Eight
        // decibels are about 6.3 times the mean squared error.
        EXPECT_LT(unmanaged, managed - 8) << "managed " << managed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, ManagedColour,
    ::testing::Values(
        ManagedCase{"adobe_rgb_lzw",
                    "-profile /usr/share/color/icc/colord/AdobeRGB1998.icc -type TrueColor "
                    "-compress lzw",
                    true},
        ManagedCase{"eci_rgb_v2_deflate",
                    "-profile /usr/share/color/icc/colord/ECI-RGBv2.icc -type TrueColor "
                    "-compress zip",
                    true},
        ManagedCase{"prophoto_16_bits",
                    "-profile /usr/share/color/icc/colord/ProPhotoRGB.icc -type TrueColor "
                    "-depth 16 -compress lzw",
                    true},
        ManagedCase{"adobe_rgb_palette",
                    "-colors 200 -profile /usr/share/color/icc/colord/AdobeRGB1998.icc -type "
                    "Palette -compress lzw",
                    true},
        // A JPEG page stored as one YCbCr stream goes into the PDF as it is.
        ManagedCase{"adobe_rgb_stored_jpeg",
                    "-profile /usr/share/color/icc/colord/AdobeRGB1998.icc -type TrueColor", true,
                    "-c jpeg:95 -r 80"},
        ManagedCase{"grey_gamma", "-colorspace gray -profile /usr/share/color/icc/Gray.icc",
                    false}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- exact page sizes -------------------------------------------------------------------------

struct SizeCase {
    const char* name;
    // Pixels, which become points as pixels * 72 / resolution, each axis by its own resolution.
    // For the fax, 1728 * 72 / 204 gives 609.8824 and 1100 * 72 / 98 gives 808.1633, to four
    // decimals.
    uint32_t w, h;
    float xres, yres;
    const char* points;  // width and height as MediaBox and image matrix write them
    // pdfinfo shows six significant digits, so 609.8824 appears as 609.882. The text is put into a
    // regular expression as it is.
    const char* pdfinfo; // "Page size:" as pdfinfo shows it
    const char* legacy;  // the nine-argument entry's MediaBox
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class PageSize : public Written, public ::testing::WithParamInterface<SizeCase> {};

// Looks for the size in three places, the page's MediaBox, the matrix that scales the image and
// pdfinfo's reading, then converts the same TIFF through the nine-argument entry for its
// whole-point box.
TEST_P(PageSize, ExactInFractionsOfAPointWhereTheOldEntryCutsThem) {
    const SizeCase& c = GetParam();
    Page page = greyPage(1, "");
    page.width = c.w;
    page.height = c.h;
    page.xResolution = c.xres;
    page.yResolution = c.yres;
    convert({page});
    const inspect::PdfFile parsed = inspect::parse(pdf());
    // For a file of one page, object 4 is the page and object 5 its content stream.
    EXPECT_NE(parsed.object(4).find(std::string("/MediaBox [0 0 ") + c.points + "]\r"),
              std::string::npos)
        << parsed.object(4);
    // Builds the matrix from the same text as the MediaBox: "979.92 360" becomes "979.92 0 0 360".
    // An image fills a unit square in PDF, so these two factors must equal the page size or it
    // would not cover the page exactly.
    const std::string points = c.points;
    const std::string matrix =
        points.substr(0, points.find(' ')) + " 0 0 " + points.substr(points.find(' ') + 1);
    EXPECT_NE(parsed.object(5).find("q\r" + matrix + " 0 0 cm\r"), std::string::npos)
        << parsed.object(5);
    std::string shown;
    inspect::run("pdfinfo " + inspect::shellQuote(pdf()), &shown);
    EXPECT_TRUE(
        std::regex_search(shown, std::regex(std::string("Page size: +") + c.pdfinfo + " pts\n")))
        << shown;

    const std::string tif = dir + "/in.tif";
    // Overwrites out.pdf, which is why the file is parsed again below and the earlier `parsed` is
    // not used.
    ASSERT_EQ(TiffToPdf(tif.c_str(), pdf().c_str(), "", "", "", "", "", "", ""), 1);
    EXPECT_NE(inspect::parse(pdf()).object(4).find(std::string("/MediaBox ") + c.legacy + "\r"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PageSize,
    ::testing::Values(
        SizeCase{"photo_240_dpi", 640, 480, 240, 240, "192 144", "192 x 144", "[0 0 192 144]"},
        SizeCase{"scan_200_dpi", 2722, 1000, 200, 200, "979.92 360", "979.92 x 360",
                 "[0 0 979 360]"},
        SizeCase{"fax_204_by_98", 1728, 1100, 204, 98, "609.8824 808.1633", "609.882 x 808.163",
                 "[0 0 609 808]"},
        SizeCase{"screen_96_dpi", 1001, 1001, 96, 96, "750.75 750.75", "750.75 x 750.75",
                 "[0 0 750 751]"},
        SizeCase{"trailing_zeros_trimmed", 125, 1, 100, 80, "90 0.9", "90 x 0.9", "[0 0 90 1]"},
        SizeCase{"four_decimals", 100, 7, 7, 7, "1028.5714 72", "1028.57 x 72", "[0 0 1028 72]"}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- XMP metadata -------------------------------------------------------------------------------

// exiftool's reading of the PDF's XMP, one tag a line as "Tag: value".
std::string exiftoolXmp(const std::string& pdf) {
    std::string shown;
    // -XMP:all limits the output to XMP, so a text that stands only in /Info cannot satisfy a
    // check. -s2 prints bare tag names without padding, which gives the "Tag: value" form the
    // tests search for.
    EXPECT_EQ(inspect::run("exiftool -m -a -s2 -XMP:all -charset utf8 " + inspect::shellQuote(pdf),
                           &shown),
              0);
    return shown;
}

TEST_F(Written, DocumentTextsBecomeXmpMetadata) {
    fixtures::writeTiff(dir + "/in.tif", {rgbPage()});
    tiff_to_pdf::Options options;
    // The characters &, < and > are markup in XML and have to be escaped in the metadata. exiftool
    // undoes the escaping, so the text must come back exactly as given.
    options.title = "Bills & <Receipts> \"2006\"";
    options.author = "Zo\xc3\xab M\xc3\xbcller";
    // UTF-8 with characters beyond Latin-1. A hex escape swallows every hex digit after it, so
    // when editing these literals make sure the next character is none, as with the "k" here.
    options.subject = "\xc5\x9ckatoloj \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac";
    options.keywords = "tax; 'receipts'";
    options.creator = "Scanner <2>";
    options.producer = "Quorilan & co";
    options.creationDate = "D:20060929142500+02'00'";
    convert(dir + "/in.tif", options);

    const inspect::PdfFile parsed = inspect::parse(pdf());
    // Metadata streams came with PDF 1.4, so the header must name at least that version.
    EXPECT_EQ(parsed.bytes.substr(0, 9), "%PDF-1.4\r");
    std::smatch m;
    const std::string catalog = parsed.object(2);
    ASSERT_TRUE(std::regex_search(catalog, m, std::regex("/Metadata ([0-9]+) 0 R\r"))) << catalog;
    const std::string metadata = parsed.object(std::stoul(m[1].str()));
    EXPECT_NE(metadata.find("<<\r/Type /Metadata\r/Subtype /XML\r/Length "), std::string::npos);
    // The stream must stay uncompressed, so that programs which scan a file for XMP without
    // decoding PDF streams can find it.
    EXPECT_EQ(metadata.find("/Filter"), std::string::npos);

    const std::string shown = exiftoolXmp(pdf());
    EXPECT_NE(shown.find("Title: Bills & <Receipts> \"2006\"\n"), std::string::npos) << shown;
    // The names cross over: the author is XMP's Creator, the creating program is CreatorTool, and
    // the subject is Description.
    EXPECT_NE(shown.find("Creator: Zo\xc3\xab M\xc3\xbcller\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Description: \xc5\x9ckatoloj \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("Keywords: tax; 'receipts'\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("CreatorTool: Scanner <2>\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Producer: Quorilan & co\n"), std::string::npos) << shown;
    // The PDF form D:20060929142500+02'00' must keep its time and zone. exiftool writes the date
    // with colons, and the same moment is expected as the modification date.
    EXPECT_NE(shown.find("CreateDate: 2006:09:29 14:25:00+02:00\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("ModifyDate: 2006:09:29 14:25:00+02:00\n"), std::string::npos) << shown;
}

// The creation date in every form it is given, and the day of the conversion without one; a
// text that is no date stays in /Info alone. Empty texts make no entry.
TEST_F(Written, CreationDatesInIso8601AndEmptyTextsLeftOut) {
    fixtures::writeTiff(dir + "/in.tif", {rgbPage()});
    const struct {
        std::optional<std::string> given;
        // The newline at the end of each expected line matters: "2006:09:29\n" proves that no time
        // was added to a date given without one. "D:20061331" names a thirteenth month and so
        // counts as no date.
        std::string shown; // exiftool's CreateDate line, empty: none
    } cases[] = {
        {"Friday, September 29, 2006", "CreateDate: 2006:09:29\n"},
        {"D:20061231", "CreateDate: 2006:12:31\n"},
        {"D:20061231235959Z", "CreateDate: 2006:12:31 23:59:59Z\n"},
        {"2006-09-29T14:25:00-05:00", "CreateDate: 2006:09:29 14:25:00-05:00\n"},
        {"last spring", ""},
        {"D:20061331", ""},
    };
    for (const auto& c : cases) {
        tiff_to_pdf::Options options;
        options.creationDate = c.given;
        convert(dir + "/in.tif", options);
        const std::string shown = exiftoolXmp(pdf());
        if (c.shown.empty())
            EXPECT_EQ(shown.find("CreateDate"), std::string::npos) << shown;
        else
            EXPECT_NE(shown.find(c.shown), std::string::npos) << *c.given << "\n" << shown;
        EXPECT_EQ(shown.find("Title"), std::string::npos) << shown;
        // The colon keeps this from matching the CreatorTool tag, which is another entry.
        EXPECT_EQ(shown.find("Creator:"), std::string::npos) << shown;
    }

    // Without a date: the day of the conversion, which /Info names too; a day, so that the same
    // file converted twice that day gives the same bytes.
    tiff_to_pdf::Options today;
    const std::time_t before = std::time(nullptr);
    convert(dir + "/in.tif", today);
    std::tm local{};
    // The expected day is the one in local time, not UTC; the two differ for some hours of each
    // day in most time zones.
    localtime_r(&before, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y:%m:%d", &local);
    const std::string shown = exiftoolXmp(pdf());
    // The newline right after the day shows that no time follows it.
    EXPECT_NE(shown.find(std::string("CreateDate: ") + day + "\n"), std::string::npos) << shown;
}

} // namespace
