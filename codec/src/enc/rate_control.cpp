// Rate control (enc/rate_control.h): the convex hulls of the blocks' model
// curves, the slope threshold solved against the budget, the calibration of
// the model by the sizes the coder produced, and the choice of each block's
// quantiser index. docs/codec-design.md ("## Encoder") describes the scheme
// and why it codes each block once.
#include "enc/rate_control.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "format/common.h"

namespace ecw {

namespace {

// A block's coding is chosen again at most this often (the first coding
// included): each retry is one more coding of the block.
constexpr int kMaxAttempts = 3;
// A block coded above its prediction by more than this part of the
// prediction, and by more than kRetryShareOfLeft of the budget still left, is
// chosen again with the corrected model: otherwise the blocks after it would
// pay for the miss, or none would be left to (a small image, a dense low
// band, the last detailed blocks of a picture).
// The same the other way: a block coded below its prediction by as much is
// chosen again, finer (once, kept if it fits what is left), so that a model
// that has learned too high a factor from one misjudged block does not leave
// the budget unspent.
constexpr double kRetryExcess = 0.1;
constexpr double kRetryShareOfLeft = 0.02;
// The section factors start from this many bytes of agreement between model
// and coder, so a section's first blocks do not swing them.
constexpr double kSectionPriorBytes = 256;
// A calibration bucket counts once it has seen this many estimated bytes.
constexpr double kCalibrationMinBytes = 32;
// Bits per coefficient below this are taken as this (the log of zero).
constexpr double kMinBitsPerCoefficient = 1e-12;

double binSlope(int bin) { return std::exp2((bin + 0.5) / kSlopeBinsPerOctave + kMinLog2Slope); }
int slopeBin(double s) {
    if (!(s > 0)) return 0;
    if (std::isinf(s)) return kSlopeBins - 1;
    const double b = (std::log2(s) - kMinLog2Slope) * kSlopeBinsPerOctave;
    if (b < 0) return 0;
    if (b >= kSlopeBins - 1) return kSlopeBins - 1;
    return int(b);
}

// Lower convex hull of (rate, dist) points, by increasing rate. `order`
// holds the point indices sorted by rate, then distortion. The first point
// is the smallest; each next one is taken when the slope threshold is at or
// below its bin.
template <class HullPoint, class Rate, class Dist>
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
    for (size_t i = 1; i < hull.size(); ++i)
        hull[i].bin = std::min(hull[i].bin, i > 1 ? hull[i - 1].bin : kSlopeBins);
}

template <class HullPoint>
size_t chooseOnHull(const std::vector<HullPoint> &hull, int threshold) {
    size_t k = 0;
    while (k + 1 < hull.size() && hull[k + 1].bin >= threshold) ++k;
    return k;
}

}  // namespace

double dataBudget(uint64_t samples, double ratio, uint64_t overheadBytes) {
    const double target = double(samples) / ratio;
    return std::max(0.0, target - double(overheadBytes));
}

// ---- Calibration ----

double RateCalibration::factor(double bpc) const {
    const double t = std::clamp(std::log2(std::max(bpc, kMinBitsPerCoefficient)) - kMinLog2 - 0.5, 0.0,
                                double(kBuckets - 1));
    const int i = int(t);
    const double f = t - i;
    const double a = bucket(i), b = bucket(std::min(i + 1, kBuckets - 1));
    return a + (b - a) * f;
}

int RateCalibration::bucketOf(double bpc) {
    return std::clamp(int(std::floor(std::log2(std::max(bpc, kMinBitsPerCoefficient)))) - kMinLog2, 0,
                      kBuckets - 1);
}

void RateCalibration::add(double bpc, double estBytes, double actualBytes) {
    if (!(estBytes > 0)) return;
    const int i = bucketOf(bpc);
    est_[i] += estBytes;
    act_[i] += actualBytes;
}

double RateCalibration::bucket(int i) const {
    for (int d = 0; d < kBuckets; ++d) {
        if (i - d >= 0 && est_[i - d] >= kCalibrationMinBytes) return act_[i - d] / est_[i - d];
        if (i + d < kBuckets && est_[i + d] >= kCalibrationMinBytes) return act_[i + d] / est_[i + d];
    }
    return 1.0;
}

// ---- The controller ----

