// Pieces joined at restart markers. A decoder starts afresh at each restart marker (the DC
// predictions reset, the bit buffer byte-aligned), which is exactly the state a piece's own
// stream starts in: a piece's coded data, put after a restart marker, decodes as it did alone,
// provided the marker comes where the restart interval says, after a whole number of MCUs.
#include "core/jpeg_join.h"

#include <algorithm>
#include <cstring>

namespace core {

namespace {

constexpr unsigned kSof0 = 0xC0, kDht = 0xC4, kDac = 0xCC, kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA,
                   kDri = 0xDD, kRst0 = 0xD0;

bool isFrame(unsigned marker) {
    return marker >= kSof0 && marker <= 0xCF && marker != kDht && marker != 0xC8 && marker != kDac;
}

std::uint32_t ceilDiv(std::uint32_t a, std::uint32_t b) {
    return (a + b - 1) / b;
}

// One piece's stream read from its markers: the segments before the coded data (the frame's
// size left out, so that pieces of one page compare equal), and where the coded data lies.
struct Piece {
    std::string fault;
    std::vector<unsigned char> header;  // segments from after the start marker to the scan's end
    std::size_t sofAt = 0;              // the frame header's marker in header
    std::size_t sosAt = 0;              // the scan header's marker in header
    std::size_t driAt = 0, driSize = 0; // a restart interval segment in header, 0 bytes if none
    unsigned restartInterval = 0;
    std::uint32_t width = 0, height = 0;
    unsigned components = 0, maxH = 1, maxV = 1, scanComponents = 0;
    std::size_t dataAt = 0, dataEnd = 0; // the coded data in the piece, up to its end marker

    unsigned mcuWidth() const { return components == 1 ? 8 : 8 * maxH; }
    unsigned mcuHeight() const { return components == 1 ? 8 : 8 * maxV; }
};

Piece readPiece(const std::vector<unsigned char>& d) {
    Piece p;
    const std::size_t n = d.size();
    if (n < 4 || d[0] != 0xFF || d[1] != kSoi) {
        p.fault = "a piece without a JPEG start marker";
        return p;
    }
    std::size_t at = 2;
    bool frame = false;
    for (;;) {
        if (at + 4 > n || d[at] != 0xFF) {
            p.fault = "a piece's markers cannot be read";
            return p;
        }
        const unsigned marker = d[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        const std::size_t length = std::size_t{d[at + 2]} << 8 | d[at + 3];
        if ((marker >= kRst0 && marker <= kEoi) || marker == 0x01 || length < 2 ||
            at + 2 + length > n) {
            p.fault = "a piece's markers cannot be read";
            return p;
        }
        const unsigned char* s = d.data() + at + 4;
        const std::size_t bytes = length - 2;
        const std::size_t here = p.header.size();
        if (isFrame(marker)) {
            if (frame || bytes < 6 || bytes != 6 + 3 * std::size_t{s[5]}) {
                p.fault = "a piece's frame header cannot be read";
                return p;
            }
            frame = true;
            p.sofAt = here;
            p.height = std::uint32_t{s[1]} << 8 | s[2];
            p.width = std::uint32_t{s[3]} << 8 | s[4];
            p.components = s[5];
            for (unsigned c = 0; c < p.components; ++c) {
                const unsigned sampling = s[6 + 3 * c + 1];
                p.maxH = std::max(p.maxH, sampling >> 4);
                p.maxV = std::max(p.maxV, sampling & 0x0Fu);
            }
        } else if (marker == kDri && bytes == 2) {
            p.driAt = here;
            p.driSize = 2 + length;
            p.restartInterval = unsigned{s[0]} << 8 | s[1];
        } else if (marker == kSos) {
            if (!frame || bytes < 1) {
                p.fault = "a piece's scan header cannot be read";
                return p;
            }
            p.sosAt = here;
            p.scanComponents = s[0];
        }
        p.header.insert(p.header.end(), d.begin() + static_cast<std::ptrdiff_t>(at),
                        d.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
        at += 2 + length;
        if (marker == kSos) break;
    }
    if (p.width == 0 || p.height == 0 || p.components == 0 || p.scanComponents != p.components) {
        p.fault = "a piece that is not one scan of all its components";
        return p;
    }
    // The size is compared apart: blank it in the header that pieces compare by.
    std::fill_n(p.header.begin() + static_cast<std::ptrdiff_t>(p.sofAt + 5), 4, 0);
    p.dataAt = at;
    return p;
}

// Copies the coded data of a piece from p.dataAt up to its end marker onto out, renumbering
// its restart markers from `restarts` on. Returns the restart markers it met; sets p.fault
// when the data holds another marker or no end marker.
unsigned copyCodedData(const std::vector<unsigned char>& d, Piece& p, unsigned& restarts,
                       std::vector<unsigned char>& out) {
    const std::size_t n = d.size();
    unsigned met = 0;
    std::size_t from = p.dataAt;
    for (std::size_t i = p.dataAt; i + 1 < n; ++i) {
        if (d[i] != 0xFF) continue;
        std::size_t j = i + 1;
        while (j < n && d[j] == 0xFF) // fill bytes before a marker
            ++j;
        if (j == n) break;
        const unsigned next = d[j];
        if (next == 0x00) {
            i = j;
            continue;
        }
        if (next >= kRst0 && next < kRst0 + 8) {
            out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(from),
                       d.begin() + static_cast<std::ptrdiff_t>(i));
            out.push_back(0xFF);
            out.push_back(static_cast<unsigned char>(kRst0 + restarts++ % 8));
            ++met;
            from = j + 1;
            i = j;
            continue;
        }
        if (next == kEoi) {
            out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(from),
                       d.begin() + static_cast<std::ptrdiff_t>(i));
            p.dataEnd = i;
            return met;
        }
        p.fault = "a marker inside a piece's coded data";
        return met;
    }
    p.fault = "a piece without its end marker";
    return met;
}

void putMarker(std::vector<unsigned char>& out, unsigned marker) {
    out.push_back(0xFF);
    out.push_back(static_cast<unsigned char>(marker));
}

void putWord(std::vector<unsigned char>& out, std::uint32_t value) {
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value & 0xFF));
}

