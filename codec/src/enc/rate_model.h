// The rate-distortion model of one lossy block: one pass over its
// coefficients fills a histogram of |coefficient| / base step (BlockStats),
// and from it the model gives, at any quantiser step, the distortion (almost
// exactly) and an estimate of the coded size; a block's model curve is those
// two at a set of quantiser indices. docs/codec-design.md ("## Encoder")
// says how the model is built and how far it is from the block coder.
//
// No file, no callback: statistics in, numbers out. Not thread-safe per
// object; distinct objects may be used from different threads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "format/common.h"

namespace ecw {

// Quantiser rounding (encoder side: q = floor(|c| / step + rounding)) and
// reconstruction offset (written to the header: (|q| + offset) * step).
// Together they shrink the dead zone a little and put reconstructions below
// the middle of each interval, where the mass of the peaked coefficient
// distribution lies (docs/codec-design.md).
constexpr float kQuantRounding = 0.3f;
constexpr float kReconOffset = 0.025f;

// Distortion (base-step units squared) and estimated coded bits of a block
// quantised at one step.
struct ModelPoint {
    double dist;
    double bits;
};

// The statistics of one block, gathered once and then evaluated at any
// step. Large (about 0.5 MB of tables): keep one and reuse it.
class BlockStats {
public:
    BlockStats();
    ~BlockStats();
    BlockStats(const BlockStats &) = delete;
    BlockStats &operator=(const BlockStats &) = delete;

    // Takes a block of rows x cols coefficients (row-major, `stride` apart),
    // scaled by `invBaseStep` into base-step units. 1 <= rows, cols <= the
    // block size. Replaces the previous block's statistics.
    void gather(const float *c, uint32_t rows, uint32_t cols, size_t stride, float invBaseStep);

    // Distortion and estimated bits at step `s` (base-step units, s > 0).
    ModelPoint at(double s) const;

    double energy() const;  // the distortion of the block dropped (all zero)
    uint64_t count() const;  // coefficients
    float peak() const;      // the largest magnitude, in base-step units

private:
    struct Tables;
    std::unique_ptr<Tables> t_;
};

// One block's model points: quantiser index, estimated bits and distortion
// (base-step units squared), by decreasing index (increasing size); empty
// when every coefficient is zero at every step.
struct ModelCurve {
    struct Point {
        int q;
        double bits, dist;
    };
    std::vector<Point> pts;
    double energy = 0;  // the dropped block's distortion
    double count = 0;   // coefficients
};

// The model curve of the block in `st`: every second quantiser index (a
// quarter octave) near the step the target ratio alone suggests, every fourth
// outside, from the coarsest index that leaves a nonzero value down to the
// finest the model considers.
void modelCurve(const BlockStats &st, float targetRatio, ModelCurve &out);

// The limits of modelCurve's indices, for the temporary file's checks.
constexpr int kMaxModelPoints = 96;

}  // namespace ecw
