// The LeGall 5/3 wavelet in integers (lossless files, reversible): its
// lifting steps, the vertical lifting of several rows at once (liftRows:
// liftRowsC, the plain loops, beside liftRowsSse2), and the SSE2 one-pass
// inverse row transform (inverseRow53) that dsp/dwt.h's inverseRow uses for rows
// long enough. Integer arithmetic: every path gives the same bits.
#pragma once

#include <algorithm>
#include <cstdint>

#include "dsp/dwt_common.h"
#include "dsp/simd.h"

namespace ecw {

// A lifting kernel as Cdf97 (dsp/dwt97.h) describes it.
struct LeGall53 {
    using T = int32_t;
    static constexpr int kSteps = 2;
    static constexpr int parity(bool forward, int j) { return forward ? (j == 0 ? 1 : 0) : (j == 0 ? 0 : 1); }
    static inline T stepOne(bool forward, int j, T x, T a, T b) {
        if (forward) return j == 0 ? x - ((a + b) >> 1) : x + ((a + b + 2) >> 2);
        return j == 0 ? x - ((a + b + 2) >> 2) : x + ((a + b) >> 1);
    }
    template <class F>
    static inline void withStep(bool forward, int j, F &&f) {
        if (forward) {
            if (j == 0) f([](T x, T a, T b) { return x - ((a + b) >> 1); });
            else f([](T x, T a, T b) { return x + ((a + b + 2) >> 2); });
        } else {
            if (j == 0) f([](T x, T a, T b) { return x - ((a + b + 2) >> 2); });
            else f([](T x, T a, T b) { return x + ((a + b) >> 1); });
        }
    }
    // Step j as x + sign * ((a + b + add) >> shift), sign -1 or +1.
    struct StepForm {
        int32_t add, shift, negate;  // negate: 0 or -1
    };
    static constexpr StepForm form(bool forward, int j) {
        if (forward) return j == 0 ? StepForm{0, 1, -1} : StepForm{2, 2, 0};
        return j == 0 ? StepForm{2, 2, -1} : StepForm{0, 1, 0};
    }
    // Plain: the plain loops whatever the build (see Cdf97::liftRows).
    template <bool Forward, bool Plain = kPlainKernels>
    static void liftRows(const int *js, T *const *x, const T *const *a, const T *const *b, int n, uint32_t w) {
        StepForm f[kSteps];
        for (int s = 0; s < n; ++s) f[s] = form(Forward, js[s]);
#if ECW_SSE2
        if constexpr (!Plain) {
            switch (n) {
            case 2: return liftRowsSse2<2>(f, x, a, b, w);
            case 1: return liftRowsSse2<1>(f, x, a, b, w);
            default: return;
            }
        }
#endif
        switch (n) {
        case 2: return liftRowsC<2>(f, x, a, b, w);
        case 1: return liftRowsC<1>(f, x, a, b, w);
        default: return;
        }
    }
    static constexpr int32_t lowScale(bool) { return 1; }
    static constexpr int32_t highScale(bool) { return 1; }
    static constexpr bool kScaled = false;

private:
    static T apply(const StepForm &f, T x, T a, T b) {
        const T d = (a + b + f.add) >> f.shift;
        return f.negate ? x - d : x + d;
    }
    // Step s of N over all w columns.
    template <int N>
    static void liftRowsC(const StepForm *f, T *const *x, const T *const *a, const T *const *b, uint32_t w) {
        for (int s = 0; s < N; ++s)
            for (uint32_t i = 0; i < w; ++i) x[s][i] = apply(f[s], x[s][i], a[s][i], b[s][i]);
    }
#if ECW_SSE2
    // liftRowsC four columns at a time, all N steps per group of columns.
    template <int N>
    static void liftRowsSse2(const StepForm *f, T *const *x, const T *const *a, const T *const *b, uint32_t w) {
        __m128i add[N], neg[N], sh[N];
        for (int s = 0; s < N; ++s) {
            add[s] = _mm_set1_epi32(f[s].add);
            neg[s] = _mm_set1_epi32(f[s].negate);
            sh[s] = _mm_cvtsi32_si128(f[s].shift);
        }
        uint32_t i = 0;
        for (; i + 4 <= w; i += 4) {
            for (int s = 0; s < N; ++s) {
                const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a[s] + i));
                const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b[s] + i));
                __m128i d = _mm_sra_epi32(_mm_add_epi32(_mm_add_epi32(va, vb), add[s]), sh[s]);
                d = _mm_sub_epi32(_mm_xor_si128(d, neg[s]), neg[s]);  // -d where negated
                __m128i *px = reinterpret_cast<__m128i *>(x[s] + i);
                _mm_storeu_si128(px, _mm_add_epi32(_mm_loadu_si128(px), d));
            }
        }
        for (; i < w; ++i)
            for (int s = 0; s < N; ++s) x[s][i] = apply(f[s], x[s][i], a[s][i], b[s][i]);
    }
