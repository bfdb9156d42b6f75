// PNM pictures: black-and-white (P1, P4), grey (P2, P5) and colour (P3, P6) in their text and
// binary forms, PAM (P7: black and white, grey or RGB, each with or without alpha) and the
// floating-point PFM (PF colour, Pf grey).
//
// Samples of up to 16 bits (big-endian in binary files) are scaled to 8 bits by rounding
// v * 255 / maxval. PFM samples are linear light from 0.0 (black) to 1.0 (white), shown as
// they are, without a gamma: values outside are clamped and the page says so in a warning.
// The sign of a PFM's scale gives its byte order (negative: little-endian), and its rows run
// from the bottom up.
//
// Images may follow one another in one file; each is a page. Data that stops short keeps the
// rows read and makes up the rest white, with a warning, as a damaged TIFF page does.
#include "byte_input.h"
#include "codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace imaging {

namespace {

struct PnmImage {
    char kind = 0; // '1' .. '7', 'F' (colour floats) or 'f' (grey floats)
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 1; // samples a pixel
    std::uint32_t maxval = 1;
    bool colour = false;
    bool alpha = false;
    bool littleEndian = false; // of floats
    std::uint64_t dataOffset = 0;

    bool text() const { return kind >= '1' && kind <= '3'; }
    bool floats() const { return kind == 'F' || kind == 'f'; }
    bool bits() const { return kind == '1' || kind == '4'; }
    std::uint64_t rowBytes() const {
        if (kind == '4') return (std::uint64_t{width} + 7) / 8;
        return std::uint64_t{width} * channels * (floats() ? 4 : maxval > 255 ? 2 : 1);
    }
};

bool isSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isKind(int c) {
    return (c >= '1' && c <= '7') || c == 'F' || c == 'f';
}

// Skips white space and comments, which run from '#' to the end of the line.
void skipSpace(ByteInput& in) {
    for (int c = in.peek();; c = in.peek()) {
        if (c == '#') {
            do
                c = in.get();
            while (c != -1 && c != '\n' && c != '\r');
        } else if (isSpace(c)) {
            in.get();
        } else {
            return;
        }
    }
}

// A decimal number up to max.
bool readNumber(ByteInput& in, std::uint64_t max, std::uint64_t& value) {
    skipSpace(in);
    int c = in.peek();
    if (c < '0' || c > '9') return false;
    value = 0;
    while ((c = in.peek()) >= '0' && c <= '9') {
        in.get();
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > max) return false;
    }
    return true;
}

// A word of the header: up to 64 characters that are not white space.
std::string readWord(ByteInput& in) {
    skipSpace(in);
    std::string word;
    for (int c = in.peek(); c != -1 && !isSpace(c) && word.size() < 64; c = in.peek())
        word += static_cast<char>(in.get());
    return word;
}

