// StreamSink: receives the bytes of one image stream piece by piece and writes them to the PDF
// either unchanged or as one zlib-format Flate stream, through the deflate engine
// (core/deflate.h) at the PDF streams' own settings: a stream of up to their whole-data limit is
// gathered and deflated in one call (by zlib where libdeflate is missing); a larger one streams
// through zlib, so memory stays bounded. A sink may also keep the finished stream in memory, for a
// page prepared on another thread and written later.
#pragma once

#include "core/deflate.h"
#include "core/png_predictor.h"
#include "core/progress.h"
#include "pdf_output.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tiff_to_pdf {

enum class StreamEncoding { asIs, flate };

// The memory a Flate sink gathers a page in and deflates it into, lent to the sinks of one
// thread one after another: a page then reuses the memory of the page before rather than
// faulting in fresh pages of its own, which costs more than the copying into them.
struct StreamBuffers {
    std::vector<unsigned char> gathered;
    core::DeflatedBytes packed;
};

class StreamSink {
  public:
    // `buffers`, when given, are lent to the sink until it is destroyed.
    StreamSink(PdfOutput& out, StreamEncoding encoding, StreamBuffers* buffers = nullptr);
    // A Flate sink whose stream is kept (see take()) rather than written.
    explicit StreamSink(StreamEncoding encoding, StreamBuffers* buffers = nullptr);
    ~StreamSink();
    StreamSink(const StreamSink&) = delete;
    StreamSink& operator=(const StreamSink&) = delete;

    // Offers PNG predictors for rows of rowBytes bytes, bytesPerPixel a pixel (before the first
    // put): a Flate stream then decides on a sample of its rows whether predicted rows deflate
    // smaller, and predicted() says, once the stream is finished, what it chose.
    void offerPredictors(size_t rowBytes, size_t bytesPerPixel);
    bool predicted() const { return m_predicting; }

    // The number of bytes the stream will take in, when known: room for them is set aside at
    // once rather than grown as they come.
    void expect(uint64_t size);

    // Tells `progress` the share of `expected` bytes taken in so far, every 4 MB of them; its
    // follower answering false stops the stream: what comes after is dropped, and stopped()
    // says so.
    void watch(core::Progress progress, uint64_t expected) {
        m_watcher = std::move(progress);
        m_expected = expected;
    }
    bool stopped() const { return m_stopped; }

    void put(const void* data, size_t size);
    void put(unsigned char byte, size_t count); // `count` copies of one byte
    // Ends the Flate stream. False when zlib failed (the stream is then incomplete).
    bool finish();
    size_t bytesIn() const { return m_bytesIn; }
    // The finished stream of a sink that keeps it.
    std::vector<unsigned char> take() { return std::move(m_kept); }

  private:
    void deflateSome(const unsigned char* data, size_t size);
    bool startZlib();
    bool compressGathered();
    void putRows(const unsigned char* data, size_t size);
    void emit(const void* data, size_t size);

    PdfOutput* m_out = nullptr;         // null: the stream is kept in m_kept
    StreamBuffers* m_buffers = nullptr; // lent, given back by the destructor
    std::vector<unsigned char> m_kept;
    StreamEncoding m_encoding;
    core::ZlibStream m_zlib;
    bool m_failed = false;
    bool m_finished = false;
    size_t m_bytesIn = 0;
    bool m_gathering = false; // collecting the page to deflate it in one call
    std::vector<unsigned char> m_gathered;
    size_t m_rowBytes = 0; // rows offered to the predictors; 0: none
    size_t m_bytesPerPixel = 1;
    bool m_predicting = false;
    std::unique_ptr<core::RowFilter> m_rows; // predicting while streaming
    size_t m_rowFill = 0;                    // bytes of the current row so far
    core::Progress m_watcher;
    uint64_t m_expected = 0;
    uint64_t m_nextWatch = uint64_t{4} << 20;
    bool m_stopped = false;
};

} // namespace tiff_to_pdf
