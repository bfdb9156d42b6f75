// The contract between the image wrappers and the per-format codecs.
#pragma once

#include "core/c_deleter.h"
#include "core/page_description.h"
#include "imaging/imaging.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace imaging {

class RowProgress;

// Releases a page's pixel memory. Memory allocated while an encoder follows the page is shared
// with the encoder's RowProgress, so whatever the decoder then does with it (drops it when the
// data turns out damaged, replaces it, moves it elsewhere) only gives up its own share: the rows
// already handed over stay readable until the encoder is done. Such memory must not be taken
// out with release(); the layer releases only pages decoded for drawing, which are never shared.
class PixelRelease {
  public:
    PixelRelease() = default;
    explicit PixelRelease(std::shared_ptr<std::uint32_t> shared) : m_shared(std::move(shared)) {}
    void operator()(std::uint32_t* p) noexcept {
        if (p != m_shared.get()) std::free(p);
        m_shared.reset();
    }
    // The encoder's claim on the memory, empty when it was never shared.
    const std::shared_ptr<std::uint32_t>& shared() const { return m_shared; }

  private:
    std::shared_ptr<std::uint32_t> m_shared;
};

// What is known about a page besides its pixels: its size, resolution, opacity, fax storage.
using core::PageDescription;

// A decoded page: its description (width x height, resolution, ...) and width x height ARGB
// words (0xAARRGGBB, not premultiplied), rows top to bottom without padding. A decoder hands
// over the description it read from the file with the pixels (describe()).
struct PixelBuffer : PageDescription {
    std::unique_ptr<std::uint32_t[], PixelRelease> argb;
    // Set while another thread encodes the page as it is decoded: memory allocated from then on
    // is shared with the encoder. Decoders that fill rows from the top call rowsDone() as they
    // go; the others ask wanted() now and then.
    RowProgress* progress = nullptr;
    // Set by a decoder that read the page although its data is damaged: what was wrong.
    std::string warning;

    // Takes the page's description as the file gave it; the size stays that of the pixels.
    void describe(const PageDescription& page) {
        const std::uint32_t w = width, h = height;
        static_cast<PageDescription&>(*this) = page;
        width = w;
        height = h;
    }

    std::uint32_t* row(std::uint32_t y) { return argb.get() + std::size_t{y} * width; }
    const std::uint32_t* row(std::uint32_t y) const { return argb.get() + std::size_t{y} * width; }

    // Rows 0 .. rows-1 are final: the decoder writes them no more. False when the encoder has
    // given up on the page (its output failed): the decoder should stop and fail, with
    // stoppedDecoding() or its own failure, whose status nobody reads.
    [[nodiscard]] bool rowsDone(std::uint32_t rows);
    // False when the encoder has given up on the page, as for rowsDone().
    bool wanted() const;

    // Allocates width x height words (contents undefined), shared with the encoder when one
    // follows. Refuses zero sizes and pages of more than maxPixels, and turns an allocation
    // failure into OutOfMemory.
    Status allocate(std::uint32_t w, std::uint32_t h, std::string& reason,
                    std::uint64_t maxPixels = Limits{}.maxPixels);
};

// The failure of a decoder that stopped because the encoder gave up on its page.
Status stoppedDecoding(std::string& reason);

// The limits of the conversion a source is read for, and the bytes its pages have decoded to
// since the conversion began. Decoding may run on another thread than the one that reads the
// count.
class DecodeBudget {
  public:
    const Limits& limits() const { return m_limits; }
    // A new conversion: these limits, and a count from 0.
    void reset(const Limits& limits) {
        m_limits = limits;
        m_decoded = 0;
    }
    std::uint64_t decodedBytes() const { return m_decoded.load(); }
    // Allocates a page about to be decoded: counts its bytes against the limit of decoded bytes
    // and refuses it (TooLarge) when they would pass the limit, or when it has more pixels than
    // the limit of pixels.
    Status allocateDecoded(PixelBuffer& page, std::uint32_t w, std::uint32_t h,
                           std::string& reason);

