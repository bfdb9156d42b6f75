// The document's XMP metadata: the texts of the document information dictionary and its
// creation date as an XMP packet, for the Catalog's /Metadata stream.
#pragma once

#include "core/document_texts.h"

#include <string>
#include <string_view>

    namespace tiff_to_pdf {

    // A creation date text as an ISO 8601 date, or empty when it is none of the forms a date is
    // given in: a PDF date ("D:20060929142500+02'00'", at any precision), an ISO 8601 date or date
    // and time, or the converter's own "Friday, September 29, 2006" (the weekday may be left out).
    std::string isoDateOf(std::string_view text);

    // The packet, UTF-8 XML: title as dc:title, author as dc:creator, subject as dc:description,
    // keywords as pdf:Keywords, creator as xmp:CreatorTool, producer as pdf:Producer (each left
    // out when empty) and isoDate (when not empty) as xmp:CreateDate, xmp:ModifyDate and
    // xmp:MetadataDate.
    std::string xmpPacket(const core::DocumentTexts& texts, const std::string& isoDate);

} // namespace tiff_to_pdf
