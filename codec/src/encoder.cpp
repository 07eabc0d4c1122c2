#include "encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "block_coder.h"
#include "block_stats.h"
#include "samples.h"
#include "common.h"
#include "dwt.h"
#include "file_io.h"
#include "format.h"
#include "weights.h"

namespace ecw {

namespace {

// ---- Rate control ----
//
// Each lossy block is entropy-coded once, at a step chosen against one
// rate-distortion slope for the whole image, instead of at several candidate
// steps of which one is kept.
//
// Pass 1, while the lines come in: one pass over each block fills a
// histogram of |coefficient| / base step (BlockStats below); from it a model
// gives, for any step, the distortion (almost exact) and an estimate of the
// coded size. The block's model points (a quarter or half octave of step
// apart) form a lower convex hull in (size, distortion); the size increments
// of its segments are added to a per-section histogram over log2(slope).
// The points and the coefficients go to the temporary file (the
// coefficients as 16-bit integers at 1/32 of the finest step the block can
// get, floats where that range does not fit).
//
// Pass 2, after the last line: blocks are coded in file order, each read
// back once. Before each, the slope threshold is solved so that the bytes
// already written, the block's own hull and the model sizes of the blocks
// still to come meet the budget. The model is corrected by what the coder
// actually produced so far: actual / estimated bytes over the estimated bits
// per coefficient (the coder's overhead differs between sparse and dense
// blocks), then a residual factor per level section; so the coder's format
// can change without touching this. The hull point the threshold selects is
// refined to single quantiser indices by interpolating between the model
// points, the block coded there and written straight into the output with
// its index entry. Two exceptions code a block again: when it came out far
// above the model and the excess matters against what is left of the budget
// (the smaller version is kept), and when the model would drop a block that
// is worth keeping at half its estimated size (its smallest version is coded
// and judged on its actual size). Both are rare on photographs; they keep
// small images and dense low bands from starving the blocks after them.
//
// A single pass cannot do this: the slope that fits the budget depends on
// the whole image (a sky at the top says nothing about the harbour below),
// and a block coded a tenth of an octave of step away from the common slope
// already costs measurable quality. Memory stays independent of the height:
// the histograms have a fixed size, the blocks wait on disk (about twice the
// raw image; lossless files keep their coded blocks there instead).
//
// ECW_RC_STATS in the environment makes the compressor print the number of
// blocks, of blocks kept and of coded versions (and the temporary file's
// size) to stderr when it finishes.

constexpr int kBinsPerOctave = 16;
constexpr int kMinLog2Slope = -40;
constexpr int kBins = 100 * kBinsPerOctave;  // slopes 2^-40 .. 2^60
// Quantiser rounding (encoder side: q = floor(|c| / step + rounding)) and
// reconstruction offset (written to the header: (|q| + offset) * step).
// Together they shrink the dead zone a little and put reconstructions below
// the middle of each interval, where the mass of the peaked coefficient
// distribution lies; measured on photographs at ratios 10 to 50.
constexpr float kQuantRounding = 0.3f;
constexpr float kReconOffset = 0.15f;
// Finest step the encoder tries: 2^-8 in weighted units, far below the
// rounding error of 8-bit output, and coarse enough that no quantised value
// of any band comes near the coder's range.
constexpr int kFinestQ = -64;
// Model points per block: every second quantiser index (a quarter octave)
// within two and a half octaves of the step the ratio alone suggests (where
// photographs end up), every fourth (half an octave) outside, from the
// coarsest step that leaves a nonzero value down to six octaves below.
constexpr int kModelNear = 20;
constexpr int kModelReachBelow = 48;
constexpr int kMaxModelPoints = 96;

double binSlope(int bin) { return std::exp2((bin + 0.5) / kBinsPerOctave + kMinLog2Slope); }
int slopeBin(double s) {
    if (!(s > 0)) return 0;
    if (std::isinf(s)) return kBins - 1;
    const double b = (std::log2(s) - kMinLog2Slope) * kBinsPerOctave;
    if (b < 0) return 0;
    if (b >= kBins - 1) return kBins - 1;
    return int(b);
}

// Where a block waits in the temporary file: its coded bytes (lossless) or
// its model points and coefficients (lossy, stored as `scale` says).
struct MetaRec {
    uint64_t offset;
    uint32_t length;  // bytes
    uint32_t crc;     // lossless: of the coded bytes
    uint32_t rows, cols;
    uint32_t comp, level;
    int32_t sb;
    uint32_t points;  // lossy: model points, stored before the coefficients
    double energy;    // lossy: distortion of the dropped block
    // Lossy: how the coefficients are stored. Above zero: as 16-bit
    // integers, value = integer * scale; zero: as floats; below zero: not at
    // all (no model point: the block is dropped at any slope).
    float scale;
    uint32_t pad;
};
constexpr uint64_t kMetaSize = sizeof(MetaRec);
// One stored model point.
struct StoredPoint {
    int32_t q;
    uint32_t pad;
    double bits, dist;
};

struct HullPoint {
    uint32_t cand;
    double rate, dist;
    int bin;  // bin of the slope from the previous hull point
};

// Lower convex hull of (rate, dist) points, by increasing rate. `order`
// holds the point indices sorted by rate, then distortion. The first point
// is the smallest; each next one is taken when the slope threshold is at or
// below its bin.
template <class Rate, class Dist>
void buildHull(const uint32_t *order, uint32_t count, Rate rateOf, Dist distOf, std::vector<HullPoint> &hull) {
    hull.clear();
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t i = order[k];
        const double r = rateOf(i), d = distOf(i);
        if (!hull.empty() && d >= hull.back().dist) continue;
        if (!hull.empty() && r == hull.back().rate) continue;  // same size, worse: sorted
        while (hull.size() >= 2) {
            const HullPoint &a = hull[hull.size() - 2], &b = hull.back();
            const double s1 = (a.dist - b.dist) / (b.rate - a.rate);
            const double s2 = (b.dist - d) / (r - b.rate);
            if (s2 >= s1) hull.pop_back();
            else break;
        }
        hull.push_back({i, r, d, 0});
    }
    for (size_t i = 1; i < hull.size(); ++i) {
        const double s = (hull[i - 1].dist - hull[i].dist) / (hull[i].rate - hull[i - 1].rate);
        hull[i].bin = slopeBin(s);
    }
    // Bins must not increase along the hull (slopes decrease); rounding into
    // bins can only make neighbours equal.
    for (size_t i = 1; i < hull.size(); ++i) hull[i].bin = std::min(hull[i].bin, i > 1 ? hull[i - 1].bin : kBins);
}

size_t chooseOnHull(const std::vector<HullPoint> &hull, int threshold) {
    size_t k = 0;
    while (k + 1 < hull.size() && hull[k + 1].bin >= threshold) ++k;
    return k;
}

// ---- Block statistics and the rate-distortion model ----
//
// One pass over a block fills a histogram of |coefficient| / base step in
// bins an eighth of an octave wide (the float's exponent and top three
// mantissa bits), counted separately for classes of the causal
// neighbourhood's magnitude (one octave each, with the weighting the coder's
// contexts use), and in sub-bins of 1/64 octave (block_stats.h), whose counts
// give each bin's sum and sum of squares to a few parts in 10^5. From it the
// distortion at any step follows almost exactly (bins inside one quantiser
// interval from their sums; the few that straddle a boundary are split as if
// uniform), and the size from
// the entropy of the quantised magnitudes within each class plus one bit per
// sign: the classes stand in for the coder's contexts, so clustered detail
// is not charged like scattered detail. The rest of the difference between
// that estimate and the coder is measured on the blocks coded (RateCalibration).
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

struct BlockStats {
    // Counts per neighbourhood class and bin (set up to the peak's bin for
    // each block; nothing reads beyond it), and per sub-bin (zero between
    // blocks outside the bins the last block occupied, lo .. hi: gatherStats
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
    BlockStats() { std::fill(chi, chi + kCtxClasses, -1); }
};

template <class T>
void gatherStats(const T *c, uint32_t rows, uint32_t cols, size_t stride, float w, BlockStats &st) {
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
        const T *src = c + y * stride;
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

struct ModelPoint {
    double dist;  // in base-step units squared
    double bits;  // entropy estimate
};

// Distortion and entropy estimate at step `s` (base-step units).
ModelPoint evalModel(const BlockStats &st, double s) {
    constexpr int kMaxSym = 64;
    constexpr int kMaxSplit = 5;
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
        const int k1 = int(x1 + rnd - 1e-9);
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

// Actual / estimated bytes, learned from the coded blocks: a table over
// log2 of the estimated bits per coefficient, interpolated between bucket
// centres; buckets without data take the nearest bucket that has some.
class RateCalibration {
public:
    static constexpr int kBuckets = 24;
    static constexpr int kMinLog2 = -14;
    double factor(double bpc) const {
        const double t = std::clamp(std::log2(std::max(bpc, 1e-12)) - kMinLog2 - 0.5, 0.0, double(kBuckets - 1));
        const int i = int(t);
        const double f = t - i;
        const double a = bucket(i), b = bucket(std::min(i + 1, kBuckets - 1));
        return a + (b - a) * f;
    }
    void add(double bpc, double estBytes, double actualBytes) {
        if (!(estBytes > 0)) return;
        const int i = std::clamp(int(std::floor(std::log2(std::max(bpc, 1e-12)))) - kMinLog2, 0, kBuckets - 1);
        est_[i] += estBytes;
        act_[i] += actualBytes;
    }

private:
    // A bucket counts once it has seen this many estimated bytes.
    static constexpr double kMinBytes = 32;
    double bucket(int i) const {
        for (int d = 0; d < kBuckets; ++d) {
            if (i - d >= 0 && est_[i - d] >= kMinBytes) return act_[i - d] / est_[i - d];
            if (i + d < kBuckets && est_[i + d] >= kMinBytes) return act_[i + d] / est_[i + d];
        }
        return 1.0;
    }
    double est_[kBuckets] = {}, act_[kBuckets] = {};
};

// Model points of one lossy block: quantiser index, estimated bits,
// distortion (base-step units squared); by decreasing index.
struct ModelCurve {
    struct Point {
        int q;
        double bits, dist;
    };
    std::vector<Point> pts;
    double energy = 0;  // the dropped block's distortion
    double count = 0;   // coefficients
};

}  // namespace

class Compressor {
public:
    NCSEcwCompressClient *client = nullptr;
    std::string outName, tempName;
    File out, temp;
    bool outCreated = false, tempCreated = false, written = false;
    Header hdr;
    Geometry geo;
    bool lossless = false;
    uint64_t tempPos = 0;  // next free byte for block data
    std::vector<uint8_t> coded, retry;
    std::vector<int32_t> qbuf;
    std::vector<uint8_t> tbuf;
    std::vector<HullPoint> hull, raw;
    std::unique_ptr<BlockStats> stats = std::make_unique<BlockStats>();
    ModelCurve curve;

    // Rate control state.
    double dataBudget = 0;
    std::vector<double> hist;  // [section][bin]: model bytes of the blocks not coded yet
    std::vector<double> mine;  // solve(): the own hull's bytes per bin
    // Pass 2, per section: actual bytes, and model bytes at the chosen
    // points before (raw) and after (model) calibration.
    std::vector<double> secActual, secRaw, secModel;
    double spent = 0;  // bytes written so far in pass 2
    int threshold = 0;
    RateCalibration calib;
    uint64_t statBlocks = 0, statKept = 0, statVersions = 0;

    bool fail = false;

    ~Compressor() {
        out.close();
        temp.close();
    }

    uint32_t section(uint32_t level, int sb) const { return sb == LL ? 0 : geo.levels + 1 - level; }

    bool writeTemp(const void *data, size_t size, uint64_t &offset) {
        offset = tempPos;
        if (size && !temp.writeAt(data, size, tempPos)) return false;
        tempPos += size;
        return true;
    }

    // Model points of the block whose statistics are in `stats`.
    void modelBlock(ModelCurve &m) const {
        const BlockStats &st = *stats;
        m.energy = st.energy;
        m.count = double(st.count);
        m.pts.clear();
        if (!(st.peak > 0)) return;
        // Coarsest index with a nonzero value; finest whose values stay far
        // inside the coder's range.
        const int qTop = int(std::floor(8.0 * std::log2(double(st.peak) / (1.0 - double(kQuantRounding)))));
        const int qFine = int(std::ceil(8.0 * std::log2(double(st.peak) / double(1 << 23))));
        const int qPrior = int(std::lround(8.0 * std::log2(std::max(1.0, double(hdr.targetRatio)))));
        const int hi = std::min(qTop, int(kMaxQ));
        const int lo = std::max({qFine, qPrior - kModelReachBelow, kFinestQ});
        for (int q = hi; q >= lo && m.pts.size() < size_t(kMaxModelPoints);) {
            const ModelPoint mp = evalModel(st, std::exp2(double(q) / 8.0));
            m.pts.push_back({q, mp.bits, mp.dist});
            q -= std::abs(q - qPrior) <= kModelNear ? 2 : 4;
        }
    }

    // Residual factor of a section over the calibration table, and of a
    // section over the raw model; sections without data use all sections.
    double residual(const std::vector<double> &base, uint32_t sec) const {
        constexpr double kPrior = 256;  // bytes
        if (base[sec] > 0) return (secActual[sec] + kPrior) / (base[sec] + kPrior);
        double a = 0, b = 0;
        for (size_t s = 0; s < base.size(); ++s) {
            a += secActual[s];
            b += base[s];
        }
        return (a + kPrior) / (b + kPrior);
    }

    // Hull of a curve's points with sizes from `bytesOf(point)`; hull point
    // cand 0 is the dropped block, cand i + 1 is pts[i].
    template <class Bytes>
    void hullOf(const ModelCurve &m, Bytes bytesOf, std::vector<HullPoint> &h) const {
        const uint32_t count = uint32_t(m.pts.size()) + 1;
        std::vector<double> rate(count, 0.0);
        for (uint32_t i = 1; i < count; ++i) rate[i] = bytesOf(m.pts[i - 1]);
        std::vector<uint32_t> order(count);
        for (uint32_t i = 0; i < count; ++i) order[i] = i;
        auto distOf = [&](uint32_t i) { return i ? m.pts[i - 1].dist : m.energy; };
        std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
            if (rate[x] != rate[y]) return rate[x] < rate[y];
            return distOf(x) < distOf(y);
        });
        buildHull(
            order.data(), count, [&](uint32_t i) { return rate[i]; }, distOf, h);
    }
    void rawHull(const ModelCurve &m, std::vector<HullPoint> &h) const {
        hullOf(
            m, [](const ModelCurve::Point &p) { return p.bits / 8.0; }, h);
    }
    double calibrated(const ModelCurve::Point &p, double count, double sectionFactor) const {
        return p.bits / 8.0 * calib.factor(p.bits / count) * sectionFactor;
    }

