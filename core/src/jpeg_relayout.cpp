// Pieces laid out again coefficient by coefficient: each piece's quantised DCT blocks are read
// by libjpeg (no inverse transform, no rounding) and copied to their place in one frame of the
// whole page, which libjpeg then codes again. The blocks are the same numbers, quantised by the
// same tables: the picture decodes to the same samples, only the entropy coding is new.
//
// libjpeg reports errors by longjmp: relayout() holds nothing that needs unwinding between its
// jump point and its calls into libjpeg; everything it uses lives in Work, which its caller owns.
#include "core/jpeg_errors.h"
#include "core/jpeg_join.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>
#include <new>

namespace core {

namespace {

using Errors = JpegErrors;

// The written stream goes into a vector, a block at a time; a vector that cannot grow is
// libjpeg's out-of-memory error, raised in its own way.
struct VectorDestination {
    jpeg_destination_mgr mgr{};
    std::vector<unsigned char>* out = nullptr;
    unsigned char block[65536];
};

VectorDestination* destinationOf(j_compress_ptr cinfo) {
    return reinterpret_cast<VectorDestination*>(cinfo->dest);
}

void keep(j_compress_ptr cinfo, std::size_t bytes) {
    VectorDestination* d = destinationOf(cinfo);
    bool grown = true;
    try {
        d->out->insert(d->out->end(), d->block, d->block + bytes);
    } catch (const std::bad_alloc&) {
        grown = false;
    }
    if (!grown) {
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
    }
    d->mgr.next_output_byte = d->block;
    d->mgr.free_in_buffer = sizeof d->block;
}

void startDestination(j_compress_ptr cinfo) {
    VectorDestination* d = destinationOf(cinfo);
    d->mgr.next_output_byte = d->block;
    d->mgr.free_in_buffer = sizeof d->block;
}

boolean flushDestination(j_compress_ptr cinfo) {
    keep(cinfo, sizeof destinationOf(cinfo)->block);
    return TRUE;
}

void endDestination(j_compress_ptr cinfo) {
    keep(cinfo, sizeof destinationOf(cinfo)->block - destinationOf(cinfo)->mgr.free_in_buffer);
}

struct Work {
    const JpegPageLayout& layout;
    const std::vector<unsigned char>& tables;
    const JpegPieceReader& read;
    std::uint64_t memoryLimit;

    Errors errors{};
    jpeg_decompress_struct dec{};
    jpeg_compress_struct enc{};
    bool decCreated = false, encCreated = false;
    VectorDestination destination;
    std::vector<unsigned char> piece, stream, out;
    jvirt_barray_ptr page[MAX_COMPONENTS] = {};
    JQUANT_TBL quant[MAX_COMPONENTS] = {}; // the first piece's table of each component
    int maxH = 1, maxV = 1;                // the first piece's largest sampling factors
    std::string fault;

    Work(const JpegPageLayout& l, const std::vector<unsigned char>& t, const JpegPieceReader& r,
         std::uint64_t limit)
        : layout(l), tables(t), read(r), memoryLimit(limit) {
        dec.err = errors.install();
        enc.err = &errors.mgr;
    }
    ~Work() {
        if (decCreated) jpeg_destroy_decompress(&dec);
        if (encCreated) jpeg_destroy_compress(&enc);
    }
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

