/*
 * Keeps one table of offsets that both hands out object numbers and records what was written.
 * Reserving appends a slot holding kUnwritten, and the new table size is the object's number.
 * begin() replaces that marker with the output position, and writeCrossReference() prints the
 * slots in order once no marker is left.
 */
#include "object_allocator.h"

#include "pdf_text.h"

#include <stdexcept>

namespace tiff_to_pdf {

ObjectRef ObjectAllocator::reserve() {
    m_offsets.push_back(kUnwritten);
    return ObjectRef{count()};
}

ObjectRef ObjectAllocator::reserveShared(const std::string& key) {
    const auto [it, added] = m_shared.try_emplace(key);
    // A new key gets an empty handle first, so it must be filled here before it is returned.
    if (added) it->second = reserve();
    return it->second;
}

void ObjectAllocator::begin(PdfOutput& out, ObjectRef ref) {
    if (!ref || ref.number > count())
        throw std::logic_error(
            format("object %lu was never reserved", static_cast<unsigned long>(ref.number)));
    uint64_t& offset = m_offsets[ref.number - 1];
    if (offset != kUnwritten)
        throw std::logic_error(
            format("object %lu is written twice", static_cast<unsigned long>(ref.number)));
    // Taken before the header is written, so the offset points at the object number's first digit.
    offset = out.position();
    out.write(format("%lu 0 obj\r", static_cast<unsigned long>(ref.number)));
}

bool ObjectAllocator::written(ObjectRef ref) const {
    return ref && ref.number <= count() && m_offsets[ref.number - 1] != kUnwritten;
}

ObjectRef ObjectAllocator::firstUnwritten() const {
    for (size_t i = 0; i < m_offsets.size(); ++i)
        if (m_offsets[i] == kUnwritten) return ObjectRef{static_cast<uint32_t>(i + 1)};
    return {};
}

void ObjectAllocator::writeCrossReference(PdfOutput& out) const {
    if (const ObjectRef missing = firstUnwritten())
        throw std::logic_error(format("object %lu was reserved but never written",
                                      static_cast<unsigned long>(missing.number)));
    out.write("xref\r");
    // One more than count() because entry 0 heads the free list: three objects give "0 4".
    out.write(format("0 %lu\r", static_cast<unsigned long>(count()) + 1));
    out.write("0000000000 65535 f \r");
    for (const uint64_t offset : m_offsets)
        out.write(format("%010llu 00000 n \r", static_cast<unsigned long long>(offset)));
}

} // namespace tiff_to_pdf
