// Progress: how far a piece of work has come, told to whoever follows it, and whether it is to
// go on. The one shape every floor uses: the converter tells it the share of its pages written,
// the encoders the share of a page's rows, the routes map each onto its part of the whole. The
// follower answers false to stop the work; from then on the progress stays stopped, whichever
// thread asks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

namespace core {

// One report of a piece of work.
struct Step {
    double done = 0;         // the share of the whole work done, 0 to 1
    std::uint32_t page = 0;  // the page at hand, from 0
    std::uint32_t pages = 0; // pages in all; 0: the work is not counted in pages
    // The document is being put together from pages already drawn (a PDF after its pages).
    bool assembling = false;
};

class Progress {
  public:
    using Follower = std::function<bool(const Step&)>;

    // Followed by no one: never stops.
    Progress() = default;
    // Followed by `follower`, told a Step or, when it takes a double, the share done alone.
    template <class F, std::enable_if_t<std::is_invocable_r_v<bool, F&, const Step&> ||
                                            std::is_invocable_r_v<bool, F&, double>,
                                        int> = 0>
    Progress(F follower) // NOLINT(google-explicit-constructor): a callback is a progress
        : m_shared(std::make_shared<Shared>()) {
        if constexpr (std::is_invocable_r_v<bool, F&, const Step&>)
            m_shared->follower = std::move(follower);
        else
            m_shared->follower = [f = std::move(follower)](const Step& step) mutable {
                return static_cast<bool>(f(step.done));
            };
    }

    // True when someone follows the work.
    bool followed() const { return m_shared != nullptr && m_shared->follower != nullptr; }

    // Tells the follower that `share` (0 to 1) of this part of the work is done, with the
    // part's page; false when the work is to stop.
    bool at(double share) const {
        if (!followed()) return true;
        if (stopped()) return false;
        Step step{m_from + m_span * share, m_page, m_pages, m_assembling};
        if (!m_shared->follower(step)) m_shared->stopped.store(true, std::memory_order_relaxed);
        return !stopped();
    }
    // As at(), for row `row` of `rows`.
    bool atRow(std::uint64_t row, std::uint64_t rows) const {
        return at(rows == 0 ? 1.0 : static_cast<double>(row) / static_cast<double>(rows));
    }

    // The part of this work from `from` to from + span of it (shares of this part), reported
    // through the same follower and stopped with it.
    Progress part(double from, double span) const {
        Progress p = *this;
        p.m_from = m_from + m_span * from;
        p.m_span = m_span * span;
        return p;
    }
    // Page `page` of `pages` of this work: its share, with the page told to the follower.
    Progress page(std::uint32_t page, std::uint32_t pages) const {
        const double n = pages == 0 ? 1.0 : pages;
        Progress p = part(page / n, 1 / n);
        p.m_page = page;
        p.m_pages = pages;
        return p;
    }
    // This work, told as putting a document together.
    Progress assembling() const {
        Progress p = *this;
        p.m_assembling = true;
        return p;
    }

    // True once the follower has said stop (to any part of the work).
    bool stopped() const {
        return m_shared != nullptr && m_shared->stopped.load(std::memory_order_relaxed);
    }

  private:
    struct Shared {
        Follower follower;
        std::atomic<bool> stopped{false};
    };
    std::shared_ptr<Shared> m_shared;
    double m_from = 0, m_span = 1;
    std::uint32_t m_page = 0, m_pages = 0;
    bool m_assembling = false;
};

} // namespace core
