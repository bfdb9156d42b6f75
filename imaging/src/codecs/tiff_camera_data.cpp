/*
 * Moves camera data between a TIFF directory and the EXIF block and XMP packet of a page. Reading
 * asks libtiff whether there is anything to find, then parses the directories from a second handle
 * on the file. Writing takes two calls in a fixed order: the EXIF and GPS directories go out first
 * and their offsets are noted, then the page's own directory gets its camera tags and pointers to
 * those offsets. Both writing steps pass each entry through a double into the memory form libtiff
 * expects for its tag.
 */
#include "codecs/tiff_camera_data.h"

#include "core/camera_data.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace imaging {

namespace {

// A value's items as numbers: integers as they are, rationals as their quotient.
double item(const core::ExifEntry& e, bool little, std::size_t i) {
    // Nothing here checks bounds: the value must hold at least i + 1 items of this size.
    const unsigned size = core::tiffTypeSize(e.type);
    auto unsignedAt = [&](std::size_t at, unsigned n) {
        std::uint64_t v = 0;
        // The bytes 34 12 read little-endian, or 12 34 big-endian, both give 0x1234.
        for (unsigned k = 0; k < n; ++k)
            v = little ? v | std::uint64_t{e.value[at + k]} << (8 * k) : v << 8 | e.value[at + k];
        return v;
    };
    const std::size_t at = i * size;
    switch (e.type) {
    case 5: {
        // Numerator first, denominator after it: 1 and 125 give 0.008. A zero denominator gives 0
        // instead of infinity or NaN.
        const auto d = static_cast<double>(unsignedAt(at + 4, 4));
        return d == 0 ? 0 : static_cast<double>(unsignedAt(at, 4)) / d;
    }
    case 10: {
        const auto n = static_cast<std::int32_t>(unsignedAt(at, 4));
        const auto d = static_cast<std::int32_t>(unsignedAt(at + 4, 4));
        return d == 0 ? 0 : static_cast<double>(n) / d;
    }
    case 6:
        // Narrowing to the signed type restores the sign: 0xFF becomes -1, not 255.
        return static_cast<std::int8_t>(unsignedAt(at, 1));
    case 8:
        return static_cast<std::int16_t>(unsignedAt(at, 2));
    case 9:
        return static_cast<std::int32_t>(unsignedAt(at, 4));
    case 11: {
        // The byte order is settled in the integer first; copying its bits then gives the float.
        const auto bits = static_cast<std::uint32_t>(unsignedAt(at, 4));
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    case 12: {
        const std::uint64_t bits = unsignedAt(at, 8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    default:
        // Unsigned integers of any size; a double holds them exactly up to 2^53.
        return static_cast<double>(unsignedAt(at, size));
    }
}

bool isReal(TIFFDataType t) {
    return t == TIFF_RATIONAL || t == TIFF_SRATIONAL || t == TIFF_FLOAT || t == TIFF_DOUBLE;
}

// Sets one entry through libtiff's own description of its tag in the current directory; tags
// libtiff does not know, and values that do not fit its description, are left out.
void setEntry(TIFF* tif, const core::ExifEntry& e, bool little) {
    // The lookup depends on the directory now set up in tif, so an EXIF or GPS entry needs its
    // custom directory created first.
    const TIFFField* field = TIFFFindField(tif, e.tag, TIFF_ANY);
    if (field == nullptr || e.count == 0) return;
    const TIFFDataType type = TIFFFieldDataType(field);
    if (type == TIFF_ASCII) {
        if (e.type != 2) return;
        std::string text(e.value.begin(), e.value.end());
        // Cuts at the first NUL, so padding after the text is dropped; c_str() ends the text even
        // where the stored value has no NUL.
        text.resize(std::strlen(text.c_str()));
        TIFFSetField(tif, e.tag, text.c_str());
        return;
    }
    // Text cannot fill a numeric field, and a type of unknown size cannot be split into items.
    if (core::tiffTypeSize(e.type) == 0 || e.type == 2) return;
    // The size of one item in memory as TIFFSetField takes it, not in the file: a rational is
    // handed over as a float or a double.
    const int itemSize = TIFFFieldSetGetSize(field);
    const bool real = isReal(type);
    const std::size_t n = e.count;
    std::vector<std::uint8_t> items(n * static_cast<std::size_t>(itemSize));
    for (std::size_t i = 0; i < n; ++i) {
        const double v = item(e, little, i);
        std::uint8_t* p = items.data() + i * static_cast<std::size_t>(itemSize);
        if (real && itemSize == 4) {
            const auto f = static_cast<float>(v);
            std::memcpy(p, &f, 4);
        } else if (real && itemSize == 8) {
            std::memcpy(p, &v, 8);
        } else if (itemSize == 1) {
            *p = static_cast<std::uint8_t>(static_cast<std::int64_t>(v));
        } else if (itemSize == 2) {
            // Going through a signed 64-bit integer keeps the low bits of negatives, so -1 becomes
            // 0xFFFF; converting a negative double straight to unsigned is undefined. Fractions
            // are cut: 2.9 becomes 2.
            const auto u = static_cast<std::uint16_t>(static_cast<std::int64_t>(v));
            std::memcpy(p, &u, 2);
        } else if (itemSize == 4) {
            const auto u = static_cast<std::uint32_t>(static_cast<std::int64_t>(v));
            std::memcpy(p, &u, 4);
        } else if (itemSize == 8) {
            const auto u = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
            std::memcpy(p, &u, 8);
        } else {
            return;
        }
    }
    // TIFFSetField is variadic, so the count must have the width libtiff reads back: a 16-bit
    // count travels as int, a 32-bit one as uint32_t.
    if (TIFFFieldPassCount(field)) {
        if (TIFFFieldSetGetCountSize(field) == 2) {
            if (n > 0xFFFF) return;
            TIFFSetField(tif, e.tag, static_cast<int>(n), items.data());
        } else {
            TIFFSetField(tif, e.tag, static_cast<std::uint32_t>(n), items.data());
        }
        return;
    }
    // A field described with 3 values takes an entry of exactly 3, since libtiff reads that many
    // from the array without being told a count.
    const int fixed = TIFFFieldWriteCount(field);
    if (fixed > 1) {
        if (static_cast<std::size_t>(fixed) == n) TIFFSetField(tif, e.tag, items.data());
        return;
    }
    // What remains is a single value passed by itself, not by pointer; further items are ignored.
    // Floats promote to double in a variadic call, so one call serves both real sizes.
    const double v = item(e, little, 0);
    if (real)
        TIFFSetField(tif, e.tag, v);
    else if (itemSize == 8)
        TIFFSetField(tif, e.tag, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
    else if (itemSize == 4)
        TIFFSetField(tif, e.tag, static_cast<std::uint32_t>(static_cast<std::int64_t>(v)));
    else
        TIFFSetField(tif, e.tag, static_cast<int>(v));
}

// Writes one custom directory of entries; its offset in `offset`.
bool writeDirectory(TIFF* tif, const std::vector<core::ExifEntry>& entries, bool little,
                    std::uint64_t& offset) {
    // An entry that setEntry skips does not fail the directory; only the write below decides the
    // result.
    for (const core::ExifEntry& e : entries)
        setEntry(tif, e, little);
    return TIFFWriteCustomDirectory(tif, &offset) != 0;
}

} // namespace

void readTiffCameraData(TIFF* tif, const std::string& path, bool turned, PageDescription& page,
                        std::string& fault) {
    fault.clear();
    page.exif.reset();
    page.xmp.reset();
    // The page's width and height must already be filled in when turned is true.
    const core::CameraDataEdit upright{
        .turned = turned, .width = turned ? page.width : 0, .height = turned ? page.height : 0};
    std::uint32_t xmpSize = 0;
    // This pointer is into libtiff's own memory, so the packet is copied into a vector that
    // outlives the directory.
    const std::uint8_t* xmp = nullptr;
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &xmpSize, &xmp) && xmp != nullptr && xmpSize > 0)
        page.xmp = core::editXmp(
            std::make_shared<const std::vector<std::uint8_t>>(xmp, xmp + xmpSize), upright);
    // The directories are read from the file itself, from the page's directory on; libtiff
    // keeps only the tags it knows. Most pages have none of them, and the file is not opened.
    if (TIFFIsBigTIFF(tif)) return;
    // Only the presence of a tag matters here; the pointer's value is not used.
    std::uint64_t pointer = 0;
    bool any =
        TIFFGetField(tif, TIFFTAG_EXIFIFD, &pointer) || TIFFGetField(tif, TIFFTAG_GPSIFD, &pointer);
    for (const std::uint16_t tag : core::kExifCameraTags) {
        const char* text = nullptr;
        any = any || TIFFGetField(tif, tag, &text);
    }
    if (!any) return;
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) return;
    // fseek takes a long, so a larger offset is refused before the cast could turn it negative. A
    // short read counts as failure.
    auto read = [&file](std::uint64_t offset, std::size_t n, std::uint8_t* out) {
        return offset <= static_cast<std::uint64_t>(LONG_MAX) &&
               std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) == 0 &&
               std::fread(out, 1, n, file.get()) == n;
    };
    core::ExifFields fields;
    // The offset is that of the current directory, so tif must still stand on the page being
    // described.
    if (!core::readExifFields(read, !TIFFIsBigEndian(tif), TIFFCurrentDirOffset(tif), fields,
                              fault))
        return;
    page.exif = core::editExif(core::writeExifBlock(fields), upright, fault);
}

