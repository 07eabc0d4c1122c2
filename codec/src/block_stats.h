// Per-row kernels of the encoder's block statistics (encoder.cpp): each
// coefficient's cell (the class of its causal neighbourhood's magnitude and
// the bin of its own magnitude), and the histogram updates of one row.
//
// Magnitudes are |coefficient| / base step. A bin is an eighth of an octave
// (the float's exponent and top three mantissa bits); a class is an octave
// of the neighbourhood 2 * (west + north) + north-west + north-east (the
// weighting the block coder's contexts use). Values below the first bin
// count in it (they are zero at every step the encoder uses), values above
// the last in the last; the same for the classes.
//
// Namespace ref holds the plain versions; the versions in ecw proper give
// identical results (the same operations on every value, in the same order)
// with SSE2 (assumed on x86: see dwt.h).
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define ECW_STATS_SSE2 1
#else
#define ECW_STATS_SSE2 0
#endif

namespace ecw {

constexpr int kStatMinExp = -14;  // smaller values: always quantised to zero
constexpr int kStatOctaves = 40;  // up to 2^26, above any usable step range
constexpr int kStatBins = kStatOctaves * 8;
constexpr uint32_t kStatBase = uint32_t(127 + kStatMinExp) << 3;  // bits >> 20 of the first bin's edge
constexpr int kCtxMinExp = -6;  // neighbourhoods below 2^-6 base steps: class 0
constexpr int kCtxClasses = 24;
// Cells are class * kStatStride + bin: a shift, not a multiply.
constexpr int kStatShift = 9;
constexpr int kStatStride = 1 << kStatShift;
static_assert(kStatStride >= kStatBins);

// Sum and sum of squares of the magnitudes in one bin.
struct alignas(16) StatSum {
    double s1, s2;
};

namespace detail {
inline uint32_t statBits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
}  // namespace detail

namespace ref {

// Cells of one row of magnitudes `a` (non-negative, not NaN; a[-1] and
// a[n] readable, zero at the block's edges) below the row `prev` (the same
// layout; all zero above the first row).
inline void statCells(const float *a, const float *prev, int32_t *cell, uint32_t n) {
    for (uint32_t x = 0; x < n; ++x) {
        const float nb = 2.0f * (a[int64_t(x) - 1] + prev[x]) + prev[int64_t(x) - 1] + prev[x + 1];
        int32_t e = int32_t(detail::statBits(nb) >> 23) - (127 + kCtxMinExp);
        e = e < 0 ? 0 : (e > kCtxClasses - 1 ? kCtxClasses - 1 : e);
        int32_t i = int32_t(detail::statBits(a[x]) >> 20) - int32_t(kStatBase);
        i = i < 0 ? 0 : (i > kStatBins - 1 ? kStatBins - 1 : i);
        cell[x] = e * kStatStride + i;
    }
}

// Adds one row to the histogram: a count per cell, sums per bin; even
// columns add to `even`, odd ones to `odd` (two copies, so that neighbouring
// equal bins do not wait on each other), each in column order.
inline void addStatRow(const float *a, const int32_t *cell, uint32_t n, uint32_t *counts, StatSum *even,
                       StatSum *odd) {
    for (uint32_t x = 0; x < n; ++x) {
        const double v = a[x];
        ++counts[cell[x]];
        StatSum &s = (x & 1 ? odd : even)[cell[x] & (kStatStride - 1)];
        s.s1 += v;
        s.s2 += v * v;
    }
}

}  // namespace ref

// As ref::statCells. The clamps are done on the floats (maxps / minps; SSE2
// has no 32-bit integer clamp) before their bits are taken: a value clamped
// into the range of the first and last bin (class) has that bin's bits.
inline void statCells(const float *a, const float *prev, int32_t *cell, uint32_t n) {
    uint32_t x = 0;
#if ECW_STATS_SSE2
    static_assert(kStatMinExp == -14 && kStatOctaves == 40 && kCtxMinExp == -6 && kCtxClasses == 24,
                  "the clamp limits below are these ranges' ends");
    const __m128 binLow = _mm_set1_ps(0x1p-14f), binHigh = _mm_set1_ps(0x1.fffffep25f);
    const __m128 ctxLow = _mm_set1_ps(0x1p-6f), ctxHigh = _mm_set1_ps(0x1.fffffep17f);
    const __m128i base = _mm_set1_epi32(((127 + kCtxMinExp) << kStatShift) + int32_t(kStatBase));
    for (; x + 4 <= n; x += 4) {
        const __m128 west = _mm_loadu_ps(a + x - 1), up = _mm_loadu_ps(prev + x);
        const __m128 wu = _mm_add_ps(west, up);
        __m128 nb = _mm_add_ps(_mm_add_ps(_mm_add_ps(wu, wu), _mm_loadu_ps(prev + x - 1)), _mm_loadu_ps(prev + x + 1));
        nb = _mm_min_ps(_mm_max_ps(nb, ctxLow), ctxHigh);
        const __m128 v = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(a + x), binLow), binHigh);
        const __m128i e = _mm_slli_epi32(_mm_srli_epi32(_mm_castps_si128(nb), 23), kStatShift);
        const __m128i c = _mm_add_epi32(e, _mm_srli_epi32(_mm_castps_si128(v), 20));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(cell + x), _mm_sub_epi32(c, base));
    }
#endif
    if (x < n) ref::statCells(a + x, prev + x, cell + x, n - x);
}

// As ref::addStatRow (x * x is the same product in a lane of mulpd).
inline void addStatRow(const float *a, const int32_t *cell, uint32_t n, uint32_t *counts, StatSum *even,
                       StatSum *odd) {
    uint32_t x = 0;
#if ECW_STATS_SSE2
    // Pointers and unsigned cells, so that the addresses need no sign
    // extension; a sum's address is its double index (2 per bin) times 8.
    constexpr uint32_t kMask2 = 2 * (kStatStride - 1);
    double *ev = &even[0].s1, *od = &odd[0].s1;
    const uint32_t *cp = reinterpret_cast<const uint32_t *>(cell);
    const float *ap = a;
    x = n & ~1u;
    for (const float *end = a + x; ap != end; ap += 2, cp += 2) {
        const uint32_t c0 = cp[0], c1 = cp[1];
        ++counts[c0];
        ++counts[c1];
        const __m128d v = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(ap))));
        const __m128d sq = _mm_mul_pd(v, v);
        double *p0 = ev + ((c0 << 1) & kMask2), *p1 = od + ((c1 << 1) & kMask2);
        _mm_store_pd(p0, _mm_add_pd(_mm_load_pd(p0), _mm_unpacklo_pd(v, sq)));
        _mm_store_pd(p1, _mm_add_pd(_mm_load_pd(p1), _mm_unpackhi_pd(v, sq)));
    }
#endif
    if (x < n) ref::addStatRow(a + x, cell + x, n - x, counts, even, odd);
}

}  // namespace ecw
