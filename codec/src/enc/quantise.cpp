// The rate-distortion quantiser (enc/quantise.h).
#include "enc/quantise.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "enc/block_stats.h"
#include "dsp/simd.h"
#include "format/block_rows.h"
#include "format/common.h"

namespace ecw {

namespace {

constexpr uint32_t kCap = 7;
// Added to each count of a decision before its bits are taken: a class
// seen a few times is not priced as certain.
constexpr double kPrior = 0.4;
// Quiet stretches are passed over this many values at a time, from columns
// that are multiples of it (busy ones do not try at every column).
constexpr uint32_t kRun = 16;

inline uint32_t cap(uint32_t a) { return a > kCap ? kCap : a; }

// Rows of capped magnitudes with a zero on either side and room for a run's
// reads past the end: the current row and the two before it; and, once
// prepare() has run for the current row, the rows-above parts of each
// column's contexts (the coder's row kernels, format/block_rows.h).
class Rows {
public:
    explicit Rows(uint32_t cols)
        : cols_(cols), len_(size_t(cols) + 2 + kRun), buf_(3 * len_, 0), above_(len_, 0), parts_(len_, 0) {
        prev2 = buf_.data() + 1;
        prev = prev2 + len_;
        cur = prev + len_;
    }
    // To the next row, cleared: for rows written only in part.
    void next() {
        rotate();
        std::fill(cur - 1, cur - 1 + len_, uint8_t(0));
    }
    // To the next row, kept as it was: for rows written whole from 0 to
    // cols (the padding is never written, so it stays zero).
    void rotate() {
        uint8_t *t = prev2;
        prev2 = prev;
        prev = cur;
        cur = t;
    }
    void prepare() {
        aboveWeightsAndParts(prev, prev2, cols_, above_.data(), parts_.data());
    }
    // True if the previous row is zero from x - 1 to x + kRun.
    bool quietAbove(uint32_t x) const { return zero16(prev + x - 1) && zero16(prev + x + 1); }
    static bool zero16(const uint8_t *p) {
        uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        return (a | b) == 0;
    }
    // The magnitude context class (gt1, gt2) of column x, w its left
    // neighbour's capped magnitude.
    int classAt(uint32_t x, uint32_t w) const { return kClassOf[2 * w + above_[x]]; }
    // The contextual coder's zero-flag context: |W| and |N| (0, 1, 2 or
    // more each) and |NW| + |NE| + |NN| in five classes.
    int zeroAt(uint32_t x, uint32_t w) const { return zeroContext(w, parts_[x]); }
    uint8_t *prev2, *prev, *cur;

private:
    uint32_t cols_;
    size_t len_;
    std::vector<uint8_t> buf_, above_, parts_;
};

// The first x' >= x below cols with flags[x'] set, or cols.
inline uint32_t nextMovable(const uint8_t *flags, uint32_t x, uint32_t cols) {
    for (; x + 8 <= cols; x += 8) {
        uint64_t b;
        std::memcpy(&b, flags + x, 8);
        if (b) return x + uint32_t(__builtin_ctzll(b)) / 8;  // bytes in memory order: little-endian
    }
    for (; x < cols; ++x)
        if (flags[x]) return x;
    return cols;
}

// Bits of a decision of which `ones` of `all` were 1.
double bitsOf(uint32_t ones, uint32_t all, bool one) {
    const double n = one ? ones : all - ones;
    return -statLog2((n + kPrior) / (all + 2 * kPrior));
}

// 2^(q / 4), exactly on every platform.
double stepSquared(int q) {
    static constexpr double kQuarter[4] = {1.0, 1.189207115002721, 1.4142135623730951, 1.681792830507429};
    const int whole = q >= 0 ? q / 4 : -((3 - q) / 4);
    return std::ldexp(kQuarter[q - 4 * whole], whole);
}

}  // namespace

double curveSlope(const ModelCurve &m, int q) {
    const std::vector<ModelCurve::Point> &p = m.pts;
    if (p.size() < 2) return 0;
    // The segment whose finer end is the first point at or below q (points
    // by decreasing index); the last segment beyond the curve's ends.
    size_t i = 0;
    while (i + 2 < p.size() && p[i + 1].q > q) ++i;
    const double bits = p[i + 1].bits - p[i].bits, dist = p[i].dist - p[i + 1].dist;
    if (!(bits > 0) || !(dist > 0)) return 0;
    // Steps are 2^(q / 8) base steps.
    return dist / bits / stepSquared(q);
}

namespace ref {
void quantiseRow(const float *v, uint32_t cols, float inv, int32_t *q, uint8_t *mag, uint8_t *up, uint32_t from) {
    for (uint32_t x = from; x < cols; ++x) {
        const float xv = std::fabs(v[x]) * inv;
        const int32_t a = int32_t(xv + kQuantRounding);
        q[x] = v[x] < 0 ? -a : a;
        mag[x] = uint8_t(cap(uint32_t(a)));
        up[x] = xv >= kUpFrom;
    }
}
}  // namespace ref

void quantiseRow(const float *v, uint32_t cols, float inv, int32_t *q, uint8_t *mag, uint8_t *up) {
    uint32_t x = 0;
#if ECW_SSE2
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 invs = _mm_set1_ps(inv), rnd = _mm_set1_ps(kQuantRounding), upFrom = _mm_set1_ps(kUpFrom);
    const __m128i capped = _mm_set1_epi32(int(kCap));
    const __m128i one = _mm_set1_epi8(1);
    for (; x + 16 <= cols; x += 16) {
        __m128i m[4], u[4];
        for (int k = 0; k < 4; ++k) {
            const __m128 vv = _mm_loadu_ps(v + x + 4 * k);
            const __m128 xv = _mm_mul_ps(_mm_and_ps(vv, absMask), invs);
            const __m128i a = _mm_cvttps_epi32(_mm_add_ps(xv, rnd));
            // -1 where v is below zero (-0 has the sign bit but quantises to 0).
            const __m128i neg = _mm_castps_si128(_mm_cmplt_ps(vv, _mm_setzero_ps()));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(q + x + 4 * k), _mm_sub_epi32(_mm_xor_si128(a, neg), neg));
            const __m128i big = _mm_cmpgt_epi32(a, capped);
            m[k] = _mm_or_si128(_mm_and_si128(big, capped), _mm_andnot_si128(big, a));
            u[k] = _mm_castps_si128(_mm_cmpge_ps(xv, upFrom));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(mag + x),
                         _mm_packus_epi16(_mm_packs_epi32(m[0], m[1]), _mm_packs_epi32(m[2], m[3])));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(up + x),
                         _mm_and_si128(_mm_packs_epi16(_mm_packs_epi32(u[0], u[1]), _mm_packs_epi32(u[2], u[3])), one));
    }