    // The chosen model point refined to single quantiser indices between
    // its neighbours: sizes and distortions interpolated geometrically
    // (both are smooth in the index), the lowest distortion + slope * size.
    ModelCurve::Point refine(const ModelCurve &m, size_t i, double lambda, double count, double sf) const {
        ModelCurve::Point best = m.pts[i];
        double bestCost = best.dist + lambda * calibrated(best, count, sf);
        for (const size_t j : {i - 1, i + 1}) {
            if (j >= m.pts.size()) continue;  // also wraps below zero
            const ModelCurve::Point &a = m.pts[i], &b = m.pts[j];
            if (!(a.bits > 0 && b.bits > 0 && a.dist > 0 && b.dist > 0)) continue;
            const int step = b.q > a.q ? 1 : -1;
            for (int qq = a.q + step; qq != b.q; qq += step) {
                const double t = double(qq - a.q) / double(b.q - a.q);
                const ModelCurve::Point p{qq, a.bits * std::pow(b.bits / a.bits, t),
                                          a.dist * std::pow(b.dist / a.dist, t)};
                const double cost = p.dist + lambda * calibrated(p, count, sf);
                if (cost < bestCost) {
                    best = p;
                    bestCost = cost;
                }
            }
        }
        return best;
    }

    void addHull(uint32_t sec, const std::vector<HullPoint> &hl, double sign) {
        for (size_t i = 1; i < hl.size(); ++i)
            hist[size_t(sec) * kBins + size_t(hl[i].bin)] += sign * (hl[i].rate - hl[i - 1].rate);
    }

