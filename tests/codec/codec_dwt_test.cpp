// The row transforms against their plain reference versions, and the
// vertical line-based lifting against transforming whole columns at once.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "dwt.h"

namespace {

template <class K>
std::vector<typename K::T> randomRow(uint32_t n, std::mt19937 &rng) {
    std::uniform_int_distribution<int> d(-300, 300);
    std::vector<typename K::T> v(n);
    for (auto &x : v) x = typename K::T(d(rng));
    return v;
}

template <class K>
void checkRows(double tolerance) {
    std::mt19937 rng(7);
    for (uint32_t n = 1; n <= 70; ++n) {
        for (int rep = 0; rep < 3; ++rep) {
            const auto in = randomRow<K>(n, rng);
            auto fast = in, ref = in;
            std::vector<typename K::T> tmp(n);
            ecw::forwardRow<K>(fast.data(), n, tmp.data());
            ecw::forwardRowReference<K>(ref.data(), n, tmp.data());
            for (uint32_t i = 0; i < n; ++i) ASSERT_NEAR(double(fast[i]), double(ref[i]), tolerance) << n << " " << i;
            auto back = fast, backRef = ref;
            ecw::inverseRow<K>(back.data(), n, tmp.data());
            ecw::inverseRowReference<K>(backRef.data(), n, tmp.data());
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_NEAR(double(back[i]), double(backRef[i]), tolerance) << n << " " << i;
                ASSERT_NEAR(double(back[i]), double(in[i]), tolerance * 10) << n << " " << i;
            }
        }
    }
}

TEST(RowTransform, MatchesReferenceAndInverts) {
    checkRows<ecw::LeGall53>(0.0);  // integers: exactly
    checkRows<ecw::Cdf97>(1e-3);
}

// Pushing rows one by one through the vertical lifting gives the same
// coefficients as the row transform applied down each column.
template <class K, bool Forward>
void checkColumns(double tolerance) {
    using T = typename K::T;
    std::mt19937 rng(3);
    for (uint32_t rows : {1u, 2u, 3u, 4u, 5u, 8u, 9u, 17u, 64u, 65u}) {
        const uint32_t width = 5;
        std::vector<std::vector<T>> cols(width);
        for (auto &c : cols) c = randomRow<K>(rows, rng);
        ecw::VerticalLift<K, Forward> v;
        v.init(width, rows);
        std::vector<std::vector<T>> out(rows, std::vector<T>(width));
        std::vector<T> row(width);
        uint32_t got = 0, idx;
        const T *p;
        auto drain = [&] {
            while (v.take(idx, p)) {
                ASSERT_EQ(idx, got);
                out[idx].assign(p, p + width);
                ++got;
            }
        };
        for (uint32_t r = 0; r < rows; ++r) {
            // The inverse takes interleaved rows: low band at even, high at odd.
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t nl = (rows + 1) / 2;
                row[x] = Forward ? cols[x][r] : cols[x][(r & 1) ? nl + r / 2 : r / 2];
            }
            v.push(row.data());
            drain();
        }
        v.finish();
        drain();
        ASSERT_EQ(got, rows);
        std::vector<T> tmp(rows);
        for (uint32_t x = 0; x < width; ++x) {
            auto want = cols[x];
            if (Forward) ecw::forwardRowReference<K>(want.data(), rows, tmp.data());
            else ecw::inverseRowReference<K>(want.data(), rows, tmp.data());
            const uint32_t nl = (rows + 1) / 2;
            for (uint32_t r = 0; r < rows; ++r) {
                // Forward output is interleaved by row: even rows low, odd high.
                const T w = Forward ? want[(r & 1) ? nl + r / 2 : r / 2] : want[r];
                ASSERT_NEAR(double(out[r][x]), double(w), tolerance) << rows << " rows, row " << r;
            }
        }
    }
}

TEST(VerticalLift, MatchesColumnTransform) {
    checkColumns<ecw::LeGall53, true>(0.0);
    checkColumns<ecw::LeGall53, false>(0.0);
    checkColumns<ecw::Cdf97, true>(1e-3);
    checkColumns<ecw::Cdf97, false>(1e-3);
}

}  // namespace
