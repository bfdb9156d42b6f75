// The fax pre-pass: CCITT data can pass into a PDF only as one run of rows, so a file whose
// CCITT pages are stored in several strips is rewritten, one strip per page, into a temporary
// TIFF that the conversion then reads.
#include "c_tiff_to_pdf.h"
#include "core/temporary_directory.h"
#include "pdf_text.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace tiff_to_pdf {

namespace {

// Copies the rows of a CCITT page, re-encoded with the same compression as one strip.
bool copyFaxPage(CTiffImage& reader, TIFF* out) {
    uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetField(reader.m_tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, planar);
    TIFFSetField(out, TIFFTAG_COMPRESSION, reader.m_compression);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, reader.m_width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, reader.m_height);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, reader.m_samplesPerPixel);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, reader.m_bitsPerSample);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, reader.m_height);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, reader.m_photometric);
    if (reader.m_orientation != 0) TIFFSetField(out, TIFFTAG_ORIENTATION, reader.m_orientation);
    TIFFSetField(out, TIFFTAG_XRESOLUTION, static_cast<double>(reader.m_xResolution));
    TIFFSetField(out, TIFFTAG_YRESOLUTION, static_cast<double>(reader.m_yResolution));
    TIFFSetField(out, TIFFTAG_XPOSITION, static_cast<double>(reader.m_xPosition));
    TIFFSetField(out, TIFFTAG_YPOSITION, static_cast<double>(reader.m_yPosition));

    const tmsize_t lineSize = TIFFScanlineSize(reader.m_tif);
    if (lineSize <= 0 || uint64_t(lineSize) > kRowReadLimit) return false;
    std::vector<unsigned char> row(static_cast<size_t>(lineSize));
    for (uint32_t y = 0; y < reader.m_height; ++y) {
        // An unreadable row ends the page: what follows would only repeat stale data.
        if (TIFFReadScanline(reader.m_tif, row.data(), y, 0) < 0) return false;
        if (TIFFWriteScanline(out, row.data(), y, 0) < 0) return false;
    }
    return true;
}

// Any other page is carried over as libtiff decodes it, as 8-bit RGB over white paper.
bool copyDecodedPage(CTiffImage& reader, TIFF* out) {
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, reader.m_width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, reader.m_height);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(out, 0));
    TIFFSetField(out, TIFFTAG_XRESOLUTION, static_cast<double>(reader.m_xResolution));
    TIFFSetField(out, TIFFTAG_YRESOLUTION, static_cast<double>(reader.m_yResolution));
    uint32_t y = 0;
    bool ok = true;
    const bool read = readCompositedRows(reader, false, [&](const unsigned char* rows, uint32_t n) {
        for (uint32_t i = 0; i < n && ok; ++i, ++y)
            ok = TIFFWriteScanline(
                     out, const_cast<unsigned char*>(rows) + size_t{i} * 3 * reader.m_width, y,
                     0) >= 0;
    });
    return read && ok;
}

} // namespace

Error faxPrepassError(const std::string& why) {
    const std::string text = "Unable to convert tiff. invalid fax format.";
    return Error(ResultCode::PrepassFailed, why.empty() ? text : text + " (" + why + ")");
}

core::TemporaryFile CTiffToPdf::rewriteFaxTiff(CTiffImage& reader) {
    m_stage = Stage::faxPrepass;
    core::TemporaryFile temp;
    if (!temp.create("quorilan-fax-"))
        throw faxPrepassError(std::string("cannot create a temporary file: ") +
                              std::strerror(errno));
    CTiffImage writer;
    if (!writer.openWriter(temp.fd(), temp.path())) throw faxPrepassError("");
    temp.releaseFd(); // the writer closes it
    uint64_t decoded = 0;
    for (int i = 0; i < reader.pageCount(); ++i) {
        if (reader.currentPage() != i && !reader.selectPage(i))
            throw faxPrepassError(reader.lastError());
        // The pages are held to the same limits here as when they are converted.
        std::string why = implausiblePage(reader);
        if (why.empty()) why = pageOverLimits(reader, decoded);
        if (!why.empty()) throw faxPrepassError(format("page %d cannot be read: ", i + 1) + why);
        const bool copied = reader.isCcitt() ? copyFaxPage(reader, writer.m_tif)
                                             : copyDecodedPage(reader, writer.m_tif);
        if (!copied || !TIFFWriteDirectory(writer.m_tif)) {
            // The temporary file could not take the page (a full disk, a size limit), or the
            // page could not be read.
            if (!writer.lastError().empty()) {
                std::string message = "cannot write the temporary file: " + writer.lastError();
                const int err = writer.lastErrno();
                if (err == ENOSPC || err == EFBIG || err == EIO || err == EDQUOT)
                    message += std::string(" (") + std::strerror(err) + ")";
                throw faxPrepassError(message);
            }
            std::string message = format("page %d does not decode", i + 1);
            if (!reader.lastError().empty()) message += ": " + reader.lastError();
            throw faxPrepassError(message);
        }
    }
    writer.close();
    reader.close();
    if (!reader.open(temp.path())) throw faxPrepassError("Unable to convert tiff.");
    m_stage = Stage::preparing;
    return temp;
}

} // namespace tiff_to_pdf
