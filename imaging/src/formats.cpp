// The table of formats and the table of TIFF compressions.
#include "imaging/formats.h"

#include "codec.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <tiffio.h>

namespace imaging {

namespace {

bool isBmp(const unsigned char* b, std::size_t n) {
    return n >= 2 && b[0] == 'B' && b[1] == 'M';
}

bool isJpeg(const unsigned char* b, std::size_t n) {
    return n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

bool isPng(const unsigned char* b, std::size_t n) {
    return n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0;
}

bool isGif(const unsigned char* b, std::size_t n) {
    return n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0);
}

// Classic and BigTIFF, either byte order.
bool isTiff(const unsigned char* b, std::size_t n) {
    return n >= 4 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                      (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43)));
}

// The family of a HEIF container from its file-type box: the major brand and the compatible ones.
// AVIF when the major brand is avif or avis, or when a general brand (mif1, msf1, miaf) comes
// with avif among the compatible brands and no HEVC brand; HEIF when an HEVC brand or a general
// brand is named.
enum class HeifFamily { None, Heif, Avif };

HeifFamily heifFamily(const unsigned char* b, std::size_t n) {
    if (n < 16 || std::memcmp(b + 4, "ftyp", 4) != 0) return HeifFamily::None;
    const std::size_t boxSize =
        std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 | std::size_t{b[2]} << 8 | b[3];
    if (boxSize < 16) return HeifFamily::None;
    const auto in = [](const unsigned char* brand, std::initializer_list<const char*> names) {
        for (const char* name : names)
            if (std::memcmp(brand, name, 4) == 0) return true;
        return false;
    };
    const std::initializer_list<const char*> hevc = {"heic", "heix", "hevc",
                                                     "hevx", "heim", "heis"};
    const std::initializer_list<const char*> general = {"mif1", "msf1", "miaf"};
    const std::initializer_list<const char*> av1 = {"avif", "avis"};
    bool anyHevc = in(b + 8, hevc), anyAv1 = false, anyGeneral = in(b + 8, general);
    for (std::size_t at = 16; at + 4 <= std::min(boxSize, n); at += 4) {
        anyHevc = anyHevc || in(b + at, hevc);
        anyAv1 = anyAv1 || in(b + at, av1);
        anyGeneral = anyGeneral || in(b + at, general);
    }
    if (in(b + 8, av1) || (anyAv1 && !anyHevc)) return HeifFamily::Avif;
    return anyHevc || anyGeneral ? HeifFamily::Heif : HeifFamily::None;
}

bool isHeif(const unsigned char* b, std::size_t n) {
    return heifFamily(b, n) == HeifFamily::Heif;
}

bool isAvif(const unsigned char* b, std::size_t n) {
    return heifFamily(b, n) == HeifFamily::Avif;
}

Status writeBmp(const PageView& page, const EncodeOptions& options, std::FILE* out,
                std::string& reason) {
    return encodeBmp(page, out, reason, options);
}

Status writePng(const PageView& page, const EncodeOptions& options, std::FILE* out,
                std::string& reason) {
    return encodePng(page, out, reason, options);
}

constexpr FormatInfo kFormats[] = {
    {ImageFormat::Bmp,
     "BMP",
     {"bmp", nullptr},
     "image/bmp",
     "Bmp",
     "BITMAP File",
     CodecId::Bmp,
     "*.BMP;*.DIB;*.RLE",
     false,
     false,
     isBmp,
     openBmp,
     writeBmp,
     false},
    {ImageFormat::Jpeg,
     "JPEG",
     {"jpg", "jpeg"},
     "image/jpeg",
     "JPG",
     "JPEG File",
     CodecId::Jpeg,
     "*.JPG;*.JPEG;*.JPE;*.JFIF",
     false,
     true,
     isJpeg,
     openJpeg,
     encodeJpeg,
     true},
    {ImageFormat::Png,
     "PNG",
     {"png", nullptr},
     "image/png",
     "PNG",
     "Png File",
     CodecId::Png,
     "*.PNG",
     false,
     true,
     isPng,
     openPng,
     writePng,
     true},
    {ImageFormat::Gif,
     "GIF",
     {"gif", nullptr},
     "image/gif",
     nullptr,
     "GIF File",
     CodecId::None,
     nullptr,
     false,
     false,
     isGif,
     openGif,
     nullptr,
     false},
    {ImageFormat::Tiff,
     "TIFF",
     {"tif", "tiff"},
     "image/tiff",
     "TIF",
     "TIF File",
     CodecId::Tiff,
     "*.TIF;*.TIFF",
     true,
     true,
     isTiff,
     openTiff,
     nullptr,
     true},
    {ImageFormat::Pdf,
     "PDF",
     {"pdf", nullptr},
     "application/pdf",
     "PDF",
     "PDF File",
     CodecId::None,
     nullptr,
     true,
     false,
     nullptr,
     nullptr,
     nullptr,
     true},
    // HEIC is read only: its encoder's licence keeps it out of the outputs.
    {ImageFormat::Heif,
     "HEIF",
     {"heic", "heif", "hif"},
     "image/heic",
     nullptr,
     "HEIF File",
     CodecId::None,
     nullptr,
     false,
     true,
     isHeif,
     openHeif,
     nullptr,
     true},
    {ImageFormat::Avif,
     "AVIF",
     {"avif", nullptr},
     "image/avif",
     "AVIF",
     "AVIF File",
     CodecId::Avif,
     "*.AVIF",
     false,
     true,
     isAvif,
     openHeif,
     encodeAvif,
     true},
};

