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

// Holds the fixed tables of image formats and TIFF compressions and the lookups over them. A
// file's first bytes go through the sniffers in sniffFormat, which yields a table row whose
// function pointers open or write that format. Extensions, encoder identifiers and file-dialog
// patterns are drawn from the same rows, so a format is described in one place. Rows are fetched
// by using the enumerator as an index, and a compile-time check at the end keeps the order of both
// tables in step with the enumerators.
bool isBmp(const unsigned char* b, std::size_t n) {
    return n >= 2 && b[0] == 'B' && b[1] == 'M';
}

bool isJpeg(const unsigned char* b, std::size_t n) {
    // The length is tested first, as in the sniffers below, so a short head is refused before its
    // bytes are read. The third byte is the start of the marker that follows the start-of-image
    // marker.
    return n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

bool isPng(const unsigned char* b, std::size_t n) {
    // The signature holds a carriage return, line feeds and a byte above 127, so a file damaged by
    // a text-mode transfer no longer matches.
    return n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0;
}

bool isGif(const unsigned char* b, std::size_t n) {
    return n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0);
}

// Classic and BigTIFF, either byte order.
bool isTiff(const unsigned char* b, std::size_t n) {
    // The version number follows the byte order: 42 is stored as 2A 00 after "II" and as 00 2A
    // after "MM".
    return n >= 4 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                      (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43)));
}

// The bare codestream or the container's signature box.
bool isJxl(const unsigned char* b, std::size_t n) {
    // The container signature begins with zero bytes, so it needs memcmp with an explicit length;
    // a string comparison would stop at once. The bare form shares its first byte with JPEG, but
    // the second byte tells them apart.
    return (n >= 2 && b[0] == 0xFF && b[1] == 0x0A) ||
           (n >= 12 && std::memcmp(b, "\0\0\0\x0CJXL \r\n\x87\n", 12) == 0);
}

// An icon (type 1) or cursor (type 2) directory with at least one entry and a plausible first
// entry: no reserved byte set and, for an icon, one plane or none and a bit count of a bitmap or
// none; when the entry's end is there too, some bytes of picture that lie past the directory.
bool isIco(const unsigned char* b, std::size_t n) {
    // The directory header takes 6 bytes and the first entry starts there. 14 bytes reach through
    // the entry's bit count, which is as far as the tests before the next length check read.
    if (n < 14 || b[0] != 0 || b[1] != 0 || (b[2] != 1 && b[2] != 2) || b[3] != 0) return false;
    const unsigned count = b[4] | b[5] << 8;
    if (count == 0 || b[9] != 0) return false;
    const unsigned planes = b[10] | b[11] << 8;
    const unsigned bits = b[12] | b[13] << 8;
    // In a cursor these two fields hold the hot spot, where other numbers are normal, so they are
    // tested only for type 1.
    if (b[2] == 1 && (planes > 1 || (bits != 0 && bits != 1 && bits != 2 && bits != 4 &&
                                     bits != 8 && bits != 16 && bits != 24 && bits != 32)))
        return false;
    if (n < 22) return true;
    // The top byte is widened to unsigned before the shift, as a byte of 128 or more shifted by 24
    // would reach the sign bit of an int.
    const std::uint32_t bytes = b[14] | b[15] << 8 | b[16] << 16 | std::uint32_t{b[17]} << 24;
    const std::uint32_t offset = b[18] | b[19] << 8 | b[20] << 16 | std::uint32_t{b[21]} << 24;
    // Each directory entry takes 16 bytes, so with 3 entries the first picture can start no
    // earlier than byte 54.
    return bytes > 0 && offset >= 6 + 16u * count;
}

// P1 to P7 (P7 is PAM), PF and Pf, each followed by white space or a comment.
bool isPnm(const unsigned char* b, std::size_t n) {
    return n >= 3 && b[0] == 'P' && ((b[1] >= '1' && b[1] <= '7') || b[1] == 'F' || b[1] == 'f') &&
           (std::isspace(b[2]) != 0 || b[2] == '#');
}

// The manufacturer byte, a known version, and RLE or plain data.
bool isPcx(const unsigned char* b, std::size_t n) {
    return n >= 4 && b[0] == 0x0A && (b[1] == 0 || (b[1] >= 2 && b[1] <= 5)) && b[2] <= 1 &&
           (b[3] == 1 || b[3] == 2 || b[3] == 4 || b[3] == 8);
}

// "RIFF", the chunk size, "WEBP".
bool isWebp(const unsigned char* b, std::size_t n) {
    // The four size bytes in between are not compared, since they differ from file to file.
    return n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0;
}

// The family of a HEIF container from its file-type box: the major brand and the compatible ones.
// AVIF when the major brand is avif or avis, or when a general brand (mif1, msf1, miaf) comes
// with avif among the compatible brands and no HEVC brand; HEIF when an HEVC brand or a general
// brand is named.
enum class HeifFamily { None, Heif, Avif };

