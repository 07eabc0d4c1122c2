// One component's inverse transform (dec_component.h): per level above the
// output's resolution a vertical lifting ring fed with band rows, and the
// horizontal inverse of each row it completes.
#include "dec_component.h"

#include <algorithm>

namespace ecw {

// Level k turns LL(k) and its HL, LH and HH bands into LL(k - 1), hence the sizes taken from k -
// 1. With 5 levels and res 2, levels 3, 4 and 5 are set up; with res 5 none is, and the LL band
// itself is the output.
template <class K>
void ComponentDecoder<K>::init(DecFile &file, uint32_t comp, uint32_t res, uint32_t slots, bool split) {
    const Geometry &g = file.geometry();
    geo_ = &g;
    res_ = res;
    split_ = split && res < g.levels;
    for (uint32_t k = res + 1; k <= g.levels; ++k) {
        Level &lv = levels_[k];
        lv.width = g.llW[k - 1];
        lv.height = g.llH[k - 1];
        lv.lowWidth = g.llW[k];
        lv.out.assign(lv.width, T(0));
        lv.tmp.assign(lv.width, T(0));
        lv.v.init(lv.width, lv.height);
        lv.nextIn = 0;
        for (int sb = HL; sb <= HH; ++sb) bands_[k][sb].init(file, comp, k, sb, slots);
    }
    bands_[g.levels][LL].init(file, comp, g.levels, LL, slots);
    // The output level's ring is set up again for the low half alone, and high_ takes the
    // remaining columns. pullInto writes both halves into one ring, so after a split init rows
    // come from liftLow and liftHigh, not from nextNative or nextInto.
    if (split_) {
        Level &lv = levels_[res + 1];
        lv.v.init(lv.lowWidth, lv.height);
        high_.init(lv.width - lv.lowWidth, lv.height);
        highIn_ = 0;
    }
    if constexpr (std::is_same_v<T, float>) outF_.assign(g.llW[res], 0.0f);
}

template <class K>
Status ComponentDecoder<K>::nextNative(const T *&row) {
    if (res_ != geo_->levels) return pull(res_ + 1, row);  // valid until the next call
    if constexpr (std::is_same_v<T, float>) {
        // The lossy LL band is dequantised into a row of its own.
        row = outF_.data();
        return bands_[res_][LL].nextInto(outF_.data(), 1.0f);
    } else {
        return bands_[res_][LL].nextRow(row);
    }
}

template <class K>
Status ComponentDecoder<K>::nextInto(T *dst) {
    if (res_ == geo_->levels) return bandInto(bands_[res_][LL], dst, T(1));
    return pullInto(res_ + 1, dst, T(1), false);
}

template <class K>
void ComponentDecoder<K>::readAhead(const std::function<void(uint64_t, TaskQueue::Task)> &submit) {
    for (uint32_t k = res_ + 1; k <= geo_->levels; ++k)
        for (int sb = HL; sb <= HH; ++sb) bands_[k][sb].readAhead(submit, res_);
    bands_[geo_->levels][LL].readAhead(submit, res_);
}

template <class K>
Status ComponentDecoder<K>::bandInto(BandReader &b, T *dst, T scale) {
    if constexpr (std::is_same_v<T, int32_t>) {
        (void)scale;
        return b.nextInto(dst);
    } else {
        return b.nextInto(dst, scale);
    }
}

template <class K>
Status ComponentDecoder<K>::pull(uint32_t k, const T *&row) {
    row = levels_[k].out.data();
    return pullInto(k, levels_[k].out.data(), T(1), false);
}

// Even input rows are vertically low, odd ones high. Below the coarsest level an even row is the
// next output of level k + 1, so the call recurses: row 4 of level k takes row 2 of LL(k). Bands
// and levels only run forward, so rows must be fed in order, each once.
template <class K>
Status ComponentDecoder<K>::feedLow(uint32_t k, VerticalLift<K, false> &lift, uint32_t row) {
    const Level &lv = levels_[k];
    if (row >= lv.height) return fail(Failure::Sequence, "a row past level %u's %u", k, lv.height);
    const bool even = (row & 1) == 0;
    T *slot = lift.slot();
    const T inScale = lift.inputScale();
    if (even && k < geo_->levels) return pullInto(k + 1, slot, inScale, true);
    return bandInto(bands_[k][even ? LL : LH], slot, inScale);
}

template <class K>
Status ComponentDecoder<K>::feedHigh(uint32_t k, VerticalLift<K, false> &lift, uint32_t row) {
    const Level &lv = levels_[k];
    if (row >= lv.height) return fail(Failure::Sequence, "a row past level %u's %u", k, lv.height);
    return bandInto(bands_[k][(row & 1) == 0 ? HL : HH], lift.slot(), lift.inputScale());
}

// Feeds input rows until the ring gives out a finished one, then undoes the horizontal transform
// into dst. `scale` counts only with `scaled` set: feedLow passes the ring's input scale this way,
// so one call both inverts and scales.
template <class K>
Status ComponentDecoder<K>::pullInto(uint32_t k, T *dst, T scale, bool scaled) {
    Level &lv = levels_[k];
    uint32_t idx;
    const T *p;
    while (!lv.v.take(idx, p)) {
        // Both halves of the input row go into the one lifting ring: the
        // high half after the low one.
        ECW_TRY(feedLow(k, lv.v, lv.nextIn));
        if (lv.width > lv.lowWidth) {
            const bool even = (lv.nextIn & 1) == 0;
            ECW_TRY(bandInto(bands_[k][even ? HL : HH], lv.v.slot() + lv.lowWidth, lv.v.inputScale()));
        }
        lv.v.commit();
        // With the last input row in, the ring has to give out what it still holds; another round
        // would make feedLow fail on a row past the height.
        if (++lv.nextIn == lv.height) lv.v.finish();
    }
    if (scaled) inverseRowScaled<K>(p, dst, lv.width, lv.tmp.data(), scale);
    else inverseRow<K>(p, dst, lv.width, lv.tmp.data());
    return {};
}

// Only the vertical step: the low half still has to be joined with liftHigh's and inverted
// horizontally. The two keep separate rings and row counts, so each must be called once per output
// row for the halves to match.
template <class K>
Status ComponentDecoder<K>::liftLow(T *row) {
    if (!split_) return fail(Failure::Sequence, "no split synthesis");
    const uint32_t k = res_ + 1;
    Level &lv = levels_[k];
    uint32_t idx;
    const T *p;
    while (!lv.v.take(idx, p)) {
        ECW_TRY(feedLow(k, lv.v, lv.nextIn));
        lv.v.commit();
        if (++lv.nextIn == lv.height) lv.v.finish();
    }
    std::copy(p, p + lv.lowWidth, row);
    return {};
}

template <class K>
Status ComponentDecoder<K>::liftHigh(T *row) {
    if (!split_) return fail(Failure::Sequence, "no split synthesis");
    const uint32_t k = res_ + 1;
    const Level &lv = levels_[k];
    if (lv.width == lv.lowWidth) return {};  // one column: no high half
    uint32_t idx;
    const T *p;
    while (!high_.take(idx, p)) {
        ECW_TRY(feedHigh(k, high_, highIn_));
        high_.commit();
        if (++highIn_ == lv.height) high_.finish();
    }
    // With width 5 and lowWidth 3, two samples go to row[3] and row[4].
    std::copy(p, p + (lv.width - lv.lowWidth), row + lv.lowWidth);
    return {};
}

// The member bodies are in this file, so a further kernel needs its own line here.
template class ComponentDecoder<Cdf97>;
template class ComponentDecoder<LeGall53>;

}  // namespace ecw
