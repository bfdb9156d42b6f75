// PNG pages through libpng: decoding of every colour type and depth, and encoding.
//
// Decoding keeps the samples as stored: no gamma or alpha-mode correction, so a file with a
// gAMA chunk reads back the values that were written.
//
// libpng reports errors by longjmp. Each call into it happens in a small function whose setjmp
// frame holds nothing that needs unwinding: the png structures, the file and the row table
// belong to a holder object in the caller, which releases them after the jump.
#include "codec.h"
#include "core/png_predictor.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <png.h>
#include <vector>

#ifdef QUORILAN_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#include <climits>
#include <cstdint>
#include <zlib.h>

namespace imaging {

namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Fixed buffers: the callbacks run inside libpng and must not allocate or throw.
struct PngErrors {
    std::jmp_buf jump;
    int systemError; // errno when the error was raised: what a failed write met
    char message[200];
    char warning[200];
};

void copyText(char (&to)[200], const char* from) {
    std::snprintf(to, sizeof to, "%s", from != nullptr ? from : "");
}

[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
    const int systemError = errno;
    auto* e = static_cast<PngErrors*>(png_get_error_ptr(png));
    e->systemError = systemError;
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

// libpng's own memory while reading (row buffers, the inflate window, decompressed text and
// profile chunks) is counted and capped: its chunk limits alone would let a file of a hundred
// bytes ask for gigabytes. The page's pixels are not libpng's and do not count.
constexpr std::size_t kPngMemoryLimit = std::size_t{256} << 20;

struct PngMemory {
    std::size_t used = 0;
};

// Each block carries its size in front, so freeing can give it back to the count.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

png_voidp pngAllocate(png_structp png, png_alloc_size_t size) {
    auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
    if (memory == nullptr || size > kPngMemoryLimit - memory->used) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    memory->used += size;
    return block + kBlockHeader;
}

void pngRelease(png_structp png, png_voidp pointer) {
    if (pointer == nullptr) return;
    unsigned char* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    if (auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png)); memory != nullptr)
        memory->used -= size;
    std::free(block);
}

