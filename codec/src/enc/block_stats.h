// Per-row kernels of the encoder's block statistics (enc/encoder.cpp): each
// coefficient's cell (the class of its causal neighbourhood's magnitude and
// the bin of its own magnitude) and sub-bin, and the histogram updates of
// one row; and the log2 its rate model uses.
//
// Magnitudes are |coefficient| / base step. A bin is an eighth of an octave
// (the float's exponent and top three mantissa bits); a class is an octave
// of the neighbourhood 2 * (west + north) + north-west + north-east (the
// weighting the block coder's contexts use). Values below the first bin
// count in it (they are zero at every step the encoder uses), values above
// the last in the last; the same for the classes. Sub-bins split each bin
// in eight (the next three mantissa bits): their counts stand in for the
// sums of the values and of their squares, to 1/64 of an octave.
//
// Namespace ref holds the plain versions; the versions in ecw proper give
// identical results (the same operations on every value, in the same order)
// with SSE2 (on x86 unless ECW_PLAIN_KERNELS: see dsp/simd.h).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "dsp/simd.h"

namespace ecw {

constexpr int kStatMinExp = -14;  // smaller values: always quantised to zero
constexpr int kStatOctaves = 40;  // up to 2^26, above any usable step range
constexpr int kStatBins = kStatOctaves * 8;
constexpr uint32_t kStatBase = uint32_t(127 + kStatMinExp) << 3;  // bits >> 20 of the first bin's edge
constexpr int kCtxMinExp = -6;  // neighbourhoods below 2^-6 base steps: class 0
constexpr int kCtxClasses = 24;
constexpr int kSubBins = kStatBins * 8;  // bits >> 17, from kStatBase << 3
// Values are counted per class and sub-bin: cell = class * kCellStride +
// sub-bin; the bin of sub-bin j is j / 8.
constexpr int kCellShift = 12;
constexpr int kCellStride = 1 << kCellShift;
static_assert(kCellStride >= kSubBins);

namespace detail {
inline uint32_t statBits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
}  // namespace detail

// log2 to within 3e-11: the exponent plus the series of
// 2 atanh((m - 1) / (m + 1)) / ln 2 for the mantissa m in [sqrt(1/2),
// sqrt(2)), to z^11. A third of the math library's instructions, and the
// same plain operations on every platform. Values outside the normal
// positive range go to std::log2.
inline double statLog2(double x) {
    if (!(x >= std::numeric_limits<double>::min() && x <= std::numeric_limits<double>::max())) return std::log2(x);
    uint64_t b;
    std::memcpy(&b, &x, 8);
    int e = int(b >> 52) - 1023;
    b = (b & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
    double m;
    std::memcpy(&m, &b, 8);
    if (m > 1.4142135623730951) {
        m *= 0.5;
        ++e;
    }
    constexpr double c1 = 2.8853900817779268;  // 2 / ln 2
    const double z = (m - 1) / (m + 1), z2 = z * z;
    return double(e) +
           z * (c1 + z2 * (c1 / 3 + z2 * (c1 / 5 + z2 * (c1 / 7 + z2 * (c1 / 9 + z2 * (c1 / 11))))));
}

#if ECW_SSE2
// statLog2 of two normal positive values, lane by lane with the same
// operations (so the same results).
inline __m128d statLog2x2(__m128d x) {
    const __m128d one = _mm_set1_pd(1.0);
    const __m128i bits = _mm_castpd_si128(x);
    const __m128i biased = _mm_shuffle_epi32(_mm_srli_epi64(bits, 52), _MM_SHUFFLE(3, 1, 2, 0));
    __m128d m = _mm_castsi128_pd(_mm_or_si128(_mm_and_si128(bits, _mm_set1_epi64x(0x000FFFFFFFFFFFFFll)),
                                              _mm_set1_epi64x(0x3FF0000000000000ll)));
    const __m128d big = _mm_cmpgt_pd(m, _mm_set1_pd(1.4142135623730951));
    m = _mm_mul_pd(m, _mm_or_pd(_mm_and_pd(big, _mm_set1_pd(0.5)), _mm_andnot_pd(big, one)));
    const __m128d e = _mm_add_pd(_mm_sub_pd(_mm_cvtepi32_pd(biased), _mm_set1_pd(1023.0)), _mm_and_pd(big, one));
    constexpr double c1 = 2.8853900817779268;  // 2 / ln 2
    const __m128d z = _mm_div_pd(_mm_sub_pd(m, one), _mm_add_pd(m, one)), z2 = _mm_mul_pd(z, z);
    __m128d t = _mm_mul_pd(z2, _mm_set1_pd(c1 / 11));
    t = _mm_mul_pd(z2, _mm_add_pd(_mm_set1_pd(c1 / 9), t));
    t = _mm_mul_pd(z2, _mm_add_pd(_mm_set1_pd(c1 / 7), t));
    t = _mm_mul_pd(z2, _mm_add_pd(_mm_set1_pd(c1 / 5), t));
    t = _mm_mul_pd(z2, _mm_add_pd(_mm_set1_pd(c1 / 3), t));
    return _mm_add_pd(e, _mm_mul_pd(z, _mm_add_pd(_mm_set1_pd(c1), t)));
}
#endif

// log2 of each of n values (>= 0, positive ones normal); zeros give 0. When
// n is odd the vector loop also reads x[n] and writes out[n]: both arrays
// need n + 1 entries.
inline void statLog2s(const double *x, double *out, uint32_t n) {
    uint32_t k = 0;
#if ECW_SSE2
    const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
    for (; k < n; k += 2) {
        const __m128d v = _mm_loadu_pd(x + k);
        const __m128d pos = _mm_cmpgt_pd(v, zero);
        _mm_storeu_pd(out + k, statLog2x2(_mm_or_pd(_mm_and_pd(pos, v), _mm_andnot_pd(pos, one))));
    }
#endif
    for (; k < n; ++k) out[k] = x[k] > 0 ? statLog2(x[k]) : 0.0;
}

// The bins a class occupies (none: hi < 0) and its count.
struct FoldRange {
    int lo = kStatBins, hi = -1;
    uint32_t total = 0;
};

namespace ref {

// Cells of one row of magnitudes `a` (non-negative, not NaN; a[-1] and a[n]
// readable, zero at the block's edges) below the row `prev` (the same
// layout; all zero above the first row). Returns the largest of the row's
// magnitudes.
inline float statCells(const float *a, const float *prev, int32_t *cell, uint32_t n) {
    float peak = 0;
    for (uint32_t x = 0; x < n; ++x) {
        peak = a[x] > peak ? a[x] : peak;
        const float nb = 2.0f * (a[int64_t(x) - 1] + prev[x]) + prev[int64_t(x) - 1] + prev[x + 1];
        int32_t e = int32_t(detail::statBits(nb) >> 23) - (127 + kCtxMinExp);
        e = e < 0 ? 0 : (e > kCtxClasses - 1 ? kCtxClasses - 1 : e);
        int32_t j = int32_t(detail::statBits(a[x]) >> 17) - int32_t(kStatBase << 3);
        j = j < 0 ? 0 : (j > kSubBins - 1 ? kSubBins - 1 : j);
        cell[x] = e * kCellStride + j;
    }
    return peak;
}

// One class's counts of bins 0 .. bins - 1 from its sub-bin counts `cs`
// (cleared on the way), and the sub-bins' counts added to `sub`. Returns the
// occupied bins and their total.
inline FoldRange foldCells(uint32_t *cs, uint32_t bins, uint32_t *binCounts, uint32_t *sub) {
    FoldRange r;
    for (uint32_t i = 0; i < bins; ++i) {
        uint32_t t = 0;
        for (uint32_t j = 8 * i; j < 8 * i + 8; ++j) {
            t += cs[j];
            sub[j] += cs[j];
            cs[j] = 0;
        }
        binCounts[i] = t;
        if (t) {
            if (r.hi < 0) r.lo = int(i);
            r.hi = int(i);
            r.total += t;
        }
    }
    return r;
}

}  // namespace ref

// As ref::statCells. The clamps are done on the floats (maxps / minps; SSE2
// has no 32-bit integer clamp) before their bits are taken: a value clamped
// into the range of the first and last bin (class) has that bin's bits.
inline float statCells(const float *a, const float *prev, int32_t *cell, uint32_t n) {
    uint32_t x = 0;
    float peak = 0;
#if ECW_SSE2
    static_assert(kStatMinExp == -14 && kStatOctaves == 40 && kCtxMinExp == -6 && kCtxClasses == 24,
                  "the clamp limits below are these ranges' ends");
    const __m128 binLow = _mm_set1_ps(0x1p-14f), binHigh = _mm_set1_ps(0x1.fffffep25f);
    const __m128 ctxLow = _mm_set1_ps(0x1p-6f), ctxHigh = _mm_set1_ps(0x1.fffffep17f);
    const __m128i base = _mm_set1_epi32(((127 + kCtxMinExp) << kCellShift) + int32_t(kStatBase << 3));
    __m128 top = _mm_setzero_ps();
    // Pointers, not indices: no index arithmetic in the loop.
    const float *ap = a, *pp = prev;
    __m128i *cp = reinterpret_cast<__m128i *>(cell);
    x = n & ~3u;
    for (const float *end = a + x; ap != end; ap += 4, pp += 4, ++cp) {
        const __m128 west = _mm_loadu_ps(ap - 1), up = _mm_loadu_ps(pp);
        const __m128 wu = _mm_add_ps(west, up);
        __m128 nb = _mm_add_ps(_mm_add_ps(_mm_add_ps(wu, wu), _mm_loadu_ps(pp - 1)), _mm_loadu_ps(pp + 1));
        nb = _mm_min_ps(_mm_max_ps(nb, ctxLow), ctxHigh);
        const __m128 raw = _mm_loadu_ps(ap);
        top = _mm_max_ps(top, raw);
        const __m128 v = _mm_min_ps(_mm_max_ps(raw, binLow), binHigh);
        const __m128i e = _mm_slli_epi32(_mm_srli_epi32(_mm_castps_si128(nb), 23), kCellShift);
        const __m128i c = _mm_add_epi32(e, _mm_srli_epi32(_mm_castps_si128(v), 17));
        _mm_storeu_si128(cp, _mm_sub_epi32(c, base));
    }
    top = _mm_max_ps(top, _mm_movehl_ps(top, top));
    top = _mm_max_ps(top, _mm_shuffle_ps(top, top, 1));
    peak = _mm_cvtss_f32(top);
#endif
    if (x < n) {
        const float t = ref::statCells(a + x, prev + x, cell + x, n - x);
        peak = t > peak ? t : peak;
    }
    return peak;
}

// As ref::foldCells; a bin whose eight sub-bins are all empty (most) costs
// one test.
inline FoldRange foldCells(uint32_t *cs, uint32_t bins, uint32_t *binCounts, uint32_t *sub) {
#if ECW_SSE2
    FoldRange r;
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t i = 0; i < bins; ++i) {
        __m128i *p = reinterpret_cast<__m128i *>(cs + 8 * i);
        const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_or_si128(a, b), zero)) == 0xFFFF) {
            binCounts[i] = 0;
            continue;
        }
        __m128i *q = reinterpret_cast<__m128i *>(sub + 8 * i);
        _mm_storeu_si128(q, _mm_add_epi32(_mm_loadu_si128(q), a));
        _mm_storeu_si128(q + 1, _mm_add_epi32(_mm_loadu_si128(q + 1), b));
        _mm_storeu_si128(p, zero);
        _mm_storeu_si128(p + 1, zero);
        __m128i t = _mm_add_epi32(a, b);
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(1, 0, 3, 2)));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
        const uint32_t total = uint32_t(_mm_cvtsi128_si32(t));
        binCounts[i] = total;
        if (r.hi < 0) r.lo = int(i);
        r.hi = int(i);
        r.total += total;
    }
    return r;
#else
    return ref::foldCells(cs, bins, binCounts, sub);
#endif
}

// Adds one row to the histogram: a count per cell. Four values per step:
// the loop's own instructions cost as much as the counting.
inline void countStatRow(const int32_t *cell, uint32_t n, uint32_t *counts) {
    const uint32_t *c = reinterpret_cast<const uint32_t *>(cell);
    const uint32_t *end = c + (n & ~3u);
    for (; c != end; c += 4) {
        ++counts[c[0]];
        ++counts[c[1]];
        ++counts[c[2]];
        ++counts[c[3]];
    }
    for (uint32_t x = 0; x < (n & 3u); ++x) ++counts[c[x]];
}

}  // namespace ecw
