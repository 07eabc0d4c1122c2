// The 9/7 subbands' synthesis norms (enc/weights.h), measured by reconstructing
// a unit impulse through the inverse transform, and the colour transform's
// column norms.
#include "enc/weights.h"

#include <cmath>
#include <vector>

#include "format/common.h"
#include "dsp/dwt.h"

namespace ecw {
namespace {
// Norm of a 1-D basis function: an impulse in the low (high == false) or
// high band of `level`, reconstructed through all levels.
double norm1d(uint32_t level, bool high) {
    const uint32_t n = 64u << level;
    std::vector<float> x(n, 0.0f), tmp(n);
    const uint32_t len = n >> level;  // band length at this level
    const uint32_t pos = high ? len + len / 2 : len / 2;
    x[pos] = 1.0f;
    for (uint32_t j = level; j >= 1; --j) inverseRow<Cdf97>(x.data(), n >> (j - 1), tmp.data());
    double s = 0;
    for (float v : x) s += double(v) * v;
    return std::sqrt(s);
}
}  // namespace

double synthesisNorm(uint32_t level, int sb) {
    const bool hx = sb == HL || sb == HH, hy = sb == LH || sb == HH;
    return norm1d(level, hx) * norm1d(level, hy);
}

double ictNorm(uint32_t c) {
    // sqrt(1 + 1 + 1), sqrt(0.344136^2 + 1.772^2), sqrt(1.402^2 + 0.714136^2)
    static constexpr double kNorm[3] = {1.7320508075688772, 1.8051076384792129, 1.5734021184986373};
    return kNorm[c < 3 ? c : 0];
}

namespace {
// How much of the low ratios' weighting is left at `ratio`: all of it to
// ratio 20, 0.43 at 50 (about ln 2 / ln 5, as if it faded in the logarithm
// of the ratio), none from 100; straight lines between, plain arithmetic so
// every platform writes the same steps.
double lowRatioShare(double ratio) {
    if (ratio <= 20) return 1;
    if (ratio <= 50) return 1 - 0.57 * (ratio - 20) / 30;
    if (ratio < 100) return 0.43 * (100 - ratio) / 50;
    return 0;
}
}  // namespace

double componentWeight(bool ict, uint32_t c, double ratio) {
    if (!ict || c == 0) return 1.0;
    return kChromaWeightAt100 + (kChromaWeight - kChromaWeightAt100) * lowRatioShare(ratio);
}

double levelWeight(bool ict, uint32_t c, uint32_t level, uint32_t levels, double ratio) {
    if ((ict && c > 0) || level + 1 < levels) return 1.0;
    return 1 + (kCoarseLumaWeight - 1) * lowRatioShare(ratio);
}

}  // namespace ecw