  private:
    Limits m_limits;
    std::atomic<std::uint64_t> m_decoded{0};
};

// Memory for pixels, released with free(). Large blocks are aligned for and marked as huge
// pages, which saves most of the page faults of first touching a picture. Null when memory is
// short; zeroed when asked.
void* allocatePixelMemory(std::size_t bytes, bool zeroed);

// The rows of a page that one thread decodes while another encodes it. The encoder's
// waitRow() blocks until the decoder has published that row; when decoding fails the waiting
// encoder gets blank rows, and its file is then thrown away. When encoding fails the encoder
// calls stop(), and the decoder gives up at its next row.
//
// Rows are handed over before the page is done only from memory shared with this object (see
// PixelRelease), and it keeps its share until it is destroyed, after the encoder: no decoder
// failure path can free rows the encoder is reading. Memory that finish() hands over whole
// must stay as it is until the encoder is done; the feed that owns the page sees to that.
class RowProgress {
  public:
    // clearTransparent: fully transparent pixels are made transparent black as rows are
    // published, as drawing the page onto a fresh bitmap would leave them.
    RowProgress(std::uint32_t width, std::uint32_t height, bool clearTransparent = false);
    // Decoder side. publish() hands over rows 0 .. rows-1 of page when its memory is shared
    // with this object and is the memory rows were first handed over from; otherwise they wait
    // for finish().
    void publish(PixelBuffer& page, std::uint32_t rows);
    // The decoder is done: all rows are there (ok) or none will come.
    void finish(PixelBuffer& page, bool ok);
    bool stopped() const { return m_stopped.load(std::memory_order_relaxed); }

    // Encoder side. The row stays readable until this object is destroyed.
    const std::uint32_t* waitRow(std::uint32_t y);
    const std::uint32_t* blankRow() const { return m_blank.data(); }
    // The encoder wants no more rows. True when the decoder had not finished yet, so that how
    // it ended says nothing about the page.
    bool stop();

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::shared_ptr<const std::uint32_t> m_held; // the memory rows were first handed over from
    const std::uint32_t* m_base = nullptr;
    std::uint32_t m_width;
    std::uint32_t m_height;
    std::uint32_t m_ready = 0;
    bool m_failed = false;
    bool m_finished = false;
    std::atomic<bool> m_stopped{false};
    bool m_clearTransparent;
    std::vector<std::uint32_t> m_blank;
};

// One opened image file. Opening reads only the headers needed for the page count and the
// first page's size; decode() reads the pixels of the selected page.
class PageSource {
  public:
    virtual ~PageSource() = default;
    virtual std::uint32_t pageCount() const = 0;
    // Makes page index the selected page and reads its size. Single-page formats accept 0.
    virtual Status selectPage(std::uint32_t index, std::string& reason) = 0;
    virtual PageDescription info() const = 0;
    // Decodes the selected page. On failure out is left empty and reason says why.
    virtual Status decode(PixelBuffer& out, std::string& reason) = 0;

    // The limits the pages are decoded under, and what they have cost so far.
    DecodeBudget& budget() { return m_budget; }

  protected:
    DecodeBudget m_budget;
};

// What decode() promises, for a decoder that fills a page as it goes: decodeInto(page) works on
// a page of its own that follows out's progress, and out takes the page only when it is whole;
// on failure out is left empty.
template <typename DecodeInto>
Status decodeWhole(PixelBuffer& out, DecodeInto decodeInto) {
    PixelBuffer page;
    page.progress = out.progress; // told when the encoder gives up
    const Status s = decodeInto(page);
    out = s == Status::Ok ? std::move(page) : PixelBuffer{};
    return s;
}

// source, decoding under limits from now on.
inline std::unique_ptr<PageSource> underLimits(std::unique_ptr<PageSource> source,
                                               const Limits& limits) {
    source->budget().reset(limits);
    return source;
}

