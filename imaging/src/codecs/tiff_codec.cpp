// TIFF pages through libtiff: reading any page libtiff can decode, writing pages one at a time.
#include "codec.h"
#include "core/tiff_file.h"
#include "core/tiff_plausibility.h"
#include "core/tiff_samples.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace imaging {

namespace {

using core::TiffPtr;

// Collects libtiff's messages per handle, so nothing reaches stderr and the last error can be
// quoted in a reason.
struct Diagnostics {
    std::string lastError;
    int lastErrno = 0; // errno when libtiff reported it: what a failed write met

    // The last error, with the system's reason when a write met a full disk or the like.
    std::string why() const { return withWriteError(lastError, lastErrno); }
};

int onTiffError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    const int err = errno;
    if (user == nullptr) return 1;
    static_cast<Diagnostics*>(user)->lastErrno = err;
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    auto* diag = static_cast<Diagnostics*>(user);
    diag->lastError = module != nullptr && *module != '\0' ? std::string(module) + ": " + text
                                                           : std::string(text);
    return 1;
}

int onTiffWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

TiffPtr openTiffFile(const std::string& path, const char* mode, Diagnostics& diag, int fd = -1) {
    return TiffPtr(core::openTiff(path, mode, fd, onTiffError, onTiffWarning, &diag));
}

double toDpi(float value, uint16_t unit) {
    if (!std::isfinite(value) || value <= 0) return 96.0;
    switch (unit) {
    case RESUNIT_INCH:
        return value;
    case RESUNIT_CENTIMETER:
        return value * 2.54;
    default:
        return 96.0; // no absolute unit: the values give only the aspect
    }
}

class TiffPages : public PageSource {
  public:
    TiffPages(std::string path, TiffPtr tif, std::unique_ptr<Diagnostics> diag,
              std::uint64_t fileSize, std::uint32_t count)
        : m_path(std::move(path)), m_tif(std::move(tif)), m_diag(std::move(diag)),
          m_fileSize(fileSize), m_count(count) {}

    std::uint32_t pageCount() const override { return m_count; }
    PageInfo info() const override { return m_info; }
    Status selectPage(std::uint32_t index, std::string& reason) override;
    Status decode(PixelBuffer& out, std::string& reason) override;

    Status readPageInfo(std::string& reason);
    Status decodeRows(core::TiffSampleRows& rows, PixelBuffer& out, std::string& reason);

  private:
    Status checkPlausible(std::string& reason);

    std::string m_path;
    TiffPtr m_tif;
    std::unique_ptr<Diagnostics> m_diag;
    std::uint64_t m_fileSize;
    std::uint32_t m_count;
    std::uint32_t m_page = 0;
    uint16_t m_orientation = ORIENTATION_TOPLEFT;
    std::uint32_t m_storedWidth = 0;
    std::uint32_t m_storedHeight = 0;
    PageInfo m_info;
};

Status TiffPages::readPageInfo(std::string& reason) {
    TIFF* tif = m_tif.get();
    uint32_t w = 0, h = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) ||
        w == 0 || h == 0) {
        reason = "page " + std::to_string(m_page + 1) + " has no pixel size";
        return Status::CorruptData;
    }
    float xres = 0, yres = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    m_orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &m_orientation);
    m_storedWidth = w;
    m_storedHeight = h;
    const bool swapped = m_orientation >= ORIENTATION_LEFTTOP && m_orientation <= 8;
    m_info.width = swapped ? h : w;
    m_info.height = swapped ? w : h;
    m_info.dpiX = toDpi(swapped ? yres : xres, unit);
    m_info.dpiY = toDpi(swapped ? xres : yres, unit);
    uint16_t compression = COMPRESSION_NONE, bits = 1, samples = 1, photometric = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    m_info.storedFax =
        (compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4 ||
         compression == COMPRESSION_CCITTRLE) &&
        bits == 1 && samples == 1 &&
        (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK);
    m_info.resolutionStated = std::isfinite(xres) && xres > 0 && std::isfinite(yres) && yres > 0 &&
                              (unit == RESUNIT_INCH || unit == RESUNIT_CENTIMETER);
    // libtiff's reader makes every pixel opaque when there is no extra sample, and a page
    // whose data fails is not decoded at all.
    uint16_t extraCount = 0;
    uint16_t* extraKinds = nullptr;
    m_info.opaque =
        !TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds) || extraCount == 0;
    // A page that cannot be real is refused now, before anyone allocates a picture of its size.
    return checkPlausible(reason);
}