    // The lowest slope bin at which the bytes written and the corrected
    // model of the blocks still to come fit the budget.
    // `own` is the hull of the block about to be coded, with its own
    // calibration (its raw hull is no longer in `hist`).
    int solve(const std::vector<HullPoint> &own) {
        const uint32_t nsec = geo.levels + 1;
        double f[kMaxLevels + 1];
        for (uint32_t s = 0; s < nsec; ++s) f[s] = residual(secRaw, s);
        // `mine` is all zero between calls: only the hull's bins are set,
        // and cleared again below.
        mine.resize(kBins, 0.0);
        for (size_t i = 1; i < own.size(); ++i) mine[size_t(own[i].bin)] += own[i].rate - own[i - 1].rate;
        double total = spent;
        int t = kBins - 1;
        for (; t >= 0; --t) {
            double add = mine[size_t(t)];
            for (uint32_t s = 0; s < nsec; ++s) add += hist[size_t(s) * kBins + size_t(t)] * f[s];
            if (total + add > dataBudget) break;
            total += add;
        }
        for (size_t i = 1; i < own.size(); ++i) mine[size_t(own[i].bin)] = 0.0;
        return std::min(t + 1, kBins - 1);
    }

    template <class T>
    bool codeBlock(const T *c, uint32_t rows, uint32_t cols, size_t stride, uint32_t comp, uint32_t level, int sb,
                   uint64_t id);
    bool codeLossy(const MetaRec &m, uint32_t &length, uint32_t &crc, int32_t &q);
    bool finishFile();
};

