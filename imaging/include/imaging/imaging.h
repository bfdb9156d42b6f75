// The imaging layer: decoding, drawing, pixel access and encoding of raster images.
//
// Every operation returns a Status. The wrappers (Image, Bitmap, Graphics) also keep the last
// status other than Ok in lastResult; lastStatus() returns it and resets it to Ok. The layer is
// started once with startup() and stopped once with shutdown(); operations before startup fail
// with Status::NotStarted.
//
// Pixels are 32-bit ARGB words 0xAARRGGBB, not premultiplied. Bitmaps are 32-bit ARGB or 1-bit
// indexed (bit value 0 black, 1 white; the leftmost pixel is the most significant bit).
#pragma once

#include "core/c_deleter.h"
#include "core/page_description.h"
#include "imaging/formats.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace imaging {

enum class Status : int {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    WrongState = 8,
    FileNotFound = 10,
    AccessDenied = 12,
    UnknownImageFormat = 13,
    NotStarted = 18,
    CorruptData = 30, // the file is damaged, truncated or lies about its contents
    TooLarge = 31,    // the page exceeds the layer's size limit
    Unsupported = 32, // a valid file that uses a feature the decoder lacks
    WriteFailed = 33, // the output could not be written completely
    Stopped = 34,     // the caller stopped the work (EncodeOptions::rows); nothing was written
};

// A short English name of the status, for messages.
const char* statusText(Status status);

// ---- start-up ------------------------------------------------------------------------------

struct StartupToken {
    std::uint64_t value = 0;
};

// Starts the layer; the token is handed back to shutdown(). Calling startup() again before
// shutdown() fails with WrongState.
Status startup(StartupToken& token);
void shutdown(StartupToken token);
bool isStarted();

// ---- pixel formats and locking -------------------------------------------------------------

enum class PixelFormat : int {
    Indexed1 = 0x30101,
    Rgb24 = 0x21808, // memory order blue, green, red
    Argb32 = 0x26200A,
};

enum class LockMode : int { Read = 1, Write = 2, ReadWrite = 3 };

enum class InterpolationMode : int { Default = 0, NearestNeighbor = 5, HighQuality = 2 };

struct Rect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// Filled by Bitmap::lockBits: row y of the locked rectangle starts at scan0 + y * stride.
struct BitmapData {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t stride = 0;
    PixelFormat format = PixelFormat::Argb32;
    std::uint8_t* scan0 = nullptr;
    // Private to the layer: what unlockBits needs to write a converted view back.
    Rect rect;
    LockMode mode = LockMode::Read;
    std::shared_ptr<std::vector<std::uint8_t>> converted;
};

// ---- encoders --------------------------------------------------------------------------------

// A JPEG file whose stream can go into a TIFF or PDF page unchanged: one baseline (or extended)
// 8-bit frame, grey or YCbCr with both chroma components sampled alike, upright (no EXIF turn),
// ending with its end marker and decoding cleanly, and a colour profile, if any, of its colours.
struct StoredJpeg {
    std::vector<unsigned char> bytes; // the whole file
    std::uint32_t width = 0, height = 0;
    int components = 0;                    // 1 or 3
    std::uint16_t subsampling[2] = {1, 1}; // luma over chroma sampling, across and down
    core::MetadataBlock iccProfile;        // its colour profile, of its colours
};
// True with the file in jpeg when path is such a file; false (without reading more than its
// first bytes when it is no JPEG) otherwise.
bool readStoredJpeg(const std::string& path, StoredJpeg& jpeg);

// Writes a one-page TIFF at tiffPath whose page is the JPEG file at jpegPath, its stream kept
// unchanged as the page's one strip, at dpiX x dpiY. Unsupported when the file is not a JPEG
// whose stream can be kept so (one baseline 8-bit frame, grey or YCbCr with both chroma
// components sampled alike, upright, ending with its end marker): it is then decoded instead.
Status writeJpegAsStoredTiff(const std::string& jpegPath, const std::string& tiffPath, double dpiX,
                             double dpiY, std::string& reason);

// ---- images ------------------------------------------------------------------------------------

