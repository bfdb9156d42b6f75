// TIFF pages read through libtiff: any page libtiff can decode.
#include "codec.h"
#include "codecs/tiff_camera_data.h"
#include "colour_transform.h"
#include "core/limits.h"
#include "core/tiff_plausibility.h"
#include "core/tiff_samples.h"
#include "tiff_messages.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <tiffio.h>
#include <vector>

namespace imaging {

namespace {

double toDpi(float value, uint16_t unit) {
    if (!core::resolutionGiven(value)) return 96.0;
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
    TiffPages(std::string path, TiffPtr tif, std::unique_ptr<core::TiffMessages> diag,
              std::uint64_t fileSize, std::uint32_t count)
        : m_path(std::move(path)), m_diag(std::move(diag)), m_tif(std::move(tif)),
          m_fileSize(fileSize), m_count(count) {}

    std::uint32_t pageCount() const override { return m_count; }
    PageDescription info() const override { return m_info; }
    Status selectPage(std::uint32_t index, std::string& reason) override;
    Status decode(PixelBuffer& out, std::string& reason) override;

    Status readPageDescription(std::string& reason);
    Status decodeRows(core::TiffSampleRows& rows, PixelBuffer& out, std::string& reason);
    // Forgets what libtiff said before the current page's directory is read.
    void forgetMessages() {
        m_diag->warnings.clear();
        m_diag->lastError.clear();
    }

  private:
    Status checkPlausible(std::string& reason);
    Status readRgba(TIFF* tif, PixelBuffer& out, std::string& reason);
    // What the user is told about the page: what libtiff had to guess or mend in it, the rows
    // that could not be read, and the last error met. Empty for a page read cleanly.
    std::string pageWarning(std::uint64_t messagesBefore) const;
    Status decodePage(PixelBuffer& out, std::string& reason);

    std::string m_path;
    // Declared before the handle: closing it may still report.
    std::unique_ptr<core::TiffMessages> m_diag;
    TiffPtr m_tif;
    std::uint64_t m_fileSize;
    std::uint32_t m_count;
    std::uint32_t m_page = 0;
    uint16_t m_orientation = ORIENTATION_TOPLEFT;
    bool m_photometricStated = true;
    uint16_t m_samples = 1;
    std::uint32_t m_lostRows = 0; // rows of the page just decoded that are made up white
    std::uint32_t m_storedWidth = 0;
    std::uint32_t m_storedHeight = 0;
    PageDescription m_info;
    std::string m_profileWarning; // why the page's colour profile is not used
    // A CMYK page's profile, which its pixels are turned to sRGB through; empty when they are
    // turned by libtiff's plain formula.
    std::vector<std::uint8_t> m_cmykProfile;

    Status decodeCmyk(PixelBuffer& out, std::string& reason);
    std::string m_cameraFault; // why the page's EXIF data was left out
};

// A page of four 8-bit ink samples, CMYK in one plane, in strips: what decodeCmyk reads.
bool plainCmyk(TIFF* tif) {
    uint16_t bits = 0, samples = 0, planar = PLANARCONFIG_CONTIG, inks = INKSET_CMYK;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inks);
    return bits == 8 && samples == 4 && planar == PLANARCONFIG_CONTIG && inks == INKSET_CMYK &&
           !TIFFIsTiled(tif);
}

// The page's colour profile (tag 34675) for pixels of that photometric interpretation; warning
// says why one the page has is not used.
// A CMYK page's profile goes to cmyk instead.
core::MetadataBlock tiffColourProfile(TIFF* tif, uint16_t photometric, std::uint32_t page,
                                      std::string& warning, std::vector<std::uint8_t>& cmyk) {
    uint32_t size = 0;
    void* data = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_ICCPROFILE, &size, &data) || data == nullptr || size == 0)
        return nullptr;
    std::string why;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    core::MetadataBlock profile;
    switch (photometric) {
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_YCBCR:
    case PHOTOMETRIC_PALETTE:
        profile = acceptProfile({bytes, bytes + size}, ProfileSpace::Rgb, why);
        break;
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        profile = acceptProfile({bytes, bytes + size}, ProfileSpace::Grey, why);
        break;
    case PHOTOMETRIC_SEPARATED:
        if (plainCmyk(tif) && size <= kMaxProfileBytes &&
            profileSpace(bytes, size) == ProfileSpace::Cmyk) {
            ColourTransform check;
            if (check.open(bytes, size, ProfileSpace::Cmyk, false, why)) {
                cmyk.assign(bytes, bytes + size);
                break;
            }
        }
        why = "the colour profile of its inks is not used: they are turned to RGB by the plain "
              "formula";
        break;
    default:
        why = "its colour profile is not used: its colours are of no kind it describes";
        break;
    }
    if (!why.empty()) warning = "page " + std::to_string(page + 1) + ": " + why;
    return profile;
}