// The rest of a PAM header line, without the white space around it.
std::string restOfLine(ByteInput& in) {
    std::string text;
    for (int c = in.get(); c != -1 && c != '\n' && c != '\r' && text.size() < 256; c = in.get())
        text += static_cast<char>(c);
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t\v\f");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

Status readPamHeader(ByteInput& in, PnmImage& im, std::string& reason) {
    std::uint64_t width = 0, height = 0, depth = 0, maxval = 0;
    bool haveWidth = false, haveHeight = false, haveDepth = false, haveMaxval = false;
    std::string tuple;
    for (;;) {
        const std::string key = readWord(in);
        if (key.empty()) return corrupt(reason, "the PAM header has no ENDHDR line");
        if (key == "ENDHDR") {
            restOfLine(in);
            break;
        }
        if (key == "TUPLTYPE") {
            tuple = restOfLine(in);
            continue;
        }
        std::uint64_t* field = key == "WIDTH"    ? &width
                               : key == "HEIGHT" ? &height
                               : key == "DEPTH"  ? &depth
                               : key == "MAXVAL" ? &maxval
                                                 : nullptr;
        if (field == nullptr) {
            restOfLine(in); // a line of another writer's, left alone
            continue;
        }
        if (!readNumber(in, 0xFFFFFFFFu, *field))
            return corrupt(reason, "the PAM header's " + key + " is not a number");
        (field == &width    ? haveWidth
         : field == &height ? haveHeight
         : field == &depth  ? haveDepth
                            : haveMaxval) = true;
    }
    if (!haveWidth || !haveHeight || !haveDepth || !haveMaxval)
        return corrupt(reason, "the PAM header lacks its width, height, depth or maxval");
    im.width = static_cast<std::uint32_t>(width);
    im.height = static_cast<std::uint32_t>(height);
    im.maxval = static_cast<std::uint32_t>(std::min<std::uint64_t>(maxval, 0x10000));
    if (depth < 1 || depth > 4) {
        reason = "PAM of " + std::to_string(depth) + " samples a pixel";
        return depth == 0 ? Status::CorruptData : Status::Unsupported;
    }
    im.channels = static_cast<std::uint32_t>(depth);
    struct Tuple {
        const char* name;
        std::uint32_t channels;
        bool colour, alpha;
    };
    static constexpr Tuple kTuples[] = {
        {"BLACKANDWHITE", 1, false, false},
        {"GRAYSCALE", 1, false, false},
        {"RGB", 3, true, false},
        {"BLACKANDWHITE_ALPHA", 2, false, true},
        {"GRAYSCALE_ALPHA", 2, false, true},
        {"RGB_ALPHA", 4, true, true},
    };
    // Without a tuple type the depth tells what the samples are.
    const Tuple* known = nullptr;
    for (const Tuple& t : kTuples)
        if (tuple.empty() ? t.channels == im.channels && t.name[0] != 'B' : tuple == t.name)
            known = &t;
    if (known == nullptr) {
        reason = "PAM of tuple type " + tuple;
        return Status::Unsupported;
    }
    if (known->channels != im.channels)
        return corrupt(reason, "a PAM of tuple type " + tuple + " with " +
                                   std::to_string(im.channels) + " samples a pixel");
    im.colour = known->colour;
    im.alpha = known->alpha;
    return Status::Ok;
}

// The PFM scale: a decimal fraction whose sign gives the byte order.
Status readScale(ByteInput& in, PnmImage& im, std::string& reason) {
    const std::string word = readWord(in);
    char* end = nullptr;
    const double scale = std::strtod(word.c_str(), &end);
    if (word.empty() || *end != '\0' || !std::isfinite(scale) || scale == 0)
        return corrupt(reason, "the PFM scale is not a number other than zero");
    im.littleEndian = scale < 0;
    return Status::Ok;
}

// Reads the header of the image at the reader's position; dataOffset is where its samples
// begin.
Status readHeader(ByteInput& in, PnmImage& im, std::string& reason) {
    im = PnmImage{};
    const int p = in.get(), kind = in.get(), after = in.peek();
    if (p != 'P' || !isKind(kind) || !(isSpace(after) || after == '#')) {
        reason = "not a PNM file";
        return Status::UnknownImageFormat;
    }
    im.kind = static_cast<char>(kind);
    if (im.kind == '7') {
        if (Status s = readPamHeader(in, im, reason); s != Status::Ok) return s;
    } else {
        std::uint64_t width = 0, height = 0, maxval = 1;
        if (!readNumber(in, 0xFFFFFFFFu, width) || !readNumber(in, 0xFFFFFFFFu, height))
            return corrupt(reason, "the PNM header's size is not a number");
        im.width = static_cast<std::uint32_t>(width);
        im.height = static_cast<std::uint32_t>(height);
        if (im.floats()) {
            if (Status s = readScale(in, im, reason); s != Status::Ok) return s;
        } else if (!im.bits() && !readNumber(in, 0x10000, maxval)) {
            return corrupt(reason, "the PNM header's maximum value is not a number");
        }
        im.maxval = static_cast<std::uint32_t>(maxval);
        im.colour = im.kind == '3' || im.kind == '6' || im.kind == 'F';
        im.channels = im.colour ? 3 : 1;
        // One white space character ends the header; text samples may have more before them.
        if (!isSpace(in.get())) return corrupt(reason, "the PNM header is not ended");
    }
    if (im.width == 0 || im.height == 0)
        return corrupt(reason, "the image is " + std::to_string(im.width) + " x " +
                                   std::to_string(im.height) + " pixels");
    if (!im.floats() && (im.maxval < 1 || im.maxval > 65535))
        return corrupt(reason, "the PNM maximum value " + std::to_string(im.maxval) +
                                   " is outside 1 to 65535");
    im.dataOffset = in.offset();
    return Status::Ok;
}

// CorruptData when the file's bytes after the header cannot hold the samples the header
// declares: text samples take at least a byte each.
Status checkData(const PnmImage& im, std::uint64_t fileSize, std::string& reason) {
    const std::uint64_t bytes =
        im.text() ? std::uint64_t{im.width} * im.channels * im.height : im.rowBytes() * im.height;
    const std::uint64_t stored = fileSize - std::min(fileSize, im.dataOffset);
    return checkStoredBytes(im.width, im.height, bytes, stored, kUncompressedPerStoredByte, reason);
}

// Reads the samples of one row of a text image; false when they stop short or are not
// numbers.
bool readTextRow(ByteInput& in, const PnmImage& im, std::uint16_t* samples) {
    const std::size_t count = std::size_t{im.width} * im.channels;
    if (im.kind == '1') {
        for (std::size_t i = 0; i < count; ++i) {
            skipSpace(in);
            const int c = in.get();
            if (c != '0' && c != '1') return false;
            samples[i] = c == '1' ? 0 : 1; // 1 is black
        }
        return true;
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t v = 0;
        if (!readNumber(in, 0xFFFF, v)) return false;
        samples[i] = static_cast<std::uint16_t>(v);
    }
    return true;
}

// The samples of one row of a binary integer image.
void unpackRow(const PnmImage& im, const std::uint8_t* raw, std::uint16_t* samples) {
    const std::size_t count = std::size_t{im.width} * im.channels;
    if (im.kind == '4') {
        for (std::size_t x = 0; x < count; ++x)
            samples[x] = (raw[x / 8] >> (7 - x % 8) & 1) != 0 ? 0 : 1;
    } else if (im.maxval > 255) {
        for (std::size_t i = 0; i < count; ++i)
            samples[i] = static_cast<std::uint16_t>(raw[2 * i] << 8 | raw[2 * i + 1]);
    } else {
        std::copy_n(raw, count, samples);
    }
}

// One row of floats, tone-mapped: false when a value lay outside 0..1 (or was not a number).
bool floatRow(const PnmImage& im, const std::uint8_t* raw, std::uint32_t* out) {
    bool inside = true;
    auto sample = [&](std::size_t i) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, raw + 4 * i, 4);
        if ((std::endian::native == std::endian::little) != im.littleEndian)
            bits = __builtin_bswap32(bits);
        const float v = std::bit_cast<float>(bits);
        if (!(v >= 0.0f && v <= 1.0f)) inside = false;
        const float c = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
        return static_cast<std::uint32_t>(c * 255.0f + 0.5f);
    };
    for (std::uint32_t x = 0; x < im.width; ++x) {
        if (im.colour) {
            const std::size_t i = std::size_t{x} * 3;
            out[x] = 0xFF000000u | sample(i) << 16 | sample(i + 1) << 8 | sample(i + 2);
        } else {
            out[x] = 0xFF000000u | sample(x) * 0x010101u;
        }
    }
    return inside;
}