    // Piece `index` as one stream, behind the file's tables when it has them; false when it
    // cannot be read.
    bool readPiece(std::uint32_t index) {
        if (!read(index, piece) || piece.size() < 4) return false;
        if (tables.size() < 4) {
            stream.swap(piece);
            return true;
        }
        stream.assign(tables.begin(), tables.end() - 2);
        stream.insert(stream.end(), piece.begin() + 2, piece.end());
        return true;
    }
};

// The first piece decides the page's frame: its components, sampling and tables. Makes the
// page's block arrays; false (with w.fault) when they are refused.
bool startPage(Work& w) {
    jpeg_decompress_struct& d = w.dec;
    jpeg_compress_struct& e = w.enc;
    if (d.num_components != 1 && d.num_components != 3) {
        w.fault = "pieces of neither one nor three components";
        return false;
    }
    jpeg_copy_critical_parameters(&d, &e);
    w.maxH = d.max_h_samp_factor;
    w.maxV = d.max_v_samp_factor;
    e.image_width = w.layout.width;
    e.image_height = w.layout.height;
    e.optimize_coding = TRUE;
    const auto mcuW = static_cast<std::uint32_t>(8 * d.max_h_samp_factor);
    const auto mcuH = static_cast<std::uint32_t>(8 * d.max_v_samp_factor);
    const std::uint64_t mcusAcross = (w.layout.width + mcuW - 1) / mcuW;
    const std::uint64_t mcusDown = (w.layout.height + mcuH - 1) / mcuH;
    std::uint64_t bytes = 0;
    for (int c = 0; c < d.num_components; ++c) {
        const jpeg_component_info& in = d.comp_info[c];
        bytes += mcusAcross * static_cast<unsigned>(in.h_samp_factor) * mcusDown *
                 static_cast<unsigned>(in.v_samp_factor) * sizeof(JBLOCK);
    }
    if (bytes > w.memoryLimit) {
        w.fault = "a page of too many coefficients to hold";
        return false;
    }
    for (int c = 0; c < d.num_components; ++c) {
        const jpeg_component_info& in = d.comp_info[c];
        if (in.quant_table == nullptr) {
            w.fault = "a piece without its quantisation tables";
            return false;
        }
        w.quant[c] = *in.quant_table;
        w.page[c] = e.mem->request_virt_barray(
            reinterpret_cast<j_common_ptr>(&e), JPOOL_IMAGE, TRUE,
            static_cast<JDIMENSION>(mcusAcross * static_cast<unsigned>(in.h_samp_factor)),
            static_cast<JDIMENSION>(mcusDown * static_cast<unsigned>(in.v_samp_factor)),
            static_cast<JDIMENSION>(in.v_samp_factor));
    }
    e.mem->realize_virt_arrays(reinterpret_cast<j_common_ptr>(&e));
    return true;
}

// Whether the decoder's piece has the first piece's frame: components, sampling, tables.
bool sameFrame(const Work& w) {
    const jpeg_decompress_struct& d = w.dec;
    const jpeg_compress_struct& e = w.enc;
    if (d.num_components != e.num_components || d.max_h_samp_factor != w.maxH ||
        d.max_v_samp_factor != w.maxV)
        return false;
    for (int c = 0; c < d.num_components; ++c) {
        const jpeg_component_info& in = d.comp_info[c];
        const jpeg_component_info& out = e.comp_info[c];
        if (in.component_id != out.component_id || in.h_samp_factor != out.h_samp_factor ||
            in.v_samp_factor != out.v_samp_factor || in.quant_table == nullptr ||
            std::memcmp(in.quant_table->quantval, w.quant[c].quantval,
                        sizeof w.quant[c].quantval) != 0)
            return false;
    }
    return true;
}

bool relayout(Work& w) {
    if (setjmp(w.errors.jump)) {
        if (w.fault.empty()) w.fault = "a piece libjpeg cannot read";
        return false;
    }
    jpeg_create_decompress(&w.dec);
    w.decCreated = true;
    jpeg_create_compress(&w.enc);
    w.encCreated = true;
    const JpegPageLayout& l = w.layout;
    const std::uint32_t across = l.across(), down = l.down();
    for (std::uint32_t index = 0; index < across * down; ++index) {
        const std::uint32_t x0 = index % across * l.pieceWidth, y0 = index / across * l.pieceHeight;
        if (!w.readPiece(index)) {
            w.fault = "a piece that cannot be read";
            return false;
        }
        jpeg_mem_src(&w.dec, w.stream.data(), static_cast<unsigned long>(w.stream.size()));
        jpeg_read_header(&w.dec, TRUE);
        jvirt_barray_ptr* blocks = jpeg_read_coefficients(&w.dec);
        if (index == 0 && !startPage(w)) return false;
        const auto mcuW = static_cast<std::uint32_t>(8 * w.maxH);
        const auto mcuH = static_cast<std::uint32_t>(8 * w.maxV);
        // A piece covers its part of the page, and starts on a block of every component.
        if (!sameFrame(w) || x0 % mcuW != 0 || y0 % mcuH != 0 ||
            w.dec.image_width < std::min(l.pieceWidth, l.width - x0) ||
            w.dec.image_height < std::min(l.pieceHeight, l.height - y0)) {
            w.fault = "pieces of different frames or tables";
            return false;
        }
        for (int c = 0; c < w.dec.num_components; ++c) {
            const jpeg_component_info& in = w.dec.comp_info[c];
            const auto h = static_cast<JDIMENSION>(in.h_samp_factor);
            const auto v = static_cast<JDIMENSION>(in.v_samp_factor);
            const JDIMENSION pageWide = (l.width + mcuW - 1) / mcuW * h;
            const JDIMENSION pageHigh = (l.height + mcuH - 1) / mcuH * v;
            const JDIMENSION left = x0 / mcuW * h, top = y0 / mcuH * v;
            // The piece's arrays are whole MCUs, as the page's are.
            const JDIMENSION pieceWide = (in.width_in_blocks + h - 1) / h * h;
            const JDIMENSION pieceHigh = (in.height_in_blocks + v - 1) / v * v;
            const JDIMENSION wide = std::min(pieceWide, pageWide - left);
            const JDIMENSION high = std::min(pieceHigh, pageHigh - top);
            for (JDIMENSION row = 0; row < high; ++row) {
                JBLOCKARRAY from = w.dec.mem->access_virt_barray(
                    reinterpret_cast<j_common_ptr>(&w.dec), blocks[c], row, 1, FALSE);
                JBLOCKARRAY to = w.enc.mem->access_virt_barray(
                    reinterpret_cast<j_common_ptr>(&w.enc), w.page[c], top + row, 1, TRUE);
                std::memcpy(to[0] + left, from[0], wide * sizeof(JBLOCK));
            }
        }
        jpeg_finish_decompress(&w.dec);
        if (w.errors.mgr.num_warnings != 0) {
            w.fault = "a piece libjpeg warns about";
            return false;
        }
    }
    w.destination.out = &w.out;
    w.destination.mgr.init_destination = startDestination;
    w.destination.mgr.empty_output_buffer = flushDestination;
    w.destination.mgr.term_destination = endDestination;
    w.enc.dest = &w.destination.mgr;
    jpeg_write_coefficients(&w.enc, w.page);
    jpeg_finish_compress(&w.enc);
    return w.errors.mgr.num_warnings == 0;
}

} // namespace

JoinedJpeg relayoutJpegPieces(const JpegPageLayout& layout,
                              const std::vector<unsigned char>& tables, const JpegPieceReader& read,
                              std::uint64_t memoryLimit) {
    if (layout.width == 0 || layout.height == 0 || layout.pieceWidth == 0 ||
        layout.pieceHeight == 0)
        return {{}, "a page without pieces"};
    if (layout.width > JPEG_MAX_DIMENSION || layout.height > 0xFFFF || layout.width > 0xFFFF)
        return {{}, "a page too large for one JPEG frame"};
    Work w(layout, tables, read, memoryLimit);
    if (!relayout(w)) return {{}, w.fault.empty() ? "libjpeg warns" : w.fault};
    return {std::move(w.out), {}};
}

} // namespace core
