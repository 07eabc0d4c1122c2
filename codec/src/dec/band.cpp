// Subband rows for the decoder (dec/band.h): block stripes read through the
// file's index, decoded block by block, dequantised as rows are taken.
#include "dec/band.h"

#include <algorithm>

#include "dsp/samples.h"

namespace ecw {

// Rows are pulled from a ring of decoded stripes. init must come first: it gives the ring
// decodeColumn as its callback, bound to this object. nextRow then finds the stripe holding the
// next row, acquires it from the ring when the stripe changes, and advances one cursor. Both
// nextInto forms go through nextRow, so they share that cursor and each call consumes a row.
void BandReader::init(DecFile &file, uint32_t comp, uint32_t level, int sb, uint32_t res, const ReadAhead &ahead,
                      uint32_t first, uint32_t colFrom, uint32_t colTo) {
    file_ = &file;
    comp_ = comp;
    level_ = level;
    sb_ = sb;
    g_ = file.geometry().band[level][sb];
    const Header &h = file.header();
    lossy_ = h.wavelet != Wavelet::LeGall53;
    recon_ = h.reconOffset;
    bandStep_ = h.step(comp, level, sb);
    // Stripe s starts at row s * kBlockHeight of LL(level), 2^(level - res)
    // rows of the output each: its tasks' priority.
    static_assert(kBlockHeight == 64, "the stripes' priority shift");
    // The 6 is log2 of the 64 rows in a stripe. For level == res + 1 the shift is 7, so stripe 1
    // counts as output row 128.
    const StripeRing::Ahead ringAhead{ahead.queue, ahead.priority, 6 + level - res};
    ring_.init((g_.height + kBlockHeight - 1) / kBlockHeight, g_.blocksX, ahead.slotsAt(level, res),
               size_t(g_.width) * std::min(kBlockHeight, g_.height),
               [this](uint32_t s, uint32_t bx, StripeRing::Slot &slot) { return decodeColumn(s, bx, slot); },
               ringAhead);
    slot_ = nullptr;
    // A first row past the band is clamped to its height, so the next read fails instead of
    // indexing beyond the last stripe.
    rowsOut_ = std::min(first, g_.height);
    if (colTo == 0 || colTo > g_.width) colTo = g_.width;
    // The start rounds down and the end rounds up, so partly covered blocks are decoded whole. If
    // blocks were 64 wide, columns 70 to 129 would give bx0_ = 1 and bx1_ = 3.
    bx0_ = std::min(colFrom, colTo) / kBlockWidth;
    bx1_ = (colTo + kBlockWidth - 1) / kBlockWidth;
    stripe_ = UINT32_MAX;
}

Status BandReader::nextRow(const int32_t *&row) {
    if (rowsOut_ >= g_.height) return fail(Failure::Sequence, "a row past the band's %u", g_.height);
    const uint32_t s = rowsOut_ / kBlockHeight;
    if (s != stripe_) {
        // Forgotten before the acquire, so that after a failure the next call acquires again
        // rather than reading through a stale slot_.
        stripe_ = UINT32_MAX;
        ECW_TRY(ring_.acquire(s, slot_));
        stripe_ = s;
    }
    row = slot_->samples.get() + size_t(rowsOut_ % kBlockHeight) * g_.width;
    ++rowsOut_;
    return {};
}

Status BandReader::nextInto(float *dst, float scale) {
    const int32_t *q = nullptr;
    ECW_TRY(nextRow(q));
    for (uint32_t bx = 0; bx < g_.blocksX; ++bx) {
        const uint32_t x0 = bx * kBlockWidth, n = std::min(kBlockWidth, g_.width - x0);
        // The flag must be tested first: an empty lossy block's samples were never written and may
        // be left from an earlier stripe.
        if (slot_->empty[bx]) zeroSamples(dst + x0, n);
        else dequantise(q + x0, dst + x0, n, recon_, slot_->steps[bx], scale);
    }
    return {};
}

Status BandReader::nextInto(int32_t *dst) {
    const int32_t *q = nullptr;
    ECW_TRY(nextRow(q));
    // No flags are needed here, because decodeColumn fills the samples of every lossless block,
    // skipped ones included.
    std::copy(q, q + g_.width, dst);
    return {};
}

Status BandReader::decodeColumn(uint32_t s, uint32_t bx, StripeRing::Slot &slot) const {
    // The last stripe may be short: a band of 150 rows gives stripe 2 only 22.
    const uint32_t rows = std::min(kBlockHeight, g_.height - s * kBlockHeight);
    const uint64_t id = file_->geometry().blockId(comp_, level_, sb_, s, bx);
    const uint32_t x0 = bx * kBlockWidth, cols = std::min(kBlockWidth, g_.width - x0);
    if (bx < bx0_ || bx >= bx1_) {
        // Outside the view's columns: zeros, without a read. Lossy rows
        // take them from the flag, lossless ones from the samples.
        slot.empty[bx] = 1;
        slot.steps[bx] = 0.0f;
        if (!lossy_)
            for (uint32_t y = 0; y < rows; ++y) std::fill_n(slot.samples.get() + size_t(y) * g_.width + x0, cols, 0);
        return {};
    }
    BlockEntry e;
    Status st = file_->entry(id, e);
    if (st.ok()) {
        // A lossless block without bytes is still passed to the decoder, since integer rows are
        // read without consulting the flag.
        slot.empty[bx] = lossy_ && e.length == 0;
        slot.steps[bx] = quantiserStep(bandStep_, e.q);
        if (!slot.empty[bx]) {
            st = file_->readCoded(e, slot.bytes[bx]);
            if (st.ok()) st = decodeCoded(slot.bytes[bx], blockCodingOf(file_->header().version), sb_, level_, rows, cols,
                                            slot.samples.get() + x0, g_.width);
        }
    }
    if (!st.ok()) {
        return std::move(st).withinf("block %s of level %u (component %u, %s)", thousands(id).c_str(), level_,
                                     comp_, subbandName(sb_));
    }
    return {};
}

}  // namespace ecw
