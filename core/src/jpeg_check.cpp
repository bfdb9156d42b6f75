// Whether a JPEG stream in memory decodes without an error or a warning. Damage inside the
// entropy-coded data shows only while it is decoded, so every block is decoded; the picture
// itself is not wanted, and is made at an eighth of its size, which skips nearly all of the
// inverse transforms and colour conversion.
//
// libjpeg reports errors by longjmp: the function that calls into it holds nothing that needs
// unwinding between its jump point and the calls.
#include "core/jpeg_check.h"

#include "core/jpeg_errors.h"

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <vector>

namespace core {

namespace {

using Errors = JpegErrors;

struct Decoder {
    jpeg_decompress_struct cinfo{};
    Errors errors{};
    Decoder() { cinfo.err = errors.install(); }
    ~Decoder() { jpeg_destroy_decompress(&cinfo); } // harmless when never created
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
};

bool decode(Decoder& d, const unsigned char* data, size_t size, std::vector<JSAMPLE>& row) {
    if (setjmp(d.errors.jump)) return false;
    jpeg_create_decompress(&d.cinfo);
    jpeg_mem_src(&d.cinfo, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) return false;
    d.cinfo.scale_num = 1;
    d.cinfo.scale_denom = 8;
    jpeg_calc_output_dimensions(&d.cinfo);
    if (row.size() < size_t{d.cinfo.output_width} * d.cinfo.output_components) return false;
    jpeg_start_decompress(&d.cinfo);
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&d.cinfo, rows, 1);
    }
    jpeg_finish_decompress(&d.cinfo);
    return d.errors.mgr.num_warnings == 0;
}

} // namespace

bool jpegDecodesCleanly(const unsigned char* data, size_t size, uint32_t width,
                        unsigned components) {
    // The row is made before the jump point: an eighth of the width, rounded up, at most
    // four components.
    std::vector<JSAMPLE> row((size_t{width} + 7) / 8 * (components > 4 ? 4 : components) + 8);
    Decoder d;
    return decode(d, data, size, row);
}

} // namespace core
