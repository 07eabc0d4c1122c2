// The encoder's statistics kernels (enc/block_stats.h) against their plain
// reference versions: cells over magnitudes at and around every clamp edge
// and bin edge, for every row length the vector loop splits into body and
// tail; the fold of sub-bin counts into bins; the rate model's log2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "enc/block_stats.h"

namespace {

// Magnitudes a block can give, and the ones at the ends of the clamped
// ranges: zero, subnormals, each bin edge from below the first to above the
// last with its neighbouring floats, huge values and infinity.
std::vector<float> magnitudes() {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> v = {0.0f, 1e-40f, std::numeric_limits<float>::min(), 1e-30f, 1e30f,
                            std::numeric_limits<float>::max(), inf};
    for (int e = ecw::kStatMinExp - 3; e <= ecw::kStatMinExp + ecw::kStatOctaves + 2; ++e)
        for (int m = 0; m < 8; m += 3) {
            const float x = std::ldexp(1.0f + float(m) / 8.0f, e);
            v.push_back(x);
            v.push_back(std::nextafter(x, 0.0f));
            v.push_back(std::nextafter(x, inf));
        }
    return v;
}

// Row lengths: every one up to 70 (vector bodies and every tail), then a
// long one.
const std::vector<uint32_t> kLengths = [] {
    std::vector<uint32_t> v;
    for (uint32_t n = 1; n <= 70; ++n) v.push_back(n);
    v.push_back(300);
    return v;
}();

TEST(BlockStats, CellsMatchReference) {
    const std::vector<float> v = magnitudes();
    // Rows over the list at several shifts, so that each value meets many
    // neighbourhoods (zero ones, huge ones); a zero on either side, as the
    // encoder keeps them.
    for (size_t shift : {size_t(0), size_t(1), size_t(5), size_t(17), size_t(40)})
        for (uint32_t n : kLengths) {
            std::vector<float> cur(n + 2, 0.0f), prev(n + 2, 0.0f);
            for (uint32_t x = 0; x < n; ++x) {
                cur[x + 1] = v[(x * 7 + shift) % v.size()];
                prev[x + 1] = shift == 0 ? 0.0f : v[(x * 3 + shift * 11) % v.size()];
            }
            std::vector<int32_t> got(n, -1), want(n, -1);
            const float peak = ecw::statCells(cur.data() + 1, prev.data() + 1, got.data(), n);
            const float wantPeak = ecw::ref::statCells(cur.data() + 1, prev.data() + 1, want.data(), n);
            ASSERT_EQ(peak, wantPeak) << "shift " << shift << ", " << n << " values";
            ASSERT_EQ(got, want) << "shift " << shift << ", " << n << " values";
            for (int32_t c : got) {
                ASSERT_GE(c, 0);
                ASSERT_LT(c % ecw::kCellStride, ecw::kSubBins);
                ASSERT_LT(c / ecw::kCellStride, ecw::kCtxClasses);
            }
        }
    // What the reference means, at the points the model relies on: values
    // below the first bin share it, 1.0 starts its octave's first bin, a
    // quiet neighbourhood is class 0, values beyond the range take the last
    // bin and class.
    const float row[] = {0.0f, 1e-20f, 1.0f, 1.1f, 1e30f, 0.0f};
    const float zeros[6] = {};
    int32_t cell[4];
    EXPECT_EQ(ecw::ref::statCells(row + 1, zeros + 1, cell, 4), 1e30f);
    const int32_t one = (0 - ecw::kStatMinExp) * 64;  // sub-bin of 1.0
    EXPECT_EQ(cell[0], 0);
    EXPECT_EQ(cell[1], one);
    EXPECT_EQ(cell[2] % ecw::kCellStride, one + 6);  // 1.1 in 1 + [6, 7) / 64
    EXPECT_EQ(cell[3] % ecw::kCellStride, ecw::kSubBins - 1);
    EXPECT_EQ(cell[3] / ecw::kCellStride, 1 - ecw::kCtxMinExp);  // west neighbour 1.1: 2.2
}

TEST(BlockStats, FoldMatchesReference) {
    // Sub-bin counts with empty bins, bins with one sub-bin set and full
    // ones, into running sub-bin totals; both versions clear what they read.
    std::vector<uint32_t> cs(ecw::kCellStride, 0);
    uint32_t seed = 99;
    for (uint32_t j = 0; j < 8 * 120; ++j) {
        seed = seed * 1664525u + 1013904223u;
        if ((j / 8) % 3 == 0 || (j / 8) % 7 == 1 || (seed >> 28) == 0) cs[j] = (seed >> 8) % 5000;
    }
    for (uint32_t bins : {uint32_t(1), uint32_t(2), uint32_t(37), uint32_t(120)}) {
        std::vector<uint32_t> a = cs, b = cs, gotBins(bins, 7), wantBins(bins, 7);
        std::vector<uint32_t> gotSub(ecw::kSubBins, 3), wantSub(ecw::kSubBins, 3);
        const ecw::FoldRange got = ecw::foldCells(a.data(), bins, gotBins.data(), gotSub.data());
        const ecw::FoldRange want = ecw::ref::foldCells(b.data(), bins, wantBins.data(), wantSub.data());
        EXPECT_EQ(got.lo, want.lo);
        EXPECT_EQ(got.hi, want.hi);
        EXPECT_EQ(got.total, want.total);
        ASSERT_EQ(gotBins, wantBins) << bins << " bins";
        ASSERT_EQ(gotSub, wantSub) << bins << " bins";
        ASSERT_EQ(a, b) << bins << " bins";
        for (uint32_t j = 0; j < 8 * bins; ++j) ASSERT_EQ(a[j], 0u);
    }
    // The reference on one bin: its total, and each sub-bin added once.
    uint32_t one[24] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 4}, bin[3] = {}, sub[24] = {};
    const ecw::FoldRange r = ecw::ref::foldCells(one, 3, bin, sub);
    EXPECT_EQ(bin[1], 7u);
    EXPECT_EQ(r.lo, 1);
    EXPECT_EQ(r.hi, 1);
    EXPECT_EQ(r.total, 7u);
    EXPECT_EQ(ecw::ref::foldCells(one, 3, bin, sub).hi, -1);  // now empty
    EXPECT_EQ(sub[11], 2u);
    EXPECT_EQ(one[15], 0u);
}