Status TiffPages::readPageDescription(std::string& reason) {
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
    m_photometricStated = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
    m_samples = samples;
    m_info.storedFax =
        (compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4 ||
         compression == COMPRESSION_CCITTRLE) &&
        bits == 1 && samples == 1 &&
        (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK);
    m_info.resolutionStated = core::resolutionGiven(xres) && core::resolutionGiven(yres) &&
                              (unit == RESUNIT_INCH || unit == RESUNIT_CENTIMETER);
    // libtiff's reader makes every pixel opaque when there is no extra sample, and a page
    // whose data fails is not decoded at all.
    uint16_t extraCount = 0;
    uint16_t* extraKinds = nullptr;
    m_info.opaque =
        !TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds) || extraCount == 0;
    m_profileWarning.clear();
    m_cmykProfile.clear();
    m_info.iccProfile =
        tiffColourProfile(tif, photometric, m_page, m_profileWarning, m_cmykProfile);
    readTiffCameraData(tif, m_path, m_orientation != ORIENTATION_TOPLEFT && m_orientation <= 8,
                       m_info, m_cameraFault);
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
    if (TIFFCurrentDirectory(tif) != index) forgetMessages();
    if (TIFFCurrentDirectory(tif) != index &&
        !(next ? TIFFReadDirectory(tif) : TIFFSetDirectory(tif, static_cast<tdir_t>(index)))) {
        reason = "page " + std::to_string(index + 1) + " cannot be read: " + m_diag->lastError;
        return Status::CorruptData;
    }
    m_page = index;
    return readPageDescription(reason);
}

// Refuses pages whose declared data cannot be in the file.
Status TiffPages::checkPlausible(std::string& reason) {
    TIFF* tif = m_tif.get();
    if (const Status s = checkPixelLimit(m_storedWidth, m_storedHeight, m_budget.limits().maxPixels,
                                         "the page", reason);
        s != Status::Ok)
        return s;
    const std::uint64_t pixels = std::uint64_t{m_storedWidth} * m_storedHeight;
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

// Grey with an extra sample whose alpha libtiff's reader drops: alpha of any depth but 8, and
// an extra sample of unspecified kind, which the reader takes for alpha only beside colour.
enum class GreyAlpha { none, dropped, unspecified };

GreyAlpha greyAlpha(TIFF* tif) {
    uint16_t photometric = 0, bits = 1, extraCount = 0;
    uint16_t* extraKinds = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) ||
        (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE) ||
        !TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds) || extraCount == 0 ||
        extraKinds == nullptr)
        return GreyAlpha::none;
    if (bits != 8) return GreyAlpha::dropped;
    return extraKinds[0] == EXTRASAMPLE_UNSPECIFIED ? GreyAlpha::unspecified : GreyAlpha::none;
}

} // namespace

Status TiffPages::decodeCmyk(PixelBuffer& out, std::string& reason) {
    TIFF* tif = m_tif.get();
    ColourTransform transform;
    if (!transform.open(m_cmykProfile.data(), m_cmykProfile.size(), ProfileSpace::Cmyk, false,
                        reason))
        return Status::CorruptData;
    PixelBuffer raw;
    Status s = m_budget.allocateDecoded(raw, m_storedWidth, m_storedHeight, reason);
    if (s != Status::Ok) return s;
    raw.describe(m_info);
    raw.warning = m_profileWarning;
    std::vector<std::uint8_t> line(std::size_t{m_storedWidth} * 4);
    if (TIFFScanlineSize64(tif) != line.size()) {
        reason = "page " + std::to_string(m_page + 1) + " has CMYK rows of an unexpected size";
        return Status::CorruptData;
    }
    for (std::uint32_t y = 0; y < m_storedHeight; ++y) {
        if (TIFFReadScanline(tif, line.data(), y, 0) < 0) {
            reason = "page " + std::to_string(m_page + 1) + " is damaged: " + m_diag->lastError;
            return Status::CorruptData;
        }
        transform.cmykToArgb(line.data(), raw.row(y), m_storedWidth);
    }
    s = applyOrientation(raw, m_orientation, reason, m_budget.limits().maxPixels);
    if (s != Status::Ok) return s;
    out = std::move(raw);
    return Status::Ok;
}