// A file format that holds one page.
class SinglePageSource : public PageSource {
  public:
    std::uint32_t pageCount() const override { return 1; }
    Status selectPage(std::uint32_t index, std::string& reason) override;
};

using FilePtr = std::unique_ptr<std::FILE, core::CDeleter<std::fclose>>;

// Compressed picture data gives at most this many pixels per byte of the file (a blank row of
// RLE or deflate costs a few bytes); a header claiming more is a lie that would cost memory
// and time for nothing.
constexpr std::uint64_t kMaxPixelsPerStoredByte = std::uint64_t{1} << 15;

// TooLarge with a reason ("<what> of w x h pixels exceeds the size limit", what being "the
// image", "the page", ...) when a page of w x h pixels has more than maxPixels. Openers ask it
// from the headers, before anything of the page's size is allocated.
Status checkPixelLimit(std::uint32_t w, std::uint32_t h, std::uint64_t maxPixels, const char* what,
                       std::string& reason);

// CorruptData with a reason when a page of w x h pixels cannot come from a file of fileBytes.
Status checkPixelsAgainstFile(std::uint32_t w, std::uint32_t h, std::uint64_t fileBytes,
                              std::string& reason);

// text, followed by the system's reason in parentheses when err says a write met a full disk,
// a size limit, a read-only file system or a failing device.
std::string withWriteError(std::string text, int err);

// A decoder's refusal: status CorruptData (Unsupported) with text as the reason.
inline Status corrupt(std::string& reason, std::string text) {
    reason = std::move(text);
    return Status::CorruptData;
}
inline Status unsupported(std::string& reason, std::string text) {
    reason = std::move(text);
    return Status::Unsupported;
}

// The little-endian numbers of a file's header.
inline std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// Opens path for reading, and gives its size in *size when asked. FileNotFound or AccessDenied
// with a reason when it cannot; InvalidParameter, at once, when it is a directory, a pipe or a
// device rather than a file.
Status openInput(const std::string& path, FilePtr& file, std::string& reason,
                 std::uint64_t* size = nullptr);

// Openers by format. Each returns null with status and reason set when the file is not of its
// format or its headers are malformed, or a page is beyond limits.maxPixels. The source decodes
// under limits until its budget is reset.
std::unique_ptr<PageSource> openBmp(const std::string& path, Status& status, std::string& reason,
                                    const Limits& limits = {});
std::unique_ptr<PageSource> openJpeg(const std::string& path, Status& status, std::string& reason,
                                     const Limits& limits = {});
std::unique_ptr<PageSource> openPng(const std::string& path, Status& status, std::string& reason,
                                    const Limits& limits = {});
std::unique_ptr<PageSource> openGif(const std::string& path, Status& status, std::string& reason,
                                    const Limits& limits = {});
std::unique_ptr<PageSource> openTiff(const std::string& path, Status& status, std::string& reason,
                                     const Limits& limits = {});
std::unique_ptr<PageSource> openJxl(const std::string& path, Status& status, std::string& reason,
                                    const Limits& limits = {});
std::unique_ptr<PageSource> openIco(const std::string& path, Status& status, std::string& reason,
                                    const Limits& limits = {});
std::unique_ptr<PageSource> openPnm(const std::string& path, Status& status, std::string& reason,
                                    const Limits& limits = {});
std::unique_ptr<PageSource> openTga(const std::string& path, Status& status, std::string& reason,
                                    const Limits& limits = {});
std::unique_ptr<PageSource> openPcx(const std::string& path, Status& status, std::string& reason,
                                    const Limits& limits = {});
// True when the first bytes are a plausible TGA header (the format has no signature).
bool looksLikeTga(const unsigned char* head, std::size_t size);
std::unique_ptr<PageSource> openWebp(const std::string& path, Status& status, std::string& reason,
                                     const Limits& limits = {});
