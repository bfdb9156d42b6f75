// WebP pages through libwebp: lossy, lossless, with alpha, and animated (the first frame
// composed on the canvas, as a viewer shows it before the animation starts); written lossy or
// lossless, with the colour profile and camera data carried in the extended container.
//
// A file is read whole into memory (it is compressed: a fraction of the page it holds). The
// page is decoded straight into the page's memory; a file cut short or damaged gives the rows
// decoded before the fault, and the rest is made up white, as for TIFF.
//
// The EXIF orientation is not applied: the chunk follows the image data, and the programs that
// show WebP pictures (browsers, libwebp's own tools, vips, ImageMagick) show them as stored. The
// kept EXIF and XMP then say 1, so that a JPEG or TIFF written from the page looks as the WebP
// did rather than being turned by its viewer.
#include "codec.h"
#include "colour_transform.h"
#include "core/camera_data.h"
#include "core/jpeg_stream.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

namespace imaging {

namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;
// The byte order of ARGB words in memory.
constexpr WEBP_CSP_MODE kArgbWords = kLittleEndian ? MODE_BGRA : MODE_ARGB;
constexpr std::size_t kRiffHeader = 12; // "RIFF", the size, "WEBP"

using core::CDeleter;
using DemuxPtr = std::unique_ptr<WebPDemuxer, CDeleter<WebPDemuxDelete>>;
using IDecoderPtr = std::unique_ptr<WebPIDecoder, CDeleter<WebPIDelete>>;
using AnimDecoderPtr = std::unique_ptr<WebPAnimDecoder, CDeleter<WebPAnimDecoderDelete>>;
using MuxPtr = std::unique_ptr<WebPMux, CDeleter<WebPMuxDelete>>;

// The whole file, and what its headers say.
struct WebpFile {
    std::vector<std::uint8_t> bytes;
    WebPBitstreamFeatures features{};
    // The file is shorter than its RIFF header says: it was cut short.
    bool cutShort = false;