Status TiffPages::decodeRows(core::TiffSampleRows& rows, PixelBuffer& out, std::string& reason) {
    PixelBuffer raw;
    Status s = m_budget.allocateDecoded(raw, m_storedWidth, m_storedHeight, reason);
    if (s != Status::Ok) return s;
    raw.describe(m_info);
    raw.warning = m_profileWarning;
    std::vector<std::uint8_t> levels(rows.rowBytes());
    const unsigned colours = rows.colourChannels();
    const unsigned step = colours + (rows.alpha() ? 1 : 0);
    for (std::uint32_t y = 0; y < m_storedHeight; ++y) {
        std::uint32_t* o = raw.row(y);
        // A row that does not decode is made up white, and counted.
        if (!rows.read(y, levels.data())) {
            std::fill(o, o + m_storedWidth, 0xFFFFFFFFu);
            ++m_lostRows;
            continue;
        }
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
    if (rows.clippedSamples() > 0)
        addWarning(raw.warning, "page " + std::to_string(m_page + 1) +
                                    ": sample values outside 0 to 1 were clipped to black "
                                    "or white");
    s = applyOrientation(raw, m_orientation, reason, m_budget.limits().maxPixels);
    if (s != Status::Ok) return s;
    out = std::move(raw);
    return Status::Ok;
}

std::string TiffPages::pageWarning(std::uint64_t messagesBefore) const {
    std::vector<std::string> parts;
    if (!m_photometricStated)
        parts.emplace_back("it states no photometric interpretation; its samples are read as "
                           "grey levels, 0 black");
    parts.insert(parts.end(), m_diag->warnings.begin(), m_diag->warnings.end());
    if (m_lostRows > 0)
        parts.push_back(std::to_string(m_lostRows) + " of " + std::to_string(m_storedHeight) +
                        " rows could not be read and are white");
    if (std::string beyond = core::strileBeyondFile(m_tif.get()); !beyond.empty())
        parts.push_back("the data is damaged: " + std::move(beyond));
    if (m_diag->count != messagesBefore && !m_diag->lastError.empty() &&
        std::find(parts.begin(), parts.end(), m_diag->lastError) == parts.end())
        parts.push_back(m_diag->lastError);
    if (parts.empty()) return {};
    std::string text = "page " + std::to_string(m_page + 1) + ": ";
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i > 0 ? "; " : "") + parts[i];
    return text;
}

Status TiffPages::decode(PixelBuffer& out, std::string& reason) {
    const Status s = decodePage(out, reason);
    if (s == Status::Ok && !m_cameraFault.empty())
        out.warning += (out.warning.empty() ? "" : "; ") + m_cameraFault;
    return s;
}

Status TiffPages::decodePage(PixelBuffer& out, std::string& reason) {
    TIFF* tif = m_tif.get();
    out = PixelBuffer{};
    const std::string page = "page " + std::to_string(m_page + 1);
    if (TIFFCurrentDirectory(tif) != m_page) {
        forgetMessages();
        if (!TIFFSetDirectory(tif, static_cast<tdir_t>(m_page))) {
            reason = page + " cannot be read: " + m_diag->lastError;
            return Status::CorruptData;
        }
    }
    // Without a photometric interpretation one sample a pixel can only be grey; more say
    // nothing of what their colours are.
    if (!m_photometricStated && m_samples != 1) {
        reason = page + " states no photometric interpretation, so its " +
                 std::to_string(m_samples) + " samples a pixel cannot be drawn";
        return Status::Unsupported;
    }
    m_lostRows = 0;

    // libtiff's reader of whole tiled pages fails on a file it reads through buffers (it asks
    // for more than a tile); tiled pages are read through a mapping of their own instead.
    TiffPtr mapped;
    if (TIFFIsTiled(tif)) {
        // Opening the file again reads its first directory again: what libtiff says of it is
        // not news about this page.
        const std::vector<std::string> pageWarnings = m_diag->warnings;
        mapped = openTiffFile(m_path, "r", *m_diag);
        if (!mapped || !TIFFSetDirectory(mapped.get(), static_cast<tdir_t>(m_page))) {
            reason = page + " cannot be read: " + m_diag->lastError;
            return Status::CorruptData;
        }
        m_diag->warnings = pageWarnings;
        tif = mapped.get();
    }
    const std::uint64_t messagesBefore = m_diag->count;

    if (!m_cmykProfile.empty() && !TIFFIsTiled(tif)) return decodeCmyk(out, reason);
    char emsg[1024] = "";
    // Depths libtiff's reader refuses (3, 5, 6, 7, 9 to 15 bits), and grey with alpha that it
    // drops, are unpacked here (a layout the unpacker does not take is left to the reader when
    // the alpha is only of unspecified kind).
    Status s;
    // Wide samples (32-bit integers, floating point) are unpacked here whatever the reader
    // would make of them.
    const bool rgbaOk = !core::tiffWideSamples(tif) && TIFFRGBAImageOK(tif, emsg) != 0;
    const GreyAlpha alpha = greyAlpha(tif);
    if (!rgbaOk || alpha != GreyAlpha::none) {
        core::TiffSampleRows rows;
        if (rows.start(tif)) {
            s = decodeRows(rows, out, reason);
        } else if (rgbaOk && alpha == GreyAlpha::unspecified) {
            s = readRgba(tif, out, reason);
        } else {
            if (emsg[0] == '\0')
                std::snprintf(emsg, sizeof emsg, "%s in this layout",
                              core::tiffWideSamples(tif) ? "32-bit or floating-point samples"
                                                         : "grey with alpha");
            reason = page + " cannot be decoded: " + emsg;
            return Status::Unsupported;
        }
    } else {
        s = readRgba(tif, out, reason);
    }
    if (s != Status::Ok) return s;
    // Nothing of the page could be read: there is no picture to show.
    if (m_lostRows >= m_storedHeight) {
        out = PixelBuffer{};
        reason = page + " is damaged: no row of it can be read" +
                 (m_diag->lastError.empty() ? std::string() : ": " + m_diag->lastError);
        return Status::CorruptData;
    }
    // What libtiff said of the page joins what was said of its colour profile.
    const std::string damage = pageWarning(messagesBefore);
    if (!damage.empty()) addWarning(out.warning, damage);
    return Status::Ok;
}

