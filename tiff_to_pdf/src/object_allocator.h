// ObjectAllocator: the numbers of one PDF's objects and where each was written. A number is
// reserved through a handle when its object is planned, so that objects written before it can
// refer to it; the object's offset is recorded when it is written, and the cross-reference
// table is made from those offsets. Numbers are handed out from 1 in the order they are
// reserved, whatever the order the objects are written in.
#pragma once

#include "pdf_output.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tiff_to_pdf {

// A reserved object. The default handle names no object.
struct ObjectRef {
    uint32_t number = 0;

    explicit operator bool() const { return number != 0; }
    friend bool operator==(ObjectRef, ObjectRef) = default;
};

class ObjectAllocator {
  public:
    // Room for `count` objects in all, so that reserving them does not grow the table.
    void expect(size_t count) { m_offsets.reserve(count); }

    // The next number.
    ObjectRef reserve();
    // One object for everything that asks with the same key (the object's own bytes, or a name
    // the caller gives it): the first call reserves it, later calls get the same handle.
    ObjectRef reserveShared(const std::string& key);

    // Starts writing `ref`: records its offset and writes its "n 0 obj" line. Throws
    // std::logic_error when `ref` was not reserved here or was written already: either would
    // leave the cross-reference table pointing at the wrong bytes.
    void begin(PdfOutput& out, ObjectRef ref);

    bool written(ObjectRef ref) const;
    // The lowest reserved number not yet written, or none.
    ObjectRef firstUnwritten() const;
    // Objects reserved so far.
    uint32_t count() const { return static_cast<uint32_t>(m_offsets.size()); }

    // Writes the cross-reference table, from "xref" to its last entry. Every reserved object
    // must have been written (see firstUnwritten()): throws std::logic_error otherwise, before
    // writing anything.
    void writeCrossReference(PdfOutput& out) const;

  private:
    static constexpr uint64_t kUnwritten = UINT64_MAX;
    std::vector<uint64_t> m_offsets; // by number - 1
    std::unordered_map<std::string, ObjectRef> m_shared;
};

} // namespace tiff_to_pdf
