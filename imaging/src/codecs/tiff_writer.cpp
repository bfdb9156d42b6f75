// TIFF pages written through libtiff, one at a time.
#include "codec.h"
#include "codecs/tiff_camera_data.h"
#include "imaging/colour_profile.h"
#include "tiff_messages.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace imaging {

namespace {

// 8-bit samples of one ARGB row as grey (1 sample a pixel), grey and alpha (2), RGB (3) or RGBA
// (4) bytes. The grey of a grey row is any of its red, green and blue: blue's byte is taken.
void packRow(const std::uint32_t* in, std::uint32_t width, uint16_t spp, std::uint8_t* o) {
    if (spp <= 2) {
        for (std::uint32_t x = 0; x < width; ++x) {
            *o++ = static_cast<std::uint8_t>(in[x]);
            if (spp == 2) *o++ = static_cast<std::uint8_t>(in[x] >> 24);
        }
        return;
    }
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t v = in[x];
        *o++ = static_cast<std::uint8_t>(v >> 16);
        *o++ = static_cast<std::uint8_t>(v >> 8);
        *o++ = static_cast<std::uint8_t>(v);
        if (spp == 4) *o++ = static_cast<std::uint8_t>(v >> 24);
    }
}

constexpr std::uint64_t kPredictorTrialPixels = 16384;

