// The deflate engine: every way of deflating gives back the data through zlib's inflate, the
// streamed way hands on whole chunks, the trial's bands lie where each caller's settings put
// them, and the row filters are undone by PNG's own reconstruction.
#include "core/deflate.h"
#include "core/png_predictor.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <utility>
#include <vector>
#include <zlib.h>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes inflated(const unsigned char* data, std::size_t size) {
    Bytes out(1 << 16);
    z_stream zs{};
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    zs.next_in = const_cast<unsigned char*>(data);
    zs.avail_in = static_cast<uInt>(size);
    int rc = Z_OK;
    std::size_t done = 0;
    while (rc == Z_OK) {
        if (done == out.size()) out.resize(out.size() * 2);
        zs.next_out = out.data() + done;
        zs.avail_out = static_cast<uInt>(out.size() - done);
        rc = inflate(&zs, Z_NO_FLUSH);
        done = out.size() - zs.avail_out;
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(zs.avail_in, 0u) << "bytes after the end of the stream";
    inflateEnd(&zs);
    out.resize(done);
    return out;
}

// Rows of a smooth picture with some noise: what the filters and both coders are made for.
Bytes picture(std::size_t rowBytes, std::size_t rows, unsigned noise) {
    std::mt19937 random(7);
    Bytes b(rowBytes * rows);
    for (std::size_t y = 0; y < rows; ++y)
        for (std::size_t x = 0; x < rowBytes; ++x)
            b[y * rowBytes + x] =
                static_cast<unsigned char>(x / 3 + y * 2 + (noise ? random() % noise : 0));
    return b;
}

TEST(Deflate, EveryWayInflatesBack) {
    const Bytes data = picture(3 * 700, 300, 8); // 630 KB: several stream chunks
    const core::ZlibSettings plain{.level = 6, .memLevel = 8};
    const core::ZlibSettings runs{
        .level = 6, .memLevel = 9, .strategy = core::ZlibStrategy::runLengths};
    for (const core::ZlibSettings& s : {plain, runs}) {
        core::DeflatedBytes once;
        ASSERT_TRUE(core::deflateWithZlib(data.data(), data.size(), s, once));
        EXPECT_EQ(inflated(once.bytes.get(), once.size), data);

        // Streamed in uneven pieces, handed on in 64 KB chunks: all full but the last, and the
        // same bytes as one call.
        Bytes streamed;
        std::vector<std::size_t> chunks;
        core::ZlibStream z;
        ASSERT_TRUE(z.start(s, 1 << 16, [&](const unsigned char* p, std::size_t n) {
            streamed.insert(streamed.end(), p, p + n);
            chunks.push_back(n);
            return true;
        }));
        for (std::size_t at = 0; at < data.size(); at += 1001)
            ASSERT_TRUE(z.put(data.data() + at, std::min<std::size_t>(1001, data.size() - at)));
        ASSERT_TRUE(z.finish());
        ASSERT_GE(chunks.size(), 2u);
        for (std::size_t i = 0; i + 1 < chunks.size(); ++i)
            EXPECT_EQ(chunks[i], std::size_t{1} << 16);
        EXPECT_EQ(streamed, Bytes(once.bytes.get(), once.bytes.get() + once.size));
    }
    const core::WholeDeflater whole(4);
    EXPECT_EQ(whole.ready(), core::canDeflateWhole());
    core::DeflatedBytes packed;
    EXPECT_EQ(whole.deflate(data.data(), data.size(), packed), core::canDeflateWhole());
    if (whole.ready()) {
        EXPECT_EQ(inflated(packed.bytes.get(), packed.size), data);
    }
}

