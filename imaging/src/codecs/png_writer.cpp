// PNG files written from 32-bit and 1-bit pages. The image data of 8-bit RGB and RGBA pages is
// filtered with every row filter and deflated by the deflate engine (core/deflate.h) at the PNG
// encoder's own settings, then written as IDAT chunks here; 1-bit pages, and pages for which
// memory is short, go through libpng's own compression.
//
// libpng reports errors by longjmp. Each call into it happens in a small function whose setjmp
// frame holds nothing that needs unwinding: the png structures and the zlib stream belong to
// holder objects in the caller, which release them after the jump.
#include "codec.h"
#include "codecs/png_io.h"
#include "core/camera_data.h"
#include "core/deflate.h"
#include "core/png_predictor.h"
#include "imaging/colour_profile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <zlib.h>

namespace imaging {

namespace {

using png_io::copyText;
using png_io::kLittleEndian;
using png_io::onPngError;
using png_io::onPngWarning;
using png_io::PngErrors;

struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrors errors{};

    PngWriter() = default;
    ~PngWriter() {
        if (png != nullptr) png_destroy_write_struct(&png, &info);
    }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
};

// Pixels per metre for the pHYs chunk; 0 when the resolution cannot be stored.
png_uint_32 pixelsPerMetre(double dpi) {
    if (!std::isfinite(dpi) || dpi <= 0) return 0;
    const double ppm = std::round(dpi / 0.0254);
    return ppm >= 1 && ppm <= PNG_UINT_31_MAX ? static_cast<png_uint_32>(ppm) : 0;
}

constexpr int kRowFilters = PNG_ALL_FILTERS;
// Large IDAT chunks: the default of 8 KiB spends 12 bytes of chunk framing on each.
constexpr std::size_t kIdatSize = 256 * 1024;

// How the image data is deflated:
//  - up to 64 MB of filtered rows are filtered and deflated in one piece, which is fastest;
//    larger pages are filtered and deflated row by row, so that they cost no copy of their own;
//  - whole data goes through libdeflate's level 6 (smaller than zlib's level 7 at a fraction of
//    its time) or zlib's run-length coding (kRunLengths), whichever does better on a sample of
//    eight slices spread over the data, an eighth of it at most (and at least 4 KB a slice:
//    smaller data takes the run-length coding untried);
//  - streamed data goes through zlib at level 4, measured on 2000 x 1500 photo-like pictures
//    (smooth gradients with noise): with every row filter tried, level 4 compresses as well as
//    levels 6 to 9 (better on low-noise pictures) in about half the time, and the output is no
//    larger than that of the usual tools at level 7. A single Paeth filter is faster still but
//    some 5 % larger. libpng's own compression (1-bit pages) takes the same level.
constexpr core::DeflateSettings kPngDeflate{
    .wholeLimit = std::size_t{64} << 20,
    .wholeLevel = 6,
    .streamed = {.level = 4, .memLevel = 9},
    .streamChunk = kIdatSize,
    .trial = {.bands = 8,
              .sampleShare = 8,
              .minBand = 4096,
              .maxBand = 128 << 10,
              .minUnits = 8 * 4096,
              .spread = core::BandSpread::equalSteps,
              .marginPercent = 0},
};
// zlib's run-length strategy on filtered rows: on photographs, whose filtered rows are mostly
// small noise, it gives smaller data than string matching, and in a fraction of the time.
constexpr core::ZlibSettings kRunLengths{
    .level = 6, .memLevel = 9, .strategy = core::ZlibStrategy::runLengths};

// How the samples of an 8-bit page are written: grey or RGB, with alpha or without.
struct PngSamples {
    bool grey = false;
    bool alpha = false;
    std::size_t perPixel() const { return (grey ? 1 : 3) + (alpha ? 1 : 0); }
    int colourType() const {
        return grey ? (alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY)
                    : (alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB);
    }
};

// Bytes of the filtered image data of an 8-bit page: a filter byte and the samples of each row.
std::size_t filteredSize(const PageView& page, PngSamples samples) {
    return (std::size_t{page.width} * samples.perPixel() + 1) * page.height;
}

// Large buffers in large pages, not cleared first.
void* allocateUncleared(std::size_t bytes) {
    return allocatePixelMemory(bytes, /*zeroed=*/false);
}

// Deflates the filtered image data with whichever of libdeflate's string matching and zlib's
// run-length coding does better on a sample of it: photographs favour the one, drawings and
// scans with flat areas the other.
bool deflateFiltered(const unsigned char* data, std::size_t size, core::DeflatedBytes& out) {
    const core::WholeDeflater deflater(kPngDeflate.wholeLevel);
    if (!deflater.ready())
        return core::deflateWithZlib(data, size, kRunLengths, out, allocateUncleared);
    core::DeflatedBytes scratch;
    const auto pack = [&](int way, std::size_t at, std::size_t n) -> std::size_t {
        if (way == 0)
            return core::deflateWithZlib(data + at, n, kRunLengths, scratch, allocateUncleared)
                       ? scratch.size
                       : 0;
        return deflater.deflate(data + at, n, scratch, allocateUncleared) ? scratch.size : 0;
    };
    switch (core::runTrial(size, kPngDeflate.trial, pack)) {
    case core::TrialChoice::failed:
        return false;
    case core::TrialChoice::second:
        return deflater.deflate(data, size, out, allocateUncleared);
    default:
        return core::deflateWithZlib(data, size, kRunLengths, out, allocateUncleared);
    }
}

// Filters the rows of an 8-bit page one at a time, each with the filter whose output has the
// smallest signed sum (libpng's own heuristic), and hands each filtered row (filter byte first)
// to sink, which returns false to stop. False when memory is short or the sink stopped.
template <class Sink>
bool filterRows(const PageView& page, PngSamples samples, Sink&& sink) {
    const std::size_t bpp = samples.perPixel();
    const std::size_t rowBytes = std::size_t{page.width} * bpp;
    const bool opaque = !samples.alpha;
    core::RowFilter rows(rowBytes, bpp);
    for (std::uint32_t y = 0; y < page.height; ++y) {
        const std::uint32_t* in = page.argbRow(y);
        unsigned char* c = rows.current();
        if (samples.grey) {
            // Red, green and blue are one: blue's byte is the grey.
            for (std::uint32_t x = 0; x < page.width; ++x) {
                const std::uint32_t v = in[x];
                *c++ = static_cast<unsigned char>(v);
                if (!opaque) *c++ = static_cast<unsigned char>(v >> 24);
            }
        } else if (opaque) {
            for (std::uint32_t x = 0; x < page.width; ++x, c += 3) {
                const std::uint32_t v = in[x];
                c[0] = static_cast<unsigned char>(v >> 16);
                c[1] = static_cast<unsigned char>(v >> 8);
                c[2] = static_cast<unsigned char>(v);
            }
        } else {
            for (std::uint32_t x = 0; x < page.width; ++x, c += 4) {
                const std::uint32_t v = in[x];
                c[0] = static_cast<unsigned char>(v >> 16);
                c[1] = static_cast<unsigned char>(v >> 8);
                c[2] = static_cast<unsigned char>(v);
                c[3] = static_cast<unsigned char>(v >> 24);
            }
        }
        if (!sink(rows.filter(), rowBytes + 1)) return false;
    }
    return true;
}

// The image data of an 8-bit page as one zlib stream, filtered and then deflated in one call.
// Empty when the page is large (it is then deflated as it is filtered, costing no copy of the
// page) or memory is short.
core::DeflatedBytes filteredAndDeflated(const PageView& page, PngSamples samples) {
    const std::size_t total = filteredSize(page, samples);
    if (total > kPngDeflate.wholeLimit) return {};
    core::DeflatedBytes packed;
    try {
        std::unique_ptr<unsigned char[], core::CDeleter<std::free>> filtered(
            static_cast<unsigned char*>(allocateUncleared(total)));
        if (!filtered) return {};
        unsigned char* out = filtered.get();
        filterRows(page, samples, [&out](const unsigned char* row, std::size_t n) {
            std::memcpy(out, row, n);
            out += n;
            return true;
        });
        if (!deflateFiltered(filtered.get(), total, packed)) packed.size = 0;
    } catch (const std::bad_alloc&) {
        return {};
    }
    return packed;
}

// Writes one PNG chunk to out. False when the stream refuses it.
bool writeChunk(std::FILE* out, const char* type, const unsigned char* data, std::size_t n) {
    unsigned char head[8] = {static_cast<unsigned char>(n >> 24),
                             static_cast<unsigned char>(n >> 16),
                             static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0L, head + 4, 4);
    if (n > 0) crc = crc32(crc, data, static_cast<uInt>(n));
    const unsigned char tail[4] = {
        static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
        static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
    return std::fwrite(head, 1, 8, out) == 8 && (n == 0 || std::fwrite(data, 1, n, out) == n) &&
           std::fwrite(tail, 1, 4, out) == 4;
}

// The image data of a large page, filtered and deflated row by row and written as IDAT chunks
// as it goes (one a full zlib chunk), then the end chunk: the page costs no copy of its own.
// Writes to out directly, after libpng has written the header chunks, so that no libpng error
// can jump past it; the zlib stream belongs to the caller for the same reason.
bool streamIdat(std::FILE* out, core::ZlibStream& z, const PageView& page, PngSamples samples,
                PngErrors& errors) {
    bool written = true;
    const auto writeIdat = [&](const unsigned char* data, std::size_t n) {
        if (writeChunk(out, "IDAT", data, n)) return true;
        errors.systemError = errno;
        copyText(errors.message, std::strerror(errno));
        written = false;
        return false;
    };
    if (!z.start(kPngDeflate.streamed, kPngDeflate.streamChunk, writeIdat)) {
        copyText(errors.message, "not enough memory to compress the PNG data");
        return false;
    }
    bool filtered = false;
    try {
        filtered = filterRows(
            page, samples, [&z](const unsigned char* row, std::size_t n) { return z.put(row, n); });
    } catch (const std::bad_alloc&) {
        copyText(errors.message, "not enough memory to compress the PNG data");
        return false;
    }
    if (filtered) filtered = z.finish();
    if (!filtered) {
        if (written) copyText(errors.message, "the PNG data could not be compressed");
        return false;
    }
    if (!writeChunk(out, "IEND", nullptr, 0)) {
        errors.systemError = errno;
        copyText(errors.message, std::strerror(errno));
        return false;
    }
    return true;
}

// The page's camera data as it goes into the file: the EXIF block (eXIf) stating the written
// size, and the XMP packet (iTXt), made before libpng is called.
struct PngCameraData {
    core::MetadataBlock exif;
    core::MetadataBlock xmp;
    std::string xmpKeyword = core::kPngXmpKeyword;
    std::string xmpText;

    PngCameraData(const PageView& page, const EncodeOptions& options) {
        if (!options.keepCameraData) return;
        const core::CameraDataEdit written{.width = page.width, .height = page.height};
        std::string fault;
        exif = core::editExif(page.exif, written, fault);
        if (exif && (exif->empty() || exif->size() > PNG_UINT_31_MAX)) exif.reset();
        xmp = core::editXmp(page.xmp, written);
        if (xmp) xmpText.assign(xmp->begin(), xmp->end());
    }
};

// Hands the camera data to libpng, which copies it and writes it before the image data.
void setCameraData(PngWriter& w, PngCameraData& camera) {
    if (camera.exif)
        png_set_eXIf_1(w.png, w.info, static_cast<png_uint_32>(camera.exif->size()),
                       const_cast<png_bytep>(camera.exif->data()));
    if (camera.xmp) {
        png_text text{};
        text.compression = PNG_ITXT_COMPRESSION_NONE;
        text.key = camera.xmpKeyword.data();
        text.text = camera.xmpText.data();
        text.itxt_length = camera.xmpText.size();
        text.lang = nullptr;
        text.lang_key = nullptr;
        png_set_text(w.png, w.info, &text, 1);
    }
}

// Hands the profile to libpng, which writes it as the iCCP chunk. libpng refuses outright some
// profiles that colour engines and other writers use without complaint: the HP/Microsoft sRGB
// profile of 1998 that many programs still embed ("known incorrect sRGB profile"), and profiles
// whose header names a PCS illuminant a rounding step away from D50. Its sRGB comparison is
// skipped and its checks of the profile are warnings while it takes the profile; libpng's
// readers take such a chunk with a warning too. A profile it still leaves out (a length that
// does not add up, say) is known to pngTakesProfile(), and its pixels come here in sRGB.
void setProfile(PngWriter& w, const std::vector<std::uint8_t>& profile) {
    png_set_option(w.png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    png_set_benign_errors(w.png, 1);
    png_set_iCCP(w.png, w.info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, profile.data(),
                 static_cast<png_uint_32>(profile.size()));
}

// True when a write struct takes the profile for a grey or colour picture.
bool takesProfile(PngWriter& w, const std::vector<std::uint8_t>& profile, bool grey) {
    if (setjmp(w.errors.jump)) return false;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.errors, onPngError, onPngWarning);
    if (w.png != nullptr) w.info = png_create_info_struct(w.png);
    if (w.info == nullptr) return false;
    png_set_IHDR(w.png, w.info, 1, 1, 8, grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    setProfile(w, profile);
    return png_get_valid(w.png, w.info, PNG_INFO_iCCP) != 0;
}

bool writePng(PngWriter& w, core::ZlibStream& deflater, const PageView& page, std::FILE* out,
              PngSamples samples, const unsigned char* idat, std::size_t idatSize,
              PngCameraData& camera) {
    if (setjmp(w.errors.jump)) return false;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.errors, onPngError, onPngWarning);
    if (w.png != nullptr) w.info = png_create_info_struct(w.png);
    if (w.info == nullptr) {
        copyText(w.errors.message, "not enough memory for the PNG writer");
        return false;
    }
    png_init_io(w.png, out);
    png_set_compression_level(w.png, kPngDeflate.streamed.level);
    png_set_compression_mem_level(w.png, kPngDeflate.streamed.memLevel);
    png_set_compression_buffer_size(w.png, kIdatSize);
    png_set_filter(w.png, PNG_FILTER_TYPE_BASE, kRowFilters);

    const bool bilevel = page.format == PixelFormat::Indexed1;
    const bool opaque = !samples.alpha;
    png_set_IHDR(w.png, w.info, page.width, page.height, bilevel ? 1 : 8,
                 bilevel ? PNG_COLOR_TYPE_GRAY : samples.colourType(), PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    const png_uint_32 ppmX = pixelsPerMetre(page.dpiX), ppmY = pixelsPerMetre(page.dpiY);
    if (ppmX != 0 && ppmY != 0) png_set_pHYs(w.png, w.info, ppmX, ppmY, PNG_RESOLUTION_METER);
    setCameraData(w, camera);
    // The pixels' profile, of their kind.
    if (!bilevel &&
        profileSpace(page.iccProfile) == (samples.grey ? ProfileSpace::Grey : ProfileSpace::Rgb))
        setProfile(w, *page.iccProfile);
    png_write_info(w.png, w.info);

    // libpng's own rows below take RGB words only: grey pages whose data was not compressed
    // ahead go through the stream too.
    if (idatSize == 0 && !bilevel && page.format == PixelFormat::Argb32 &&
        (samples.grey || filteredSize(page, samples) > kPngDeflate.wholeLimit)) {
        return streamIdat(out, deflater, page, samples, w.errors);
    }
    if (idatSize > 0) {
        // Image data compressed ahead: written as IDAT chunks, then the end chunk.
        for (std::size_t at = 0; at < idatSize; at += kIdatSize)
            png_write_chunk(w.png, reinterpret_cast<png_const_bytep>("IDAT"), idat + at,
                            std::min(kIdatSize, idatSize - at));
        png_write_chunk(w.png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
        return true;
    }

    // The page's own words are handed over: the transforms pick the bytes out of them.
    if (!bilevel) {
        if (kLittleEndian) {
            png_set_bgr(w.png);
            if (opaque) png_set_filler(w.png, 0, PNG_FILLER_AFTER);
        } else {
            if (opaque)
                png_set_filler(w.png, 0, PNG_FILLER_BEFORE);
            else
                png_set_swap_alpha(w.png);
        }
    }
    for (std::uint32_t y = 0; y < page.height; ++y)
        png_write_row(w.png, page.row(y));
    png_write_end(w.png, nullptr);
    return true;
}

} // namespace

bool pngTakesProfile(const core::MetadataBlock& profile) {
    const ProfileSpace space = profileSpace(profile);
    if (space != ProfileSpace::Rgb && space != ProfileSpace::Grey) return false;
    PngWriter w;
    return takesProfile(w, *profile, space == ProfileSpace::Grey);
}

Status encodePng(const PageView& page, std::FILE* out, std::string& reason,
                 const EncodeOptions& options) {
    if (page.bits == nullptr || page.width == 0 || page.height == 0 ||
        page.width > PNG_UINT_31_MAX || page.height > PNG_UINT_31_MAX ||
        (page.format != PixelFormat::Argb32 && page.format != PixelFormat::Indexed1)) {
        reason = "the page has no pixels in a format the PNG encoder takes";
        return Status::InvalidParameter;
    }
    PngSamples samples;
    samples.alpha = !isOpaque(page);
    // A grey page is written as grey, unless it comes with an RGB profile, whose grey is not
    // that of a grey profile.
    samples.grey =
        options.greyAsGrey && profileSpace(page.iccProfile) != ProfileSpace::Rgb && isGrey(page);
    core::DeflatedBytes idat;
    if (page.format == PixelFormat::Argb32) idat = filteredAndDeflated(page, samples);
    PngCameraData camera(page, options);
    PngWriter w;
    core::ZlibStream deflater;
    if (!writePng(w, deflater, page, out, samples, idat.bytes.get(), idat.size, camera)) {
        reason = withWriteError(std::string("cannot write the PNG: ") + w.errors.message,
                                w.errors.systemError);
        return Status::WriteFailed;
    }
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        reason = std::string("cannot write the PNG: ") + std::strerror(errno);
        return Status::WriteFailed;
    }
    return Status::Ok;
}

} // namespace imaging
