/*
 * Turns a creation date text into ISO 8601 and wraps the document's texts and that date in an XMP
 * packet. isoDateOf tries three readers in turn and takes the first result that is not empty; each
 * reader gives an empty string for text it does not match or whose numbers are out of range. isoOf
 * does the range checks and the joining for them. The packet writer skips empty values, so a date
 * nobody recognised simply leaves the date elements out.
 */
#include "xmp_metadata.h"

#include "pdf_text.h"

#include <array>
#include <cstdlib>
#include <regex>

namespace tiff_to_pdf {

namespace {

// An empty part passes, because an optional group that did not match arrives as an empty string.
// The patterns give at most two digits here, so atoi cannot overflow.
bool inRange(const std::string& digits, int low, int high) {
    if (digits.empty()) return true;
    const int value = std::atoi(digits.c_str());
    return value >= low && value <= high;
}

// "2006-09-29" from its parts, precision kept down to what was given.
std::string isoOf(const std::string& year, const std::string& month, const std::string& day,
                  const std::string& hour, const std::string& minute, const std::string& second,
                  const std::string& zone) {
    // Second 60 is let through for a leap second.
    if (!inRange(month, 1, 12) || !inRange(day, 1, 31) || !inRange(hour, 0, 23) ||
        !inRange(minute, 0, 59) || !inRange(second, 0, 60))
        return {};
    std::string iso = year;
    // Building stops at the first missing part, so year 2006 with month 09 and no day gives
    // 2006-09. The zone is added only after a time.
    if (month.empty()) return iso;
    iso += "-" + month;
    if (day.empty()) return iso;
    iso += "-" + day;
    if (hour.empty()) return iso;
    // A time goes down to minutes at least.
    iso += "T" + hour + ":" + (minute.empty() ? "00" : minute);
    if (!second.empty()) iso += ":" + second;
    return iso + zone;
}

std::string fromPdfDate(std::string_view text) {
    // The optional groups are nested, so a part can appear only after all larger ones. Groups 1 to
    // 6 are year to second, 7 is Z, and 8 to 10 are the offset's sign, hours and minutes.
    // "D:20060929142500+02'00'" becomes 2006-09-29T14:25:00+02:00.
    static const std::regex pdfDate(
        R"(^(?:D:)?(\d{4})(?:(\d{2})(?:(\d{2})(?:(\d{2})(?:(\d{2})(?:(\d{2}))?)?)?)?)?)"
        R"((?:(Z)(?:00'?(?:00'?)?)?|([+-])(\d{2})'?(?:(\d{2})'?)?)?$)");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(text.begin(), text.end(), m, pdfDate)) return {};
    std::string zone;
    // A zone is kept only with an hour, since a bare ISO date has none. Missing offset minutes
    // become 00.
    if (m[4].matched) {
        if (m[7].matched)
            zone = "Z";
        else if (m[8].matched)
            zone = m[8].str() + m[9].str() + ":" + (m[10].matched ? m[10].str() : "00");
    }
    if (!inRange(m[9].str(), 0, 23) || !inRange(m[10].str(), 0, 59)) return {};
    return isoOf(m[1].str(), m[2].str(), m[3].str(), m[4].str(), m[5].str(), m[6].str(), zone);
}

std::string fromIsoDate(std::string_view text) {
    static const std::regex isoDate(
        R"(^(\d{4})(?:-(\d{2})(?:-(\d{2})(?:T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?(Z|[+-](\d{2}):(\d{2}))?)?)?)?$)");
    std::match_results<std::string_view::const_iterator> m;
    // isoOf serves only as a range check here, and the offset in groups 8 and 9 is checked beside
    // it. The text itself is returned, so fractions of a second survive.
    if (!std::regex_match(text.begin(), text.end(), m, isoDate) ||
        isoOf(m[1].str(), m[2].str(), m[3].str(), m[4].str(), m[5].str(), m[6].str(), "").empty() ||
        !inRange(m[8].str(), 0, 23) || !inRange(m[9].str(), 0, 59))
        return {};
    return std::string(text);
}

// The weekday is matched but not compared with the date.
std::string fromWrittenDate(std::string_view text) {
    static const std::regex written(
        R"(^\s*(?:[A-Za-z]+,\s*)?([A-Za-z]+)\s+(\d{1,2}),\s*(\d{4})\s*$)");
    static constexpr std::array<const char*, 12> months{
        "january", "february", "march",     "april",   "may",      "june",
        "july",    "august",   "september", "october", "november", "december"};
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(text.begin(), text.end(), m, written)) return {};
    std::string name = m[1].str();
    for (char& c : name)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // A month matches by its full name or its first three letters, in either case: "Sep" gives 09,
    // while "Sept" matches nothing and ends in an empty result.
    for (size_t i = 0; i < months.size(); ++i)
        if (name == months[i] || (name.size() == 3 && std::string(months[i], 3) == name)) {
            // ISO needs two digits, so day 5 becomes 05.
            const std::string day = m[2].str().size() == 1 ? "0" + m[2].str() : m[2].str();
            return isoOf(m[3].str(), format("%02zu", i + 1), day, "", "", "", "");
        }
    return {};
}

// Only the text goes through xmlText; name and container are written as they are and must be valid
// XML names. An rdf:Alt is a set of language alternatives, hence the x-default mark on its item.
void appendElement(std::string& xml, const char* name, const std::string& text,
                   const char* container = nullptr) {
    if (text.empty()) return;
    xml += format("   <%s>", name);
    if (container == nullptr) {
        xml += xmlText(text);
    } else {
        const bool alternatives = std::string(container) == "rdf:Alt";
        xml += format("<%s><rdf:li%s>", container, alternatives ? " xml:lang=\"x-default\"" : "");
        xml += xmlText(text);
        xml += format("</rdf:li></%s>", container);
    }
    xml += format("</%s>\n", name);
}

} // namespace

std::string isoDateOf(std::string_view text) {
    if (std::string iso = fromPdfDate(text); !iso.empty()) return iso;
    if (std::string iso = fromIsoDate(text); !iso.empty()) return iso;
    return fromWrittenDate(text);
}

std::string xmpPacket(const core::DocumentTexts& texts, const std::string& isoDate) {
    // The begin and id values of the opening line are fixed by the XMP standard and must stay byte
    // for byte as they are.
    std::string xml = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
                      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                      "  <rdf:Description rdf:about=\"\"\n"
                      "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
                      "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
                      "    xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">\n"
                      "   <dc:format>application/pdf</dc:format>\n";
    appendElement(xml, "dc:title", texts.title, "rdf:Alt");
    appendElement(xml, "dc:creator", texts.author, "rdf:Seq");
    appendElement(xml, "dc:description", texts.subject, "rdf:Alt");
    appendElement(xml, "pdf:Keywords", texts.keywords);
    appendElement(xml, "xmp:CreatorTool", texts.creator);
    appendElement(xml, "pdf:Producer", texts.producer);
    // One date fills all three elements, so they cannot disagree.
    appendElement(xml, "xmp:CreateDate", isoDate);
    appendElement(xml, "xmp:ModifyDate", isoDate);
    appendElement(xml, "xmp:MetadataDate", isoDate);
    // The closing end="r" marks the packet as read-only, so no padding for editing in place is
    // needed.
    xml += "  </rdf:Description>\n"
           " </rdf:RDF>\n"
           "</x:xmpmeta>\n"
           "<?xpacket end=\"r\"?>";
    return xml;
}

} // namespace tiff_to_pdf