// One DeflatedBytes serves data after data, as a thread's pages reuse it: each smaller than
// the one before in the memory already held, a larger one in more; each inflates back whole.
TEST(Deflate, OneOutputServesDataAfterData) {
    const Bytes data = picture(3 * 700, 300, 8);
    const core::WholeDeflater whole(4);
    const core::ZlibSettings plain{.level = 6, .memLevel = 8};
    core::DeflatedBytes byLibdeflate, byZlib;
    for (const std::size_t size : {data.size() / 2, std::size_t{1000}, data.size()}) {
        const Bytes piece(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
        ASSERT_TRUE(core::deflateWithZlib(piece.data(), size, plain, byZlib));
        EXPECT_EQ(inflated(byZlib.bytes.get(), byZlib.size), piece) << size;
        if (!whole.ready()) continue;
        ASSERT_TRUE(whole.deflate(piece.data(), size, byLibdeflate));
        EXPECT_EQ(inflated(byLibdeflate.bytes.get(), byLibdeflate.size), piece) << size;
    }
}

TEST(Deflate, StreamStopsWhenItsSinkRefuses) {
    const Bytes data = picture(997, 400, 200); // noisy: output comes early
    core::ZlibStream z;
    int calls = 0;
    ASSERT_TRUE(z.start({.level = 1, .memLevel = 8}, 4096, [&](const unsigned char*, std::size_t) {
        ++calls;
        return false;
    }));
    EXPECT_FALSE(z.put(data.data(), data.size()));
    EXPECT_FALSE(z.put(data.data(), 10));
    EXPECT_FALSE(z.finish());
    EXPECT_EQ(calls, 1);
}

// Where the bands of each caller's trial lie: the PDF streams' spread over rows, each band at
// its share of the way; the PNG encoder's over bytes in equal steps. Moving a band changes
// which way a page is written.
TEST(DeflateTrial, BandsLieWhereTheSettingsPutThem) {
    struct Case {
        const char* name;
        core::DeflateTrial trial;
        std::size_t units;
        std::vector<std::size_t> firsts; // empty: not tried
        std::size_t band;
    } cases[] = {
        {"rows_proportional", {.minUnits = 2}, 1000, {0, 140, 281, 422, 562, 703, 844, 985}, 15},
        {"rows_too_few", {.minUnits = 2}, 1, {}, 0},
        {"two_rows_overlap", {.minUnits = 2}, 2, {0, 0, 0, 0, 0, 0, 0, 1}, 1},
        {"bytes_equal_steps",
         {.minBand = 4096,
          .maxBand = 128 << 10,
          .minUnits = 8 * 4096,
          .spread = core::BandSpread::equalSteps},
         40000,
         {0, 5129, 10258, 15387, 20516, 25645, 30774, 35903},
         4096},
        {"bytes_too_few", {.minBand = 4096, .minUnits = 8 * 4096}, 32767, {}, 0},
        {"bytes_band_at_most",
         {.minBand = 4096, .maxBand = 128 << 10, .spread = core::BandSpread::equalSteps},
         std::size_t{64} << 20,
         {},
         128 << 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::size_t, std::size_t>> seen;
        const core::TrialChoice choice =
            core::runTrial(c.units, c.trial, [&](int way, std::size_t first, std::size_t n) {
                if (way == 0) seen.emplace_back(first, n);
                return std::size_t{100};
            });
        if (c.band == 0) {
            EXPECT_EQ(choice, core::TrialChoice::notTried);
            continue;
        }
        EXPECT_EQ(choice, core::TrialChoice::first); // a tie goes to the first way
        ASSERT_EQ(seen.size(), 8u);
        // The last band ends the data, or in equal steps the rounding of the steps short of it.
        const std::size_t end = seen.back().first + seen.back().second;
        EXPECT_LE(end, c.units);
        EXPECT_LT(c.units - end, c.trial.spread == core::BandSpread::equalSteps ? 7u : 1u);
        for (std::size_t k = 0; k < seen.size(); ++k) {
            EXPECT_EQ(seen[k].second, c.band);
            if (!c.firsts.empty()) {
                EXPECT_EQ(seen[k].first, c.firsts[k]) << k;
            }
        }
    }
}

TEST(DeflateTrial, SecondWayWinsOnlyByItsMargin) {
    struct Case {
        unsigned margin;
        std::size_t first, second;
        core::TrialChoice want;
    } cases[] = {
        {0, 100, 99, core::TrialChoice::second}, {0, 100, 100, core::TrialChoice::first},
        {1, 100, 99, core::TrialChoice::first},  {1, 1000, 989, core::TrialChoice::second},
        {1, 100, 0, core::TrialChoice::failed},
    };
    for (const Case& c : cases) {
        const core::TrialChoice got = core::runTrial(
            1000, {.marginPercent = c.margin},
            [&](int way, std::size_t, std::size_t) { return way == 0 ? c.first : c.second; });
        EXPECT_EQ(got, c.want) << c.margin << " " << c.first << " " << c.second;
    }
}

// The same choice whether the bands are deflated at the data's own level or at a fast one of
// the trial's own.
TEST(DeflateTrial, PredictorsShrinkSmoothRowsNotNoise) {
    const Bytes smooth = picture(3 * 300, 200, 2);
    Bytes noise(smooth.size());
    std::mt19937 random(3);
    for (unsigned char& b : noise)
        b = static_cast<unsigned char>(random());
    for (const int trialLevel : {0, 1}) {
        const core::DeflateSettings settings{
            .wholeLimit = 1 << 20,
            .wholeLevel = 4,
            .streamed = {.level = 6, .memLevel = 8},
            .streamChunk = 1 << 17,
            .trial = {.minUnits = 2, .marginPercent = 1, .level = trialLevel}};
        EXPECT_TRUE(core::predictorsShrink(smooth.data(), smooth.size(), 900, 3, settings))
            << trialLevel;
        EXPECT_FALSE(core::predictorsShrink(noise.data(), noise.size(), 900, 3, settings))
            << trialLevel;
        EXPECT_FALSE(core::predictorsShrink(smooth.data(), 900, 900, 3, settings)); // one row
    }
}

// PNG's reconstruction of filtered rows (the decoder's side), written from the format.
Bytes unfiltered(const Bytes& f, std::size_t n, std::size_t bpp) {
    const std::size_t rows = f.size() / (n + 1);
    Bytes out(rows * n);
    for (std::size_t y = 0; y < rows; ++y) {
        const unsigned char* in = &f[y * (n + 1)];
        unsigned char* row = &out[y * n];
        const unsigned char* up = y > 0 ? &out[(y - 1) * n] : nullptr;
        for (std::size_t x = 0; x < n; ++x) {
            const int a = x >= bpp ? row[x - bpp] : 0, b = up ? up[x] : 0,
                      c = up && x >= bpp ? up[x - bpp] : 0;
            int predicted = 0;
            switch (in[0]) {
            case 1:
                predicted = a;
                break;
            case 2:
                predicted = b;
                break;
            case 3:
                predicted = (a + b) / 2;
                break;
            case 4: {
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b),
                          pc = std::abs(p - c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                break;
            }
            default:
                break;
            }
            row[x] = static_cast<unsigned char>(in[1 + x] + predicted);
        }
    }
    return out;
}

TEST(RowFilters, InPlaceAndRowByRowAgreeAndUndo) {
    for (const std::size_t bpp : {1, 3, 4}) {
        SCOPED_TRACE(bpp);
        const std::size_t n = 61 * bpp;
        Bytes rows = picture(n, 50, 40);
        Bytes byRow;
        core::RowFilter filter(n, bpp);
        for (std::size_t y = 0; y < 50; ++y) {
            std::copy_n(&rows[y * n], n, filter.current());
            const unsigned char* f = filter.filter();
            byRow.insert(byRow.end(), f, f + n + 1);
        }
        Bytes inPlace = rows;
        core::filterRowsInPlace(inPlace, n, bpp);
        EXPECT_EQ(inPlace, byRow);
        EXPECT_EQ(unfiltered(byRow, n, bpp), rows);
        bool several = false; // the picture uses more than one filter
        for (std::size_t y = 1; y < 50; ++y)
            several |= byRow[y * (n + 1)] != byRow[0];
        EXPECT_TRUE(several);
    }
}

// The heuristic's measure of a row: the bytes read as signed values, their magnitudes summed,
// at every length about the vector code's sixteen bytes and over every byte value (-128 the
// largest magnitude, 0x80).
TEST(RowFilters, SignedSumReadsBytesAsSigned) {
    Bytes bytes(600);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + i / 256);
    for (const std::size_t n : {0, 1, 15, 16, 17, 31, 33, 256, 600}) {
        std::size_t want = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const int v = bytes[i] < 128 ? bytes[i] : bytes[i] - 256;
            want += static_cast<std::size_t>(v < 0 ? -v : v);
        }
        EXPECT_EQ(core::signedSum(bytes.data(), n), want) << n;
    }
    const Bytes extremes(48, 0x80);
    EXPECT_EQ(core::signedSum(extremes.data(), extremes.size()), 48u * 128u);
}

} // namespace
