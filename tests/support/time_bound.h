// Wall-clock bounds for tests that check work ends rather than hangs or crawls (a lying header
// refused at once, a page count without decoding). They are generous: a test shares the
// machine with whatever else runs, and the sanitizers slow everything down. How fast the work
// is belongs to bench/.
#pragma once

#include <chrono>

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
inline constexpr int kSanitizerSlowdown = 5;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// The longest a step may take whose worst case in a normal build is worst: ten times that,
// and five times more under the sanitizers.
constexpr std::chrono::milliseconds timeBound(std::chrono::milliseconds worst) {
    return worst * 10 * kSanitizerSlowdown;
}

} // namespace test_support
