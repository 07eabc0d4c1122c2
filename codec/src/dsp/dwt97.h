// The CDF 9/7 wavelet in floating point (lossy files): its lifting
// constants and steps, the vertical lifting of several rows at once
// (liftRows: liftRowsC, the plain loops, beside liftRowsSse2 and the
// inverse's four-step chain), and the SSE2 one-pass row transforms
// (inverseRow97, forwardRow97) that dsp/dwt.h's forwardRow and inverseRow use
// for rows long enough.
//
// The plain and the SSE2 loops give the same bits: each sample sees the
// same operations in the same order in SSE arithmetic (every x86 build here;
// only a compiler contracting a * b + c into one rounding could make them
// differ by an ulp).
#pragma once

#include <algorithm>
#include <cstdint>

#include "dsp/dwt_common.h"
#include "dsp/simd.h"

namespace ecw {

// One lifting kernel: K steps; step j updates rows (or samples) of parity
// parity(j) from their two neighbours of the other parity.
//
// liftRows<Forward>(js, x, a, b, n, w) runs n steps at once over rows of w
// samples: step s is step js[s] of the kernel applied to row x[s] with
// neighbour rows a[s] and b[s]. Each column goes through the steps in order,
// so a row one step writes may be a neighbour (or the target) of a later one:
// the result is that of n separate passes over the rows.
struct Cdf97 {
    using T = float;
    static constexpr int kSteps = 4;
    static constexpr float kA = -1.586134342059924f, kB = -0.052980118572961f,
                           kC = 0.882911075530934f, kD = 0.443506852043971f;
    static constexpr float kK = 1.230174104914001f;
    static constexpr float kCoef[4] = {kA, kB, kC, kD};
    // Forward: odd, even, odd, even. Inverse: even, odd, even, odd.
    static constexpr int parity(bool forward, int j) { return forward ? ((j & 1) ? 0 : 1) : ((j & 1) ? 1 : 0); }
    static inline T stepOne(bool forward, int j, T x, T a, T b) {
        return forward ? x + kCoef[j] * (a + b) : x - kCoef[3 - j] * (a + b);
    }
    // The multiplier of step j: x + c (a + b). The inverse's x - k (a + b)
    // is the same number as x + (-k) (a + b).
    static constexpr float coef(bool forward, int j) { return forward ? kCoef[j] : -kCoef[3 - j]; }
    // Calls f with a functor for one step: (x, a, b) -> x + c (a + b).
    template <class F>
    static inline void withStep(bool forward, int j, F &&f) {
        const float c = coef(forward, j);
        f([c](T x, T a, T b) { return x + c * (a + b); });
    }
    // Plain: the plain loops (one step per pass over the rows), whatever
    // the build; by default the SSE2 loops where the build has them.
    template <bool Forward, bool Plain = kPlainKernels>
    static void liftRows(const int *js, T *const *x, const T *const *a, const T *const *b, int n, uint32_t w) {
        float c[kSteps];
        for (int s = 0; s < n; ++s) c[s] = coef(Forward, js[s]);
#if ECW_SSE2
        if constexpr (!Plain) {
            // The inverse's usual case away from the ends: the four steps one
            // new row completes form a chain down the column, each step's
            // target a neighbour of the next (rows r-1 .. r-4 from rows
            // r-2 .. r-5 and r). Six rows in, four out, each loaded once.
            if (!Forward && n == 4 && a[0] == x[1] && a[1] == x[2] && a[2] == x[3] && b[1] == x[0] &&
                b[2] == x[1] && b[3] == x[2])
                return liftChain4(c, x, b[0], a[3], w);
            switch (n) {
            case 4: return liftRowsSse2<4>(c, x, a, b, w);
            case 3: return liftRowsSse2<3>(c, x, a, b, w);
            case 2: return liftRowsSse2<2>(c, x, a, b, w);
            case 1: return liftRowsSse2<1>(c, x, a, b, w);
            default: return;
            }
        }
#endif
        switch (n) {
        case 4: return liftRowsC<4>(c, x, a, b, w);
        case 3: return liftRowsC<3>(c, x, a, b, w);
        case 2: return liftRowsC<2>(c, x, a, b, w);
        case 1: return liftRowsC<1>(c, x, a, b, w);
        default: return;
        }
    }
    // Forward output scaling (low band 1/K, high band K/2); the inverse applies
    // the reciprocals on input.
    static constexpr float lowScale(bool forward) { return forward ? 1.0f / kK : kK; }
    static constexpr float highScale(bool forward) { return forward ? kK / 2.0f : 2.0f / kK; }
    static constexpr bool kScaled = true;

private:
#if ECW_SSE2
    // liftRowsN<4> where a[s] = x[s+1] and b[s+1] = x[s]: first = b[0],
    // last = a[3].
    static void liftChain4(const float *c, T *const *x, const T *first, const T *last, uint32_t w) {
        const __m128 c0 = _mm_set1_ps(c[0]), c1 = _mm_set1_ps(c[1]), c2 = _mm_set1_ps(c[2]), c3 = _mm_set1_ps(c[3]);
        T *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
        uint32_t i = 0;
        for (; i + 4 <= w; i += 4) {
            const __m128 v1 = _mm_loadu_ps(x1 + i), v2 = _mm_loadu_ps(x2 + i), v3 = _mm_loadu_ps(x3 + i);
            const __m128 v0 = _mm_add_ps(_mm_loadu_ps(x0 + i), _mm_mul_ps(c0, _mm_add_ps(v1, _mm_loadu_ps(first + i))));
            const __m128 u1 = _mm_add_ps(v1, _mm_mul_ps(c1, _mm_add_ps(v2, v0)));
            const __m128 u2 = _mm_add_ps(v2, _mm_mul_ps(c2, _mm_add_ps(v3, u1)));
            const __m128 u3 = _mm_add_ps(v3, _mm_mul_ps(c3, _mm_add_ps(_mm_loadu_ps(last + i), u2)));
            _mm_storeu_ps(x0 + i, v0);
            _mm_storeu_ps(x1 + i, u1);
            _mm_storeu_ps(x2 + i, u2);
            _mm_storeu_ps(x3 + i, u3);
        }
        for (; i < w; ++i) {
            x0[i] = x0[i] + c[0] * (x1[i] + first[i]);
            x1[i] = x1[i] + c[1] * (x2[i] + x0[i]);
            x2[i] = x2[i] + c[2] * (x3[i] + x1[i]);
            x3[i] = x3[i] + c[3] * (last[i] + x2[i]);
        }
    }
#endif
    // Step s of N over all w columns: x[s] += c[s] (a[s] + b[s]).
    template <int N>
    static void liftRowsC(const float *c, T *const *x, const T *const *a, const T *const *b, uint32_t w) {
        for (int s = 0; s < N; ++s)
            for (uint32_t i = 0; i < w; ++i) x[s][i] = x[s][i] + c[s] * (a[s][i] + b[s][i]);
    }
#if ECW_SSE2
    // liftRowsC four columns at a time, all N steps per group of columns.
    template <int N>
    static void liftRowsSse2(const float *c, T *const *x, const T *const *a, const T *const *b, uint32_t w) {
        __m128 cv[N];
        for (int s = 0; s < N; ++s) cv[s] = _mm_set1_ps(c[s]);
        uint32_t i = 0;
        for (; i + 4 <= w; i += 4) {
            for (int s = 0; s < N; ++s) {
                const __m128 sum = _mm_add_ps(_mm_loadu_ps(a[s] + i), _mm_loadu_ps(b[s] + i));
                _mm_storeu_ps(x[s] + i, _mm_add_ps(_mm_loadu_ps(x[s] + i), _mm_mul_ps(cv[s], sum)));
            }
        }
        for (; i < w; ++i)
            for (int s = 0; s < N; ++s) x[s][i] = x[s][i] + c[s] * (a[s][i] + b[s][i]);
    }
#endif
};

#if ECW_SSE2
namespace detail {

// The 9/7 horizontal inverse with the four lifting steps, the input scaling
// and the final interleave in one pass over the row (`in` and `out` must
// not overlap; nh >= 8), each output sample multiplied by `outScale` when
// Scaled. Blocks of four low and four high samples go through a pipeline:
// at block b, step 0 updates low block b, step 1 high block b-1, step 2 low
// block b-1, step 3 high block b-2, whose output is then written. Every
// sample sees the operations of the separate passes in the same order. The
// right end runs through the same pipeline on a short mirrored copy of the
// row's end (mirroredTail): the transform of the symmetric extension is
// symmetric, and a + b = b + a in floating point, so the row's own samples
// come out exactly as with the end's mirrored neighbours.
template <bool Scaled>
inline void inverseRow97(const float *in, float *out, uint32_t n, float outScale) {
    const uint32_t nl = (n + 1) / 2, nh = n / 2, blocks = nh / 4;
    // Blocks run: output block b-2 is written at block b, so the last
    // written block must reach sample n-1.
    const uint32_t total = (n + 7) / 8 + 2;
    const float *inL = in, *inH = in + nl;
    // Low and high samples from the one before block `blocks` to the end
    // of block total-1.
    float extL[20], extH[20];
    mirroredTail(inL, inH, n, 4 * blocks - 1, 4 * total, extL, extH);
    const __m128 ls = _mm_set1_ps(Cdf97::lowScale(false)), hs = _mm_set1_ps(Cdf97::highScale(false));
    const __m128 os = _mm_set1_ps(outScale);
    const __m128 c0 = _mm_set1_ps(Cdf97::coef(false, 0)), c1 = _mm_set1_ps(Cdf97::coef(false, 1)),
                 c2 = _mm_set1_ps(Cdf97::coef(false, 2)), c3 = _mm_set1_ps(Cdf97::coef(false, 3));
    auto lift = [](__m128 x, __m128 c, __m128 a, __m128 b) { return _mm_add_ps(x, _mm_mul_ps(c, _mm_add_ps(a, b))); };
    auto loadH = [&](uint32_t b) { return _mm_mul_ps(_mm_loadu_ps(inH + 4 * b), hs); };
    auto loadL = [&](uint32_t b) { return _mm_mul_ps(_mm_loadu_ps(inL + 4 * b), ls); };
    // Pipeline state before block b: high block b-1 at stage 0, low block
    // b-1 at stage 1, high block b-2 at stage 1, low block b-2 at stage 2.
    // Blocks 0 and 1 fill it; left of sample 0 is sample 0 itself (mirror).
    __m128 h0 = loadH(0);
    __m128 l1 = lift(loadL(0), c0, prevShift(h0, _mm_shuffle_ps(h0, h0, 0)), h0);
    __m128 h1, l2;
    {
        const __m128 h0n = loadH(1);
        const __m128 l1n = lift(loadL(1), c0, prevShift(h0n, h0), h0n);
        h1 = lift(h0, c1, l1, nextShift(l1, l1n));
        l2 = lift(l1, c2, prevShift(h1, _mm_shuffle_ps(h1, h1, 0)), h1);
        h0 = h0n;
        l1 = l1n;
    }
    // One block: the new low and high block in (and the high samples one
    // to the left, loaded as they are rather than shuffled into place),
    // output block b-2 to dst.
    auto block = [&](__m128 lin, __m128 hin, __m128 hprev, float *dst) {
        const __m128 h0n = hin;
        const __m128 l1n = lift(lin, c0, hprev, h0n);
        const __m128 h1n = lift(h0, c1, l1, nextShift(l1, l1n));
        const __m128 l2n = lift(l1, c2, prevShift(h1n, h1), h1n);
        __m128 h3 = lift(h1, c3, l2, nextShift(l2, l2n)), l3 = l2;
        if constexpr (Scaled) {
            l3 = _mm_mul_ps(l3, os);
            h3 = _mm_mul_ps(h3, os);
        }
        _mm_storeu_ps(dst, _mm_unpacklo_ps(l3, h3));
        _mm_storeu_ps(dst + 4, _mm_unpackhi_ps(l3, h3));
        h0 = h0n;
        l1 = l1n;
        h1 = h1n;
        l2 = l2n;
    };
    for (uint32_t b = 2; b < blocks; ++b)
        block(loadL(b), loadH(b), _mm_mul_ps(_mm_loadu_ps(inH + 4 * b - 1), hs), out + 8 * (b - 2));
    float last[8];
    for (uint32_t b = blocks; b < total; ++b) {
        const uint32_t at = 8 * (b - 2);
        float *dst = at + 8 <= n ? out + at : last;
        const uint32_t e = 4 * (b - blocks);
        block(_mm_mul_ps(_mm_loadu_ps(extL + e + 1), ls), _mm_mul_ps(_mm_loadu_ps(extH + e + 1), hs),
              _mm_mul_ps(_mm_loadu_ps(extH + e), hs), dst);
        if (dst == last && at < n) std::copy(last, last + (n - at), out + at);
    }
}

// The 9/7 horizontal forward in one pass, the mirror image of inverseRow97:
// blocks of four even and four odd input samples are split in registers;
// at block b step 0 updates high block b-1, step 1 low block b-1, step 2
// high block b-2 and step 3 low block b-2, whose scaled output is then
// written (`in` and `out` must not overlap; nh >= 12).
inline void forwardRow97(const float *in, float *out, uint32_t n) {
    const uint32_t nl = (n + 1) / 2, nh = n / 2, blocks = nh / 4;
    float *lo = out, *hi = out + nl;
    const float lsf = Cdf97::lowScale(true), hsf = Cdf97::highScale(true);
    const __m128 ls = _mm_set1_ps(lsf), hs = _mm_set1_ps(hsf);
    const __m128 c0 = _mm_set1_ps(Cdf97::coef(true, 0)), c1 = _mm_set1_ps(Cdf97::coef(true, 1)),
                 c2 = _mm_set1_ps(Cdf97::coef(true, 2)), c3 = _mm_set1_ps(Cdf97::coef(true, 3));
    auto lift = [](__m128 x, __m128 c, __m128 a, __m128 b) { return _mm_add_ps(x, _mm_mul_ps(c, _mm_add_ps(a, b))); };
    __m128 l0, h0;
    auto load = [&](uint32_t b) {
        const __m128 a = _mm_loadu_ps(in + 8 * b), c = _mm_loadu_ps(in + 8 * b + 4);
        l0 = _mm_shuffle_ps(a, c, _MM_SHUFFLE(2, 0, 2, 0));
        h0 = _mm_shuffle_ps(a, c, _MM_SHUFFLE(3, 1, 3, 1));
    };
    // State before block b: low and high block b-1 at stage 0, high block
    // b-2 at stage 1, low block b-2 at stage 2, high block b-3 at stage 3.
    // Blocks 0 to 2 fill it; left of sample 0 is sample 0 itself (mirror).
    load(0);
    __m128 lp = l0, hp = h0, h1, l2, h3;
    load(1);
    h1 = lift(hp, c0, lp, nextShift(lp, l0));
    l2 = lift(lp, c1, prevShift(h1, _mm_shuffle_ps(h1, h1, 0)), h1);
    lp = l0;
    hp = h0;
    load(2);
    {
        const __m128 h1n = lift(hp, c0, lp, nextShift(lp, l0));
        const __m128 l2n = lift(lp, c1, prevShift(h1n, h1), h1n);
        h3 = lift(h1, c2, l2, nextShift(l2, l2n));
        const __m128 l4 = lift(l2, c3, prevShift(h3, _mm_shuffle_ps(h3, h3, 0)), h3);
        _mm_storeu_ps(lo, _mm_mul_ps(l4, ls));
        _mm_storeu_ps(hi, _mm_mul_ps(h3, hs));
        h1 = h1n;
        l2 = l2n;
        lp = l0;
        hp = h0;
    }
    for (uint32_t b = 3; b < blocks; ++b) {
        load(b);
        const __m128 h1n = lift(hp, c0, lp, nextShift(lp, l0));
        const __m128 l2n = lift(lp, c1, prevShift(h1n, h1), h1n);
        const __m128 h3n = lift(h1, c2, l2, nextShift(l2, l2n));
        const __m128 l4 = lift(l2, c3, prevShift(h3n, h3), h3n);
        _mm_storeu_ps(lo + 4 * (b - 2), _mm_mul_ps(l4, ls));
        _mm_storeu_ps(hi + 4 * (b - 2), _mm_mul_ps(h3n, hs));
        h1 = h1n;
        l2 = l2n;
        h3 = h3n;
        lp = l0;
        hp = h0;
    }
    // Leave the state in memory unscaled (high block B-3 too: the last
    // step reads its last sample), split the tail, finish each step, scale.
    const uint32_t done = 4 * (blocks - 2);  // blocks written
    _mm_storeu_ps(hi + done - 4, h3);
    _mm_storeu_ps(lo + done, l2);
    _mm_storeu_ps(hi + done, h1);
    _mm_storeu_ps(lo + done + 4, lp);
    _mm_storeu_ps(hi + done + 4, hp);
    splitEvenOdd(in + 8 * blocks, lo + 4 * blocks, hi + 4 * blocks, nh - 4 * blocks);
    if (nl > nh) lo[nl - 1] = in[n - 1];
    liftHalves<Cdf97>(true, 0, hi, nh, lo, nl, true, done + 4);
    liftHalves<Cdf97>(true, 1, lo, nl, hi, nh, false, done + 4);
    liftHalves<Cdf97>(true, 2, hi, nh, lo, nl, true, done);
    liftHalves<Cdf97>(true, 3, lo, nl, hi, nh, false, done);
    scaleInPlace(lo + done, lsf, nl - done);
    scaleInPlace(hi + done - 4, hsf, nh - done + 4);
}

}  // namespace detail
#endif

}  // namespace ecw
