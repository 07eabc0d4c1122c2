// One subband of one component as the decoder reads it: one stripe of
// blocks (kBlockHeight rows) at a time, its rows handed out top to bottom,
// dequantised (lossy files) or as the coefficients themselves (lossless).
//
// A stripe is loaded in two steps per block column: the block's index entry
// then decodeBlock (block bx of the stripe into its columns of the stripe
// buffer: its bytes read and decoded, its step noted), which touches no
// other block's state.
//
// Every failure names the block ("block 12 of level 3 (component 0, HL):
// checksum mismatch"). Threading: the band and its DecFile are used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common.h"
#include "dec_file.h"
#include "status.h"

namespace ecw {

class BandReader {
public:
    // Subband `sb` of `level` (the LL band of the coarsest level too) of
    // component `comp`; the file outlives the band.
    void init(DecFile &file, uint32_t comp, uint32_t level, int sb);
    uint32_t width() const { return g_.width; }

    // The next row as stored: quantised values (lossy) or coefficients
    // (lossless); valid until the next call.
    Status nextRow(const int32_t *&row);
    // The next row into dst (width() samples): lossy values dequantised and
    // multiplied by `scale`, blocks without bytes as zeros.
    Status nextInto(float *dst, float scale);
    // The next row's lossless coefficients into dst.
    Status nextInto(int32_t *dst);

private:
    Status loadStripe(uint32_t s);
    // Block column bx of the stripe being loaded (`rows` rows, entry e):
    // its bytes decoded into its columns of buf_, its step noted.
    Status decodeBlock(uint32_t bx, uint32_t rows, const BlockEntry &e);

    DecFile *file_ = nullptr;
    uint32_t comp_ = 0, level_ = 0;
    int sb_ = 0;
    BandGeom g_;
    bool lossy_ = true;
    float recon_ = 0, bandStep_ = 1;
    // One stripe as decoded. Not cleared: a stripe is read only after every
    // block of it has been decoded, and decodeBlock writes each of its
    // samples.
    std::unique_ptr<int32_t[]> buf_;
    std::vector<float> steps_;  // quantiser step of each block column (lossy)
    // Block columns of the stripe whose block is empty (no bytes: all zero).
    // Lossy bands leave these out of buf_ (not decoded, not cleared) and
    // hand out zeros for them.
    std::vector<uint8_t> empty_;
    uint32_t rowsOut_ = 0;  // next row handed out
    uint32_t stripe_ = UINT32_MAX;
};

}  // namespace ecw
