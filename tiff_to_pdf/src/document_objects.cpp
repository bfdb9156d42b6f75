// The bodies of every object but the image XObject: Info, Catalog, Pages, Page, content
// stream, ProcSet and the Length of an image stream.
#include "c_tiff_to_pdf.h"
#include "pdf_text.h"

#include <clocale>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

namespace tiff_to_pdf {

namespace {

// Today's date as "Friday, September 29, 2006", with English names whatever the user's locale.
std::string today() {
    const std::time_t now = std::time(nullptr);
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

void CTiffToPdf::writeInfo(PdfOutput& out, const Options& texts) {
    m_stage = Stage::infoObject;
    out.write("<<\r");
    out.write(infoLine("Creator", texts.creator));
    out.write(infoLine("CreationDate", texts.creationDate ? *texts.creationDate : today()));
    out.write(infoLine("Author", texts.author));
    out.write(infoLine("Producer", texts.producer));
    out.write(infoLine("Title", texts.title));
    out.write(infoLine("Subject", texts.subject));
    out.write(infoLine("Keywords", texts.keywords));
    out.write(">>\r");
    out.write("endobj\r");
}

void CTiffToPdf::writeCatalog(PdfOutput& out, uint32_t number) {
    m_stage = Stage::catalogObject;
    out.write("<<\r");
    out.write("/Type /Catalog\r");
    out.write(format("/Pages %lu 0 R\r", static_cast<unsigned long>(number) + 1));
    out.write(">>\r");
    out.write("endobj\r");
}

void CTiffToPdf::writePages(PdfOutput& out, uint32_t number, CTiffImage& reader) {
    m_stage = Stage::pagesObject;
    const auto first = static_cast<unsigned long>(number) + 1;
    out.write("<<\r");
    out.write("/Type /Pages\r");
    out.write(format("/Kids [%lu 0 R ", first));
    for (int p = 1; p < reader.pageCount(); ++p)
        out.write(
            format("%ld 0 R ", static_cast<long>(first + 5ul * static_cast<unsigned long>(p))));
    out.write("]\r");
    out.write(format("/Count %lu\r", static_cast<unsigned long>(reader.pageCount())));
    out.write(format("/MediaBox [0 0 %ld %ld]\r", 0L, 0L));
    out.write(">>\r");
    out.write("endobj\r");
}

void CTiffToPdf::writePage(PdfOutput& out, uint32_t number, uint32_t pagesNumber,
                           CTiffImage& reader) {
    m_stage = Stage::pageObject;
    const auto n = static_cast<unsigned long>(number);
    out.write("<<\r");
    out.write("/Type /Page\r");
    out.write(format("/Parent %lu 0 R\r", static_cast<unsigned long>(pagesNumber)));
    out.write(format("/MediaBox [0 0 %ld %ld]\r", static_cast<long>(pageWidthPoints(reader)),
                     static_cast<long>(pageHeightPoints(reader))));
    out.write("/Resources\r<<\r");
    out.write(format("/XObject << /Im%lu %lu 0 R >>\r",
                     static_cast<unsigned long>(reader.currentPage()), n + 3));
    out.write(format("/ProcSet %lu 0 R \r", n + 2));
    out.write(">>\r");
    out.write(format("/Contents [%lu 0 R]\r>>\r", n + 1));
    out.write("endobj\r");
}

void CTiffToPdf::writeContents(PdfOutput& out, uint32_t, CTiffImage& reader, uint64_t&, uint64_t&) {
    m_stage = Stage::contentStream;
    std::string content = "q\r";
    content += format("%ld 0 0 %ld %ld %ld cm\r", static_cast<long>(pageWidthPoints(reader)),
                      static_cast<long>(pageHeightPoints(reader)), 0L, 0L);
    content += format("/Im%lu Do\r", static_cast<unsigned long>(reader.currentPage()));
    content += "Q\r";
    // The final CR is the end of line before "endstream" and is not counted.
    out.write("<<\r");
    out.write(format("/Length %i\r", static_cast<int>(content.size()) - 1));
    out.write(">>\r");
    out.write("stream\r\n");
    out.write(content);
    out.write("endstream\r");
    out.write("endobj\r");
}

void CTiffToPdf::writeProcSet(PdfOutput& out, uint32_t, CTiffImage& reader, uint64_t&, uint64_t&) {
    m_stage = Stage::procSetObject;
    if (reader.m_isColor)
        out.write("[ /PDF /ImageC ]\r");
    else if (reader.isCcitt())
        out.write("[ /PDF /ImageB ]\r");
    else
        out.write("[ /PDF /ImageI ]\r");
    out.write("endobj\r");
}

void CTiffToPdf::writeLength(PdfOutput& out, uint32_t, CTiffImage&, uint64_t& streamStart,
                             uint64_t& streamEnd) {
    out.write(format("%llu\r", static_cast<unsigned long long>(streamEnd - streamStart)));
    out.write("endobj\r");
}

} // namespace tiff_to_pdf
