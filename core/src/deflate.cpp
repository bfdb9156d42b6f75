/*
 * Compresses bytes into zlib streams and measures which way of preparing them packs better. Whole
 * buffers go through libdeflate when the build has it (WholeDeflater) or through zlib
 * (deflateWithZlib), into a DeflatedBytes buffer that is reused while it is large enough.
 * ZlibStream takes its input piece by piece, start() first, then put() as often as needed, then
 * finish(), and hands chunks to its sink as they fill. runTrial() compares two ways on sample
 * bands, and predictorsShrink() uses it to decide on PNG row filters.
 */
#include "core/deflate.h"

#include "core/png_predictor.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <zlib.h>

#ifdef QUORILAN_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace core {

namespace {

int zlibStrategy(ZlibStrategy s) {
    return s == ZlibStrategy::runLengths ? Z_RLE : Z_DEFAULT_STRATEGY;
}

// A window of 15 bits is the largest, with the zlib header and checksum around the data. After a
// true result the stream has to be released with deflateEnd().
bool initZlib(z_stream& zs, const ZlibSettings& s) {
    return deflateInit2(&zs, s.level, Z_DEFLATED, 15, s.memLevel, zlibStrategy(s.strategy)) == Z_OK;
}

} // namespace

bool canDeflateWhole() noexcept {
#ifdef QUORILAN_HAVE_LIBDEFLATE
    return true;
#else
    return false;
#endif
}

// Old contents are not kept, even when the memory is. After a failed allocation capacity is 0, so
// the next call tries again.
bool DeflatedBytes::reserve(std::size_t n, Allocate allocate) {
    size = 0;
    if (bytes && capacity >= n) return true;
    bytes.reset(); // before the new memory is taken, not after
    bytes.reset(static_cast<unsigned char*>(allocate(n)));
    capacity = bytes ? n : 0;
    return bytes != nullptr;
}

// ---- whole buffers ------------------------------------------------------------------------------

WholeDeflater::WholeDeflater(int level) {
#ifdef QUORILAN_HAVE_LIBDEFLATE
    // May give null, for a level it does not take or for want of memory; bound() and deflate()
    // then return 0.
    m_compressor = libdeflate_alloc_compressor(level);
#else
    (void)level;
#endif
}

WholeDeflater::~WholeDeflater() {
#ifdef QUORILAN_HAVE_LIBDEFLATE
    if (m_compressor != nullptr)
        libdeflate_free_compressor(static_cast<libdeflate_compressor*>(m_compressor));
#endif
}

std::size_t WholeDeflater::bound(std::size_t size) const noexcept {
#ifdef QUORILAN_HAVE_LIBDEFLATE
    if (m_compressor != nullptr)
        return libdeflate_zlib_compress_bound(static_cast<libdeflate_compressor*>(m_compressor),
                                              size);
#endif
    (void)size;
    return 0;
}

std::size_t WholeDeflater::deflate(const void* data, std::size_t size, unsigned char* out,
                                   std::size_t capacity) const noexcept {
#ifdef QUORILAN_HAVE_LIBDEFLATE
    if (m_compressor != nullptr)
        return libdeflate_zlib_compress(static_cast<libdeflate_compressor*>(m_compressor), data,
                                        size, out, capacity);
#endif
    (void)data, (void)size, (void)out, (void)capacity;
    return 0;
}

bool WholeDeflater::deflate(const void* data, std::size_t size, DeflatedBytes& out,
                            Allocate allocate) const {
    if (!ready() || !out.reserve(bound(size), allocate)) return false;
    out.size = deflate(data, size, out.bytes.get(), out.capacity);
    return out.size > 0;
}

