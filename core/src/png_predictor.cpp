#include "core/png_predictor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace core {

// A byte read as signed has the magnitude of the smaller of the byte and its negation, both
// read unsigned: on x86-64 sixteen bytes at a time, summed by the sum-of-differences
// instruction, several times faster than the compiler's own vector code for the loop below.
std::size_t signedSum(const unsigned char* f, std::size_t n) {
    std::size_t sum = 0, i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + i));
        total = _mm_add_epi64(total, _mm_sad_epu8(_mm_min_epu8(b, _mm_sub_epi8(zero, b)), zero));
    }
    sum = static_cast<std::size_t>(_mm_cvtsi128_si64(total)) +
          static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
#endif
    for (; i < n; ++i) {
        const int v = static_cast<signed char>(f[i]);
        sum += static_cast<std::size_t>(v < 0 ? -v : v);
    }
    return sum;
}

// Each filter is a loop of its own, which the compiler turns into vector code.
void filterRow(const unsigned char* c, const unsigned char* p, std::size_t n, std::size_t bpp,
               unsigned char* sub, unsigned char* up, unsigned char* avg, unsigned char* pae) {
    const unsigned char* left = c - bpp;
    const unsigned char* upLeft = p - bpp;
    for (std::size_t i = 0; i < n; ++i)
        sub[i] = static_cast<unsigned char>(c[i] - left[i]);
    for (std::size_t i = 0; i < n; ++i)
        up[i] = static_cast<unsigned char>(c[i] - p[i]);
    for (std::size_t i = 0; i < n; ++i)
        avg[i] = static_cast<unsigned char>(c[i] - ((left[i] + p[i]) >> 1));
    for (std::size_t i = 0; i < n; ++i) {
        const int a = left[i], b = p[i], cc = upLeft[i];
        const int pa = std::abs(b - cc), pb = std::abs(a - cc), pc = std::abs(a + b - 2 * cc);
        const int ab = pb < pa ? b : a;
        const int pab = pb < pa ? pb : pa;
        pae[i] = static_cast<unsigned char>(c[i] - (pc < pab ? cc : ab));
    }
}

void filterBest(const unsigned char* c, const unsigned char* p, std::size_t n, std::size_t bpp,
                unsigned char* cand, unsigned char* out) {
    filterRow(c, p, n, bpp, cand, cand + n, cand + 2 * n, cand + 3 * n);
    const unsigned char* best = c;
    std::size_t kind = 0, bestSum = signedSum(c, n);
    for (std::size_t k = 1; k < 5; ++k) {
        const std::size_t sum = signedSum(cand + (k - 1) * n, n);
        if (sum < bestSum) kind = k, bestSum = sum, best = cand + (k - 1) * n;
    }
    out[0] = static_cast<unsigned char>(kind);
    std::memcpy(out + 1, best, n);
}

// From the bottom up, so that every row is read before its place is written over.
void filterRowsInPlace(std::vector<unsigned char>& data, std::size_t n, std::size_t bpp) {
    const std::size_t rows = data.size() / n;
    std::vector<unsigned char> cur(n + bpp, 0), prev(n + bpp, 0), cand(4 * n);
    data.resize(rows * (n + 1));
    for (std::size_t y = rows; y-- > 0;) {
        std::memcpy(cur.data() + bpp, data.data() + y * n, n);
        if (y > 0)
            std::memcpy(prev.data() + bpp, data.data() + (y - 1) * n, n);
        else
            std::fill(prev.begin(), prev.end(), 0);
        filterBest(cur.data() + bpp, prev.data() + bpp, n, bpp, cand.data(),
                   data.data() + y * (n + 1));
    }
}

} // namespace core
