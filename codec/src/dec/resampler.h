// A view's output lines from the source rows of the level it decodes: the
// area weights of every output pixel (dsp/resample.h), a ring of the source
// rows consecutive lines share, the vertical sums, the horizontal pass, the
// reversible transform's low-band bias taken out, and the 8-bit B, G, R
// conversion; or, when every output line is one whole source row of an RGB
// file shown as R, G, B, the producer's rows straight to B, G, R.
//
// plan() sizes the ring from the request alone, so the caller can check the
// view's memory before prepare() allocates anything.
//
// Threading: one thread at a time, with its producer.
#pragma once

#include <cstdint>
#include <vector>

#include "dec/producer.h"
#include "dsp/resample.h"
#include "format/status.h"

namespace ecw {

// What a view shows and from what.
struct ResampleRequest {
    uint32_t tlx = 0, tly = 0, rw = 1, rh = 1;  // the image region (pixels)
    uint32_t outW = 1, outH = 1;                // the output's size
    uint32_t res = 0;                           // level decoded: LL(res)
    uint32_t srcW = 1, srcH = 1;                // LL(res)'s size
    bool lossless = false;                      // a 5/3 file
    bool rgbFile = false;                       // an RGB file
    std::vector<uint32_t> planeBand;            // file band of each plane
    uint32_t rgbPlane[3] = {0, 0, 0};           // plane shown as R, G, B
};

class Resampler {
public:
    // The most source rows one output line's weights may span: consecutive
    // lines share up to about seven (the response reaches about three
    // samples either side of an area); a coarser step spans more rows and
    // is summed in several passes.
    static constexpr uint32_t kMaxRingRows = 16;

    // The kernel and the ring's size for `r`; nothing allocated.
    void plan(const ResampleRequest &r);
    uint32_t ringRows() const { return ringRows_; }
    // The first source row and the source columns the planned view's lines
    // use, for the producer to make: after plan, once the view's memory is
    // known to fit (the weights of one line and of two columns are
    // allocated). Throws std::bad_alloc.
    void findSource();
    // The first source row: the producer's rows start there.
    uint32_t firstRow() const { return firstRow_; }
    // The source columns, [columnFrom, columnTo): the weights' (a weight
    // padded in is zero and takes any finite value). Before findSource,
    // every row and column (columnTo 0).
    uint32_t columnFrom() const { return colFrom_; }
    uint32_t columnTo() const { return colTo_; }
    // The buffers, weights and bias of the planned view, its rows from
    // `src` (which outlives the resampler's use).
    void prepare(RowProducer &src);
    // Output line `line` (0, 1, ... in order) into bgr (outW pixels).
    Status line(uint32_t line, uint8_t *bgr);

private:
    void horizontalWeights();
    bool directRows();
    Status produceRow();          // next source row into planeRow_
    Status ensureRow(int64_t y);  // makes the ring hold source row y
    // The ring's row y of a plane, or null.
    const float *sourceRow(int64_t y, size_t plane) const {
        const uint32_t slot = uint32_t(y % ringRows_);
        return ringIndex_[slot] == y ? ring_[slot * planeRow_.size() + plane].data() : nullptr;
    }
    // Source row y of a plane resampled horizontally (outW), or null if the
    // ring no longer holds it; valid until the next call for that plane or
    // the ring's next row (an identity resampling hands out the ring's row
    // itself, without a copy).
    const float *horizontalRow(int64_t y, size_t plane);
    // Horizontal pass of one plane's row (srcW) into dst (outW).
    void resampleHorizontal(const float *src, size_t plane, float *dst) const {
        if (hIdentity_) std::copy(src + hStart_[0], src + hStart_[0] + r_.outW, dst);
        else resampleRow(src, hStart_.data(), hWeight_.data(), hTaps_, planeBias_[plane], dst, r_.outW);
    }
    // Vertical weights of output line `line` into vWeight_ (rows start ..).
    void verticalWeights(uint32_t line, uint32_t &start) {
        areaWeights(kernel_, y0_ + line * sy_, y0_ + (line + 1) * sy_, r_.srcH, start, vWeight_, scratch_);
    }
    // Weighted sum of the source rows of the current output line, resampled
    // horizontally into acc_.
    Status accumulateRow(uint32_t start);

    ResampleRequest r_;
    RowProducer *src_ = nullptr;
    // Output pixel i covers image columns [x0 + i sx, x0 + (i + 1) sx),
    // output line l rows [y0 + l sy, y0 + (l + 1) sy).
    SampleKernel kernel_;
    double x0_ = 0, sx_ = 1, y0_ = 0, sy_ = 1;
    // Horizontal weights, computed once per view: output pixel i is the sum
    // of hWeight_[i * hTaps_ + k] * source[hStart_[i] + k] over k < hTaps_
    // (zero padded, so every pixel has the same count).
    std::vector<uint32_t> hStart_;
    std::vector<float> hWeight_;
    uint32_t hTaps_ = 0;
    bool hIdentity_ = false;  // output column i is source column hStart_[0] + i
    // Added to every resampled sample of each plane: takes out the bias of
    // the reversible transform's low band (prepare).
    std::vector<float> planeBias_;
    std::vector<double> scratch_;                // areaWeights' working space
    std::vector<std::vector<float>> planeRow_;  // one decoded row per plane (srcW)
    // Decoded source rows, a ring of ringRows_ rows per plane (srcW each; a
    // new row is swapped in, not copied), as many as one output line's
    // weights can span. Lines are summed vertically at the source width
    // first, where the loop runs over contiguous samples, and then
    // resampled horizontally once per output line.
    uint32_t ringRows_ = 1;
    std::vector<std::vector<float>> ring_;  // [slot * planes + plane]
    int64_t ringIndex_[kMaxRingRows];       // source row in each slot
    std::vector<std::vector<float>> wide_;  // vertical sums per plane (srcW)
    std::vector<std::vector<float>> hOut_;  // horizontalRow's rows per plane (outW)
    std::vector<int64_t> hOutIndex_;        // source row in each hOut_
    std::vector<std::vector<float>> acc_;   // accumulateRow's output per plane (outW)
    std::vector<float> vWeight_;            // the current line's vertical weights
    uint32_t firstRow_ = 0;                 // first source row used (line 0's first)
    uint32_t colFrom_ = 0, colTo_ = 0;      // source columns used (colTo_ 0: all)
    uint32_t srcNext_ = 0;                  // next source row the producer gives
    // Every output line is one whole source row (rows y0 .., columns
    // hStart_[0] ..) of an RGB file shown as R, G, B from bands 0, 1, 2: the
    // producer converts each row straight to the output (nextBGR), with no
    // planes, ring or resampling between.
    bool direct_ = false;
};

}  // namespace ecw
