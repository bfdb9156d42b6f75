#include "core/temporary_paths.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace core {

namespace {

enum : int { kFree = 0, kFilling = 1, kFile = 2, kDirectory = 3 };

struct Slot {
    std::atomic<int> state{kFree};
    char path[4096];
};

constexpr int kSlots = 64;
Slot g_slots[kSlots];

// Only unlink, rmdir, signal and raise: all safe in a signal handler.
void onStop(int sig) {
    for (int pass : {kFile, kDirectory})
        for (Slot& s : g_slots)
            if (s.state.load() == pass) pass == kFile ? ::unlink(s.path) : ::rmdir(s.path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

TemporaryPath::TemporaryPath(const std::string& path, bool directory) noexcept {
    if (path.size() >= sizeof(Slot::path)) return;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!g_slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
        std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
        g_slots[i].state.store(directory ? kDirectory : kFile);
        m_slot = i;
        return;
    }
}

TemporaryPath& TemporaryPath::operator=(TemporaryPath&& other) noexcept {
    if (this != &other) {
        release();
        m_slot = other.m_slot;
        other.m_slot = -1;
    }
    return *this;
}

void TemporaryPath::release() noexcept {
    if (m_slot >= 0) g_slots[m_slot].state.store(kFree);
    m_slot = -1;
}

void removeTemporariesOnStop() {
    // A signal the process was started to ignore (nohup, a background job of a script) stays
    // ignored.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (std::signal(sig, onStop) == SIG_IGN) std::signal(sig, SIG_IGN);
}

} // namespace core
