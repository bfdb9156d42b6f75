// PNG pages through libpng: decoding of every colour type and depth, and encoding.
//
// Decoding keeps the samples as stored: no gamma or alpha-mode correction, so a file with a
// gAMA chunk reads back the values that were written.
//
// libpng reports errors by longjmp. Each call into it happens in a small function whose setjmp
// frame holds nothing that needs unwinding: the png structures, the file and the row table
// belong to a holder object in the caller, which releases them after the jump.
#include "codec.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <png.h>

namespace imaging {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

Status openInput(const std::string& path, FilePtr& file, std::string& reason) {
    file.reset(std::fopen(path.c_str(), "rb"));
    if (file) return Status::Ok;
    const int err = errno;
    reason = std::string("cannot open the file: ") + std::strerror(err);
    return err == EACCES || err == EPERM ? Status::AccessDenied : Status::FileNotFound;
}

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Fixed buffers: the callbacks run inside libpng and must not allocate or throw.
struct PngErrors {
    std::jmp_buf jump;
    char message[200];
    char warning[200];
};

void copyText(char (&to)[200], const char* from) {
    std::snprintf(to, sizeof to, "%s", from != nullptr ? from : "");
}

[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
    auto* e = static_cast<PngErrors*>(png_get_error_ptr(png));
    copyText(e->message, message);
    std::longjmp(e->jump, 1);
}

// Warnings (a bad ancillary chunk, an unusual colour profile) do not stop the picture; the
// last one is kept because it explains a refusal of the header that follows it.
void onPngWarning(png_structp png, png_const_charp message) {
    auto* e = static_cast<PngErrors*>(png_get_error_ptr(png));
    copyText(e->warning, message);
}

// ---- decoding ---------------------------------------------------------------------------------

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrors errors{};
    FilePtr file;
    std::unique_ptr<png_bytep[]> rows;

    PngReader() = default;
    ~PngReader() {
        if (png != nullptr) png_destroy_read_struct(&png, &info, nullptr);
    }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    // Status and reason of a failed read. libpng names a bad header only in the warning
    // before its error.
    Status failure(std::string& reason) const {
        reason = errors.message;
        if (std::strstr(errors.warning, "exceeds user limit") != nullptr) {
            reason = errors.warning;
            return Status::TooLarge;
        }
        if (std::strstr(errors.message, "memory") != nullptr) return Status::OutOfMemory;
        if (std::strcmp(errors.message, "Invalid IHDR data") == 0 && errors.warning[0] != '\0')
            reason = errors.warning;
        else if (file && std::feof(file.get()))
            reason = "the file ends too early";
        return Status::CorruptData;
    }
};

// The library refuses sides beyond this while reading the header, before any large allocation.
png_uint_32 sideLimit() {
    return static_cast<png_uint_32>(std::min<std::uint64_t>(pixelLimit(), PNG_UINT_31_MAX));
}

bool readPngHeader(PngReader& r, png_uint_32 limit) {
    if (setjmp(r.errors.jump)) return false;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.errors, onPngError, onPngWarning);
    if (r.png != nullptr) r.info = png_create_info_struct(r.png);
    if (r.info == nullptr) {
        copyText(r.errors.message, "not enough memory for the PNG reader");
        return false;
    }
    png_init_io(r.png, r.file.get());
    png_set_sig_bytes(r.png, 8);
    png_set_user_limits(r.png, limit, limit);
    png_read_info(r.png, r.info);
    return true;
}

// Opens path, checks the signature and reads the chunks up to the image data.
Status readPngHeaderFrom(PngReader& r, const std::string& path, std::string& reason) {
    Status s = openInput(path, r.file, reason);
    if (s != Status::Ok) return s;
    png_byte signature[8] = {};
    if (std::fread(signature, 1, sizeof signature, r.file.get()) != sizeof signature ||
        png_sig_cmp(signature, 0, sizeof signature) != 0) {
        reason = "not a PNG file";
        return Status::UnknownImageFormat;
    }
    if (!readPngHeader(r, sideLimit())) return r.failure(reason);
    return Status::Ok;
}