class PageSource;
struct MultiPageFile;
struct PageFeed;
struct PixelBuffer;
struct PageView;

using FreeDeleter = core::CDeleter<std::free>;

// An image loaded from a file, or (as a Bitmap) made in memory. A loaded image decodes only its
// page count and page sizes on load; pixels are decoded when a page is drawn.
class Image {
  public:
    // Loads a file (UTF-8 path) whose pages are read under limits. A file that cannot be decoded
    // leaves an image without pixels: lastStatus() tells why and every later operation fails
    // with a status.
    explicit Image(const std::string& path, const Limits& limits = {});
    virtual ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    Status lastStatus(); // the last status other than Ok; resets it
    const std::string& lastReason() const { return m_reason; } // text of the last failure
    // The system's error number (errno) behind the last failure when it was one to create,
    // write or finish a file and the layer learnt it (ENOSPC: the disk is full); else 0.
    int lastWriteError() const { return m_writeError; }
    // What was wrong with the pages decoded so far although their data is damaged, each said
    // once; empty while their data was sound.
    const std::string& lastWarning() const { return m_warning; }

    // Number of pages (frames along the page dimension); 0 when nothing was decoded.
    Status getFrameCount(std::uint32_t& count);
    Status selectActiveFrame(std::uint32_t index);
    std::uint32_t activeFrame() const { return m_activeFrame; }
    // Pixel size of the active page; 0 when nothing was decoded.
    std::uint32_t getWidth();
    std::uint32_t getHeight();
    Status getResolution(double& dpiX, double& dpiY);
    // True when the active page's file states its resolution (getResolution then gives it);
    // false when it states none, and getResolution gives 96.
    bool resolutionStated();
    // True when the active page is black and white, stored as CCITT fax data.
    bool storedFax();
    // What is known about the active page besides its pixels (size, resolution, ...); an
    // empty description when nothing was decoded.
    core::PageDescription description();

    // The limits of the conversion the image is read for. setLimits starts a new conversion:
    // pages decoded from now on are held to these limits, and decodedBytes() counts from 0.
    void setLimits(const Limits& limits);
    Limits limits() const;
    // Bytes of the pages decoded since the limits were last set, 4 a pixel.
    std::uint64_t decodedBytes() const;

    // Writes the active page as format (BMP, JPEG, PNG or TIFF) with options. The file appears
    // under its name only when it is complete; a failure leaves no partial file and keeps any
    // earlier file of that name.
    Status save(const std::string& path, ImageFormat format, const EncodeOptions& options);
    // Saves the active page as it would be after drawing it onto a fresh 32-bit bitmap of its
    // own size with resolution dpiX x dpiY: fully transparent pixels become transparent
    // black. Loaded images only; the page is decoded while it is encoded.
    Status saveRendered(const std::string& path, ImageFormat format, const EncodeOptions& options,
                        double dpiX, double dpiY);
    // A multi-page TIFF file: beginPages() writes the active page as its first page and keeps
    // the file open, addPage() appends a page, finishPages() completes it. Each page is
    // written with its own options, or with the first page's. A file that lost a page is not
    // kept.
    Status beginPages(const std::string& path, const EncodeOptions& options);
    // A multi-page TIFF file with no page yet, which addPage() and addStoredJpeg() fill.
    Status openPages(const std::string& path, const EncodeOptions& options);
    // Appends a page holding jpeg's stream unchanged as its data, at dpiX x dpiY.
    Status addStoredJpeg(const StoredJpeg& jpeg, double dpiX, double dpiY);
    Status addPage(Image& page);
    Status addPage(Image& page, const EncodeOptions& options);
    Status finishPages();

  protected:
    Image();
    Status record(Status status);
    Status fail(Status status, std::string reason);
    // fail(), with the system's error that writing the file met.
    Status failWriting(Status status, std::string reason, int writeError);
    struct RenderAs {
        double dpiX, dpiY;
    };
    Status saveAs(const std::string& path, ImageFormat format, const EncodeOptions& options,
                  bool keepOpen, const RenderAs* render);
    // The open multi-page file will lack a page: it is then not kept, and finishPages() fails
    // with the first such failure.
    void losePage(Status status, const std::string& reason);
    // True when the page's pixels are in memory (a bitmap) rather than decoded from a file.
    virtual bool holdsPixels() const { return false; }
    // Starts handing the active page to an encoder; feedFailed() is given the encoder's status,
    // stops the decoder when the encoder failed, waits for it and says whether the page could
    // not be read (then the decoder's failure is the one recorded).
    Status startFeed(PageFeed& feed, const RenderAs* render);
    bool feedFailed(PageFeed& feed, Status encoded);