RateController::RateController(uint32_t sections, double budget)
    : sections_(std::clamp(sections, 1u, kMaxLevels + 1)),
      budget_(budget),
      pending_(size_t(sections_) * kSlopeBins, 0.0),
      secActual_(sections_, 0.0),
      secRaw_(sections_, 0.0),
      secRawByBucket_(size_t(sections_) * RateCalibration::kBuckets, 0.0) {}

// Residual factor of a section over `base` (the raw model: the pending
// blocks' factor); sections without data use all sections.
double RateController::residual(const std::vector<double> &base, uint32_t sec) const {
    if (base[sec] > 0) return (secActual_[sec] + kSectionPriorBytes) / (base[sec] + kSectionPriorBytes);
    double a = 0, b = 0;
    for (size_t s = 0; s < base.size(); ++s) {
        a += secActual_[s];
        b += base[s];
    }
    return (a + kSectionPriorBytes) / (b + kSectionPriorBytes);
}

// A section's coded blocks at their model sizes with the calibration as it
// is now: the factor left for the section is the coder's bytes over these,
// not over the calibrated sizes they were predicted at, which would count a
// miss the calibration has since learned a second time.
double RateController::calibratedModel(uint32_t sec) const {
    const double *raw = &secRawByBucket_[size_t(sec) * RateCalibration::kBuckets];
    double m = 0;
    for (int b = 0; b < RateCalibration::kBuckets; ++b)
        if (raw[b] > 0) m += raw[b] * calib_.bucket(b);
    return m;
}

// The residual factor of a section over the calibrated model; a section
// without data takes all sections'.
double RateController::sectionFactor(uint32_t sec) const {
    if (secRaw_[sec] > 0) return (secActual_[sec] + kSectionPriorBytes) / (calibratedModel(sec) + kSectionPriorBytes);
    double a = 0, b = 0;
    for (uint32_t s = 0; s < sections_; ++s) {
        a += secActual_[s];
        b += calibratedModel(s);
    }
    return (a + kSectionPriorBytes) / (b + kSectionPriorBytes);
}

double RateController::calibrated(const ModelCurve::Point &p, double count, double sectionFactor) const {
    return p.bits / 8.0 * calib_.factor(p.bits / count) * sectionFactor;
}

// Hull of a curve's points with sizes from `bytesOf(point)`; hull point
// cand 0 is the dropped block, cand i + 1 is pts[i].
template <class Bytes>
void RateController::hullOf(const ModelCurve &m, Bytes bytesOf, Hull &h) {
    const uint32_t count = uint32_t(m.pts.size()) + 1;
    std::vector<double> &rate = hullRate_;
    rate.assign(count, 0.0);
    for (uint32_t i = 1; i < count; ++i) rate[i] = bytesOf(m.pts[i - 1]);
    std::vector<uint32_t> &order = hullOrder_;
    order.resize(count);
    for (uint32_t i = 0; i < count; ++i) order[i] = i;
    auto distOf = [&](uint32_t i) { return i ? m.pts[i - 1].dist : m.energy; };
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        if (rate[x] != rate[y]) return rate[x] < rate[y];
        return distOf(x) < distOf(y);
    });
    buildHull(
        order.data(), count, [&](uint32_t i) { return rate[i]; }, distOf, h);
}

void RateController::rawHull(const ModelCurve &m, Hull &h) {
    hullOf(
        m, [](const ModelCurve::Point &p) { return p.bits / 8.0; }, h);
}

// The most a refined point may cost: the hull point's bytes and what the
// solve left over (`planned` bytes at the threshold), or the share of the
// budget left that a block may pass its prediction by without a second
// coding, whichever is more. Without it the last blocks of a small budget,
// refined towards the finer neighbour, would pass the budget.
double RateController::refineLimit(double hullBytes, double planned) const {
    const double left = std::max(0.0, budget_ - summary_.spent);
    return hullBytes + std::max(budget_ - planned, kRetryShareOfLeft * left);
}

// The chosen model point refined to single quantiser indices between its
// neighbours: sizes and distortions interpolated geometrically (both are
// smooth in the index), the lowest distortion + slope * size among those of
// at most `maxBytes`.
ModelCurve::Point RateController::refine(const ModelCurve &m, size_t i, double lambda, double count, double sf,
                                         double maxBytes) const {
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
            const double bytes = calibrated(p, count, sf);
            const double cost = p.dist + lambda * bytes;
            if (cost < bestCost && bytes <= maxBytes) {
                best = p;
                bestCost = cost;
            }
        }
    }
    return best;
}