// Every colour type and depth arrives as 8-bit words 0xAARRGGBB in native byte order.
void requestArgb(png_structp png, png_infop info) {
    const png_byte colorType = png_get_color_type(png, info);
    const bool alpha =
        (colorType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    png_set_expand(png); // palette to RGB, low-bit grey to 8 bits, tRNS to an alpha channel
    if (png_get_bit_depth(png, info) == 16) png_set_scale_16(png);
    if ((colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
    if (kLittleEndian) {
        png_set_bgr(png);
        if (!alpha) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    } else {
        if (alpha)
            png_set_swap_alpha(png);
        else
            png_set_filler(png, 0xFF, PNG_FILLER_BEFORE);
    }
    png_set_interlace_handling(png);
}

bool readPngPixels(PngReader& r) {
    if (setjmp(r.errors.jump)) return false;
    requestArgb(r.png, r.info);
    png_read_update_info(r.png, r.info);
    if (png_get_rowbytes(r.png, r.info) != std::size_t{png_get_image_width(r.png, r.info)} * 4) {
        copyText(r.errors.message, "the PNG does not convert to 32-bit pixels");
        return false;
    }
    png_read_image(r.png, r.rows.get());
    // Chunks after the image data carry nothing the page needs, so png_read_end is skipped.
    return true;
}

void pngResolution(png_structp png, png_infop info, double& dpiX, double& dpiY) {
    dpiX = dpiY = 96.0;
    png_uint_32 x = 0, y = 0;
    int unit = PNG_RESOLUTION_UNKNOWN;
    if (png_get_pHYs(png, info, &x, &y, &unit) == 0 || unit != PNG_RESOLUTION_METER || x == 0 ||
        y == 0)
        return;
    dpiX = x * 0.0254;
    dpiY = y * 0.0254;
}

class PngSource final : public PageSource {
  public:
    PngSource(std::string path, const PageInfo& info) : m_path(std::move(path)), m_info(info) {}

    std::uint32_t pageCount() const override { return 1; }
    Status selectPage(std::uint32_t index, std::string& reason) override {
        if (index == 0) return Status::Ok;
        reason = "a PNG file has a single page";
        return Status::InvalidParameter;
    }
    PageInfo info() const override { return m_info; }
    Status decode(PixelBuffer& out, std::string& reason) override;

  private:
    std::string m_path;
    PageInfo m_info;
};

Status PngSource::decode(PixelBuffer& out, std::string& reason) {
    out.argb.reset();
    out.width = out.height = 0;
    PngReader r;
    Status s = readPngHeaderFrom(r, m_path, reason);
    if (s != Status::Ok) return s;
    const std::uint32_t w = png_get_image_width(r.png, r.info);
    const std::uint32_t h = png_get_image_height(r.png, r.info);
    if (w != m_info.width || h != m_info.height) {
        reason = "the file changed after it was opened";
        return Status::CorruptData;
    }
    s = out.allocate(w, h, reason);
    if (s != Status::Ok) return s;
    r.rows.reset(new (std::nothrow) png_bytep[h]);
    if (!r.rows) {
        out.argb.reset();
        out.width = out.height = 0;
        reason = "not enough memory for the PNG row table";
        return Status::OutOfMemory;
    }
    for (std::uint32_t y = 0; y < h; ++y)
        r.rows[y] = reinterpret_cast<png_bytep>(out.row(y));
    if (!readPngPixels(r)) {
        out.argb.reset();
        out.width = out.height = 0;
        return r.failure(reason);
    }
    out.dpiX = m_info.dpiX;
    out.dpiY = m_info.dpiY;
    return Status::Ok;
}

// ---- encoding ---------------------------------------------------------------------------------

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

// zlib settings measured on 2000 x 1500 photo-like pictures (smooth gradients with noise):
// with every row filter tried, level 4 compresses as well as levels 6 to 9 (better on
// low-noise pictures) in about half the time, and the output is no larger than that of the
// usual tools at level 7. A single Paeth filter is faster still but some 5 % larger.
constexpr int kZlibLevel = 4;
constexpr int kZlibMemLevel = 9;
constexpr int kRowFilters = PNG_ALL_FILTERS;
// Large IDAT chunks: the default of 8 KiB spends 12 bytes of chunk framing on each.
constexpr std::size_t kIdatSize = 256 * 1024;

bool writePng(PngWriter& w, const PageView& page, std::FILE* out, bool opaque) {
    if (setjmp(w.errors.jump)) return false;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.errors, onPngError, onPngWarning);
    if (w.png != nullptr) w.info = png_create_info_struct(w.png);
    if (w.info == nullptr) {
        copyText(w.errors.message, "not enough memory for the PNG writer");
        return false;
    }
    png_init_io(w.png, out);
    png_set_compression_level(w.png, kZlibLevel);
    png_set_compression_mem_level(w.png, kZlibMemLevel);
    png_set_compression_buffer_size(w.png, kIdatSize);
    png_set_filter(w.png, PNG_FILTER_TYPE_BASE, kRowFilters);

    const bool bilevel = page.format == PixelFormat::Indexed1;
    const int colorType =
        bilevel ? PNG_COLOR_TYPE_GRAY : (opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA);
    png_set_IHDR(w.png, w.info, page.width, page.height, bilevel ? 1 : 8, colorType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    const png_uint_32 ppmX = pixelsPerMetre(page.dpiX), ppmY = pixelsPerMetre(page.dpiY);
    if (ppmX != 0 && ppmY != 0) png_set_pHYs(w.png, w.info, ppmX, ppmY, PNG_RESOLUTION_METER);
    png_write_info(w.png, w.info);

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

std::unique_ptr<PageSource> openPng(const std::string& path, Status& status, std::string& reason) {
    PngReader r;
    status = readPngHeaderFrom(r, path, reason);
    if (status != Status::Ok) return nullptr;
    PageInfo info;
    info.width = png_get_image_width(r.png, r.info);
    info.height = png_get_image_height(r.png, r.info);
    if (std::uint64_t{info.width} * info.height > pixelLimit()) {
        status = Status::TooLarge;
        reason = "the image of " + std::to_string(info.width) + " x " +
                 std::to_string(info.height) + " pixels exceeds the size limit";
        return nullptr;
    }
    pngResolution(r.png, r.info, info.dpiX, info.dpiY);
    return std::make_unique<PngSource>(path, info);
}

Status encodePng(const PageView& page, std::FILE* out, std::string& reason) {
    if (page.bits == nullptr || page.width == 0 || page.height == 0 ||
        page.width > PNG_UINT_31_MAX || page.height > PNG_UINT_31_MAX ||
        (page.format != PixelFormat::Argb32 && page.format != PixelFormat::Indexed1)) {
        reason = "the page has no pixels in a format the PNG encoder takes";
        return Status::InvalidParameter;
    }
    PngWriter w;
    if (!writePng(w, page, out, isOpaque(page))) {
        reason = std::string("cannot write the PNG: ") + w.errors.message;
        return Status::WriteFailed;
    }
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        reason = std::string("cannot write the PNG: ") + std::strerror(errno);
        return Status::WriteFailed;
    }
    return Status::Ok;
}

} // namespace imaging
