#include "stream_sink.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#ifdef QUORILAN_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace tiff_to_pdf {

namespace {
constexpr size_t kChunk = 1 << 17;
#ifdef QUORILAN_HAVE_LIBDEFLATE
// Pages up to this size are compressed whole; beyond it the data streams through zlib.
constexpr size_t kWholePageLimit = size_t{256} << 20;
// Level 4 of libdeflate: within about 1% of the size of level 6, at a third of its time on
// scanned pages.
constexpr int kLibdeflateLevel = 4;

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};
#endif
} // namespace

StreamSink::StreamSink(PdfOutput& out, StreamEncoding encoding) : StreamSink(encoding) {
    m_out = &out;
}

StreamSink::StreamSink(StreamEncoding encoding) : m_encoding(encoding) {
    if (m_encoding != StreamEncoding::flate) return;
#ifdef QUORILAN_HAVE_LIBDEFLATE
    m_gathering = true;
#else
    startZlib();
#endif
}

bool StreamSink::startZlib() {
    try {
        m_chunk.resize(kChunk);
    } catch (const std::bad_alloc&) {
        m_failed = true;
        return false;
    }
    m_zlibReady = deflateInit(&m_zs, Z_DEFAULT_COMPRESSION) == Z_OK;
    m_failed = !m_zlibReady;
    return m_zlibReady;
}

void StreamSink::emit(const void* data, size_t size) {
    if (m_out != nullptr) {
        m_out->write(data, size);
        return;
    }
    auto bytes = static_cast<const unsigned char*>(data);
    m_kept.insert(m_kept.end(), bytes, bytes + size);
}

void StreamSink::expect(uint64_t size) {
#ifdef QUORILAN_HAVE_LIBDEFLATE
    if (!m_gathering || size > kWholePageLimit) return;
    try {
        // Predicted rows take one byte more each, in place.
        m_gathered.reserve(static_cast<size_t>(size + (m_rowBytes > 0 ? size / m_rowBytes : 0)));
    } catch (const std::bad_alloc&) {
    }
#else
    (void)size;
#endif
}

void StreamSink::offerPredictors(size_t rowBytes, size_t bytesPerPixel) {
    m_rowBytes = rowBytes;
    m_bytesPerPixel = std::max<size_t>(bytesPerPixel, 1);
}

// True when a sample of the rows of data (whole rows, raw) deflates smaller predicted: eight
// bands spread over the page, an eighth of its rows in all.
bool StreamSink::predictorsShrink(const unsigned char* data, size_t size) const {
#ifdef QUORILAN_HAVE_LIBDEFLATE
    const size_t rowBytes = m_rowBytes, rows = rowBytes > 0 ? size / rowBytes : 0;
    if (rows < 2 || rowBytes > (size_t{1} << 40)) return false;
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> c{
        libdeflate_alloc_compressor(kLibdeflateLevel)};
    if (!c) return false;
    constexpr size_t kBands = 8;
    const size_t band = std::max<size_t>(1, rows / (8 * kBands));
    std::vector<unsigned char> predicted(band * (rowBytes + 1));
    std::vector<unsigned char> packed(
        libdeflate_zlib_compress_bound(c.get(), band * (rowBytes + 1)));
    size_t raw = 0, withPredictors = 0;
    for (size_t k = 0; k < kBands; ++k) {
        const size_t first = (rows - band) * k / (kBands - 1);
        const unsigned char* at = data + first * rowBytes;
        raw += libdeflate_zlib_compress(c.get(), at, band * rowBytes, packed.data(), packed.size());
        core::RowFilter filter(rowBytes, m_bytesPerPixel);
        if (first > 0) { // the row above the band is what its first row is predicted from
            std::memcpy(filter.current(), at - rowBytes, rowBytes);
            filter.filter();
        }
        for (size_t y = 0; y < band; ++y) {
            std::memcpy(filter.current(), at + y * rowBytes, rowBytes);
            std::memcpy(predicted.data() + y * (rowBytes + 1), filter.filter(), rowBytes + 1);
        }
        withPredictors += libdeflate_zlib_compress(c.get(), predicted.data(), predicted.size(),
                                                   packed.data(), packed.size());
    }
    // The predictors must earn their place: noise comes out about even either way.
    return raw > 0 && withPredictors > 0 && withPredictors * 100 < raw * 99;
#else
    (void)data;
    (void)size;
    return false;
#endif
}

// Rewrites data, whole raw rows, as predicted rows (a filter byte in front of each), from the
// bottom up so that every row is read before its place is written over.
void StreamSink::predictInPlace(std::vector<unsigned char>& data) const {
    const size_t n = m_rowBytes, bpp = m_bytesPerPixel, rows = data.size() / n;
    std::vector<unsigned char> cur(n + bpp, 0), prev(n + bpp, 0), cand(4 * n);
    data.resize(rows * (n + 1));
    for (size_t y = rows; y-- > 0;) {
        std::memcpy(cur.data() + bpp, data.data() + y * n, n);
        if (y > 0)
            std::memcpy(prev.data() + bpp, data.data() + (y - 1) * n, n);
        else
            std::fill(prev.begin(), prev.end(), 0);
        core::filterBest(cur.data() + bpp, prev.data() + bpp, n, bpp, cand.data(),
                          data.data() + y * (n + 1));
    }
}

