// AVIF (AV1) files written through libheif: 8-bit RGB or RGBA at 4:2:0, the page's RGB profile
// or sRGB said by code points, and its camera data.
#include "codec.h"
#include "codecs/heif_handles.h"
#include "colour_transform.h"
#include "core/camera_data.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <thread>
#include <vector>

namespace imaging {

namespace {

// The encoder's speed (0 slowest .. 9): 6 encodes a 12-megapixel photo in under 3 seconds on
// two cores, 3% smaller than 7 at the same fidelity and within 2% of the slower speeds.
constexpr int kAvifSpeed = 6;

// Encodes a page as AVIF in memory and writes it to the caller's stream at the very end. Rows are
// copied into an interleaved libheif image, which is given its colours and encoded; the camera
// data is then attached to the resulting handle, and the context hands the finished file to the
// write callback. A failure before that last step therefore leaves the stream untouched. The
// stream travels through libheif as the callback's user data and stays the caller's to close.
heif_error writeToFile(heif_context*, const void* data, std::size_t size, void* userdata) {
    auto* out = static_cast<std::FILE*>(userdata);
    if (std::fwrite(data, 1, size, out) == size)
        return {heif_error_Ok, heif_suberror_Unspecified, ""};
    return {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data,
            "the file could not be written"};
}

} // namespace

Status encodeAvif(const PageView& page, const EncodeOptions& options, std::FILE* out,
                  std::string& reason) {
    // The upper bound matters because libheif takes sizes as int, and both are cast below.
    if (page.format != PixelFormat::Argb32 || page.bits == nullptr || page.width == 0 ||
        page.height == 0 || page.width > INT_MAX || page.height > INT_MAX) {
        reason = "the page has no pixels in a format the AVIF encoder takes";
        return Status::InvalidParameter;
    }
    // With keepAlpha off the page is not looked over at all. False means either opaque or to be
    // composited; opaqueRow() serves both cases in the loop.
    const bool alpha = options.keepAlpha && !isOpaque(page);
    const int w = static_cast<int>(page.width), h = static_cast<int>(page.height);
    heif_image* rawImage = nullptr;
    heif_error e = heif_image_create(
        w, h, heif_colorspace_RGB,
        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &rawImage);
    // Takes ownership before the error is looked at, so the image is released even when adding its
    // plane fails.
    const ImagePtr image(rawImage);
    if (e.code == heif_error_Ok)
        e = heif_image_add_plane(image.get(), heif_channel_interleaved, w, h, 8);
    if (e.code != heif_error_Ok) {
        reason = "not enough memory for the AVIF encoder";
        return Status::OutOfMemory;
    }
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    std::vector<std::uint32_t> scratch(page.width);
    for (std::uint32_t y = 0; y < page.height; ++y) {
        const std::uint32_t* in =
            alpha ? page.argbRow(y) : opaqueRow(page, y, options.background, scratch.data());
        // libheif chooses the stride, which may be longer than the pixels of a row, so each row
        // starts from it and not where the last one ended.
        std::uint8_t* o = plane + std::size_t{y} * static_cast<std::size_t>(stride);
        for (std::uint32_t x = 0; x < page.width; ++x) {
            // The word 0x80FF4020 is stored as the bytes FF 40 20, then 80 when there is alpha.
            const std::uint32_t v = in[x];
            *o++ = static_cast<std::uint8_t>(v >> 16);
            *o++ = static_cast<std::uint8_t>(v >> 8);
            *o++ = static_cast<std::uint8_t>(v);
            if (alpha) *o++ = static_cast<std::uint8_t>(v >> 24);
        }
    }
    // From the stop on, the rows read were blank, so the image is worthless; leaving here saves
    // the costly encoding.
    if (page.stopped) {
        reason = "stopped";
        return Status::Stopped;
    }
    // The page's colours: its RGB profile, else sRGB said by code points.
    if (profileSpace(page.iccProfile) == ProfileSpace::Rgb) {
        heif_image_set_raw_color_profile(image.get(), "prof", page.iccProfile->data(),
                                         page.iccProfile->size());
    } else if (const NclxPtr nclx(heif_nclx_color_profile_alloc()); nclx) {
        nclx->color_primaries = heif_color_primaries_ITU_R_BT_709_5;
        nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
        nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
        nclx->full_range_flag = 1;
        heif_image_set_nclx_color_profile(image.get(), nclx.get());
    }

    ContextPtr context(heif_context_alloc());
    if (!context) {
        reason = "not enough memory for the AVIF encoder";
        return Status::OutOfMemory;
    }
    heif_encoder* rawEncoder = nullptr;
    // Encoders can be plugins of libheif, so the lack of one shows only at run time and is
    // reported as Unsupported.
    e = heif_context_get_encoder_for_format(context.get(), heif_compression_AV1, &rawEncoder);
    const EncoderPtr encoder(rawEncoder);
    if (e.code != heif_error_Ok) {
        reason = "no AV1 encoder is installed: " + heifText(e);
        return Status::Unsupported;
    }
    heif_encoder_set_lossy_quality(encoder.get(), std::clamp(options.quality, 0, 100));
    heif_encoder_set_parameter_string(encoder.get(), "chroma", "420");
    heif_encoder_set_parameter_integer(encoder.get(), "speed", kAvifSpeed);
    heif_encoder_set_parameter_integer(
        encoder.get(), "threads",
        static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u)));
    const EncodingOptionsPtr encoding(heif_encoding_options_alloc());
    if (!encoding) {
        reason = "not enough memory for the AVIF encoder";
        return Status::OutOfMemory;
    }
    // Must agree with the chroma chosen for the image above.
    encoding->save_alpha_channel = alpha ? 1 : 0;
    heif_image_handle* rawHandle = nullptr;
    e = heif_context_encode_image(context.get(), image.get(), encoder.get(), encoding.get(),
                                  &rawHandle);
    const HandlePtr handle(rawHandle);
    if (e.code != heif_error_Ok) {
        reason = "cannot encode the AVIF: " + heifText(e);
        return e.code == heif_error_Memory_allocation_error ? Status::OutOfMemory
                                                            : Status::GenericError;
    }
    // Comes after encoding, because metadata is attached to the handle that encoding returns, and
    // before the context is written. The blocks are edited to the size written here; a null or
    // empty result leaves that block out and the file is still made.
    if (options.keepCameraData) {
        const core::CameraDataEdit written{.width = page.width, .height = page.height};
        std::string fault;
        if (const core::MetadataBlock exif = core::editExif(page.exif, written, fault);
            exif && !exif->empty())
            heif_context_add_exif_metadata(context.get(), handle.get(), exif->data(),
                                           static_cast<int>(exif->size()));
        if (const core::MetadataBlock xmp = core::editXmp(page.xmp, written); xmp && !xmp->empty())
            heif_context_add_XMP_metadata(context.get(), handle.get(), xmp->data(),
                                          static_cast<int>(xmp->size()));
    }
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = writeToFile;
    // Cleared so that an error left from earlier work is not given as the reason for a failed
    // write.
    errno = 0;
    e = heif_context_write(context.get(), &writer, out);
    // Flushing brings out a full disk here, while the failure can still be reported, since
    // fwrite() may only have filled the stream's buffer.
    if (e.code != heif_error_Ok || std::fflush(out) != 0 || std::ferror(out) != 0) {
        reason = withWriteError("cannot write the AVIF", errno);
        return Status::WriteFailed;
    }
    return Status::Ok;
}

} // namespace imaging
