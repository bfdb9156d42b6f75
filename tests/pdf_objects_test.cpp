// The converter's inner parts, seen from inside: the object allocator's numbering and
// cross-reference table, objects a page adds beyond its image, and the typed image plan that
// sizes, pads and predicts the image stream.
#include "c_tiff_to_pdf.h"
#include "image_plan.h"
#include "object_allocator.h"
#include "pdf_object.h"
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"
#include "xmp_metadata.h"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>

using fixtures::Page;
namespace fs = std::filesystem;
using namespace tiff_to_pdf;

namespace {

// Gives a test its own directory and deletes it with whatever it holds. gtest runs TearDown after
// a failed ASSERT too, so tests can leave their TIFFs and PDFs behind without tidying up.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override { dir = fixtures::makeTempDir(); }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

using ObjectAllocatorTest = TempDir;

// The frame takes 3 numbers and each page 5, so three pages fill 1 to 18 and later reservations
// start at 19. The rest of the PDF refers to objects by these numbers, so a new fixed object would
// shift the expected values here and in the tests that look objects up by number.
TEST(ObjectNumbers, FixedLayoutFirstThenNewObjectsAfterIt) {
    ObjectAllocator objects;
    const DocumentObjects document = reserveDocument(objects, 3);
    EXPECT_EQ(document.info.number, 1u);
    EXPECT_EQ(document.catalog.number, 2u);
    EXPECT_EQ(document.pageTree.number, 3u);
    ASSERT_EQ(document.pages.size(), 3u);
    for (uint32_t p = 0; p < 3; ++p) {
        const PageObjects& page = document.pages[p];
        // For p = 1 the five numbers are 9 to 13: page, contents, procedure set, image, length. p
        // = 2 continues at 14.
        EXPECT_EQ(page.page.number, 4 + 5 * p);
        EXPECT_EQ(page.contents.number, 5 + 5 * p);
        EXPECT_EQ(page.procSet.number, 6 + 5 * p);
        EXPECT_EQ(page.image.number, 7 + 5 * p);
        EXPECT_EQ(page.length.number, 8 + 5 * p);
    }
    const ObjectRef profile = objects.reserveShared("profile bytes");
    const ObjectRef font = objects.reserve();
    EXPECT_EQ(profile.number, 19u);
    EXPECT_EQ(font.number, 20u);
    // Asking for the same bytes again returns the earlier reference and uses up no number. That is
    // why the next distinct profile gets 21 and not 22, and why the count stays at 21.
    EXPECT_EQ(objects.reserveShared("profile bytes"), profile);
    EXPECT_EQ(objects.reserveShared("other profile").number, 21u);
    EXPECT_EQ(objects.count(), 21u);
}

// Objects are begun in the order 2, 1, while the table must list them as 1, 2. The allocator
// therefore has to keep each object's offset under its number and not in the order of writing.
TEST_F(ObjectAllocatorTest, CrossReferenceByNumberWhateverTheWritingOrder) {
    const std::string path = dir + "/objects.pdf";
    ObjectAllocator objects;
    const ObjectRef first = objects.reserve(), second = objects.reserve();
    PdfOutput out;
    ASSERT_TRUE(out.create(path));
    out.write("%head\r");
    // begin() notes the current position of the output as the object's offset and writes the "2 0
    // obj" line. The body and its "endobj" are the caller's to write.
    objects.begin(out, second);
    out.write("(two)\rendobj\r");
    // A second begin() for one number would leave two bodies competing for a single table entry,
    // so it is a logic error. So is number 3 on the next line, because only 1 and 2 were reserved.
    EXPECT_THROW(objects.begin(out, second), std::logic_error);
    EXPECT_THROW(objects.begin(out, ObjectRef{3}), std::logic_error);
    // An entry pointing nowhere is refused before anything of the table is written.
    EXPECT_EQ(objects.firstUnwritten(), first);
    // Taken so that the refusal can be shown to come before any output: the position after the
    // throw must equal this one.
    const uint64_t before = out.position();
    EXPECT_THROW(objects.writeCrossReference(out), std::logic_error);
    EXPECT_EQ(out.position(), before);
    objects.begin(out, first);
    out.write("(one)\rendobj\r");
    // With both objects begun the result is empty and tests as false, which is the state
    // writeCrossReference() needs.
    EXPECT_FALSE(objects.firstUnwritten());
    objects.writeCrossReference(out);
    ASSERT_TRUE(out.commit());

    // Object 2 starts after the 6 bytes of "%head\r". Its "2 0 obj\r" is 8 bytes and its body 13,
    // so object 1 starts at 6 + 8 + 13 = 27. An entry is 20 bytes long including the space before
    // the \r, as PDF requires, and the "3" counts the free entry 0 as well.
    EXPECT_EQ(inspect::readFile(path), "%head\r"
                                       "2 0 obj\r(two)\rendobj\r"
                                       "1 0 obj\r(one)\rendobj\r"
                                       "xref\r0 3\r"
                                       "0000000000 65535 f \r"
                                       "0000000027 00000 n \r"
                                       "0000000006 00000 n \r");
}

// Two RGB pages whose extras are an ExtGState shared by both and one of each page's own, set
// by content drawn after the image: neither changes a pixel.
class PageExtrasTest : public TempDir {
  protected:
    // Converts the same two pages with or without extras and returns the PDF's path. The two
    // variants get different file names so that a test can hold both and compare them. Passing
    // writeOwnObject as false keeps each page's own object reserved and referenced but leaves it
    // out of the objects to write.
    std::string convert(bool withExtras, bool writeOwnObject = true) {
        const std::string tif = dir + "/in.tif";
        const std::string pdf = dir + (withExtras ? "/extras.pdf" : "/plain.pdf");
        Page second;
        second.width = 24;
        second.compression = COMPRESSION_LZW;
        fixtures::writeTiff(tif, {Page{}, second});
        Options options;
        options.creationDate = "today";
        options.threads = 1;
        options.xmpMetadata = false; // the numbers below are those of the pages' objects alone
        CTiffToPdf converter(options);
        // The hook has to be set before convertTiffToPdf(), which calls it for each page with the
        // allocator that numbers the whole document. Without it the pages carry their image alone.
        if (withExtras)
            converter.m_planPageExtras = [writeOwnObject](int page, const CTiffImage&,
                                                          ObjectAllocator& objects) {
                PageExtras extras;
                // The same text serves as the key for reserveShared() and as the body to write.
                // Both pages therefore get one number for it, although each hands in the reference
                // and text again.
                const std::string shared = "<< /Type /ExtGState /CA 1 >>\rendobj\r";
                const ObjectRef common = objects.reserveShared(shared);
                const ObjectRef own = objects.reserve();
                // Each entry gives the resource category, the name the content uses and the object
                // it stands for. The names must match those in extras.content, or the content
                // would name a resource the page lacks.
                extras.resources = {{"ExtGState", "GS0", common}, {"ExtGState", "GS1", own}};
                extras.content = "/GS0 gs\r/GS1 gs\r";
                extras.objects = {{common, shared}};
                // The page index counts from 0, so the line widths come out as 2 for the first
                // page and 3 for the second. That difference tells the two pages' own objects
                // apart in the output.
                if (writeOwnObject)
                    extras.objects.push_back({own, "<< /Type /ExtGState /LW " +
                                                       std::to_string(page + 2) + " >>\rendobj\r"});
                return extras;
            };
        converter.convertTiffToPdf(tif, pdf);
        return pdf;
    }
};

// Checks the extras from three sides: the file's structure, the exact text of the objects, and the
// rendered pixels against the plain conversion.
TEST_F(PageExtrasTest, SharedObjectWrittenOnceAndPagesRenderUnchanged) {
    const std::string plain = convert(false), extras = convert(true);
    std::string report;
    ASSERT_TRUE(inspect::qpdfCheck(extras, &report)) << report;
    // mupdf resolves every resource the content names, and says so when one is missing.
    std::string log;
    EXPECT_EQ(inspect::run("mutool draw -q -o /dev/null " + inspect::shellQuote(extras), &log), 0);
    EXPECT_EQ(log.find("error"), std::string::npos) << log;

    const inspect::PdfFile pdf = inspect::parse(extras);
    // The fixed layout keeps 1 to 13; page 1 adds the shared 14 and its own 15, page 2 its own
    // 16 and the same 14.
    ASSERT_EQ(pdf.offsets.size(), 16u);
    // The added category goes between /XObject and /ProcSet. Its entries keep the order in which
    // the hook listed them.
    EXPECT_NE(pdf.object(4).find("/XObject << /Im0 7 0 R >>\r"
                                 "/ExtGState << /GS0 14 0 R /GS1 15 0 R >>\r/ProcSet 6 0 R \r"),
              std::string::npos)
        << pdf.object(4);
    EXPECT_NE(pdf.object(9).find("/ExtGState << /GS0 14 0 R /GS1 16 0 R >>\r"), std::string::npos)
        << pdf.object(9);
    // Content beyond the image is compressed.
    EXPECT_EQ(pdf.object(5).rfind("5 0 obj\r<<\r/Filter /FlateDecode\r/Length ", 0), 0u)
        << pdf.object(5);
    const std::string contents = pdf.object(5);
    // The 8 skips "stream\r\n", and the 8 in the next statement skips "/Length ". std::stoul stops
    // at the first character that is not a digit, so the rest of the dictionary does no harm.
    const size_t data = contents.find("stream\r\n") + 8;
    const size_t length = std::stoul(contents.substr(contents.find("/Length ") + 8));
    // The image is drawn between q and Q, so its scaling matrix is undone before the extra content
    // runs. Drawn the other way round, the graphics states could affect the image.
    EXPECT_EQ(inspect::inflate(contents.substr(data, length)),
              "q\r16 0 0 12 0 0 cm\r/Im0 Do\rQ\r/GS0 gs\r/GS1 gs\r");
    EXPECT_EQ(pdf.object(14), "14 0 obj\r<< /Type /ExtGState /CA 1 >>\rendobj\r");
    EXPECT_EQ(pdf.object(16), "16 0 obj\r<< /Type /ExtGState /LW 3 >>\rendobj\r");
    // Both pages handed in object 14, so the number of its headers in the file shows whether it
    // was written once. The leading \r in the search keeps a longer number ending in 14 from
    // counting.
    size_t copies = 0;
    for (size_t at = pdf.bytes.find("\r14 0 obj\r"); at != std::string::npos;
         at = pdf.bytes.find("\r14 0 obj\r", at + 1))
        ++copies;
    EXPECT_EQ(copies, 1u);

    // At 72 dpi one point is one pixel. The tolerance is 0 because neither graphics state paints
    // anything.
    for (int page = 1; page <= 2; ++page) {
        const inspect::Raster before = inspect::render(plain, page, 72);
        const inspect::Raster after = inspect::render(extras, page, 72);
        EXPECT_EQ(inspect::maxDifference(after, before.rgb, before.width, before.height), 0)
            << "page " << page;
    }
}

// A reserved number that no one writes would leave the page pointing at nothing, so the conversion
// must fail as a whole. Page 1's own object is 15, after 13 fixed numbers and the shared 14. Page
// 2's 16 is missing as well, but the message is expected to name the lower one.
TEST_F(PageExtrasTest, ObjectPlannedButNeverWrittenFailsTheConversion) {
    try {
        convert(true, false);
        FAIL() << "the PDF was written with a dangling reference";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ResultCode::Failed);
        EXPECT_NE(std::string(e.what()).find("object 15 was planned but never written"),
                  std::string::npos)
            << e.what();
    }
    // The failure shows up only after pages have been planned, and still no file may appear under
    // the final name.
    EXPECT_FALSE(fs::exists(dir + "/extras.pdf"));
}

