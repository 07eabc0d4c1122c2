// Entropy coding of one block of quantised coefficients, by two coders: the
// first (below) and the contextual one (further below), which the writer
// uses. The first: one pass in raster order with an adaptive binary range
// coder. Zeros in quiet areas go sixteen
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

// The contextual coder of format version 4: the same pass with counted
// contexts (each adapts fast at first, slower as it codes), zero flags that
// see W and N apart and NN too, run flags that know whether the last run of
// the row and the row two up were live, Exp-Golomb prefix sets chosen by
// the neighbours' uncapped magnitudes and the first of its raw bits coded
// with a context; contexts start from trained states by the block's kind
// (`subband`, and the band's `level`, 1 to 8); a block of the low band
// (`subband` LL) codes the residual of a median predictor of its own
// values. Every block
// still decodes on its own. The promises of decodeBlock hold (never reads
// outside `data`, never writes outside the block, false on damaged data
// that run past its end; damaged values stay within +-2^30, as the first
// coder's do).
void encodeContextBlock(const int32_t *q, uint32_t rows, uint32_t cols, size_t stride, int subband, uint32_t level,
                        std::vector<uint8_t> &out);
bool decodeContextBlock(const uint8_t *data, size_t size, uint32_t rows, uint32_t cols, int32_t *q, size_t stride,
                        int subband, uint32_t level);

// A file's coder, by its format version: the first (versions 2 and 3) or
// the contextual one (version 4).
enum class BlockCoding : uint8_t { First, Context };
BlockCoding blockCodingOf(uint16_t version);
void encodeBlock(BlockCoding coding, int subband, uint32_t level, const int32_t *q, uint32_t rows, uint32_t cols,
                 size_t stride, std::vector<uint8_t> &out);
bool decodeBlock(BlockCoding coding, int subband, uint32_t level, const uint8_t *data, size_t size, uint32_t rows,
                 uint32_t cols, int32_t *q, size_t stride);

}  // namespace ecw
