// JPEG pages read through libjpeg: decoding (baseline, progressive, grey, CMYK and YCCK, upright
// by the EXIF orientation), and a file's stream taken as it is stored.
//
// libjpeg reports errors by longjmp. Each call into it happens in a small function whose
// setjmp frame holds nothing that needs unwinding: the library's structures, the file and the
// buffers belong to a holder object in the caller, which releases them after the jump.
#include "codec.h"
#include "codecs/jpeg_status.h"
#include "colour_transform.h"
#include "core/camera_data.h"
#include "core/jpeg_check.h"
#include "core/jpeg_errors.h"
#include "core/jpeg_stream.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

// jpeglib.h uses FILE and size_t from the headers above without including them.
#include <jerror.h>
#include <jpeglib.h>

namespace imaging {

namespace {

// A progressive file can hold any number of scans, each one a pass over the whole picture; a
// damaged or hostile file with thousands of them would keep the decoder busy for minutes.
constexpr int kMaxScans = 500;
constexpr int kScanLimitCode = -1;
// Memory the decoder may take beyond what the frame's size needs.
constexpr std::uint64_t kJpegMemoryBase = std::uint64_t{64} << 20;

using core::JpegErrors;

void onJpegProgress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxScans) return;
    JpegErrors& e = JpegErrors::of(cinfo);
    e.code = kScanLimitCode;
    std::snprintf(e.message, sizeof e.message, "more than %d progressive scans", kMaxScans);
    std::longjmp(e.jump, 1);
}

// A refusal after the data ran out is explained by the truncation rather than by the marker
// the library found missing.
std::string reasonOf(const JpegErrors& e) {
    return e.endOfFile ? "the file ends too early" : e.message;
}

// The library state of one decoding pass over the file.
struct JpegDecoder {
    jpeg_decompress_struct cinfo{};
    JpegErrors errors{};
    jpeg_progress_mgr progress{};
    FilePtr file;
    // Or the whole file in memory, read instead of file when set.
    const unsigned char* memory = nullptr;
    std::size_t memorySize = 0;
    std::unique_ptr<std::uint32_t[]> row; // one scanline that cannot land in place
    // CMYK pixels turned to sRGB through the file's own profile; null: by the plain formula.
    ColourTransform* cmykProfile = nullptr;

    JpegDecoder() {
        cinfo.err = errors.install();
        progress.progress_monitor = onJpegProgress;
    }
    ~JpegDecoder() { jpeg_destroy_decompress(&cinfo); } // harmless when never created
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;
};

bool readHeader(JpegDecoder& d) {
    if (setjmp(d.errors.jump)) return false;
    jpeg_create_decompress(&d.cinfo);
    d.cinfo.progress = &d.progress;
    if (d.memory != nullptr)
        jpeg_mem_src(&d.cinfo, d.memory, static_cast<unsigned long>(d.memorySize));
    else
        jpeg_stdio_src(&d.cinfo, d.file.get());
    jpeg_save_markers(&d.cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&d.cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&d.cinfo, TRUE);
    // The memory manager may give a progressive picture's coefficients about what the frame's
    // size needs (2 bytes a sample, with room for odd sampling) and no more: whatever the
    // markers claim, a file cannot make the decoder take more.
    const std::uint64_t samples = std::uint64_t{d.cinfo.image_width} * d.cinfo.image_height *
                                  static_cast<std::uint64_t>(std::max(d.cinfo.num_components, 1));
    d.cinfo.mem->max_memory_to_use = static_cast<long>(
        std::min<std::uint64_t>(kJpegMemoryBase + 4 * samples, std::uint64_t{LONG_MAX}));
    return true;
}

// ---- EXIF orientation ----------------------------------------------------------------------

int exifOrientation(const jpeg_decompress_struct& cinfo) {
    static constexpr char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
        if (m->marker != JPEG_APP0 + 1 || m->data_length < sizeof kExif ||
            std::memcmp(m->data, kExif, sizeof kExif) != 0)
            continue;
        return core::exifTiffOrientation(m->data + sizeof kExif, m->data_length - sizeof kExif);
    }
    return 1;
}