#endif
};

#if ECW_SSE2
namespace detail {

// The 5/3 horizontal inverse in one pass, as inverseRow97 with two steps:
// at block b, step 0 updates low block b and step 1 high block b-1, whose
// output is then written; the right end runs through the pipeline on a
// mirrored copy (`in` and `out` must not overlap; nh >= 4).
inline void inverseRow53(const int32_t *in, int32_t *out, uint32_t n) {
    const uint32_t nl = (n + 1) / 2, nh = n / 2, blocks = nh / 4;
    const uint32_t total = (n + 7) / 8 + 1;  // output block b-1 at block b
    const int32_t *inL = in, *inH = in + nl;
    int32_t extL[8], extH[8];  // low and high blocks `blocks` .. total-1
    mirroredTail(inL, inH, n, 4 * blocks, 4 * total, extL, extH);
    auto load = [](const int32_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    auto store = [](int32_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); };
    auto ps = [](__m128i v) { return _mm_castsi128_ps(v); };
    auto si = [](__m128 v) { return _mm_castps_si128(v); };
    const __m128i two = _mm_set1_epi32(2);
    // Inverse step 0: x - ((a + b + 2) >> 2); step 1: x + ((a + b) >> 1).
    auto step0 = [&](__m128i x, __m128i a, __m128i b) {
        return _mm_sub_epi32(x, _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(a, b), two), 2));
    };
    auto step1 = [](__m128i x, __m128i a, __m128i b) { return _mm_add_epi32(x, _mm_srai_epi32(_mm_add_epi32(a, b), 1)); };
    // State before block b: high block b-1 at stage 0, low block b-1 at
    // stage 1. Left of sample 0 is sample 0 itself (mirror).
    __m128i h0 = load(inH);
    __m128i l1 = step0(load(inL), si(prevShift(ps(h0), _mm_shuffle_ps(ps(h0), ps(h0), 0))), h0);
    auto block = [&](__m128i lin, __m128i hin, int32_t *dst) {
        const __m128i l1n = step0(lin, si(prevShift(ps(hin), ps(h0))), hin);
        const __m128i h1 = step1(h0, l1, si(nextShift(ps(l1), ps(l1n))));
        store(dst, _mm_unpacklo_epi32(l1, h1));
        store(dst + 4, _mm_unpackhi_epi32(l1, h1));
        h0 = hin;
        l1 = l1n;
    };
    for (uint32_t b = 1; b < blocks; ++b) block(load(inL + 4 * b), load(inH + 4 * b), out + 8 * (b - 1));
    int32_t last[8];
    for (uint32_t b = blocks; b < total; ++b) {
        const uint32_t at = 8 * (b - 1);
        int32_t *dst = at + 8 <= n ? out + at : last;
        block(load(extL + 4 * (b - blocks)), load(extH + 4 * (b - blocks)), dst);
        if (dst == last && at < n) std::copy(last, last + (n - at), out + at);
    }
}

}  // namespace detail
#endif

}  // namespace ecw