HeifFamily heifFamily(const unsigned char* b, std::size_t n) {
    // 16 bytes cover the box size, "ftyp", the major brand and the minor version; compatible
    // brands start right after them.
    if (n < 16 || std::memcmp(b + 4, "ftyp", 4) != 0) return HeifFamily::None;
    const std::size_t boxSize =
        std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 | std::size_t{b[2]} << 8 | b[3];
    // Sizes 0 and 1, which the container format reserves for special meanings, are refused here as
    // well.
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
    // anyAv1 starts false although the major brand may be avif, because the final test looks at
    // the major brand separately and lets it win over HEVC brands in the list.
    bool anyHevc = in(b + 8, hevc), anyAv1 = false, anyGeneral = in(b + 8, general);
    // Stops at the end of the box or of the bytes at hand, whichever comes first. With a box of 28
    // bytes and a head of 32 it reads the brands at 16, 20 and 24.
    for (std::size_t at = 16; at + 4 <= std::min(boxSize, n); at += 4) {
        anyHevc = anyHevc || in(b + at, hevc);
        anyAv1 = anyAv1 || in(b + at, av1);
        anyGeneral = anyGeneral || in(b + at, general);
    }
    // Major mif1 with compatible avif gives Avif; major heic with compatible mif1 and avif gives
    // Heif, because an HEVC brand is present; mif1 alone gives Heif.
    if (in(b + 8, av1) || (anyAv1 && !anyHevc)) return HeifFamily::Avif;
    return anyHevc || anyGeneral ? HeifFamily::Heif : HeifFamily::None;
}

// This and isAvif share one classification that gives a single answer, so they cannot both claim a
// file and their order in the table does not matter.
bool isHeif(const unsigned char* b, std::size_t n) {
    return heifFamily(b, n) == HeifFamily::Heif;
}

bool isAvif(const unsigned char* b, std::size_t n) {
    return heifFamily(b, n) == HeifFamily::Avif;
}

// This and writePng only reorder the arguments, giving the two encoders the signature that the
// table's writer column needs.
Status writeBmp(const PageView& page, const EncodeOptions& options, std::FILE* out,
                std::string& reason) {
    return encodeBmp(page, out, reason, options);
}

Status writePng(const PageView& page, const EncodeOptions& options, std::FILE* out,
                std::string& reason) {
    return encodePng(page, out, reason, options);
}

// Each row must stand at the position of its enumerator, as formatInfo indexes by it. A null
// extension is unused space, a null sniffer marks a format that is not recognised from its bytes,
// and CodecId::None keeps a row out of the encoder list. The flags at the end of a row are told
// apart by position alone, so two of them swapped would still compile.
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
     false,
     false,
     false,
     false,
     false,
     false},
    {ImageFormat::Jpeg,
     "JPEG",
     {"jpg", "jpeg", "jpe", "jfif"},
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
     true,
     true,
     false,
     false,
     false,
     false},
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
     true,
     false,
     false,
     false,
     false,
     false},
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
     false,
     false,
     false,
     false,
     false,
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
     true,
     false,
     true,
     false,
     false,
     false},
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
     true,
     false,
     false,
     false,
     true,
     true},
    // HEIC is read only: its encoder's licence keeps it out of the outputs.
    {ImageFormat::Webp,
     "WebP",
     {"webp", nullptr},
     "image/webp",
     "WEBP",
     "WebP File",
     CodecId::Webp,
     "*.WEBP",
     false,
     true,
     isWebp,
     openWebp,
     encodeWebp,
     true,
     true,
     false,
     true,
     false,
     false},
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
     true,
     false,
     false,
     false,
     false,
     false},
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
     true,
     true,
     false,
     false,
     false,
     false},
    {ImageFormat::Jxl,
     "JPEG XL",
     {"jxl", nullptr},
     "image/jxl",
     nullptr,
     "JPEG XL File",
     CodecId::None,
     nullptr,
     false,
     false,
     isJxl,
     openJxl,
     nullptr,
     false,
     false,
     false,
     false,
     false,
     false},
    {ImageFormat::Ico,
     "ICO",
     {"ico", "cur"},
     "image/vnd.microsoft.icon",
     nullptr,
     "Icon File",
     CodecId::None,
     nullptr,
     false,
     false,
     isIco,
     openIco,
     nullptr,
     false,
     false,
     false,
     false,
     false,
     false},
    {ImageFormat::Pnm,
     "PNM",
     {"pnm", "pbm", "pgm", "ppm", "pam", "pfm"},
     "image/x-portable-anymap",
     nullptr,
     "PNM File",
     CodecId::None,
     nullptr,
     false,
     false,
     isPnm,
     openPnm,
     nullptr,
     false,
     false,
     false,
     false,
     false,
     false},
    {ImageFormat::Tga,
     "TGA",
     {"tga", "icb", "vda", "vst"},
     "image/x-tga",
     nullptr,
     "TGA File",
     CodecId::None,
     nullptr,
     false,
     false,
     looksLikeTga,
     openTga,
     nullptr,
     false,
     false,
     false,
     false,
     false,
     false},
    {ImageFormat::Pcx,
     "PCX",
     {"pcx", nullptr},
     "image/x-pcx",
     nullptr,
     "PCX File",
     CodecId::None,
     nullptr,
     false,
     false,
     isPcx,
     openPcx,
     nullptr,
     false,
     false,
     false,
     false,
     false,
     false},
};