bool deflateWithZlib(const void* data, std::size_t size, const ZlibSettings& settings,
                     DeflatedBytes& out, Allocate allocate) {
    z_stream zs{};
    if (!initZlib(zs, settings)) return false;
    if (!out.reserve(deflateBound(&zs, size), allocate)) {
        deflateEnd(&zs);
        return false;
    }
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    zs.next_out = out.bytes.get();
    int rc = Z_OK;
    std::size_t left = size;
    while (rc == Z_OK) {
        // avail_in and avail_out can be narrower than size_t, so input goes in steps of at most 1
        // GiB: 2.5 GiB takes 1, 1 and 0.5, the last with Z_FINISH.
        const auto step = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
        zs.avail_in = step;
        zs.avail_out = static_cast<uInt>(
            std::min<std::size_t>(out.capacity - zs.total_out, std::size_t{UINT32_MAX}));
        left -= step;
        rc = ::deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        // With all input given, Z_OK means that the stream did not end in the room there was;
        // turning it into an error ends the loop.
        if (rc == Z_OK && left == 0) rc = Z_BUF_ERROR;
    }
    const bool ok = rc == Z_STREAM_END;
    out.size = zs.total_out;
    deflateEnd(&zs);
    return ok;
}

// ---- streams ------------------------------------------------------------------------------------

ZlibStream::~ZlibStream() {
    if (m_started) deflateEnd(static_cast<z_stream*>(m_stream));
    delete static_cast<z_stream*>(m_stream);
}

bool ZlibStream::start(const ZlibSettings& settings, std::size_t chunk, Sink sink) {
    if (m_started) return false;
    auto* zs = static_cast<z_stream*>(m_stream);
    try {
        m_chunk.resize(chunk);
        if (zs == nullptr) m_stream = zs = new z_stream{};
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!initZlib(*zs, settings)) return false;
    m_started = true;
    m_sink = std::move(sink);
    zs->next_out = m_chunk.data();
    zs->avail_out = static_cast<uInt>(m_chunk.size());
    return true;
}

// Runs deflate until it has taken all its input (and, finishing, written all its output),
// handing on each chunk as it fills.
bool ZlibStream::deflateAll(int flush) {
    auto* zs = static_cast<z_stream*>(m_stream);
    for (;;) {
        const int rc = ::deflate(zs, flush);
        // Z_BUF_ERROR only says that this call could make no progress, which leaves the stream
        // usable.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
        const bool ended = rc == Z_STREAM_END;
        // The sink gets full chunks, except for the rest at the end of the stream.
        if (zs->avail_out == 0 || ended) {
            const std::size_t n = m_chunk.size() - zs->avail_out;
            if (n > 0 && !m_sink(m_chunk.data(), n)) return false;
            zs->next_out = m_chunk.data();
            zs->avail_out = static_cast<uInt>(m_chunk.size());
        }
        // Without finishing, output may stay in m_chunk and inside zlib for a later call;
        // finishing goes on until zlib reports the end.
        if (flush == Z_FINISH ? ended : zs->avail_in == 0) return true;
    }
}

bool ZlibStream::put(const void* data, std::size_t size) {
    if (!m_started || m_failed) return false;
    auto* zs = static_cast<z_stream*>(m_stream);
    auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const std::size_t step = std::min<std::size_t>(size, UINT_MAX);
        zs->next_in = const_cast<unsigned char*>(bytes);
        zs->avail_in = static_cast<uInt>(step);
        bytes += step;
        size -= step;
        if (!deflateAll(Z_NO_FLUSH)) {
            // Part of the output may be lost by now, so every later put() and finish() is refused.
            m_failed = true;
            return false;
        }
    }
    return true;
}

bool ZlibStream::finish() {
    if (!m_started || m_failed) return false;
    auto* zs = static_cast<z_stream*>(m_stream);
    zs->next_in = nullptr;
    zs->avail_in = 0;
    if (!deflateAll(Z_FINISH)) m_failed = true;
    return !m_failed;
}

// ---- trials -------------------------------------------------------------------------------------