// Lossless: codes the block. Lossy: models it and parks its coefficients.
template <class T>
bool Compressor::codeBlock(const T *c, uint32_t rows, uint32_t cols, size_t stride, uint32_t comp, uint32_t level,
                           int sb, uint64_t id) {
    MetaRec m{};
    m.rows = rows;
    m.cols = cols;
    m.comp = comp;
    m.level = level;
    m.sb = sb;
    if constexpr (std::is_same_v<T, int32_t>) {
        encodeBlock(c, rows, cols, stride, coded);  // straight from the band stripe
        m.length = uint32_t(coded.size());
        m.crc = crc32(0, coded.data(), coded.size());
        if (!writeTemp(coded.data(), coded.size(), m.offset)) return false;
    } else {
        gatherStats(c, rows, cols, stride, 1.0f / hdr.step(comp, level, sb), *stats);
        modelBlock(curve);
        rawHull(curve, hull);
        addHull(section(level, sb), hull, 1);
        const size_t nc = size_t(rows) * cols;
        m.points = uint32_t(curve.pts.size());
        m.energy = curve.energy;
        // 16-bit integers at 1/32 of the finest step the block can be coded
        // at are exact to 1/64 of any step it can get, and halve the file;
        // floats where the values span more than 2^10 of those steps.
        const size_t pointBytes = curve.pts.size() * sizeof(StoredPoint);
        size_t valueBytes = 0;
        if (curve.pts.empty()) {
            m.scale = -1.0f;
        } else {
            const double fine = std::exp2(double(curve.pts.back().q) / 8.0) / 32.0;  // base-step units
            m.scale = stats->peak / fine < 32000.0 ? float(fine * hdr.step(comp, level, sb)) : 0.0f;
            valueBytes = nc * (m.scale > 0 ? sizeof(int16_t) : sizeof(float));
        }
        tbuf.resize(pointBytes + valueBytes);
        for (size_t i = 0; i < curve.pts.size(); ++i) {
            const StoredPoint sp{curve.pts[i].q, 0, curve.pts[i].bits, curve.pts[i].dist};
            std::memcpy(tbuf.data() + i * sizeof sp, &sp, sizeof sp);
        }
        uint8_t *values = tbuf.data() + pointBytes;
        if (m.scale > 0) {
            const float inv = 1.0f / m.scale;
            for (uint32_t y = 0; y < rows; ++y)
                toStored16(c + y * stride, inv, values + size_t(y) * cols * sizeof(int16_t), cols);
        } else if (m.scale == 0) {
            for (uint32_t y = 0; y < rows; ++y)
                std::memcpy(values + size_t(y) * cols * sizeof(float), c + y * stride, cols * sizeof(float));
        }
        m.length = uint32_t(tbuf.size());
        if (!writeTemp(tbuf.data(), m.length, m.offset)) return false;
    }
    return temp.writeAt(&m, sizeof m, id * kMetaSize);
}