// ---- camera data -------------------------------------------------------------------------------

bool segmentStartsWith(const jpeg_marker_struct* m, std::string_view header) {
    return m->marker == JPEG_APP0 + 1 && m->data_length >= header.size() &&
           std::memcmp(m->data, header.data(), header.size()) == 0;
}

// The first EXIF block and the first XMP packet of the APP1 segments; an extended XMP packet
// (in further segments) is not read. The block of a picture turned upright says so; a damaged
// one is left out, and fault says why.
void readCameraData(const jpeg_decompress_struct& cinfo, int orientation, PageDescription& page,
                    std::string& fault) {
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
        if (!page.exif && segmentStartsWith(m, core::kJpegExifHeader))
            page.exif = std::make_shared<const std::vector<std::uint8_t>>(
                m->data + core::kJpegExifHeader.size(), m->data + m->data_length);
        else if (!page.xmp && segmentStartsWith(m, core::kJpegXmpHeader))
            page.xmp = std::make_shared<const std::vector<std::uint8_t>>(
                m->data + core::kJpegXmpHeader.size(), m->data + m->data_length);
    }
    const core::CameraDataEdit turned{.turned = orientation != 1,
                                      .width = orientation != 1 ? page.width : 0,
                                      .height = orientation != 1 ? page.height : 0};
    page.exif = core::editExif(page.exif, turned, fault);
    page.xmp = core::editXmp(page.xmp, turned);
}

bool swapsAxes(int orientation) {
    return orientation >= 5;
}

// Where the stored row y lands in the upright picture: the index of its first pixel and the
// distance between neighbours. w and h are the stored size.
struct RowPlacement {
    std::ptrdiff_t start;
    std::ptrdiff_t step;
};

RowPlacement placeRow(int orientation, std::uint32_t w, std::uint32_t h, std::uint32_t y) {
    const std::ptrdiff_t W = w, H = h, Y = y;
    switch (orientation) {
    case 2:
        return {Y * W + W - 1, -1}; // mirrored left to right
    case 3:
        return {(H - 1 - Y) * W + W - 1, -1}; // turned half way
    case 4:
        return {(H - 1 - Y) * W, 1}; // mirrored top to bottom
    case 5:
        return {Y, H}; // transposed
    case 6:
        return {H - 1 - Y, H}; // to be turned clockwise
    case 7:
        return {(W - 1) * H + H - 1 - Y, -H}; // transversed
    case 8:
        return {(W - 1) * H + Y, -H}; // to be turned anticlockwise
    default:
        return {Y * W, 1};
    }
}

// ---- decoding ---------------------------------------------------------------------------------

constexpr J_COLOR_SPACE kArgbWords =
    std::endian::native == std::endian::little ? JCS_EXT_BGRA : JCS_EXT_ARGB;

// The samples of a CMYK JPEG are the light left rather than the ink laid down. Adobe's writers
// store them so and say it with their APP14 marker; a file without the marker is read the same
// way, as ImageMagick, GraphicsMagick and vips read it (they do not look for the marker), so
// that a file reads alike in every program.
std::uint32_t cmykToArgb(const JSAMPLE* p) {
    const unsigned c = p[0], m = p[1], y = p[2], k = p[3];
    const unsigned r = (c * k + 127) / 255, g = (m * k + 127) / 255, b = (y * k + 127) / 255;
    return 0xFF000000u | r << 16 | g << 8 | b;
}

