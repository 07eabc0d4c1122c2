// Lifting wavelet transforms: CDF 9/7 in floating point for lossy coding
// (dsp/dwt97.h) and LeGall 5/3 in integers (reversible) for lossless coding
// (dsp/dwt53.h), with whole-sample symmetric extension at both ends; here the
// row transforms of either and the line-based vertical lifting.
//
// The vertical direction runs line by line (a line-based transform): rows go
// in top to bottom, each once, and come out as soon as their last lifting
// step is done, so a level holds only a few rows. The result is identical to
// transforming the whole column at once, hence no stripes and no seams.
//
// The rows are split into their even and odd samples and lifted on the
// halves; long enough rows take the kernels' SSE2 one-pass pipelines
// instead. dwt_ref.h holds the plain reference (lifting on the interleaved
// row, one sample at a time) these are tested against. Without SSE2, or
// with ECW_PLAIN_KERNELS (dsp/simd.h), only the plain loops are built.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "dsp/dwt53.h"
#include "dsp/dwt97.h"
#include "dsp/dwt_common.h"
#include "dsp/simd.h"

namespace ecw {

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
#if ECW_SSE2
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
#if ECW_SSE2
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
#if ECW_SSE2
    if constexpr (std::is_same_v<K, Cdf97>) {
        if (n >= 16) return detail::inverseRow97<true>(in, out, n, scale);
    }
#endif
    inverseRow<K>(in, out, n, tmp);
    if constexpr (K::kScaled) detail::scaleInPlace(out, scale, n);
}

// Line-based vertical lifting over a column of `count` rows of `width`
// samples. Rows go in in order, through push() or written straight into the
// lifting ring (slot() and commit()); after each (and after finish()) take()
// hands out, in ascending row order, the rows whose lifting is complete:
// even rows are the low band, odd rows the high band (forward), or
// reconstructed rows (inverse). All the lifting steps a new row completes
// run in one pass over the rows (K::liftRows), with the plain loops when
// Plain (the reference the tests hold the SIMD loops to) or the build's best.
template <class K, bool Forward, bool Plain = kPlainKernels>
class VerticalLift {
public:
    using T = typename K::T;
    static constexpr uint32_t kRing = 8;  // covers rows r-K-1 .. r

    // With `start`, the rows go in from row `start` on (the inverse only):
    // the steps of the rows above it are left out, and a row's neighbour
    // above `start` reads as zero, so only the rows from start + K::kSteps on
    // come out as a whole column's would (each step reaches one row further;
    // the caller drops those before).
    void init(uint32_t width, uint32_t count, uint32_t start = 0) {
        width_ = width;
        count_ = count;
        start_ = Forward ? 0 : std::min(start, count);
        arrived_ = start_;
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
            if (i < int64_t(start_) || i >= int64_t(count_)) continue;
            if (uint32_t(i & 1) != uint32_t(K::parity(Forward, j))) continue;
            js[n] = j;
            x[n] = rowPtr(uint32_t(i));
            a[n] = rowPtr(mirrorIndex(i - 1, count_));
            b[n] = rowPtr(mirrorIndex(i + 1, count_));
            ++n;
        }
        if (n) K::template liftRows<Forward, Plain>(js, x, a, b, n, width_);
        // Rows whose last own step just ran, ascending.
        int64_t fin[2];
        int nf = 0;
        for (uint32_t p = 0; p < 2; ++p) {
            const int64_t i = int64_t(r) - (lastStep(p) + 1);
            if (i >= int64_t(start_) && i < int64_t(count_) && uint32_t(i & 1) == p) fin[nf++] = i;
        }
        if (nf == 2 && fin[0] > fin[1]) std::swap(fin[0], fin[1]);
        for (int f = 0; f < nf; ++f) queue_[tail_++ % kQueue] = uint32_t(fin[f]);
    }

    uint32_t width_ = 0, count_ = 0, start_ = 0, arrived_ = 0;
    uint32_t head_ = 0, tail_ = 0;
    uint32_t queue_[kQueue] = {};
    std::vector<T> ring_, out_;
};

}  // namespace ecw
