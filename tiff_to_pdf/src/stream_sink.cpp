#include "stream_sink.h"

#include <algorithm>
#include <climits>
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

StreamSink::StreamSink(PdfOutput& out, StreamEncoding encoding) : m_out(out), m_encoding(encoding) {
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

// Compresses what was gathered in one call and writes it; on any shortage of memory the same
// bytes go through zlib instead.
bool StreamSink::compressGathered() {
#ifdef QUORILAN_HAVE_LIBDEFLATE
    m_gathering = false;
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> c{
        libdeflate_alloc_compressor(kLibdeflateLevel)};
    if (c) {
        std::vector<unsigned char> packed;
        try {
            packed.resize(libdeflate_zlib_compress_bound(c.get(), m_gathered.size()));
        } catch (const std::bad_alloc&) {
            packed.clear();
        }
        const size_t n =
            packed.empty() ? 0
                           : libdeflate_zlib_compress(c.get(), m_gathered.data(), m_gathered.size(),
                                                      packed.data(), packed.size());
        if (n > 0) {
            m_out.write(packed.data(), n);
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
            m_out.write(m_chunk.data(), m_chunk.size() - m_zs.avail_out);
        } while (m_zs.avail_out == 0 || (stepFlush == Z_FINISH && rc != Z_STREAM_END));
    } while (size > 0);
}

void StreamSink::put(const void* data, size_t size) {
    if (size == 0 || m_failed || m_finished) return;
    m_bytesIn += size;
    if (m_encoding == StreamEncoding::asIs) {
        m_out.write(data, size);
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
        // Too large to gather (or no memory for it): stream from here on.
        std::vector<unsigned char> pending;
        pending.swap(m_gathered);
        m_gathering = false;
        if (!startZlib()) return;
        deflateSome(pending.data(), pending.size(), Z_NO_FLUSH);
    }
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
    if (m_zlibReady) deflateSome(nullptr, 0, Z_FINISH);
    return !m_failed;
}

} // namespace tiff_to_pdf