// Pass 2 for one lossy block: reads it back, solves the threshold, codes it
// once. `coded` holds the result (empty: dropped).
bool Compressor::codeLossy(const MetaRec &m, uint32_t &length, uint32_t &crc, int32_t &q) {
    const uint32_t rows = m.rows, cols = m.cols;
    if (rows == 0 || cols == 0 || rows > kBlockHeight || cols > kBlockWidth || m.comp >= hdr.bands ||
        m.level > hdr.levels || m.sb < HL || m.sb > LL || (m.sb != LL && m.level < 1) ||
        m.points > uint32_t(kMaxModelPoints) ||
        !(m.scale > 0 || m.scale == 0 || m.scale < 0) || (m.scale < 0) != (m.points == 0))
        return false;
    const size_t nc = size_t(rows) * cols;
    const size_t pointBytes = size_t(m.points) * sizeof(StoredPoint);
    const size_t valueBytes = m.scale < 0 ? 0 : nc * (m.scale > 0 ? sizeof(int16_t) : sizeof(float));
    if (m.length != pointBytes + valueBytes) return false;
    tbuf.resize(m.length);
    if (m.length && !temp.readAt(tbuf.data(), m.length, m.offset)) return false;
    curve.pts.resize(m.points);
    for (uint32_t i = 0; i < m.points; ++i) {
        StoredPoint sp;
        std::memcpy(&sp, tbuf.data() + i * sizeof sp, sizeof sp);
        curve.pts[i] = {sp.q, sp.bits, sp.dist};
    }
    // The stored values are quantised straight from the temporary file's
    // bytes, as coefficients value * scale (16-bit) or as they are (floats).
    const uint8_t *values = tbuf.data() + pointBytes;
    auto quantise = [&](float inv) {
        qbuf.resize(nc);
        int32_t *__restrict qv = qbuf.data();
        auto one = [inv](float v) {
            const int32_t qi = int32_t(std::fabs(v) * inv + kQuantRounding);
            return v < 0 ? -qi : qi;
        };
        if (m.scale > 0) {
            const float scale = m.scale;
            for (size_t i = 0; i < nc; ++i) {
                int16_t v;
                std::memcpy(&v, values + i * sizeof v, sizeof v);
                qv[i] = one(float(v) * scale);
            }
        } else if (m.scale == 0) {
            for (size_t i = 0; i < nc; ++i) {
                float v;
                std::memcpy(&v, values + i * sizeof v, sizeof v);
                qv[i] = one(v);
            }
        } else {
            std::fill(qv, qv + nc, 0);
        }
    };
    curve.energy = m.energy;
    curve.count = double(nc);
    const uint32_t sec = section(m.level, m.sb);
    const float bstep = hdr.step(m.comp, m.level, m.sb);
    rawHull(curve, raw);
    const double n = curve.count;
    ++statBlocks;
    // Nothing kept until a version is: a block left so is dropped.
    coded.clear();
    length = 0;
    crc = 0;
    q = 0;
    // A block coded more than a tenth above the model, when the excess is a
    // noticeable part of what is left of the budget (a small image, a dense
    // low band, the last detailed blocks of a picture), is chosen again with
    // the corrected model, and the smaller version kept: otherwise the
    // blocks after it would pay for the miss, or none would be left to.
    constexpr int kMaxAttempts = 3;
    addHull(sec, raw, -1);  // no longer among the blocks to come
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        const double sf = residual(secModel, sec);
        hullOf(
            curve, [&](const ModelCurve::Point &p) { return calibrated(p, n, sf); }, hull);
        threshold = solve(hull);
        size_t k = chooseOnHull(hull, threshold);
        // A block the model drops, but would keep if its smallest version
        // cost half the estimate (a low band when the budget is
        // tight, where the model can be that far off), is dropped only once
        // that version has been coded and seen not to be worth its size.
        const double left = std::max(0.0, dataBudget - spent);
        const bool tryCoarsest = k == 0 && attempt == 0 && hull.size() > 1 &&
                                 (hull[0].dist - hull[1].dist) > binSlope(threshold) * hull[1].rate / 2;
        if (tryCoarsest) k = 1;
        // Dropped (nothing coded yet), or on a later attempt: keep what was
        // coded rather than drop it now.
        if (k == 0) break;
        const ModelCurve::Point best =
            tryCoarsest ? curve.pts[hull[k].cand - 1] : refine(curve, hull[k].cand - 1, binSlope(threshold), n, sf);
        if (attempt > 0 && best.q <= q) break;  // not coarser than the version kept
        const double predicted = calibrated(best, n, sf);
        const float step = bstep * std::exp2(float(best.q) / 8.0f);
        const float inv = 1.0f / step;
        quantise(inv);
        encodeBlock(qbuf.data(), rows, cols, cols, retry);
        ++statVersions;
        const double actual = double(retry.size());
        calib.add(best.bits / n, best.bits / 8.0, actual);
        secActual[sec] += actual;
        secRaw[sec] += best.bits / 8.0;
        secModel[sec] += predicted / sf;
        if (attempt > 0 && retry.size() >= coded.size()) break;
        if (tryCoarsest && (actual > left || hull[0].dist - best.dist < binSlope(threshold) * actual)) {
            break;  // not worth its actual size either, or does not fit: dropped
        }
        coded.swap(retry);
        q = best.q;
        length = uint32_t(coded.size());
        crc = crc32(0, coded.data(), coded.size());
        const double excess = actual - predicted;
        if (excess <= 0.1 * predicted || excess <= 0.02 * std::max(0.0, dataBudget - spent)) break;
    }
    spent += double(length);
    if (length) ++statKept;
    return true;
}