void readRow(JpegDecoder& d, PixelBuffer& out, int orientation, bool cmyk) {
    const std::uint32_t y = d.cinfo.output_scanline;
    const bool inPlace = orientation == 1 && !cmyk;
    JSAMPROW row = reinterpret_cast<JSAMPROW>(inPlace ? out.row(y) : d.row.get());
    jpeg_read_scanlines(&d.cinfo, &row, 1);
    if (inPlace) return;
    const std::uint32_t w = d.cinfo.output_width;
    const RowPlacement place = placeRow(orientation, w, d.cinfo.output_height, y);
    std::uint32_t* dst = out.argb.get() + place.start;
    if (cmyk && d.cmykProfile != nullptr) {
        std::uint32_t* words = d.row.get();
        d.cmykProfile->cmykToArgb(row, words, w);
        for (std::uint32_t x = 0; x < w; ++x, dst += place.step)
            *dst = words[x];
    } else if (cmyk) {
        for (std::uint32_t x = 0; x < w; ++x, dst += place.step)
            *dst = cmykToArgb(row + 4 * x);
    } else {
        const std::uint32_t* src = d.row.get();
        for (std::uint32_t x = 0; x < w; ++x, dst += place.step)
            *dst = src[x];
    }
}

// False when the library failed, or when the encoder following the page gave up on it.
bool readPixels(JpegDecoder& d, PixelBuffer& out, int orientation) {
    if (setjmp(d.errors.jump)) return false;
    jpeg_start_decompress(&d.cinfo);
    const bool cmyk = d.cinfo.out_color_space == JCS_CMYK;
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        readRow(d, out, orientation, cmyk);
        // Upright pictures fill their rows from the top, so an encoder may follow behind.
        if (!(orientation == 1 ? out.rowsDone(d.cinfo.output_scanline) : out.wanted()))
            return false;
    }
    // The rest of the file (trailing markers, a missing end marker) does not matter once the
    // rows are in; the holder releases the decompressor without jpeg_finish_decompress.
    return true;
}

class JpegSource final : public SinglePageSource {
  public:
    JpegSource(std::string path, std::uint32_t storedWidth, std::uint32_t storedHeight,
               int orientation, double dpiX, double dpiY, bool resolutionStated)
        : m_path(std::move(path)), m_storedWidth(storedWidth), m_storedHeight(storedHeight),
          m_orientation(orientation) {
        const bool swap = swapsAxes(orientation);
        m_info.width = swap ? storedHeight : storedWidth;
        m_info.height = swap ? storedWidth : storedHeight;
        m_info.dpiX = swap ? dpiY : dpiX;
        m_info.dpiY = swap ? dpiX : dpiY;
        m_info.opaque = true; // damaged data decodes to grey, never to transparency
        m_info.resolutionStated = resolutionStated;
    }

    // The page's camera data, and why it was left out when it is damaged.
    void setCameraData(const jpeg_decompress_struct& cinfo) {
        readCameraData(cinfo, m_orientation, m_info, m_cameraFault);
    }

    PageDescription info() const override { return m_info; }
    Status decode(PixelBuffer& out, std::string& reason) override;

    // The file's colour profile: carried by the page, or for CMYK pixels the one they are
    // turned to sRGB through. warning: why a profile it has is not used.
    void setColourProfile(const jpeg_decompress_struct& cinfo, std::string warning);

  private:
    std::string m_path;
    std::vector<std::uint8_t> m_cmykProfile;
    std::string m_profileWarning;
    std::uint32_t m_storedWidth;
    std::uint32_t m_storedHeight;
    int m_orientation;
    PageDescription m_info;
    std::string m_cameraFault;
};

Status failure(PixelBuffer& out, const JpegErrors& e, Status fallback, std::string& reason) {
    out.argb.reset();
    out.width = out.height = 0;
    reason = reasonOf(e);
    return jpegStatus(e, fallback);
}

