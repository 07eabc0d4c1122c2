// The inverse wavelet transform of one component, line by line: rows of the
// component at a chosen resolution, top to bottom, each built from the
// subband rows of the levels above it as soon as the vertical lifting has
// them.
//
// Threading: one thread at a time; its bands' read-ahead tasks on any.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "format/common.h"
#include "dec/band.h"
#include "dec/file.h"
#include "dsp/dwt.h"
#include "format/status.h"

namespace ecw {

// K: Cdf97 (lossy files, float samples) or LeGall53 (lossless, integers).
template <class K>
class ComponentDecoder {
public:
    using T = typename K::T;
    // Component `comp` of the file at resolution LL(res) (0: the image;
    // res <= the file's levels), its bands' stripes decoded as `ahead`
    // says. The file outlives the decoder, which is not moved once
    // initialised. With `split`, the finest level's halves are lifted apart
    // (liftLow, liftHigh) and nextNative() and nextInto() are not used.
    // The rows start at row `first` of LL(res) (a view of a window needs
    // none above): each level decodes from the first row its own first row
    // needs, the lifting's reach above it included, and drops the rows
    // above that row. Only columns colFrom .. colTo - 1 of the rows are
    // asked for (colTo of 0: up to the width): each band decodes only the
    // blocks those columns need, the lifting's reach beside them included,
    // and the other columns hold values of no meaning (finite). The rows'
    // columns asked for are those of a decoder from row 0 of every column.
    // Throws std::bad_alloc.
    void init(DecFile &file, uint32_t comp, uint32_t res, const ReadAhead &ahead = {}, bool split = false,
              uint32_t first = 0, uint32_t colFrom = 0, uint32_t colTo = 0);
    // The next row (LL(res)'s width) in the transform's own samples: floats
    // for the 9/7, integers for the 5/3 (for the reversible colour
    // transform, no float round trip); valid until the next call.
    Status nextNative(const T *&row);
    // The next row in the decoder's own type straight into dst: the values
    // nextNative() gives, without its copy.
    Status nextInto(T *dst);

    // The split synthesis, for a decoder initialised with `split` (only
    // where a level is synthesised: splits()). The vertical
    // lifting of the finest level works on each column alone, so its two
    // halves run apart: the low half (the row's first columns, fed by the
    // coarser levels and the LH band) and the high half (the HL and HH
    // bands), each on one thread at a time, each writing only its own
    // columns of the next lifted row (width() samples). The horizontal
    // inverse of a lifted row (inverse, on any thread, tmp of width()
    // samples) then gives the row nextInto() would have: the same
    // operations on the same values.
    bool splits() const { return split_; }
    uint32_t width() const { return geo_->llW[res_]; }
    Status liftLow(T *row);
    Status liftHigh(T *row);
    void inverse(const T *lifted, T *out, T *tmp) const { inverseRow<K>(lifted, out, width(), tmp); }

private:
    struct Level {
        VerticalLift<K, false> v;
        std::vector<T> out, tmp;
        uint32_t width = 0, height = 0, lowWidth = 0, nextIn = 0;
        // The first input row the lifting takes (even), and the first
        // output row (of LL(k - 1)) handed out: those before it are dropped.
        uint32_t start = 0, firstOut = 0;
    };
    // The next row of a band into dst, times `scale` (lossy; the lossless
    // coefficients are copied).
    Status bandInto(BandReader &b, T *dst, T scale);
    // Next row of LL(k-1), built from level k. The band rows go straight
    // into the lifting ring, dequantised and scaled on the way, and the
    // horizontal inverse reads the finished row where it lies.
    Status pull(uint32_t k, const T *&row);
    // The same into dst, times `scale` when `scaled`: a coarser level's
    // output row goes straight into the next level's lifting ring with that
    // level's input scaling.
    Status pullInto(uint32_t k, T *dst, T scale, bool scaled);

    // The halves of level k's input row `row` into dst, times `scale`: the
    // low half an LL(k) row (made from level k + 1, or the coarsest LL
    // band) or an LH row, the high half an HL or HH row.
    Status feedLow(uint32_t k, uint32_t row, T *dst, T scale);
    Status feedHigh(uint32_t k, uint32_t row, T *dst, T scale);
    // Gives `lift` (level k's lifting, or one half of it) input rows,
    // counted in `in`, through feed(row, slot, scale) until it hands out a
    // finished row from level k's firstOut on, in p.
    template <class Feed>
    Status lifted(uint32_t k, VerticalLift<K, false> &lift, uint32_t &in, Feed &&feed, const T *&p);

    const Geometry *geo_ = nullptr;
    uint32_t res_ = 0;
    bool split_ = false;
    // The split's high half of level res + 1 (its low half is that level's
    // own lifting) and the input rows it has taken.
    VerticalLift<K, false> high_;
    uint32_t highIn_ = 0;
    std::array<Level, kMaxLevels + 1> levels_{};
    std::array<std::array<BandReader, 4>, kMaxLevels + 1> bands_{};
    std::vector<float> outF_;  // the 9/7 LL row when no level is synthesised
};

extern template class ComponentDecoder<Cdf97>;
extern template class ComponentDecoder<LeGall53>;

}  // namespace ecw
