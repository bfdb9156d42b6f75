// Deflating data into zlib-format streams, the one engine behind the PNG encoder's image data and
// the PDF's Flate streams:
//  - data of a known, bounded size is deflated whole in one call through libdeflate (several
//    times faster than zlib at a similar size), when the build has it (canDeflateWhole());
//  - larger data streams through zlib, its output handed on a chunk at a time, so that memory
//    stays bounded;
//  - a trial on a sample of the data (bands spread over it, each packed two ways) says which of
//    two ways of packing it comes out smaller.
// How much is deflated whole, at which levels, and how the trial samples are each caller's own
// choices, named once in a DeflateSettings of its own: the engine holds no defaults that could
// change what a caller writes.
#pragma once

#include "core/c_deleter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace core {

enum class ZlibStrategy {
    standard,   // string matching
    runLengths, // runs of one byte only (zlib's Z_RLE): fast, and small on noisy filtered rows
};

// zlib's choices for one stream; the window is always zlib's largest, 32 KB.
struct ZlibSettings {
    int level;    // 0 to 9
    int memLevel; // 1 to 9
    ZlibStrategy strategy = ZlibStrategy::standard;
};

// Where the bands of a trial's sample start: all `bands` of them lie in the data, the first at
// its start, the last ending at its end (in equal steps, short of it by the steps' rounding),
// those between spread evenly.
enum class BandSpread {
    proportional, // band k at k / (bands - 1) of the span, rounded down to a unit
    equalSteps,   // band k at k steps of one span / (bands - 1), rounded down to a unit
};

// How a trial samples the data, counted in units (a row, or a byte).
struct DeflateTrial {
    std::size_t bands = 8;
    // Each band holds units / (sampleShare * bands) units, within [minBand, maxBand]: the sample
    // is about 1 / sampleShare of the data.
    std::size_t sampleShare = 8;
    std::size_t minBand = 1;
    std::size_t maxBand = SIZE_MAX;
    // Data of fewer units is not tried: the trial would cost more than it could save.
    std::size_t minUnits = 2;
    BandSpread spread = BandSpread::proportional;
    // The second way must come out smaller than the first by more than this share (in percent)
    // of the first to win; 0: any amount smaller.
    unsigned marginPercent = 0;
    // The level predictorsShrink deflates the bands at (libdeflate's, or zlib's in a zlib-only
    // build); 0: as the data itself is deflated. A fast level costs a fraction of the data's
    // own level and, both ways of packing losing alike, comes to the same choice.
    int level = 0;
};

// How one caller deflates.
struct DeflateSettings {
    // Data of up to this many bytes is deflated whole, in one call; larger data is streamed.
    std::size_t wholeLimit;
    // libdeflate's level for data deflated whole.
    int wholeLevel;
    // zlib's settings for data that is streamed.
    ZlibSettings streamed;
    // Bytes of zlib's output handed on at a time while streaming.
    std::size_t streamChunk;
    DeflateTrial trial;
};

// True when this build deflates whole data with libdeflate (the other entries below that say
// "whole" then work); false in a zlib-only build.
bool canDeflateWhole() noexcept;

// Memory for deflated bytes: malloc's kind (released with std::free), not cleared. Callers with
// an allocator of their own (large pages for large data) pass it; std::malloc otherwise.
using Allocate = void* (*)(std::size_t bytes);

// Deflated bytes: the first `size` of `capacity` bytes at `bytes`.
struct DeflatedBytes {
    std::unique_ptr<unsigned char[], CDeleter<std::free>> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;
    // Room for n bytes, the old ones dropped: the memory held when it is large enough (it is
    // then not given back and taken afresh), otherwise new memory from allocate. False when
    // memory is short.
    bool reserve(std::size_t n, Allocate allocate = std::malloc);
};

// libdeflate's compressor at one level, for any number of whole buffers. In a zlib-only build
// (or when memory is short) it is not ready(), and deflates nothing.
class WholeDeflater {
  public:
    explicit WholeDeflater(int level);
    ~WholeDeflater();
    WholeDeflater(const WholeDeflater&) = delete;
    WholeDeflater& operator=(const WholeDeflater&) = delete;

    bool ready() const noexcept { return m_compressor != nullptr; }
    // The most bytes a zlib stream of size bytes of data can take.
    std::size_t bound(std::size_t size) const noexcept;
    // Writes data as one zlib stream to out (capacity bytes): its size, 0 when it does not fit
    // or the deflater is not ready.
    std::size_t deflate(const void* data, std::size_t size, unsigned char* out,
                        std::size_t capacity) const noexcept;
    // data as one zlib stream in out, its memory from allocate. False when not ready or memory
    // is short.
    bool deflate(const void* data, std::size_t size, DeflatedBytes& out,
                 Allocate allocate = std::malloc) const;

  private:
    void* m_compressor = nullptr; // libdeflate_compressor
};

// data as one zlib stream in out, deflated by zlib in one go (in pieces of 1 GB, which zlib's
// 32-bit counts take). False when zlib fails or memory is short.
bool deflateWithZlib(const void* data, std::size_t size, const ZlibSettings& settings,
                     DeflatedBytes& out, Allocate allocate = std::malloc);

// A zlib stream fed in pieces, its output handed to a sink a chunk at a time: every chunk full
// (the settings' streamChunk bytes) but the last. The stream is ended on every path.
class ZlibStream {
  public:
    // Takes a piece of the stream's output; returning false stops the stream.
    using Sink = std::function<bool(const unsigned char* data, std::size_t size)>;

    ZlibStream() = default;
    ~ZlibStream();
    ZlibStream(const ZlibStream&) = delete;
    ZlibStream& operator=(const ZlibStream&) = delete;

    // Starts the stream. False when memory is short.
    bool start(const ZlibSettings& settings, std::size_t chunk, Sink sink);
    bool started() const noexcept { return m_started; }
    // Deflates size more bytes. False when zlib failed or the sink stopped the stream (then
    // and ever after).
    bool put(const void* data, std::size_t size);
    // Ends the stream and hands on the rest of its output. False as put().
    bool finish();

  private:
    bool deflateAll(int flush);

    void* m_stream = nullptr; // z_stream
    bool m_started = false;
    bool m_failed = false;
    std::vector<unsigned char> m_chunk;
    Sink m_sink;
};

// The outcome of a trial.
enum class TrialChoice {
    notTried, // the data is too small to be worth a trial
    first,    // the first way did as well, or the second not by its margin
    second,   // the second way came out smaller by more than the margin
    failed,   // a way could not pack a band (memory short)
};

// Packs the bands of a trial's sample of data of `units` units the first way (way 0) and the
// second (way 1): pack(way, firstUnit, count) returns the packed size of `count` units from
// `firstUnit` on, 0 when it could not pack them. The sizes of all bands are summed each way and
// compared.
using PackBand = std::function<std::size_t(int way, std::size_t firstUnit, std::size_t count)>;
TrialChoice runTrial(std::size_t units, const DeflateTrial& trial, const PackBand& pack);

// Whether rows of data (size bytes, whole rows of rowBytes bytes, bytesPerPixel a pixel) take
// fewer bytes deflated with PNG predictors than raw: the settings' trial, each band deflated
// whole at the trial's level or else the settings' wholeLevel (in a zlib-only build, by zlib at
// the streamed settings, at the trial's level when it has one), a predicted band seeded by the
// row above it. False when the data does not hold two rows.
bool predictorsShrink(const unsigned char* data, std::size_t size, std::size_t rowBytes,
                      std::size_t bytesPerPixel, const DeflateSettings& settings);

} // namespace core
