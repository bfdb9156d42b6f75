// A file read a buffer at a time, byte by byte or in blocks, that knows where it is: what the
// readers of the uncompressed and run-length formats (PNM, TGA, PCX) share.
#pragma once

#include "codec.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <vector>

namespace imaging {

class ByteInput {
  public:
    explicit ByteInput(std::FILE* file) : m_file(file), m_buffer(1 << 16) {}

    // The next byte, or -1 at the end of the file.
    int get() {
        if (m_pos == m_size && !refill()) return -1;
        return m_buffer[m_pos++];
    }
    int peek() {
        if (m_pos == m_size && !refill()) return -1;
        return m_buffer[m_pos];
    }
    // Up to n bytes into to; fewer only at the end of the file.
    std::size_t read(std::uint8_t* to, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            if (m_pos == m_size && !refill()) break;
            const std::size_t take = std::min(n - got, m_size - m_pos);
            std::memcpy(to + got, &m_buffer[m_pos], take);
            m_pos += take;
            got += take;
        }
        return got;
    }
    // The offset of the next byte in the file.
    std::uint64_t offset() const { return m_start + m_pos; }
    bool seek(std::uint64_t offset) {
        m_start = offset;
        m_pos = m_size = 0;
        return ::fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) == 0;
    }

  private:
    bool refill() {
        m_start += m_size;
        m_pos = 0;
        m_size = std::fread(m_buffer.data(), 1, m_buffer.size(), m_file);
        return m_size > 0;
    }

    std::FILE* m_file;
    std::vector<std::uint8_t> m_buffer;
    std::uint64_t m_start = 0; // file offset of m_buffer[0]
    std::size_t m_pos = 0;
    std::size_t m_size = 0;
};

// CorruptData with a reason when a w x h picture whose samples take `decoded` bytes cannot come
// from the `stored` bytes of its file: each stored byte gives at most perStoredByte bytes
// (uncompressed data 1, with room for a file cut short; run-length codes their longest run).
// Small pictures pass whatever they store: a lie that small costs nothing.
inline Status checkStoredBytes(std::uint32_t w, std::uint32_t h, std::uint64_t decoded,
                               std::uint64_t stored, std::uint64_t perStoredByte,
                               std::string& reason) {
    constexpr std::uint64_t kAlwaysPlausible = std::uint64_t{1} << 20;
    if (decoded <= kAlwaysPlausible || decoded / (stored + 1) < perStoredByte) return Status::Ok;
    reason = "a file of " + std::to_string(stored) + " bytes of data cannot hold the " +
             std::to_string(w) + " x " + std::to_string(h) + " pixels its header declares";
    return Status::CorruptData;
}

// Uncompressed samples: a file cut to a sixteenth of them is still read, less is refused.
constexpr std::uint64_t kUncompressedPerStoredByte = 16;

// The warning of a page whose last rows are missing: they are made up white, as a damaged TIFF
// page's are.
inline std::string lostRowsWarning(std::uint64_t lost, std::uint32_t height) {
    return std::to_string(lost) + " of " + std::to_string(height) +
           " rows could not be read and are white";
}

// decodeWhole of a page read from the file at path with decodeInto(in, fileSize, page, reason).
template <typename DecodeInto>
Status decodeFromFile(const std::string& path, PixelBuffer& out, std::string& reason,
                      DecodeInto decodeInto) {
    return decodeWhole(out, [&](PixelBuffer& page) {
        FilePtr file;
        std::uint64_t size = 0;
        if (Status s = openInput(path, file, reason, &size); s != Status::Ok) return s;
        ByteInput in(file.get());
        return decodeInto(in, size, page, reason);
    });
}

} // namespace imaging
