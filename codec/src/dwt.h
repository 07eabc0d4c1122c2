// Lifting wavelet transforms: CDF 9/7 in floating point for lossy coding and
// LeGall 5/3 in integers (reversible) for lossless coding, with whole-sample
// symmetric extension at both ends.
//
// The vertical direction runs line by line (a line-based transform): rows go
// in top to bottom, each once, and come out as soon as their last lifting
// step is done, so a level holds only a few rows. The result is identical to
// transforming the whole column at once, hence no stripes and no seams.
#pragma once

#include <cstdint>
#include <vector>

namespace ecw {

// One lifting kernel: K steps; step j updates rows (or samples) of parity
// parity(j) from their two neighbours of the other parity.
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
    // Calls f with a functor for one step: (x, a, b) -> x + c (a + b).
    template <class F>
    static inline void withStep(bool forward, int j, F &&f) {
        const float c = forward ? kCoef[j] : -kCoef[3 - j];
        f([c](T x, T a, T b) { return x + c * (a + b); });
    }
    // Forward output scaling (low band 1/K, high band K/2); the inverse applies
    // the reciprocals on input.
    static constexpr float lowScale(bool forward) { return forward ? 1.0f / kK : kK; }
    static constexpr float highScale(bool forward) { return forward ? kK / 2.0f : 2.0f / kK; }
    static constexpr bool kScaled = true;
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
    static constexpr int32_t lowScale(bool) { return 1; }
    static constexpr int32_t highScale(bool) { return 1; }
    static constexpr bool kScaled = false;
};

inline uint32_t mirrorIndex(int64_t i, uint32_t n) {
    if (i < 0) i = -i;
    if (i >= int64_t(n)) i = 2 * int64_t(n) - 2 - i;
    return uint32_t(i);
}

// Reference horizontal transforms: plain lifting on the interleaved row,
// one sample at a time. forwardRow / inverseRow below give the same results
// faster; the tests hold them to these.
//
// Forward: on return the row holds ceil(n/2) low samples followed by
// floor(n/2) high samples. `tmp` must hold n samples.
template <class K>
void forwardRowReference(typename K::T *x, uint32_t n, typename K::T *tmp) {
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

// Inverse of forwardRowReference.
template <class K>
void inverseRowReference(typename K::T *x, uint32_t n, typename K::T *tmp) {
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


// One lifting step on the split halves. Target samples t[0..nt) sit at
// interleaved positions 2i + tp (tp = 1: high samples, 0: low); their
// neighbours s[] at positions 2i + tp -+ 1. Whole-sample symmetric
// extension: a missing left neighbour of position 0 is position 1, a missing
// right neighbour of position n-1 is position n-2.
template <class K>
inline void liftHalves(bool forward, int j, typename K::T *t, uint32_t nt, const typename K::T *s, uint32_t ns,
                       bool targetsOdd) {
    if (nt == 0) return;
    K::withStep(forward, j, [&](auto op) {
        if (targetsOdd) {
            // t[i] at 2i+1: neighbours s[i] (2i) and s[i+1] (2i+2), the
            // latter mirrored to s[i] past the end.
            const uint32_t inner = ns > nt ? nt : nt - 1;
            for (uint32_t i = 0; i < inner; ++i) t[i] = op(t[i], s[i], s[i + 1]);
            if (inner < nt) t[nt - 1] = op(t[nt - 1], s[nt - 1], s[nt - 1]);
        } else {
            // t[i] at 2i: neighbours s[i-1] (2i-1) and s[i] (2i+1); left of
            // 0 mirrors to s[0], right past the end to s[i-1].
            t[0] = op(t[0], s[0], s[0]);
            const uint32_t inner = ns >= nt ? nt : nt - 1;
            for (uint32_t i = 1; i < inner; ++i) t[i] = op(t[i], s[i - 1], s[i]);
            if (inner < nt && nt > 1) t[nt - 1] = op(t[nt - 1], s[nt - 2], s[nt - 2]);
        }
    });
}

// Horizontal forward transform of one row of n samples: on return the row
// holds ceil(n/2) low samples followed by floor(n/2) high samples. `tmp`
// must hold n samples.
template <class K>
void forwardRow(typename K::T *x, uint32_t n, typename K::T *tmp) {
    using T = typename K::T;
    if (n < 2) return;
    const uint32_t nl = (n + 1) / 2, nh = n / 2;
    T *lo = tmp, *hi = tmp + nl;
    for (uint32_t i = 0; i < nh; ++i) {
        lo[i] = x[2 * i];
        hi[i] = x[2 * i + 1];
    }
    if (nl > nh) lo[nl - 1] = x[n - 1];
    for (int j = 0; j < K::kSteps; ++j) {
        if (K::parity(true, j)) liftHalves<K>(true, j, hi, nh, lo, nl, true);
        else liftHalves<K>(true, j, lo, nl, hi, nh, false);
    }
    if constexpr (K::kScaled) {
        const T ls = K::lowScale(true), hs = K::highScale(true);
        for (uint32_t i = 0; i < nl; ++i) x[i] = lo[i] * ls;
        for (uint32_t i = 0; i < nh; ++i) x[nl + i] = hi[i] * hs;
    } else {
        for (uint32_t i = 0; i < n; ++i) x[i] = tmp[i];
    }
}

// Inverse of forwardRow: the row holds low then high samples; on return the
// reconstructed samples.
template <class K>
void inverseRow(typename K::T *x, uint32_t n, typename K::T *tmp) {
    using T = typename K::T;
    if (n < 2) return;
    const uint32_t nl = (n + 1) / 2, nh = n / 2;
    T *lo = tmp, *hi = tmp + nl;
    if constexpr (K::kScaled) {
        const T ls = K::lowScale(false), hs = K::highScale(false);
        for (uint32_t i = 0; i < nl; ++i) lo[i] = x[i] * ls;
        for (uint32_t i = 0; i < nh; ++i) hi[i] = x[nl + i] * hs;
    } else {
        for (uint32_t i = 0; i < n; ++i) tmp[i] = x[i];
    }
    for (int j = 0; j < K::kSteps; ++j) {
        if (K::parity(false, j)) liftHalves<K>(false, j, hi, nh, lo, nl, true);
        else liftHalves<K>(false, j, lo, nl, hi, nh, false);
    }
    for (uint32_t i = 0; i < nh; ++i) {
        x[2 * i] = lo[i];
        x[2 * i + 1] = hi[i];
    }
    if (nl > nh) x[n - 1] = lo[nl - 1];
}

// Line-based vertical lifting over a column of `count` rows of `width`
// samples. push() takes the rows in order; after each push (and after
// finish()) take() hands out, in ascending row order, the rows whose lifting
// is complete: even rows are the low band, odd rows the high band (forward),
// or reconstructed rows (inverse).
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

}  // namespace ecw
