// The crop, rotation and mirror a HEIF file stores for its images, read from its own boxes.
#include "codecs/heif_geometry.h"

#include "codec.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string_view>

namespace imaging::heif_geometry {

namespace {

// A meta box larger than this (it holds the item tables, not the pictures) is not read; the
// file's geometry is then left to libheif.
constexpr std::size_t kMaxMetaBytes = std::size_t{16} << 20;

// Big-endian fields of a box's payload; reading past its end makes it fail.
class BoxFields {
  public:
    // The bytes are not copied, so they must outlive this object.
    BoxFields(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    // A failure is lasting: later reads give 0 as well, so a caller can read several fields and
    // ask failed() once. At most 8 bytes fit the result.
    std::uint64_t read(std::size_t bytes) {
        // m_at never passes m_size, so the subtraction cannot wrap.
        if (m_failed || bytes > m_size - m_at) {
            m_failed = true;
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            v = v << 8 | m_data[m_at++];
        return v;
    }
    bool failed() const { return m_failed; }

  private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
    bool m_failed = false;
};

// A view into the buffer childBoxes was given; type and payload are valid only while that buffer
// lives.
struct BoxSpan {
    std::string_view type;
    const std::uint8_t* payload;
    std::size_t size;
};

// The boxes laid one after another in data; nullopt when one does not fit.
std::optional<std::vector<BoxSpan>> childBoxes(const std::uint8_t* data, std::size_t size) {
    std::vector<BoxSpan> boxes;
    std::size_t at = 0;
    // An accepted box is at least as long as its header, so each round moves on and the loop ends.
    while (at < size) {
        BoxFields header(data + at, size - at);
        std::uint64_t length = header.read(4);
        const std::size_t type = at + 4;
        std::size_t headerBytes = 8;
        // A length of 1 means that the real length is a 64-bit field after the type; the first
        // read skips the type.
        if (length == 1) {
            header.read(4);
            length = header.read(8);
            headerBytes = 16;
        } else if (length == 0) {
            // A length of 0 means that the box runs to the end of the data around it.
            length = size - at;
        }
        // Must come before the type is looked at, as only this proves that its 4 bytes exist. With
        // 6 bytes left and a length of 0, length becomes 6, below the 8 of a header, and the list
        // is refused.
        if (header.failed() || length < headerBytes || length > size - at) return std::nullopt;
        boxes.push_back({std::string_view(reinterpret_cast<const char*>(data + type), 4),
                         data + at + headerBytes, static_cast<std::size_t>(length) - headerBytes});
        at += static_cast<std::size_t>(length);
    }
    return boxes;
}

// An exact fraction; operations give nullopt on overflow.
struct Ratio {
    std::int64_t n = 0, d = 1; // d > 0
};

// Refuses a zero or negative denominator, which also keeps the gcd from being 0. Reducing the
// fraction keeps later products small.
std::optional<Ratio> ratio(std::int64_t n, std::int64_t d) {
    if (d <= 0) return std::nullopt;
    const std::int64_t g = std::gcd(n, d);
    return Ratio{n / g, d / g};
}

// Gives a + sign * b. An empty operand gives an empty result, so a chain of sums needs one check
// at its end. For 5/2 - 1/2: x = 10, y = -2, n = 8, d = 4, reduced to 2/1.
std::optional<Ratio> sum(std::optional<Ratio> a, std::optional<Ratio> b, int sign = 1) {
    std::int64_t x = 0, y = 0, n = 0, d = 0;
    if (!a || !b || __builtin_mul_overflow(a->n, b->d, &x) ||
        __builtin_mul_overflow(b->n, a->d * sign, &y) || __builtin_add_overflow(x, y, &n) ||
        __builtin_mul_overflow(a->d, b->d, &d))
        return std::nullopt;
    return ratio(n, d);
}

// Rounded as libheif rounds a clean aperture's edges: towards zero, or to the nearest.
std::optional<std::int64_t> truncated(std::optional<Ratio> r) {
    // Integer division drops the fraction: 49/2 gives 24 and -3/2 gives -1.
    if (!r) return std::nullopt;
    return r->n / r->d;
}
// Adds a half and truncates, so 49/2 becomes 50/2 and gives 25.
std::optional<std::int64_t> rounded(std::optional<Ratio> r) {
    return truncated(sum(r, Ratio{1, 2}));
}

// The clean aperture's first and last column (or row) in a picture of `size` pixels, clamped
// to the picture; `roundFirst` rounds the first to the nearest, else towards zero.
std::optional<std::pair<std::int64_t, std::int64_t>>
apertureEdges(std::int64_t size, std::int64_t extentN, std::int64_t extentD, std::int64_t offsetN,
              std::int64_t offsetD, bool roundFirst) {
    // first = offset + (size - 1) / 2 - (extent - 1) / 2; last = first + extent - 1.
    const auto extentLess1 = sum(ratio(extentN, extentD), Ratio{1, 1}, -1);
    const auto half = [](std::optional<Ratio> r) {
        return r ? ratio(r->n, r->d * 2) : std::nullopt;
    };
    // The middle of the picture moved by the offset, in pixel indexes: 99/2 for 100 pixels and no
    // offset.
    const auto centre = sum(ratio(offsetN, offsetD), ratio(size - 1, 2));
    const auto exact = sum(centre, half(extentLess1), -1);
    // For 100 pixels, an extent of 51 and no offset, exact is 99/2 - 25 = 49/2: truncated it is
    // 24, rounded 25.
    const auto first = roundFirst ? rounded(exact) : truncated(exact);
    if (!first) return std::nullopt;
    // Counted from the first edge after its rounding, so a whole extent keeps its length: 24 + 50
    // = 74, which is 51 pixels.
    const auto last = rounded(sum(extentLess1, Ratio{*first, 1}));
    if (!last) return std::nullopt;
    const std::int64_t a = std::max<std::int64_t>(*first, 0);
    const std::int64_t b = std::min<std::int64_t>(*last, size - 1);
    // The aperture lies outside the picture or is empty. An extent of 0 puts last one before
    // first.
    if (a > b) return std::nullopt;
    // Both edges are inclusive, so the length is b - a + 1.
    return std::pair{a, b};
}

} // namespace

// Walks the file's top-level boxes and returns the payload of the first meta box, for readGeometry
// to parse. An empty result stands for each failure, including a file that cannot be opened or has
// no such box.
std::vector<std::uint8_t> readMetaBox(const std::string& path) {
    FilePtr file;
    std::string ignored;
    if (openInput(path, file, ignored) != Status::Ok) return {};
    for (;;) {
        std::uint8_t head[16];
        if (std::fread(head, 1, 8, file.get()) != 8) return {};
        BoxFields header(head, 8);
        std::uint64_t length = header.read(4);
        const bool meta = std::memcmp(head + 4, "meta", 4) == 0;
        std::uint64_t headerBytes = 8;
        // A length of 0 is not replaced as in childBoxes: it fails the test against headerBytes
        // and ends the walk, since no box can follow one that runs to the end of the file.
        if (length == 1) {
            if (std::fread(head + 8, 1, 8, file.get()) != 8) return {};
            length = BoxFields(head + 8, 8).read(8);
            headerBytes = 16;
        }
        // A meta box running to the end of the file, or a large one, is not read.
        if (length < headerBytes || (meta && length - headerBytes > kMaxMetaBytes)) return {};
        if (meta) {
            // At most kMaxMetaBytes by the check above, which bounds the allocation whatever
            // length the file states.
            const auto size = static_cast<std::size_t>(length - headerBytes);
            std::vector<std::uint8_t> payload(size);
            if (std::fread(payload.data(), 1, size, file.get()) != size) return {};
            return payload;
        }
        // The limit comes first because fseek takes a long. A seek beyond the end of the file may
        // succeed; the next header read then comes up short and ends the loop.
        if (length - headerBytes > static_cast<std::uint64_t>(LONG_MAX) ||
            std::fseek(file.get(), static_cast<long>(length - headerBytes), SEEK_CUR) != 0)
            return {};
    }
}

// Collects each item's crop, turn and mirror steps in the order the ipma box lists them, which is
// the order place applies them in. Items without such steps are absent from the map. Damaged boxes
// give nullopt for the whole file, not a partial map.
std::optional<std::map<std::uint32_t, Geometry>>
readGeometry(const std::vector<std::uint8_t>& meta) {
    if (meta.size() < 4) return std::nullopt;
    const auto inMeta = childBoxes(meta.data() + 4, meta.size() - 4); // after version and flags
    if (!inMeta) return std::nullopt;
    std::map<std::uint32_t, Geometry> geometry;
    for (const BoxSpan& iprp : *inMeta) {
        if (iprp.type != "iprp") continue;
        const auto inIprp = childBoxes(iprp.payload, iprp.size);
        if (!inIprp) return std::nullopt;
        std::vector<BoxSpan> properties; // ipco's boxes, numbered from 1
        for (const BoxSpan& box : *inIprp)
            if (box.type == "ipco") {
                // The spans copied from here point into meta, not into this list, so they stay
                // valid after it is gone.
                const auto inIpco = childBoxes(box.payload, box.size);
                if (!inIpco) return std::nullopt;
                properties = *inIpco;
            }
        // A second pass, so the properties are known even when ipco comes after ipma.
        for (const BoxSpan& ipma : *inIprp) {
            if (ipma.type != "ipma") continue;
            BoxFields f(ipma.payload, ipma.size);
            const auto version = f.read(1);
            // The lowest flag bit makes each association two bytes instead of one. Its top bit is
            // a flag and not part of the index, hence the masks below: 0x83 means property 3.
            const bool wideIndex = (f.read(3) & 1) != 0;
            const std::uint64_t entries = f.read(4);
            // Testing failed() stops a false entry count from looping on after the data has run
            // out.
            for (std::uint64_t e = 0; e < entries && !f.failed(); ++e) {
                const auto item = static_cast<std::uint32_t>(f.read(version < 1 ? 2 : 4));
                const std::uint64_t count = f.read(1);
                for (std::uint64_t a = 0; a < count && !f.failed(); ++a) {
                    const std::uint64_t index =
                        f.read(wideIndex ? 2 : 1) & (wideIndex ? 0x7FFFu : 0x7Fu);
                    // Index 0 means no property, and it is also what a failed read gives; an index
                    // past the list is skipped.
                    if (index == 0 || index > properties.size()) continue;
                    const BoxSpan& p = properties[index - 1];
                    BoxFields v(p.payload, p.size);
                    GeometryStep step;
                    if (p.type == "irot") {
                        step.kind = GeometryStep::Kind::Turn;
                        step.quarterTurns = static_cast<int>(v.read(1) & 3);
                    } else if (p.type == "imir") {
                        step.kind = GeometryStep::Kind::Mirror;
                        step.leftRight = (v.read(1) & 1) != 0;
                    } else if (p.type == "clap") {
                        step.kind = GeometryStep::Kind::Crop;
                        // Four fractions, numerator before denominator: width, height, horizontal
                        // offset, vertical offset. A numerator of 0xFFFFFFFE at index 4 is read as
                        // -2. Zero denominators are let through here and refused by ratio later.
                        for (std::size_t i = 0; i < step.aperture.size(); ++i) {
                            const auto raw = static_cast<std::uint32_t>(v.read(4));
                            // The offsets' numerators are signed.
                            step.aperture[i] = i == 4 || i == 6
                                                   ? std::int64_t{static_cast<std::int32_t>(raw)}
                                                   : std::int64_t{raw};
                        }
                    } else {
                        continue;
                    }
                    // A payload too short for its step would leave zeros in it that look like real
                    // values, so nothing is returned.
                    if (v.failed()) return std::nullopt;
                    geometry[item].push_back(step);
                }
            }
            if (f.failed()) return std::nullopt;
        }
    }
    return geometry;
}

// Folds the steps into one mapping: displayed pixel (x, y) is the stored pixel at origin + x *
// across + y * down. Each step works on the picture the steps before it left, so their order
// matters. The stored sides must not be 0, because width - 1 is unsigned.
std::optional<Placement> place(const Geometry& steps, std::uint32_t storedW,
                               std::uint32_t storedH) {
    Placement p;
    p.storedWidth = p.width = storedW;
    p.storedHeight = p.height = storedH;
    for (const GeometryStep& s : steps) {
        switch (s.kind) {
        case GeometryStep::Kind::Crop: {
            const auto& c = s.aperture;
            // Columns truncate their first edge and rows round it, so the same numbers can crop
            // differently in the two directions.
            const auto columns = apertureEdges(p.width, c[0], c[1], c[4], c[5], false);
            const auto rows = apertureEdges(p.height, c[2], c[3], c[6], c[7], true);
            if (!columns || !rows) return std::nullopt;
            // Moves along the current directions, not the stored axes: after a quarter turn,
            // dropping columns on the left moves the origin through stored rows.
            p.originX += columns->first * p.acrossX + rows->first * p.downX;
            p.originY += columns->first * p.acrossY + rows->first * p.downY;
            p.width = static_cast<std::uint32_t>(columns->second - columns->first + 1);
            p.height = static_cast<std::uint32_t>(rows->second - rows->first + 1);
            break;
        }
        case GeometryStep::Kind::Turn:
            // A quarter turn anticlockwise: the top right corner comes to the top left.
            for (int i = 0; i < s.quarterTurns; ++i) {
                // Uses the width from before the swap. A 4 x 3 picture with across (1, 0) and down
                // (0, 1) gets origin (3, 0), across (0, 1), down (-1, 0) and size 3 x 4.
                p.originX += std::int64_t{p.width - 1} * p.acrossX;
                p.originY += std::int64_t{p.width - 1} * p.acrossY;
                // Saved because across is overwritten before down is derived from it.
                const std::int64_t ax = p.acrossX, ay = p.acrossY;
                p.acrossX = p.downX;
                p.acrossY = p.downY;
                p.downX = -ax;
                p.downY = -ay;
                std::swap(p.width, p.height);
            }
            break;
        case GeometryStep::Kind::Mirror:
            if (s.leftRight) {
                // Starts from the far end of the row and steps back: at width 4, x = 0 takes
                // stored column 3 and x = 3 takes column 0.
                p.originX += std::int64_t{p.width - 1} * p.acrossX;
                p.originY += std::int64_t{p.width - 1} * p.acrossY;
                p.acrossX = -p.acrossX;
                p.acrossY = -p.acrossY;
            } else {
                // The same for rows: the origin goes to the last row and down is reversed.
                p.originX += std::int64_t{p.height - 1} * p.downX;
                p.originY += std::int64_t{p.height - 1} * p.downY;
                p.downX = -p.downX;
                p.downY = -p.downY;
            }
            break;
        }
    }
    return p;
}

} // namespace imaging::heif_geometry