// The last block with bytes to spend (`othersPending`: blocks still to come
// that have any), hull point k moved finer along its next hull segment by
// what the solve left over (`planned` bytes at `threshold`), when that
// segment lies in the bin just below the threshold, the bin that did not fit
// whole. Earlier blocks leave such a remainder to the blocks after them; the
// last one has none after it, and its segment can span several indices and
// far more than the remainder (a sparse block), so refine(), which judges by
// the slope, keeps the coarse end and the remainder goes unspent. Sizes and
// distortions are interpolated geometrically between the segment's ends, as
// in refine(); `out` is the finest index that fits, and false when not even
// one index step does.
bool RateController::fill(const ModelCurve &m, const Hull &h, size_t k, int threshold, double planned, double count,
                          double sf, uint64_t othersPending, ModelCurve::Point &out) const {
    if (othersPending > 0 || k == 0 || k + 1 >= h.size() || h[k + 1].bin != threshold - 1) return false;
    const double maxBytes = h[k].rate + (budget_ - planned);
    const ModelCurve::Point &a = m.pts[h[k].cand - 1], &b = m.pts[h[k + 1].cand - 1];
    if (!(a.bits > 0 && b.bits > 0 && a.dist > 0 && b.dist > 0) || a.q == b.q) return false;
    const int step = b.q > a.q ? 1 : -1;
    bool found = false;
    for (int qq = a.q + step; qq != b.q + step; qq += step) {
        const double t = double(qq - a.q) / double(b.q - a.q);
        const ModelCurve::Point p{qq, a.bits * std::pow(b.bits / a.bits, t), a.dist * std::pow(b.dist / a.dist, t)};
        if (calibrated(p, count, sf) > maxBytes) break;
        out = p;
        found = true;
    }
    return found;
}

void RateController::addHull(uint32_t sec, const Hull &hl, double sign) {
    for (size_t i = 1; i < hl.size(); ++i)
        pending_[size_t(sec) * kSlopeBins + size_t(hl[i].bin)] += sign * (hl[i].rate - hl[i - 1].rate);
}

void RateController::addPending(uint32_t section, const ModelCurve &curve) {
    rawHull(curve, hull_);
    addHull(std::min(section, sections_ - 1), hull_, 1);
    if (hull_.size() > 1) ++pendingWithBytes_;
}

// The pending bytes' factor per section, and the shift in slope bins it
// gives their hull segments: bytes f times the model's lower a segment's
// slope by log2(f) octaves, which the solve must see as the threshold sees
// the block coded next (its hull on calibrated sizes).
void RateController::sectionFactors(double *f, int *shift) const {
    for (uint32_t s = 0; s < sections_; ++s) {
        f[s] = residual(secRaw_, s);
        const long bins = std::lround(kSlopeBinsPerOctave * std::log2(f[s]));
        shift[s] = int(std::clamp(bins, long(-kSlopeBins), long(kSlopeBins)));
    }
}

// One slope bin's bytes in the solve: `start` plus every section's pending
// bytes whose slope, corrected by the section's shift, falls in bin t (the
// end bins take what the shift moves past them), less (with Less, in
// section `sec`) `less`, weighed by the section factors `f`. Only predict's
// solve takes a hull out on the way (Less).
template <bool Less>
double RateController::binBytes(int t, const double *f, const int *shift, double start, uint32_t sec,
                                const double *less) const {
    double add = start;
    const bool edge = t == 0 || t == kSlopeBins - 1;
    for (uint32_t s = 0; s < sections_; ++s) {
        const double *pend = &pending_[size_t(s) * kSlopeBins];
        const int r = t + shift[s];
        double p = 0;
        if (!edge) {
            if (r >= 0 && r < kSlopeBins) {
                p = pend[r];
                if constexpr (Less) {
                    if (s == sec) p -= less[r];
                }
            }
        } else {
            const int lo = std::max(t == 0 ? 0 : r, 0), hi = std::min(t == 0 ? r : kSlopeBins - 1, kSlopeBins - 1);
            for (int i = lo; i <= hi; ++i) {
                p += pend[i];
                if constexpr (Less) {
                    if (s == sec) p -= less[i];
                }
            }
        }
        add += p * f[s];
    }
    return add;
}

