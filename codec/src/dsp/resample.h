// Area resampling of a decoded low band to a view's output size: the
// response of one low-band sample, the weights of an output pixel's area and
// the horizontal pass over a row.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/dwt.h"
#include "dsp/simd.h"

namespace ecw {

// A reduced view decodes the low band LL(r) of some level r and resamples it
// to the output size by area: output pixel i is the mean, over the area it
// covers in the image, of the picture the samples stand for. That picture is
// the image rebuilt from LL(r) with every finer detail band taken as zero:
// each sample j adds its synthesis response phi(x - 2^r j), the r-fold
// inverse low-pass filter, centred on pixel 2^r j. So the weight of sample j
// for an area [a, b) is the integral of phi over [a - 2^r j, b - 2^r j)
// divided by b - a. At r = 0 phi is a unit pulse and the weights are the
// plain area average.
//
// On photographs this response is as good as a filter fitted to them by
// least squares, and needs no fitting; a Keys cubic through the samples is
// well below both (docs/codec-design.md, Decoder, has the figures).
//
// The level: the output's area centres lie half an output pixel off the
// sample grid of the output's own level, and what a box average holds there
// is the part of the picture that level aliases, in opposite phase; no
// filter on that level gets it back. One level finer has most of it: a view
// decodes a level with more samples than the output (viewLevel).
class SampleKernel {
public:
    // Response of one LL(r) sample of a file coded with `lossless` (LeGall
    // 5/3) or the 9/7 wavelet, in pixels.
    void init(uint32_t r, bool lossless) {
        scale_ = int64_t(1) << r;
        // A low band of 16 samples with a unit sample in the middle, rebuilt
        // r levels with zero detail: 16 * 2^r pixels, the response ends more
        // than 3 * 2^r pixels inside either edge, so the mirrors at the
        // edges never touch it.
        std::vector<double> x(16, 0.0);
        x[8] = 1.0;
        for (uint32_t k = 0; k < r; ++k) x = synthesiseLow(x, lossless);
        const int64_t centre = 8 * scale_;
        int64_t first = 0, last = int64_t(x.size()) - 1;
        while (first < last && std::fabs(x[size_t(first)]) < 1e-9) ++first;
        while (last > first && std::fabs(x[size_t(last)]) < 1e-9) --last;
        lo_ = first - centre;
        cum_.assign(size_t(last - first + 2), 0.0);
        for (int64_t t = first; t <= last; ++t) cum_[size_t(t - first + 1)] = cum_[size_t(t - first)] + x[size_t(t)];
    }
    int64_t scale() const { return scale_; }
    // First and one past the last pixel offset the response covers.
    int64_t lo() const { return lo_; }
    int64_t hi() const { return lo_ + int64_t(cum_.size()) - 1; }
    // Integral of the response from -infinity to t (pixel offset from the
    // sample's own pixel; the response is constant over each pixel).
    double cumulative(double t) const {
        const double u = t - double(lo_);
        if (u <= 0) return 0;
        const size_t n = cum_.size() - 1;
        if (u >= double(n)) return cum_[n];
        const size_t k = size_t(u);
        return cum_[k] + (u - double(k)) * (cum_[k + 1] - cum_[k]);
    }

private:
    // One inverse level with a zero high band, in doubles: 2n samples from n
    // low samples (the lifting steps of dsp/dwt.h in inverse order, whole-sample
    // symmetric extension).
    static std::vector<double> synthesiseLow(const std::vector<double> &low, bool lossless) {
        const size_t n = 2 * low.size();
        std::vector<double> x(n, 0.0);
        const double lowScale = lossless ? 1.0 : double(Cdf97::lowScale(false));
        for (size_t i = 0; i < low.size(); ++i) x[2 * i] = low[i] * lowScale;
        // Inverse steps as (parity of the updated samples, coefficient c):
        // x += c (left + right). LeGall 5/3: even -= 1/4 (..), odd += 1/2 (..)
        // (the integer transform's rounding aside).
        struct Step {
            size_t parity;
            double c;
        };
        Step steps[4];
        int count = 0;
        if (lossless) {
            steps[count++] = {0, -0.25};
            steps[count++] = {1, 0.5};
        } else {
            for (int j = 0; j < Cdf97::kSteps; ++j)
                steps[count++] = {size_t(Cdf97::parity(false, j)), -double(Cdf97::kCoef[3 - j])};
        }
        for (int s = 0; s < count; ++s)
            for (size_t i = steps[s].parity; i < n; i += 2) {
                const double a = x[i == 0 ? 1 : i - 1], b = x[i + 1 < n ? i + 1 : n - 2];
                x[i] += steps[s].c * (a + b);
            }
        return x;
    }

