// PageDescription: what is known about one page besides its pixels. A decoder fills it from the
// file's headers, before any pixel is decoded; it travels with the page through the routes to
// every encoder and into the converter's page reader, so that a fact learnt about a page (its
// resolution, whether it is opaque, later its colour profile and camera data) is added here once
// and reaches every output that can keep it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace core {

// Bytes a page carries for other programs, exactly as its file stored them; shared, since the
// same block travels with every copy of the page's description.
using MetadataBlock = std::shared_ptr<const std::vector<std::uint8_t>>;

struct PageDescription {
    // Pixels across and down, as the page is shown (after any turn its file asks for).
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Dots per inch across and down.
    double dpiX = 96.0;
    double dpiY = 96.0;
    // The file states the resolution; when it does not, dpiX and dpiY are 96 (the converter's
    // page reader: what its caller chose for pages that state none).
    bool resolutionStated = false;
    // Every pixel of the page is known from its headers to be opaque (no alpha channel, no
    // transparent colour), so an encoder need not wait for all rows to know it.
    bool opaque = false;
    // A black-and-white page stored as CCITT fax data (Group 3, Group 4 or modified Huffman).
    bool storedFax = false;
    // The page's ICC colour profile (the whole profile, header included); null when it has none
    // and its colours are sRGB (or plain grey / CMYK).
    MetadataBlock iccProfile;
    // Camera data: the EXIF block as a TIFF structure (from its "II*" or "MM*" header on,
    // without the "Exif\0\0" of a JPEG segment), and the XMP packet (UTF-8 XML). Null when
    // the file has none or they were removed.
    MetadataBlock exif;
    MetadataBlock xmp;

    // The same page at another pixel size: the resolution scaled so that it keeps its physical
    // size, everything else as it is.
    PageDescription resized(std::uint32_t w, std::uint32_t h) const {
        PageDescription d = *this;
        if (width > 0 && height > 0) {
            d.dpiX = dpiX * w / width;
            d.dpiY = dpiY * h / height;
        }
        d.width = w;
        d.height = h;
        return d;
    }
};

} // namespace core