    // The active page decoded into ARGB; used by Graphics::drawImage and save().
    virtual Status decodeActivePage(PixelBuffer& out);
    // A view of the active page for the encoders; a loaded image decodes it into scratch.
    virtual Status pageView(PageView& view, PixelBuffer& scratch);
    friend class Graphics;

    std::unique_ptr<PageSource> m_source;
    std::unique_ptr<MultiPageFile> m_multiPage; // open multi-page file, between save and flush
    std::uint32_t m_activeFrame = 0;
    Status m_lastResult = Status::Ok;
    std::string m_reason;
    int m_writeError = 0;
    std::string m_warning;
};

class Bitmap : public Image {
  public:
    // A bitmap of width x height, all pixel bits 0, refused (TooLarge) beyond limits.maxPixels.
    // Formats: Argb32 and Indexed1.
    Bitmap(std::int32_t width, std::int32_t height, PixelFormat format, const Limits& limits = {});
    ~Bitmap() override;

    PixelFormat pixelFormat() const { return m_format; }
    Status setResolution(double dpiX, double dpiY);
    // Takes the description of the page the bitmap holds (its resolution, whether the source
    // stated it, ...), as it is written; its size stays that of the bitmap. Whether the page is
    // opaque or stored as fax is always learnt from its pixels, and a resolution that
    // setResolution() refuses leaves the bitmap's own.
    void describe(const core::PageDescription& page);

    Status getPixel(std::int32_t x, std::int32_t y, std::uint32_t& argb);
    Status setPixel(std::int32_t x, std::int32_t y, std::uint32_t argb);

    // Locks a rectangle as format (Argb32, Rgb24 or Indexed1). Write and ReadWrite locks of a
    // converted view reach the bitmap on unlockBits.
    Status lockBits(const Rect& rect, LockMode mode, PixelFormat format, BitmapData& data);
    Status unlockBits(BitmapData& data);

    // Frees the pixel memory of a page that has been written. The bitmap has no pixels
    // afterwards, but a multi-page file begun with it stays open for addPage() and
    // finishPages().
    void discardPixels();

    // Direct access for the layer's own codecs and for tests.
    const std::uint8_t* bits() const { return m_bits.get(); }
    std::uint8_t* bits() { return m_bits.get(); }
    std::size_t stride() const { return m_stride; }
    double dpiX() const { return m_page.dpiX; }
    double dpiY() const { return m_page.dpiY; }

  protected:
    Status pageView(PageView& view, PixelBuffer& scratch) override;
    bool holdsPixels() const override { return true; }

  private:
    bool contains(std::int32_t x, std::int32_t y) const;

    PixelFormat m_format;
    core::PageDescription m_page; // its size, resolution, ...
    std::size_t m_stride = 0;
    std::unique_ptr<std::uint8_t, FreeDeleter> m_bits;
    bool m_locked = false;
    bool m_untouched = true; // all bits still 0: a drawn page may simply replace them
    friend class BitmapPages;
    friend class Graphics;
};

class Graphics {
  public:
    // A drawing surface on an Argb32 bitmap; other formats give WrongState on every draw.
    explicit Graphics(Bitmap& target);
    Status lastStatus();

    Status setInterpolationMode(InterpolationMode mode);
    // Draws the active page of image into the rectangle, source over the target's pixels,
    // resampled when the sizes differ and copied when they are equal.
    Status drawImage(Image& image, std::int32_t x, std::int32_t y, std::int32_t width,
                     std::int32_t height);

  private:
    Status record(Status status);
    Bitmap& m_target;
    InterpolationMode m_mode = InterpolationMode::Default;
    Status m_lastResult = Status::Ok;
};

} // namespace imaging