// Size of some rows of the page written as an LZW TIFF strip in memory, with or without the
// horizontal predictor; 0 when it cannot be measured.
std::uint64_t lzwSampleSize(const PageView& page, uint16_t spp, bool predictor) {
    const int fd = ::memfd_create("quorilan-lzw-sample", MFD_CLOEXEC);
    if (fd < 0) return 0;
    const int tiffFd = ::dup(fd);
    std::uint64_t size = 0;
    core::TiffMessages diag;
    TIFF* t = tiffFd >= 0 ? openTiffFile("sample", "w", diag, tiffFd).release() : nullptr;
    if (t != nullptr) {
        // Three bands of rows, a quarter, half and three quarters down the page.
        const std::uint32_t band = std::min<std::uint32_t>(32, page.height);
        const std::uint32_t starts[3] = {page.height / 4, page.height / 2, page.height * 3 / 4};
        const std::uint32_t rows = page.height >= 4 * band ? 3 * band : band;
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, page.width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
        if (spp == 2 || spp == 4) {
            const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        if (predictor) TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        std::vector<std::uint8_t> buf(std::size_t{page.width} * spp);
        bool ok = true;
        for (std::uint32_t r = 0; r < rows && ok; ++r) {
            const std::uint32_t y = rows == band ? r : starts[r / band] + r % band;
            packRow(page.argbRow(std::min(y, page.height - 1)), page.width, spp, buf.data());
            ok = TIFFWriteScanline(t, buf.data(), r, 0) == 1;
        }
        ok = ok && TIFFWriteDirectory(t);
        TIFFClose(t);
        struct stat st {};
        if (ok && ::fstat(fd, &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    } else if (tiffFd >= 0) {
        ::close(tiffFd);
    }
    ::close(fd);
    return size;
}

bool predictorShrinks(const PageView& page, uint16_t spp) {
    // A small page is not worth the trial: it costs more than the bytes it could save.
    if (std::uint64_t{page.width} * page.height < kPredictorTrialPixels) return false;
    const std::uint64_t with = lzwSampleSize(page, spp, true);
    const std::uint64_t without = lzwSampleSize(page, spp, false);
    if (with == 0 || without == 0) return true;
    // Noise comes out about even either way; the predictor must earn its place.
    return with * 100 < without * 99;
}

} // namespace

struct TiffPageWriter::Impl {
    core::TiffMessages diag;
    TiffPtr tif;
    std::vector<std::uint8_t> row;
    std::vector<std::uint32_t> flat; // a colour row composited over the background
};

TiffPageWriter::TiffPageWriter() = default;
TiffPageWriter::~TiffPageWriter() = default;

Status TiffPageWriter::open(const std::string& path, std::string& reason) {
    m_impl = std::make_unique<Impl>();
    m_impl->tif = openTiffFile(path, "w", m_impl->diag);
    if (!m_impl->tif) {
        reason = "cannot create the TIFF file: " + lastErrorWhy(m_impl->diag);
        m_systemError = m_impl->diag.lastErrno;
        m_impl.reset();
        return Status::WriteFailed;
    }
    return Status::Ok;
}

namespace {

// How one page is laid out in the file.
struct PageLayout {
    int depth = 24; // bits per pixel: 1, 8 (grey), 16 (grey and alpha), 24 or 32
    uint16_t samples = 3;
    uint16_t bitsPerSample = 8;
    uint16_t compression = COMPRESSION_NONE;
    std::size_t rowBytes = 0;
    uint32_t rowsPerStrip = 0;
};

enum class ColourKind { BlackAndWhite, Grey, Colour };

// What the pixels of a 32-bit page are once composited over background. A look before the page
// is written: the progress hears of its rows when they are written.
ColourKind colourKind(const PageView& page, std::uint32_t background) {
    bool bilevel = true;
    for (std::uint32_t y = 0; y < page.height && !page.stopped; ++y) {
        const std::uint32_t* row = page.lookRow(y);
        for (std::uint32_t x = 0; x < page.width; ++x) {
            const std::uint32_t v =
                (row[x] >= 0xFF000000u ? row[x] : overBackground(row[x], background)) & 0xFFFFFFu;
            if (((v >> 16) ^ v) & 0xFF || ((v >> 8) ^ v) & 0xFF) return ColourKind::Colour;
            bilevel = bilevel && (v == 0 || v == 0xFFFFFFu);
        }
    }
    return bilevel ? ColourKind::BlackAndWhite : ColourKind::Grey;
}

// The layout of page under options, or InvalidParameter when they do not fit each other.
Status planPage(const PageView& page, const EncodeOptions& options, PageLayout& layout,
                std::string& reason) {
    const TiffCompressionInfo& comp = tiffCompressionInfo(options.compression);
    layout.depth = options.colorDepth != 0 ? options.colorDepth
                                           : (page.format == PixelFormat::Indexed1 ? 1 : 24);
    if (layout.depth != 1 && layout.depth != 24 && layout.depth != 32) {
        reason = "TIFF colour depth must be 1, 24 or 32";
        return Status::InvalidParameter;
    }
    if ((layout.depth == 1) != (page.format == PixelFormat::Indexed1)) {
        reason = layout.depth == 1 ? "a 1-bit TIFF page needs a 1-bit bitmap"
                                   : "a 1-bit bitmap is written at colour depth 1";
        return Status::InvalidParameter;
    }
    if (comp.bilevel && layout.depth != 1) {
        reason = "CCITT compressions need a 1-bit page";
        return Status::InvalidParameter;
    }
    if (page.width == 0 || page.height == 0) {
        reason = "the page has no pixels";
        return Status::InvalidParameter;
    }
    // A colour page keeps its transparency, in an alpha sample, unless asked to lose it; a page
    // written without one is composited over the background as it is written.
    if (layout.depth == 24 && options.keepAlpha && !isOpaque(page)) layout.depth = 32;
    uint16_t compression = comp.tiffCode;
    bool oneStrip = comp.bilevel;
    const bool bilevelAsBilevel = options.smallestLossless || options.oneBitBlackAndWhite;
    const bool greyAsGrey = options.smallestLossless || options.greyAsGrey;
    if (layout.depth == 24 && (bilevelAsBilevel || greyAsGrey)) {
        ColourKind kind = colourKind(page, options.background);
        if (kind == ColourKind::BlackAndWhite && !bilevelAsBilevel) kind = ColourKind::Grey;
        switch (kind) {
        case ColourKind::BlackAndWhite:
            layout.depth = 1;
            if (options.smallestLossless) {
                compression = COMPRESSION_CCITTFAX4;
                oneStrip = true;
            }
            break;
        case ColourKind::Grey:
            // Grey of an RGB profile is not the grey of a grey profile: such a page stays in
            // colour, with its profile. Black and white are alike in every profile.
            if (greyAsGrey && profileSpace(page.iccProfile) != ProfileSpace::Rgb) layout.depth = 8;
            break;
        case ColourKind::Colour:
            break;
        }
    }
    // A grey page that keeps its transparency: grey and alpha.
    if (layout.depth == 32 && options.greyAsGrey &&
        profileSpace(page.iccProfile) != ProfileSpace::Rgb && isGrey(page))
        layout.depth = 16;
    layout.samples = static_cast<uint16_t>(layout.depth == 1 ? 1 : layout.depth / 8);
    layout.bitsPerSample = layout.depth == 1 ? 1 : 8;
    layout.compression = compression;
    layout.rowBytes = layout.depth == 1 ? (std::size_t{page.width} + 7) / 8
                                        : std::size_t{page.width} * layout.samples;
    // CCITT pages go in one strip, as fax readers expect; others in strips of about
    // 1 MB: LZW starts afresh in every strip, so small strips cost size.
    layout.rowsPerStrip = oneStrip ? page.height
                                   : static_cast<uint32_t>(std::clamp<std::size_t>(
                                         (std::size_t{1} << 20) / layout.rowBytes, 1, page.height));
    return Status::Ok;
}

void setPageTags(TIFF* tif, const PageView& page, const PageLayout& layout) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.bitsPerSample);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    // Fax readers expect white as 0, so bilevel pages are written min-is-white.
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 layout.depth == 1    ? PHOTOMETRIC_MINISWHITE
                 : layout.depth <= 16 ? PHOTOMETRIC_MINISBLACK
                                      : PHOTOMETRIC_RGB);
    if (layout.depth == 16 || layout.depth == 32) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(page.dpiX));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(page.dpiY));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
    // The page's own profile, when it describes the samples written.
    const ProfileSpace profile = profileSpace(page.iccProfile);
    if ((profile == ProfileSpace::Rgb && layout.depth >= 24) ||
        (profile == ProfileSpace::Grey && (layout.depth == 8 || layout.depth == 16)))
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(page.iccProfile->size()),
                     page.iccProfile->data());
    // Differencing neighbours makes LZW codes repeat on smooth pictures, but costs on noisy
    // ones: a sample of the page decides.
    if (layout.compression == COMPRESSION_LZW && layout.depth >= 8 &&
        predictorShrinks(page, layout.samples))
        TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (layout.compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, 0);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
}

