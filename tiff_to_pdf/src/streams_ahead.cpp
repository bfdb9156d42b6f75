/*
 * Runs one page per slot on std::async threads and hands each result back by page number. start()
 * fills idle slots, holds() tells whether a page is running or ready, and take() waits for it and
 * frees the slot. Tasks share the converter and path, while reader and buffers belong to the slot.
 */
#include "streams_ahead.h"

#include "c_tiff_to_pdf.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace tiff_to_pdf {

namespace {
// Pages in flight cost memory for each helper: four are enough to fill the cores that matter.
constexpr unsigned kMaxHelpers = 3;
} // namespace

unsigned helperCount(unsigned threads) {
    // hardware_concurrency() may return 0; the floor of 1 keeps threads - 1 from wrapping. 8
    // threads give 3 helpers, 1 gives none.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    return std::min(threads - 1, kMaxHelpers);
}

StreamsAhead::StreamsAhead(const CTiffToPdf& converter, std::string tiffPath, unsigned helpers)
    : m_converter(converter), m_path(std::move(tiffPath)) {
    for (unsigned i = 0; i < helpers; ++i)
        m_slots.push_back(std::make_unique<Slot>());
}

StreamsAhead::~StreamsAhead() {
    // A running task refers to its slot and this object, so it must end first.
    for (auto& slot : m_slots)
        if (slot->result.valid()) slot->result.wait();
}

void StreamsAhead::start(int first, int end) {
    for (size_t i = 0; i < m_slots.size() && first + static_cast<int>(i) < end; ++i) {
        Slot& slot = *m_slots[i];
        if (slot.result.valid()) continue;
        slot.page = first + static_cast<int>(i);
        try {
            slot.result = std::async(std::launch::async, [this, &slot] {
                PreparedStream prepared;
                prepared.page = slot.page;
                try {
                    if (!slot.opened) {
                        // Set before the open, so that a failed open is not repeated for the
                        // slot's later pages.
                        slot.opened = true;
                        if (!slot.reader.open(m_path)) return prepared;
                    }
                    if (slot.reader.m_tif == nullptr) return prepared;
                    m_converter.prepareStream(slot.reader, prepared, slot.buffers);
                } catch (...) {
                    prepared.usable = false; // the page is written afresh
                }
                return prepared;
            });
        } catch (const std::system_error&) {
            slot.page = -1; // no thread to be had: the page is written on the caller's
        }
    }
}

bool StreamsAhead::holds(int page) const {
    return std::any_of(m_slots.begin(), m_slots.end(), [page](const auto& slot) {
        return slot->page == page && slot->result.valid();
    });
}

PreparedStream StreamsAhead::take(int page) {
    for (auto& slot : m_slots) {
        if (slot->page != page || !slot->result.valid()) continue;
        slot->page = -1;
        // get() leaves the future invalid, which makes the slot idle for the next start().
        return slot->result.get();
    }
    return {};
}

} // namespace tiff_to_pdf
