// The file formats of the program and the TIFF compressions it writes: one row each, the one
// place that knows how a format is recognised, read and written and what it is called (its
// extensions, MIME type, the window's names and the command line's).
#pragma once

#include "core/limits.h"
#include "core/progress.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace imaging {

enum class Status : int;
class PageSource;
struct PageView;

enum class ImageFormat {
    Bmp,
    Jpeg,
    Png,
    Gif,
    Tiff,
    Pdf,
    Webp,
    Heif,
    Avif,
    Jxl,
    Ico,
    Pnm,
    Tga,
    Pcx
};

// The layer's encoders, as its encoder list names them.
enum class CodecId : int { None = 0, Bmp = 1, Jpeg = 2, Png = 3, Tiff = 4, Webp = 5, Avif = 6 };

enum class TiffCompression { Lzw, Ccitt3, Ccitt4, Rle, None };

struct TiffCompressionInfo {
    TiffCompression compression;
    const char* name;       // on the command line: "ccitt4"
    const char* caption;    // in the window's list: "CITT4"
    std::uint16_t tiffCode; // the TIFF Compression tag
    bool bilevel;           // pages are written black and white, from a 1-bit copy
    int colorDepth;         // bits per pixel of the pages written: 24 or 1
};

// In the window's order, which the compression index follows.
std::span<const TiffCompressionInfo> tiffCompressions();
const TiffCompressionInfo& tiffCompressionInfo(TiffCompression compression);
// The compression of that command-line name, in any case.
std::optional<TiffCompression> tiffCompressionNamed(std::string_view name);

// How a page is encoded. Values are checked where they enter the program (the command line,
// the window, the encoder parameter list), not again on their way down.
struct EncodeOptions {
    int quality = 75; // JPEG, lossy WebP and AVIF, 0..100
    // WebP: lossless rather than lossy (quality then does not apply). Other formats ignore it.
    bool lossless = false;
    TiffCompression compression = TiffCompression::Lzw;
    int colorDepth = 0; // TIFF: 0 = from the page, 1, 24 or 32
    // What a picture loses its transparency to: where the output has no alpha (JPEG, 1-bit
    // pages) every pixel is composited over this colour (0xRRGGBB). PNG pages keep their alpha;
    // BMP and 24-bit TIFF pages keep it too, in 32 bits, unless keepAlpha is false.
    std::uint32_t background = 0xFFFFFF;
    bool keepAlpha = true;
    // The page's camera data (EXIF, XMP) goes into formats that hold it (JPEG, PNG, TIFF); when
    // false it is left out. The colour profile is kept either way.
    bool keepCameraData = true;
    // TIFF colour pages: each written in the smallest form that keeps its pixels exactly (after
    // compositing): CCITT Group 4 when every pixel is black or white, 8-bit grey (in the chosen
    // compression) when every pixel is grey, colour otherwise.
    bool smallestLossless = false;
    // TIFF colour pages whose every pixel is black or white (after compositing, and none kept
    // transparent): written as 1-bit pages in the chosen compression, the same pixels in an
    // eighth of the bytes, so that a black-and-white page stays one. Grey and colour pages are
    // written as they would be without it.
    bool oneBitBlackAndWhite = false;
    // Pages whose every pixel is grey (red, green and blue alike, as written) are written as
    // grey where the format has a grey kind: 8-bit grey PNG (with alpha when the page has some),
    // one-component JPEG, 8-bit BMP with a grey palette, 8-bit grey TIFF in the chosen
    // compression. The same pixels in fewer bytes; a page with an RGB colour profile stays in
    // colour with it, since its grey is not that of a grey profile. WebP and AVIF take no grey.
    bool greyAsGrey = false;
    // Told the share of the page's rows the encoder has taken, every 64th row; may be followed
    // by no one. Its follower answering false stops the page: the save then fails with Stopped
    // and leaves no file.
    core::Progress progress;
};

// The size limits of one conversion. Pages of more pixels are refused before their memory is
// allocated, and so is the page that would take the bytes decoded (4 a pixel) past
// maxDecodedBytes.
struct Limits {
    std::uint64_t maxPixels = core::kDefaultLimits.maxPixels;
    std::uint64_t maxDecodedBytes = core::kDefaultLimits.maxDecodedBytes;
};

struct FormatInfo {
    ImageFormat format;
    const char* name; // in messages: "JPEG"
    // Lower case; the first is the one written, the others (up to the first null) are also
    // taken.
    std::array<const char*, 6> extensions;
    const char* mimeType;
    const char* caption;         // in the window's format list ("JPG"); null: not offered there
    const char* filterName;      // in the window's file dialogs: "JPEG File"
    CodecId codec;               // the layer's encoder; None: the layer does not write it
    const char* codecExtensions; // the encoder list's patterns: "*.JPG;*.JPEG;*.JPE;*.JFIF"
    bool multiPage;              // holds every page of a source
    bool cameraData;             // keeps a page's camera data (EXIF, XMP)
    // Recognises the format from the first bytes of a file; null: not read.
    bool (*sniff)(const unsigned char* head, std::size_t size);
    // Opens a file of the format; null with status and reason set when it is malformed.
    std::unique_ptr<PageSource> (*open)(const std::string& path, Status& status,
                                        std::string& reason, const Limits& limits);
    // Writes one page as a whole file; null for TIFF (written page by page) and PDF.
    Status (*encode)(const PageView& page, const EncodeOptions& options, std::FILE* out,
                     std::string& reason);
    // Its encoder writes the page's RGB colour profile with its colour pixels (an ICC profile
    // chunk, marker or tag); a page written in a format without turns to sRGB first.
    bool keepsColourProfile;
    // Written lossy, as fine as EncodeOptions::quality asks (WebP unless written lossless).
    bool lossy;
    // What the window's choices apply to: the TIFF compression list (TIFF), written lossless
    // instead of lossy (WebP), the document's texts (author, creator, subject, title, keywords)
    // and a layer of recognised text that makes it searchable (PDF).
    bool compressionChoice;
    bool losslessChoice;
    bool documentTexts;
    bool textLayer;
};

// Every format, in the window's order.
std::span<const FormatInfo> formats();
const FormatInfo& formatInfo(ImageFormat format);
// The format an extension names ("JPEG" or "jpg", without the dot), or null.
const FormatInfo* formatOfExtension(std::string_view extension);
// The format whose first bytes these are, or null.
const FormatInfo* sniffFormat(const unsigned char* head, std::size_t size);
// "JPEG File (*.jpg *.jpeg *.JPG *.JPEG)": a file dialog's filter, matching either case.
std::string dialogFilter(const FormatInfo& format);
// "*.bmp *.jpg ... *.BMP *.JPG ...": every readable format's extensions, either case.
std::string readablePatterns();
// "JPEG files (*.jpg *.jpeg *.jpe *.jfif *.JPG ...)": an open dialog's filter for each readable
// format, in the table's order.
std::vector<std::string> readableFilters();

} // namespace imaging
