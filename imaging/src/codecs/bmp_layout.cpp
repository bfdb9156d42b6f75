// The headers of a BMP file, or of an icon's bitmap, read and checked (bmp_layout.h).
#include "codecs/bmp_layout.h"

#include <algorithm>
#include <bit>
#include <sys/types.h>

namespace imaging {

namespace {

// Shifting out the trailing zeros leaves a single run of ones exactly when adding one clears every
// bit of it: 0x7C00 becomes 0x1F, and 0x1F & 0x20 is 0, while 5 & 6 leaves 4. A zero mask counts
// as contiguous, so an absent alpha mask passes; it needs its own shift because countr_zero(0) is
// 32, too far to shift a 32-bit value.
bool contiguous(std::uint32_t mask) {
    const std::uint64_t bits = mask >> (mask == 0 ? 0 : std::countr_zero(mask));
    return (bits & (bits + 1)) == 0;
}

// 3780 pixels per metre give 3780 * 0.0254 = 96.012 dpi. Zero and negative values fall back to 96.
double dpiFromPixelsPerMetre(std::int32_t ppm) {
    return ppm > 0 ? ppm * kMetresPerInch : 96.0;
}

// Relies on readGeometry having already limited the depth, so uncompressed data passes without
// another look at it.
Status checkCompression(const BmpLayout& l, std::string& reason) {
    const std::string depth = std::to_string(l.bpp) + "-bit";
    switch (l.compression) {
    case kBiRgb:
        return Status::Ok;
    case kBiRle8:
    case kBiRle4: {
        const std::uint16_t wanted = l.compression == kBiRle8 ? 8 : 4;
        if (l.bpp == wanted) return Status::Ok;
        return corrupt(reason,
                       "RLE" + std::to_string(wanted) + " compression on a " + depth + " image");
    }
    case kBiBitfields:
    case kBiAlphaBitfields:
        // OS/2 2.x reuses these numbers for its own Huffman and RLE24 schemes.
        if (l.headerSize == kOs2HeaderSize && l.compression == kBiBitfields)
            return unsupported(reason, "OS/2 compressed BMP");
        // Masks apply only to 16-bit and 32-bit pixels; a 24-bit image that claims them is refused
        // as corrupt.
        if (l.bpp == 16 || l.bpp == 32) return Status::Ok;
        return corrupt(reason, "bit-field compression on a " + depth + " image");
    case kBiJpeg:
        if (l.headerSize == kOs2HeaderSize) return unsupported(reason, "OS/2 compressed BMP");
        return unsupported(reason, "BMP with embedded JPEG data");
    case kBiPng:
        return unsupported(reason, "BMP with embedded PNG data");
    default:
        return unsupported(reason, "BMP compression " + std::to_string(l.compression));
    }
}

// The headers as read: the file header, the info header and what may follow it.
struct Headers {
    // Room for the largest header plus the four masks an info header may be followed by.
    std::array<std::uint8_t, kFileHeaderSize + kV5HeaderSize + 16> bytes{};
    // Counts from the start of the buffer. For an icon it includes the 14 bytes left empty for the
    // file header, so the same comparisons with end work in both cases.
    std::size_t got = 0;
    std::uint32_t end = 0; // offset just past the info header
    const std::uint8_t* info() const { return &bytes[kFileHeaderSize]; }
};

// Takes all the headers in one read. A short read is no error in itself, since a small image may
// end before the buffer is full; what matters is that got covers the header the file declares.
Status readHeaders(std::FILE* f, Headers& hd, BmpLayout& l, std::string& reason) {
    if (l.icon) {
        // The info header without a file header before it.
        hd.got = kFileHeaderSize + std::fread(hd.bytes.data() + kFileHeaderSize, 1,
                                              hd.bytes.size() - kFileHeaderSize, f);
        if (hd.got < kFileHeaderSize + 4) return corrupt(reason, "the icon's bitmap is truncated");
        l.headerSize = le32(&hd.bytes[14]);
        if (l.headerSize < kInfoHeaderSize && l.headerSize != kCoreHeaderSize)
            return unsupported(reason,
                               "icon bitmap header of " + std::to_string(l.headerSize) + " bytes");
        l.headerSize = std::min(l.headerSize, kV5HeaderSize);
        hd.end = kFileHeaderSize + l.headerSize;
        if (hd.got < hd.end) return corrupt(reason, "the icon's bitmap header is truncated");
        return Status::Ok;
    }
    hd.got = std::fread(hd.bytes.data(), 1, hd.bytes.size(), f);
    // A missing signature has its own status, which tells a file of another kind from a damaged
    // BMP.
    if (hd.got < 2 || hd.bytes[0] != 'B' || hd.bytes[1] != 'M') {
        reason = "not a BMP file";
        return Status::UnknownImageFormat;
    }
    // 18 bytes cover the pixel data offset at 10 and the header size at 14, the two fields read
    // next.
    if (hd.got < kFileHeaderSize + 4) return corrupt(reason, "the BMP file header is truncated");
    l.dataOffset = le32(&hd.bytes[10]);
    l.headerSize = le32(&hd.bytes[14]);
    // Accepting only listed sizes keeps end at 138 or less, inside the buffer, and keeps the sum
    // below from wrapping on a huge declared size.
    switch (l.headerSize) {
    case kCoreHeaderSize:
    case kInfoHeaderSize:
    case 52:
    case 56:
    case kOs2HeaderSize:
    case kV4HeaderSize:
    case kV5HeaderSize:
        break;
    default:
        return unsupported(reason, "BMP header of " + std::to_string(l.headerSize) + " bytes");
    }
    hd.end = kFileHeaderSize + l.headerSize;
    if (hd.got < hd.end) return corrupt(reason, "the BMP header is truncated");
    return Status::Ok;
}

// Size, depth, compression and resolution; colorsUsed gets the palette size declared.
Status readGeometry(const Headers& hd, BmpLayout& l, std::uint32_t& colorsUsed,
                    std::string& reason) {
    const std::uint8_t* h = hd.info();
    // 64 bits hold both the unsigned 16-bit and the signed 32-bit sizes, and let a negative height
    // be negated.
    std::int64_t width = 0, height = 0;
    colorsUsed = 0;
    // The core header has no compression, resolution or colour count, so those keep their
    // defaults, and its palette entries are three bytes instead of four.
    if (l.headerSize == kCoreHeaderSize) {
        width = le16(h + 4);
        height = le16(h + 6);
        l.bpp = le16(h + 10);
        l.paletteEntrySize = 3;
    } else {
        width = static_cast<std::int32_t>(le32(h + 4));
        height = static_cast<std::int32_t>(le32(h + 8));
        l.bpp = le16(h + 14);
        l.compression = le32(h + 16);
        l.dpiX = dpiFromPixelsPerMetre(static_cast<std::int32_t>(le32(h + 24)));
        l.dpiY = dpiFromPixelsPerMetre(static_cast<std::int32_t>(le32(h + 28)));
        l.resolutionStated = static_cast<std::int32_t>(le32(h + 24)) > 0 &&
                             static_cast<std::int32_t>(le32(h + 28)) > 0;
        colorsUsed = le32(h + 32);
    }
    if (width <= 0) return corrupt(reason, "BMP width " + std::to_string(width));
    // Refusing INT32_MIN keeps the height below 2^31, which the size sum in placeData counts on.
    if (height == 0 || height == INT32_MIN)
        return corrupt(reason, "BMP height " + std::to_string(height));
    // A negative height means the first row stored is the top one: -200 gives 200 rows, top down.
    l.topDown = height < 0;
    l.width = static_cast<std::uint32_t>(width);
    l.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
    if (l.icon) {
        l.height /= 2; // the picture, then its mask
        // A declared height of 1 halves to 0, and placeData would then wrap when it takes height -
        // 1.
        if (l.height == 0) return corrupt(reason, "icon bitmap height " + std::to_string(height));
    }

    switch (l.bpp) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
        break;
    case 2:
    case 64:
        return unsupported(reason, std::to_string(l.bpp) + "-bit BMP");
    default:
        return corrupt(reason, "BMP bit depth " + std::to_string(l.bpp));
    }
    return checkCompression(l, reason);
}

// The bit-field masks, which live in the larger headers or follow a 40-byte header;
// tableOffset moves past any that follow it.
Status readMasks(const Headers& hd, BmpLayout& l, std::uint64_t& tableOffset, std::string& reason) {
    tableOffset = hd.end;
    if (l.compression == kBiBitfields || l.compression == kBiAlphaBitfields) {
        std::uint32_t count = 0;
        // The masks start 40 bytes into the info header either way: inside a larger header, or
        // directly after a 40-byte one.
        const std::uint8_t* at = hd.info() + kInfoHeaderSize;
        if (l.headerSize == kInfoHeaderSize) {
            count = l.compression == kBiAlphaBitfields ? 4 : 3;
            if (hd.got < hd.end + count * 4) return corrupt(reason, "the bit masks are truncated");
            // Three masks after a 40-byte header move the table from 54 to 66.
            tableOffset += count * 4;
        } else {
            count = l.headerSize == 52 ? 3 : 4;
        }
        for (std::uint32_t i = 0; i < count; ++i)
            l.masks[i] = le32(at + 4 * i);
        // 32 bits need a case of their own because shifting a 32-bit 1 by 32 is undefined; 16 bits
        // give 0xFFFF.
        const std::uint64_t pixelMax = l.bpp == 32 ? 0xFFFFFFFFu : (1u << l.bpp) - 1;
        for (std::uint32_t m : l.masks) {
            if (m > pixelMax) return corrupt(reason, "a bit mask is wider than the pixel");
            // Channel in the reader takes the shifted mask as the channel's largest value and
            // scales by it, which holds only for an unbroken run of bits.
            if (!contiguous(m)) return unsupported(reason, "non-contiguous bit mask");
        }
    } else if (l.bpp == 16) {
        // Five bits per channel, with the top bit unused and the pixels opaque.
        l.masks = {0x7C00, 0x03E0, 0x001F, 0};
    } else if (l.bpp == 32) {
        // The icon's alpha mask is provisional: decodeIconBitmap turns to the 1-bit mask when
        // every alpha value is zero.
        l.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, l.icon ? 0xFF000000u : 0};
    }
    return Status::Ok;
}

