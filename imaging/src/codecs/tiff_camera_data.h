// Camera data in TIFF files: the camera tags of a page's directory (Make, Model, DateTime,
// Artist, Copyright, Software, ...), its EXIF and GPS directories and its XMP packet (tag 700),
// read into and written from the page description's one form, an EXIF block and an XMP packet.
#pragma once

#include "codec.h"

#include <cstdint>
#include <string>
#include <tiffio.h>

namespace imaging {

// The camera data of the current directory of tif (a classic TIFF, read again from path for the
// directories libtiff does not keep) into page: an EXIF block of its camera tags and EXIF and GPS
// directories, and its XMP packet. turned: the page's pixels are turned upright by its
// orientation. A damaged EXIF part is left out, and fault says why.
void readTiffCameraData(TIFF* tif, const std::string& path, bool turned, PageDescription& page,
                        std::string& fault);

// Where a page's EXIF and GPS directories were written; 0 where it has none.
struct TiffCameraDirectories {
    std::uint64_t exif = 0;
    std::uint64_t gps = 0;
};

// Writes the EXIF and GPS directories of page's camera data to tif, before the page's own
// directory is begun; the next directory set up is a fresh one for the page. False with
// reason set when the file cannot be written.
bool writeTiffCameraDirectories(TIFF* tif, const PageView& page, TiffCameraDirectories& written,
                                std::string& reason);

// Sets the page's camera tags, its XMP packet and the pointers to the directories written
// before, on the page's directory.
void setTiffCameraTags(TIFF* tif, const PageView& page, const TiffCameraDirectories& written);

} // namespace imaging