    int64_t scale_ = 1, lo_ = 0;
    std::vector<double> cum_;  // cum_[k]: the response summed over offsets lo_ .. lo_ + k - 1
};

// The level a view decodes: the coarsest level r <= `levels` whose low band
// LL(r) still has at least 1.8 samples per output pixel both ways over the
// region (rw x rh image pixels shown at outW x outH), or 0.
//
// One level coarser skips that level's detail bands, where a reduced view
// spends most of its instructions, but it always loses against the finer
// level: the reference's box average keeps what lies beyond the coarser
// band. No threshold makes the coarser level free; 2 samples per pixel put a
// cliff in the cost for nothing, and what decides is the full decode's own
// PSNR, which the coarser level stays above down to 1.8 wherever it is above
// it at 2 (docs/codec-design.md, Decoder: the measurements).
// Exact integers: 5 rw / 2^(r+1) >= 9 outW (a floor on the left is the same
// test for an integer right side), in 64 bits (5 x 2^32 and 9 x 2^32 fit).
inline uint32_t viewLevel(uint32_t levels, uint32_t rw, uint32_t rh, uint32_t outW, uint32_t outH) {
    auto enough = [](uint32_t region, uint32_t out, uint32_t level) {
        return (uint64_t(region) * 5) >> level >= uint64_t(out) * 9;
    };
    uint32_t r = 0;
    while (r < levels && r < 63 && enough(rw, outW, r + 1) && enough(rh, outH, r + 1)) ++r;
    return r;
}

// Sample index j of a band of n samples mirrored into 0 .. n-1 (whole-sample
// symmetric extension, as the transform extends its bands).
inline int64_t mirrorSample(int64_t j, int64_t n) {
    if (n == 1) return 0;
    const int64_t period = 2 * (n - 1);
    j %= period;
    if (j < 0) j += period;
    return j < n ? j : period - j;
}

// Weights over the samples 0 .. n-1 of the decoded level that give the mean
// of the picture over the image interval [a, b) (pixels; pixel x spans
// [x, x + 1)): w[k] for sample start + k, summing to 1. Samples past the
// band's ends are folded onto their mirror images. `scratch` is working
// space.
inline void areaWeights(const SampleKernel &kernel, double a, double b, uint32_t n, uint32_t &start,
                        std::vector<float> &w, std::vector<double> &scratch) {
    if (!(b > a)) b = a + 1e-9;
    const int64_t s = kernel.scale();
    // Samples whose response reaches into [a, b).
    const int64_t j0 = int64_t(std::floor((a - double(kernel.hi())) / double(s)));
    const int64_t j1 = int64_t(std::ceil((b - double(kernel.lo())) / double(s)));
    // Away from the band's ends (nearly every area) no sample folds.
    const bool inside = j0 >= 0 && j1 < int64_t(n);
    int64_t m0 = j0, m1 = j1;
    if (!inside) {
        m0 = INT64_MAX;
        m1 = INT64_MIN;
        for (int64_t j = j0; j <= j1; ++j) {
            const int64_t m = mirrorSample(j, n);
            m0 = std::min(m0, m);
            m1 = std::max(m1, m);
        }
    }
    scratch.assign(size_t(m1 - m0 + 1), 0.0);
    double sum = 0;
    for (int64_t j = j0; j <= j1; ++j) {
        const double pos = double(j * s);
        const double v = kernel.cumulative(b - pos) - kernel.cumulative(a - pos);
        scratch[size_t((inside ? j : mirrorSample(j, n)) - m0)] += v;
        sum += v;
    }
    // Trim samples without weight at either end.
    size_t first = 0, last = scratch.size() - 1;
    while (first < last && scratch[first] == 0) ++first;
    while (last > first && scratch[last] == 0) --last;
    start = uint32_t(m0 + int64_t(first));
    w.resize(last - first + 1);
    for (size_t k = first; k <= last; ++k) w[k - first] = float(scratch[k] / sum);
}

// Horizontal resampling of one row: dst[i] = bias + sum over k < taps of
// w[i * taps + k] * src[start[i] + k]. The tap count is a template argument
// for the common counts, and the sum runs in four interleaved partial sums
// (taps k, k + 4, ...) so it maps onto one vector multiply-add per four taps;
// the plain loop is the reference the others are tested against (they differ
// only in the order of the additions). Four outputs at a time have their
// partial sums transposed, so the last additions run once for the four, in
// the order one output alone uses: every output is the same either way.
template <uint32_t Taps>
inline void resampleRowFixed(const float *src, const uint32_t *start, const float *w, float bias, float *dst,
                             uint32_t n) {
    static_assert(Taps % 4 == 0);
    uint32_t i = 0;
#if ECW_SSE2
    auto partial = [&](uint32_t o) {
        const float *s = src + start[o], *wo = w + size_t(o) * Taps;
        __m128 a = _mm_setzero_ps();
        for (uint32_t k = 0; k < Taps; k += 4) a = _mm_add_ps(a, _mm_mul_ps(_mm_loadu_ps(wo + k), _mm_loadu_ps(s + k)));
        return a;
    };
    const __m128 bv = _mm_set1_ps(bias);
    for (; i + 4 <= n; i += 4) {
        __m128 a0 = partial(i), a1 = partial(i + 1), a2 = partial(i + 2), a3 = partial(i + 3);
        _MM_TRANSPOSE4_PS(a0, a1, a2, a3);  // a0: lane 0 of the four outputs, ...
        _mm_storeu_ps(dst + i, _mm_add_ps(_mm_add_ps(_mm_add_ps(a0, a2), _mm_add_ps(a1, a3)), bv));
    }
    for (; i < n; ++i) {
        __m128 a = partial(i);
        a = _mm_add_ps(a, _mm_movehl_ps(a, a));      // a0 + a2, a1 + a3
        a = _mm_add_ss(a, _mm_shuffle_ps(a, a, 1));  // (a0 + a2) + (a1 + a3)
        dst[i] = _mm_cvtss_f32(a) + bias;
    }
#else
    for (; i < n; ++i) {
        const float *s = src + start[i], *wi = w + size_t(i) * Taps;
        float a[4] = {0, 0, 0, 0};
        for (uint32_t k = 0; k < Taps; k += 4)
            for (uint32_t l = 0; l < 4; ++l) a[l] += wi[k + l] * s[k + l];
        dst[i] = ((a[0] + a[2]) + (a[1] + a[3])) + bias;
    }
#endif
}

inline void resampleRowReference(const float *src, const uint32_t *start, const float *w, uint32_t taps,
                                 float bias, float *dst, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        float a = 0;
        for (uint32_t k = 0; k < taps; ++k) a += w[size_t(i) * taps + k] * src[start[i] + k];
        dst[i] = a + bias;
    }
}