// The rate model's log2 against the math library's: close everywhere it is
// used (fractional symbol counts to whole blocks, widths far below 1), exact
// at powers of two, and the library's own answer outside the normal range.
TEST(BlockStats, Log2CloseToLibrary) {
    for (double x = 1e-9; x < 1e9; x *= 1.000731)
        ASSERT_NEAR(ecw::statLog2(x), std::log2(x), 3e-11) << x;
    for (int e = -1020; e <= 1020; e += 17) ASSERT_EQ(ecw::statLog2(std::ldexp(1.0, e)), double(e));
    EXPECT_TRUE(std::isinf(ecw::statLog2(0.0)));
    EXPECT_TRUE(std::isnan(ecw::statLog2(-1.0)));
    EXPECT_EQ(ecw::statLog2(1e-310), std::log2(1e-310));
    // The pairwise version: statLog2's own values, zeros as 0, odd counts.
    std::vector<double> x;
    for (double v = 1e-7; v < 1e7; v *= 1.37) x.push_back(v);
    for (size_t i = 0; i < x.size(); i += 5) x[i] = 0;
    x.push_back(0);
    for (uint32_t n : {uint32_t(1), uint32_t(2), uint32_t(3), uint32_t(x.size() - 1)}) {
        std::vector<double> got(n + 1, -1.0);
        ecw::statLog2s(x.data(), got.data(), n);
        for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(got[k], x[k] > 0 ? ecw::statLog2(x[k]) : 0.0) << x[k];
    }
}

}  // namespace
