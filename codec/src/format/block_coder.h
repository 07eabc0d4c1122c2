// Entropy coding of one block of quantised coefficients: one pass in raster
// order with an adaptive binary range coder. Zeros in quiet areas go sixteen
// or four at a time (one "any nonzero" flag, then the position of the first
// nonzero); otherwise each coefficient has a zero flag whose context comes
// from the magnitudes of the four causal neighbours, a sign with a context
// from the left and upper signs, then "greater than 1", "greater than 2" and
// an adaptive Exp-Golomb remainder with raw suffix bits. docs/ecw-format.md
// describes the bit stream exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ecw {

// Encodes rows x cols values (row-major, `stride` apart) and replaces `out`
// with the coded bytes. All-zero input gives an empty result.
void encodeBlock(const int32_t *q, uint32_t rows, uint32_t cols, size_t stride, std::vector<uint8_t> &out);

// Decodes rows x cols values from `size` bytes. Never reads outside `data`
// and never writes outside the block; returns false if decoding runs past
// the end of the data by more than the coder's look-ahead (damaged data:
// nearly every truncation; the file's checksums catch the rest). An empty
// input gives all zeros.
bool decodeBlock(const uint8_t *data, size_t size, uint32_t rows, uint32_t cols, int32_t *q, size_t stride);

}  // namespace ecw