Status TiffPages::selectPage(std::uint32_t index, std::string& reason) {
    if (index >= m_count) {
        reason = "page " + std::to_string(index + 1) + " does not exist";
        return Status::InvalidParameter;
    }
    // Pages read in order are reached one step from the last; only a jump walks the chain of
    // pages from the first.
    TIFF* tif = m_tif.get();
    const bool next =
        index > 0 && TIFFCurrentDirectory(tif) == index - 1 && !TIFFLastDirectory(tif);
    if (TIFFCurrentDirectory(tif) != index &&
        !(next ? TIFFReadDirectory(tif) : TIFFSetDirectory(tif, static_cast<tdir_t>(index)))) {
        reason = "page " + std::to_string(index + 1) + " cannot be read: " + m_diag->lastError;
        return Status::CorruptData;
    }
    m_page = index;
    return readPageInfo(reason);
}

// Refuses pages whose declared data cannot be in the file.
Status TiffPages::checkPlausible(std::string& reason) {
    TIFF* tif = m_tif.get();
    const std::uint64_t pixels = std::uint64_t{m_storedWidth} * m_storedHeight;
    if (pixels > m_budget.limits().maxPixels) {
        reason = "the page of " + std::to_string(m_storedWidth) + " x " +
                 std::to_string(m_storedHeight) + " pixels exceeds the size limit";
        return Status::TooLarge;
    }
    const uint32_t chunks = TIFFNumberOfStrips(tif) > 0 && !TIFFIsTiled(tif)
                                ? TIFFNumberOfStrips(tif)
                                : TIFFNumberOfTiles(tif);
    std::uint64_t stored = 0;
    for (uint32_t i = 0; i < chunks; ++i) {
        const std::uint64_t n =
            TIFFIsTiled(tif) ? TIFFGetStrileByteCount(tif, i) : TIFFGetStrileByteCount(tif, i);
        stored += std::min<std::uint64_t>(n, m_fileSize);
        if (stored >= m_fileSize) break;
    }
    stored = std::min(stored, m_fileSize);
    if (chunks == 0 || stored == 0) {
        reason = "page " + std::to_string(m_page + 1) + " holds no image data";
        return Status::CorruptData;
    }
    uint16_t compression = COMPRESSION_NONE, bps = 1, spp = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    const std::uint64_t decoded =
        (std::uint64_t{m_storedWidth} * spp * bps + 7) / 8 * m_storedHeight;
    if (!core::decodedSizePlausible(decoded, stored, compression)) {
        reason = "page " + std::to_string(m_page + 1) + " claims " + std::to_string(pixels) +
                 " pixels but stores only " + std::to_string(stored) + " bytes";
        return Status::CorruptData;
    }
    return Status::Ok;
}

namespace {

// Grey with an alpha sample of other than 8 bits.
bool greyAlphaNot8(TIFF* tif) {
    uint16_t photometric = 0, bits = 1, extraCount = 0;
    uint16_t* extraKinds = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    return TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) &&
           (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
           TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds) && extraCount > 0 &&
           bits != 8;
}

} // namespace

Status TiffPages::decodeRows(core::TiffSampleRows& rows, PixelBuffer& out, std::string& reason) {
    PixelBuffer raw;
    Status s = m_budget.allocateDecoded(raw, m_storedWidth, m_storedHeight, reason);
    if (s != Status::Ok) return s;
    raw.dpiX = m_info.dpiX;
    raw.dpiY = m_info.dpiY;
    std::vector<std::uint8_t> levels(rows.rowBytes());
    const unsigned colours = rows.colourChannels();
    const unsigned step = colours + (rows.alpha() ? 1 : 0);
    for (std::uint32_t y = 0; y < m_storedHeight; ++y) {
        if (!rows.read(y, levels.data())) {
            reason = "page " + std::to_string(m_page + 1) + " is damaged: " + m_diag->lastError;
            return Status::CorruptData;
        }
        std::uint32_t* o = raw.row(y);
        for (std::uint32_t x = 0; x < m_storedWidth; ++x) {
            const std::uint8_t* p = &levels[std::size_t{x} * step];
            std::uint32_t r = p[0], g = colours == 3 ? p[1] : r, b = colours == 3 ? p[2] : r;
            const std::uint32_t a = rows.alpha() ? p[colours] : 255;
            if (a == 0) {
                r = g = b = 0;
            } else if (rows.associatedAlpha() && a != 255) {
                r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
                g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
                b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
            }
            o[x] = a << 24 | r << 16 | g << 8 | b;
        }
    }
    s = applyOrientation(raw, m_orientation, reason, m_budget.limits().maxPixels);
    if (s != Status::Ok) return s;
    out = std::move(raw);
    return Status::Ok;
}