// The lowest slope bin at which the bytes written and, bin by bin from the
// top, `own[t]` and the pending bytes (binBytes) of the blocks still to come
// fit the budget.
template <bool Less>
int RateController::solveBins(const double *own, uint32_t sec, const double *less, double *planned) const {
    double f[kMaxLevels + 1];
    int shift[kMaxLevels + 1];
    sectionFactors(f, shift);
    double total = summary_.spent;
    int t = kSlopeBins - 1;
    for (; t >= 0; --t) {
        const double add = binBytes<Less>(t, f, shift, own[t], sec, less);
        if (total + add > budget_) break;
        total += add;
    }
    if (planned) *planned = total;
    // kSlopeBins when not even the steepest bin fits: nothing is chosen.
    return t + 1;
}

// A hull's bytes added into per-bin sums `bins` (kSlopeBins long), and
// taken out again.
void RateController::addBins(const Hull &h, std::vector<double> &bins) {
    bins.resize(kSlopeBins, 0.0);
    for (size_t i = 1; i < h.size(); ++i) bins[size_t(h[i].bin)] += h[i].rate - h[i - 1].rate;
}
void RateController::clearBins(const Hull &h, std::vector<double> &bins) {
    for (size_t i = 1; i < h.size(); ++i) bins[size_t(h[i].bin)] = 0.0;
}

// The threshold with the corrected model of the blocks still to come. `own`
// is the hull of the block about to be coded, with its own calibration (its
// raw hull is no longer pending).
int RateController::solveWith(const Hull &own, double *planned) {
    // `own_` is all zero between calls: only the hull's bins are set, and
    // cleared again below.
    addBins(own, own_);
    const int t = solveBins<false>(own_.data(), 0, nullptr, planned);
    clearBins(own, own_);
    return t;
}

double RateController::plannedBytes(int threshold) const {
    double f[kMaxLevels + 1];
    int shift[kMaxLevels + 1];
    sectionFactors(f, shift);
    double total = summary_.spent;
    for (int t = kSlopeBins - 1; t >= std::max(threshold, 0); --t)
        total += binBytes<false>(t, f, shift, 0.0, 0, nullptr);
    return total;
}

BlockChoice RateController::choose(uint32_t section, const ModelCurve &curve) {
    section = std::min(section, sections_ - 1);
    rawHull(curve, raw_);
    addHull(section, raw_, -1);  // no longer among the blocks to come
    if (raw_.size() > 1 && pendingWithBytes_ > 0) --pendingWithBytes_;
    return BlockChoice(*this, section, curve);
}

void RateController::record(uint32_t sec, const ModelCurve::Point &best, double count, double actual) {
    ++summary_.versions;
    // The calibration learns what is left once the section's own factor is
    // taken out, so that a section unlike the others (coded at twice the
    // model, say) moves its factor rather than the buckets every section
    // shares.
    calib_.add(best.bits / count, best.bits / 8.0 * sectionFactor(sec), actual);
    secActual_[sec] += actual;
    secRaw_[sec] += best.bits / 8.0;
    secRawByBucket_[size_t(sec) * RateCalibration::kBuckets + size_t(RateCalibration::bucketOf(best.bits / count))] +=
        best.bits / 8.0;
}

int RateController::predict(uint32_t section, const ModelCurve &curve, int spread, int (&q)[kMaxGuesses]) {
    section = std::min(section, sections_ - 1);
    const double n = curve.count;
    const double sf = sectionFactor(section);
    Hull &hull = guessHull_, &raw = guessRaw_;
    hullOf(
        curve, [&](const ModelCurve::Point &p) { return calibrated(p, n, sf); }, hull);
    rawHull(curve, raw);
    // The threshold solved as if this block came next (solveWith after
    // choose()), without changing the pending sums: its raw hull taken out
    // of them on the way, its calibrated hull added. Both bin sums are zero
    // between calls.
    addBins(hull, own_);
    addBins(raw, less_);
    double planned = 0;
    const int t0 = solveBins<true>(own_.data(), section, less_.data(), &planned);
    clearBins(hull, own_);
    clearBins(raw, less_);
    // The first proposal of BlockChoice::next at each threshold tried.
    int count = 0;
    for (const int ti : {t0, t0 - 1, t0 + 1}) {
        if (ti < 0 || ti >= kSlopeBins || std::abs(ti - t0) > spread) continue;
        size_t k = chooseOnHull(hull, ti);
        const bool tryingCoarsest =
            k == 0 && hull.size() > 1 && (hull[0].dist - hull[1].dist) > binSlope(ti) * hull[1].rate / 2;
        if (tryingCoarsest) k = 1;
        if (k == 0) continue;  // dropped at this threshold: nothing to code
        int g = curve.pts[hull[k].cand - 1].q;
        if (!tryingCoarsest) {
            ModelCurve::Point p =
                refine(curve, hull[k].cand - 1, binSlope(ti), n, sf, refineLimit(hull[k].rate, planned));
            // This block is still pending here: the others are the rest.
            const uint64_t others = pendingWithBytes_ - (raw.size() > 1 ? 1 : 0);
            ModelCurve::Point filled;
            if (ti == t0 && fill(curve, hull, k, ti, planned, n, sf, others, filled) && filled.bits > p.bits)
                p = filled;
            g = p.q;
        }
        if (std::find(q, q + count, g) == q + count) q[count++] = g;
    }
    return count;
}

