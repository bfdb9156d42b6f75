// The bodies of every object but the image XObject: Info, Catalog, Pages, Page, content
// stream, ProcSet and the Length of an image stream.
#include "c_tiff_to_pdf.h"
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
    if (localtime_r(&now, &local) == nullptr) return {};
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::put_time(&local, "%A, %B %d, %Y");
    return text.str();
}

std::string infoLine(const char* key, const std::string& text) {
    return std::string("/") + key + " (" + pdfStringBody(text) + ")\r";
}

} // namespace

int64_t pageWidthPoints(const CTiffImage& reader) {
    return static_cast<int64_t>(static_cast<double>(uint64_t{reader.m_width} * 72) /
                                static_cast<double>(reader.m_xResolution));
}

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
    // Whole ten-thousandths, written with integers: no locale, exponent or "-0" can enter.
    const double scaled = std::round(std::max(points, 0.0) * 10000.0);
    const auto units = scaled < 9.0e18 ? static_cast<long long>(scaled) : 0LL;
    std::string text = format("%lld", units / 10000);
    if (const long long fraction = units % 10000; fraction != 0) {
        std::string digits = format("%04lld", fraction);
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text;
}

std::pair<std::string, std::string> CTiffToPdf::pageSizeText(const CTiffImage& reader) const {
    if (m_options.exactPageSize)
        return {pointsText(exactWidthPoints(reader) * m_pageScale),
                pointsText(exactHeightPoints(reader) * m_pageScale)};
    return {format("%ld", static_cast<long>(pageWidthPoints(reader))),
            format("%ld", static_cast<long>(pageHeightPoints(reader)))};
}

std::pair<double, double> CTiffToPdf::pageSizePoints(const CTiffImage& reader) const {
    if (m_options.exactPageSize)
        return {exactWidthPoints(reader) * m_pageScale, exactHeightPoints(reader) * m_pageScale};
    return {static_cast<double>(pageWidthPoints(reader)),
            static_cast<double>(pageHeightPoints(reader))};
}

void CTiffToPdf::writeInfo(PdfOutput& out, const Options& texts) {
    m_stage = Stage::infoObject;
    out.write("<<\r");
    out.write(infoLine("Creator", texts.creator));
    out.write(
        infoLine("CreationDate", texts.creationDate ? *texts.creationDate : dayOf(m_started)));
    out.write(infoLine("Author", texts.author));
    out.write(infoLine("Producer", texts.producer));
    out.write(infoLine("Title", texts.title));
    out.write(infoLine("Subject", texts.subject));
    out.write(infoLine("Keywords", texts.keywords));
    out.write(">>\r");
    out.write("endobj\r");
}

void CTiffToPdf::writeMetadata(PdfOutput& out, const Options& texts) {
    m_stage = Stage::catalogObject;
    const std::string date = isoDateOf(texts.creationDate ? *texts.creationDate : dayOf(m_started));
    const std::string packet = xmpPacket(texts, date);
    // Uncompressed, so that tools which look for XMP in a file's bytes find it; the final CR is
    // the end of line before "endstream" and is not counted.
    out.write(format("<<\r/Type /Metadata\r/Subtype /XML\r/Length %lu\r>>\rstream\r\n",
                     static_cast<unsigned long>(packet.size())));
    out.write(packet);
    out.write("\rendstream\r");
    out.write("endobj\r");
}

DocumentObjects reserveDocument(ObjectAllocator& objects, int pageCount) {
    DocumentObjects document;
    document.info = objects.reserve();
    document.catalog = objects.reserve();
    document.pageTree = objects.reserve();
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
    out.write("<<\r");
    out.write("/Type /Catalog\r");
    out.write(format("/Pages %lu 0 R\r", static_cast<unsigned long>(pageTree.number)));
    if (metadata)
        out.write(format("/Metadata %lu 0 R\r", static_cast<unsigned long>(metadata.number)));
    out.write(">>\r");
    out.write("endobj\r");
}

