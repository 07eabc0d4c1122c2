// The quantisation of a lossy block for coding. Each coefficient starts at
// its plain index (q = sign(c) floor(|c| / step + kQuantRounding)); then, in
// the coder's raster order, it may move one index down (from 2 or more) or
// one up (from half a step: below it, 1 is the farther reconstruction and
// would have to cost fewer bits than the zero) where that lowers
// distortion + lambda x bits, with the bits of each index taken from the
// contextual coder's contexts (zero flags) and magnitude classes as the
// block's plain quantisation fills them (every fourth row). A plain +-1
// never goes to zero: zeroing lone small values saves bits but removes grain
// the eye misses (docs/codec-design.md, Quantisation).
//
// A function of the values, the step and lambda alone (no state between
// calls), so a block coded ahead on another thread is the same as one coded
// here. Thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "enc/rate_model.h"

namespace ecw {

// The share of the block's own rate-distortion slope the quantiser trades
// bits at (quantiseBlock's lambda = kRdoSlopeShare x curveSlope).
constexpr double kRdoSlopeShare = 0.75;

// The block's slope at index q: distortion saved per estimated bit between
// its model points around q, in units of the step at q squared; 0 where the
// curve has no such segment (fewer than two points, or a flat one).
double curveSlope(const ModelCurve &curve, int q);

// One row of plain quantisation: q[x] = sign(v) floor(|v| inv + kQuantRounding),
// mag[x] = min(|q[x]|, 7) (the coder's capped magnitude), up[x] = 1 where
// |v| inv >= kUpFrom (a value the quantiser may move), else 0; x < cols.
// Namespace ref holds the plain loop; the other gives identical results
// with SSE2 (dsp/simd.h), sixteen values at a time.
constexpr float kUpFrom = 0.5f;
namespace ref {
void quantiseRow(const float *v, uint32_t cols, float inv, int32_t *q, uint8_t *mag, uint8_t *up, uint32_t from = 0);
}  // namespace ref
void quantiseRow(const float *v, uint32_t cols, float inv, int32_t *q, uint8_t *mag, uint8_t *up);

// Quantises rows x cols values (row-major) at `step` into q (resized to
// rows x cols). `lambda`: distortion (step squared) per bit; 0 or below
// gives the plain indices.
void quantiseBlock(const float *v, uint32_t rows, uint32_t cols, float step, double lambda, std::vector<int32_t> &q);

}  // namespace ecw
