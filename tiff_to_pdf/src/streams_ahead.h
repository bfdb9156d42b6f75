// StreamsAhead: decodes and compresses the image streams of the pages after the one being
// written, on threads of their own, each with its own handle on the TIFF, so that every core
// works while the PDF is still written front to back. A prepared stream is used only when its
// page was read cleanly; any page that met a warning, an error or a limit is written again on
// the calling thread, exactly as it would be without the threads.
#pragma once

#include "stream_sink.h"
#include "tiff_image.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace tiff_to_pdf {

class CTiffToPdf;

// One page's image stream, finished and held in memory.
struct PreparedStream {
    int page = -1;
    bool usable = false;    // read without a warning and whole; false: write the page afresh
    bool predicted = false; // the rows carry PNG predictors
    std::vector<unsigned char> bytes;
};

class StreamsAhead {
  public:
    // `helpers` threads at most, reading `tiffPath` for `converter`, which outlives this object.
    StreamsAhead(const CTiffToPdf& converter, std::string tiffPath, unsigned helpers);
    ~StreamsAhead();
    StreamsAhead(const StreamsAhead&) = delete;
    StreamsAhead& operator=(const StreamsAhead&) = delete;

    unsigned helpers() const { return static_cast<unsigned>(m_slots.size()); }
    // Starts pages first, first + 1, ... before `end`, one on each helper; every helper must be
    // idle (each page started has been taken).
    void start(int first, int end);
    bool holds(int page) const;
    // Waits for the page's stream. Unusable when the page was not started or its helper failed.
    PreparedStream take(int page);

  private:
    struct Slot {
        CTiffImage reader; // opened by the slot's first page, then moved forward page by page
        bool opened = false;
        int page = -1;
        StreamBuffers buffers;              // lent to the slot's pages one after another
        std::future<PreparedStream> result; // destroyed (joined) before the reader and buffers
    };
    const CTiffToPdf& m_converter;
    std::string m_path;
    std::vector<std::unique_ptr<Slot>> m_slots;
};

// The helpers worth starting for options.threads on this machine (cores less the caller's).
unsigned helperCount(unsigned threads);

} // namespace tiff_to_pdf