Status TiffPages::readRgba(TIFF* tif, PixelBuffer& out, std::string& reason) {
    const std::string page = "page " + std::to_string(m_page + 1);
    char emsg[1024] = "";
    TIFFRGBAImage img{};
    if (!TIFFRGBAImageBegin(&img, tif, /*stop_on_error=*/1, emsg)) {
        reason = page + " cannot be decoded: " + emsg;
        return Status::Unsupported;
    }
    struct EndImage {
        TIFFRGBAImage* img;
        ~EndImage() { TIFFRGBAImageEnd(img); }
    } end{&img};

    PixelBuffer raw;
    Status s = m_budget.allocateDecoded(raw, img.width, img.height, reason);
    if (s != Status::Ok) return s;
    raw.describe(m_info);
    raw.warning = m_profileWarning;
    // Rows come in stored order; the orientation is applied below for all eight cases.
    img.req_orientation = img.orientation;
    // The page is read a band of strips or tiles at a time: a band that does not decode is
    // made up white and counted, and the bands after it are still read.
    uint32_t band = 0;
    if (!TIFFGetField(tif, TIFFIsTiled(tif) ? TIFFTAG_TILELENGTH : TIFFTAG_ROWSPERSTRIP, &band) ||
        band == 0 || band > img.height)
        band = img.height;
    for (uint32_t y = 0; y < img.height; y += band) {
        const uint32_t rows = std::min(band, img.height - y);
        img.row_offset = static_cast<int>(y);
        img.col_offset = 0;
        std::uint32_t* at = raw.row(y);
        if (!TIFFRGBAImageGet(&img, at, img.width, rows)) {
            // White in libtiff's packing, where R is the low byte.
            std::fill(at, at + std::size_t{rows} * img.width, 0xFFFFFFFFu);
            m_lostRows += rows;
        }
    }
    // libtiff packs R in the low byte and premultiplies colour by alpha, but hands grey with
    // unassociated alpha over as stored; our words are 0xAARRGGBB with straight alpha. An extra
    // sample of unspecified kind is alpha as stored (photo editors write their transparency
    // so, and other readers take it so): libtiff takes it for premultiplied and hands it over
    // as stored, which is already straight.
    uint16_t extraCount = 0;
    uint16_t* extraKinds = nullptr;
    const bool hasExtra = TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds) &&
                          extraCount > 0 && extraKinds != nullptr;
    const bool straight =
        hasExtra &&
        ((extraKinds[0] == EXTRASAMPLE_UNASSALPHA && (img.photometric == PHOTOMETRIC_MINISBLACK ||
                                                      img.photometric == PHOTOMETRIC_MINISWHITE)) ||
         extraKinds[0] == EXTRASAMPLE_UNSPECIFIED);
    const bool hasAlpha = img.alpha != 0;
    const std::size_t n = std::size_t{raw.width} * raw.height;
    std::uint32_t* p = raw.argb.get();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t v = p[i];
        std::uint32_t a = v >> 24, r = v & 0xFF, g = (v >> 8) & 0xFF, b = (v >> 16) & 0xFF;
        if (hasAlpha && a != 255) {
            if (a == 0) {
                r = g = b = 0;
            } else if (!straight) {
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

} // namespace

std::unique_ptr<PageSource> openTiff(const std::string& path, Status& status, std::string& reason,
                                     const Limits& limits) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        status = errno == EACCES ? Status::AccessDenied : Status::FileNotFound;
        reason = std::strerror(errno);
        return nullptr;
    }
    auto diag = std::make_unique<core::TiffMessages>();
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
    status = pages->readPageDescription(reason);
    if (status != Status::Ok) return nullptr;
    return pages;
}

} // namespace imaging