// One image plan with the numbers expected of it. The palette matters for indexed plans and is
// empty for the others; paper is the byte that fills a row with white.
struct PlanCase {
    const char* name;
    ImagePlan plan;
    uint32_t width;
    std::vector<PaletteEntry> palette;
    unsigned components;
    uint64_t rowBytes;
    unsigned char paper;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of PlanCase.
// Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds a Flate plan with no decode array and no predictors chosen. iccComponents counts only for
// an ICC-based space, since the other kinds imply their number of components.
ImagePlan plan(ColourKind kind, int bits, unsigned iccComponents = 0) {
    ImagePlan p;
    p.colour.kind = kind;
    p.colour.iccComponents = iccComponents;
    p.bitsPerComponent = bits;
    p.filter = ImageFilter::flate;
    return p;
}

// Takes the plan by value, so the caller's plan stays as it was. The two decodes are separate
// fields because a decode array can stand in its own entry or on the filter's line; the cases
// below expect an inversion in either place to turn the paper byte from 0xFF to 0x00.
ImagePlan withDecode(ImagePlan p, Decode own, Decode onFilterLine) {
    p.decode = own;
    p.filterDecode = onFilterLine;
    return p;
}

// kNearWhite stands in a palette that has no exact white, where the closest entry has to serve as
// paper.
const PaletteEntry kBlack{0, 0, 0}, kRed{255, 0, 0}, kNearWhite{250, 251, 249}, kBlue{0, 0, 255},
    kWhite{255, 255, 255};

// Makes the one white entry the only possible answer, so a wrong index shows at once. white must
// be below size, as the element access is unchecked.
std::vector<PaletteEntry> paletteWithWhiteAt(size_t size, size_t white) {
    std::vector<PaletteEntry> p(size, kRed);
    p[white] = kWhite;
    return p;
}

class TypedPlan : public ::testing::TestWithParam<PlanCase> {};

// Rows are rounded up to whole bytes: 9 pixels of 1 bit take 2 bytes, 3 grey pixels of 4 bits are
// 12 bits and take 2, and 3 RGB pixels of 16 bits take 3 * 3 * 2 = 18.
TEST_P(TypedPlan, ComponentsRowBytesAndPaper) {
    const PlanCase& c = GetParam();
    EXPECT_EQ(c.plan.components(), c.components);
    EXPECT_EQ(c.plan.rowBytes(c.width), c.rowBytes);
    EXPECT_EQ(paperByte(c.plan, c.palette), c.paper);
}

// Paper is 0xFF where high values mean light and 0x00 for four components, where 0 means no ink.
// For an indexed plan the index of the whitest entry is repeated across the byte: index 2 in 2
// bits is 10 four times over, 0xAA; index 5 in 4 bits is 0x55; index 200 in 8 bits is the byte
// itself.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TypedPlan,
    ::testing::Values(
        PlanCase{"grey_1bit_odd_width", plan(ColourKind::grey, 1), 9, {}, 1, 2, 0xFF},
        PlanCase{"grey_4bit", plan(ColourKind::grey, 4), 3, {}, 1, 2, 0xFF},
        PlanCase{"grey_inverted",
                 withDecode(plan(ColourKind::grey, 1), Decode::inverted, {}),
                 16,
                 {},
                 1,
                 2,
                 0x00},
        PlanCase{"grey_inverted_on_filter_line",
                 withDecode(plan(ColourKind::grey, 8), {}, Decode::inverted),
                 5,
                 {},
                 1,
                 5,
                 0x00},
        PlanCase{"grey_straight_on_filter_line",
                 withDecode(plan(ColourKind::grey, 8), {}, Decode::straight),
                 5,
                 {},
                 1,
                 5,
                 0xFF},
        PlanCase{"rgb_8bit", plan(ColourKind::rgb, 8), 10, {}, 3, 30, 0xFF},
        PlanCase{"rgb_16bit", plan(ColourKind::rgb, 16), 3, {}, 3, 18, 0xFF},
        PlanCase{"cmyk_planes", plan(ColourKind::cmyk, 8), 10, {}, 4, 40, 0x00},
        PlanCase{"indexed_2bit_nearest_white",
                 plan(ColourKind::indexed, 2),
                 5,
                 {kBlack, kRed, kNearWhite, kBlue},
                 1,
                 2,
                 0xAA},
        PlanCase{"indexed_8bit", plan(ColourKind::indexed, 8), 7, paletteWithWhiteAt(256, 200), 1,
                 7, 200},
        PlanCase{"indexed_4bit", plan(ColourKind::indexed, 4), 3, paletteWithWhiteAt(16, 5), 1, 2,
                 0x55},
        PlanCase{"icc_1_component", plan(ColourKind::iccBased, 8, 1), 10, {}, 1, 10, 0xFF},
        PlanCase{"icc_3_components", plan(ColourKind::iccBased, 8, 3), 10, {}, 3, 30, 0xFF},
        PlanCase{"icc_4_components", plan(ColourKind::iccBased, 8, 4), 10, {}, 4, 40, 0x00},
        PlanCase{"icc_3_components_16bit", plan(ColourKind::iccBased, 16, 3), 3, {}, 3, 18, 0xFF}),
    [](const auto& c) { return std::string(c.param.name); });