// Skips the samples of the image whose header was just read; false when the file ends first.
bool skipData(ByteInput& in, const PnmImage& im, std::uint64_t fileSize) {
    if (!im.text()) {
        const std::uint64_t end = im.dataOffset + im.rowBytes() * im.height;
        return end <= fileSize && in.seek(end);
    }
    std::vector<std::uint16_t> row(std::size_t{im.width} * im.channels);
    for (std::uint32_t y = 0; y < im.height; ++y)
        if (!readTextRow(in, im, row.data())) return false;
    return true;
}

class PnmSource final : public PageSource {
  public:
    PnmSource(std::string path, std::vector<std::uint64_t> pages, const PnmImage& first)
        : m_path(std::move(path)), m_pages(std::move(pages)), m_image(first) {}

    std::uint32_t pageCount() const override { return static_cast<std::uint32_t>(m_pages.size()); }

    Status selectPage(std::uint32_t index, std::string& reason) override {
        if (index >= m_pages.size()) {
            reason = "page " + std::to_string(index + 1) + " does not exist";
            return Status::InvalidParameter;
        }
        FilePtr file;
        if (Status s = openInput(m_path, file, reason); s != Status::Ok) return s;
        ByteInput in(file.get());
        PnmImage im;
        if (!in.seek(m_pages[index])) return corrupt(reason, "cannot seek to the page");
        if (Status s = readHeader(in, im, reason); s != Status::Ok) return s;
        if (Status s = checkPixelLimit(im.width, im.height, m_budget.limits().maxPixels,
                                       "the image", reason);
            s != Status::Ok)
            return s;
        m_index = index;
        m_image = im;
        return Status::Ok;
    }

    PageDescription info() const override {
        PageDescription d;
        d.width = m_image.width;
        d.height = m_image.height;
        d.opaque = !m_image.alpha;
        return d;
    }

    Status decode(PixelBuffer& out, std::string& reason) override {
        return decodeFromFile(m_path, out, reason,
                              [this](auto&... args) { return decodeInto(args...); });
    }

