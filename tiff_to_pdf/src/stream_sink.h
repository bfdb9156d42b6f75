// StreamSink: receives the bytes of one image stream piece by piece and writes them to the PDF
// either unchanged or as one zlib-format Flate stream, so no route has to hold a whole page.
#pragma once

#include "pdf_output.h"

#include <cstddef>
#include <memory>
#include <vector>
#include <zlib.h>

namespace tiff_to_pdf {

enum class StreamEncoding { asIs, flate };

class StreamSink {
  public:
    StreamSink(PdfOutput& out, StreamEncoding encoding);
    ~StreamSink();
    StreamSink(const StreamSink&) = delete;
    StreamSink& operator=(const StreamSink&) = delete;

    void put(const void* data, size_t size);
    void put(unsigned char byte, size_t count); // `count` copies of one byte
    // Ends the Flate stream. False when zlib failed (the stream is then incomplete).
    bool finish();
    size_t bytesIn() const { return m_bytesIn; }

  private:
    void deflateSome(const unsigned char* data, size_t size, int flush);

    PdfOutput& m_out;
    StreamEncoding m_encoding;
    z_stream m_zs{};
    bool m_zlibReady = false;
    bool m_failed = false;
    bool m_finished = false;
    size_t m_bytesIn = 0;
    std::vector<unsigned char> m_chunk;
};

} // namespace tiff_to_pdf