    WebPData data() const { return {bytes.data(), bytes.size()}; }
};

bool isWebpHead(const std::uint8_t* b, std::size_t n) {
    return n >= kRiffHeader && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0;
}

Status featuresFailure(VP8StatusCode code, std::string& reason) {
    switch (code) {
    case VP8_STATUS_NOT_ENOUGH_DATA:
        reason = "the file ends too early";
        return Status::CorruptData;
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        reason = "the WebP uses a feature libwebp does not decode";
        return Status::Unsupported;
    case VP8_STATUS_OUT_OF_MEMORY:
        reason = "not enough memory for the WebP headers";
        return Status::OutOfMemory;
    default:
        reason = "the WebP headers are damaged";
        return Status::CorruptData;
    }
}

// Reads path whole and its headers: the canvas size, alpha, animation.
Status readWebpFile(const std::string& path, WebpFile& file, std::string& reason) {
    FilePtr in;
    std::uint64_t size = 0;
    Status s = openInput(path, in, reason, &size);
    if (s != Status::Ok) return s;
    std::uint8_t head[kRiffHeader] = {};
    if (std::fread(head, 1, sizeof head, in.get()) != sizeof head ||
        !isWebpHead(head, sizeof head)) {
        reason = "not a WebP file";
        return Status::UnknownImageFormat;
    }
    // A RIFF file is at most 4 GB and 8 bytes.
    if (size > (std::uint64_t{1} << 32) + 8) {
        reason = "the file is larger than a WebP can be";
        return Status::CorruptData;
    }
    try {
        file.bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        reason = "not enough memory to read the WebP file";
        return Status::OutOfMemory;
    }
    std::memcpy(file.bytes.data(), head, sizeof head);
    const std::size_t rest = file.bytes.size() - sizeof head;
    if (std::fread(file.bytes.data() + sizeof head, 1, rest, in.get()) != rest) {
        reason = "the file could not be read";
        return Status::CorruptData;
    }
    const std::uint64_t stated = std::uint64_t{head[4]} | std::uint64_t{head[5]} << 8 |
                                 std::uint64_t{head[6]} << 16 | std::uint64_t{head[7]} << 24;
    file.cutShort = stated + 8 > size;
    const VP8StatusCode code =
        WebPGetFeatures(file.bytes.data(), file.bytes.size(), &file.features);
    if (code != VP8_STATUS_OK) return featuresFailure(code, reason);
    if (file.features.width <= 0 || file.features.height <= 0) {
        reason = "the WebP has no pixels";
        return Status::CorruptData;
    }
    return Status::Ok;
}

// The chunk of that fourcc in the container, copied; null when there is none.
core::MetadataBlock chunkOf(const WebPDemuxer* demux, const char* fourcc) {
    WebPChunkIterator chunk;
    if (!WebPDemuxGetChunk(demux, fourcc, 1, &chunk)) return nullptr;
    core::MetadataBlock block;
    if (chunk.chunk.size > 0)
        block = std::make_shared<const std::vector<std::uint8_t>>(
            chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
    return block;
}

// The colour profile and camera data of the extended container. A file cut short gives what
// stands before the cut. warning says why a profile is not used, fault why the EXIF block was
// left out.
void readMetadata(const WebpFile& file, PageDescription& page, std::string& warning,
                  std::string& fault) {
    const WebPData data = file.data();
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    const DemuxPtr demux(WebPDemuxPartial(&data, &state));
    if (!demux || state < WEBP_DEMUX_PARSED_HEADER) return;
    if (const core::MetadataBlock icc = chunkOf(demux.get(), "ICCP"))
        page.iccProfile = acceptProfile(*icc, ProfileSpace::Rgb, warning);
    core::MetadataBlock exif = chunkOf(demux.get(), "EXIF");
    // Some writers put the JPEG segment's header in front of the TIFF structure.
    const std::string_view header = core::kJpegExifHeader;
    if (exif && exif->size() > header.size() &&
        std::equal(header.begin(), header.end(), exif->begin()))
        exif = std::make_shared<const std::vector<std::uint8_t>>(
            exif->begin() + static_cast<std::ptrdiff_t>(header.size()), exif->end());
    // Orientation 1 for what is shown as stored (the thumbnail, stored unturned, then goes).
    const bool turned = exif && core::exifTiffOrientation(exif->data(), exif->size()) > 1;
    page.exif = core::editExif(exif, {.turned = turned}, fault);
    page.xmp = core::editXmp(chunkOf(demux.get(), "XMP "), {.turned = true});
}

class WebpSource final : public SinglePageSource {
  public:
    WebpSource(std::string path, const PageDescription& info, std::string warning)
        : m_path(std::move(path)), m_info(info), m_warning(std::move(warning)) {}

    PageDescription info() const override { return m_info; }
    Status decode(PixelBuffer& out, std::string& reason) override {
        out.argb.reset();
        out.width = out.height = 0;
        const Status s = decodeInto(out, reason);
        if (s != Status::Ok) {
            out.argb.reset();
            out.width = out.height = 0;
            return out.wanted() ? s : stoppedDecoding(reason);
        }
        out.describe(m_info);
        if (!m_warning.empty()) addWarning(out.warning, m_warning);
        return Status::Ok;
    }

  private:
    Status decodeInto(PixelBuffer& out, std::string& reason);
    Status decodeStill(const WebpFile& file, PixelBuffer& out, std::string& reason);
    Status decodeFirstFrame(const WebpFile& file, PixelBuffer& out, std::string& reason);

    std::string m_path;
    PageDescription m_info;
    std::string m_warning; // what was wrong with the profile or camera data, told with the page
};

Status WebpSource::decodeInto(PixelBuffer& out, std::string& reason) {
    WebpFile file;
    Status s = readWebpFile(m_path, file, reason);
    if (s != Status::Ok) return s;
    const auto w = static_cast<std::uint32_t>(file.features.width);
    const auto h = static_cast<std::uint32_t>(file.features.height);
    if (w != m_info.width || h != m_info.height) {
        reason = "the file changed after it was opened";
        return Status::CorruptData;
    }
    s = m_budget.allocateDecoded(out, w, h, reason);
    if (s != Status::Ok) return s;
    return file.features.has_animation ? decodeFirstFrame(file, out, reason)
                                       : decodeStill(file, out, reason);
}

// The picture, decoded incrementally so that a fault leaves the rows before it.
Status WebpSource::decodeStill(const WebpFile& file, PixelBuffer& out, std::string& reason) {
    const std::uint32_t w = out.width, h = out.height;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) {
        reason = "libwebp does not match the version it was built with";
        return Status::GenericError;
    }
    config.options.use_threads = 1;
    config.output.colorspace = kArgbWords;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = reinterpret_cast<std::uint8_t*>(out.argb.get());
    config.output.u.RGBA.stride = static_cast<int>(w * 4);
    config.output.u.RGBA.size = std::size_t{w} * h * 4;
    VP8StatusCode code = VP8_STATUS_OUT_OF_MEMORY;
    int rows = 0;
    {
        const IDecoderPtr decoder(WebPIDecode(file.bytes.data(), file.bytes.size(), &config));
        if (decoder) {
            code = WebPIUpdate(decoder.get(), file.bytes.data(), file.bytes.size());
            int width = 0, height = 0, stride = 0;
            if (code != VP8_STATUS_OK &&
                WebPIDecGetRGB(decoder.get(), &rows, &width, &height, &stride) == nullptr)
                rows = 0;
        }
    }
    WebPFreeDecBuffer(&config.output);
    if (code == VP8_STATUS_OK) return out.rowsDone(h) ? Status::Ok : stoppedDecoding(reason);
    if (code == VP8_STATUS_OUT_OF_MEMORY) {
        reason = "not enough memory to decode the WebP";
        return Status::OutOfMemory;
    }
    if (code == VP8_STATUS_UNSUPPORTED_FEATURE) {
        reason = "the WebP uses a feature libwebp does not decode";
        return Status::Unsupported;
    }
    const char* fault = code == VP8_STATUS_SUSPENDED || code == VP8_STATUS_NOT_ENOUGH_DATA
                            ? "the file ends too early"
                            : "the WebP data is damaged";
    rows = std::clamp(rows, 0, static_cast<int>(h));
    if (rows == 0) {
        reason = fault;
        return Status::CorruptData;
    }
    // What was read is kept; the rows after the fault are made up white.
    const auto good = static_cast<std::uint32_t>(rows);
    std::fill(out.row(good), out.row(0) + std::size_t{w} * h, 0xFFFFFFFFu);
    addWarning(out.warning, std::string(fault) + ": " + std::to_string(h - good) + " of " +
                                std::to_string(h) + " rows could not be read and are white");
    return out.rowsDone(h) ? Status::Ok : stoppedDecoding(reason);
}

// The first frame of an animation on its canvas, transparent where the frame does not cover
// it: libwebp's animation decoder composes it.
Status WebpSource::decodeFirstFrame(const WebpFile& file, PixelBuffer& out, std::string& reason) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) {
        reason = "libwebp does not match the version it was built with";
        return Status::GenericError;
    }
    options.color_mode = MODE_BGRA; // the byte order the animation decoder offers
    options.use_threads = 1;
    const WebPData data = file.data();
    const AnimDecoderPtr decoder(WebPAnimDecoderNew(&data, &options));
    WebPAnimInfo animation;
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &animation)) {
        reason = file.cutShort ? "the file ends too early" : "the WebP animation is damaged";
        return Status::CorruptData;
    }
    if (animation.canvas_width != out.width || animation.canvas_height != out.height) {
        reason = "the WebP animation's canvas is not the size its header states";
        return Status::CorruptData;
    }
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) || frame == nullptr) {
        reason = file.cutShort ? "the file ends too early" : "the WebP animation is damaged";
        return Status::CorruptData;
    }
    const std::size_t count = std::size_t{out.width} * out.height;
    if constexpr (kLittleEndian) {
        std::memcpy(out.argb.get(), frame, count * 4);
    } else {
        for (std::size_t i = 0; i < count; ++i, frame += 4)
            out.argb[i] = std::uint32_t{frame[3]} << 24 | std::uint32_t{frame[2]} << 16 |
                          std::uint32_t{frame[1]} << 8 | frame[0];
    }
    return out.rowsDone(out.height) ? Status::Ok : stoppedDecoding(reason);
}