// HEIF and AVIF: the primary image is page 1, the file's other top-level images follow.
std::unique_ptr<PageSource> openHeif(const std::string& path, Status& status, std::string& reason,
                                     const Limits& limits = {});

// A read-only view of a page to encode: its description (size, resolution, whether it is known
// to be opaque, ...) and Argb32 rows or Indexed1 rows (bit 0 black, 1 white, leftmost pixel in
// the most significant bit).
struct PageView : PageDescription {
    PixelFormat format = PixelFormat::Argb32;
    const std::uint8_t* bits = nullptr;
    std::size_t stride = 0;
    RowProgress* progress = nullptr; // rows still being decoded (Argb32 only)
    // The caller's watch on the rows taken (EncodeOptions::progress), asked every 64th row, and
    // what a stopped page reads from then on: `blank`, a row of zeros of at least a row's
    // bytes. Once stopped, the rest of the page costs the encoder next to nothing.
    const core::Progress* watch = nullptr;
    const std::uint32_t* blank = nullptr;
    mutable bool stopped = false;

    const std::uint32_t* argbRow(std::uint32_t y) const {
        if (watch != nullptr && watched(y)) return blank;
        if (progress != nullptr) return progress->waitRow(y);
        return reinterpret_cast<const std::uint32_t*>(bits + y * stride);
    }
    const std::uint8_t* row(std::uint32_t y) const {
        if (watch != nullptr && watched(y)) return reinterpret_cast<const std::uint8_t*>(blank);
        if (progress != nullptr) return reinterpret_cast<const std::uint8_t*>(progress->waitRow(y));
        return bits + y * stride;
    }
    // Row y for a look over the page before it is encoded (is it grey?): as argbRow, but the
    // watch hears that no row has been taken yet, so that the progress does not run ahead of
    // the encoding; it may still stop the page.
    const std::uint32_t* lookRow(std::uint32_t y) const {
        if (watch != nullptr && watched(y, /*looking=*/true)) return blank;
        if (progress != nullptr) return progress->waitRow(y);
        return reinterpret_cast<const std::uint32_t*>(bits + y * stride);
    }

  private:
    // True once the watch has stopped the page; a page being decoded is told to stop too.
    bool watched(std::uint32_t y, bool looking = false) const {
        if (!stopped && (y & 63) == 0 && !(looking ? watch->at(0) : watch->atRow(y, height))) {
            stopped = true;
            if (progress != nullptr) progress->stop();
        }
        return stopped;
    }
};

// Puts options.progress, when followed, on the view, with blank as its stopped rows.
class RowWatch {
  public:
    RowWatch(PageView& view, const EncodeOptions& options);
    // Once the encoder is done: true when the page was stopped, or the watch, asked a last
    // time with every row taken, says stop. The caller then throws its output away.
    bool stopped() const {
        if (!m_view.stopped && m_view.watch != nullptr &&
            !m_view.watch->atRow(m_view.height, m_view.height))
            m_view.stopped = true;
        return m_view.stopped;
    }

  private:
    PageView& m_view;
    std::vector<std::uint32_t> m_blank;
};

// Encoders write a whole file to an open stream; the caller owns the stream and checks its
// error state and close. They fail with a status and reason, never leaving the process.
// JPEG, PNG and TIFF keep the page's camera data unless options.keepCameraData is false.
// BMP keeps transparency in 32-bit pages unless options.keepAlpha is false; JPEG and 24-bit
// TIFF pages are composited over options.background, PNG always keeps it.
Status encodeBmp(const PageView& page, std::FILE* out, std::string& reason,
                 const EncodeOptions& options = {});
Status encodeJpeg(const PageView& page, const EncodeOptions& options, std::FILE* out,
                  std::string& reason);
Status encodePng(const PageView& page, std::FILE* out, std::string& reason,
                 const EncodeOptions& options = {});
