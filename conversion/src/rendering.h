// What the routes share: drawing a source page onto a fresh page of the size it is written at,
// its resolution, and one thread that draws the next page while the current one is written.
#pragma once

#include "conversion/conversion.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace conversion {

// The colour transparency is composited over: the chosen background, in grey on grey output.
std::uint32_t backgroundOf(const ConversionOptions& options);

// The source's active page as it is written at w x h: its description, with its own resolution
// scaled when it is drawn at another size so that it keeps its physical size, or the options'
// where it states none.
core::PageDescription writtenPage(imaging::Image& source, std::uint32_t w, std::uint32_t h,
                                  const ConversionOptions& options);

// Selects page `index` of the source and gives the size it is drawn at, its own; false with
// message set when it cannot be read or has no usable size.
bool selectPage(imaging::Image& source, std::uint32_t index, std::uint32_t& w, std::uint32_t& h,
                std::string& message);

struct RenderedPage {
    std::unique_ptr<imaging::Bitmap> page;
    std::unique_ptr<imaging::Bitmap> mono; // the 1-bit page, for the bilevel compressions
    imaging::Bitmap& saved() { return mono ? *mono : *page; }
};

// True when the source's active page keeps its colour profile, its pixels as they are, in the
// plan's output; false when they are to be turned to sRGB first: the output cannot carry the
// profile, or the grey pass or the 1-bit threshold is to work on what the picture looks like.
bool keepsProfile(imaging::Image& source, const ConversionPlan& plan,
                  const ConversionOptions& options);

// Draws the source's active page onto a fresh 32-bit page of w x h, turns it to sRGB unless it
// keeps its profile, applies the grey pass and, when asked, makes the 1-bit page. A page that
// cannot be drawn fails the conversion: saving a blank page in its place would lose it
// silently.
bool renderPage(imaging::Image& source, std::uint32_t w, std::uint32_t h,
                const ConversionOptions& options, bool makeMono, bool keepProfile,
                RenderedPage& out, std::string& message);

// One worker thread that runs one job at a time ahead of its caller, reused for every job; a
// job runs on the caller's thread when no thread can be had.
template <class Result>
class PageAhead {
  public:
    PageAhead() {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    ~PageAhead() {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    PageAhead(const PageAhead&) = delete;
    PageAhead& operator=(const PageAhead&) = delete;

    void start(std::function<Result()> job) {
        if (!m_thread.joinable()) {
            m_result = job();
            m_ready = true;
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_job = std::move(job);
            m_ready = false;
        }
        m_changed.notify_all();
    }
    // Waits for the job started last, if any, to finish.
    void wait() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_job; });
    }
    // The result of the job started last.
    Result take() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_ready; });
        m_ready = false;
        return std::move(m_result);
    }

  private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_quit || m_job; });
            if (!m_job) return;
            std::function<Result()> job = m_job;
            lock.unlock();
            Result result = job();
            lock.lock();
            m_result = std::move(result);
            m_ready = true;
            m_job = nullptr;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<Result()> m_job;
    Result m_result{};
    bool m_ready = false;
    bool m_quit = false;
    std::thread m_thread;
};

} // namespace conversion