Status TiffPages::decode(PixelBuffer& out, std::string& reason) {
    TIFF* tif = m_tif.get();
    out = PixelBuffer{};
    if (TIFFCurrentDirectory(tif) != m_page &&
        !TIFFSetDirectory(tif, static_cast<tdir_t>(m_page))) {
        reason = "page " + std::to_string(m_page + 1) + " cannot be read: " + m_diag->lastError;
        return Status::CorruptData;
    }

    // libtiff's reader of whole tiled pages fails on a file it reads through buffers (it asks
    // for more than a tile); tiled pages are read through a mapping of their own instead.
    TiffPtr mapped;
    if (TIFFIsTiled(tif)) {
        mapped = openTiffFile(m_path, "r", *m_diag);
        if (!mapped || !TIFFSetDirectory(mapped.get(), static_cast<tdir_t>(m_page))) {
            reason = "page " + std::to_string(m_page + 1) + " cannot be read: " + m_diag->lastError;
            return Status::CorruptData;
        }
        tif = mapped.get();
    }

    char emsg[1024] = "";
    // Depths libtiff's reader refuses (3, 5, 6, 7, 9 to 15 bits), and grey with alpha of any
    // depth but 8, whose alpha it drops, are unpacked here.
    if (!TIFFRGBAImageOK(tif, emsg) || greyAlphaNot8(tif)) {
        core::TiffSampleRows rows;
        if (rows.start(tif)) return decodeRows(rows, out, reason);
        if (emsg[0] == '\0') std::snprintf(emsg, sizeof emsg, "grey with alpha in this layout");
        reason = "page " + std::to_string(m_page + 1) + " cannot be decoded: " + emsg;
        return Status::Unsupported;
    }
    TIFFRGBAImage img{};
    if (!TIFFRGBAImageBegin(&img, tif, /*stop_on_error=*/1, emsg)) {
        reason = "page " + std::to_string(m_page + 1) + " cannot be decoded: " + emsg;
        return Status::Unsupported;
    }
    struct EndImage {
        TIFFRGBAImage* img;
        ~EndImage() { TIFFRGBAImageEnd(img); }
    } end{&img};

    PixelBuffer raw;
    Status s = m_budget.allocateDecoded(raw, img.width, img.height, reason);
    if (s != Status::Ok) return s;
    raw.dpiX = m_info.dpiX;
    raw.dpiY = m_info.dpiY;
    // Rows come in stored order; the orientation is applied below for all eight cases.
    img.req_orientation = img.orientation;
    if (!TIFFRGBAImageGet(&img, raw.argb.get(), img.width, img.height)) {
        reason = "page " + std::to_string(m_page + 1) + " is damaged: " + m_diag->lastError;
        return Status::CorruptData;
    }
    // libtiff packs R in the low byte and premultiplies colour by alpha, but hands grey with
    // unassociated alpha over as stored; our words are 0xAARRGGBB with straight alpha.
    uint16_t extraCount = 0;
    uint16_t* extraKinds = nullptr;
    const bool straightGrey =
        (img.photometric == PHOTOMETRIC_MINISBLACK || img.photometric == PHOTOMETRIC_MINISWHITE) &&
        TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds) && extraCount > 0 &&
        extraKinds[0] == EXTRASAMPLE_UNASSALPHA;
    const bool hasAlpha = img.alpha != 0;
    const std::size_t n = std::size_t{raw.width} * raw.height;
    std::uint32_t* p = raw.argb.get();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t v = p[i];
        std::uint32_t a = v >> 24, r = v & 0xFF, g = (v >> 8) & 0xFF, b = (v >> 16) & 0xFF;
        if (hasAlpha && a != 255) {
            if (a == 0) {
                r = g = b = 0;
            } else if (!straightGrey) {
                r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
                g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
                b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
            }
        }
        p[i] = a << 24 | r << 16 | g << 8 | b;
    }
    s = applyOrientation(raw, img.orientation, reason, m_budget.limits().maxPixels);
    if (s != Status::Ok) return s;
    out = std::move(raw);
    return Status::Ok;
}

// 8-bit samples of one ARGB row as RGB or RGBA bytes.
void packRow(const std::uint32_t* in, std::uint32_t width, uint16_t spp, std::uint8_t* o) {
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
    Diagnostics diag;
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
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
        if (spp == 4) {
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

std::unique_ptr<PageSource> openTiff(const std::string& path, Status& status, std::string& reason,
                                     const Limits& limits) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        status = errno == EACCES ? Status::AccessDenied : Status::FileNotFound;
        reason = std::strerror(errno);
        return nullptr;
    }
    auto diag = std::make_unique<Diagnostics>();
    // "m": read through buffers; a mapped file would count against resident memory page after
    // page.
    TiffPtr tif = openTiffFile(path, "rm", *diag);
    if (!tif) {
        status = Status::CorruptData;
        reason = "not a readable TIFF file: " + diag->lastError;
        return nullptr;
    }
    // One walk of the directory chain; libtiff stops at a directory that leads back.
    const tdir_t count = TIFFNumberOfDirectories(tif.get());
    if (count == 0 || !TIFFSetDirectory(tif.get(), 0)) {
        status = Status::CorruptData;
        reason = "the TIFF file has no readable page: " + diag->lastError;
        return nullptr;
    }
    auto pages = std::make_unique<TiffPages>(path, std::move(tif), std::move(diag),
                                             static_cast<std::uint64_t>(st.st_size), count);
    pages->budget().reset(limits);
    status = pages->readPageInfo(reason);
    if (status != Status::Ok) return nullptr;
    return pages;
}