// The predictor entry is found where the dictionary says, so blanking it leaves the rest
// whole; an ICC-based space declares its components there and refers to its profile.
TEST(ImageDictionaryText, PredictorEntryLocatedAndIccSpaceReferenced) {
    ImagePlan p = plan(ColourKind::iccBased, 8, 3);
    // The profile's number appears only in the colour space, while /Colors comes from
    // iccComponents. A plan needs both, and they have to agree.
    p.colour.iccProfile = ObjectRef{21};
    p.predictors = true;
    // The arguments after the plan are the image's index, which becomes /Im2, its width and
    // height, an empty palette, and the object that will hold the stream's length.
    const ImageDictionary d = imageDictionary(p, 2, 40, 30, {}, ObjectRef{18});
    EXPECT_EQ(d.text, "<<\r/Type /XObject\r/Subtype /Image\r/Name /Im2\r/Filter /FlateDecode\r"
                      "/DecodeParms << /Predictor 15 /Colors 3 /BitsPerComponent 8 /Columns 40 "
                      ">>\r/ColorSpace [ /ICCBased 21 0 R ]\r/Width 40\r/Height 30\r"
                      "/BitsPerComponent 8\r/Length 18 0 R\r>>\r");
    // The located stretch includes the closing \r. Overwriting exactly these bytes with blanks
    // leaves the neighbouring entries and the dictionary's length as they were.
    EXPECT_EQ(d.text.substr(d.predictorAt, d.predictorSize),
              "/DecodeParms << /Predictor 15 /Colors 3 /BitsPerComponent 8 /Columns 40 >>\r");
}