// Row y of the page as the file stores it; flat holds a row of width words.
void storedRow(const PageView& page, const PageLayout& layout, std::uint32_t y,
               std::uint32_t background, std::uint32_t* flat, std::uint8_t* buf) {
    if (layout.depth == 32) {
        packRow(page.argbRow(y), page.width, layout.samples, buf);
        return;
    }
    if (layout.depth == 16) { // grey and alpha
        packRow(page.argbRow(y), page.width, 2, buf);
        return;
    }
    if (layout.depth == 24) {
        packRow(opaqueRow(page, y, background, flat), page.width, layout.samples, buf);
        return;
    }
    if (layout.depth == 8) { // a grey page
        packRow(opaqueRow(page, y, background, flat), page.width, 1, buf);
        return;
    }
    if (page.format == PixelFormat::Argb32) { // a black-and-white page: black is 1
        const std::uint32_t* in = opaqueRow(page, y, background, flat);
        std::memset(buf, 0, layout.rowBytes);
        for (std::uint32_t x = 0; x < page.width; ++x)
            if ((in[x] & 0xFFFFFFu) == 0)
                buf[x >> 3] |= static_cast<std::uint8_t>(0x80u >> (x & 7));
        return;
    }
    const std::uint8_t* in = page.row(y);
    for (std::size_t i = 0; i < layout.rowBytes; ++i)
        buf[i] = static_cast<std::uint8_t>(~in[i]);
    // Bits past the last pixel are white, so they cost no code.
    if (page.width % 8 != 0)
        buf[layout.rowBytes - 1] &= static_cast<std::uint8_t>(0xFF00u >> (page.width % 8));
}

} // namespace