void CTiffToPdf::writePages(PdfOutput& out, const std::vector<PageObjects>& pages) {
    m_stage = Stage::pagesObject;
    out.write("<<\r");
    out.write("/Type /Pages\r");
    out.write("/Kids [");
    for (const PageObjects& page : pages)
        out.write(format("%lu 0 R ", static_cast<unsigned long>(page.page.number)));
    out.write("]\r");
    out.write(format("/Count %lu\r", static_cast<unsigned long>(pages.size())));
    out.write(format("/MediaBox [0 0 %ld %ld]\r", 0L, 0L));
    out.write(">>\r");
    out.write("endobj\r");
}

namespace {

// The page's resources: its image first, then the extras by category in the order they came.
std::string resourceLines(const PageObjects& objects, int page, const PageExtras& extras) {
    std::vector<std::pair<std::string, std::string>> categories{
        {"XObject", format("/Im%lu %lu 0 R", static_cast<unsigned long>(page),
                           static_cast<unsigned long>(objects.image.number))}};
    for (const PageExtras::Resource& resource : extras.resources) {
        auto it = std::find_if(categories.begin(), categories.end(),
                               [&](const auto& c) { return c.first == resource.category; });
        if (it == categories.end())
            it = categories.insert(categories.end(), {resource.category, std::string()});
        else
            it->second += ' ';
        it->second += format("/%s %lu 0 R", resource.name.c_str(),
                             static_cast<unsigned long>(resource.object.number));
    }
    std::string lines;
    for (const auto& [category, entries] : categories)
        lines += "/" + category + " << " + entries + " >>\r";
    return lines;
}

} // namespace

void CTiffToPdf::writePage(PdfOutput& out, const PageObjects& objects, ObjectRef pageTree,
                           CTiffImage& reader, const PageExtras& extras) {
    m_stage = Stage::pageObject;
    out.write("<<\r");
    out.write("/Type /Page\r");
    out.write(format("/Parent %lu 0 R\r", static_cast<unsigned long>(pageTree.number)));
    const auto [width, height] = pageSizeText(reader);
    out.write("/MediaBox [0 0 " + width + " " + height + "]\r");
    out.write("/Resources\r<<\r");
    out.write(resourceLines(objects, reader.currentPage(), extras));
    out.write(format("/ProcSet %lu 0 R \r", static_cast<unsigned long>(objects.procSet.number)));
    out.write(">>\r");
    out.write(
        format("/Contents [%lu 0 R]\r>>\r", static_cast<unsigned long>(objects.contents.number)));
    out.write("endobj\r");
}

void CTiffToPdf::writeContents(PdfOutput& out, CTiffImage& reader, const PageExtras& extras) {
    m_stage = Stage::contentStream;
    std::string content = "q\r";
    const auto [width, height] = pageSizeText(reader);
    content += width + " 0 0 " + height + " 0 0 cm\r";
    content += format("/Im%lu Do\r", static_cast<unsigned long>(reader.currentPage()));
    content += "Q\r";
    content += extras.content;
    // Content beyond the image (a page's text) is compressed: a page of words is some tens of
    // kilobytes of operators.
    if (!extras.content.empty()) {
        const std::string packed = deflated(content);
        out.write(format("<<\r/Filter /FlateDecode\r/Length %lu\r>>\rstream\r\n",
                         static_cast<unsigned long>(packed.size())));
        out.write(packed);
        out.write("\rendstream\rendobj\r");
        return;
    }
    // The final CR is the end of line before "endstream" and is not counted.
    out.write("<<\r");
    out.write(format("/Length %i\r", static_cast<int>(content.size()) - 1));
    out.write(">>\r");
    out.write("stream\r\n");
    out.write(content);
    out.write("endstream\r");
    out.write("endobj\r");
}

void CTiffToPdf::writeProcSet(PdfOutput& out, CTiffImage& reader) {
    m_stage = Stage::procSetObject;
    if (reader.m_isColor)
        out.write("[ /PDF /ImageC ]\r");
    else if (reader.isCcitt())
        out.write("[ /PDF /ImageB ]\r");
    else
        out.write("[ /PDF /ImageI ]\r");
    out.write("endobj\r");
}

void CTiffToPdf::writeLength(PdfOutput& out, uint64_t streamLength) {
    out.write(format("%llu\r", static_cast<unsigned long long>(streamLength)));
    out.write("endobj\r");
}

} // namespace tiff_to_pdf
