// The codec's hand-vectorised kernels that have no test file of their own,
// each against its plain version: the resampler's horizontal and vertical
// passes, the block coder's row kernels, the quantiser's row and the line
// store's per-line steps. (The transforms, the sample
// conversions and the block statistics have theirs: codec_dwt_test,
// codec_samples_test, codec_block_stats_test, all in this program.)
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/resample.h"
#include "enc/line_store.h"
#include "enc/quantise.h"
#include "format/block_rows.h"

namespace {

// The unrolled horizontal pass gives what the plain loop gives, for every
// tap count it has a version for and those it has not (with a bias added).
TEST(Resample, RowMatchesReference) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const uint32_t srcW = 200, outW = 37;
    std::vector<float> src(srcW);
    for (auto &x : src) x = d(rng) * 255.0f;
    for (uint32_t taps : {1u, 2u, 3u, 4u, 7u, 8u, 12u, 16u, 19u}) {
        std::vector<uint32_t> start(outW);
        std::vector<float> w(size_t(outW) * taps);
        for (uint32_t i = 0; i < outW; ++i) start[i] = (i * 5) % (srcW - taps);
        for (auto &x : w) x = d(rng);
        std::vector<float> fast(outW), ref(outW);
        ecw::resampleRow(src.data(), start.data(), w.data(), taps, 0.5f, fast.data(), outW);
        ecw::resampleRowReference(src.data(), start.data(), w.data(), taps, 0.5f, ref.data(), outW);
        // Up to 19 products of magnitude up to 255: the order of the
        // additions moves the last few bits only.
        for (uint32_t i = 0; i < outW; ++i) EXPECT_NEAR(fast[i], ref[i], 1e-3) << taps << " taps, pixel " << i;
        // Each output is the same bits whether it is computed in a group of
        // four or alone (a view's pixels do not depend on their column).
        for (uint32_t i = 0; i < outW; ++i) {
            float one = 0;
            ecw::resampleRow(src.data(), start.data() + i, w.data() + size_t(i) * taps, taps, 0.5f, &one, 1);
            EXPECT_EQ(one, fast[i]) << taps << " taps, pixel " << i;
        }
    }
}

// The vertical pass adds up to four rows per pass over its output, with the
// plain loop's operations in the plain loop's order: the same bits, for every
// row count (chunks of four and the rest), at the start of a sum and on top
// of one, over every width up to 70 (with and without a tail past the last group of four).
TEST(Resample, AccumulateRowsMatchesReference) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const uint32_t maxRows = 11, maxWidth = 70;
    std::vector<std::vector<float>> rows(maxRows, std::vector<float>(maxWidth));
    for (auto &r : rows)
        for (auto &x : r) x = d(rng) * 255.0f;
    std::vector<const float *> ptrs;
    for (const auto &r : rows) ptrs.push_back(r.data());
    std::vector<float> w(maxRows);
    for (auto &x : w) x = d(rng);
    std::vector<float> start(maxWidth);
    for (auto &x : start) x = d(rng) * 100.0f;
    for (uint32_t n = 1; n <= maxRows; ++n)
        for (bool first : {true, false})
            for (uint32_t width = 1; width <= maxWidth; ++width) {
                std::vector<float> fast(start), ref(start);
                ecw::accumulateRows(ptrs.data(), w.data(), n, first, fast.data(), width);
                ecw::accumulateRowsReference(ptrs.data(), w.data(), n, first, ref.data(), width);
                EXPECT_EQ(fast, ref) << n << " rows, first " << first << ", width " << width;
            }
}

