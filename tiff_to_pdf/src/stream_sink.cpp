#include "stream_sink.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tiff_to_pdf {

namespace {

// How the PDF's Flate streams deflate. Pages of up to 256 MB are deflated whole by libdeflate at
// level 4: within about 1% of the size of level 6, at a third of its time on scanned pages.
// Larger pages (and every page without libdeflate) go through zlib at its default level.
// Predictors are tried on eight bands spread over the page, an eighth of its rows in all, and
// must earn their place: they are taken only when they shrink the sample by more than 1%, as
// noise comes out about even either way. The bands are deflated at level 1, in a third of the
// time of level 4: on scans, photos, drawings and gradients (RGB and grey, 8 and 16 bits) the
// two levels chose alike but where the two ways came within 1% of each other.
constexpr core::DeflateSettings kFlateStreams{
    .wholeLimit = size_t{256} << 20,
    .wholeLevel = 4,
    .streamed = {.level = 6, .memLevel = 8},
    .streamChunk = size_t{1} << 17,
    .trial = {.bands = 8,
              .sampleShare = 8,
              .minBand = 1,
              .minUnits = 2,
              .spread = core::BandSpread::proportional,
              .marginPercent = 1,
              .level = 1},
};

} // namespace

StreamSink::StreamSink(PdfOutput& out, StreamEncoding encoding, StreamBuffers* buffers)
    : StreamSink(encoding, buffers) {
    m_out = &out;
}

// A Flate stream is gathered up to the whole-data limit, even without libdeflate: the trial of
// the predictors needs a sample of the page.
StreamSink::StreamSink(StreamEncoding encoding, StreamBuffers* buffers)
    : m_encoding(encoding), m_gathering(encoding == StreamEncoding::flate) {
    if (m_gathering && buffers != nullptr) {
        m_buffers = buffers;
        m_gathered.swap(buffers->gathered);
        m_gathered.clear();
    }
}

bool StreamSink::startZlib() {
    m_failed = !m_zlib.start(kFlateStreams.streamed, kFlateStreams.streamChunk,
                             [this](const unsigned char* data, size_t size) {
                                 emit(data, size);
                                 return true;
                             });
    return !m_failed;
}

StreamSink::~StreamSink() {
    if (m_buffers != nullptr) m_buffers->gathered.swap(m_gathered);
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
    if (!m_gathering || size > kFlateStreams.wholeLimit) return;
    try {
        // Predicted rows take one byte more each, in place.
        m_gathered.reserve(static_cast<size_t>(size + (m_rowBytes > 0 ? size / m_rowBytes : 0)));
    } catch (const std::bad_alloc&) {
    }
}

void StreamSink::offerPredictors(size_t rowBytes, size_t bytesPerPixel) {
    m_rowBytes = rowBytes;
    m_bytesPerPixel = std::max<size_t>(bytesPerPixel, 1);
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
            deflateSome(m_rows->filter(), m_rowBytes + 1);
            m_rowFill = 0;
        }
    }
}

// Compresses what was gathered in one call and writes it, predicted when the predictors were
// offered and shrink it; without libdeflate, or on any shortage of memory, the same bytes go
// through zlib instead.
bool StreamSink::compressGathered() {
    m_gathering = false;
    if (m_rowBytes > 0 && m_gathered.size() % m_rowBytes == 0 &&
        core::predictorsShrink(m_gathered.data(), m_gathered.size(), m_rowBytes, m_bytesPerPixel,
                               kFlateStreams)) {
        try {
            core::filterRowsInPlace(m_gathered, m_rowBytes, m_bytesPerPixel);
            m_predicting = true;
        } catch (const std::bad_alloc&) {
            m_predicting = false; // the rows are unchanged until their memory is there
        }
    }
    const core::WholeDeflater deflater(kFlateStreams.wholeLevel);
    core::DeflatedBytes ownPacked;
    core::DeflatedBytes& packed = m_buffers != nullptr ? m_buffers->packed : ownPacked;
    if (deflater.deflate(m_gathered.data(), m_gathered.size(), packed)) {
        emit(packed.bytes.get(), packed.size);
        if (m_buffers == nullptr) std::vector<unsigned char>().swap(m_gathered);
        return true;
    }
    std::vector<unsigned char> pending;
    pending.swap(m_gathered);
    if (!startZlib()) return false;
    deflateSome(pending.data(), pending.size());
    return !m_failed;
}

void StreamSink::deflateSome(const unsigned char* data, size_t size) {
    if (!m_zlib.put(data, size)) m_failed = true;
}

void StreamSink::put(const void* data, size_t size) {
    if (size == 0 || m_failed || m_finished || m_stopped) return;
    m_bytesIn += size;
    if (m_watcher.followed() && m_bytesIn >= m_nextWatch) {
        m_nextWatch = m_bytesIn + (uint64_t{4} << 20);
        if (!m_watcher.atRow(m_bytesIn, m_expected)) {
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
        if (m_gathered.size() + size <= kFlateStreams.wholeLimit) {
            try {
                m_gathered.insert(m_gathered.end(), bytes, bytes + size);
                return;
            } catch (const std::bad_alloc&) {
            }
        }
        // Too large to gather (or no memory for it): stream from here on, predicted when what
        // was gathered says the predictors shrink the page.
        std::vector<unsigned char> pending;
        pending.swap(m_gathered);
        m_gathering = false;
        if (!startZlib()) return;
        if (m_rowBytes > 0 && core::predictorsShrink(pending.data(), pending.size(), m_rowBytes,
                                                     m_bytesPerPixel, kFlateStreams)) {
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
            deflateSome(pending.data(), pending.size());
    }
    if (m_predicting)
        putRows(bytes, size);
    else
        deflateSome(bytes, size);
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
    if (m_zlib.started() && !m_failed && !m_zlib.finish()) m_failed = true;
    return !m_failed;
}

} // namespace tiff_to_pdf
