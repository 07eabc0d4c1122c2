// The optimised transforms against the plain reference versions: rows
// against ecw::ref (dwt_ref.h), the line-based vertical lifting with the
// build's kernels against itself with the plain ones and against the
// reference rows down each column, and whole multi-level 2-D transforms. The 5/3 must match bit for bit, and so must the 9/7 on the
// SSE builds (every x86 build here: each sample sees the same operations in
// the same order, and the decoder's pixels depend on it). Elsewhere the 9/7
// must match to float rounding, kTol97 times the largest input magnitude,
// for compilers that contract a * b + c.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "dsp/dwt.h"
#include "dwt_ref.h"

namespace {

constexpr double kTol97 = 1e-5;
constexpr double kAmplitude = 300;  // inputs are uniform in +-kAmplitude

template <class K>
double tolerance() {
#if defined(__SSE2__)
    return 0.0;  // the same operations in the same order, in SSE arithmetic
#else
    return std::is_same_v<K, ecw::LeGall53> ? 0.0 : kTol97 * kAmplitude;
#endif
}

// Forward then inverse: the 9/7 in floating point comes back to within
// rounding.
template <class K>
double roundTripTolerance() {
    return std::is_same_v<K, ecw::LeGall53> ? 0.0 : 10 * kTol97 * kAmplitude;
}

template <class K>
std::vector<typename K::T> randomRow(uint32_t n, std::mt19937 &rng) {
    std::uniform_int_distribution<int> d(-int(kAmplitude), int(kAmplitude));
    std::vector<typename K::T> v(n);
    for (auto &x : v) x = typename K::T(d(rng));
    return v;
}

template <class T>
void expectClose(const std::vector<T> &got, const std::vector<T> &want, double tol, const char *what, uint32_t n) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(double(got[i]), double(want[i]), tol) << what << ": n " << n << " sample " << i;
}

template <class K>
void checkRows() {
    using T = typename K::T;
    const double tol = tolerance<K>();
    std::mt19937 rng(7);
    for (uint32_t n = 1; n <= 70; ++n) {
        for (int rep = 0; rep < 3; ++rep) {
            const auto in = randomRow<K>(n, rng);
            std::vector<T> tmp(n), ref = in;
            ecw::ref::forwardRow<K>(ref.data(), n, tmp.data());
            std::vector<T> out(n);
            ecw::forwardRow<K>(in.data(), out.data(), n);
            expectClose(out, ref, tol, "forward", n);
            auto inPlace = in;
            ecw::forwardRow<K>(inPlace.data(), n, tmp.data());
            expectClose(inPlace, ref, tol, "forward in place", n);

            auto backRef = ref;
            ecw::ref::inverseRow<K>(backRef.data(), n, tmp.data());
            std::vector<T> back(n);
            ecw::inverseRow<K>(ref.data(), back.data(), n, tmp.data());
            expectClose(back, backRef, tol, "inverse", n);
            // With the next level's input scaling on the way out.
            const T s = T(std::is_same_v<K, ecw::Cdf97> ? 1.2301741f : 1.0f);
            std::vector<T> scaled(n), backScaled = backRef;
            for (auto &v : backScaled) v = v * s;
            ecw::inverseRowScaled<K>(ref.data(), scaled.data(), n, tmp.data(), s);
            expectClose(scaled, backScaled, tol, "inverse scaled", n);
            auto backInPlace = ref;
            ecw::inverseRow<K>(backInPlace.data(), n, tmp.data());
            expectClose(backInPlace, backRef, tol, "inverse in place", n);
            expectClose(back, in, roundTripTolerance<K>(), "round trip", n);
        }
    }
}

TEST(RowTransform, MatchesReferenceAndInverts) {
    checkRows<ecw::LeGall53>();
    checkRows<ecw::Cdf97>();
}