// Formats without a signature, recognised by a plausible header: tried after every other.
constexpr ImageFormat kSniffedLast[] = {ImageFormat::Tga};

bool sniffedLast(const FormatInfo& f) {
    return std::find(std::begin(kSniffedLast), std::end(kSniffedLast), f.format) !=
           std::end(kSniffedLast);
}

// Also indexed by enumerator, through tiffCompressionInfo. The compression constants come from
// libtiff.
constexpr TiffCompressionInfo kTiffCompressions[] = {
    {TiffCompression::Lzw, "lzw", "LZW", COMPRESSION_LZW, false, 24},
    {TiffCompression::Ccitt3, "ccitt3", "CITT3", COMPRESSION_CCITTFAX3, true, 1},
    {TiffCompression::Ccitt4, "ccitt4", "CITT4", COMPRESSION_CCITTFAX4, true, 1},
    {TiffCompression::Rle, "rle", "RLE", COMPRESSION_CCITTRLE, true, 1},
    {TiffCompression::None, "none", "None", COMPRESSION_NONE, false, 24},
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal takes b to be at least as long
    // as a.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast is needed because std::tolower is undefined for a negative char other
               // than EOF.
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
    // Lower and upper case gather in separate strings so that all lower-case patterns come first.
    // The upper string starts with a space, which joins the two. If no row is chosen the result is
    // empty.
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

// There is no range check, so the argument must be an enumerator that has a row.
const FormatInfo& formatInfo(ImageFormat format) {
    return kFormats[static_cast<std::size_t>(format)];
}

// The extension comes without its dot: "JPG" finds the JPEG row, while ".jpg" and an empty string
// find nothing. The pointer refers to the static table and stays valid.
const FormatInfo* formatOfExtension(std::string_view extension) {
    for (const FormatInfo& f : kFormats)
        for (const char* ext : f.extensions)
            if (ext != nullptr && equalsIgnoringCase(extension, ext)) return &f;
    return nullptr;
}

// The first pass tries formats with a real signature and the second those known only by a
// plausible header. In a single pass TGA, which stands before PCX in the table, could claim a PCX
// file.
const FormatInfo* sniffFormat(const unsigned char* head, std::size_t size) {
    for (const FormatInfo& f : kFormats)
        if (f.sniff != nullptr && !sniffedLast(f) && f.sniff(head, size)) return &f;
    for (const FormatInfo& f : kFormats)
        if (f.sniff != nullptr && sniffedLast(f) && f.sniff(head, size)) return &f;
    return nullptr;
}

// The row is chosen by address, so format must be a reference into the table; a copy of a row
// would give empty brackets.
std::string dialogFilter(const FormatInfo& format) {
    return std::string(format.filterName) + " (" +
           patterns([&](const FormatInfo& f) { return &f == &format; }) + ")";
}

// A row counts as readable when it has a sniffer, which leaves PDF out.
std::string readablePatterns() {
    return patterns([](const FormatInfo& f) { return f.sniff != nullptr; });
}

std::vector<std::string> readableFilters() {
    std::vector<std::string> filters;
    for (const FormatInfo& format : kFormats)
        if (format.sniff != nullptr)
            filters.push_back(std::string(format.name) + " files (" +
                              patterns([&](const FormatInfo& f) { return &f == &format; }) + ")");
    return filters;
}

std::span<const TiffCompressionInfo> tiffCompressions() {
    return kTiffCompressions;
}

const TiffCompressionInfo& tiffCompressionInfo(TiffCompression compression) {
    return kTiffCompressions[static_cast<std::size_t>(compression)];
}

// Matches the short name in any case, not the label beside it: "CCITT4" is found, but "CITT4"
// gives nullopt.
std::optional<TiffCompression> tiffCompressionNamed(std::string_view name) {
    for (const TiffCompressionInfo& c : kTiffCompressions)
        if (equalsIgnoringCase(name, c.name)) return c.compression;
    return std::nullopt;
}

// The rows are indexed by their enumerators.
static_assert([] {
    // Evaluated while compiling, so a row inserted or moved out of order stops the build instead
    // of making formatInfo or tiffCompressionInfo return the wrong row.
    for (std::size_t i = 0; i < std::size(kFormats); ++i)
        if (static_cast<std::size_t>(kFormats[i].format) != i) return false;
    for (std::size_t i = 0; i < std::size(kTiffCompressions); ++i)
        if (static_cast<std::size_t>(kTiffCompressions[i].compression) != i) return false;
    return true;
}());

} // namespace imaging