// ---- One block's choice ----

bool BlockChoice::next(int &q) {
    if (finished_) return false;
    if (attempt_ >= kMaxAttempts) return finish();
    RateController &rc = rc_;
    const double n = curve_.count;
    double sf = rc.sectionFactor(section_);
    // Coded again: the block's own miss is the best guess of how its other
    // versions will come out, over the calibration as it now is (which has
    // learned a part of that miss already).
    if (attempt_ > 0) {
        const double now = rc.calibrated(best_, n, sf);
        if (now > 0) sf *= lastActual_ / now;
    }
    rc.hullOf(
        curve_, [&](const ModelCurve::Point &p) { return rc.calibrated(p, n, sf); }, rc.hull_);
    const RateController::Hull &hull = rc.hull_;
    double planned = 0;
    threshold_ = rc.solveWith(hull, &planned);
    size_t k = chooseOnHull(hull, threshold_);
    left_ = std::max(0.0, rc.budget_ - rc.summary_.spent);
    // A block the model drops, but would keep if its smallest version cost
    // half the estimate (a low band when the budget is tight, where the model
    // can be that far off), is dropped only once that version has been coded
    // and seen not to be worth its size.
    tryingCoarsest_ = k == 0 && attempt_ == 0 && hull.size() > 1 &&
                      (hull[0].dist - hull[1].dist) > binSlope(threshold_) * hull[1].rate / 2;
    if (tryingCoarsest_) k = 1;
    // Dropped (nothing coded yet), or on a later attempt: keep what was
    // coded rather than drop it now.
    if (k == 0) return finish();
    if (tryingCoarsest_) {
        best_ = curve_.pts[hull[k].cand - 1];
    } else {
        best_ = rc.refine(curve_, hull[k].cand - 1, binSlope(threshold_), n, sf,
                          rc.refineLimit(hull[k].rate, planned));
        ModelCurve::Point filled;
        if (rc.fill(curve_, hull, k, threshold_, planned, n, sf, rc.pendingWithBytes_, filled) &&
            filled.bits > best_.bits)
            best_ = filled;
    }
    // Not coarser (or, after a version far below its prediction, not finer)
    // than the version kept.
    if (attempt_ > 0 && (finer_ ? best_.q >= keptQ_ : best_.q <= keptQ_)) return finish();
    predicted_ = rc.calibrated(best_, n, sf);
    dropDist_ = hull[0].dist;
    q = best_.q;
    return true;
}

bool BlockChoice::coded(size_t bytes) {
    const double actual = double(bytes);
    lastActual_ = actual;
    rc_.record(section_, best_, curve_.count, actual);
    // A coarser version must be smaller than the one kept; a finer one must
    // fit what is left of the budget and its own prediction.
    const double tolerance = std::max(kRetryExcess * predicted_, kRetryShareOfLeft * left_);
    if (attempt_ > 0 &&
        (finer_ ? actual > left_ || actual - predicted_ > tolerance : bytes >= keptBytes_)) {
        finish();
        return false;
    }
    if (tryingCoarsest_ && (actual > left_ || dropDist_ - best_.dist < binSlope(threshold_) * actual)) {
        finish();  // not worth its actual size either, or does not fit: dropped
        return false;
    }
    keptBytes_ = bytes;
    keptQ_ = best_.q;
    const double excess = actual - predicted_;
    if (excess > tolerance) finer_ = false;  // coded again, coarser
    else if (-excess > tolerance && attempt_ == 0 && !tryingCoarsest_) finer_ = true;  // again, finer
    else finish();
    ++attempt_;
    return true;
}

bool BlockChoice::finish() {
    finished_ = true;
    RateSummary &s = rc_.summary_;
    ++s.blocks;
    if (keptBytes_) ++s.kept;
    s.spent += double(keptBytes_);
    return false;
}

}  // namespace ecw