// ---- writing -----------------------------------------------------------------------------

// Asked as the encoder goes: false stops it when the caller has stopped the page.
int onEncoderProgress(int, const WebPPicture* picture) {
    const auto* page = static_cast<const PageView*>(picture->user_data);
    if (page->stopped || !page->watch->atRow(page->height, page->height)) {
        page->stopped = true;
        return 0;
    }
    return 1;
}

std::string encoderError(WebPEncodingError error) {
    switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
        return "not enough memory to encode the WebP";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW:
        return "the picture's coded data is larger than a WebP partition holds (try a lower "
               "quality)";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
        return "the WebP would be larger than 4 GB";
    case VP8_ENC_ERROR_USER_ABORT:
        return "stopped";
    default:
        return "WebP encoding error " + std::to_string(static_cast<int>(error));
    }
}

// Row y of the page as ARGB words into dst: composited over the background when the options
// drop transparency, a 1-bit page as black and white.
void pageRow(const PageView& page, const EncodeOptions& options, std::uint32_t y,
             std::uint32_t* dst, std::uint32_t* scratch) {
    if (page.format == PixelFormat::Indexed1) {
        const std::uint8_t* bits = page.row(y);
        for (std::uint32_t x = 0; x < page.width; ++x)
            dst[x] = (bits[x >> 3] >> (7 - (x & 7)) & 1) ? 0xFFFFFFFFu : 0xFF000000u;
        return;
    }
    const std::uint32_t* src =
        options.keepAlpha ? page.argbRow(y) : opaqueRow(page, y, options.background, scratch);
    std::memcpy(dst, src, std::size_t{page.width} * 4);
}