namespace {

// One component's forward transform: rows in, blocks out.
template <class K>
class ComponentCoder {
public:
    using T = typename K::T;
    bool init(Compressor *c, uint32_t comp) {
        c_ = c;
        comp_ = comp;
        const Geometry &g = c->geo;
        levels_.resize(g.levels);
        for (uint32_t k = 1; k <= g.levels; ++k) {
            Level &lv = levels_[k - 1];
            lv.width = g.llW[k - 1];
            lv.lowWidth = g.llW[k];
            lv.v.init(lv.width, g.llH[k - 1]);
            for (int sb = HL; sb <= HH; ++sb) initBand(bands_[k][sb], k, sb);
        }
        initBand(bands_[g.levels][LL], g.levels, LL);
        return true;
    }
    bool pushImageRow(const T *row) {
        if (c_->geo.levels == 0) return pushBand(bands_[0][LL], row);
        return pushLevelRow(1, row);
    }
    bool finish() {
        for (uint32_t k = 1; k <= c_->geo.levels; ++k) {
            levels_[k - 1].v.finish();
            if (!drain(k)) return false;
        }
        return true;
    }

private:
    struct Level {
        VerticalLift<K, true> v;
        uint32_t width = 0, lowWidth = 0;
    };
    struct Band {
        uint32_t level = 0;
        int sb = 0;
        BandGeom g;
        std::vector<T> buf;
        uint32_t rowsIn = 0;
    };
    void initBand(Band &b, uint32_t level, int sb) {
        b.level = level;
        b.sb = sb;
        b.g = c_->geo.band[level][sb];
        b.buf.assign(size_t(b.g.width) * std::min(kBlockHeight, b.g.height), T(0));
        b.rowsIn = 0;
    }
    bool pushLevelRow(uint32_t k, const T *in) {
        Level &lv = levels_[k - 1];
        forwardRow<K>(in, lv.v.slot(), lv.width);  // straight into the lifting ring
        lv.v.commit();
        return drain(k);
    }
    bool drain(uint32_t k) {
        Level &lv = levels_[k - 1];
        uint32_t idx;
        const T *p;
        while (lv.v.take(idx, p)) {
            if ((idx & 1) == 0) {
                if (k < c_->geo.levels) {
                    if (!pushLevelRow(k + 1, p)) return false;
                } else if (!pushBand(bands_[k][LL], p)) {
                    return false;
                }
                if (!pushBand(bands_[k][HL], p + lv.lowWidth)) return false;
            } else {
                if (!pushBand(bands_[k][LH], p)) return false;
                if (!pushBand(bands_[k][HH], p + lv.lowWidth)) return false;
            }
        }
        return true;
    }
    bool pushBand(Band &b, const T *row) {
        if (b.g.width == 0 || b.g.height == 0) return true;
        if (b.rowsIn >= b.g.height) return false;  // cannot happen: geometry mismatch
        const uint32_t r = b.rowsIn % kBlockHeight;
        std::copy(row, row + b.g.width, b.buf.begin() + std::ptrdiff_t(size_t(r) * b.g.width));
        ++b.rowsIn;
        if (r + 1 == kBlockHeight || b.rowsIn == b.g.height) {
            const uint32_t stripe = (b.rowsIn - 1) / kBlockHeight;
            const uint32_t rows = r + 1;
            for (uint32_t bx = 0; bx < b.g.blocksX; ++bx) {
                const uint32_t x0 = bx * kBlockWidth;
                const uint32_t cols = std::min(kBlockWidth, b.g.width - x0);
                const uint64_t id = c_->geo.blockId(comp_, b.level, b.sb, stripe, bx);
                if (!c_->codeBlock<T>(b.buf.data() + x0, rows, cols, b.g.width, comp_, b.level, b.sb, id))
                    return false;
            }
        }
        return true;
    }