// An indexed space over a profile: RGB entries over an RGB profile, one byte an entry over a
// grey one.
TEST(ImageDictionaryText, IndexedOverAnIccBasedBase) {
    ImagePlan p = plan(ColourKind::indexed, 1);
    p.colour.iccProfile = ObjectRef{9};
    p.colour.iccComponents = 3;
    // Two entries give the highest index 1 in the colour space. Each entry is written as six hex
    // digits, so 0, 0x10, 0x20 becomes 001020.
    const std::vector<PaletteEntry> palette{{0, 0x10, 0x20}, {255, 254, 253}};
    EXPECT_NE(imageDictionary(p, 0, 4, 4, palette, ObjectRef{8})
                  .text.find("/ColorSpace [ /Indexed [ /ICCBased 9 0 R ] 1 <\r\n001020 FFFEFD > ]"),
              std::string::npos);
    p.colour.iccComponents = 1;
    // With one component an entry shrinks to two hex digits. The entries here have equal red,
    // green and blue, so one byte says all of each.
    const std::vector<PaletteEntry> grey{{0, 0, 0}, {255, 255, 255}};
    EXPECT_NE(imageDictionary(p, 0, 4, 4, grey, ObjectRef{8})
                  .text.find("/ColorSpace [ /Indexed [ /ICCBased 9 0 R ] 1 <\r\n00 FF > ]"),
              std::string::npos);
}