Status TiffPageWriter::addPage(const PageView& page, const EncodeOptions& options,
                               std::string& reason) {
    if (!m_impl) {
        reason = "the TIFF file is not open";
        return Status::WrongState;
    }
    PageLayout layout;
    if (const Status s = planPage(page, options, layout, reason); s != Status::Ok) return s;
    TIFF* tif = m_impl->tif.get();
    TiffCameraDirectories camera;
    if (options.keepCameraData && page.exif &&
        !writeTiffCameraDirectories(tif, page, camera, reason))
        return Status::WriteFailed;
    setPageTags(tif, page, layout);
    if (options.keepCameraData) setTiffCameraTags(tif, page, camera);
    try {
        m_impl->row.resize(layout.rowBytes);
        m_impl->flat.resize(page.format == PixelFormat::Argb32 ? page.width : 0);
    } catch (const std::bad_alloc&) {
        reason = "not enough memory for a TIFF row";
        return Status::OutOfMemory;
    }
    std::uint8_t* buf = m_impl->row.data();
    for (std::uint32_t y = 0; y < page.height; ++y) {
        storedRow(page, layout, y, options.background, m_impl->flat.data(), buf);
        if (TIFFWriteScanline(tif, buf, y, 0) < 0) {
            reason = "cannot write the TIFF page: " + lastErrorWhy(m_impl->diag);
            m_systemError = m_impl->diag.lastErrno;
            return Status::WriteFailed;
        }
    }
    if (!TIFFWriteDirectory(tif)) {
        reason = "cannot write the TIFF page: " + lastErrorWhy(m_impl->diag);
        m_systemError = m_impl->diag.lastErrno;
        return Status::WriteFailed;
    }
    return Status::Ok;
}

Status TiffPageWriter::close(std::string& reason) {
    if (!m_impl) {
        reason = "the TIFF file is not open";
        return Status::WrongState;
    }
    TIFF* tif = m_impl->tif.release();
    // TIFFFlush reports what TIFFClose cannot: buffered data that failed to reach the file.
    const bool flushed = TIFFFlush(tif) == 1;
    TIFFClose(tif);
    const std::string why = lastErrorWhy(m_impl->diag);
    const int systemError = m_impl->diag.lastErrno;
    m_impl.reset();
    if (!flushed) {
        m_systemError = systemError;
        reason = "cannot finish the TIFF file: " + why;
        return Status::WriteFailed;
    }
    return Status::Ok;
}

} // namespace imaging

namespace imaging {

namespace {

// Writes a directory whose one strip is jpeg's stream, tables and all.
bool writeStoredJpegPage(TIFF* t, const StoredJpeg& jpeg, double dpiX, double dpiY) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, jpeg.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, jpeg.height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(jpeg.components));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 jpeg.components == 3 ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_MINISBLACK);
    if (jpeg.components == 3)
        TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, jpeg.subsampling[0], jpeg.subsampling[1]);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, jpeg.height);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(dpiX));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(dpiY));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (jpeg.iccProfile)
        TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(jpeg.iccProfile->size()),
                     jpeg.iccProfile->data());
    // The strip is the whole stream, tables and all: no tables apart from it.
    TIFFSetField(t, TIFFTAG_JPEGTABLESMODE, 0);
    return TIFFWriteRawStrip(t, 0, const_cast<unsigned char*>(jpeg.bytes.data()),
                             static_cast<tmsize_t>(jpeg.bytes.size())) >= 0 &&
           TIFFWriteDirectory(t);
}

} // namespace

Status TiffPageWriter::addStoredJpeg(const StoredJpeg& jpeg, double dpiX, double dpiY,
                                     std::string& reason) {
    if (!m_impl) {
        reason = "the TIFF file is not open";
        return Status::WrongState;
    }
    if (!writeStoredJpegPage(m_impl->tif.get(), jpeg, dpiX, dpiY)) {
        reason = "cannot write the TIFF page: " + lastErrorWhy(m_impl->diag);
        m_systemError = m_impl->diag.lastErrno;
        return Status::WriteFailed;
    }
    return Status::Ok;
}

Status writeStoredJpegTiff(const std::string& path, const StoredJpeg& jpeg, double dpiX,
                           double dpiY, std::string& reason) {
    core::TiffMessages diag;
    TiffPtr tif = openTiffFile(path, "w", diag);
    if (!tif) {
        reason = "cannot create the TIFF file: " + lastErrorWhy(diag);
        return Status::WriteFailed;
    }
    if (!writeStoredJpegPage(tif.get(), jpeg, dpiX, dpiY)) {
        reason = "cannot write the TIFF page: " + lastErrorWhy(diag);
        return Status::WriteFailed;
    }
    TIFF* done = tif.release();
    const bool flushed = TIFFFlush(done) == 1;
    TIFFClose(done);
    if (!flushed) {
        reason = "cannot finish the TIFF file: " + lastErrorWhy(diag);
        return Status::WriteFailed;
    }
    return Status::Ok;
}

} // namespace imaging
