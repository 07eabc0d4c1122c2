// Rate control: which quantiser index each lossy block is coded at, so that
// the file meets its byte budget with the least weighted distortion.
//
// Blocks' model curves in (enc/rate_model.h), a decision out; no file, no
// callback. Two phases:
//
//   pass 1, while the lines come in: addPending(section, curve) for every
//   lossy block, in any order;
//   pass 2, in file order: for each block, a BlockChoice from choose(); it
//   proposes quantiser indices, the caller codes the block at each and
//   reports the coded size, and it says which version to keep:
//
//       BlockChoice choice = rc.choose(section, curve);
//       int q;
//       while (choice.next(q)) {
//           code the block at q into `trial`;
//           if (choice.coded(trial.size())) keep `trial` (at q);
//       }
//       // nothing kept: the block is dropped
//
// Every choice made is charged against one slope threshold for the whole
// image, solved again before each block so that the bytes already written,
// the block's own hull and the model sizes of the blocks still to come meet
// the budget; the model is corrected on the way by what the coder produced.
// docs/codec-design.md ("## Encoder") has the reasoning and the numbers.
//
// Not thread-safe; one controller per compression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "enc/rate_model.h"

namespace ecw {

// The data bytes a file of `samples` samples may spend at `ratio`, once its
// header and index (`overheadBytes`) are paid for; never below zero.
double dataBudget(uint64_t samples, double ratio, uint64_t overheadBytes);

// A slope threshold: the index of a bin of log2(distortion saved per byte).
// A higher threshold keeps fewer bytes; kSlopeBins keeps none.
constexpr int kSlopeBinsPerOctave = 16;
constexpr int kMinLog2Slope = -40;
constexpr int kSlopeBins = 100 * kSlopeBinsPerOctave;  // slopes 2^-40 .. 2^60

// What rate control did, for tests and measurements.
struct RateSummary {
    uint64_t blocks = 0;   // blocks chosen for
    uint64_t kept = 0;     // of them, blocks kept (not dropped)
    uint64_t versions = 0; // codings asked for
    double spent = 0;      // bytes kept
};

// Actual / estimated bytes, learned from the blocks coded: a table over
// log2 of the estimated bits per coefficient (the coder's overhead differs
// between sparse and dense blocks), interpolated between bucket centres;
// buckets without data take the nearest bucket that has some, and 1 when
// none has.
class RateCalibration {
public:
    static constexpr int kBuckets = 24;
    static constexpr int kMinLog2 = -14;  // bucket 0: 2^-14 bits per coefficient and fewer

    double factor(double bitsPerCoefficient) const;
    void add(double bitsPerCoefficient, double estimatedBytes, double actualBytes);
    // The bucket estimates of `bitsPerCoefficient` fall in, and that
    // bucket's factor (the nearest bucket with data where it has none).
    static int bucketOf(double bitsPerCoefficient);
    double bucket(int i) const;

private:
    double est_[kBuckets] = {}, act_[kBuckets] = {};
};

class RateController;

// The choice for one block (pass 2): see the header comment. Refers to its
// controller and the curve, which must outlive it; one at a time.
class BlockChoice {
public:
    // The next quantiser index to code the block at; false when the choice
    // is made (the last version coded() kept, or none: dropped).
    bool next(int &q);
    // The coded size of the block at the index next() gave; true to keep
    // that version (it replaces any kept before).
    bool coded(size_t bytes);

    bool kept() const { return keptBytes_ > 0; }
    int keptQ() const { return keptQ_; }
    int attempt() const { return attempt_; }      // versions coded so far
    int threshold() const { return threshold_; }  // of the last proposal

private:
    friend class RateController;
    bool finish();  // the choice is made; always false
    BlockChoice(RateController &rc, uint32_t section, const ModelCurve &curve) : rc_(rc), section_(section), curve_(curve) {}

    RateController &rc_;
    const uint32_t section_;
    const ModelCurve &curve_;
    int attempt_ = 0;
    bool finished_ = false;
    // The proposal awaiting coded() (or last coded): its point, predicted
    // bytes, and whether it is the try of a block the model drops.
    ModelCurve::Point best_{};
    double predicted_ = 0;
    double lastActual_ = 0;  // the coded size of best_
    bool tryingCoarsest_ = false;
    bool finer_ = false;  // a second coding after one far below its prediction
    double dropDist_ = 0;  // the dropped block's distortion on the hull
    int threshold_ = 0;
    double left_ = 0;  // budget left when proposed
    size_t keptBytes_ = 0;
    int keptQ_ = 0;
};

class RateController {
public:
    // `sections`: level sections of the file (levels + 1; each is calibrated
    // on its own); `budget`: data bytes (dataBudget).
    RateController(uint32_t sections, double budget);

