// Synthesis-basis norms of the CDF 9/7 subbands: the factor by which a unit
// error in a coefficient of the subband grows in the reconstructed image.
// Steps divided by these norms spread the error evenly (MSE-optimal).
#pragma once

#include <cstdint>

namespace ecw {
// Norm of the 2-D basis function of subband `sb` at `level` (1-based).
double synthesisNorm(uint32_t level, int sb);

// Norm of component c's column (0 Y, 1 Cb, 2 Cr) of the inverse irreversible
// colour transform: how much a unit error in the component grows in R, G and
// B together (sqrt 3 for Y, about 1.805 for Cb and 1.573 for Cr). Constants,
// so that every platform writes the same steps; a test holds them to the
// decoder's transform.
double ictNorm(uint32_t c);

// The weight of component c's error beside its cost in R, G and B: the eye
// sees detail in luma far better than in colour, so under the colour
// transform Cb and Cr weigh kChromaWeight and Y 1, and from ratio 20 on the
// chroma weight falls to kChromaWeightAt100 by ratio 100 (as levelWeight's
// lean fades, below); 1 for every band without it. Steps are
// 1 / (synthesis norm x colour norm x weight).
constexpr double kChromaWeight = 0.7;
constexpr double kChromaWeightAt100 = 0.55;
double componentWeight(bool ict, uint32_t c, double ratio);

// The weight of a subband's error beside its cost in the image, by level: the
// eye sees the blotches and shifted edges of coarse luma sooner than detail
// lost in fine texture, so luma (or a band without colour transform) weighs
// kCoarseLumaWeight in the coarsest two detail levels and the low band, 1 in
// the finer levels. The lean fades out between ratio 20 and 100, where the
// fine levels have few bytes left and taking more would blur texture
// further: 1 at ratio 100 and above. `level` is 1-based; `levels` the
// file's; the low band is level `levels`.
constexpr double kCoarseLumaWeight = 1.5;
double levelWeight(bool ict, uint32_t c, uint32_t level, uint32_t levels, double ratio);
}  // namespace ecw