  private:
    Status decodeInto(ByteInput& in, std::uint64_t, PixelBuffer& page, std::string& reason) {
        PnmImage im;
        if (!in.seek(m_pages[m_index])) return corrupt(reason, "cannot seek to the page");
        if (Status s = readHeader(in, im, reason); s != Status::Ok) return s;
        if (im.width != m_image.width || im.height != m_image.height)
            return corrupt(reason, "the file changed after it was opened");
        if (Status s = m_budget.allocateDecoded(page, im.width, im.height, reason); s != Status::Ok)
            return s;
        page.describe(info());

        std::vector<std::uint8_t> scale(std::size_t{im.maxval} + 1);
        for (std::uint32_t v = 0; v <= im.maxval; ++v)
            scale[v] = static_cast<std::uint8_t>((v * 255u + im.maxval / 2) / im.maxval);
        std::vector<std::uint8_t> raw(im.text() ? 0 : static_cast<std::size_t>(im.rowBytes()));
        std::vector<std::uint16_t> samples(im.floats() ? 0 : std::size_t{im.width} * im.channels);
        bool above = false, outside = false;
        std::uint32_t y = 0;
        for (; y < im.height; ++y) {
            if (!page.wanted()) return stoppedDecoding(reason);
            // Floating-point rows run from the bottom up.
            std::uint32_t* row = page.row(im.floats() ? im.height - 1 - y : y);
            if (im.text()) {
                if (!readTextRow(in, im, samples.data())) break;
            } else if (in.read(raw.data(), raw.size()) != raw.size()) {
                break;
            }
            if (im.floats()) {
                outside |= !floatRow(im, raw.data(), row);
                continue;
            }
            if (!im.text()) unpackRow(im, raw.data(), samples.data());
            above |= storeRow(im, scale, samples.data(), row);
        }
        const std::uint32_t lost = im.height - y;
        for (; y < im.height; ++y)
            std::fill_n(page.row(im.floats() ? im.height - 1 - y : y), im.width, 0xFFFFFFFFu);

        std::vector<std::string> notes;
        if (lost > 0) notes.push_back(lostRowsWarning(lost, im.height));
        if (above)
            notes.push_back("samples above the maximum value " + std::to_string(im.maxval) +
                            " are shown at it");
        if (outside) notes.push_back("samples outside 0.0 to 1.0 are clamped");
        for (const std::string& note : notes)
            page.warning += (page.warning.empty() ? "" : "; ") + note;
        if (!page.warning.empty() && m_pages.size() > 1)
            page.warning = "page " + std::to_string(m_index + 1) + ": " + page.warning;
        return Status::Ok;
    }

    // Samples to pixels; true when one was above maxval (shown at maxval).
    static bool storeRow(const PnmImage& im, const std::vector<std::uint8_t>& scale,
                         std::uint16_t* samples, std::uint32_t* row) {
        bool above = false;
        const std::size_t count = std::size_t{im.width} * im.channels;
        for (std::size_t i = 0; i < count; ++i)
            if (samples[i] > im.maxval) {
                samples[i] = static_cast<std::uint16_t>(im.maxval);
                above = true;
            }
        const std::uint16_t* s = samples;
        for (std::uint32_t x = 0; x < im.width; ++x, s += im.channels) {
            const std::uint32_t a = im.alpha ? scale[s[im.channels - 1]] : 0xFFu;
            if (im.colour)
                row[x] = a << 24 | std::uint32_t{scale[s[0]]} << 16 |
                         std::uint32_t{scale[s[1]]} << 8 | scale[s[2]];
            else
                row[x] = a << 24 | scale[s[0]] * 0x010101u;
        }
        return above;
    }

    std::string m_path;
    std::vector<std::uint64_t> m_pages; // where each image's header begins
    std::uint32_t m_index = 0;
    PnmImage m_image; // of the selected page
};

} // namespace

std::unique_ptr<PageSource> openPnm(const std::string& path, Status& status, std::string& reason,
                                    const Limits& limits) {
    FilePtr file;
    std::uint64_t size = 0;
    status = openInput(path, file, reason, &size);
    if (status != Status::Ok) return nullptr;
    ByteInput in(file.get());
    PnmImage first;
    status = readHeader(in, first, reason);
    if (status == Status::Ok)
        status = checkPixelLimit(first.width, first.height, limits.maxPixels, "the image", reason);
    if (status == Status::Ok) status = checkData(first, size, reason);
    if (status != Status::Ok) return nullptr;

    // Further images follow the samples of each, after any white space. Whatever follows that
    // is not a sound header ends the file.
    std::vector<std::uint64_t> pages{0};
    PnmImage im = first;
    for (;;) {
        if (!skipData(in, im, size)) break;
        while (isSpace(in.peek()))
            in.get();
        const std::uint64_t at = in.offset();
        std::string ignored;
        if (in.peek() != 'P' || readHeader(in, im, ignored) != Status::Ok ||
            checkData(im, size, ignored) != Status::Ok)
            break;
        pages.push_back(at);
    }
    return underLimits(std::make_unique<PnmSource>(path, std::move(pages), first), limits);
}

} // namespace imaging
