// The block statistics and the rate-distortion model (enc/rate_model.h).
//
// One pass over a block fills a histogram of |coefficient| / base step in
// bins an eighth of an octave wide (the float's exponent and top three
// mantissa bits), counted separately for classes of the causal
// neighbourhood's magnitude (one octave each, with the weighting the coder's
// contexts use), and in sub-bins of 1/64 octave (enc/block_stats.h), whose counts
// give each bin's sum and sum of squares to a few parts in 10^5. From it the
// distortion at any step follows almost exactly (bins inside one quantiser
// interval from their sums; the few that straddle a boundary are split as if
// uniform), and the size from the entropy of the quantised magnitudes within
// each class plus one bit per sign: the classes stand in for the coder's
// contexts, so clustered detail is not charged like scattered detail. The
// rest of the difference between that estimate and the coder is measured on
// the blocks coded (enc/rate_control.cpp's calibration).
#include "enc/rate_model.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "enc/block_stats.h"
#include "format/common.h"

namespace ecw {

namespace {

// Quantised magnitudes the model counts one by one; a bin reaching past this
// is costed as a density (log2 of its width) instead.
constexpr int kMaxSym = 64;
// A bin spread over at most this many quantised magnitudes is split between
// them as if uniform; a wider one is costed as a density.
constexpr int kMaxSplit = 5;
// A bin's upper edge belongs to the next bin: taken this far below it when
// finding the last quantised magnitude the bin reaches.
constexpr double kUpperEdgeInside = 1e-9;
// Finest step the encoder tries: 1/4 in weighted units, where the error is
// already well inside the rounding of 8-bit output (a flat image comes back
// exact at it), so that a budget larger than the picture needs is not spent
// on precision no decoded pixel shows; also far from the coder's range.
constexpr int kFinestQ = -16;
// The largest quantised magnitude the model lets a block reach: half the
// float's exact integer range (the quantiser works in floats), and far inside
// the block coder's range.
constexpr double kMaxQuantised = double(1 << 23);
// Model points: every second quantiser index (a quarter octave) within
// kModelNear indices (two and a half octaves) of the step the ratio alone
// suggests, where photographs end up, every fourth (half an octave) outside,
// down to kModelReachBelow indices (six octaves) below that step.
constexpr int kModelNear = 20;
constexpr int kModelReachBelow = 48;

// Bin edges in base-step units: edge(i) is the lower edge of bin i.
struct StatEdges {
    double edge[kStatBins + 1];
    StatEdges() {
        for (int i = 0; i <= kStatBins; ++i) {
            const uint32_t b = kStatBase + uint32_t(i);
            edge[i] = std::ldexp(1.0 + double(b & 7u) / 8.0, int(b >> 3) - 127);
        }
    }
};
const StatEdges &statEdges() {
    static const StatEdges e;
    return e;
}

// Sums of a sub-bin's values and of their squares, as if spread evenly
// over it: mid * n and (mid^2 + width^2 / 12) * n.
struct SubMoments {
    double m1[kSubBins], m2[kSubBins];
    SubMoments() {
        for (int j = 0; j < kSubBins; ++j) {
            const uint32_t b = (kStatBase << 3) + uint32_t(j);
            const double lo = std::ldexp(1.0 + double(b & 63u) / 64.0, int(b >> 6) - 127);
            const double w = std::ldexp(1.0 / 64.0, int(b >> 6) - 127);
            m1[j] = lo + w / 2;
            m2[j] = m1[j] * m1[j] + w * w / 12;
        }
    }
};
const SubMoments &subMoments() {
    static const SubMoments m;
    return m;
}

}  // namespace

struct BlockStats::Tables {
    // Counts per neighbourhood class and bin (set up to the peak's bin for
    // each block; nothing reads beyond it), and per sub-bin (zero between
    // blocks outside the bins the last block occupied, lo .. hi: gather
    // clears only those).
    uint32_t n[kCtxClasses][kStatBins] = {};
    uint32_t sub[kSubBins] = {};
    // While gathering: counts per class and sub-bin (one increment per
    // value), folded into the above at the block's end; zero between blocks.
    uint32_t cells[kCtxClasses][kCellStride] = {};
    // Per bin: sum of the values and of their squares (from the sub-bins),
    // and the count.
    double s1[kStatBins] = {}, s2[kStatBins] = {};
    uint32_t binCount[kStatBins] = {};
    // Prefix sums over the bins: counts per class (only over the class's
    // occupied bins clo .. chi + 1, from zero at clo), squares of all; the
    // model takes the bins that quantise to zero from them in one step.
    uint32_t pre[kCtxClasses][kStatBins + 1] = {};
    double pre2[kStatBins + 1] = {};
    int clo[kCtxClasses] = {}, chi[kCtxClasses] = {};  // occupied bins per class (none: chi < 0)
    uint32_t ctotal[kCtxClasses] = {};
    int lo = 0, hi = -1;  // occupied bins
    double energy = 0;
    uint64_t count = 0;
    float peak = 0;
    std::vector<float> rows[2];
    std::vector<int32_t> cell;  // one row's cells
    Tables() { std::fill(chi, chi + kCtxClasses, -1); }
};

BlockStats::BlockStats() : t_(std::make_unique<Tables>()) {}
BlockStats::~BlockStats() = default;
double BlockStats::energy() const { return t_->energy; }
uint64_t BlockStats::count() const { return t_->count; }
float BlockStats::peak() const { return t_->peak; }

void BlockStats::gather(const float *c, uint32_t rows, uint32_t cols, size_t stride, float w) {
    Tables &st = *t_;
    if (st.hi >= st.lo) std::fill(st.sub + 8 * st.lo, st.sub + 8 * st.hi + 8, 0u);
    // Two rows of magnitudes with a zero on either side; the row above the
    // first is all zero.
    for (std::vector<float> &r : st.rows) r.resize(size_t(kBlockWidth) + 2);
    std::fill(st.rows[0].begin(), st.rows[0].begin() + std::ptrdiff_t(cols) + 2, 0.0f);
    st.rows[1][0] = st.rows[1][cols + 1] = 0.0f;
    st.cell.resize(cols);
    float *prev = st.rows[0].data() + 1, *cur = st.rows[1].data() + 1;
    float peak = 0;
    for (uint32_t y = 0; y < rows; ++y) {
        const float *src = c + y * stride;
        {
            float *__restrict a = cur;
            for (size_t x = 0; x < cols; ++x) a[x] = std::fabs(float(src[x])) * w;
        }
        peak = std::max(peak, statCells(cur, prev, st.cell.data(), cols));
        countStatRow(st.cell.data(), cols, &st.cells[0][0]);
        std::swap(prev, cur);
    }
    // Only bins up to the peak's can be occupied (the bins order like the
    // magnitudes).
    const int top = std::clamp(int32_t(detail::statBits(peak) >> 20) - int32_t(kStatBase), 0, kStatBins - 1);
    st.lo = kStatBins;
    st.hi = -1;
    for (int k = 0; k < kCtxClasses; ++k) {
        const FoldRange r = foldCells(st.cells[k], uint32_t(top + 1), st.n[k], st.sub);
        st.clo[k] = r.lo;
        st.chi[k] = r.hi;
        st.ctotal[k] = r.total;
        if (r.hi >= 0) {
            st.lo = std::min(st.lo, r.lo);
            st.hi = std::max(st.hi, r.hi);
        }
    }
    // Sums per bin from the sub-bins, and the energy, over the occupied bins.
    const SubMoments &sm = subMoments();
    double e = 0;
    std::fill(st.s1, st.s1 + kStatBins, 0.0);
    std::fill(st.s2, st.s2 + kStatBins, 0.0);
    for (int i = st.lo; i <= st.hi; ++i) {
        double a1 = 0, a2 = 0;
        uint32_t count = 0;
        for (int j = 8 * i; j < 8 * i + 8; ++j) {
            const double n = st.sub[j];
            count += st.sub[j];
            a1 += n * sm.m1[j];
            a2 += n * sm.m2[j];
        }
        st.binCount[i] = count;
        st.s1[i] = a1;
        st.s2[i] = a2;
        e += a2;
    }
    st.pre2[0] = 0;
    for (int i = 0; i < kStatBins; ++i) st.pre2[i + 1] = st.pre2[i] + st.s2[i];
    for (int k = 0; k < kCtxClasses; ++k) {
        if (st.chi[k] < 0) continue;
        st.pre[k][st.clo[k]] = 0;
        for (int i = st.clo[k]; i <= st.chi[k]; ++i) st.pre[k][i + 1] = st.pre[k][i] + st.n[k][i];
    }
    st.energy = e;
    st.count = uint64_t(rows) * cols;
    st.peak = peak;
}

ModelPoint BlockStats::at(double s) const {
    const Tables &st = *t_;
    const double *edge = statEdges().edge;
    const double inv = 1.0 / s;
    const double off = 1.0 - double(kQuantRounding) - double(kReconOffset);
    const double wideErr = (off * off * off + (1 - off) * (1 - off) * (1 - off)) / 3.0;
    const double rnd = double(kQuantRounding), rec = double(kReconOffset);
    // How each bin maps to quantised magnitudes: one symbol, a split over a
    // few (as if uniform inside the bin), or many (kind 2: density).
    struct Map {
        int kind, k0, parts;
        float frac[kMaxSplit];
        double log2Width;
    };
    Map map[kStatBins];
    // Bins below `zero` lie wholly under the dead zone's edge.
    const int zero = int(std::upper_bound(edge, edge + kStatBins + 1, (1.0 - rnd) * s) - edge) - 1;
    const int first = std::max(st.lo, zero);
    double dist = st.pre2[std::clamp(zero, st.lo, st.hi + 1)] - st.pre2[st.lo];
    for (int i = first; i <= st.hi; ++i) {
        Map &m = map[i];
        const double x0 = edge[i] * inv, x1 = edge[i + 1] * inv;
        const int k0 = int(x0 + rnd);
        const int k1 = int(x1 + rnd - kUpperEdgeInside);
        m.k0 = k0;
        const double n = st.binCount[i];
        if (k0 == k1 && k0 <= kMaxSym) {
            m.kind = 0;
            if (n == 0) continue;
            if (k0 == 0) {
                dist += st.s2[i];
            } else {
                const double r = (k0 + rec) * s;
                dist += st.s2[i] - 2 * r * st.s1[i] + n * r * r;
            }
        } else if (k1 - k0 < kMaxSplit && k1 <= kMaxSym) {
            m.kind = 1;
            m.parts = k1 - k0 + 1;
            const double wdt = x1 - x0;
            for (int k = k0; k <= k1; ++k) {
                const double p0 = std::max(x0, k - rnd);
                const double p1 = std::min(x1, k + 1 - rnd);
                const double f = p1 > p0 ? (p1 - p0) / wdt : 0.0;
                m.frac[k - k0] = float(f);
                if (f <= 0 || n == 0) continue;
                const double r = k ? k + rec : 0.0;
                const double a0 = p0 - r, a1 = p1 - r;
                dist += n * f * (a1 * a1 * a1 - a0 * a0 * a0) / (3 * (p1 - p0)) * s * s;
            }
        } else {
            m.kind = 2;
            m.log2Width = statLog2(x1 - x0);
            dist += n * wideErr * s * s;
        }
    }
    double bits = 0;
    // Symbol counts of one class; all zero between classes (each class
    // clears the ones it used). One more, for the pairs of statLog2s.
    double cnt[kMaxSym + 2] = {}, lg[kMaxSym + 2];
    for (int c = 0; c < kCtxClasses; ++c) {
        // A class wholly in the dead zone is one symbol of probability 1:
        // no bits (its term below would be total * 0).
        if (st.chi[c] < std::max(zero, 0)) continue;  // also: no values
        const uint32_t *cn = st.n[c];
        const int from = std::max(st.clo[c], zero);
        cnt[0] = double(st.pre[c][std::min(from, st.chi[c] + 1)] - st.pre[c][st.clo[c]]);
        int maxSym = 0;
        double wideBits = 0, nonzero = 0;
        const double total = st.ctotal[c];
        const double log2Total = statLog2(total);
        for (int i = from; i <= st.chi[c]; ++i) {
            if (!cn[i]) continue;
            const double n = cn[i];
            const Map &m = map[i];
            if (m.kind == 2) {
                wideBits += n * (log2Total + m.log2Width - statLog2(n));
                nonzero += n;
                continue;
            }
            const int top = m.kind == 0 ? m.k0 : m.k0 + m.parts - 1;
            maxSym = std::max(maxSym, top);
            if (m.kind == 0) {
                cnt[m.k0] += n;
                if (m.k0) nonzero += n;
            } else {
                for (int j = 0; j < m.parts; ++j) {
                    cnt[m.k0 + j] += n * m.frac[j];
                    if (m.k0 + j) nonzero += n * m.frac[j];
                }
            }
        }
        bits += wideBits + nonzero;
        // An empty symbol adds 0 * log2Total: nothing.
        statLog2s(cnt, lg, uint32_t(maxSym + 1));
        for (int k = 0; k <= maxSym; ++k) {
            bits += cnt[k] * (log2Total - lg[k]);
            cnt[k] = 0;
        }
    }
    return {dist, bits};
}

void modelCurve(const BlockStats &st, float targetRatio, ModelCurve &m) {
    m.energy = st.energy();
    m.count = double(st.count());
    m.pts.clear();
    const float peak = st.peak();
    if (!(peak > 0)) return;
    // Coarsest index with a nonzero value; finest whose values stay far
    // inside the coder's range.
    const int qTop = int(std::floor(kQPerOctave * std::log2(double(peak) / (1.0 - double(kQuantRounding)))));
    const int qFine = int(std::ceil(kQPerOctave * std::log2(double(peak) / kMaxQuantised)));
    const int qPrior = int(std::lround(kQPerOctave * std::log2(std::max(1.0, double(targetRatio)))));
    const int hi = std::min(qTop, int(kMaxQ));
    const int lo = std::max({qFine, qPrior - kModelReachBelow, kFinestQ});
    for (int q = hi; q >= lo && m.pts.size() < size_t(kMaxModelPoints);) {
        const ModelPoint mp = st.at(std::exp2(double(q) / kQPerOctave));
        m.pts.push_back({q, mp.bits, mp.dist});
        q -= std::abs(q - qPrior) <= kModelNear ? 2 : 4;
    }
}

}  // namespace ecw
