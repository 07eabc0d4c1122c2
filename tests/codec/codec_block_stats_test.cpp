// The encoder's statistics row kernels (block_stats.h) against their plain
// reference versions: cells over magnitudes at and around every clamp edge
// and bin edge, histogram sums bit for bit, for every row length the vector
// loops split into body and tail.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "block_stats.h"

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

// Row lengths: all short ones (vector body and tail), then a long one.
constexpr uint32_t kLengths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 300};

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
            ecw::statCells(cur.data() + 1, prev.data() + 1, got.data(), n);
            ecw::ref::statCells(cur.data() + 1, prev.data() + 1, want.data(), n);
            ASSERT_EQ(got, want) << "shift " << shift << ", " << n << " values";
            for (int32_t c : got) {
                ASSERT_GE(c, 0);
                ASSERT_LT(c % ecw::kStatStride, ecw::kStatBins);
                ASSERT_LT(c / ecw::kStatStride, ecw::kCtxClasses);
            }
        }
    // What the reference means, at the points the model relies on: values
    // below the first bin share it, 1.0 starts its octave's first bin, a
    // quiet neighbourhood is class 0, values beyond the range take the last
    // bin and class.
    const float row[] = {0.0f, 1e-20f, 1.0f, 1.1f, 1e30f, 0.0f};
    const float zeros[6] = {};
    int32_t cell[4];
    ecw::ref::statCells(row + 1, zeros + 1, cell, 4);
    const int32_t one = (0 - ecw::kStatMinExp) * 8;
    EXPECT_EQ(cell[0], 0);
    EXPECT_EQ(cell[1], one);
    EXPECT_EQ(cell[2] % ecw::kStatStride, one + 0);  // 1.1 < 1.125
    EXPECT_EQ(cell[3] % ecw::kStatStride, ecw::kStatBins - 1);
    EXPECT_EQ(cell[3] / ecw::kStatStride, 1 - ecw::kCtxMinExp);  // west neighbour 1.1: 2.2
}

TEST(BlockStats, HistogramRowMatchesReference) {
    // Magnitudes of many sizes; cells from a few bins and classes, so that
    // equal bins follow each other in both copies.
    std::vector<float> a;
    std::vector<int32_t> cell;
    uint32_t seed = 12345;
    for (int i = 0; i < 320; ++i) {
        seed = seed * 1664525u + 1013904223u;
        a.push_back(std::ldexp(float(seed >> 8) / float(1 << 24), int(seed % 40) - 20));
        cell.push_back(int32_t((seed >> 3) % 3) * ecw::kStatStride + int32_t((seed >> 5) % 5) * 60);
    }
    for (uint32_t n : kLengths) {
        const size_t cells = size_t(ecw::kCtxClasses) * ecw::kStatStride;
        std::vector<uint32_t> counts(cells, 0), wantCounts(cells, 0);
        std::vector<ecw::StatSum> sums(2 * ecw::kStatBins, ecw::StatSum{0, 0}), want(sums);
        // Two rows into the same histogram, as a block adds them.
        for (int row = 0; row < 2; ++row) {
            ecw::addStatRow(a.data() + row, cell.data(), n, counts.data(), sums.data(), sums.data() + ecw::kStatBins);
            ecw::ref::addStatRow(a.data() + row, cell.data(), n, wantCounts.data(), want.data(),
                                 want.data() + ecw::kStatBins);
        }
        ASSERT_EQ(counts, wantCounts) << n << " values";
        for (size_t i = 0; i < sums.size(); ++i) {
            ASSERT_EQ(sums[i].s1, want[i].s1) << n << " values, sum " << i;
            ASSERT_EQ(sums[i].s2, want[i].s2) << n << " values, sum " << i;
        }
    }
    // The reference on two values: the counts, and the sums in their copies.
    const float v[] = {3.0f, 0.5f};
    const int32_t c[] = {ecw::kStatStride + 7, 7};
    std::vector<uint32_t> counts(size_t(ecw::kCtxClasses) * ecw::kStatStride, 0);
    std::vector<ecw::StatSum> even(ecw::kStatBins, ecw::StatSum{0, 0}), odd(even);
    ecw::ref::addStatRow(v, c, 2, counts.data(), even.data(), odd.data());
    EXPECT_EQ(counts[ecw::kStatStride + 7], 1u);
    EXPECT_EQ(counts[7], 1u);
    EXPECT_EQ(even[7].s1, 3.0);
    EXPECT_EQ(even[7].s2, 9.0);
    EXPECT_EQ(odd[7].s1, 0.5);
    EXPECT_EQ(odd[7].s2, 0.25);
}

}  // namespace