Status JpegSource::decode(PixelBuffer& out, std::string& reason) {
    out.argb.reset();
    out.width = out.height = 0;
    JpegDecoder d;
    Status s = openInput(m_path, d.file, reason);
    if (s != Status::Ok) return s;
    if (!readHeader(d)) return failure(out, d.errors, Status::CorruptData, reason);
    if (d.cinfo.image_width != m_storedWidth || d.cinfo.image_height != m_storedHeight) {
        reason = "the file changed after it was opened";
        return Status::CorruptData;
    }
    const J_COLOR_SPACE stored = d.cinfo.jpeg_color_space;
    const bool cmyk = stored == JCS_CMYK || stored == JCS_YCCK;
    d.cinfo.out_color_space = cmyk ? JCS_CMYK : kArgbWords;

    s = m_budget.allocateDecoded(out, m_info.width, m_info.height, reason);
    if (s != Status::Ok) return s;
    if (cmyk || m_orientation != 1) d.row.reset(new (std::nothrow) std::uint32_t[m_storedWidth]);
    if ((cmyk || m_orientation != 1) && !d.row) {
        out.argb.reset();
        out.width = out.height = 0;
        reason = "not enough memory for a JPEG scanline";
        return Status::OutOfMemory;
    }
    ColourTransform cmykTransform;
    std::string profileWarning = m_profileWarning;
    if (cmyk && !m_cmykProfile.empty()) {
        std::string why;
        // Stored as the light left, marker or not, as the plain formula reads them.
        if (cmykTransform.open(m_cmykProfile.data(), m_cmykProfile.size(), ProfileSpace::Cmyk,
                               /*cmykInverted=*/true, why))
            d.cmykProfile = &cmykTransform;
        else
            addWarning(profileWarning,
                       "the file's CMYK colour profile is damaged and was not used");
    }
    if (!readPixels(d, out, m_orientation)) {
        if (!out.wanted()) {
            out.argb.reset();
            out.width = out.height = 0;
            return stoppedDecoding(reason);
        }
        return failure(out, d.errors, Status::CorruptData, reason);
    }
    if (d.errors.mgr.num_warnings > 0)
        out.warning = "the JPEG data is damaged (" + std::to_string(d.errors.mgr.num_warnings) +
                      (d.errors.mgr.num_warnings == 1 ? " warning" : " warnings") +
                      " from the decoder, the first: " + d.errors.firstWarning +
                      "); the picture shows what could be read";
    if (!profileWarning.empty()) addWarning(out.warning, profileWarning);
    if (!m_cameraFault.empty()) out.warning += (out.warning.empty() ? "" : "; ") + m_cameraFault;
    out.describe(m_info);
    return Status::Ok;
}

void JpegSource::setColourProfile(const jpeg_decompress_struct& cinfo, std::string warning) {
    std::vector<std::span<const std::uint8_t>> app2;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next)
        if (m->marker == JPEG_APP0 + 2) app2.emplace_back(m->data, m->data_length);
    std::vector<std::uint8_t> profile = jpegIccProfile(app2, warning);
    const J_COLOR_SPACE stored = cinfo.jpeg_color_space;
    if (stored == JCS_CMYK || stored == JCS_YCCK) {
        if (!profile.empty() && profileSpace(profile.data(), profile.size()) != ProfileSpace::Cmyk)
            addWarning(warning,
                       "the file's colour profile is not of CMYK colours and was not used");
        else if (profile.size() > kMaxProfileBytes)
            addWarning(warning, "the file's colour profile is too large and was not used");
        else
            m_cmykProfile = std::move(profile);
    } else {
        m_info.iccProfile = acceptProfile(
            std::move(profile), stored == JCS_GRAYSCALE ? ProfileSpace::Grey : ProfileSpace::Rgb,
            warning);
    }
    m_profileWarning = std::move(warning);
}

// JFIF density; unit 0 gives only the aspect ratio, so the picture has no resolution.
// The JFIF resolution in dots per inch; false (and 96) when the file states none.
bool jfifResolution(const jpeg_decompress_struct& cinfo, double& dpiX, double& dpiY) {
    dpiX = dpiY = 96.0;
    if (cinfo.X_density == 0 || cinfo.Y_density == 0) return false;
    if (cinfo.density_unit == 1) {
        dpiX = cinfo.X_density;
        dpiY = cinfo.Y_density;
        return true;
    }
    if (cinfo.density_unit == 2) {
        dpiX = cinfo.X_density * 2.54;
        dpiY = cinfo.Y_density * 2.54;
        return true;
    }
    return false;
}

} // namespace

