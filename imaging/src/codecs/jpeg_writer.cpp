// JPEG pages written through libjpeg: colour at 4:4:4 or 4:2:0 by quality, grey pages as one
// component, 1-bit pages widened to grey; the page's camera data and colour profile in their
// segments.
//
// libjpeg reports errors by longjmp. The call into it happens in a small function whose setjmp
// frame holds nothing that needs unwinding: the library's structure and the rows belong to a
// holder object in the caller, which releases them after the jump.
#include "codec.h"
#include "codecs/jpeg_status.h"
#include "colour_transform.h"
#include "core/camera_data.h"
#include "core/jpeg_errors.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <new>

namespace imaging {

namespace {

using core::JpegErrors;

struct JpegEncoder {
    jpeg_compress_struct cinfo{};
    JpegErrors errors{};
    std::unique_ptr<JSAMPLE[]> grey;       // a 1-bit row widened to 8 bits
    std::unique_ptr<std::uint32_t[]> flat; // a row with transparency, composited
    std::uint32_t background = 0xFFFFFF;
    // The APP1 segments of the camera data, made before the library is called.
    std::vector<JOCTET> exifSegment;
    std::vector<JOCTET> xmpSegment;

    JpegEncoder() { cinfo.err = errors.install(); }
    ~JpegEncoder() { jpeg_destroy_compress(&cinfo); }
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;
};

constexpr J_COLOR_SPACE kArgbInput =
    std::endian::native == std::endian::little ? JCS_EXT_BGRX : JCS_EXT_XRGB;

// The page's camera data as APP1 segments, the EXIF block stating the written size. Data larger
// than a segment holds is left out (the route says so).
void prepareCameraData(JpegEncoder& e, const PageView& page) {
    const core::CameraDataEdit written{.width = page.width, .height = page.height};
    std::string fault;
    auto segment = [](std::string_view header, const core::MetadataBlock& block,
                      std::size_t limit) {
        std::vector<JOCTET> bytes;
        if (!block || block->empty() || block->size() > limit) return bytes;
        bytes.assign(header.begin(), header.end());
        bytes.insert(bytes.end(), block->begin(), block->end());
        return bytes;
    };
    e.exifSegment = segment(core::kJpegExifHeader, core::editExif(page.exif, written, fault),
                            core::kJpegExifLimit);
    e.xmpSegment =
        segment(core::kJpegXmpHeader, core::editXmp(page.xmp, written), core::kJpegXmpLimit);
}

void writeSegment(JpegEncoder& e, const std::vector<JOCTET>& segment) {
    if (!segment.empty())
        jpeg_write_marker(&e.cinfo, JPEG_APP0 + 1, segment.data(),
                          static_cast<unsigned>(segment.size()));
}

constexpr std::uint64_t kOptimizedCodingPixels = std::uint64_t{1} << 22;

// The lowest quality written without chroma subsampling.
constexpr int kFullChromaQuality = 90;

unsigned density(double dpi) {
    if (!(dpi > 0) || !std::isfinite(dpi)) return 96;
    return static_cast<unsigned>(std::clamp(std::lround(dpi), 1L, 65535L));
}

void writeRow(JpegEncoder& e, const PageView& page) {
    const std::uint32_t y = e.cinfo.next_scanline;
    JSAMPROW row;
    if (page.format == PixelFormat::Indexed1) {
        const std::uint8_t* bits = page.row(y);
        for (std::uint32_t x = 0; x < page.width; ++x)
            e.grey[x] = (bits[x >> 3] >> (7 - (x & 7)) & 1) ? 255 : 0;
        row = e.grey.get();
    } else {
        // JPEG has no alpha: a row with transparency is composited over the background. The
        // library only reads the rows it is given.
        row = const_cast<JSAMPROW>(
            reinterpret_cast<const JSAMPLE*>(opaqueRow(page, y, e.background, e.flat.get())));
    }
    jpeg_write_scanlines(&e.cinfo, &row, 1);
}

// greyPage: every pixel of the 32-bit page is grey as written, which is then written as one
// grey component (the library's luma of red, green and blue alike is that grey exactly).
bool writeJpeg(JpegEncoder& e, const PageView& page, int quality, bool greyPage, std::FILE* out) {
    if (setjmp(e.errors.jump)) return false;
    jpeg_create_compress(&e.cinfo);
    jpeg_stdio_dest(&e.cinfo, out);
    e.cinfo.image_width = page.width;
    e.cinfo.image_height = page.height;
    const bool bilevel = page.format == PixelFormat::Indexed1;
    const bool grey = bilevel || greyPage;
    e.cinfo.input_components = bilevel ? 1 : 4;
    e.cinfo.in_color_space = bilevel ? JCS_GRAYSCALE : kArgbInput;
    jpeg_set_defaults(&e.cinfo);
    if (greyPage) jpeg_set_colorspace(&e.cinfo, JCS_GRAYSCALE);
    jpeg_set_quality(&e.cinfo, quality, TRUE);
    if (!grey) {
        // From kFullChromaQuality up, colour keeps every pixel (4:4:4): sharp colour edges stay
        // sharp. Below it, 4:2:0: colour at half resolution both ways, for smaller files.
        const int luma = quality >= kFullChromaQuality ? 1 : 2;
        e.cinfo.comp_info[0].h_samp_factor = e.cinfo.comp_info[0].v_samp_factor = luma;
        for (int c = 1; c < 3; ++c)
            e.cinfo.comp_info[c].h_samp_factor = e.cinfo.comp_info[c].v_samp_factor = 1;
    }
    // Huffman tables made for the picture save a few per cent, but hold every coefficient of
    // the page until the end (3 bytes a pixel) and cost a second pass over them, a third of a
    // 12-megapixel photo's whole conversion: camera-sized pages take the standard tables and
    // are written as their rows come.
    e.cinfo.optimize_coding = std::uint64_t{page.width} * page.height <= kOptimizedCodingPixels;
    e.cinfo.write_JFIF_header = TRUE;
    e.cinfo.density_unit = 1;
    e.cinfo.X_density = static_cast<UINT16>(density(page.dpiX));
    e.cinfo.Y_density = static_cast<UINT16>(density(page.dpiY));
    jpeg_start_compress(&e.cinfo, TRUE);
    writeSegment(e, e.exifSegment);
    writeSegment(e, e.xmpSegment);
    // The pixels' profile, of their kind, in as many APP2 markers as it takes.
    if (!bilevel &&
        profileSpace(page.iccProfile) == (greyPage ? ProfileSpace::Grey : ProfileSpace::Rgb) &&
        page.iccProfile->size() <= kMaxProfileBytes)
        jpeg_write_icc_profile(&e.cinfo, page.iccProfile->data(),
                               static_cast<unsigned>(page.iccProfile->size()));
    while (e.cinfo.next_scanline < e.cinfo.image_height)
        writeRow(e, page);
    jpeg_finish_compress(&e.cinfo); // flushes the stream and checks its error state
    return true;
}

} // namespace

Status encodeJpeg(const PageView& page, const EncodeOptions& options, std::FILE* out,
                  std::string& reason) {
    if (page.bits == nullptr || page.width == 0 || page.height == 0 ||
        (page.format != PixelFormat::Argb32 && page.format != PixelFormat::Indexed1)) {
        reason = "the page has no pixels in a format the JPEG encoder takes";
        return Status::InvalidParameter;
    }
    if (page.width > JPEG_MAX_DIMENSION || page.height > JPEG_MAX_DIMENSION) {
        reason = "a JPEG is at most " + std::to_string(JPEG_MAX_DIMENSION) + " pixels a side";
        return Status::InvalidParameter;
    }
    JpegEncoder e;
    e.background = options.background;
    if (page.format == PixelFormat::Indexed1)
        e.grey.reset(new (std::nothrow) JSAMPLE[page.width]);
    else
        e.flat.reset(new (std::nothrow) std::uint32_t[page.width]);
    if (!e.grey && !e.flat) {
        reason = "not enough memory for a JPEG scanline";
        return Status::OutOfMemory;
    }
    if (options.keepCameraData) prepareCameraData(e, page);
    // A grey page is written as grey, unless it comes with an RGB profile, whose grey is not
    // that of a grey profile.
    const bool greyPage = options.greyAsGrey && page.format == PixelFormat::Argb32 &&
                          profileSpace(page.iccProfile) != ProfileSpace::Rgb &&
                          isGreyOver(page, options.background);
    if (!writeJpeg(e, page, options.quality, greyPage, out)) {
        reason = withWriteError(std::string("cannot write the JPEG: ") + e.errors.message,
                                e.errors.systemError);
        return jpegStatus(e.errors, Status::WriteFailed);
    }
    return Status::Ok;
}

} // namespace imaging