// A lossless picture takes ARGB words.
bool fillArgb(const PageView& page, const EncodeOptions& options, WebPPicture& picture) {
    picture.use_argb = 1;
    if (!WebPPictureAlloc(&picture)) return false;
    std::vector<std::uint32_t> scratch(page.width);
    for (std::uint32_t y = 0; y < page.height; ++y)
        pageRow(page, options, y,
                picture.argb + std::size_t{y} * static_cast<std::size_t>(picture.argb_stride),
                scratch.data());
    return true;
}

// A lossy picture takes luma, chroma at half resolution both ways, and alpha. The page's rows
// are converted two at a time, by libwebp's own import into a picture of two rows, and copied
// in: the same samples as the whole page imported at once (chroma and the colour of transparent
// pixels come from 2 x 2 blocks), without a second copy of the page in ARGB.
bool fillYuv(const PageView& page, const EncodeOptions& options, WebPPicture& picture) {
    picture.use_argb = 0;
    picture.colorspace = WEBP_YUV420A;
    if (!WebPPictureAlloc(&picture)) return false;
    const std::size_t w = page.width, uvWidth = (w + 1) / 2;
    std::vector<std::uint32_t> pair(w * 2), scratch(w);
    WebPPicture strip;
    if (!WebPPictureInit(&strip)) return false;
    const std::unique_ptr<WebPPicture, CDeleter<WebPPictureFree>> ownStrip(&strip);
    strip.width = picture.width;
    for (std::uint32_t y = 0; y < page.height; y += 2) {
        const std::uint32_t rows = std::min<std::uint32_t>(2, page.height - y);
        for (std::uint32_t r = 0; r < rows; ++r)
            pageRow(page, options, y + r, pair.data() + r * w, scratch.data());
        if (page.stopped) return true;
        strip.height = static_cast<int>(rows);
        auto* bytes = reinterpret_cast<std::uint8_t*>(pair.data());
        if constexpr (!kLittleEndian) {
            // Words A, R, G, B in memory: R, G, B, A for the import.
            for (std::size_t i = 0; i < w * rows; ++i) {
                const std::uint32_t v = pair[i];
                bytes[4 * i] = static_cast<std::uint8_t>(v >> 16);
                bytes[4 * i + 1] = static_cast<std::uint8_t>(v >> 8);
                bytes[4 * i + 2] = static_cast<std::uint8_t>(v);
                bytes[4 * i + 3] = static_cast<std::uint8_t>(v >> 24);
            }
        }
        const int imported = kLittleEndian
                                 ? WebPPictureImportBGRA(&strip, bytes, static_cast<int>(w * 4))
                                 : WebPPictureImportRGBA(&strip, bytes, static_cast<int>(w * 4));
        if (!imported) return false;
        const auto row = [](std::uint8_t* plane, int stride, std::size_t at) {
            return plane + at * static_cast<std::size_t>(stride);
        };
        for (std::uint32_t r = 0; r < rows; ++r) {
            std::memcpy(row(picture.y, picture.y_stride, y + r), row(strip.y, strip.y_stride, r),
                        w);
            if (strip.a != nullptr)
                std::memcpy(row(picture.a, picture.a_stride, y + r),
                            row(strip.a, strip.a_stride, r), w);
            else
                std::memset(row(picture.a, picture.a_stride, y + r), 0xFF, w);
        }
        std::memcpy(row(picture.u, picture.uv_stride, y / 2), strip.u, uvWidth);
        std::memcpy(row(picture.v, picture.uv_stride, y / 2), strip.v, uvWidth);
    }
    return true;
}