#endif
    ref::quantiseRow(v, cols, inv, q, mag, up, x);
}

void quantiseBlock(const float *v, uint32_t rows, uint32_t cols, float step, double lambda, std::vector<int32_t> &q) {
    const size_t n = size_t(rows) * cols;
    q.resize(n);
    const float inv = 1.0f / step;
    if (!(lambda > 0)) {
        for (size_t i = 0; i < n; ++i) {
            const int32_t a = int32_t(std::fabs(v[i]) * inv + kQuantRounding);
            q[i] = v[i] < 0 ? -a : a;
        }
        return;
    }
    // The plain indices' decisions per class, as the coder would meet them:
    // zero flags (nonzero ones), greater than 1, greater than 2; and where
    // the values the quantiser may move are (one byte each, room for a
    // run's reads past the end).
    uint32_t zeros[kZeroContexts] = {}, nonzero[kZeroContexts] = {}, gt1[kMagClasses][2] = {}, gt2[kMagClasses][2] = {};
    // Every row's flags are written before they are read: only the room
    // past the end is cleared.
    std::unique_ptr<uint8_t[]> movable(new uint8_t[n + kRun]);
    std::memset(movable.get() + n, 0, kRun);
    // Rows with a value the quantiser may move (every row with a nonzero
    // index among them).
    std::vector<uint8_t> live(rows);
    auto anyIn = [cols](const uint8_t *p) {
        uint32_t x = 0;
        for (; x + 8 <= cols; x += 8) {
            uint64_t b;
            std::memcpy(&b, p + x, 8);
            if (b) return true;
        }
        for (; x < cols; ++x)
            if (p[x]) return true;
        return false;
    };
    Rows r(cols);
    for (uint32_t y = 0; y < rows; ++y, r.rotate()) {
        uint8_t *mv = movable.get() + size_t(y) * cols;
        quantiseRow(v + size_t(y) * cols, cols, inv, q.data() + size_t(y) * cols, r.cur, mv);
        live[y] = anyIn(mv);
        // The counts come from every fourth row: as good a price (the quick
        // set within 0.3 point of counting every second row, within 0.1 of
        // every row) for a fraction of the work.
        if (y % 4) continue;
        // A zero row below two zero rows: zeros in the quietest context.
        if (!live[y] && (y < 1 || !live[y - 1]) && (y < 2 || !live[y - 2])) {
            zeros[0] += cols;
            continue;
        }
        r.prepare();
        uint32_t w = 0;
        for (uint32_t x = 0; x < cols;) {
            if (x % kRun == 0 && w == 0 && x + kRun <= cols && r.quietAbove(x) && Rows::zero16(r.cur + x)) {
                zeros[0] += kRun;
                x += kRun;
                continue;
            }
            const uint32_t a = r.cur[x];
            const int z = r.zeroAt(x, w);
            if (a == 0) {
                ++zeros[z];
            } else {
                const int c = r.classAt(x, w);
                ++nonzero[z];
                ++gt1[c][a > 1];
                if (a > 1) ++gt2[c][a > 2];
            }
            w = a;
            ++x;
        }
    }
    // Where a move between index a and a + 1 pays: distortion and lambda x
    // bits are equal at a + 1/2 + offset + lambda / 2 x (bits of a + 1 less
    // bits of a) for a >= 1, and at ((1 + offset)^2 + lambda x (bits of 1
    // less bits of 0)) / (2 (1 + offset)) for a = 0. Bits of index 0, 1, 2
    // and of the part of a larger one that does not depend on it (a sign is
    // one bit; the coder's Exp-Golomb remainder of a - 2 about
    // 2 floor(log2(a - 2)) + 1 more).
    const double rec = kReconOffset;
    // Up from 0 the zero flag's context and the magnitude's class both count:
    // the threshold is up0Base + up0Scale x (nonzero less zero bits of the
    // flag + sign + gt1's 0 bits).
    const double up0Base = (1 + rec) / 2, up0Scale = lambda / (2 * (1 + rec));
    double flag[kZeroContexts], one[kMagClasses];
    for (int z = 0; z < kZeroContexts; ++z) {
        const uint32_t all = zeros[z] + nonzero[z];
        flag[z] = bitsOf(nonzero[z], all, true) + 1 - bitsOf(nonzero[z], all, false);
    }
    float up1[kMagClasses], up2[kMagClasses];
    for (int c = 0; c < kMagClasses; ++c) {
        const double g1 = bitsOf(gt1[c][1], gt1[c][0] + gt1[c][1], false);
        const double b1 = g1;
        const double gt = bitsOf(gt1[c][1], gt1[c][0] + gt1[c][1], true);
        const double b2 = gt + bitsOf(gt2[c][1], gt2[c][0] + gt2[c][1], false);
        const double b3 = gt + bitsOf(gt2[c][1], gt2[c][0] + gt2[c][1], true) + 1;
        one[c] = g1;
        up1[c] = float(1.5 + rec + lambda * (b2 - b1) / 2);
        up2[c] = float(2.5 + rec + lambda * (b3 - b2) / 2);
    }
    // From 3 on only the remainder's length changes: 2 bits more from a to
    // a + 1 where a - 1 is a power of two.
    auto upFrom = [&](int c, uint32_t a) -> float {
        if (a == 1) return up1[c];
        if (a == 2) return up2[c];
        const bool longer = ((a - 1) & (a - 2)) == 0;
        return float(double(a) + 0.5 + rec + (longer ? lambda : 0.0));
    };
    Rows d(cols);
    for (uint32_t y = 0; y < rows; ++y, d.next()) {
        const float *vr = v + size_t(y) * cols;
        const uint8_t *mv = movable.get() + size_t(y) * cols;
        int32_t *row = q.data() + size_t(y) * cols;
        if (!live[y]) continue;  // all zero, and staying so
        d.prepare();
        // Values below half a step are zero and stay zero, whatever their
        // neighbours: only the movable ones are visited (eight flags at a
        // time), each with its left neighbour as decided (zero unless it was
        // visited).
        for (uint32_t x = nextMovable(mv, 0, cols); x < cols; x = nextMovable(mv, x + 1, cols)) {
            const uint32_t w = d.cur[int(x) - 1];
            const float xv = std::fabs(vr[x]) * inv;
            const int c = d.classAt(x, w);
            const uint32_t a0 = uint32_t(std::abs(row[x]));
            uint32_t a = a0;
            if (a0 == 0) {
                if (xv > float(up0Base + up0Scale * (flag[d.zeroAt(x, w)] + one[c]))) a = 1;
            } else if (a0 >= 2 && xv < upFrom(c, a0 - 1)) {
                a = a0 - 1;
            } else if (xv > upFrom(c, a0)) {
                a = a0 + 1;
            }
            if (a != a0) row[x] = vr[x] < 0 ? -int32_t(a) : int32_t(a);
            d.cur[x] = uint8_t(cap(a));
        }
    }
}

}  // namespace ecw
