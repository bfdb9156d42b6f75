// Graphics: drawing a page onto a 32-bit bitmap, source over, with resampling.
#include "codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace imaging {

namespace {

// Source over for non-premultiplied ARGB.
inline std::uint32_t over(std::uint32_t s, std::uint32_t d) {
    const std::uint32_t sa = s >> 24;
    if (sa == 255) return s;
    if (sa == 0) return d;
    const std::uint32_t da = d >> 24;
    if (da == 0) return s;
    // Everything in units of 255 * 255 to keep the sums exact before the final division.
    const std::uint32_t dw = da * (255 - sa);    // weight of the target, /255^2
    const std::uint32_t outA255 = sa * 255 + dw; // output alpha * 255
    std::uint32_t result = ((outA255 + 127) / 255) << 24;
    for (int shift = 0; shift <= 16; shift += 8) {
        const std::uint32_t sc = (s >> shift) & 0xFF;
        const std::uint32_t dc = (d >> shift) & 0xFF;
        const std::uint32_t c = (sc * sa * 255 + dc * dw + outA255 / 2) / outA255;
        result |= std::min<std::uint32_t>(c, 255) << shift;
    }
    return result;
}

// Weights of the source samples that make one output sample.
struct Taps {
    std::int32_t first = 0;
    std::vector<float> weights;
};

// Catmull-Rom cubic: sharp enough for enlarging, and widened by the scale when shrinking so
// that every source pixel contributes (no aliasing).
float cubic(float x) {
    x = std::fabs(x);
    if (x < 1.0f) return (1.5f * x - 2.5f) * x * x + 1.0f;
    if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
    return 0.0f;
}

std::vector<Taps> makeTaps(std::uint32_t srcSize, std::uint32_t dstSize) {
    std::vector<Taps> taps(dstSize);
    const double scale = double(srcSize) / dstSize;
    const double widen = std::max(1.0, scale);
    const double support = 2.0 * widen;
    for (std::uint32_t i = 0; i < dstSize; ++i) {
        const double center = (i + 0.5) * scale - 0.5;
        const auto lo = static_cast<std::int64_t>(std::floor(center - support)) + 1;
        const auto hi = static_cast<std::int64_t>(std::floor(center + support));
        Taps& t = taps[i];
        t.first = static_cast<std::int32_t>(std::clamp<std::int64_t>(lo, 0, srcSize - 1));
        const auto last = static_cast<std::int32_t>(std::clamp<std::int64_t>(hi, 0, srcSize - 1));
        t.weights.assign(static_cast<std::size_t>(last - t.first + 1), 0.0f);
        float sum = 0;
        for (std::int64_t j = lo; j <= hi; ++j) {
            const auto w = static_cast<float>(cubic(static_cast<float>((static_cast<double>(j) - center) / widen)));
            // Samples beyond the edge repeat the edge pixel.
            const std::int64_t k = std::clamp<std::int64_t>(j, 0, srcSize - 1);
            t.weights[static_cast<std::size_t>(k - t.first)] += w;
            sum += w;
        }
        if (sum != 0)
            for (float& w : t.weights)
                w /= sum;
    }
    return taps;
}

// Resamples src to dstW x dstH. Colour is filtered premultiplied by alpha so that transparent
// pixels lend no colour to their neighbours. Source rows are filtered horizontally once each
// and kept in a small window while the output rows that need them are made.
Status resample(const PixelBuffer& src, std::uint32_t dstW, std::uint32_t dstH, bool nearest,
                std::uint64_t maxPixels, PixelBuffer& dst, std::string& reason) {
    Status s = dst.allocate(dstW, dstH, reason, maxPixels);
    if (s != Status::Ok) return s;
    if (nearest) {
        std::vector<std::uint32_t> xs(dstW);
        for (std::uint32_t x = 0; x < dstW; ++x)
            xs[x] = static_cast<std::uint32_t>(std::uint64_t{x} * src.width / dstW);
        for (std::uint32_t y = 0; y < dstH; ++y) {
            const std::uint32_t* in =
                src.row(static_cast<std::uint32_t>(std::uint64_t{y} * src.height / dstH));
            std::uint32_t* out = dst.row(y);
            for (std::uint32_t x = 0; x < dstW; ++x)
                out[x] = in[xs[x]];
        }
        return Status::Ok;
    }
    std::vector<Taps> hTaps, vTaps;
    std::vector<float> window;
    try {
        hTaps = makeTaps(src.width, dstW);
        vTaps = makeTaps(src.height, dstH);
        std::size_t rows = 0;
        for (const Taps& t : vTaps)
            rows = std::max(rows, t.weights.size());
        window.resize(rows * dstW * 4);
    } catch (const std::bad_alloc&) {
        reason = "not enough memory to scale the image";
        return Status::OutOfMemory;
    }
    const std::size_t windowRows = window.size() / (std::size_t{dstW} * 4);
    std::vector<std::int64_t> rowInSlot(windowRows, -1);

    auto filteredRow = [&](std::int32_t sy) -> const float* {
        const std::size_t slot = static_cast<std::size_t>(sy) % windowRows;
        float* out = window.data() + slot * dstW * 4;
        if (rowInSlot[slot] == sy) return out;
        rowInSlot[slot] = sy;
        const std::uint32_t* in = src.row(static_cast<std::uint32_t>(sy));
        for (std::uint32_t x = 0; x < dstW; ++x) {
            const Taps& t = hTaps[x];
            float a = 0, r = 0, g = 0, b = 0;
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                const std::uint32_t p = in[static_cast<std::size_t>(t.first) + k];
                const float w = t.weights[k];
                const float pa = static_cast<float>(p >> 24) * w;
                a += pa;
                r += static_cast<float>((p >> 16) & 0xFF) * pa;
                g += static_cast<float>((p >> 8) & 0xFF) * pa;
                b += static_cast<float>(p & 0xFF) * pa;
            }
            float* o = out + std::size_t{x} * 4;
            o[0] = a;
            o[1] = r;
            o[2] = g;
            o[3] = b;
        }
        return out;
    };

