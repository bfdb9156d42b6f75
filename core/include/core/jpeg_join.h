// One JPEG stream of a whole page from the JPEG streams of its strips or tiles, as a TIFF file
// stores a JPEG-compressed page: the stream a PDF carries as the page's image.
//
// Pieces in one column (strips, or tiles at least as wide as the page) are joined as they are:
// one frame header for the page, the shared tables, and the coded data of the pieces one after
// the other, parted by restart markers (the pieces' own restart markers renumbered). Nothing is
// decoded. Pieces side by side, or pieces whose boundaries a restart marker cannot mark, are
// laid out again coefficient by coefficient (relayoutJpegPieces): no sample changes.
//
// Neither function decodes the coded data: damage there goes through unnoticed, and is
// core::jpegDecodesCleanly's to find (core/jpeg_check.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace core {

// Where the pieces lie in the page: pieceWidth x pieceHeight each (a strip: the page's width
// and its rows per strip), left to right, then top to bottom.
struct JpegPageLayout {
    std::uint32_t width = 0, height = 0;           // the page's
    std::uint32_t pieceWidth = 0, pieceHeight = 0; // a strip's or tile's
    std::uint32_t across() const { return (width + pieceWidth - 1) / pieceWidth; }
    std::uint32_t down() const { return (height + pieceHeight - 1) / pieceHeight; }
};

// Reads piece `index` (0 to across() * down() - 1) into bytes: false when it cannot.
using JpegPieceReader = std::function<bool(std::uint32_t index, std::vector<unsigned char>& bytes)>;

struct JoinedJpeg {
    std::vector<unsigned char> stream; // the page's stream; empty when fault says why not
    std::string fault;
};

// The pieces joined at restart markers; `tables` (the file's JPEGTables: a stream of tables
// only, from its start to its end marker) goes in front when given. Refused (a fault in a few
// words) for pieces side by side, for pieces of different tables or frames, for a piece that
// is not one scan of all components ended by its end marker, for pieces whose coded data
// cannot end at a restart boundary (a height that is not a whole number of blocks, restart
// intervals that do not divide the piece), and for a stream over `limit` bytes.
JoinedJpeg joinJpegPieces(const JpegPageLayout& layout, const std::vector<unsigned char>& tables,
                          const JpegPieceReader& read, std::uint64_t limit);

// The pieces' coefficients read by libjpeg into one frame of the whole page and written as
// one baseline stream of optimised Huffman tables: the same quantised coefficients, so the
// same picture, for any layout of pieces of one set of quantisation tables, one sampling
// and sides a whole number of blocks. The page's coefficients are held in memory: refused
// when they would take more than `memoryLimit` bytes, and when libjpeg reports any error or
// warning on a piece.
JoinedJpeg relayoutJpegPieces(const JpegPageLayout& layout,
                              const std::vector<unsigned char>& tables, const JpegPieceReader& read,
                              std::uint64_t memoryLimit);

} // namespace core