// Lengths in points: four decimals at most, no trailing zeros, no "-0", no exponent.
TEST(PageSizeText, FourDecimalsTrimmed) {
    // Rounding comes before trimming: 2.99999 becomes 3.0000 and then "3", and 123456.78901
    // becomes .7890 and then .789. A tiny negative rounds to -0.0000 and must lose its sign. Zeros
    // are trimmed from the fraction only, so 14400 keeps its own.
    const std::pair<double, const char*> cases[] = {
        {192.0, "192"},
        {979.92, "979.92"},
        {609.88235294, "609.8824"},
        {0.9, "0.9"},
        {14400.0, "14400"},
        {0.00004, "0"},
        {-0.00001, "0"},
        {2.99999, "3"},
        {1e-7, "0"},
        {123456.78901, "123456.789"},
    };
    for (const auto& [points, text] : cases)
        EXPECT_EQ(pointsText(points), text) << points;
}

// Creation date texts as XMP dates: the forms a date is given in, at their own precision; any
// other text gives none.
TEST(XmpDates, FromTheFormsADateIsGivenIn) {
    // The closing apostrophe of an offset may be missing, and a text that stops at the year, day
    // or minute gives a date that stops there too. Month names may be short and in lower case. A
    // month 13, an hour 25, a one-digit month in the dashed form or an unknown month name gives an
    // empty string, not a partial date.
    const std::pair<const char*, const char*> cases[] = {
        {"D:20060929142500+02'00'", "2006-09-29T14:25:00+02:00"},
        {"D:20060929142500+02'00", "2006-09-29T14:25:00+02:00"},
        {"20060929142500Z", "2006-09-29T14:25:00Z"},
        {"D:200609291425-08'30'", "2006-09-29T14:25-08:30"},
        {"D:2006", "2006"},
        {"D:20060929", "2006-09-29"},
        {"2006-09-29T14:25:00.5+02:00", "2006-09-29T14:25:00.5+02:00"},
        {"2006-09-29", "2006-09-29"},
        {"Friday, September 29, 2006", "2006-09-29"},
        {"September 9, 2006", "2006-09-09"},
        {"sep 9, 2006", "2006-09-09"},
        {"D:20061329", ""},
        {"D:20060929250000", ""},
        {"2006-9-29", ""},
        {"Friday, Smarch 29, 2006", ""},
        {"yesterday", ""},
        {"", ""}};
    for (const auto& [text, iso] : cases)
        EXPECT_EQ(isoDateOf(std::string_view(text)), iso) << text;
}

} // namespace