// Where the palette and the pixels lie, checked against the file's size.
Status placeData(BmpLayout& l, std::uint64_t tableOffset, std::uint32_t colorsUsed,
                 std::uint64_t fileSize, std::string& reason) {
    if (l.icon) {
        // Pixels follow the palette: every colour the header declares.
        const std::uint32_t possible = l.bpp <= 8 ? 1u << l.bpp : 0;
        // Zero, or more colours than the depth can index, means a full palette. An 8-bit icon with
        // a 40-byte header then has its pixels at 54 + 256 * 4 = 1078.
        const std::uint32_t declared =
            colorsUsed == 0 || colorsUsed > possible ? possible : colorsUsed;
        l.dataOffset = tableOffset + std::uint64_t{declared} * l.paletteEntrySize;
    }
    // This check and the next come first because the unsigned subtractions below, dataOffset -
    // paletteOffset and fileSize - dataOffset, would otherwise wrap.
    if (l.dataOffset < tableOffset)
        return corrupt(reason, "the pixel data offset points into the headers");
    if (l.dataOffset > fileSize) return corrupt(reason, "the pixel data offset is past the end");

    if (l.bpp <= 8) {
        const std::uint32_t possible = 1u << l.bpp;
        const std::uint32_t declared = colorsUsed == 0 ? possible : std::min(colorsUsed, possible);
        l.paletteOffset = tableOffset;
        if (l.paletteOffset + std::uint64_t{declared} * l.paletteEntrySize > fileSize)
            return corrupt(reason, "the palette extends past the end of the file");
        // Some writers declare a full palette but store fewer entries; the pixel data offset
        // tells how many are really there.
        l.paletteEntries = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            declared, (l.dataOffset - l.paletteOffset) / l.paletteEntrySize));
        // With the palette at 54 and pixels at 118, 4-byte entries leave 16 colours even if 256
        // are declared. Fewer bytes than one entry leave none, and no pixel could be looked up.
        if (l.paletteEntries == 0) return corrupt(reason, "the palette is empty");
    }

    const std::uint64_t rowBits = std::uint64_t{l.width} * l.bpp;
    // Rows are padded to four bytes: 5 pixels of 24 bits are 120 bits, giving a stride of 16 for
    // 15 bytes of pixels.
    l.stride = (rowBits + 31) / 32 * 4;
    // RLE rows have no fixed length, so the sum below cannot apply to them.
    if (l.rle()) return checkPixelsAgainstFile(l.width, l.height, fileSize, reason);
    // The last row often lacks its padding, so only its pixels must be present. The stride is
    // below 2^33 and the height below 2^31, so this stays within 64 bits.
    const std::uint64_t needed = l.stride * (l.height - 1) + (rowBits + 7) / 8;
    // Three such 15-byte rows need 16 * 2 + 15 = 47 bytes. An icon's mask is not counted, as
    // applyIconMask accepts a short or absent one.
    if (needed > fileSize - l.dataOffset)
        return corrupt(reason, "the file is too short for the " + std::to_string(l.width) + " x " +
                                   std::to_string(l.height) + " pixels its header declares");
    return Status::Ok;
}

} // namespace

