/*
 * Turns the window's choices into a conversion's options, changing only a copy.
 */
#include "dialog_settings.h"

#include "imaging/formats.h"

conversion::ConversionOptions DialogSettings::options() const {
    conversion::ConversionOptions options = *this;
    const auto compressions = imaging::tiffCompressions();
    // An index outside the list, such as -1, keeps the compression copied above.
    if (m_nCompression >= 0 && m_nCompression < static_cast<int>(compressions.size()))
        options.m_compression = compressions[static_cast<std::size_t>(m_nCompression)].compression;
    if (!m_bSearchable) options.m_ocrLanguages.clear();
    return options;
}