// ---- PDF objects as values ---------------------------------------------------------------------

namespace {

struct ValueCase {
    const char* name;
    PdfValue value;
    const char* text;
};

class PdfValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(PdfValues, WriteTheirText) {
    std::string text;
    GetParam().value.writeTo(text);
    EXPECT_EQ(text, GetParam().text);
}

// Reals get four decimals unless the second argument says otherwise: 0.041666 at 3 gives 0.042.
// Not-a-number is written as 0, since PDF has no notation for it. In strings, parentheses and
// backslashes are escaped; the UTF-8 bytes CE A9 are U+03A9 and come out as UTF-16BE behind the
// mark FE FF.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PdfValues,
    ::testing::Values(
        ValueCase{"integer", -42, "-42"}, ValueCase{"large", 1ULL << 40, "1099511627776"},
        ValueCase{"boolean", true, "true"}, ValueCase{"real", PdfReal{595.2756}, "595.2756"},
        ValueCase{"real_rounded", PdfReal{0.041666, 3}, "0.042"},
        ValueCase{"real_whole", PdfReal{12.0}, "12"},
        ValueCase{"real_negative", PdfReal{-2.5}, "-2.5"},
        ValueCase{"real_tiny_negative_is_zero", PdfReal{-0.00001}, "0"},
        ValueCase{"real_not_a_number", PdfReal{std::nan("")}, "0"},
        ValueCase{"name", PdfName{"DeviceRGB"}, "/DeviceRGB"},
        ValueCase{"string_escaped", PdfString{"a (b) \\c"}, "(a \\(b\\) \\\\c)"},
        ValueCase{"string_not_ascii", PdfString{"\xce\xa9"}, "(\xfe\xff\x03\xa9)"},
        ValueCase{"reference", ObjectRef{17}, "17 0 R"},
        ValueCase{"array", PdfArray{1, PdfName{"A"}, ObjectRef{3}}, "[1 /A 3 0 R]"},
        ValueCase{"array_padded", PdfArray{{0, 1}, PdfArray::Layout::padded}, "[ 0 1 ]"},
        ValueCase{"array_space_after_each",
                  PdfArray{{ObjectRef{4}, ObjectRef{9}}, PdfArray::Layout::spaceAfterEach},
                  "[4 0 R 9 0 R ]"},
        ValueCase{"empty_array", PdfArray{}, "[]"},
        ValueCase{"inline_dictionary",
                  PdfDictionary(PdfDictionary::Layout::inline_).set("K", -1).set("BlackIs1", true),
                  "<< /K -1 /BlackIs1 true >>"}),
    [](const auto& p) { return std::string(p.param.name); });