    std::vector<float> acc(std::size_t{dstW} * 4);
    for (std::uint32_t y = 0; y < dstH; ++y) {
        const Taps& t = vTaps[y];
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
            const float* row = filteredRow(t.first + static_cast<std::int32_t>(k));
            const float w = t.weights[k];
            for (std::size_t i = 0; i < acc.size(); ++i)
                acc[i] += row[i] * w;
        }
        std::uint32_t* out = dst.row(y);
        for (std::uint32_t x = 0; x < dstW; ++x) {
            const float* v = acc.data() + std::size_t{x} * 4;
            const float a = std::clamp(v[0], 0.0f, 255.0f);
            const auto a8 = static_cast<std::uint32_t>(std::lround(a));
            if (a8 == 0) {
                out[x] = 0;
                continue;
            }
            auto channel = [&](float c) {
                return static_cast<std::uint32_t>(std::lround(std::clamp(c / v[0], 0.0f, 255.0f)));
            };
            out[x] = a8 << 24 | channel(v[1]) << 16 | channel(v[2]) << 8 | channel(v[3]);
        }
    }
    return Status::Ok;
}

} // namespace

Graphics::Graphics(Bitmap& target) : m_target(target) {
    if (target.pixelFormat() != PixelFormat::Argb32 || target.bits() == nullptr)
        m_lastResult = Status::WrongState;
}

Status Graphics::lastStatus() {
    const Status s = m_lastResult;
    m_lastResult = Status::Ok;
    return s;
}

Status Graphics::record(Status status) {
    if (status != Status::Ok) m_lastResult = status;
    return status;
}

Status Graphics::setInterpolationMode(InterpolationMode mode) {
    if (mode != InterpolationMode::Default && mode != InterpolationMode::HighQuality &&
        mode != InterpolationMode::NearestNeighbor)
        return record(Status::InvalidParameter);
    m_mode = mode;
    return Status::Ok;
}

Status Graphics::drawImage(Image& image, std::int32_t x, std::int32_t y, std::int32_t width,
                           std::int32_t height) {
    if (m_target.pixelFormat() != PixelFormat::Argb32 || m_target.bits() == nullptr)
        return record(Status::WrongState);
    if (&image == &m_target) return record(Status::InvalidParameter);
    if (m_target.m_locked) return record(Status::WrongState);
    if (width <= 0 || height <= 0) return record(Status::InvalidParameter);
    PixelBuffer page;
    Status s = image.decodeActivePage(page);
    if (s != Status::Ok) return record(s);

    PixelBuffer scaled;
    const PixelBuffer* src = &page;
    if (page.width != static_cast<std::uint32_t>(width) ||
        page.height != static_cast<std::uint32_t>(height)) {
        std::string reason;
        s = resample(page, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                     m_mode == InterpolationMode::NearestNeighbor, m_target.limits().maxPixels,
                     scaled, reason);
        if (s != Status::Ok) return record(s);
        page = PixelBuffer{};
        src = &scaled;
    }

    // A page drawn over the whole of a fresh bitmap is the page itself, except that fully
    // transparent pixels stay transparent black: its memory simply becomes the bitmap's.
    PixelBuffer& drawn = src == &page ? page : scaled;
    if (m_target.m_untouched && x == 0 && y == 0 &&
        static_cast<std::uint32_t>(width) == m_target.m_page.width &&
        static_cast<std::uint32_t>(height) == m_target.m_page.height &&
        m_target.m_stride == std::size_t{m_target.m_page.width} * 4) {
        std::uint32_t* p = drawn.argb.get();
        const std::size_t n = std::size_t{drawn.width} * drawn.height;
        for (std::size_t i = 0; i < n; ++i)
            if (p[i] < 0x01000000u) p[i] = 0;
        m_target.m_bits.reset(reinterpret_cast<std::uint8_t*>(drawn.argb.release()));
        m_target.m_untouched = false;
        return Status::Ok;
    }
    m_target.m_untouched = false;

    // Clip the drawn rectangle to the target.
    const auto targetW = static_cast<std::int64_t>(m_target.getWidth());
    const auto targetH = static_cast<std::int64_t>(m_target.getHeight());
    const std::int64_t x0 = std::max<std::int64_t>(x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + width, targetW);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + height, targetH);
    for (std::int64_t ty = y0; ty < y1; ++ty) {
        const std::uint32_t* in = src->row(static_cast<std::uint32_t>(ty - y)) + (x0 - x);
        auto* out = reinterpret_cast<std::uint32_t*>(
                        m_target.bits() + static_cast<std::size_t>(ty) * m_target.stride()) +
                    x0;
        for (std::int64_t i = 0; i < x1 - x0; ++i)
            out[i] = over(in[i], out[i]);
    }
    return Status::Ok;
}

} // namespace imaging