struct PngReader {
    PngMemory memory; // outlives the structs, destroyed in the destructor's body
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrors errors{};
    FilePtr file;
    std::uint64_t fileSize = 0;
    std::unique_ptr<png_bytep[]> rows;
    PixelBuffer* target = nullptr; // told of each finished row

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
png_uint_32 sideLimit(std::uint64_t maxPixels) {
    return static_cast<png_uint_32>(std::min<std::uint64_t>(maxPixels, PNG_UINT_31_MAX));
}

bool readPngHeader(PngReader& r, png_uint_32 limit) {
    if (setjmp(r.errors.jump)) return false;
    r.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &r.errors, onPngError, onPngWarning,
                                     &r.memory, pngAllocate, pngRelease);
    if (r.png != nullptr) r.info = png_create_info_struct(r.png);
    if (r.info == nullptr) {
        copyText(r.errors.message, "not enough memory for the PNG reader");
        return false;
    }
    png_init_io(r.png, r.file.get());
    png_set_sig_bytes(r.png, 8);
    png_set_user_limits(r.png, limit, limit);
#ifdef QUORILAN_FUZZING_BUILD
    // Mutated chunks keep their old checksums; checking them would stop the fuzzer at the
    // first chunk it changes.
    png_set_crc_action(r.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
    png_set_option(r.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
#endif
    png_read_info(r.png, r.info);
    return true;
}

// Opens path, checks the signature and reads the chunks up to the image data.
Status readPngHeaderFrom(PngReader& r, const std::string& path, std::uint64_t maxPixels,
                         std::string& reason) {
    Status s = openInput(path, r.file, reason, &r.fileSize);
    if (s != Status::Ok) return s;
    png_byte signature[8] = {};
    if (std::fread(signature, 1, sizeof signature, r.file.get()) != sizeof signature ||
        png_sig_cmp(signature, 0, sizeof signature) != 0) {
        reason = "not a PNG file";
        return Status::UnknownImageFormat;
    }
    if (!readPngHeader(r, sideLimit(maxPixels))) return r.failure(reason);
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

// Rows of a non-interlaced picture are final as soon as they are read; an encoder following
// behind is told after each one. libpng's row callback has no user pointer of its own.
thread_local PixelBuffer* t_rowsTarget = nullptr;
thread_local std::uint32_t t_rowsRead = 0;

void onRowRead(png_structp png, png_uint_32, int) {
    // libpng's error call leaves through the setjmp frame of readPngPixels.
    if (t_rowsTarget != nullptr && !t_rowsTarget->rowsDone(++t_rowsRead))
        png_error(png, "the page is no longer wanted");
}

bool readPngPixels(PngReader& r) {
    if (setjmp(r.errors.jump)) return false;
    requestArgb(r.png, r.info);
    png_read_update_info(r.png, r.info);
    if (png_get_rowbytes(r.png, r.info) != std::size_t{png_get_image_width(r.png, r.info)} * 4) {
        copyText(r.errors.message, "the PNG does not convert to 32-bit pixels");
        return false;
    }
    if (png_get_interlace_type(r.png, r.info) == PNG_INTERLACE_NONE) {
        t_rowsTarget = r.target;
        t_rowsRead = 0;
        png_set_read_status_fn(r.png, onRowRead);
    }
    png_read_image(r.png, r.rows.get());
    // Chunks after the image data carry nothing the page needs, so png_read_end is skipped.
    return true;
}

// The pHYs resolution in dots per inch; false (and 96) when the file states none.
bool pngResolution(png_structp png, png_infop info, double& dpiX, double& dpiY) {
    dpiX = dpiY = 96.0;
    png_uint_32 x = 0, y = 0;
    int unit = PNG_RESOLUTION_UNKNOWN;
    if (png_get_pHYs(png, info, &x, &y, &unit) == 0 || unit != PNG_RESOLUTION_METER || x == 0 ||
        y == 0)
        return false;
    dpiX = x * 0.0254;
    dpiY = y * 0.0254;
    return true;
}

class PngSource final : public SinglePageSource {
  public:
    PngSource(std::string path, const PageInfo& info) : m_path(std::move(path)), m_info(info) {}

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
    Status s = readPngHeaderFrom(r, m_path, m_budget.limits().maxPixels, reason);
    if (s != Status::Ok) return s;
    const std::uint32_t w = png_get_image_width(r.png, r.info);
    const std::uint32_t h = png_get_image_height(r.png, r.info);
    if (w != m_info.width || h != m_info.height) {
        reason = "the file changed after it was opened";
        return Status::CorruptData;
    }
    s = m_budget.allocateDecoded(out, w, h, reason);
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
    r.target = &out;
    const bool read = readPngPixels(r);
    t_rowsTarget = nullptr;
    if (!read) {
        out.argb.reset();
        out.width = out.height = 0;
        return out.wanted() ? r.failure(reason) : stoppedDecoding(reason);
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
// Image data is filtered and deflated in one piece up to this size, which is fastest; larger
// pages are filtered and deflated row by row, so that they cost no copy of their own.
constexpr std::size_t kWholeDeflateLimit = std::size_t{64} << 20;

// Bytes of the filtered image data of an 8-bit RGB or RGBA page: a filter byte and the
// samples of each row.
std::size_t filteredSize(const PageView& page, bool opaque) {
    return (std::size_t{page.width} * (opaque ? 3 : 4) + 1) * page.height;
}

#ifdef QUORILAN_HAVE_LIBDEFLATE
// libdeflate's level 6 on filtered rows: smaller than zlib's level 7 at a fraction of its time.
constexpr int kLibdeflateLevel = 6;
#endif

struct FreeBytes {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
};
using Bytes = std::unique_ptr<unsigned char[], FreeBytes>;

// Compressed image data, in memory that is not cleared first.
struct Packed {
    Bytes bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;
    bool reserve(std::size_t n) {
        bytes.reset(static_cast<unsigned char*>(allocatePixelMemory(n, /*zeroed=*/false)));
        size = 0;
        capacity = bytes ? n : 0;
        return bytes != nullptr;
    }
};

// zlib's run-length strategy on filtered rows: on photographs, whose filtered rows are mostly
// small noise, it gives smaller data than string matching, and in a fraction of the time.
bool deflateRle(const unsigned char* data, std::size_t size, Packed& out) {
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15, 9, Z_RLE) != Z_OK) return false;
    if (!out.reserve(deflateBound(&zs, size))) {
        deflateEnd(&zs);
        return false;
    }
    zs.next_in = const_cast<unsigned char*>(data);
    zs.next_out = out.bytes.get();
    int rc = Z_OK;
    // avail_in and avail_out are 32-bit: feed the data in pieces.
    std::size_t left = size;
    while (rc == Z_OK) {
        const auto step = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
        zs.avail_in = step;
        zs.avail_out = static_cast<uInt>(
            std::min<std::size_t>(out.capacity - zs.total_out, std::size_t{UINT32_MAX}));
        left -= step;
        rc = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_OK && left == 0) rc = Z_BUF_ERROR;
    }
    const bool ok = rc == Z_STREAM_END;
    out.size = zs.total_out;
    deflateEnd(&zs);
    return ok;
}

// Deflates the filtered image data with whichever of libdeflate's string matching and zlib's
// run-length coding does better on a sample of it: photographs favour the one, drawings and
// scans with flat areas the other.
bool deflateFiltered(const unsigned char* data, std::size_t size, Packed& out) {
#ifndef QUORILAN_HAVE_LIBDEFLATE
    return deflateRle(data, size, out);
#else
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
        libdeflate_alloc_compressor(kLibdeflateLevel), libdeflate_free_compressor);
    if (!compressor) return deflateRle(data, size, out);
    // The sample is an eighth of the data at most, in eight slices spread over it (whole for
    // small data, where the trial would cost more than it could save).
    constexpr std::size_t kSlices = 8;
    const std::size_t kSlice = std::clamp<std::size_t>(size / (8 * kSlices), 4096, 128 << 10);
    if (size < kSlices * kSlice) return deflateRle(data, size, out);
    std::size_t matched = 0, runs = 0;
    Packed scratch;
    for (std::size_t k = 0; k < kSlices; ++k) {
        const std::size_t at = (size - kSlice) / (kSlices - 1) * k;
        const std::size_t n = kSlice;
        if (!scratch.reserve(libdeflate_zlib_compress_bound(compressor.get(), n))) return false;
        matched += libdeflate_zlib_compress(compressor.get(), data + at, n, scratch.bytes.get(),
                                            scratch.capacity);
        if (!deflateRle(data + at, n, scratch)) return false;
        runs += scratch.size;
    }
    if (runs <= matched) return deflateRle(data, size, out);
    if (!out.reserve(libdeflate_zlib_compress_bound(compressor.get(), size))) return false;
    out.size =
        libdeflate_zlib_compress(compressor.get(), data, size, out.bytes.get(), out.capacity);
    return out.size > 0;
#endif
}

// Filters the rows of an 8-bit RGB or RGBA page one at a time, each with the filter whose
// output has the smallest signed sum (libpng's own heuristic), and hands each filtered row
// (filter byte first) to sink, which returns false to stop. False when memory is short or the
// sink stopped.
template <class Sink>
bool filterRows(const PageView& page, bool opaque, Sink&& sink) {
    const std::size_t bpp = opaque ? 3 : 4;
    const std::size_t rowBytes = std::size_t{page.width} * bpp;
    core::RowFilter rows(rowBytes, bpp);
    for (std::uint32_t y = 0; y < page.height; ++y) {
        const std::uint32_t* in = page.argbRow(y);
        unsigned char* c = rows.current();
        if (opaque) {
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

// The image data of an 8-bit RGB or RGBA page as one zlib stream, filtered and then deflated
// in one call. Empty when the page is large (it is then deflated as it is filtered, costing
// no copy of the page) or memory is short.
Packed filteredAndDeflated(const PageView& page, bool opaque) {
    const std::size_t total = filteredSize(page, opaque);
    if (total > kWholeDeflateLimit) return {};
    Packed packed;
    try {
        Bytes filtered(static_cast<unsigned char*>(allocatePixelMemory(total, /*zeroed=*/false)));
        if (!filtered) return {};
        unsigned char* out = filtered.get();
        filterRows(page, opaque, [&out](const unsigned char* row, std::size_t n) {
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

// zlib's stream state and its output buffer, ended on every path.
struct Deflater {
    z_stream z{};
    bool started = false;
    std::vector<unsigned char> chunk;
    ~Deflater() {
        if (started) deflateEnd(&z);
    }
};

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
// as it goes, then the end chunk: the page costs no copy of its own. Writes to out directly,
// after libpng has written the header chunks, so that no libpng error can jump past it.
bool streamIdat(std::FILE* out, Deflater& d, const PageView& page, bool opaque, PngErrors& errors) {
    try {
        d.chunk.resize(kIdatSize);
    } catch (const std::bad_alloc&) {
        copyText(errors.message, "not enough memory to compress the PNG data");
        return false;
    }
    if (deflateInit2(&d.z, kZlibLevel, Z_DEFLATED, 15, kZlibMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        copyText(errors.message, "not enough memory to compress the PNG data");
        return false;
    }
    d.started = true;
    bool written = true;
    auto flushChunk = [&] {
        const std::size_t n = d.chunk.size() - d.z.avail_out;
        if (n > 0 && written && !writeChunk(out, "IDAT", d.chunk.data(), n)) {
            errors.systemError = errno;
            copyText(errors.message, std::strerror(errno));
            written = false;
        }
        d.z.next_out = d.chunk.data();
        d.z.avail_out = static_cast<uInt>(d.chunk.size());
    };
    d.z.next_out = d.chunk.data();
    d.z.avail_out = static_cast<uInt>(d.chunk.size());
    bool filtered = false;
    try {
        filtered = filterRows(page, opaque, [&](const unsigned char* row, std::size_t n) {
            d.z.next_in = const_cast<unsigned char*>(row);
            d.z.avail_in = static_cast<uInt>(n);
            while (d.z.avail_in > 0 && written) {
                deflate(&d.z, Z_NO_FLUSH);
                if (d.z.avail_out == 0) flushChunk();
            }
            return written;
        });
    } catch (const std::bad_alloc&) {
        copyText(errors.message, "not enough memory to compress the PNG data");
        return false;
    }
    if (!filtered) return false;
    for (;;) {
        const int r = deflate(&d.z, Z_FINISH);
        if (r != Z_OK && r != Z_STREAM_END) {
            copyText(errors.message, "the PNG data could not be compressed");
            return false;
        }
        if (r == Z_STREAM_END || d.z.avail_out == 0) flushChunk();
        if (!written) return false;
        if (r == Z_STREAM_END) break;
    }
    if (!writeChunk(out, "IEND", nullptr, 0)) {
        errors.systemError = errno;
        copyText(errors.message, std::strerror(errno));
        return false;
    }
    return true;
}

bool writePng(PngWriter& w, Deflater& deflater, const PageView& page, std::FILE* out, bool opaque,
              const unsigned char* idat, std::size_t idatSize) {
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

    if (idatSize == 0 && !bilevel && page.format == PixelFormat::Argb32 &&
        filteredSize(page, opaque) > kWholeDeflateLimit) {
        return streamIdat(out, deflater, page, opaque, w.errors);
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

std::unique_ptr<PageSource> openPng(const std::string& path, Status& status, std::string& reason,
                                    const Limits& limits) {
    PngReader r;
    status = readPngHeaderFrom(r, path, limits.maxPixels, reason);
    if (status != Status::Ok) return nullptr;
    PageInfo info;
    info.width = png_get_image_width(r.png, r.info);
    info.height = png_get_image_height(r.png, r.info);
    if (std::uint64_t{info.width} * info.height > limits.maxPixels) {
        status = Status::TooLarge;
        reason = "the image of " + std::to_string(info.width) + " x " +
                 std::to_string(info.height) + " pixels exceeds the size limit";
        return nullptr;
    }
    status = checkPixelsAgainstFile(info.width, info.height, r.fileSize, reason);
    if (status != Status::Ok) return nullptr;
    info.resolutionStated = pngResolution(r.png, r.info, info.dpiX, info.dpiY);
    // Damaged data fails the whole page, so a page without alpha or a transparent colour is
    // opaque throughout.
    info.opaque = (png_get_color_type(r.png, r.info) & PNG_COLOR_MASK_ALPHA) == 0 &&
                  png_get_valid(r.png, r.info, PNG_INFO_tRNS) == 0;
    return underLimits(std::make_unique<PngSource>(path, info), limits);
}

Status encodePng(const PageView& page, std::FILE* out, std::string& reason) {
    if (page.bits == nullptr || page.width == 0 || page.height == 0 ||
        page.width > PNG_UINT_31_MAX || page.height > PNG_UINT_31_MAX ||
        (page.format != PixelFormat::Argb32 && page.format != PixelFormat::Indexed1)) {
        reason = "the page has no pixels in a format the PNG encoder takes";
        return Status::InvalidParameter;
    }
    const bool opaque = isOpaque(page);
    Packed idat;
    if (page.format == PixelFormat::Argb32) idat = filteredAndDeflated(page, opaque);
    PngWriter w;
    Deflater deflater;
    if (!writePng(w, deflater, page, out, opaque, idat.bytes.get(), idat.size)) {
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
