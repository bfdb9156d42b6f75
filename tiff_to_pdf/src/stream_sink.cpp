#include "stream_sink.h"

#include <algorithm>
#include <climits>

namespace tiff_to_pdf {

namespace {
constexpr size_t kChunk = 1 << 17;
}

StreamSink::StreamSink(PdfOutput& out, StreamEncoding encoding) : m_out(out), m_encoding(encoding) {
    if (m_encoding != StreamEncoding::flate) return;
    m_chunk.resize(kChunk);
    m_zlibReady = deflateInit(&m_zs, Z_DEFAULT_COMPRESSION) == Z_OK;
    m_failed = !m_zlibReady;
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
    if (m_encoding == StreamEncoding::asIs)
        m_out.write(data, size);
    else
        deflateSome(static_cast<const unsigned char*>(data), size, Z_NO_FLUSH);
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
    if (m_encoding == StreamEncoding::flate && !m_failed) deflateSome(nullptr, 0, Z_FINISH);
    return !m_failed;
}

} // namespace tiff_to_pdf