    Compressor *c_ = nullptr;
    uint32_t comp_ = 0;
    std::vector<Level> levels_;
    std::array<std::array<Band, 4>, kMaxLevels + 1> bands_{};
};

// Colour norms: how much a unit error in each decorrelated component grows
// in R, G, B together (columns of the inverse colour transform).
constexpr double kIctNorm[3] = {1.7320508075688772, 3.2582464396, 2.4682636694};

bool validClient(const NCSEcwCompressClient *c) {
    if (!c->ReadCallback) return false;
    if (c->Width == 0 || c->Height == 0 || c->Width > kMaxDimension || c->Height > kMaxDimension) return false;
    if (!(c->TargetCompression >= 1.0f && c->TargetCompression <= kMaxTargetRatio)) return false;
    switch (c->CompressFormat) {
    case NCS_FORMAT_GREY:
        return c->InputBands == 1;
    case NCS_FORMAT_RGB:
        return c->InputBands == 3;
    case NCS_FORMAT_MULTIBAND:
        return c->InputBands >= 1 && c->InputBands <= kMaxBands;
    default:
        return false;
    }
}

}  // namespace

Compressor *openCompressor(NCSEcwCompressClient *client) {
    if (!client || !validClient(client)) return nullptr;
    const size_t nameLen = strnlen(client->OutputFileName, NCS_MAX_PATH);
    if (nameLen == 0 || nameLen >= NCS_MAX_PATH) return nullptr;
    auto c = std::make_unique<Compressor>();
    c->client = client;
    c->outName.assign(client->OutputFileName, nameLen);
    c->lossless = client->TargetCompression <= 1.0f;
    Header &h = c->hdr;
    h.width = client->Width;
    h.height = client->Height;
    h.bands = client->InputBands;
    h.format = uint8_t(client->CompressFormat);
    h.wavelet = c->lossless ? Wavelet::LeGall53 : Wavelet::Cdf97;
    h.colour = client->CompressFormat == NCS_FORMAT_RGB ? (c->lossless ? Colour::Rct : Colour::Ict) : Colour::None;
    h.levels = uint8_t(chooseLevels(h.width, h.height));
    h.targetRatio = client->TargetCompression;
    h.reconOffset = c->lossless ? 0.0f : kReconOffset;
    if (!c->geo.init(h.width, h.height, h.bands, h.levels)) return nullptr;
    h.blockCount = c->geo.blockCount;
    h.indexOffset = h.headerSize();
    h.indexSize = c->geo.indexBytes();
    h.dataOffset = h.indexOffset + h.indexSize;
    const uint32_t slots = 3u * h.levels + 1u;
    h.steps.assign(size_t(h.bands) * slots, 1.0f);
    if (!c->lossless) {
        for (uint32_t b = 0; b < h.bands; ++b) {
            const double cw = h.colour == Colour::Ict ? kIctNorm[b] : 1.0;
            for (uint32_t k = 1; k <= h.levels; ++k)
                for (int sb = HL; sb <= HH; ++sb)
                    h.steps[b * slots + Header::stepSlot(h.levels, k, sb)] =
                        float(1.0 / (synthesisNorm(k, sb) * cw));
            const double llNorm = h.levels ? synthesisNorm(h.levels, LL) : 1.0;
            h.steps[b * slots + Header::stepSlot(h.levels, h.levels, LL)] = float(1.0 / (llNorm * cw));
        }
    }
    const uint32_t nsec = h.levels + 1;
    c->hist.assign(size_t(nsec) * kBins, 0.0);
    c->secActual.assign(nsec, 0.0);
    c->secRaw.assign(nsec, 0.0);
    c->secModel.assign(nsec, 0.0);
    const double target = double(h.width) * h.height * h.bands / double(client->TargetCompression);
    c->dataBudget = std::max(0.0, target - double(h.dataOffset));

    if (!c->out.createExclusive(c->outName)) return nullptr;
    c->outCreated = true;
    for (int i = 0; i < 100 && !c->tempCreated; ++i) {
        c->tempName = c->outName + ".tmp" + std::to_string(i);
        c->tempCreated = c->temp.createExclusive(c->tempName);
    }
    if (!c->tempCreated) {
        c->out.close();
        File::remove(c->outName);
        c->outCreated = false;
        return nullptr;
    }
    c->tempPos = c->geo.blockCount * kMetaSize;
    return c.release();
}

