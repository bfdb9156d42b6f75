// PNG row filters (predictors), as both PNG files and PDF Flate streams with /Predictor 15
// store them: each row is written as a filter byte and the row's bytes predicted by that
// filter, the filter chosen per row by libpng's heuristic (smallest sum of the bytes read as
// signed values).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace core {

// Sum of the bytes of a filtered row read as signed values.
inline std::size_t signedSum(const unsigned char* f, std::size_t n) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int v = static_cast<signed char>(f[i]);
        sum += static_cast<std::size_t>(v < 0 ? -v : v);
    }
    return sum;
}

// The four predicting filters of one row. c and p point at the current and previous rows,
// each preceded by bpp zero bytes, so the left neighbours of the first pixel read as 0. Each
// filter is a loop of its own, which the compiler turns into vector code.
inline void filterRow(const unsigned char* c, const unsigned char* p, std::size_t n,
                      std::size_t bpp, unsigned char* sub, unsigned char* up, unsigned char* avg,
                      unsigned char* pae) {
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

// Row c (previous row p; both preceded by bpp zero bytes) filtered with the filter libpng's
// heuristic picks: the filter byte and n bytes into out. cand holds 4 n bytes of scratch.
inline void filterBest(const unsigned char* c, const unsigned char* p, std::size_t n,
                       std::size_t bpp, unsigned char* cand, unsigned char* out) {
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

// Filters rows of n bytes, bpp bytes a pixel, one at a time, from the top. The caller copies
// each row into current() (the previous row stays in place), then takes the filtered row,
// n + 1 bytes, from filter().
class RowFilter {
  public:
    RowFilter(std::size_t n, std::size_t bpp)
        : m_n(n), m_bpp(bpp), m_rows(2 * (n + bpp), 0), m_cand(4 * n), m_out(n + 1) {
        m_prev = m_rows.data() + bpp;
        m_cur = m_rows.data() + n + 2 * bpp;
    }

    unsigned char* current() { return m_cur; }
    // The current row filtered; the current row then becomes the previous one.
    const unsigned char* filter() {
        filterBest(m_cur, m_prev, m_n, m_bpp, m_cand.data(), m_out.data());
        std::swap(m_prev, m_cur);
        return m_out.data();
    }

  private:
    std::size_t m_n, m_bpp;
    std::vector<unsigned char> m_rows; // two rows, each with bpp zero bytes in front
    std::vector<unsigned char> m_cand;
    std::vector<unsigned char> m_out;
    unsigned char* m_prev;
    unsigned char* m_cur;
};

} // namespace core