inline void resampleRow(const float *src, const uint32_t *start, const float *w, uint32_t taps, float bias,
                        float *dst, uint32_t n) {
    switch (taps) {
    case 4: return resampleRowFixed<4>(src, start, w, bias, dst, n);
    case 8: return resampleRowFixed<8>(src, start, w, bias, dst, n);
    case 12: return resampleRowFixed<12>(src, start, w, bias, dst, n);
    case 16: return resampleRowFixed<16>(src, start, w, bias, dst, n);
    default: return resampleRowReference(src, start, w, taps, bias, dst, n);
    }
}

// Vertical pass: dst[x] gets w[k] * rows[k][x] added for k = 0 .. n-1 in
// that order, onto w[0] * rows[0][x] itself when `first` (the start of an
// output line's sum), else onto dst[x]. The plain loop is the reference;
// accumulateRows adds up to four rows in one pass over dst, keeping the sum
// in a register between them, with the same operations in the same order:
// the results are the same bits.
inline void accumulateRowsReference(const float *const *rows, const float *w, uint32_t n, bool first, float *dst,
                                    uint32_t width) {
    for (uint32_t k = 0; k < n; ++k) {
        const float *s = rows[k];
        if (first && k == 0)
            for (uint32_t x = 0; x < width; ++x) dst[x] = w[k] * s[x];
        else
            for (uint32_t x = 0; x < width; ++x) dst[x] += w[k] * s[x];
    }
}

namespace detail {
template <uint32_t C, bool First>
inline void accumulateFixed(const float *const *rows, const float *w, float *dst, uint32_t width) {
    uint32_t x = 0;
#if ECW_SSE2
    __m128 wv[C];
    for (uint32_t k = 0; k < C; ++k) wv[k] = _mm_set1_ps(w[k]);
    for (; x + 4 <= width; x += 4) {
        __m128 a = _mm_mul_ps(wv[0], _mm_loadu_ps(rows[0] + x));
        if constexpr (!First) a = _mm_add_ps(_mm_loadu_ps(dst + x), a);
        for (uint32_t k = 1; k < C; ++k) a = _mm_add_ps(a, _mm_mul_ps(wv[k], _mm_loadu_ps(rows[k] + x)));
        _mm_storeu_ps(dst + x, a);
    }
#endif
    for (; x < width; ++x) {
        float a = w[0] * rows[0][x];
        if constexpr (!First) a = dst[x] + a;
        for (uint32_t k = 1; k < C; ++k) a = a + w[k] * rows[k][x];
        dst[x] = a;
    }
}
}  // namespace detail

inline void accumulateRows(const float *const *rows, const float *w, uint32_t n, bool first, float *dst,
                           uint32_t width) {
    for (uint32_t k = 0; k < n;) {
        const uint32_t c = std::min(4u, n - k);
        const bool init = first && k == 0;
        switch (c * 2 + (init ? 1 : 0)) {
        case 2: detail::accumulateFixed<1, false>(rows + k, w + k, dst, width); break;
        case 3: detail::accumulateFixed<1, true>(rows + k, w + k, dst, width); break;
        case 4: detail::accumulateFixed<2, false>(rows + k, w + k, dst, width); break;
        case 5: detail::accumulateFixed<2, true>(rows + k, w + k, dst, width); break;
        case 6: detail::accumulateFixed<3, false>(rows + k, w + k, dst, width); break;
        case 7: detail::accumulateFixed<3, true>(rows + k, w + k, dst, width); break;
        case 8: detail::accumulateFixed<4, false>(rows + k, w + k, dst, width); break;
        default: detail::accumulateFixed<4, true>(rows + k, w + k, dst, width); break;
        }
        k += c;
    }
}

}  // namespace ecw
