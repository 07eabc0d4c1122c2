// Synthesis-basis norms of the CDF 9/7 subbands: the factor by which a unit
// error in a coefficient of the subband grows in the reconstructed image.
// Steps divided by these norms spread the error evenly (MSE-optimal).
#pragma once

#include <cstdint>

namespace ecw {
// Norm of the 2-D basis function of subband `sb` at `level` (1-based).
double synthesisNorm(uint32_t level, int sb);
}  // namespace ecw
