// The bodies of every object but the image XObject: Info, Catalog, Pages, Page, content
// stream, ProcSet and the Length of an image stream.
#include "c_tiff_to_pdf.h"
#include "pdf_object.h"
#include "pdf_text.h"
#include "text_layer.h"
#include "xmp_metadata.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <utility>

namespace tiff_to_pdf {

namespace {

// The day of `now` as "Friday, September 29, 2006", with English names whatever the user's
// locale.
std::string dayOf(std::time_t now) {
    std::tm local{};
    // A time that cannot be converted gives an empty string, which the callers then use as the
    // date.
    if (localtime_r(&now, &local) == nullptr) return {};
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::put_time(&local, "%A, %B %d, %Y");
    return text.str();
}

} // namespace

// The product is formed in 64 bits, so a large width cannot wrap at 32. The cast drops the
// fraction: 1728 pixels at 204 dots per inch are 609.88 points, returned as 609. The resolution
// must not be zero, since a quotient that is not finite has no defined integer value.
int64_t pageWidthPoints(const CTiffImage& reader) {
    return static_cast<int64_t>(static_cast<double>(uint64_t{reader.m_width} * 72) /
                                static_cast<double>(reader.m_xResolution));
}

// Adding 0.5 before the cast rounds to the nearest point: 1728 rows at 204 dots per inch are
// 609.88 points, returned as 610 where the width would give 609.
int64_t pageHeightPoints(const CTiffImage& reader) {
    return static_cast<int64_t>(static_cast<double>(uint64_t{reader.m_height} * 72) /
                                    static_cast<double>(reader.m_yResolution) +
                                0.5);
}

double exactWidthPoints(const CTiffImage& reader) {
    return static_cast<double>(reader.m_width) * 72.0 / static_cast<double>(reader.m_xResolution);
}

double exactHeightPoints(const CTiffImage& reader) {
    return static_cast<double>(reader.m_height) * 72.0 / static_cast<double>(reader.m_yResolution);
}

std::string pointsText(double points) {
    return realText(std::max(points, 0.0), 4);
}

// The MediaBox and the image matrix both take their numbers from here, so the image fills the page
// exactly. The page scale applies to exact sizes only; whole-point sizes depend on the reader's
// resolution alone.
std::pair<std::string, std::string> CTiffToPdf::pageSizeText(const CTiffImage& reader) const {
    if (m_options.exactPageSize)
        return {pointsText(exactWidthPoints(reader) * m_pageScale),
                pointsText(exactHeightPoints(reader) * m_pageScale)};
    return {format("%ld", static_cast<long>(pageWidthPoints(reader))),
            format("%ld", static_cast<long>(pageHeightPoints(reader)))};
}

// Exact sizes are not cut to four decimals here, so they can differ slightly from the text written
// in the file.
std::pair<double, double> CTiffToPdf::pageSizePoints(const CTiffImage& reader) const {
    if (m_options.exactPageSize)
        return {exactWidthPoints(reader) * m_pageScale, exactHeightPoints(reader) * m_pageScale};
    return {static_cast<double>(pageWidthPoints(reader)),
            static_cast<double>(pageHeightPoints(reader))};
}

void CTiffToPdf::writeInfo(PdfOutput& out, const Options& texts) {
    // The stage is set before anything is allocated, so that running out of memory while the
    // dictionary is built is reported against this object.
    m_stage = Stage::infoObject;
    PdfDictionary info;
    // Only the presence of a caller's date is tested: a date given as empty text is written empty,
    // not replaced by the starting day.
    info.set("Creator", PdfString{texts.creator})
        .set("CreationDate", PdfString{texts.creationDate ? *texts.creationDate : dayOf(m_started)})
        .set("Author", PdfString{texts.author})
        .set("Producer", PdfString{texts.producer})
        .set("Title", PdfString{texts.title})
        .set("Subject", PdfString{texts.subject})
        .set("Keywords", PdfString{texts.keywords});
    out.write(info.text() + "\rendobj\r");
}

void CTiffToPdf::writeMetadata(PdfOutput& out, const Options& texts) {
    // The metadata has no stage of its own, so a failure here is reported as one of the catalog.
    m_stage = Stage::catalogObject;
    // The date comes from the same source as in writeInfo, and the start time is fixed once per
    // conversion, so both name the same day even when the work runs past midnight.
    const std::string date = isoDateOf(texts.creationDate ? *texts.creationDate : dayOf(m_started));
    const std::string packet = xmpPacket(texts, date);
    // Uncompressed, so that tools which look for XMP in a file's bytes find it.
    PdfDictionary metadata;
    metadata.set("Type", PdfName{"Metadata"}).set("Subtype", PdfName{"XML"});
    out.write(streamObjectText(std::move(metadata), packet));
}

DocumentObjects reserveDocument(ObjectAllocator& objects, int pageCount) {
    // The order of these calls is the numbering. With a fresh allocator, two pages take 4 to 8 and
    // 9 to 13. The metadata reference stays empty here, to be reserved afterwards.
    DocumentObjects document;
    document.info = objects.reserve();
    document.catalog = objects.reserve();
    document.pageTree = objects.reserve();
    // A negative count becomes zero, as casting it straight to an unsigned size would ask for an
    // enormous vector.
    document.pages.resize(static_cast<size_t>(std::max(pageCount, 0)));
    for (PageObjects& page : document.pages) {
        page.page = objects.reserve();
        page.contents = objects.reserve();
        page.procSet = objects.reserve();
        page.image = objects.reserve();
        page.length = objects.reserve();
    }
    return document;
}

void CTiffToPdf::writeCatalog(PdfOutput& out, ObjectRef pageTree, ObjectRef metadata) {
    m_stage = Stage::catalogObject;
    PdfDictionary catalog;
    catalog.set("Type", PdfName{"Catalog"}).set("Pages", pageTree);
    if (metadata) catalog.set("Metadata", metadata);
    out.write(catalog.text() + "\rendobj\r");
}

void CTiffToPdf::writePages(PdfOutput& out, const std::vector<PageObjects>& pages) {
    m_stage = Stage::pagesObject;
    PdfArray kids(PdfArray::Layout::spaceAfterEach);
    for (const PageObjects& page : pages)
        kids.add(page.page);
    PdfDictionary tree;
    // The tree is flat, so Count equals the number of Kids. Pages inherit a MediaBox they lack, so
    // each must write its own, as writePage does, to override this empty one.
    tree.set("Type", PdfName{"Pages"})
        .set("Kids", std::move(kids))
        .set("Count", pages.size())
        .set("MediaBox", PdfArray{0, 0, 0, 0});
    out.write(tree.text() + "\rendobj\r");
}

namespace {

// The page's resources: its image first, then the extras by category in the order they came,
// then the ProcSet (whose reference is followed by a space, as it always was).
PdfDictionary resourcesOf(const PageObjects& objects, int page, const PageExtras& extras) {
    // A vector keeps the categories in order of first appearance: extras in ColorSpace, Font,
    // ColorSpace give XObject, ColorSpace with two entries, then Font. An extra of category
    // XObject joins the image's dictionary.
    std::vector<std::pair<std::string, PdfDictionary>> categories;
    categories.emplace_back("XObject", PdfDictionary(PdfDictionary::Layout::inline_));
    // This name must match the one writeContents draws; both are built from the reader's current
    // page number.
    categories.back().second.set(format("Im%lu", static_cast<unsigned long>(page)), objects.image);
    for (const PageExtras::Resource& resource : extras.resources) {
        auto it = std::find_if(categories.begin(), categories.end(),
                               [&](const auto& c) { return c.first == resource.category; });
        // Inserting may move the vector's elements, so the iterator is taken afresh from the
        // insertion.
        if (it == categories.end())
            it = categories.insert(
                categories.end(),
                {resource.category, PdfDictionary(PdfDictionary::Layout::inline_)});
        it->second.set(resource.name, resource.object);
    }
    PdfDictionary resources;
    for (auto& [category, entries] : categories)
        resources.set(category, std::move(entries));
    resources.set("ProcSet", PdfRaw{referenceText(objects.procSet) + " "});
    return resources;
}

} // namespace

void CTiffToPdf::writePage(PdfOutput& out, const PageObjects& objects, ObjectRef pageTree,
                           CTiffImage& reader, const PageExtras& extras) {
    m_stage = Stage::pageObject;
    const auto [width, height] = pageSizeText(reader);
    PdfDictionary page;
    page.set("Type", PdfName{"Page"})
        .set("Parent", pageTree)
        .set("MediaBox", PdfArray{0, 0, PdfRaw{width}, PdfRaw{height}})
        .set("Resources", resourcesOf(objects, reader.currentPage(), extras))
        .set("Contents", PdfArray{objects.contents});
    out.write(page.text() + "\rendobj\r");
}

void CTiffToPdf::writeContents(PdfOutput& out, CTiffImage& reader, const PageExtras& extras) {
    m_stage = Stage::contentStream;
    // An image is drawn in a unit square, which the matrix stretches to the page, for example "612
    // 0 0 792 0 0 cm". The closing Q undoes that matrix, so the extra operators that follow work
    // in points.
    std::string content = "q\r";
    const auto [width, height] = pageSizeText(reader);
    content += width + " 0 0 " + height + " 0 0 cm\r";
    content += format("/Im%lu Do\r", static_cast<unsigned long>(reader.currentPage()));
    content += "Q\r";
    content += extras.content;
    // Content beyond the image (a page's text) is compressed: a page of words is some tens of
    // kilobytes of operators.
    if (!extras.content.empty()) {
        PdfDictionary packed;
        packed.set("Filter", PdfName{"FlateDecode"});
        out.write(streamObjectText(std::move(packed), deflated(content)));
        return;
    }
    // The final CR is the end of line before "endstream" and is not counted.
    out.write(
        streamObjectText(PdfDictionary(), std::string_view(content).substr(0, content.size() - 1)));
}

void CTiffToPdf::writeProcSet(PdfOutput& out, CTiffImage& reader) {
    m_stage = Stage::procSetObject;
    // Colour is tested first, so a colour page is ImageC whatever its compression; a page neither
    // colour nor CCITT, such as a grey one, gets ImageI.
    const char* images = reader.m_isColor ? "ImageC" : reader.isCcitt() ? "ImageB" : "ImageI";
    std::string text;
    PdfArray{{PdfName{"PDF"}, PdfName{images}}, PdfArray::Layout::padded}.writeTo(text);
    out.write(text + "\rendobj\r");
}

// Keeping the length in an object of its own lets the image stream go out in one pass, its size
// being known only afterwards.
void CTiffToPdf::writeLength(PdfOutput& out, uint64_t streamLength) {
    out.write(format("%llu\r", static_cast<unsigned long long>(streamLength)));
    out.write("endobj\r");
}

} // namespace tiff_to_pdf
