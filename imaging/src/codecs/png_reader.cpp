// PNG pages read through libpng: every colour type and depth, as 32-bit pixels.
//
// Decoding keeps the samples as stored: no gamma or alpha-mode correction, so a file with a
// gAMA chunk reads back the values that were written.
//
// libpng reports errors by longjmp. Each call into it happens in a small function whose setjmp
// frame holds nothing that needs unwinding: the png structures, the file and the row table
// belong to a holder object in the caller, which releases them after the jump.
#include "codec.h"
#include "codecs/icon_bitmap.h"
#include "codecs/png_io.h"
#include "colour_transform.h"
#include "core/camera_data.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace imaging {

namespace {

using png_io::copyText;
using png_io::kLittleEndian;
using png_io::onPngError;
using png_io::onPngWarning;
using png_io::PngErrors;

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
    bool interlaced = false;
    int passesDone = 0; // of an interlaced picture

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
#else
    // A chunk whose CRC does not match is still read, as other readers do, and the page says
    // so; a damaged ancillary chunk is left out.
    png_set_crc_action(r.png, PNG_CRC_WARN_USE, PNG_CRC_WARN_DISCARD);
#endif
#ifdef PNG_IGNORE_ADLER32
    // The chunks' CRCs already guard the compressed bytes: a wrong Adler-32 under sound CRCs is
    // a writer's slip in data that inflates whole.
    png_set_option(r.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
    png_read_info(r.png, r.info);
    return true;
}

// Opens path, checks the signature and reads the chunks up to the image data, of a PNG file or
// of one that starts at offset of path (an icon's entry).
Status readPngHeaderFrom(PngReader& r, const std::string& path, std::uint64_t maxPixels,
                         std::string& reason, std::uint64_t offset = 0) {
    Status s = openInput(path, r.file, reason, &r.fileSize);
    if (s != Status::Ok) return s;
    png_byte signature[8] = {};
    if (offset > 0 && (offset >= r.fileSize ||
                       ::fseeko(r.file.get(), static_cast<off_t>(offset), SEEK_SET) != 0)) {
        reason = "the PNG data lies past the end of the file";
        return Status::CorruptData;
    }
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
    const png_uint_32 height = png_get_image_height(r.png, r.info);
    if (png_get_interlace_type(r.png, r.info) == PNG_INTERLACE_NONE) {
        t_rowsTarget = r.target;
        t_rowsRead = 0;
        png_set_read_status_fn(r.png, onRowRead);
        png_read_image(r.png, r.rows.get());
    } else {
        // Each pass is drawn over the whole page, its pixels filling the blocks that later
        // passes refine: data that ends early still leaves a whole, coarser picture.
        r.interlaced = true;
        for (int pass = 0; pass < 7; ++pass) {
            for (png_uint_32 y = 0; y < height; ++y)
                png_read_row(r.png, nullptr, r.rows[y]);
            r.passesDone = pass + 1;
        }
    }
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

// The bytes of an ImageMagick "Raw profile type NAME" text: a line with the name, a line with
// the byte count, then the bytes in hexadecimal over many lines. Null when it is not that.
core::MetadataBlock rawProfile(std::string_view text) {
    std::size_t at = text.find_first_not_of('\n');
    at = text.find('\n', at);
    if (at == std::string_view::npos) return nullptr;
    std::size_t count = 0;
    for (; at < text.size() && (text[at] == '\n' || text[at] == ' '); ++at) {
    }
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        count = count * 10 + static_cast<std::size_t>(text[at] - '0');
        if (count > text.size()) return nullptr;
    }
    if (count == 0 || count > text.size() / 2) return nullptr;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    bytes->reserve(count);
    int high = -1;
    for (; at < text.size() && bytes->size() < count; ++at) {
        const char c = text[at];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            bytes->push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (bytes->size() != count) return nullptr;
    return bytes;
}

// The camera data of the chunks before the image data: the EXIF block of an eXIf chunk (or of
// ImageMagick's "Raw profile type exif" text, after its "Exif\0\0"), the XMP packet of the
// iTXt "XML:com.adobe.xmp" (or of "Raw profile type xmp"). A damaged EXIF block is left out
// and fault says why.
void readCameraData(png_structp png, png_infop info, PageDescription& page, std::string& fault) {
    png_bytep exif = nullptr;
    png_uint_32 exifSize = 0;
    if (png_get_eXIf_1(png, info, &exifSize, &exif) != 0 && exif != nullptr && exifSize > 0)
        page.exif = std::make_shared<const std::vector<std::uint8_t>>(exif, exif + exifSize);
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(png, info, &texts, &count);
    for (int i = 0; i < count; ++i) {
        const png_text& t = texts[i];
        if (t.key == nullptr || t.text == nullptr) continue;
        const std::string_view key = t.key;
        const std::string_view text(
            t.text, t.compression >= PNG_ITXT_COMPRESSION_NONE ? t.itxt_length : t.text_length);
        if (!page.xmp && key == core::kPngXmpKeyword && !text.empty()) {
            page.xmp = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
        } else if (!page.xmp && key == "Raw profile type xmp") {
            page.xmp = rawProfile(text);
        } else if (!page.exif && key == "Raw profile type exif") {
            core::MetadataBlock raw = rawProfile(text);
            const std::string_view header = core::kJpegExifHeader;
            if (raw && raw->size() > header.size() &&
                std::equal(header.begin(), header.end(), raw->begin()))
                raw = std::make_shared<const std::vector<std::uint8_t>>(
                    raw->begin() + static_cast<std::ptrdiff_t>(header.size()), raw->end());
            page.exif = raw;
        }
    }
    page.exif = core::editExif(page.exif, {}, fault);
}

// Camera data after the image data, where ImageMagick writes its eXIf chunk and some writers
// their XMP: the chunks of the file are walked (their data skipped) up to the end chunk. Only
// an uncompressed iTXt is read there.
void readTrailingCameraData(const std::string& path, PageDescription& page, std::string& fault) {
    FilePtr file;
    std::string unused;
    std::uint64_t size = 0;
    if (openInput(path, file, unused, &size) != Status::Ok) return;
    std::uint64_t at = 8;
    bool pastImage = false;
    for (;;) {
        unsigned char head[8];
        if (at + 12 > size || std::fseek(file.get(), static_cast<long>(at), SEEK_SET) != 0 ||
            std::fread(head, 1, 8, file.get()) != 8)
            return;
        const std::uint64_t length =
            std::uint64_t{head[0]} << 24 | head[1] << 16 | head[2] << 8 | head[3];
        const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
        if (type == "IEND" || length > size - at - 12) return;
        if (type == "IDAT") pastImage = true;
        const bool exif = pastImage && !page.exif && type == "eXIf";
        const bool text = pastImage && !page.xmp && type == "iTXt";
        if ((exif || text) && length > 0 && length <= kPngMemoryLimit) {
            std::vector<std::uint8_t> data(static_cast<std::size_t>(length));
            if (std::fread(data.data(), 1, data.size(), file.get()) != data.size()) return;
            if (exif) {
                page.exif = core::editExif(
                    std::make_shared<const std::vector<std::uint8_t>>(std::move(data)), {}, fault);
            } else {
                // keyword, 0, compression flag 0, method, language, 0, translated keyword, 0
                const std::string_view keyword = core::kPngXmpKeyword;
                std::size_t p = keyword.size() + 1;
                if (data.size() > p + 2 &&
                    std::equal(keyword.begin(), keyword.end(), data.begin()) &&
                    data[keyword.size()] == 0 && data[p] == 0) {
                    p += 2;
                    for (int zeros = 0; p < data.size() && zeros < 2; ++p)
                        zeros += data[p] == 0 ? 1 : 0;
                    if (p < data.size())
                        page.xmp = std::make_shared<const std::vector<std::uint8_t>>(
                            data.begin() + static_cast<std::ptrdiff_t>(p), data.end());
                }
            }
        }
        at += 12 + length;
    }
}

class PngSource final : public SinglePageSource {
  public:
    PngSource(std::string path, const PageDescription& info, std::string cameraFault)
        : m_path(std::move(path)), m_info(info), m_cameraFault(std::move(cameraFault)) {}
    // The PNG at offset of path, its page counted in budget.
    PngSource(std::string path, std::uint64_t offset, const PageDescription& info,
              DecodeBudget& budget)
        : m_path(std::move(path)), m_info(info), m_offset(offset), m_counted(&budget) {}

    PageDescription info() const override { return m_info; }
    Status decode(PixelBuffer& out, std::string& reason) override;

    // Why the file's colour profile is not used, told with every decoded page.
    std::string profileWarning;

  private:
    std::string m_path;
    PageDescription m_info;
    std::string m_cameraFault; // why the EXIF block was left out
    std::uint64_t m_offset = 0;
    DecodeBudget* m_counted = &m_budget;
};

// The profile of the iCCP chunk, which libpng has inflated and checked against the colour
// type; warning says why one the file has is not used.
core::MetadataBlock pngColourProfile(const PngReader& r, std::string& warning) {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep data = nullptr;
    png_uint_32 size = 0;
    if (png_get_iCCP(r.png, r.info, &name, &compression, &data, &size) == 0) {
        if (std::strstr(r.errors.warning, "iCCP") != nullptr)
            addWarning(warning, std::string("the file's colour profile was not used (") +
                                    r.errors.warning + ")");
        return nullptr;
    }
    const bool grey = (png_get_color_type(r.png, r.info) & PNG_COLOR_MASK_COLOR) == 0;
    return acceptProfile(std::vector<std::uint8_t>(data, data + size),
                         grey ? ProfileSpace::Grey : ProfileSpace::Rgb, warning);
}

Status PngSource::decode(PixelBuffer& out, std::string& reason) {
    out.argb.reset();
    out.width = out.height = 0;
    PngReader r;
    Status s = readPngHeaderFrom(r, m_path, m_counted->limits().maxPixels, reason, m_offset);
    if (s != Status::Ok) return s;
    const std::uint32_t w = png_get_image_width(r.png, r.info);
    const std::uint32_t h = png_get_image_height(r.png, r.info);
    if (w != m_info.width || h != m_info.height) {
        reason = "the file changed after it was opened";
        return Status::CorruptData;
    }
    s = m_counted->allocateDecoded(out, w, h, reason);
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
    // The passes of an interlaced picture draw over white, so that what data that ends early
    // leaves undrawn is white, as for the rows of a damaged TIFF.
    if (png_get_interlace_type(r.png, r.info) != PNG_INTERLACE_NONE)
        std::fill_n(out.argb.get(), std::size_t{w} * h, 0xFFFFFFFFu);
    const bool read = readPngPixels(r);
    const std::uint32_t rowsRead = r.interlaced ? 0 : t_rowsRead;
    t_rowsTarget = nullptr;
    // Data that fails part of the way down still shows what came before it.
    const std::string cause = std::feof(r.file.get()) ? std::string("the file ends early")
                                                      : "the image data is damaged (" +
                                                            std::string(r.errors.message) + ")";
    if (!read && out.wanted() && !r.interlaced && rowsRead >= h) {
        addWarning(out.warning, cause + " after its last row");
    } else if (!read && out.wanted() && !r.interlaced && rowsRead > 0) {
        std::fill(out.row(rowsRead), out.row(0) + std::size_t{w} * h, 0xFFFFFFFFu);
        addWarning(out.warning, cause + ": " + std::to_string(h - rowsRead) + " of " +
                                    std::to_string(h) + " rows could not be read and are white");
    } else if (!read && out.wanted() && r.passesDone > 0) {
        addWarning(out.warning, cause + ": the interlaced picture shows " +
                                    std::to_string(r.passesDone) +
                                    " of its 7 passes, the rest coarser or white");
    } else if (!read) {
        out.argb.reset();
        out.width = out.height = 0;
        return out.wanted() ? r.failure(reason) : stoppedDecoding(reason);
    }
    if (r.errors.checksumErrors > 0)
        addWarning(out.warning, "the checksums of " + std::to_string(r.errors.checksumErrors) +
                                    " of its chunks do not match their data: the picture may be "
                                    "damaged");
    if (!profileWarning.empty()) addWarning(out.warning, profileWarning);
    out.describe(m_info);
    if (!m_cameraFault.empty()) addWarning(out.warning, m_cameraFault);
    return Status::Ok;
}

} // namespace

std::unique_ptr<PageSource> openPng(const std::string& path, Status& status, std::string& reason,
                                    const Limits& limits) {
    PngReader r;
    status = readPngHeaderFrom(r, path, limits.maxPixels, reason);
    if (status != Status::Ok) return nullptr;
    PageDescription info;
    info.width = png_get_image_width(r.png, r.info);
    info.height = png_get_image_height(r.png, r.info);
    status = checkPixelLimit(info.width, info.height, limits.maxPixels, "the image", reason);
    if (status != Status::Ok) return nullptr;
    status = checkPixelsAgainstFile(info.width, info.height, r.fileSize, reason);
    if (status != Status::Ok) return nullptr;
    info.resolutionStated = pngResolution(r.png, r.info, info.dpiX, info.dpiY);
    // Damaged data fails the whole page, so a page without alpha or a transparent colour is
    // opaque throughout.
    info.opaque = (png_get_color_type(r.png, r.info) & PNG_COLOR_MASK_ALPHA) == 0 &&
                  png_get_valid(r.png, r.info, PNG_INFO_tRNS) == 0;
    std::string warning;
    info.iccProfile = pngColourProfile(r, warning);
    std::string cameraFault;
    readCameraData(r.png, r.info, info, cameraFault);
    if (!info.exif || !info.xmp) readTrailingCameraData(path, info, cameraFault);
    auto source = std::make_unique<PngSource>(path, info, std::move(cameraFault));
    source->profileWarning = std::move(warning);
    return underLimits(std::move(source), limits);
}

} // namespace imaging

namespace imaging {

std::unique_ptr<PageSource> openIconPng(const std::string& path, std::uint64_t offset,
                                        DecodeBudget& budget, Status& status, std::string& reason) {
    PngReader r;
    status = readPngHeaderFrom(r, path, budget.limits().maxPixels, reason, offset);
    if (status != Status::Ok) return nullptr;
    PageDescription info;
    info.width = png_get_image_width(r.png, r.info);
    info.height = png_get_image_height(r.png, r.info);
    status =
        checkPixelLimit(info.width, info.height, budget.limits().maxPixels, "the image", reason);
    if (status != Status::Ok) return nullptr;
    status = checkPixelsAgainstFile(info.width, info.height, r.fileSize - offset, reason);
    if (status != Status::Ok) return nullptr;
    info.opaque = (png_get_color_type(r.png, r.info) & PNG_COLOR_MASK_ALPHA) == 0 &&
                  png_get_valid(r.png, r.info, PNG_INFO_tRNS) == 0;
    return std::make_unique<PngSource>(path, offset, info, budget);
}

} // namespace imaging