// Raw rows through the row filter into zlib, while predicting in a streamed stream.
void StreamSink::putRows(const unsigned char* data, size_t size) {
    while (size > 0 && !m_failed) {
        const size_t n = std::min(size, m_rowBytes - m_rowFill);
        std::memcpy(m_rows->current() + m_rowFill, data, n);
        m_rowFill += n;
        data += n;
        size -= n;
        if (m_rowFill == m_rowBytes) {
            deflateSome(m_rows->filter(), m_rowBytes + 1, Z_NO_FLUSH);
            m_rowFill = 0;
        }
    }
}

// Compresses what was gathered in one call and writes it, predicted when the predictors were
// offered and shrink it; on any shortage of memory the same bytes go through zlib instead.
bool StreamSink::compressGathered() {
#ifdef QUORILAN_HAVE_LIBDEFLATE
    m_gathering = false;
    if (m_rowBytes > 0 && m_gathered.size() % m_rowBytes == 0 &&
        predictorsShrink(m_gathered.data(), m_gathered.size())) {
        try {
            predictInPlace(m_gathered);
            m_predicting = true;
        } catch (const std::bad_alloc&) {
            m_predicting = false; // predictInPlace changes nothing before its memory is there
        }
    }
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> c{
        libdeflate_alloc_compressor(kLibdeflateLevel)};
    if (c) {
        // Left uninitialised: only the pages libdeflate writes to are ever touched.
        const size_t bound = libdeflate_zlib_compress_bound(c.get(), m_gathered.size());
        std::unique_ptr<unsigned char[]> packed{new (std::nothrow) unsigned char[bound]};
        const size_t n = packed ? libdeflate_zlib_compress(c.get(), m_gathered.data(),
                                                           m_gathered.size(), packed.get(), bound)
                                : 0;
        if (n > 0) {
            emit(packed.get(), n);
            std::vector<unsigned char>().swap(m_gathered);
            return true;
        }
    }
#endif
    std::vector<unsigned char> pending;
    pending.swap(m_gathered);
    m_gathering = false;
    if (!startZlib()) return false;
    deflateSome(pending.data(), pending.size(), Z_NO_FLUSH);
    return !m_failed;
}

StreamSink::~StreamSink() {
    if (m_zlibReady) deflateEnd(&m_zs);
}

void StreamSink::deflateSome(const unsigned char* data, size_t size, int flush) {
    do {
        const size_t step = std::min<size_t>(size, UINT_MAX);
        m_zs.next_in = const_cast<unsigned char*>(data);
        m_zs.avail_in = static_cast<uInt>(step);
        data += step;
        size -= step;
        const int stepFlush = size == 0 ? flush : Z_NO_FLUSH;
        int rc;
        do {
            m_zs.next_out = m_chunk.data();
            m_zs.avail_out = static_cast<uInt>(m_chunk.size());
            rc = deflate(&m_zs, stepFlush);
            if (rc == Z_STREAM_ERROR) {
                m_failed = true;
                return;
            }
            emit(m_chunk.data(), m_chunk.size() - m_zs.avail_out);
        } while (m_zs.avail_out == 0 || (stepFlush == Z_FINISH && rc != Z_STREAM_END));
    } while (size > 0);
}

void StreamSink::put(const void* data, size_t size) {
    if (size == 0 || m_failed || m_finished || m_stopped) return;
    m_bytesIn += size;
    if (m_watcher && m_bytesIn >= m_nextWatch) {
        m_nextWatch = m_bytesIn + (uint64_t{4} << 20);
        if (!m_watcher(m_bytesIn)) {
            m_stopped = true;
            return;
        }
    }
    if (m_encoding == StreamEncoding::asIs) {
        emit(data, size);
        return;
    }
    auto bytes = static_cast<const unsigned char*>(data);
    if (m_gathering) {
#ifdef QUORILAN_HAVE_LIBDEFLATE
        if (m_gathered.size() + size <= kWholePageLimit) {
            try {
                m_gathered.insert(m_gathered.end(), bytes, bytes + size);
                return;
            } catch (const std::bad_alloc&) {
            }
        }
#endif
        // Too large to gather (or no memory for it): stream from here on, predicted when what
        // was gathered says the predictors shrink the page.
        std::vector<unsigned char> pending;
        pending.swap(m_gathered);
        m_gathering = false;
        if (!startZlib()) return;
        if (m_rowBytes > 0 && predictorsShrink(pending.data(), pending.size())) {
            try {
                m_rows = std::make_unique<core::RowFilter>(m_rowBytes, m_bytesPerPixel);
                m_predicting = true;
            } catch (const std::bad_alloc&) {
                m_failed = true;
                return;
            }
        }
        if (m_predicting)
            putRows(pending.data(), pending.size());
        else
            deflateSome(pending.data(), pending.size(), Z_NO_FLUSH);
    }
    if (m_predicting)
        putRows(bytes, size);
    else
        deflateSome(bytes, size, Z_NO_FLUSH);
}

void StreamSink::put(unsigned char byte, size_t count) {
    unsigned char block[4096];
    std::fill(std::begin(block), std::end(block), byte);
    while (count > 0) {
        const size_t n = std::min(count, sizeof block);
        put(block, n);
        count -= n;
    }
}

bool StreamSink::finish() {
    if (m_finished) return !m_failed;
    m_finished = true;
    if (m_encoding != StreamEncoding::flate || m_failed) return !m_failed;
    if (m_gathering && !compressGathered()) return false;
    // A predicted stream holds whole rows: a last row cut short is made up with zeros.
    if (m_rows && m_rowFill > 0)
        putRows(std::vector<unsigned char>(m_rowBytes - m_rowFill).data(), m_rowBytes - m_rowFill);
    if (m_zlibReady) deflateSome(nullptr, 0, Z_FINISH);
    return !m_failed;
}

} // namespace tiff_to_pdf
