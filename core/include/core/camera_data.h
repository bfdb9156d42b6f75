// Camera data: the EXIF block (a TIFF structure: camera, lens, date, GPS, copyright) and the
// XMP packet a page carries, read and rewritten without trusting a byte of them.
//
// A picture written from a page is not always the picture the camera stored: the JPEG reader
// turns pixels upright by the EXIF orientation, and a route may draw the page at another size.
// editExif() and editXmp() make the kept data say what the written picture is: orientation 1
// once the pixels were turned (and no thumbnail, which still shows the unturned picture), and
// the written pixel size wherever the data states one. Every offset is checked against the
// block; a block whose directories cannot be walked is damaged, and its callers drop it with a
// warning.
//
// The EXIF block's fields (readExifFields) serve the TIFF writer, which stores the camera tags in
// its own directories, and the TIFF reader, which collects a page's camera tags and its EXIF and
// GPS directories into one block (writeExifBlock).
#pragma once

#include "core/page_description.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The most bytes one JPEG marker segment carries after its length field.
inline constexpr std::size_t kJpegSegmentBytes = 65533;
// What opens the EXIF segment (APP1) of a JPEG, before the TIFF structure.
inline constexpr std::string_view kJpegExifHeader{"Exif\0\0", 6};
// What opens the XMP segment (APP1) of a JPEG, its terminating zero included.
inline constexpr std::string_view kJpegXmpHeader{"http://ns.adobe.com/xap/1.0/\0", 29};
// The PNG text keyword of an XMP packet (iTXt).
inline constexpr const char* kPngXmpKeyword = "XML:com.adobe.xmp";

// The largest EXIF block and XMP packet a JPEG segment holds.
inline constexpr std::size_t kJpegExifLimit = kJpegSegmentBytes - kJpegExifHeader.size();
inline constexpr std::size_t kJpegXmpLimit = kJpegSegmentBytes - kJpegXmpHeader.size();

// What the written picture is, against what the camera data describes.
struct CameraDataEdit {
    // The pixels were turned upright by the stored orientation: it becomes 1, and a thumbnail
    // (which shows the picture unturned) is dropped.
    bool turned = false;
    // The written picture's pixel size; 0 x 0 leaves the stated sizes as they are.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// exif edited as `edit` says: the same block when nothing changes, a new one otherwise. Null with
// fault set ("the EXIF data is damaged: ...") when its directories cannot be walked; null
// without a fault when exif is null.
MetadataBlock editExif(const MetadataBlock& exif, const CameraDataEdit& edit, std::string& fault);

// The XMP packet with its orientation and pixel sizes made to agree with `edit` (tiff:Orientation,
// tiff:ImageWidth, tiff:ImageLength, exif:PixelXDimension, exif:PixelYDimension, as attributes or
// elements); the same packet when nothing changes.
MetadataBlock editXmp(const MetadataBlock& xmp, const CameraDataEdit& edit);

// The tags of a picture's own directory that describe the camera and the picture's making rather
// than its pixels: ImageDescription, Make, Model, Software, DateTime, Artist, HostComputer,
// Copyright.
inline constexpr std::array<std::uint16_t, 8> kExifCameraTags = {0x010E, 0x010F, 0x0110, 0x0131,
                                                                 0x0132, 0x013B, 0x013C, 0x8298};

// One directory entry: its tag, TIFF type and count, and its value's bytes in the block's byte
// order.
struct ExifEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> value;
};

// The camera data of one page as directories: the camera tags of the picture's own directory
// (Make, Model, DateTime, Artist, Copyright, Software, ...), the EXIF directory and the GPS
// directory. Pointers to other directories and the picture's own layout tags are left out.
struct ExifFields {
    bool littleEndian = true;
    std::vector<ExifEntry> camera;
    std::vector<ExifEntry> exif;
    std::vector<ExifEntry> gps;
    bool empty() const { return camera.empty() && exif.empty() && gps.empty(); }
};

// Reads n bytes at offset of a TIFF structure into out; false when they are not all there.
using TiffByteReader = std::function<bool(std::uint64_t offset, std::size_t n, std::uint8_t* out)>;

// The camera data of the directory at ifdOffset of a classic TIFF structure read through read.
// False with fault set when a directory cannot be walked.
bool readExifFields(const TiffByteReader& read, bool littleEndian, std::uint64_t ifdOffset,
                    ExifFields& fields, std::string& fault);
// The same of an EXIF block.
bool readExifFields(const MetadataBlock& exif, ExifFields& fields, std::string& fault);

// The fields as an EXIF block (IFD0 with the camera tags and the pointers, then the EXIF and
// GPS directories); null when there are none.
MetadataBlock writeExifBlock(const ExifFields& fields);

// The bytes a value of TIFF type `type` takes per item; 0 for a type no TIFF reader knows.
unsigned tiffTypeSize(std::uint16_t type);

} // namespace core
