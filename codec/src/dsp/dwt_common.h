// What both wavelet transforms' row code shares: the mirror of an index
// past a column's ends, the split of a row into its even and odd samples and
// back, scaling, one lifting step on the split halves (the plain row path),
// and for the SSE2 pipelines the neighbour shuffles and the mirrored copy of
// a row's end.
#pragma once

#include <algorithm>
#include <cstdint>

#include "dsp/simd.h"

namespace ecw {

// Row or column index i of a band of n mirrored into 0 .. n-1 (whole-sample
// symmetric extension, one reflection: -n < i < 2n - 1).
inline uint32_t mirrorIndex(int64_t i, uint32_t n) {
    if (i < 0) i = -i;
    if (i >= int64_t(n)) i = 2 * int64_t(n) - 2 - i;
    return uint32_t(i);
}

namespace detail {

// Moves of 4-byte samples (float or int32) without arithmetic: the SSE2
// shuffles copy bits, whatever the type.
#if ECW_SSE2
template <class T>
inline __m128 load4(const T *p) {
    return _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}
template <class T>
inline void store4(T *p, __m128 v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_castps_si128(v));
}
#endif

// lo[i] = x[2i], hi[i] = x[2i+1] for i < nh.
template <class T>
inline void splitEvenOdd(const T *__restrict x, T *__restrict lo, T *__restrict hi, uint32_t nh) {
    static_assert(sizeof(T) == 4, "4-byte samples");
    uint32_t i = 0;
#if ECW_SSE2
    for (; i + 4 <= nh; i += 4) {
        const __m128 a = load4(x + 2 * i), b = load4(x + 2 * i + 4);
        store4(lo + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        store4(hi + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
#endif
    for (; i < nh; ++i) {
        lo[i] = x[2 * i];
        hi[i] = x[2 * i + 1];
    }
}

// x[2i] = lo[i], x[2i+1] = hi[i] for i < nh.
template <class T>
inline void mergeEvenOdd(const T *__restrict lo, const T *__restrict hi, T *__restrict x, uint32_t nh) {
    static_assert(sizeof(T) == 4, "4-byte samples");
    uint32_t i = 0;
#if ECW_SSE2
    for (; i + 4 <= nh; i += 4) {
        const __m128 a = load4(lo + i), b = load4(hi + i);
        store4(x + 2 * i, _mm_unpacklo_ps(a, b));
        store4(x + 2 * i + 4, _mm_unpackhi_ps(a, b));
    }
#endif
    for (; i < nh; ++i) {
        x[2 * i] = lo[i];
        x[2 * i + 1] = hi[i];
    }
}

template <class T>
inline void scaleInto(const T *__restrict src, T *__restrict dst, T s, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = src[i] * s;
}
template <class T>
inline void scaleInPlace(T *x, T s, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) x[i] = x[i] * s;
}

// One lifting step on the split halves, for targets from `from` on. Target
// samples t[0..nt) sit at interleaved positions 2i + tp (tp = 1: high
// samples, 0: low); their neighbours s[] at positions 2i + tp -+ 1.
// Whole-sample symmetric extension: a missing left neighbour of position 0
// is position 1, a missing right neighbour of position n-1 is position n-2.
template <class K>
inline void liftHalves(bool forward, int j, typename K::T *__restrict t, uint32_t nt,
                       const typename K::T *__restrict s, uint32_t ns, bool targetsOdd, uint32_t from = 0) {
    if (nt == 0 || from >= nt) return;
    K::withStep(forward, j, [&](auto op) {
        if (targetsOdd) {
            // t[i] at 2i+1: neighbours s[i] (2i) and s[i+1] (2i+2), the
            // latter mirrored to s[i] past the end.
            const uint32_t inner = ns > nt ? nt : nt - 1;
            for (uint32_t i = from; i < inner; ++i) t[i] = op(t[i], s[i], s[i + 1]);
            if (inner < nt) t[nt - 1] = op(t[nt - 1], s[nt - 1], s[nt - 1]);
        } else {
            // t[i] at 2i: neighbours s[i-1] (2i-1) and s[i] (2i+1); left of
            // 0 mirrors to s[0], right past the end to s[i-1].
            if (from == 0) t[0] = op(t[0], s[0], s[0]);
            const uint32_t inner = ns >= nt ? nt : nt - 1;
            for (uint32_t i = from > 1 ? from : 1; i < inner; ++i) t[i] = op(t[i], s[i - 1], s[i]);
            if (inner < nt && nt > 1) t[nt - 1] = op(t[nt - 1], s[nt - 2], s[nt - 2]);
        }
    });
}

#if ECW_SSE2
// [prev3, cur0, cur1, cur2] and [cur1, cur2, cur3, next0]: the left and
// right neighbours of four consecutive samples.
inline __m128 prevShift(__m128 cur, __m128 prev) {
    const __m128 t = _mm_shuffle_ps(prev, cur, _MM_SHUFFLE(0, 0, 3, 3));
    return _mm_shuffle_ps(t, cur, _MM_SHUFFLE(2, 1, 2, 0));
}
inline __m128 nextShift(__m128 cur, __m128 next) {
    const __m128 t = _mm_shuffle_ps(cur, next, _MM_SHUFFLE(0, 0, 3, 3));
    return _mm_shuffle_ps(cur, t, _MM_SHUFFLE(2, 0, 2, 1));
}

// Whole-sample symmetric extension of a row of n samples split into ceil(n/2)
// low and floor(n/2) high samples: interleaved position p (low sample p/2
// when p is even, high sample (p-1)/2 when odd) past either end reflects
// about the end sample, as often as needed. Copies the low and high samples
// from index `from` up to `to` into lo and hi, those past the row's end
// from their mirror images. Reflection keeps a position's parity, so a
// low sample's image is a low sample.
template <class T>
inline void mirroredTail(const T *inL, const T *inH, uint32_t n, uint32_t from, uint32_t to, T *lo, T *hi) {
    const uint32_t nl = (n + 1) / 2, nh = n / 2;
    auto image = [&](uint32_t p) {
        int32_t q = int32_t(p);
        while (q < 0 || q >= int32_t(n)) q = q < 0 ? -q : 2 * int32_t(n) - 2 - q;
        return (q & 1) ? inH[q / 2] : inL[q / 2];
    };
    for (uint32_t i = from; i < to; ++i) {
        lo[i - from] = i < nl ? inL[i] : image(2 * i);
        hi[i - from] = i < nh ? inH[i] : image(2 * i + 1);
    }
}
#endif

}  // namespace detail

}  // namespace ecw