// The SSE2 row kernels against their plain versions: every width up to a
// few vectors and the widest block, random and sparse contents, nothing
// written past the row.
TEST(BlockCoder, RowKernelsMatchPlainVersions) {
    std::mt19937 rng(11);
    std::vector<uint32_t> widths;
    for (uint32_t w = 1; w <= 70; ++w) widths.push_back(w);
    widths.push_back(4096);
    widths.push_back(5003);
    for (uint32_t cols : widths) {
        SCOPED_TRACE(cols);
        for (int fill = 0; fill < 3; ++fill) {
            std::vector<int32_t> row(cols);
            for (auto &v : row) {
                const uint32_t r = uint32_t(rng());
                v = fill == 0 ? int32_t(r) : (fill == 1 ? (r % 5 == 0 ? int32_t(r % 7) - 3 : 0) : (r & 1 ? INT32_MIN : 0));
            }
            std::vector<uint8_t> nz(cols + 16, 0xA5), nzRef(cols + 16, 0xA5);
            ecw::markNonzero(row.data(), cols, nz.data());
            ecw::ref::markNonzero(row.data(), cols, nzRef.data());
            ASSERT_EQ(nz, nzRef);
            for (uint32_t x = 0; x < cols; ++x) ASSERT_EQ(nz[x], row[x] != 0 ? 1 : 0);

            // Context samples use all eight bits; the weight only the low three.
            std::vector<uint8_t> prev(cols + 2);
            for (auto &v : prev) v = uint8_t(fill == 1 ? rng() % 16 : rng() & 0xFF);
            std::vector<uint8_t> above(cols + 16, 0xA5), aboveRef(cols + 16, 0xA5);
            ecw::aboveWeights(prev.data() + 1, cols, above.data());
            ecw::ref::aboveWeights(prev.data() + 1, cols, aboveRef.data());
            ASSERT_EQ(above, aboveRef);
            for (uint32_t x = 0; x < cols; ++x)
                ASSERT_EQ(above[x], 2 * (prev[x + 1] & 7) + (prev[x] & 7) + (prev[x + 2] & 7));

            // The contextual coder's parts: the row two up as well.
            std::vector<uint8_t> prev2(cols + 1);
            for (auto &v : prev2) v = uint8_t(fill == 1 ? rng() % 16 : rng() & 0xFF);
            std::vector<uint8_t> parts(cols + 16, 0xA5), partsRef(cols + 16, 0xA5), both(cols + 16, 0xA5);
            ecw::aboveWeightsAndParts(prev.data() + 1, prev2.data(), cols, both.data(), parts.data());
            ecw::ref::aboveParts(prev.data() + 1, prev2.data(), cols, partsRef.data());
            ASSERT_EQ(parts, partsRef);
            ASSERT_EQ(both, aboveRef);
            for (uint32_t x = 0; x < cols; ++x) {
                const int n = prev[x + 1] & 7, nw = prev[x] & 7, ne = prev[x + 2] & 7, r = nw + ne + (prev2[x] & 7);
                const int rest = r == 0 ? 0 : (r == 1 ? 1 : (r <= 3 ? 2 : (r <= 6 ? 3 : 4)));
                ASSERT_EQ(parts[x], 5 * std::min(n, 2) + rest) << x;
            }
        }
    }
}

// The quantiser's row: indices, capped magnitudes and movable flags as the
// plain loop gives them, for widths around the vector's sixteen, values of
// both signs around the rounding and the movable threshold, signed zeros,
// and magnitudes past the cap.
TEST(Quantiser, RowKernelMatchesPlainVersion) {
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> small(-3.0f, 3.0f), large(-5000.0f, 5000.0f);
    for (uint32_t cols : {1u, 15u, 16u, 17u, 33u, 64u, 1001u}) {
        SCOPED_TRACE(cols);
        std::vector<float> v(cols);
        for (uint32_t x = 0; x < cols; ++x) {
            switch (x % 4) {
            case 0: v[x] = small(rng); break;
            case 1: v[x] = large(rng); break;
            case 2: v[x] = (x & 8) ? -0.0f : 0.0f; break;
            default: v[x] = float(int(x % 9) - 4) * 0.5f + ((x & 16) ? 0.2f : -0.2f); break;
            }
        }
        const float inv = 1.0f / 0.75f;
        std::vector<int32_t> q(cols, 77), qRef(cols, 77);
        std::vector<uint8_t> mag(cols, 0xA5), magRef(cols, 0xA5), up(cols, 0xA5), upRef(cols, 0xA5);
        ecw::quantiseRow(v.data(), cols, inv, q.data(), mag.data(), up.data());
        ecw::ref::quantiseRow(v.data(), cols, inv, qRef.data(), magRef.data(), upRef.data());
        ASSERT_EQ(q, qRef);
        ASSERT_EQ(mag, magRef);
        ASSERT_EQ(up, upRef);
        for (uint32_t x = 0; x < cols; ++x) {
            const float a = std::fabs(v[x]) * inv;
            ASSERT_EQ(std::abs(q[x]), int32_t(a + ecw::kQuantRounding)) << x;
            if (q[x]) {
                ASSERT_EQ(q[x] < 0, v[x] < 0) << x;
            }
            ASSERT_EQ(mag[x], std::min(std::abs(q[x]), 7)) << x;
            ASSERT_EQ(up[x], a >= ecw::kUpFrom ? 1 : 0) << x;
        }
    }
}