    // Pass 1: a block still to be coded.
    void addPending(uint32_t section, const ModelCurve &curve);

    // The slope threshold at which the bytes kept so far plus the (corrected)
    // model sizes of the pending blocks fit the budget, and those bytes.
    int solve() { return solveWith({}); }
    // The data bytes the file is planned to take now (at the threshold solve() gives).
    double predictedBytes() {
        double planned = 0;
        solveWith({}, &planned);
        return planned;
    }
    double plannedBytes(int threshold) const;

    // Pass 2: the choice for the next block in file order (which must have
    // been added as pending, with the same section and curve).
    BlockChoice choose(uint32_t section, const ModelCurve &curve);

    // Guesses, for coding ahead, of the first index choose() will propose
    // for a block still to come: the threshold is solved as if the block came
    // next, and the proposal made at it and at the thresholds up to `spread`
    // (0 or 1) bins to either side, as the threshold drifts by a bin or so
    // over the few blocks in between. Writes the distinct indices to `q`
    // (the one at the solved threshold first; none where the guess drops
    // the block) and returns how many. Changes nothing that choose() or the
    // file depends on.
    static constexpr int kMaxGuesses = 3;
    int predict(uint32_t section, const ModelCurve &curve, int spread, int (&q)[kMaxGuesses]);

    const RateSummary &summary() const { return summary_; }

private:
    friend class BlockChoice;
    struct HullPoint {
        uint32_t cand;  // 0: the block dropped; i + 1: the curve's point i
        double rate, dist;
        int bin;  // bin of the slope from the previous hull point
    };
    using Hull = std::vector<HullPoint>;

    double residual(const std::vector<double> &base, uint32_t sec) const;
    double calibrated(const ModelCurve::Point &p, double count, double sectionFactor) const;
    template <class Bytes>
    void hullOf(const ModelCurve &m, Bytes bytesOf, Hull &h);
    void rawHull(const ModelCurve &m, Hull &h);
    double refineLimit(double hullBytes, double planned) const;
    ModelCurve::Point refine(const ModelCurve &m, size_t i, double lambda, double count, double sf,
                             double maxBytes) const;
    bool fill(const ModelCurve &m, const Hull &h, size_t k, int threshold, double planned, double count,
              double sf, uint64_t othersPending, ModelCurve::Point &out) const;
    void addHull(uint32_t sec, const Hull &h, double sign);
    template <bool Less>
    double binBytes(int t, const double *f, const int *shift, double start, uint32_t sec, const double *less) const;
    template <bool Less>
    int solveBins(const double *own, uint32_t sec, const double *less, double *planned) const;
    static void addBins(const Hull &h, std::vector<double> &bins);
    static void clearBins(const Hull &h, std::vector<double> &bins);
    int solveWith(const Hull &own, double *planned = nullptr);
    void sectionFactors(double *f, int *shift) const;
    void record(uint32_t sec, const ModelCurve::Point &best, double count, double actual);

    const uint32_t sections_;
    const double budget_;
    // [section][bin]: model bytes of the blocks not coded yet; how many of
    // those blocks have any.
    std::vector<double> pending_;
    uint64_t pendingWithBytes_ = 0;
    // Pass 2, per section: actual bytes, and model bytes at the chosen points
    // before calibration (raw), in all and per calibration bucket
    // ([section][bucket]), from which calibratedModel() prices them with the
    // calibration as it is now.
    std::vector<double> secActual_, secRaw_, secRawByBucket_;
    double calibratedModel(uint32_t sec) const;
    double sectionFactor(uint32_t sec) const;
    RateCalibration calib_;
    // Working memory reused between blocks.
    Hull hull_, raw_;              // choose() and next()
    Hull guessHull_, guessRaw_;    // predict()
    std::vector<double> hullRate_;     // hullOf
    std::vector<uint32_t> hullOrder_;  // hullOf
    // Per-bin bytes, zero between calls: the own hull's (solveWith, predict),
    // the raw hull's (predict).
    std::vector<double> own_, less_;
    RateSummary summary_;
};

}  // namespace ecw