// ---- writing ---------------------------------------------------------------------------------

struct TiffPageWriter::Impl {
    Diagnostics diag;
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
        reason = "cannot create the TIFF file: " + m_impl->diag.why();
        m_impl.reset();
        return Status::WriteFailed;
    }
    return Status::Ok;
}

namespace {

// How one page is laid out in the file.
struct PageLayout {
    int depth = 24; // bits per pixel: 1, 8 (grey), 24 or 32
    uint16_t samples = 3;
    uint16_t bitsPerSample = 8;
    uint16_t compression = COMPRESSION_NONE;
    std::size_t rowBytes = 0;
    uint32_t rowsPerStrip = 0;
};

enum class ColourKind { BlackAndWhite, Grey, Colour };

// What the pixels of a 32-bit page are once composited over background.
ColourKind colourKind(const PageView& page, std::uint32_t background) {
    std::vector<std::uint32_t> flat(page.width);
    bool bilevel = true;
    for (std::uint32_t y = 0; y < page.height; ++y) {
        const std::uint32_t* row = opaqueRow(page, y, background, flat.data());
        for (std::uint32_t x = 0; x < page.width; ++x) {
            const std::uint32_t v = row[x] & 0xFFFFFFu;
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
    if (layout.depth == 24 && options.smallestLossless) {
        switch (colourKind(page, options.background)) {
        case ColourKind::BlackAndWhite:
            layout.depth = 1;
            compression = COMPRESSION_CCITTFAX4;
            oneStrip = true;
            break;
        case ColourKind::Grey:
            layout.depth = 8;
            break;
        case ColourKind::Colour:
            break;
        }
    }
    layout.samples = layout.depth == 32 ? 4 : layout.depth == 24 ? 3 : 1;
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
                 layout.depth == 1   ? PHOTOMETRIC_MINISWHITE
                 : layout.depth == 8 ? PHOTOMETRIC_MINISBLACK
                                     : PHOTOMETRIC_RGB);
    if (layout.depth == 32) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(page.dpiX));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(page.dpiY));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
    // Differencing neighbours makes LZW codes repeat on smooth pictures, but costs on noisy
    // ones: a sample of the page decides.
    if (layout.compression == COMPRESSION_LZW && layout.samples >= 3 &&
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
    if (layout.depth == 24) {
        packRow(opaqueRow(page, y, background, flat), page.width, layout.samples, buf);
        return;
    }
    if (layout.depth == 8) { // a grey page: red, green and blue are one
        const std::uint32_t* in = opaqueRow(page, y, background, flat);
        for (std::uint32_t x = 0; x < page.width; ++x)
            buf[x] = static_cast<std::uint8_t>(in[x]);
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
    setPageTags(tif, page, layout);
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
            reason = "cannot write the TIFF page: " + m_impl->diag.why();
            return Status::WriteFailed;
        }
    }
    if (!TIFFWriteDirectory(tif)) {
        reason = "cannot write the TIFF page: " + m_impl->diag.why();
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
    const std::string why = m_impl->diag.why();
    m_impl.reset();
    if (!flushed) {
        reason = "cannot finish the TIFF file: " + why;
        return Status::WriteFailed;
    }
    return Status::Ok;
}

} // namespace imaging

namespace imaging {

Status writeStoredJpegTiff(const std::string& path, const StoredJpeg& jpeg, double dpiX,
                           double dpiY, std::string& reason) {
    Diagnostics diag;
    TiffPtr tif = openTiffFile(path, "w", diag);
    if (!tif) {
        reason = "cannot create the TIFF file: " + diag.why();
        return Status::WriteFailed;
    }
    TIFF* t = tif.get();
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
    // The strip is the whole stream, tables and all: no tables apart from it.
    TIFFSetField(t, TIFFTAG_JPEGTABLESMODE, 0);
    if (TIFFWriteRawStrip(t, 0, const_cast<unsigned char*>(jpeg.bytes.data()),
                          static_cast<tmsize_t>(jpeg.bytes.size())) < 0 ||
        !TIFFWriteDirectory(t)) {
        reason = "cannot write the TIFF page: " + diag.why();
        return Status::WriteFailed;
    }
    TIFF* done = tif.release();
    const bool flushed = TIFFFlush(done) == 1;
    TIFFClose(done);
    if (!flushed) {
        reason = "cannot finish the TIFF file: " + diag.why();
        return Status::WriteFailed;
    }
    return Status::Ok;
}

} // namespace imaging