// Each step uses what the earlier ones stored in l, so the order is fixed and the first failure
// ends the chain. After a failure l may be partly filled. For an icon, base and icon must be set
// beforehand.
Status readBmpLayout(std::FILE* f, std::uint64_t fileSize, BmpLayout& l, std::string& reason) {
    Headers headers;
    std::uint32_t colorsUsed = 0;
    std::uint64_t tableOffset = 0;
    Status s = readHeaders(f, headers, l, reason);
    if (s == Status::Ok) s = readGeometry(headers, l, colorsUsed, reason);
    if (s == Status::Ok) s = readMasks(headers, l, tableOffset, reason);
    if (s == Status::Ok) s = placeData(l, tableOffset, colorsUsed, fileSize, reason);
    return s;
}

Status readIconLayout(std::FILE* f, std::uint64_t offset, std::uint64_t size, BmpLayout& l,
                      std::string& reason) {
    if (offset < kFileHeaderSize)
        return corrupt(reason, "the icon's bitmap overlaps its directory");
    // An icon bitmap at 100 gets base 86, so a data offset of 54 lands at 140, just past its
    // 40-byte header. The check above keeps the subtraction from wrapping.
    l.base = offset - kFileHeaderSize;
    l.icon = true;
    // The seek goes to the info header itself, not to base, because readHeaders leaves the file
    // header's place empty for an icon.
    if (::fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0)
        return corrupt(reason, "cannot seek to the icon's bitmap");
    // Offsets count from 14 bytes before the entry, so the size bounding them grows by the same
    // 14; otherwise the entry's last 14 bytes would count as past the end.
    return readBmpLayout(f, size + kFileHeaderSize, l, reason);
}

} // namespace imaging