std::unique_ptr<PageSource> openJpeg(const std::string& path, Status& status, std::string& reason,
                                     const Limits& limits) {
    JpegDecoder d;
    std::uint64_t fileSize = 0;
    status = openInput(path, d.file, reason, &fileSize);
    if (status != Status::Ok) return nullptr;
    unsigned char head[3] = {};
    if (std::fread(head, 1, sizeof head, d.file.get()) != sizeof head || head[0] != 0xFF ||
        head[1] != 0xD8 || head[2] != 0xFF) {
        status = Status::UnknownImageFormat;
        reason = "not a JPEG file";
        return nullptr;
    }
    std::rewind(d.file.get());
    if (!readHeader(d)) {
        status = jpegStatus(d.errors, Status::CorruptData);
        reason = reasonOf(d.errors);
        return nullptr;
    }
    switch (d.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_RGB:
    case JCS_YCbCr:
    case JCS_CMYK:
    case JCS_YCCK:
        break;
    default:
        status = Status::Unsupported;
        reason = "the JPEG has " + std::to_string(d.cinfo.num_components) +
                 " colour components of no known colour space";
        return nullptr;
    }
    const std::uint32_t w = d.cinfo.image_width, h = d.cinfo.image_height;
    status = checkPixelLimit(w, h, limits.maxPixels, "the image", reason);
    if (status != Status::Ok) return nullptr;
    status = checkPixelsAgainstFile(w, h, fileSize, reason);
    if (status != Status::Ok) return nullptr;
    double dpiX, dpiY;
    const bool stated = jfifResolution(d.cinfo, dpiX, dpiY);
    status = Status::Ok;
    auto source =
        std::make_unique<JpegSource>(path, w, h, exifOrientation(d.cinfo), dpiX, dpiY, stated);
    source->setColourProfile(d.cinfo, {});
    source->setCameraData(d.cinfo);
    return underLimits(std::move(source), limits);
}

bool readStoredJpeg(const std::string& path, StoredJpeg& jpeg) {
    // The file is read whole once; its markers and its data are then read from memory.
    FilePtr file;
    std::uint64_t size = 0;
    std::string reason;
    if (openInput(path, file, reason, &size) != Status::Ok || size < 4 ||
        size > core::kStoredJpegLimit)
        return false;
    // A file of another format is left after its first bytes.
    unsigned char start[3] = {};
    if (std::fread(start, 1, sizeof start, file.get()) != sizeof start || start[0] != 0xFF ||
        start[1] != 0xD8 || start[2] != 0xFF || std::fseek(file.get(), 0, SEEK_SET) != 0)
        return false;
    try {
        jpeg.bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (std::fread(jpeg.bytes.data(), 1, jpeg.bytes.size(), file.get()) != jpeg.bytes.size())
        return false;
    // The TIFF page states grey or YCbCr: the colours the file means, as this layer decodes it.
    const core::JpegStreamInfo info = core::readJpegStream(jpeg.bytes.data(), jpeg.bytes.size());
    if (info.colours != core::JpegColours::grey && info.colours != core::JpegColours::yCbCr)
        return false;
    if (!core::storedJpegFault(info, {.colours = info.colours}).empty()) return false;
    const bool ycc = info.colours == core::JpegColours::yCbCr;
    jpeg.width = info.width;
    jpeg.height = info.height;
    jpeg.components = static_cast<int>(info.components);
    jpeg.subsampling[0] = static_cast<std::uint16_t>(ycc ? info.component[0].h : 1);
    jpeg.subsampling[1] = static_cast<std::uint16_t>(ycc ? info.component[0].v : 1);
    // A profile the decoder would not use (broken, of other colours) is left to the decoder,
    // which says so.
    std::string warning;
    const auto app2 = jpegApp2Segments(jpeg.bytes.data(), jpeg.bytes.size());
    jpeg.iccProfile = acceptProfile(jpegIccProfile(app2, warning),
                                    ycc ? ProfileSpace::Rgb : ProfileSpace::Grey, warning);
    if (!warning.empty()) return false;
    // Damage inside the coded data leaves the markers whole: only decoding finds it.
    return core::jpegDecodesCleanly(jpeg.bytes.data(), jpeg.bytes.size(), info.width,
                                    info.components);
}

} // namespace imaging
