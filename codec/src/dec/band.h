// One subband of one component as the decoder reads it: one stripe of
// blocks (kBlockHeight rows) at a time, its rows handed out top to bottom,
// dequantised (lossy files) or as the coefficients themselves (lossless).
//
// Stripes live in a StripeRing (threads/stripe_ring.h), of one slot, or of
// several when worker threads decode stripes ahead: a stripe is decoded
// block column by block column, each block's index entry then its bytes
// read and decoded into its columns of the slot, its step noted.
//
// Every failure names the block ("block 12 of level 3 (component 0, HL):
// checksum mismatch"), whichever thread met it. Threading: the rows are
// taken by one thread at a time; the read-ahead tasks run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "format/common.h"
#include "dec/file.h"
#include "threads/stripe_ring.h"
#include "format/status.h"
#include "threads/workers.h"

namespace ecw {

// How a view's bands decode their stripes: on the thread reading the rows
// alone (no queue), or also ahead, in a number of slots per band that
// depends on the band's level: `finest` for the finest level read (the
// widest bands), `second` for the one above it, `slots` for the rest; by
// tasks on `queue` at priority `priority` plus the first output row that
// needs the stripe. The queue outlives the bands.
struct ReadAhead {
    TaskQueue *queue = nullptr;
    uint32_t finest = 1, second = 1, slots = 1;
    uint64_t priority = 0;
    // Slots of a band of `level` for output at LL(res).
    uint32_t slotsAt(uint32_t level, uint32_t res) const {
        return level == res + 1 ? finest : level == res + 2 ? second : slots;
    }
};

class BandReader {
public:
    // Subband `sb` of `level` (the LL band of the coarsest level too) of
    // component `comp`, for output at resolution LL(res); the file outlives
    // the band, which is not moved once initialised (its ring's tasks hold
    // it). Its rows are handed out from row `first` on (a view of a window
    // needs none above), no stripe above first's decoded; only the block
    // columns holding columns colFrom .. colTo - 1 are decoded, the others
    // hand out zeros (colTo of 0: up to the band's width). Throws
    // std::bad_alloc.
    void init(DecFile &file, uint32_t comp, uint32_t level, int sb, uint32_t res, const ReadAhead &ahead = {},
              uint32_t first = 0, uint32_t colFrom = 0, uint32_t colTo = 0);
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
    // Decodes block column bx of stripe s into its part of a slot: on any
    // thread.
    Status decodeColumn(uint32_t s, uint32_t bx, StripeRing::Slot &slot) const;

    DecFile *file_ = nullptr;
    uint32_t comp_ = 0, level_ = 0;
    int sb_ = 0;
    BandGeom g_;
    bool lossy_ = true;
    float recon_ = 0, bandStep_ = 1;
    // The stripes as decoded. A slot's samples are not cleared: a stripe is
    // read only after every block of it has been decoded, and decodeCoded
    // writes each of its samples. Its steps are the quantiser step of each
    // block column (lossy); its empty flags the block columns whose block has
    // no bytes (all zero), which lossy bands leave out of the samples (not
    // decoded, not cleared) and hand out as zeros.
    StripeRing ring_;
    const StripeRing::Slot *slot_ = nullptr;  // holds stripe_
    uint32_t rowsOut_ = 0;  // next row handed out
    uint32_t bx0_ = 0, bx1_ = 0;  // the block columns decoded: bx0_ .. bx1_ - 1
    uint32_t stripe_ = UINT32_MAX;
};

}  // namespace ecw
