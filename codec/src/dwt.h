// Lifting wavelet transforms: CDF 9/7 in floating point for lossy coding and
// LeGall 5/3 in integers (reversible) for lossless coding, with whole-sample
// symmetric extension at both ends.
//
// The vertical direction runs line by line (a line-based transform): rows go
// in top to bottom, each once, and come out as soon as their last lifting
// step is done, so a level holds only a few rows. The result is identical to
// transforming the whole column at once, hence no stripes and no seams.
//
// Namespace ref holds the plain versions (one sample at a time on the
// interleaved row; one lifting step per pass over the rows). The versions in
// ecw proper give the same results faster and are tested against them: the
// 5/3 bit for bit, the 9/7 to float rounding (with SSE arithmetic, as on
// every x86 build here, they are bit-identical too: each sample sees the same
// operations in the same order; only a compiler contracting a * b + c into
// one rounding could make them differ by an ulp).
//
// x86 builds assume SSE2 (x86-64 always has it; the 32-bit builds are
// compiled with -msse2 -mfpmath=sse, see codec/CMakeLists.txt). Without
// SSE2 the same loops run as plain code.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#define ECW_DWT_SSE2 1
#else
#define ECW_DWT_SSE2 0
#endif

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
    static inline void step(bool forward, int j, T *x, const T *a, const T *b, uint32_t n) {
        if (forward) {
            const float c = kCoef[j];
            for (uint32_t i = 0; i < n; ++i) x[i] += c * (a[i] + b[i]);
        } else {
            const float c = kCoef[3 - j];
            for (uint32_t i = 0; i < n; ++i) x[i] -= c * (a[i] + b[i]);
        }
    }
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
    template <bool Forward>
    static void liftRows(const int *js, T *const *x, const T *const *a, const T *const *b, int n, uint32_t w) {
        float c[kSteps];
        for (int s = 0; s < n; ++s) c[s] = coef(Forward, js[s]);
#if ECW_DWT_SSE2
        // The inverse's usual case away from the ends: the four steps one
        // new row completes form a chain down the column, each step's target
        // a neighbour of the next (rows r-1 .. r-4 from rows r-2 .. r-5 and
        // r). Six rows in, four out, each loaded once.
        if (!Forward && n == 4 && a[0] == x[1] && a[1] == x[2] && a[2] == x[3] && b[1] == x[0] && b[2] == x[1] &&
            b[3] == x[2])
            return liftChain4(c, x, b[0], a[3], w);
#endif
        switch (n) {
        case 4: liftRowsN<4>(c, x, a, b, w); break;
        case 3: liftRowsN<3>(c, x, a, b, w); break;
        case 2: liftRowsN<2>(c, x, a, b, w); break;
        case 1: liftRowsN<1>(c, x, a, b, w); break;
        default: break;
        }
    }
    // Forward output scaling (low band 1/K, high band K/2); the inverse applies
    // the reciprocals on input.
    static constexpr float lowScale(bool forward) { return forward ? 1.0f / kK : kK; }
    static constexpr float highScale(bool forward) { return forward ? kK / 2.0f : 2.0f / kK; }
    static constexpr bool kScaled = true;

