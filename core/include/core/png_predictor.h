// PNG row filters (predictors), as both PNG files and PDF Flate streams with /Predictor 15
// store them: each row is written as a filter byte and the row's bytes predicted by that
// filter, the filter chosen per row by libpng's heuristic (smallest sum of the bytes read as
// signed values).
//
// The filters are built at -O3 (core/CMakeLists.txt), where they become vector code: four times
// faster than at the -O2 of a RelWithDebInfo build.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace core {

// Sum of the bytes of a filtered row read as signed values.
std::size_t signedSum(const unsigned char* f, std::size_t n);

// The four predicting filters of one row. c and p point at the current and previous rows,
// each preceded by bpp zero bytes, so the left neighbours of the first pixel read as 0.
void filterRow(const unsigned char* c, const unsigned char* p, std::size_t n, std::size_t bpp,
               unsigned char* sub, unsigned char* up, unsigned char* avg, unsigned char* pae);

// Row c (previous row p; both preceded by bpp zero bytes) filtered with the filter libpng's
// heuristic picks: the filter byte and n bytes into out. cand holds 4 n bytes of scratch.
void filterBest(const unsigned char* c, const unsigned char* p, std::size_t n, std::size_t bpp,
                unsigned char* cand, unsigned char* out);

// Rewrites data, whole raw rows of n bytes (bpp a pixel), as filtered rows of n + 1 bytes, in
// place: the vector grows by a byte a row. Throws std::bad_alloc, with data unchanged, when
// memory is short.
void filterRowsInPlace(std::vector<unsigned char>& data, std::size_t n, std::size_t bpp);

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