// The line store's steps give what their plain loops give, at every length
// around the eight-sample steps: the samples taken from floats off the grid
// (NaN, below 0, above 255, halves), the colour transform both ways, the
// residuals of lines over the whole range of colour differences.
TEST(LineStore, StepsMatchPlainVersions) {
    namespace ls = ecw::linestore;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> sample(0, 255), diff(-255, 255);
    for (uint32_t n = 0; n <= 35; ++n) {
        SCOPED_TRACE(n);
        std::vector<float> in(n);
        const float odd[] = {NAN, -3.0f, 255.6f, 300.0f, 12.5f, 12.49f, 0.5f, -0.0f};
        for (uint32_t x = 0; x < n; ++x) in[x] = x % 3 == 0 ? odd[x % 8] : float(sample(rng)) + 0.25f;
        std::vector<int16_t> a(n), b(n);
        ls::takeSamples(in.data(), a.data(), n);
        ls::ref::takeSamples(in.data(), b.data(), n);
        EXPECT_EQ(a, b);
        std::vector<int16_t> r(n), g(n), bl(n);
        for (uint32_t x = 0; x < n; ++x) {
            r[x] = int16_t(sample(rng));
            g[x] = int16_t(sample(rng));
            bl[x] = int16_t(sample(rng));
        }
        std::vector<int16_t> r2 = r, g2 = g, b2 = bl;
        ls::forwardRct(r.data(), g.data(), bl.data(), n);
        ls::ref::forwardRct(r2.data(), g2.data(), b2.data(), n);
        EXPECT_EQ(r, r2);
        EXPECT_EQ(g, g2);
        EXPECT_EQ(bl, b2);
        std::vector<float> fr(n), fg(n), fb(n), fr2(n), fg2(n), fb2(n);
        ls::inverseRct(r.data(), g.data(), bl.data(), fr.data(), fg.data(), fb.data(), n);
        ls::ref::inverseRct(r.data(), g.data(), bl.data(), fr2.data(), fg2.data(), fb2.data(), n);
        EXPECT_EQ(fr, fr2);
        EXPECT_EQ(fg, fg2);
        EXPECT_EQ(fb, fb2);
        // Colour differences: a line and the one above, each with a sample
        // to the left.
        std::vector<int16_t> cur(n + 1), prev(n + 1);
        for (auto *v : {&cur, &prev})
            for (int16_t &s : *v) s = int16_t(diff(rng));
        std::vector<uint16_t> u(n), u2(n);
        ls::residuals(cur.data() + 1, prev.data() + 1, u.data(), n);
        ls::ref::residuals(cur.data() + 1, prev.data() + 1, u2.data(), n);
        EXPECT_EQ(u, u2);
        std::vector<float> f(n), f2(n);
        ls::toFloats(cur.data(), f.data(), n);
        ls::ref::toFloats(cur.data(), f2.data(), n);
        EXPECT_EQ(f, f2);
    }
}

}  // namespace