template <class K>
static bool runPipes(Compressor &c, std::vector<ComponentCoder<K>> &pipes) {
    using T = typename K::T;
    NCSEcwCompressClient *cl = c.client;
    const uint32_t w = c.hdr.width, nb = c.hdr.bands;
    pipes.resize(nb);
    for (uint32_t b = 0; b < nb; ++b)
        if (!pipes[b].init(&c, b)) return false;
    std::vector<std::vector<float>> in(nb, std::vector<float>(w, 0.0f));
    std::vector<float *> ptrs(nb);
    for (uint32_t b = 0; b < nb; ++b) ptrs[b] = in[b].data();
    std::vector<std::vector<T>> comp(nb, std::vector<T>(w, T(0)));
    for (uint32_t y = 0; y < c.hdr.height; ++y) {
        if (cl->CancelCallback && cl->CancelCallback(cl)) return false;
        // The lines are not cleared between calls: samples a callback leaves
        // unwritten keep the line before's values (zeros before the first).
        for (uint32_t b = 0; b < nb; ++b) ptrs[b] = in[b].data();
        if (!cl->ReadCallback(cl, y, ptrs.data())) return false;
        // Samples are 8-bit: rounded, clamped, NaN taken as 0, centred on 0
        // (samples.h), and colour transformed in the same pass.
        if constexpr (std::is_same_v<T, float>) {
            if (c.hdr.colour == Colour::Ict) {
                forwardIct(in[0].data(), in[1].data(), in[2].data(), comp[0].data(), comp[1].data(),
                           comp[2].data(), w);
            } else {
                for (uint32_t b = 0; b < nb; ++b) centredSamples(in[b].data(), comp[b].data(), w);
            }
        } else {
            if (c.hdr.colour == Colour::Rct) {
                forwardRct(in[0].data(), in[1].data(), in[2].data(), comp[0].data(), comp[1].data(),
                           comp[2].data(), w);
            } else {
                for (uint32_t b = 0; b < nb; ++b) centredSamples(in[b].data(), comp[b].data(), w);
            }
        }
        for (uint32_t b = 0; b < nb; ++b)
            if (!pipes[b].pushImageRow(comp[b].data())) return false;
        if (cl->StatusCallback) cl->StatusCallback(cl, y + 1);
    }
    for (uint32_t b = 0; b < nb; ++b)
        if (!pipes[b].finish()) return false;
    return true;
}

bool runCompressor(Compressor &c) {
    if (c.fail || c.written || !c.outCreated) return false;
    bool ok;
    if (c.lossless) {
        std::vector<ComponentCoder<LeGall53>> pipes;
        ok = runPipes(c, pipes);
    } else {
        std::vector<ComponentCoder<Cdf97>> pipes;
        ok = runPipes(c, pipes);
    }
    ok = ok && c.finishFile();
    if (!ok) c.fail = true;
    else c.written = true;
    return ok;
}

bool Compressor::finishFile() {
    // Index and data in block order: lossless blocks are copied from the
    // temporary file, lossy ones coded now (pass 2).
    FileWriter index(out, hdr.indexOffset, 64u << 10);
    FileWriter data(out, hdr.dataOffset);
    std::vector<uint8_t> group;
    uint64_t dataRel = 0;
    for (uint64_t id = 0; id < geo.blockCount; ++id) {
        if (id % kGroupEntries == 0) {
            group.assign(8, 0);
            put64(group.data(), dataRel);
        }
        MetaRec m;
        if (!temp.readAt(&m, sizeof m, id * kMetaSize)) return false;
        uint32_t length = 0, crc = 0;
        int32_t q = 0;
        if (lossless) {
            if (m.length > kMaxBlockBytes) return false;
            coded.resize(m.length);
            if (m.length && !temp.readAt(coded.data(), m.length, m.offset)) return false;
            length = m.length;
            crc = m.crc;
        } else if (!codeLossy(m, length, crc, q)) {
            return false;
        }
        uint8_t e[12];
        put32(e, length);
        put32(e + 4, crc);
        put16(e + 8, uint16_t(int16_t(length ? q : 0)));
        put16(e + 10, 0);
        group.insert(group.end(), e, e + 12);
        if (length) {
            if (!data.write(coded.data(), length)) return false;
            dataRel += length;
        }
        if (id % kGroupEntries == kGroupEntries - 1 || id + 1 == geo.blockCount) {
            uint8_t crcb[4];
            put32(crcb, crc32(0, group.data(), group.size()));
            group.insert(group.end(), crcb, crcb + 4);
            if (!index.write(group.data(), group.size())) return false;
        }
    }
    if (std::getenv("ECW_RC_STATS"))
        std::fprintf(stderr,
                     "rate_control blocks=%llu kept=%llu coded_versions=%llu per_block=%.3f per_kept_block=%.3f "
                     "temp_bytes=%llu\n",
                     (unsigned long long)statBlocks, (unsigned long long)statKept, (unsigned long long)statVersions,
                     statBlocks ? double(statVersions) / double(statBlocks) : 0.0,
                     statKept ? double(statVersions) / double(statKept) : 0.0, (unsigned long long)tempPos);
    if (!index.flush() || !data.flush()) return false;
    if (index.position() != hdr.dataOffset) return false;
    hdr.dataSize = dataRel;
    hdr.fileSize = hdr.dataOffset + dataRel;
    const std::vector<uint8_t> hb = hdr.serialise();
    if (!out.writeAt(hb.data(), hb.size(), 0)) return false;
    return out.close();
}

bool closeCompressor(Compressor &c) {
    const bool ok = c.written && !c.fail;
    if (!c.out.close() && ok) c.fail = true;
    c.temp.close();
    if (c.tempCreated) {
        File::remove(c.tempName);
        c.tempCreated = false;
    }
    if (c.outCreated && !(c.written && !c.fail)) {
        File::remove(c.outName);
    }
    c.outCreated = false;
    return c.written && !c.fail;
}

void destroyCompressor(Compressor *c) {
    if (!c) return;
    closeCompressor(*c);
    delete c;
}

}  // namespace ecw