// True when the PNG encoder writes this RGB or grey profile with its pixels; a page whose
// profile it cannot write is turned to sRGB first (keepsProfile).
bool pngTakesProfile(const core::MetadataBlock& profile);
// WebP: lossy at options.quality, or lossless when options.lossless is set; transparency kept
// unless options.keepAlpha is false (a fully opaque page is written without alpha); the page's
// RGB colour profile always, its camera data unless options.keepCameraData is false.
Status encodeWebp(const PageView& page, const EncodeOptions& options, std::FILE* out,
                  std::string& reason);
// AVIF at options.quality, 4:2:0, 8 bits; alpha kept unless options.keepAlpha is false (then
// composited over options.background); the page's RGB profile (else sRGB code points) and,
// unless options.keepCameraData is false, its EXIF and XMP.
Status encodeAvif(const PageView& page, const EncodeOptions& options, std::FILE* out,
                  std::string& reason);

// A JPEG file whose own stream a TIFF page (and a PDF after it) can carry unchanged: one
// baseline 8-bit frame, grey or YCbCr with both chroma components sampled alike, upright (no
// EXIF turn), ending with its end marker.
// Writes a one-page TIFF at path holding jpeg's stream as its one strip, at dpiX x dpiY.
Status writeStoredJpegTiff(const std::string& path, const StoredJpeg& jpeg, double dpiX,
                           double dpiY, std::string& reason);

// TIFF is written page by page so that a multi-page file needs only the current page.
class TiffPageWriter {
  public:
    ~TiffPageWriter();
    TiffPageWriter();
    // Creates (or truncates) the file at path for writing.
    Status open(const std::string& path, std::string& reason);
    Status addPage(const PageView& page, const EncodeOptions& options, std::string& reason);
    // A page holding jpeg's stream as its one strip, at dpiX x dpiY.
    Status addStoredJpeg(const StoredJpeg& jpeg, double dpiX, double dpiY, std::string& reason);
    // Finishes the file. A failure here means the file is incomplete.
    Status close(std::string& reason);
    // The system's error (errno) libtiff met at the last failure: ENOSPC for a full disk.
    int systemError() const { return m_systemError; }

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_systemError = 0;
};

// Turns a page stored in orientation (1..8, as the TIFF and EXIF Orientation tags number them)
// upright; 5..8 swap width and height. Other values leave the page as it is.
Status applyOrientation(PixelBuffer& page, int orientation, std::string& reason,
                        std::uint64_t maxPixels = Limits{}.maxPixels);

// True when every pixel of an Argb32 page is opaque.
bool isOpaque(const PageView& page);

// True when every pixel of an Argb32 page is grey, its red, green and blue alike (whatever its
// alpha): the page may be written as grey, with alpha where it has some, and reads back the
// same. One look over the rows that stops at the first colour pixel; 1-bit pages answer false.
bool isGrey(const PageView& page);
// As isGrey, for the page as it is written where there is no alpha: composited over background
// (0xRRGGBB).
bool isGreyOver(const PageView& page, std::uint32_t background);

// One ARGB pixel composited over background (0xRRGGBB): opaque, colour blended by alpha.
inline std::uint32_t overBackground(std::uint32_t argb, std::uint32_t background) {
    const std::uint32_t a = argb >> 24;
    if (a == 255) return argb;
    auto mix = [a](std::uint32_t c, std::uint32_t b) {
        return (c * a + b * (255 - a) + 127) / 255;
    };
    return 0xFF000000u | mix(argb >> 16 & 0xFF, background >> 16 & 0xFF) << 16 |
           mix(argb >> 8 & 0xFF, background >> 8 & 0xFF) << 8 | mix(argb & 0xFF, background & 0xFF);
}

// Row y of an Argb32 page composited over background: the row itself when it is opaque,
// else a copy in scratch (width words).
const std::uint32_t* opaqueRow(const PageView& page, std::uint32_t y, std::uint32_t background,
                               std::uint32_t* scratch);

} // namespace imaging