TrialChoice runTrial(std::size_t units, const DeflateTrial& trial, const PackBand& pack) {
    if (units < trial.minUnits || trial.bands < 2) return TrialChoice::notTried;
    // The bands together make up about one part in sampleShare: 1000 units, a share of 10 and 4
    // bands give 25 units each. The result is then held between minBand and maxBand, which must be
    // in that order for std::clamp.
    const std::size_t band = std::clamp<std::size_t>(units / (trial.sampleShare * trial.bands),
                                                     trial.minBand, trial.maxBand);
    if (band > units) return TrialChoice::notTried;
    const std::size_t span = units - band, gaps = trial.bands - 1;
    std::size_t sizes[2] = {0, 0};
    for (std::size_t k = 0; k < trial.bands; ++k) {
        // equalSteps rounds the step once, while the other spread rounds each position and so lets
        // the last band end at the last unit: with a span of 976 and 3 gaps, that band starts at
        // 975 or at 976.
        const std::size_t first =
            trial.spread == BandSpread::equalSteps ? span / gaps * k : span * k / gaps;
        for (int way = 0; way < 2; ++way) {
            const std::size_t n = pack(way, first, band);
            if (n == 0) return TrialChoice::failed;
            sizes[way] += n;
        }
    }
    // Ties go to the first way, and the second has to win by more than the margin: at 3 percent,
    // 9700 against 10000 is not enough, 9699 is.
    return sizes[1] * 100 < sizes[0] * (100 - trial.marginPercent) ? TrialChoice::second
                                                                   : TrialChoice::first;
}

bool predictorsShrink(const unsigned char* data, std::size_t size, std::size_t rowBytes,
                      std::size_t bytesPerPixel, const DeflateSettings& settings) {
    const std::size_t rows = rowBytes > 0 ? size / rowBytes : 0;
    if (rows < 2 || rowBytes > (std::size_t{1} << 40)) return false;
    // Bands are deflated as the page will be: whole by libdeflate, or by zlib without it; at
    // the trial's own level when it names one.
    const int level = settings.trial.level;
    const WholeDeflater deflater(level > 0 ? level : settings.wholeLevel);
    ZlibSettings zlibBands = settings.streamed;
    // zlib's levels end at 9, while libdeflate's go on beyond.
    if (level > 0) zlibBands.level = std::min(level, 9);
    std::vector<unsigned char> predicted, packed;
    DeflatedBytes byZlib;
    const auto deflated = [&](const unsigned char* band, std::size_t n) -> std::size_t {
        if (deflater.ready()) return deflater.deflate(band, n, packed.data(), packed.size());
        return deflateWithZlib(band, n, zlibBands, byZlib) ? byZlib.size : 0;
    };
    const auto pack = [&](int way, std::size_t first, std::size_t band) -> std::size_t {
        const unsigned char* at = data + first * rowBytes;
        // Sized once, as runTrial() passes the same band length each time. The filtered form is
        // the larger, by one filter byte a row, so a bound for it covers the plain rows too.
        if (predicted.empty()) {
            predicted.resize(band * (rowBytes + 1));
            if (deflater.ready()) packed.resize(deflater.bound(band * (rowBytes + 1)));
        }
        if (way == 0) return deflated(at, band * rowBytes);
        RowFilter filter(rowBytes, bytesPerPixel);
        if (first > 0) { // the row above the band is what its first row is predicted from
            std::memcpy(filter.current(), at - rowBytes, rowBytes);
            filter.filter();
        }
        for (std::size_t y = 0; y < band; ++y) {
            std::memcpy(filter.current(), at + y * rowBytes, rowBytes);
            std::memcpy(predicted.data() + y * (rowBytes + 1), filter.filter(), rowBytes + 1);
        }
        return deflated(predicted.data(), predicted.size());
    };
    try {
        // A trial that failed or was not made counts as no gain, like one the plain rows won.
        return runTrial(rows, settings.trial, pack) == TrialChoice::second;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace core
