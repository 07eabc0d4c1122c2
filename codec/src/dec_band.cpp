// Subband rows for the decoder (dec_band.h): block stripes read through the
// file's index, decoded block by block, dequantised as rows are taken.
#include "dec_band.h"

#include <algorithm>
#include <cmath>

#include "samples.h"

namespace ecw {

void BandReader::init(DecFile &file, uint32_t comp, uint32_t level, int sb) {
    file_ = &file;
    comp_ = comp;
    level_ = level;
    sb_ = sb;
    g_ = file.geometry().band[level][sb];
    const Header &h = file.header();
    lossy_ = h.wavelet != Wavelet::LeGall53;
    recon_ = h.reconOffset;
    bandStep_ = h.step(comp, level, sb);
    buf_.reset(new int32_t[size_t(g_.width) * std::min(kBlockHeight, g_.height)]);
    steps_.assign(g_.blocksX, 0.0f);
    empty_.assign(g_.blocksX, 0);
    rowsOut_ = 0;
    // No stripe has this index, so the first nextRow loads stripe 0.
    stripe_ = UINT32_MAX;
}

Status BandReader::nextRow(const int32_t *&row) {
    if (rowsOut_ >= g_.height) return fail(Failure::Sequence, "a row past the band's %u", g_.height);
    // Row kBlockHeight + 2 is row 2 of stripe 1. Rows only move forward, so holding one stripe at
    // a time is enough.
    const uint32_t s = rowsOut_ / kBlockHeight;
    if (s != stripe_) ECW_TRY(loadStripe(s));
    row = buf_.get() + size_t(rowsOut_ % kBlockHeight) * g_.width;
    // Counted only once the stripe is in, so after a failed load the same row is still next.
    ++rowsOut_;
    return {};
}

Status BandReader::nextInto(float *dst, float scale) {
    const int32_t *q = nullptr;
    ECW_TRY(nextRow(q));
    for (uint32_t bx = 0; bx < g_.blocksX; ++bx) {
        const uint32_t x0 = bx * kBlockWidth, n = std::min(kBlockWidth, g_.width - x0);
        // An empty block's columns of q still hold whatever was there before, so they must not be
        // read.
        if (empty_[bx]) zeroSamples(dst + x0, n);
        else dequantise(q + x0, dst + x0, n, recon_, steps_[bx], scale);
    }
    return {};
}

Status BandReader::nextInto(int32_t *dst) {
    const int32_t *q = nullptr;
    ECW_TRY(nextRow(q));
    // A plain copy is enough for lossless bands, where empty_ is never set and every block has
    // been decoded.
    std::copy(q, q + g_.width, dst);
    return {};
}

Status BandReader::loadStripe(uint32_t s) {
    // Nothing counts as loaded while blocks overwrite buf_: after a failure part way, nextRow
    // cannot take the mixed stripe for a whole one.
    stripe_ = UINT32_MAX;
    const uint32_t rows = std::min(kBlockHeight, g_.height - s * kBlockHeight);
    for (uint32_t bx = 0; bx < g_.blocksX; ++bx) {
        const uint64_t id = file_->geometry().blockId(comp_, level_, sb_, s, bx);
        BlockEntry e;
        Status st = file_->entry(id, e);
        if (st.ok()) st = decodeBlock(bx, rows, e);
        if (!st.ok()) {
            static const char *const kNames[] = {"HL", "LH", "HH", "LL"};
            return std::move(st).withinf("block %s of level %u (component %u, %s)", thousands(id).c_str(), level_,
                                         comp_, kNames[sb_]);
        }
    }
    stripe_ = s;
    return {};
}

Status BandReader::decodeBlock(uint32_t bx, uint32_t rows, const BlockEntry &e) {
    const uint32_t x0 = bx * kBlockWidth, cols = std::min(kBlockWidth, g_.width - x0);
    empty_[bx] = lossy_ && e.length == 0;
    // e.q counts eighths of an octave: 8 doubles the band's step, 4 multiplies it by about 1.41.
    steps_[bx] = bandStep_ * std::exp2(float(e.q) / 8.0f);
    if (empty_[bx]) return {};
    return file_->readBlock(e, rows, cols, buf_.get() + x0, g_.width);
}

}  // namespace ecw