JoinedJpeg refused(std::string why) {
    return {{}, std::move(why)};
}

} // namespace

JoinedJpeg joinJpegPieces(const JpegPageLayout& layout, const std::vector<unsigned char>& tables,
                          const JpegPieceReader& read, std::uint64_t limit) {
    if (layout.width == 0 || layout.height == 0 || layout.pieceWidth == 0 ||
        layout.pieceHeight == 0)
        return refused("a page without pieces");
    if (layout.across() != 1) return refused("pieces side by side");
    if (layout.height > 0xFFFF || layout.width > 0xFFFF)
        return refused("a page too large for one JPEG frame");
    if (!tables.empty() && (tables.size() < 4 || tables[0] != 0xFF || tables[1] != kSoi ||
                            tables[tables.size() - 2] != 0xFF || tables.back() != kEoi))
        return refused("JPEG tables without their start and end markers");

    const std::uint32_t down = layout.down();
    std::vector<unsigned char> out, bytes;
    Piece first;
    unsigned interval = 0, restarts = 0;
    for (std::uint32_t i = 0; i < down; ++i) {
        if (!read(i, bytes)) return refused("a piece that cannot be read");
        Piece p = readPiece(bytes);
        if (!p.fault.empty()) return refused(p.fault);
        if (i == 0) {
            first = p;
        } else if (p.header != first.header) {
            return refused("pieces of different tables or frames");
        }
        // The page's MCUs this piece holds: all of them across, and its rows of the page, in
        // whole MCUs except in the last piece, where the frame's own size ends the picture.
        const std::uint32_t rows =
            std::min(layout.pieceHeight, layout.height - i * layout.pieceHeight);
        const unsigned mcuW = p.mcuWidth(), mcuH = p.mcuHeight();
        const bool last = i + 1 == down;
        if (ceilDiv(p.width, mcuW) != ceilDiv(layout.width, mcuW) || p.width < layout.width ||
            p.height < rows || ceilDiv(p.height, mcuH) != ceilDiv(rows, mcuH) ||
            (!last && rows % mcuH != 0))
            return refused("a piece that does not end on a whole row of blocks");
        const std::uint64_t mcus = std::uint64_t{ceilDiv(layout.width, mcuW)} * ceilDiv(rows, mcuH);
        if (i == 0) {
            interval = p.restartInterval != 0 ? p.restartInterval
                       : down > 1 ? static_cast<unsigned>(std::min<std::uint64_t>(mcus, 0x10000))
                                  : 0;
            if (interval > 0xFFFF) return refused("pieces of more than 65535 MCUs");
            if (!last && mcus % interval != 0)
                return refused("a restart interval that does not divide the piece");
            // The start marker, the tables, the piece's own segments with the page's size in
            // its frame header and the page's restart interval in front of the scan.
            putMarker(out, kSoi);
            if (!tables.empty()) out.insert(out.end(), tables.begin() + 2, tables.end() - 2);
            std::vector<unsigned char> header = p.header;
            header[p.sofAt + 5] = static_cast<unsigned char>(layout.height >> 8);
            header[p.sofAt + 6] = static_cast<unsigned char>(layout.height & 0xFF);
            header[p.sofAt + 7] = static_cast<unsigned char>(layout.width >> 8);
            header[p.sofAt + 8] = static_cast<unsigned char>(layout.width & 0xFF);
            const auto header0 = header.begin();
            const auto sos = header0 + static_cast<std::ptrdiff_t>(p.sosAt);
            const auto dri = header0 + static_cast<std::ptrdiff_t>(p.driAt);
            if (p.driSize > 0) {
                out.insert(out.end(), header0, dri);
                out.insert(out.end(), dri + static_cast<std::ptrdiff_t>(p.driSize), sos);
            } else {
                out.insert(out.end(), header0, sos);
            }
            if (interval != 0) {
                putMarker(out, kDri);
                putWord(out, 4);
                putWord(out, interval);
            }
            out.insert(out.end(), sos, header.end());
        } else {
            // Between pieces, the restart marker that ends the previous piece's last interval.
            putMarker(out, kRst0 + restarts++ % 8);
        }
        const unsigned met = copyCodedData(bytes, p, restarts, out);
        if (!p.fault.empty()) return refused(p.fault);
        if (interval != 0 && met != (mcus + interval - 1) / interval - 1)
            return refused("a piece of another number of restart markers than its interval says");
        if (out.size() + 2 > limit) return refused("a stream too large to carry whole");
    }
    putMarker(out, kEoi);
    return {std::move(out), {}};
}

} // namespace core