// Runs `rows` rows of `width` through a vertical lifting object and collects
// what take() hands out, checking the order. Rows go in through
// slot()/commit() (scaled by inputScale(), as the decoder does) when
// `viaSlot`, else through push(), in two pieces split at `split` where
// there is that form.
template <class V, class T>
std::vector<std::vector<T>> runVertical(V &v, const std::vector<std::vector<T>> &in, uint32_t width, bool viaSlot,
                                        uint32_t split) {
    const uint32_t rows = uint32_t(in.size());
    v.init(width, rows);
    std::vector<std::vector<T>> out(rows);
    uint32_t got = 0, idx;
    const T *p;
    auto drain = [&] {
        while (v.take(idx, p)) {
            EXPECT_EQ(idx, got);
            if (idx < rows) out[idx].assign(p, p + width);
            ++got;
        }
    };
    for (uint32_t r = 0; r < rows; ++r) {
        if constexpr (requires { v.slot(); }) {
            if (viaSlot) {
                const T s = v.inputScale();
                T *dst = v.slot();
                for (uint32_t x = 0; x < width; ++x) dst[x] = in[r][x] * s;
                v.commit();
                drain();
                continue;
            }
        }
        if constexpr (requires { v.push(in[r].data(), split, in[r].data(), 0u); }) {
            v.push(in[r].data(), split, in[r].data() + split, width - split);
        } else {
            (void)split;
            v.push(in[r].data());
        }
        drain();
    }
    v.finish();
    drain();
    EXPECT_EQ(got, rows);
    return out;
}

template <class K, bool Forward>
void checkVerticalAgainstReference() {
    using T = typename K::T;
    const double tol = tolerance<K>();
    std::mt19937 rng(5);
    for (uint32_t width : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 70u}) {
        for (uint32_t rows : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 16u, 17u, 64u, 65u}) {
            std::vector<std::vector<T>> in(rows);
            for (auto &r : in) r = randomRow<K>(width, rng);
            ecw::VerticalLift<K, Forward, true> ref;  // the plain loops
            ecw::VerticalLift<K, Forward, false> fast;
            const auto want = runVertical(ref, in, width, false, width);
            const auto got = runVertical(fast, in, width, rows % 2 == 0, (width + 1) / 2);
            for (uint32_t r = 0; r < rows; ++r) {
                SCOPED_TRACE(testing::Message() << width << " x " << rows << ", row " << r);
                expectClose(got[r], want[r], tol, Forward ? "forward" : "inverse", width);
            }
        }
    }
}

TEST(VerticalLift, MatchesReference) {
    checkVerticalAgainstReference<ecw::LeGall53, true>();
    checkVerticalAgainstReference<ecw::LeGall53, false>();
    checkVerticalAgainstReference<ecw::Cdf97, true>();
    checkVerticalAgainstReference<ecw::Cdf97, false>();
}

// Pushing rows one by one through the vertical lifting gives the same
// coefficients as the reference row transform applied down each column.
template <class K, bool Forward>
void checkColumns() {
    using T = typename K::T;
    const double tol = tolerance<K>();
    std::mt19937 rng(3);
    for (uint32_t rows : {1u, 2u, 3u, 4u, 5u, 8u, 9u, 17u, 64u, 65u}) {
        const uint32_t width = 5;
        std::vector<std::vector<T>> cols(width);
        for (auto &c : cols) c = randomRow<K>(rows, rng);
        const uint32_t nl = (rows + 1) / 2;
        // The inverse takes interleaved rows: low band at even, high at odd.
        std::vector<std::vector<T>> in(rows, std::vector<T>(width));
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t x = 0; x < width; ++x) in[r][x] = Forward ? cols[x][r] : cols[x][(r & 1) ? nl + r / 2 : r / 2];
        ecw::VerticalLift<K, Forward> v;
        const auto out = runVertical(v, in, width, Forward, 2);
        std::vector<T> tmp(rows);
        for (uint32_t x = 0; x < width; ++x) {
            auto want = cols[x];
            if (Forward) ecw::ref::forwardRow<K>(want.data(), rows, tmp.data());
            else ecw::ref::inverseRow<K>(want.data(), rows, tmp.data());
            for (uint32_t r = 0; r < rows; ++r) {
                // Forward output is interleaved by row: even rows low, odd high.
                const T w = Forward ? want[(r & 1) ? nl + r / 2 : r / 2] : want[r];
                ASSERT_NEAR(double(out[r][x]), double(w), tol) << rows << " rows, row " << r;
            }
        }
    }
}

TEST(VerticalLift, MatchesColumnTransform) {
    checkColumns<ecw::LeGall53, true>();
    checkColumns<ecw::LeGall53, false>();
    checkColumns<ecw::Cdf97, true>();
    checkColumns<ecw::Cdf97, false>();
}

// Multi-level 2-D transforms in the codec's layout, one level at a time on
// whole planes: the plane of level k holds, row by row, the vertically
// transformed rows of LL(k-1) after the horizontal transform (even rows low,
// odd rows high; in each row the low samples, then the high ones), and
// LL(k) is the low-low quarter.
template <class T>
using Plane = std::vector<std::vector<T>>;