// Entries keep the order they were first set in; setting a key again replaces its value there.
// A dictionary on lines nested in one starts on the line after its key.
TEST(PdfDictionaries, OneCallAnEntryInTheirOrder) {
    PdfDictionary catalog;
    catalog.set("Type", PdfName{"Catalog"}).set("Pages", ObjectRef{3});
    // Pages is set a second time here and must keep its place ahead of OutputIntents, with the new
    // value 4.
    catalog.set("OutputIntents", PdfArray{ObjectRef{9}}).set("Pages", ObjectRef{4});
    EXPECT_EQ(catalog.text(), "<<\r/Type /Catalog\r/Pages 4 0 R\r/OutputIntents [9 0 R]\r>>");
    catalog.remove("OutputIntents");
    EXPECT_FALSE(catalog.has("OutputIntents"));
    // The outer Resources dictionary starts on its own line, while the inline one inside it stays
    // on the line of its key with single spaces between its parts.
    PdfDictionary page;
    page.set(
        "Resources",
        PdfDictionary().set(
            "XObject", PdfDictionary(PdfDictionary::Layout::inline_).set("Im0", ObjectRef{7})));
    EXPECT_EQ(page.text(), "<<\r/Resources\r<<\r/XObject << /Im0 7 0 R >>\r>>\r>>");
}

// An entry's place in the text, for a value blanked after the fact, and an entry whose end is
// the layout an existing file has.
TEST(PdfDictionaries, SpanAndEndsOfEntries) {
    PdfDictionary d;
    // sameLineAsNext() applies to the entry set just before it, so Decode ends in a space where
    // the others end in \r. The calls cannot be reordered freely.
    d.set("Decode", PdfArray{{0, 1}, PdfArray::Layout::padded})
        .sameLineAsNext()
        .set("Filter", PdfName{"FlateDecode"})
        .set("DecodeParms", PdfDictionary(PdfDictionary::Layout::inline_).set("Predictor", 15))
        .set("Width", 8);
    const std::string text = d.text();
    EXPECT_EQ(text, "<<\r/Decode [ 0 1 ] /Filter /FlateDecode\r/DecodeParms << /Predictor 15 >>\r"
                    "/Width 8\r>>");
    // The offset counts from the start of text(): 3 bytes of "<<\r", 16 of the Decode entry and 21
    // of Filter put DecodeParms at 40. Its size is 33 with the \r.
    const auto [at, size] = d.span("DecodeParms");
    EXPECT_EQ(text.substr(at, size), "/DecodeParms << /Predictor 15 >>\r");
    // An absent key gives an empty span and no error. Offset 0 cannot be a real entry, because the
    // text starts with "<<".
    EXPECT_EQ(d.span("Missing"), (std::pair<std::size_t, std::size_t>{0, 0}));
    // The /Length entry is added from the data, 3 for "abc". The \r before "endstream" is outside
    // that count.
    EXPECT_EQ(streamObjectText(PdfDictionary().set("N", 3), "abc"),
              "<<\r/N 3\r/Length 3\r>>\rstream\r\nabc\rendstream\rendobj\r");
}

} // namespace