constexpr TiffCompressionInfo kTiffCompressions[] = {
    {TiffCompression::Lzw, "lzw", "LZW", EncoderValueCompressionLZW, COMPRESSION_LZW, false, 24},
    {TiffCompression::Ccitt3, "ccitt3", "CITT3", EncoderValueCompressionCCITT3,
     COMPRESSION_CCITTFAX3, true, 1},
    {TiffCompression::Ccitt4, "ccitt4", "CITT4", EncoderValueCompressionCCITT4,
     COMPRESSION_CCITTFAX4, true, 1},
    {TiffCompression::Rle, "rle", "RLE", EncoderValueCompressionRle, COMPRESSION_CCITTRLE, true, 1},
    {TiffCompression::None, "none", "None", EncoderValueCompressionNone, COMPRESSION_NONE, false,
     24},
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// "*.jpg *.jpeg *.JPG *.JPEG" for the rows chosen.
template <class Chosen>
std::string patterns(Chosen chosen) {
    std::string lower, higher;
    for (const FormatInfo& f : kFormats) {
        if (!chosen(f)) continue;
        for (const char* ext : f.extensions) {
            if (ext == nullptr) continue;
            lower += (lower.empty() ? "*." : " *.") + std::string(ext);
            higher += " *." + upper(ext);
        }
    }
    return lower + higher;
}

} // namespace

std::span<const FormatInfo> formats() {
    return kFormats;
}

const FormatInfo& formatInfo(ImageFormat format) {
    return kFormats[static_cast<std::size_t>(format)];
}

const FormatInfo* formatOfExtension(std::string_view extension) {
    for (const FormatInfo& f : kFormats)
        for (const char* ext : f.extensions)
            if (ext != nullptr && equalsIgnoringCase(extension, ext)) return &f;
    return nullptr;
}

const FormatInfo* sniffFormat(const unsigned char* head, std::size_t size) {
    for (const FormatInfo& f : kFormats)
        if (f.sniff != nullptr && f.sniff(head, size)) return &f;
    return nullptr;
}

std::string dialogFilter(const FormatInfo& format) {
    return std::string(format.filterName) + " (" +
           patterns([&](const FormatInfo& f) { return &f == &format; }) + ")";
}

std::string readablePatterns() {
    return patterns([](const FormatInfo& f) { return f.sniff != nullptr; });
}

std::span<const TiffCompressionInfo> tiffCompressions() {
    return kTiffCompressions;
}

const TiffCompressionInfo& tiffCompressionInfo(TiffCompression compression) {
    return kTiffCompressions[static_cast<std::size_t>(compression)];
}

std::optional<TiffCompression> tiffCompressionNamed(std::string_view name) {
    for (const TiffCompressionInfo& c : kTiffCompressions)
        if (equalsIgnoringCase(name, c.name)) return c.compression;
    return std::nullopt;
}

std::optional<TiffCompression> tiffCompressionOfEncoderValue(long value) {
    for (const TiffCompressionInfo& c : kTiffCompressions)
        if (c.encoderValue == value) return c.compression;
    return std::nullopt;
}

// The rows are indexed by their enumerators.
static_assert([] {
    for (std::size_t i = 0; i < std::size(kFormats); ++i)
        if (static_cast<std::size_t>(kFormats[i].format) != i) return false;
    for (std::size_t i = 0; i < std::size(kTiffCompressions); ++i)
        if (static_cast<std::size_t>(kTiffCompressions[i].compression) != i) return false;
    return true;
}());

} // namespace imaging