private:
#if ECW_DWT_SSE2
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
    template <int N>
    static void liftRowsN(const float *c, T *const *x, const T *const *a, const T *const *b, uint32_t w) {
#if ECW_DWT_SSE2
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
#else
        for (int s = 0; s < N; ++s)
            for (uint32_t i = 0; i < w; ++i) x[s][i] = x[s][i] + c[s] * (a[s][i] + b[s][i]);
#endif
    }
};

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
    static inline void step(bool forward, int j, T *x, const T *a, const T *b, uint32_t n) {
        if (forward) {
            if (j == 0)
                for (uint32_t i = 0; i < n; ++i) x[i] -= (a[i] + b[i]) >> 1;
            else
                for (uint32_t i = 0; i < n; ++i) x[i] += (a[i] + b[i] + 2) >> 2;
        } else {
            if (j == 0)
                for (uint32_t i = 0; i < n; ++i) x[i] -= (a[i] + b[i] + 2) >> 2;
            else
                for (uint32_t i = 0; i < n; ++i) x[i] += (a[i] + b[i]) >> 1;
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
    template <bool Forward>
    static void liftRows(const int *js, T *const *x, const T *const *a, const T *const *b, int n, uint32_t w) {
        StepForm f[kSteps];
        for (int s = 0; s < n; ++s) f[s] = form(Forward, js[s]);
        switch (n) {
        case 2: liftRowsN<2>(f, x, a, b, w); break;
        case 1: liftRowsN<1>(f, x, a, b, w); break;
        default: break;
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
    template <int N>
    static void liftRowsN(const StepForm *f, T *const *x, const T *const *a, const T *const *b, uint32_t w) {
#if ECW_DWT_SSE2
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
#else
        for (int s = 0; s < N; ++s)
            for (uint32_t i = 0; i < w; ++i) x[s][i] = apply(f[s], x[s][i], a[s][i], b[s][i]);
#endif
    }
};

inline uint32_t mirrorIndex(int64_t i, uint32_t n) {
    if (i < 0) i = -i;
    if (i >= int64_t(n)) i = 2 * int64_t(n) - 2 - i;
    return uint32_t(i);
}

namespace ref {

// Horizontal transforms: plain lifting on the interleaved row, one sample at
// a time.
//
// Forward: on return the row holds ceil(n/2) low samples followed by
// floor(n/2) high samples. `tmp` must hold n samples.
template <class K>
void forwardRow(typename K::T *x, uint32_t n, typename K::T *tmp) {
    using T = typename K::T;
    if (n < 2) return;
    for (int j = 0; j < K::kSteps; ++j) {
        const uint32_t p = uint32_t(K::parity(true, j));
        for (uint32_t i = p; i < n; i += 2) {
            const T a = x[i == 0 ? 1 : i - 1];
            const T b = x[i + 1 < n ? i + 1 : n - 2];
            x[i] = K::stepOne(true, j, x[i], a, b);
        }
    }
    const uint32_t nl = (n + 1) / 2;
    for (uint32_t i = 0; i < nl; ++i) tmp[i] = x[2 * i];
    for (uint32_t i = 0; i < n / 2; ++i) tmp[nl + i] = x[2 * i + 1];
    if constexpr (K::kScaled) {
        const T ls = K::lowScale(true), hs = K::highScale(true);
        for (uint32_t i = 0; i < nl; ++i) x[i] = tmp[i] * ls;
        for (uint32_t i = nl; i < n; ++i) x[i] = tmp[i] * hs;
    } else {
        for (uint32_t i = 0; i < n; ++i) x[i] = tmp[i];
    }
}

// Inverse of forwardRow.
template <class K>
void inverseRow(typename K::T *x, uint32_t n, typename K::T *tmp) {
    using T = typename K::T;
    if (n < 2) return;
    const uint32_t nl = (n + 1) / 2;
    if constexpr (K::kScaled) {
        const T ls = K::lowScale(false), hs = K::highScale(false);
        for (uint32_t i = 0; i < nl; ++i) tmp[2 * i] = x[i] * ls;
        for (uint32_t i = 0; i < n / 2; ++i) tmp[2 * i + 1] = x[nl + i] * hs;
    } else {
        for (uint32_t i = 0; i < nl; ++i) tmp[2 * i] = x[i];
        for (uint32_t i = 0; i < n / 2; ++i) tmp[2 * i + 1] = x[nl + i];
    }
    for (int j = 0; j < K::kSteps; ++j) {
        const uint32_t p = uint32_t(K::parity(false, j));
        for (uint32_t i = p; i < n; i += 2) {
            const T a = tmp[i == 0 ? 1 : i - 1];
            const T b = tmp[i + 1 < n ? i + 1 : n - 2];
            tmp[i] = K::stepOne(false, j, tmp[i], a, b);
        }
    }
    for (uint32_t i = 0; i < n; ++i) x[i] = tmp[i];
}

// Line-based vertical lifting over a column of `count` rows of `width`
// samples, one lifting step per pass over a row. push() takes the rows in
// order; after each push (and after finish()) take() hands out, in ascending
// row order, the rows whose lifting is complete: even rows are the low band,
// odd rows the high band (forward), or reconstructed rows (inverse).
template <class K, bool Forward>
class VerticalLift {
public:
    using T = typename K::T;
    static constexpr uint32_t kRing = 8;  // covers rows r-K-1 .. r

    void init(uint32_t width, uint32_t count) {
        width_ = width;
        count_ = count;
        arrived_ = 0;
        head_ = tail_ = 0;
        ring_.assign(size_t(kRing) * width, T(0));
        out_.assign(width, T(0));
    }
    uint32_t width() const { return width_; }

    void push(const T *row) {
        T *slot = rowPtr(arrived_);
        if constexpr (!Forward && K::kScaled) {
            if (count_ > 1) {
                const T s = (arrived_ & 1) ? K::highScale(false) : K::lowScale(false);
                for (uint32_t i = 0; i < width_; ++i) slot[i] = row[i] * s;
            } else {
                for (uint32_t i = 0; i < width_; ++i) slot[i] = row[i];
            }
        } else {
            for (uint32_t i = 0; i < width_; ++i) slot[i] = row[i];
        }
        arrive(arrived_++);
    }
    // After the last real row: runs the remaining steps with the mirrored
    // rows past the end.
    void finish() {
        for (uint32_t r = count_; r < count_ + uint32_t(K::kSteps); ++r) arrive(r);
    }
    // Next finished row, or false. The pointer stays valid until the next
    // push() or take().
    bool take(uint32_t &index, const T *&row) {
        if (head_ == tail_) return false;
        index = queue_[head_++ % kQueue];
        const T *src = rowPtr(index);
        if constexpr (Forward && K::kScaled) {
            if (count_ > 1) {
                const T s = (index & 1) ? K::highScale(true) : K::lowScale(true);
                for (uint32_t i = 0; i < width_; ++i) out_[i] = src[i] * s;
                row = out_.data();
                return true;
            }
        }
        row = src;
        return true;
    }

private:
    static constexpr uint32_t kQueue = 16;
    T *rowPtr(uint32_t r) { return ring_.data() + size_t(r % kRing) * width_; }
    static constexpr int lastStep(uint32_t parity) {
        int last = -1;
        for (int j = 0; j < K::kSteps; ++j)
            if (uint32_t(K::parity(Forward, j)) == parity) last = j;
        return last;
    }
    void arrive(uint32_t r) {
        if (count_ == 1) {
            if (r == 0) queue_[tail_++ % kQueue] = 0;
            return;
        }
        for (int j = 0; j < K::kSteps; ++j) {
            const int64_t i = int64_t(r) - (j + 1);
            if (i < 0 || i >= int64_t(count_)) continue;
            if (uint32_t(i & 1) != uint32_t(K::parity(Forward, j))) continue;
            const T *a = rowPtr(mirrorIndex(i - 1, count_));
            const T *b = rowPtr(mirrorIndex(i + 1, count_));
            K::step(Forward, j, rowPtr(uint32_t(i)), a, b, width_);
        }
        // Rows whose last own step just ran, ascending.
        int64_t fin[2];
        int nf = 0;
        for (uint32_t p = 0; p < 2; ++p) {
            const int64_t i = int64_t(r) - (lastStep(p) + 1);
            if (i >= 0 && i < int64_t(count_) && uint32_t(i & 1) == p) fin[nf++] = i;
        }
        if (nf == 2 && fin[0] > fin[1]) std::swap(fin[0], fin[1]);
        for (int f = 0; f < nf; ++f) queue_[tail_++ % kQueue] = uint32_t(fin[f]);
    }

    uint32_t width_ = 0, count_ = 0, arrived_ = 0;
    uint32_t head_ = 0, tail_ = 0;
    uint32_t queue_[kQueue] = {};
    std::vector<T> ring_, out_;
};

}  // namespace ref

namespace detail {

// Moves of 4-byte samples (float or int32) without arithmetic: the SSE2
// shuffles copy bits, whatever the type.
#if ECW_DWT_SSE2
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
#if ECW_DWT_SSE2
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
#if ECW_DWT_SSE2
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

#if ECW_DWT_SSE2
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
#endif

}  // namespace detail

// Horizontal forward transform of one row of n samples from `in` into `out`
// (which must not overlap): ceil(n/2) low samples followed by floor(n/2) high
// samples. The row is split into its even and odd samples first, so every
// lifting step runs over contiguous arrays.
template <class K>
void forwardRow(const typename K::T *in, typename K::T *out, uint32_t n) {
    using T = typename K::T;
    if (n < 2) {
        if (n) out[0] = in[0];
        return;
    }
#if ECW_DWT_SSE2
    if constexpr (std::is_same_v<K, Cdf97>) {
        if (n >= 24) return detail::forwardRow97(in, out, n);
    }
#endif
    const uint32_t nl = (n + 1) / 2, nh = n / 2;
    T *lo = out, *hi = out + nl;
    detail::splitEvenOdd(in, lo, hi, nh);
    if (nl > nh) lo[nl - 1] = in[n - 1];
    for (int j = 0; j < K::kSteps; ++j) {
        if (K::parity(true, j)) detail::liftHalves<K>(true, j, hi, nh, lo, nl, true);
        else detail::liftHalves<K>(true, j, lo, nl, hi, nh, false);
    }
    if constexpr (K::kScaled) {
        detail::scaleInPlace(lo, K::lowScale(true), nl);
        detail::scaleInPlace(hi, K::highScale(true), nh);
    }
}

// In place; `tmp` must hold n samples.
template <class K>
void forwardRow(typename K::T *x, uint32_t n, typename K::T *tmp) {
    if (n < 2) return;
    for (uint32_t i = 0; i < n; ++i) tmp[i] = x[i];
    forwardRow<K>(tmp, x, n);
}

// Inverse of forwardRow: `in` holds low then high samples; `out` gets the
// reconstructed row. `in` and `out` may be the same row; `tmp` must hold n
// samples and overlap neither.
template <class K>
void inverseRow(const typename K::T *in, typename K::T *out, uint32_t n, typename K::T *tmp) {
    using T = typename K::T;
    if (n < 2) {
        if (n) out[0] = in[0];
        return;
    }
#if ECW_DWT_SSE2
    if constexpr (std::is_same_v<K, Cdf97>) {
        if (n >= 16 && in != out) return detail::inverseRow97<false>(in, out, n, 1.0f);
    } else if constexpr (std::is_same_v<K, LeGall53>) {
        if (n >= 8 && in != out) return detail::inverseRow53(in, out, n);
    }
#endif
    const uint32_t nl = (n + 1) / 2, nh = n / 2;
    T *lo = tmp, *hi = tmp + nl;
    if constexpr (K::kScaled) {
        detail::scaleInto(in, lo, K::lowScale(false), nl);
        detail::scaleInto(in + nl, hi, K::highScale(false), nh);
    } else {
        for (uint32_t i = 0; i < n; ++i) tmp[i] = in[i];
    }
    for (int j = 0; j < K::kSteps; ++j) {
        if (K::parity(false, j)) detail::liftHalves<K>(false, j, hi, nh, lo, nl, true);
        else detail::liftHalves<K>(false, j, lo, nl, hi, nh, false);
    }
    detail::mergeEvenOdd(lo, hi, out, nh);
    if (nl > nh) out[n - 1] = lo[nl - 1];
}

template <class K>
void inverseRow(typename K::T *x, uint32_t n, typename K::T *tmp) {
    inverseRow<K>(x, x, n, tmp);
}

// inverseRow with every output sample then multiplied by `scale` (the next
// level's input scaling, done on the way out instead of in a pass of its
// own); `in` and `out` must not overlap.
template <class K>
void inverseRowScaled(const typename K::T *in, typename K::T *out, uint32_t n, typename K::T *tmp,
                      typename K::T scale) {
#if ECW_DWT_SSE2
    if constexpr (std::is_same_v<K, Cdf97>) {
        if (n >= 16) return detail::inverseRow97<true>(in, out, n, scale);
    }
#endif
    inverseRow<K>(in, out, n, tmp);
    if constexpr (K::kScaled) detail::scaleInPlace(out, scale, n);
}

// Line-based vertical lifting over a column of `count` rows of `width`
// samples, as ref::VerticalLift, with two differences that save passes over
// the rows: all the lifting steps a new row completes run in one pass
// (K::liftRows), and a row can be written straight into the lifting ring
// (slot() and commit()) or pushed in two pieces with the inverse's input
// scaling applied on the way in.
template <class K, bool Forward>
class VerticalLift {
public:
    using T = typename K::T;
    static constexpr uint32_t kRing = 8;  // covers rows r-K-1 .. r

    void init(uint32_t width, uint32_t count) {
        width_ = width;
        count_ = count;
        arrived_ = 0;
        head_ = tail_ = 0;
        ring_.assign(size_t(kRing) * width, T(0));
        out_.assign(width, T(0));
    }
    uint32_t width() const { return width_; }

    // Where the next row goes: write width() samples, then commit(). Valid
    // until commit(). The inverse takes its rows multiplied by inputScale()
    // (the reciprocal of the forward's output scaling of the row's band).
    T *slot() { return rowPtr(arrived_); }
    T inputScale() const {
        if constexpr (!Forward && K::kScaled) {
            if (count_ > 1) return (arrived_ & 1) ? K::highScale(false) : K::lowScale(false);
        }
        return T(1);
    }
    void commit() { arrive(arrived_++); }

    void push(const T *row) { push(row, width_, nullptr, 0); }
    // The next row as na samples from a followed by nb from b (na + nb ==
    // width()), times inputScale(); neither may point into this object.
    void push(const T *a, uint32_t na, const T *b, uint32_t nb) {
        T *dst = slot();
        if constexpr (!Forward && K::kScaled) {
            const T s = inputScale();
            detail::scaleInto(a, dst, s, na);
            if (nb) detail::scaleInto(b, dst + na, s, nb);
        } else {
            std::copy(a, a + na, dst);
            if (nb) std::copy(b, b + nb, dst + na);
        }
        commit();
    }
    // After the last real row: runs the remaining steps with the mirrored
    // rows past the end.
    void finish() {
        for (uint32_t r = count_; r < count_ + uint32_t(K::kSteps); ++r) arrive(r);
    }
    // Next finished row, or false. The pointer stays valid until the next
    // push(), commit() or take().
    bool take(uint32_t &index, const T *&row) {
        if (head_ == tail_) return false;
        index = queue_[head_++ % kQueue];
        const T *src = rowPtr(index);
        if constexpr (Forward && K::kScaled) {
            // The row may still be a neighbour of steps to come: scale a copy.
            if (count_ > 1) {
                const T s = (index & 1) ? K::highScale(true) : K::lowScale(true);
                detail::scaleInto(src, out_.data(), s, width_);
                row = out_.data();
                return true;
            }
        }
        row = src;
        return true;
    }

private:
    static constexpr uint32_t kQueue = 16;
    T *rowPtr(uint32_t r) { return ring_.data() + size_t(r % kRing) * width_; }
    static constexpr int lastStep(uint32_t parity) {
        int last = -1;
        for (int j = 0; j < K::kSteps; ++j)
            if (uint32_t(K::parity(Forward, j)) == parity) last = j;
        return last;
    }
    void arrive(uint32_t r) {
        if (count_ == 1) {
            if (r == 0) queue_[tail_++ % kQueue] = 0;
            return;
        }
        // Row r completes step j of row r-j-1 (of the step's parity); the
        // steps run in order j = 0, 1, ... per column, as separate passes
        // would.
        int js[K::kSteps];
        T *x[K::kSteps];
        const T *a[K::kSteps], *b[K::kSteps];
        int n = 0;
        for (int j = 0; j < K::kSteps; ++j) {
            const int64_t i = int64_t(r) - (j + 1);
            if (i < 0 || i >= int64_t(count_)) continue;
            if (uint32_t(i & 1) != uint32_t(K::parity(Forward, j))) continue;
            js[n] = j;
            x[n] = rowPtr(uint32_t(i));
            a[n] = rowPtr(mirrorIndex(i - 1, count_));
            b[n] = rowPtr(mirrorIndex(i + 1, count_));
            ++n;
        }
        if (n) K::template liftRows<Forward>(js, x, a, b, n, width_);
        // Rows whose last own step just ran, ascending.
        int64_t fin[2];
        int nf = 0;
        for (uint32_t p = 0; p < 2; ++p) {
            const int64_t i = int64_t(r) - (lastStep(p) + 1);
            if (i >= 0 && i < int64_t(count_) && uint32_t(i & 1) == p) fin[nf++] = i;
        }
        if (nf == 2 && fin[0] > fin[1]) std::swap(fin[0], fin[1]);
        for (int f = 0; f < nf; ++f) queue_[tail_++ % kQueue] = uint32_t(fin[f]);
    }

    uint32_t width_ = 0, count_ = 0, arrived_ = 0;
    uint32_t head_ = 0, tail_ = 0;
    uint32_t queue_[kQueue] = {};
    std::vector<T> ring_, out_;
};

}  // namespace ecw
