// DialogSettings: what the window's controls choose, held once. The window's controls are bound
// to its fields, and a conversion takes its options from it.
#pragma once

#include "conversion/conversion.h"

// The options of a conversion, as the conversion takes them, and two choices the window holds
// in a form of its own: the compression as the index in its list, and searchable text as a box
// beside the languages ticked. A new choice of the window is a field of ConversionOptions and
// one binding.
struct DialogSettings : conversion::ConversionOptions {
    // The TIFF compression, as its index in imaging::tiffCompressions() (the window's list).
    int m_nCompression = 0;
    // PDF output gets a layer of the text recognised on its pages, in the languages of
    // m_ocrLanguages; these stay ticked while it is off.
    bool m_bSearchable = false;

    // The options of a conversion started with these settings.
    conversion::ConversionOptions options() const;
};
