// The invisible text layer of a page: every word recognised on it, written in text render mode 3
// (neither filled nor stroked) at the place and size of the word in the picture, so that viewers
// find, select and copy the words while the page looks exactly as its image alone. The words are
// set in a font whose glyphs draw nothing: a Type0 font over a small TrueType embedded once in
// the file, each character's code its Unicode value, with a ToUnicode map that says so.
#pragma once

#include "c_tiff_to_pdf.h"
#include "page_text.h"

#include <string>

namespace tiff_to_pdf {

// The TrueType font of the layer: two glyphs, both empty and half an em wide.
std::string invisibleTrueType();

// Text (content operators, a font's streams) as one zlib stream, as small as it goes.
std::string deflated(const std::string& data);

// The ToUnicode map's object: everything after its "n 0 obj" line.
std::string toUnicodeObject(const TextLayerCodes& codes);

// Adds the page's text to `extras`: the font's resource, the text operators after the image, and
// the font's objects (reserved once in `objects`, written with the first page that uses them).
// widthPoints x heightPoints: the page as laid out. Adds nothing for a page without words.
// `codes` gathers the characters of every page.
void addTextLayer(const RecognizedPage& text, double widthPoints, double heightPoints,
                  ObjectAllocator& objects, PageExtras& extras, TextLayerCodes& codes);

} // namespace tiff_to_pdf