// The encoded picture in the extended container with the page's colour profile and, unless
// left out, its camera data; the picture as it is when there is none.
Status withMetadata(const PageView& page, const EncodeOptions& options, const WebPData& image,
                    WebPData& assembled, bool& muxed, std::string& reason) {
    muxed = false;
    core::MetadataBlock icc, exif, xmp;
    if (profileSpace(page.iccProfile) == ProfileSpace::Rgb) icc = page.iccProfile;
    if (options.keepCameraData) {
        const core::CameraDataEdit written{.width = page.width, .height = page.height};
        std::string fault;
        exif = core::editExif(page.exif, written, fault);
        xmp = core::editXmp(page.xmp, written);
    }
    const auto nonEmpty = [](const core::MetadataBlock& b) { return b && !b->empty(); };
    if (!nonEmpty(icc) && !nonEmpty(exif) && !nonEmpty(xmp)) return Status::Ok;
    const MuxPtr mux(WebPMuxCreate(&image, /*copy_data=*/0));
    if (!mux) {
        reason = "not enough memory for the WebP container";
        return Status::OutOfMemory;
    }
    for (const auto& [fourcc, block] :
         {std::pair{"ICCP", icc}, std::pair{"EXIF", exif}, std::pair{"XMP ", xmp}}) {
        if (!nonEmpty(block)) continue;
        const WebPData chunk{block->data(), block->size()};
        if (WebPMuxSetChunk(mux.get(), fourcc, &chunk, /*copy_data=*/0) != WEBP_MUX_OK) {
            reason = std::string("the WebP container does not take the ") + fourcc + " chunk";
            return Status::GenericError;
        }
    }
    if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) {
        reason = "not enough memory for the WebP container";
        return Status::OutOfMemory;
    }
    muxed = true;
    return Status::Ok;
}

} // namespace