template <class K, bool Fast>
struct Impl {
    using T = typename K::T;
    using Lift = ecw::VerticalLift<K, true, !Fast>;
    using Unlift = ecw::VerticalLift<K, false, !Fast>;

    // Forward: returns the level planes 1..levels.
    static std::vector<Plane<T>> forward(Plane<T> ll, uint32_t levels) {
        std::vector<Plane<T>> out;
        for (uint32_t k = 0; k < levels; ++k) {
            const uint32_t h = uint32_t(ll.size()), w = uint32_t(ll[0].size());
            std::vector<T> tmp(w);
            for (auto &row : ll) {
                if constexpr (Fast) {
                    std::vector<T> o(w);
                    ecw::forwardRow<K>(row.data(), o.data(), w);
                    row = o;
                } else {
                    ecw::ref::forwardRow<K>(row.data(), w, tmp.data());
                }
            }
            Lift v;
            out.push_back(runVertical(v, ll, w, Fast, w));
            Plane<T> next;
            for (uint32_t r = 0; r < h; r += 2)
                next.emplace_back(out.back()[r].begin(), out.back()[r].begin() + (w + 1) / 2);
            ll = next;
        }
        return out;
    }
    // Inverse: from the level planes, with LL(levels) taken from the last.
    static Plane<T> inverse(const std::vector<Plane<T>> &planes) {
        const uint32_t levels = uint32_t(planes.size());
        Plane<T> ll;
        for (uint32_t r = 0; r < planes[levels - 1].size(); r += 2) {
            const auto &row = planes[levels - 1][r];
            ll.emplace_back(row.begin(), row.begin() + (row.size() + 1) / 2);
        }
        for (uint32_t k = levels; k-- > 0;) {
            Plane<T> in = planes[k];
            const uint32_t h = uint32_t(in.size()), w = uint32_t(in[0].size());
            for (uint32_t r = 0; r < h; r += 2) std::copy(ll[r / 2].begin(), ll[r / 2].end(), in[r].begin());
            Unlift v;
            Plane<T> out = runVertical(v, in, w, false, (w + 1) / 2);
            std::vector<T> tmp(w);
            for (auto &row : out) {
                if constexpr (Fast) {
                    std::vector<T> o(w);
                    ecw::inverseRow<K>(row.data(), o.data(), w, tmp.data());
                    row = o;
                } else {
                    ecw::ref::inverseRow<K>(row.data(), w, tmp.data());
                }
            }
            ll = out;
        }
        return ll;
    }
};

template <class K>
void checkImages() {
    using T = typename K::T;
    const double tol = tolerance<K>();
    std::mt19937 rng(11);
    for (uint32_t width = 1; width <= 70; width += (width < 20 ? 1 : 7)) {
        for (uint32_t height : {1u, 2u, 3u, 6u, 7u, 16u, 33u}) {
            // Every level down to a 1 x 1 low band.
            uint32_t maxLevels = 0;
            for (uint32_t w = width, h = height; w > 1 || h > 1; w = (w + 1) / 2, h = (h + 1) / 2) ++maxLevels;
            Plane<T> img(height);
            for (auto &row : img) row = randomRow<K>(width, rng);
            for (uint32_t levels = 1; levels <= std::max(1u, maxLevels); ++levels) {
                SCOPED_TRACE(testing::Message() << width << " x " << height << ", " << levels << " levels");
                const auto ref = Impl<K, false>::forward(img, levels);
                const auto fast = Impl<K, true>::forward(img, levels);
                for (uint32_t k = 0; k < levels; ++k)
                    for (size_t r = 0; r < ref[k].size(); ++r) expectClose(fast[k][r], ref[k][r], tol, "forward", width);
                const auto backRef = Impl<K, false>::inverse(ref);
                const auto back = Impl<K, true>::inverse(ref);
                for (uint32_t r = 0; r < height; ++r) {
                    expectClose(back[r], backRef[r], tol, "inverse", width);
                    expectClose(back[r], img[r], roundTripTolerance<K>(), "round trip", width);
                }
            }
        }
    }
}

TEST(Transform2D, AllLevelsMatchReference) {
    checkImages<ecw::LeGall53>();
    checkImages<ecw::Cdf97>();
}

}  // namespace