bool writeTiffCameraDirectories(TIFF* tif, const PageView& page, TiffCameraDirectories& written,
                                std::string& reason) {
    written = {};
    core::ExifFields fields;
    std::string fault;
    const core::MetadataBlock exif =
        core::editExif(page.exif, {.width = page.width, .height = page.height}, fault);
    // Absent or unreadable camera data is no write failure: both offsets stay 0 and fault is
    // dropped.
    if (!exif || !core::readExifFields(exif, fields, fault)) return true;
    // What EXIF states of a compressed picture's layout (its pixel size, components, bits per
    // pixel) a TIFF says in its own tags.
    std::erase_if(fields.exif, [](const core::ExifEntry& e) {
        return e.tag == 0x9101 || e.tag == 0x9102 || e.tag == 0xA002 || e.tag == 0xA003;
    });
    // Checked after the removal above, so EXIF that held just those tags does not produce an empty
    // directory.
    if (fields.exif.empty() && fields.gps.empty()) return true;
    // Each custom directory is let go of before the next one starts: libtiff frees the values
    // of one only when a plain directory follows it.
    auto startAfresh = [tif] {
        TIFFFreeDirectory(tif);
        TIFFCreateDirectory(tif);
    };
    bool ok = true;
    if (!fields.exif.empty()) {
        // TIFFCreateEXIFDirectory returns 0 on success, the reverse of writeDirectory.
        ok = TIFFCreateEXIFDirectory(tif) == 0 &&
             writeDirectory(tif, fields.exif, fields.littleEndian, written.exif);
        // Runs after a failed write too, so later tags do not land in the custom directory.
        startAfresh();
    }
    if (ok && !fields.gps.empty()) {
        ok = TIFFCreateGPSDirectory(tif) == 0 &&
             writeDirectory(tif, fields.gps, fields.littleEndian, written.gps);
        startAfresh();
    }
    if (!ok) reason = "cannot write the camera data of the TIFF page";
    return ok;
}

void setTiffCameraTags(TIFF* tif, const PageView& page, const TiffCameraDirectories& written) {
    core::ExifFields fields;
    std::string fault;
    // The byte order passed on is that of the EXIF block the entries came from, which need not be
    // that of tif.
    if (page.exif && core::readExifFields(page.exif, fields, fault))
        for (const core::ExifEntry& e : fields.camera)
            setEntry(tif, e, fields.littleEndian);
    // An offset of 0 means no directory was written, so no pointer is set.
    if (written.exif != 0) TIFFSetField(tif, TIFFTAG_EXIFIFD, written.exif);
    if (written.gps != 0) TIFFSetField(tif, TIFFTAG_GPSIFD, written.gps);
    const core::MetadataBlock xmp =
        core::editXmp(page.xmp, {.width = page.width, .height = page.height});
    // The count is passed as 32 bits; a longer packet is left out rather than cut short.
    if (xmp && !xmp->empty() && xmp->size() <= 0xFFFFFFFFu)
        TIFFSetField(tif, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(xmp->size()), xmp->data());
}

} // namespace imaging