std::unique_ptr<PageSource> openWebp(const std::string& path, Status& status, std::string& reason,
                                     const Limits& limits) {
    WebpFile file;
    status = readWebpFile(path, file, reason);
    if (status != Status::Ok) return nullptr;
    PageDescription info; // a WebP carries no resolution
    info.width = static_cast<std::uint32_t>(file.features.width);
    info.height = static_cast<std::uint32_t>(file.features.height);
    status = checkPixelLimit(info.width, info.height, limits.maxPixels, "the image", reason);
    if (status != Status::Ok) return nullptr;
    // A lossless file may hold a flat picture of any size in a few hundred bytes (its codes for
    // a lone colour take no bits), so its size is trusted while the file is whole; a lossy
    // picture costs bits in every block, and a file cut short holds at most what its bytes give.
    constexpr int kLossy = 1; // WebPBitstreamFeatures::format
    if (file.cutShort || file.features.format == kLossy) {
        status = checkPixelsAgainstFile(info.width, info.height, file.bytes.size(), reason);
        if (status != Status::Ok) return nullptr;
    }
    info.opaque = !file.features.has_alpha && !file.features.has_animation;
    std::string warning, fault;
    readMetadata(file, info, warning, fault);
    if (!fault.empty()) addWarning(warning, fault);
    return underLimits(std::make_unique<WebpSource>(path, info, std::move(warning)), limits);
}

Status encodeWebp(const PageView& page, const EncodeOptions& options, std::FILE* out,
                  std::string& reason) {
    if (page.bits == nullptr || page.width == 0 || page.height == 0 ||
        (page.format != PixelFormat::Argb32 && page.format != PixelFormat::Indexed1)) {
        reason = "the page has no pixels in a format the WebP encoder takes";
        return Status::InvalidParameter;
    }
    if (page.width > WEBP_MAX_DIMENSION || page.height > WEBP_MAX_DIMENSION) {
        reason = "a WebP is at most " + std::to_string(WEBP_MAX_DIMENSION) + " pixels a side";
        return Status::InvalidParameter;
    }
    WebPConfig config;
    if (!WebPConfigInit(&config)) {
        reason = "libwebp does not match the version it was built with";
        return Status::GenericError;
    }
    // The encoder's own defaults otherwise: effort (method) 4, and for lossless pictures its
    // quality of 75, which there sets the effort of the search rather than what is kept.
    config.lossless = options.lossless ? 1 : 0;
    if (!options.lossless) config.quality = static_cast<float>(std::clamp(options.quality, 0, 100));
    config.method = 4;
    config.thread_level = 1;

    WebPPicture picture;
    if (!WebPPictureInit(&picture)) {
        reason = "libwebp does not match the version it was built with";
        return Status::GenericError;
    }
    picture.width = static_cast<int>(page.width);
    picture.height = static_cast<int>(page.height);
    const std::unique_ptr<WebPPicture, CDeleter<WebPPictureFree>> ownPicture(&picture);
    if (!(options.lossless ? fillArgb(page, options, picture) : fillYuv(page, options, picture))) {
        reason = "not enough memory for the WebP picture";
        return Status::OutOfMemory;
    }
    if (page.stopped) {
        reason = "stopped";
        return Status::Stopped;
    }

    WebPMemoryWriter memory;
    WebPMemoryWriterInit(&memory);
    const std::unique_ptr<WebPMemoryWriter, CDeleter<WebPMemoryWriterClear>> ownMemory(&memory);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &memory;
    if (page.watch != nullptr) {
        picture.user_data = const_cast<PageView*>(&page);
        picture.progress_hook = onEncoderProgress;
    }
    if (!WebPEncode(&config, &picture)) {
        reason = encoderError(picture.error_code);
        if (picture.error_code == VP8_ENC_ERROR_USER_ABORT) return Status::Stopped;
        return picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY ||
                       picture.error_code == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY
                   ? Status::OutOfMemory
                   : Status::GenericError;
    }

    const WebPData image{memory.mem, memory.size};
    WebPData assembled;
    WebPDataInit(&assembled);
    bool muxed = false;
    const Status s = withMetadata(page, options, image, assembled, muxed, reason);
    const std::unique_ptr<WebPData, CDeleter<WebPDataClear>> ownAssembled(&assembled);
    if (s != Status::Ok) return s;
    const WebPData& written = muxed ? assembled : image;
    if (std::fwrite(written.bytes, 1, written.size, out) != written.size || std::fflush(out) != 0) {
        reason = withWriteError("cannot write the WebP", errno);
        return Status::WriteFailed;
    }
    return Status::Ok;
}

} // namespace imaging
