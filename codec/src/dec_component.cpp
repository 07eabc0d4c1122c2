// One component's inverse transform (dec_component.h): per level above the
// output's resolution a vertical lifting ring fed with band rows, and the
// horizontal inverse of each row it completes.
#include "dec_component.h"

#include <algorithm>

namespace ecw {

template <class K>
void ComponentDecoder<K>::init(DecFile &file, uint32_t comp, uint32_t res, uint32_t slots) {
    const Geometry &g = file.geometry();
    geo_ = &g;
    res_ = res;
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

template <class K>
Status ComponentDecoder<K>::pullInto(uint32_t k, T *dst, T scale, bool scaled) {
    Level &lv = levels_[k];
    uint32_t idx;
    const T *p;
    while (!lv.v.take(idx, p)) {
        if (lv.nextIn >= lv.height) return fail(Failure::Sequence, "a row past level %u's %u", k, lv.height);
        const bool even = (lv.nextIn & 1) == 0;
        T *slot = lv.v.slot();
        const T inScale = lv.v.inputScale();
        if (even && k < geo_->levels) ECW_TRY(pullInto(k + 1, slot, inScale, true));
        else ECW_TRY(bandInto(bands_[k][even ? LL : LH], slot, inScale));
        if (lv.width > lv.lowWidth) ECW_TRY(bandInto(bands_[k][even ? HL : HH], slot + lv.lowWidth, inScale));
        lv.v.commit();
        if (++lv.nextIn == lv.height) lv.v.finish();
    }
    if (scaled) inverseRowScaled<K>(p, dst, lv.width, lv.tmp.data(), scale);
    else inverseRow<K>(p, dst, lv.width, lv.tmp.data());
    return {};
}

template class ComponentDecoder<Cdf97>;
template class ComponentDecoder<LeGall53>;

}  // namespace ecw
