// One component's inverse transform (dec/component.h): per level above the
// output's resolution a vertical lifting ring fed with band rows, and the
// horizontal inverse of each row it completes.
#include "dec/component.h"

#include <algorithm>

namespace ecw {

template <class K>
void ComponentDecoder<K>::init(DecFile &file, uint32_t comp, uint32_t res, const ReadAhead &ahead, bool split,
                               uint32_t first, uint32_t colFrom, uint32_t colTo) {
    const Geometry &g = file.geometry();
    geo_ = &g;
    res_ = res;
    split_ = split && res < g.levels;
    // The first row of LL(k - 1) that level k must hand out whole: row
    // `first` of LL(res), then for each coarser level the LL(k) row its
    // lifting starts from. A lifted row depends on the input rows up to
    // K::kSteps away, so level k starts K::kSteps rows above its first
    // output row, at an even row (an LL(k) row and the detail rows beside
    // it: row start / 2 of every band of level k).
    uint32_t need = std::min(first, g.llH[res] - 1);
    // Likewise the columns of LL(k - 1) level k must give, [a, b): the
    // horizontal inverse reaches K::kSteps positions either way, so low and
    // high samples lo .. hi - 1 of the row (and the same columns of every
    // band of level k and of LL(k)).
    constexpr uint32_t reach = uint32_t(K::kSteps);
    uint32_t b = colTo == 0 || colTo > g.llW[res] ? g.llW[res] : colTo;
    uint32_t a = std::min(colFrom, b - 1);
    for (uint32_t k = res + 1; k <= g.levels; ++k) {
        Level &lv = levels_[k];
        lv.width = g.llW[k - 1];
        lv.height = g.llH[k - 1];
        lv.lowWidth = g.llW[k];
        lv.out.assign(lv.width, T(0));
        lv.tmp.assign(lv.width, T(0));
        lv.firstOut = need;
        lv.start = need > uint32_t(K::kSteps) ? (need - uint32_t(K::kSteps)) & ~1u : 0;
        lv.v.init(lv.width, lv.height, lv.start);
        lv.nextIn = lv.start;
        need = lv.start / 2;
        const uint32_t lo = a > reach ? (a - reach) / 2 : 0, hi = (b - 1 + reach) / 2 + 1;
        for (int sb = HL; sb <= HH; ++sb) bands_[k][sb].init(file, comp, k, sb, res, ahead, need, lo, hi);
        a = std::min(lo, lv.lowWidth - 1);
        b = std::min(hi, lv.lowWidth);
    }
    bands_[g.levels][LL].init(file, comp, g.levels, LL, res, ahead, need, a, b);
    if (split_) {
        Level &lv = levels_[res + 1];
        lv.v.init(lv.lowWidth, lv.height, lv.start);
        high_.init(lv.width - lv.lowWidth, lv.height, lv.start);
        highIn_ = lv.start;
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

template <class K>
Status ComponentDecoder<K>::feedLow(uint32_t k, uint32_t row, T *dst, T scale) {
    const bool even = (row & 1) == 0;
    if (even && k < geo_->levels) return pullInto(k + 1, dst, scale, true);
    return bandInto(bands_[k][even ? LL : LH], dst, scale);
}

template <class K>
Status ComponentDecoder<K>::feedHigh(uint32_t k, uint32_t row, T *dst, T scale) {
    return bandInto(bands_[k][(row & 1) == 0 ? HL : HH], dst, scale);
}

template <class K>
template <class Feed>
Status ComponentDecoder<K>::lifted(uint32_t k, VerticalLift<K, false> &lift, uint32_t &in, Feed &&feed, const T *&p) {
    const uint32_t height = levels_[k].height, firstOut = levels_[k].firstOut;
    uint32_t idx;
    for (;;) {
        if (lift.take(idx, p)) {
            if (idx >= firstOut) return {};
            continue;  // above the rows handed out: dropped
        }
        if (in >= height) return fail(Failure::Sequence, "a row past level %u's %u", k, height);
        ECW_TRY(feed(in, lift.slot(), lift.inputScale()));
        lift.commit();
        if (++in == height) lift.finish();
    }
}

template <class K>
Status ComponentDecoder<K>::pullInto(uint32_t k, T *dst, T scale, bool scaled) {
    Level &lv = levels_[k];
    const T *p = nullptr;
    // Both halves of the input row go into the one lifting ring: the high
    // half after the low one.
    ECW_TRY(lifted(k, lv.v, lv.nextIn, [&](uint32_t row, T *slot, T s) {
        Status low = feedLow(k, row, slot, s);
        if (!low.ok() || lv.width == lv.lowWidth) return low;
        return feedHigh(k, row, slot + lv.lowWidth, s);
    }, p));
    if (scaled) inverseRowScaled<K>(p, dst, lv.width, lv.tmp.data(), scale);
    else inverseRow<K>(p, dst, lv.width, lv.tmp.data());
    return {};
}

template <class K>
Status ComponentDecoder<K>::liftLow(T *row) {
    if (!split_) return fail(Failure::Sequence, "no split synthesis");
    const uint32_t k = res_ + 1;
    Level &lv = levels_[k];
    const T *p = nullptr;
    ECW_TRY(lifted(k, lv.v, lv.nextIn, [&](uint32_t r, T *slot, T s) { return feedLow(k, r, slot, s); }, p));
    std::copy(p, p + lv.lowWidth, row);
    return {};
}

template <class K>
Status ComponentDecoder<K>::liftHigh(T *row) {
    if (!split_) return fail(Failure::Sequence, "no split synthesis");
    const uint32_t k = res_ + 1;
    const Level &lv = levels_[k];
    if (lv.width == lv.lowWidth) return {};  // one column: no high half
    const T *p = nullptr;
    ECW_TRY(lifted(k, high_, highIn_, [&](uint32_t r, T *slot, T s) { return feedHigh(k, r, slot, s); }, p));
    std::copy(p, p + (lv.width - lv.lowWidth), row + lv.lowWidth);
    return {};
}

template class ComponentDecoder<Cdf97>;
template class ComponentDecoder<LeGall53>;

}  // namespace ecw
