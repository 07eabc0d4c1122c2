// The view's resampler (dec/resampler.h): weights once per view, then per
// output line the source rows it needs pulled from the producer into the
// ring, summed vertically, resampled horizontally and converted to B, G, R.
#include "dec/resampler.h"

#include <algorithm>
#include <cmath>

#include "dsp/samples.h"

namespace ecw {

void Resampler::plan(const ResampleRequest &r) {
    r_ = r;
    src_ = nullptr;
    firstRow_ = colFrom_ = colTo_ = 0;
    // Area weights (areaWeights): the response of one sample of level res;
    // output pixel i covers image columns [x0 + i sx, x0 + (i + 1) sx), line
    // l rows [y0 + l sy, y0 + (l + 1) sy). A line's weights span at most the
    // rows its area covers plus the response's reach, which bounds the ring
    // (3 rows for a full-resolution view).
    kernel_.init(r.res, r.lossless);
    x0_ = r.tlx;
    sx_ = double(r.rw) / r.outW;
    y0_ = r.tly;
    sy_ = double(r.rh) / r.outH;
    const double s = double(kernel_.scale());
    const double span = std::ceil(sy_ / s) + std::ceil(double(kernel_.hi() - kernel_.lo()) / s) + 2;
    ringRows_ = uint32_t(std::clamp(span, 1.0, double(kMaxRingRows)));
}

void Resampler::findSource() {
    const ResampleRequest &r = r_;
    // Each line's weights start at or below the next line's, and each
    // column's at or left of the next column's.
    verticalWeights(0, firstRow_);
    std::vector<float> w;
    areaWeights(kernel_, x0_, x0_ + sx_, r.srcW, colFrom_, w, scratch_);
    uint32_t last = 0;
    areaWeights(kernel_, x0_ + (r.outW - 1) * sx_, x0_ + r.outW * sx_, r.srcW, last, w, scratch_);
    colTo_ = std::min(r.srcW, last + uint32_t(w.size()));
}

void Resampler::prepare(RowProducer &src) {
    src_ = &src;
    const size_t np = r_.planeBand.size();
    // The reversible transform rounds down, so its low bands come out too
    // bright on average: a lifting pass's prediction floor adds 1/4 to the
    // details, of which the update passes 2 x 1/4 x 1/4 = 1/8 on to the low
    // band, and the update's own rounding adds another 1/8; two passes a
    // level make 0.5 r grey levels in every component of a low band r levels
    // down. Through the reversible colour transform (G = Y - floor((Cb + Cr)
    // / 4), R = Cr + G, B = Cb + G) that is 0.75 r in red and blue and
    // 0.25 r in green. The full resolution is exact and gets nothing.
    // Measured before and after: docs/codec-design.md, Decoder.
    planeBias_.assign(np, 0.0f);
    if (r_.lossless)
        for (size_t p = 0; p < np; ++p) {
            const float perLevel = !r_.rgbFile ? 0.5f : (r_.planeBand[p] == 1 ? 0.25f : 0.75f);
            planeBias_[p] = -perLevel * float(r_.res);
        }
    planeRow_.assign(np, std::vector<float>(r_.srcW, 0.0f));
    ring_.assign(size_t(ringRows_) * np, std::vector<float>(r_.srcW, 0.0f));
    for (auto &i : ringIndex_) i = -1;
    wide_.assign(np, std::vector<float>(r_.srcW, 0.0f));
    hOut_.assign(np, std::vector<float>(r_.outW, 0.0f));
    hOutIndex_.assign(np, -1);
    acc_.assign(np, std::vector<float>(r_.outW, 0.0f));
    srcNext_ = firstRow_;
    horizontalWeights();
    direct_ = directRows();
    if (direct_) src.linesBGR(hStart_[0], r_.outW);
}

// The horizontal weights of every output column, padded to one tap count (a
// multiple of 4 past 2, for resampleRow): each column's weights are computed
// once into hWeight_ as they come, then spread out to the padded layout from
// the last column back (a column never moves to an earlier place, so nothing
// is overwritten before it is moved).
void Resampler::horizontalWeights() {
    const uint32_t outW = r_.outW, srcW = r_.srcW;
    std::vector<float> w;
    std::vector<uint32_t> count(outW);
    uint32_t start = 0, taps = 1;
    hIdentity_ = true;
    hStart_.resize(outW);
    hWeight_.clear();
    for (uint32_t i = 0; i < outW; ++i) {
        areaWeights(kernel_, x0_ + i * sx_, x0_ + (i + 1) * sx_, srcW, start, w, scratch_);
        taps = std::max(taps, uint32_t(w.size()));
        hIdentity_ = hIdentity_ && w.size() == 1 && w[0] == 1.0f && start == r_.tlx + i;
        hStart_[i] = start;
        count[i] = uint32_t(w.size());
        hWeight_.insert(hWeight_.end(), w.begin(), w.end());
    }
    if (taps > 2) taps = (taps + 3) / 4 * 4;
    taps = std::min(taps, srcW);
    hTaps_ = taps;
    size_t from = hWeight_.size();
    hWeight_.resize(size_t(outW) * taps, 0.0f);
    for (uint32_t i = outW; i-- > 0;) {
        from -= count[i];
        // Near the right edge the window starts early; the weights keep
        // their columns.
        const uint32_t s = std::min(hStart_[i], srcW - taps);
        const size_t to = size_t(i) * taps + (hStart_[i] - s);
        std::copy_backward(hWeight_.begin() + std::ptrdiff_t(from), hWeight_.begin() + std::ptrdiff_t(from + count[i]),
                           hWeight_.begin() + std::ptrdiff_t(to + count[i]));
        std::fill(hWeight_.begin() + std::ptrdiff_t(size_t(i) * taps), hWeight_.begin() + std::ptrdiff_t(to), 0.0f);
        std::fill(hWeight_.begin() + std::ptrdiff_t(to + count[i]), hWeight_.begin() + std::ptrdiff_t(size_t(i + 1) * taps),
                  0.0f);
        hStart_[i] = s;
    }
}

// Whether every output line is one whole source row of an RGB file shown as
// R, G, B from bands 0, 1, 2, with nothing added (see direct_).
bool Resampler::directRows() {
    if (!hIdentity_ || !r_.rgbFile || r_.planeBand != std::vector<uint32_t>{0, 1, 2} || r_.rgbPlane[0] != 0 ||
        r_.rgbPlane[1] != 1 || r_.rgbPlane[2] != 2 || r_.outH != r_.rh)
        return false;
    // The vertical weights as line() would take them, line by line.
    bool direct = true;
    for (uint32_t l = 0; l < r_.outH && direct; ++l) {
        uint32_t first = 0;
        verticalWeights(l, first);
        direct = first == r_.tly + l && vWeight_.size() == 1 && vWeight_[0] == 1.0f;
    }
    for (float b : planeBias_) direct = direct && b == 0.0f;
    return direct;
}

Status Resampler::produceRow() {
    if (srcNext_ >= r_.srcH) return fail(Failure::Sequence, "a source row past the %u decoded", r_.srcH);
    ECW_TRY(src_->next(planeRow_));
    ++srcNext_;
    return {};
}

Status Resampler::ensureRow(int64_t y) {
    if (sourceRow(y, 0)) return {};
    // Rows are produced once, in order.
    if (y < int64_t(srcNext_)) return fail(Failure::Sequence, "source row %lld is no longer held", (long long)y);
    const size_t np = planeRow_.size();
    while (int64_t(srcNext_) <= y) {
        const int64_t row = srcNext_;
        ECW_TRY(produceRow());
        const uint32_t slot = uint32_t(row % ringRows_);
        for (size_t p = 0; p < np; ++p) std::swap(planeRow_[p], ring_[slot * np + p]);
        ringIndex_[slot] = row;
    }
    return {};
}

const float *Resampler::horizontalRow(int64_t y, size_t plane) {
    if (hOutIndex_[plane] == y) return hOut_[plane].data();
    const float *src = sourceRow(y, plane);
    if (!src) return nullptr;
    if (hIdentity_) return src + hStart_[0];
    resampleHorizontal(src, plane, hOut_[plane].data());
    hOutIndex_[plane] = y;
    return hOut_[plane].data();
}

Status Resampler::line(uint32_t line, uint8_t *bgr) {
    if (!src_) return fail(Failure::Sequence, "the resampler has no source");
    if (direct_) {
        // The producer starts at the view's first row (firstRow).
        const uint32_t y = r_.tly + line;
        while (srcNext_ < y) ECW_TRY(produceRow());
        if (srcNext_ >= r_.srcH) return fail(Failure::Sequence, "a source row past the %u decoded", r_.srcH);
        ECW_TRY(src_->nextBGR(bgr, hStart_[0], r_.outW));
        ++srcNext_;
        return {};
    }
    uint32_t start = 0;
    verticalWeights(line, start);
    const float *planes[3] = {nullptr, nullptr, nullptr};
    if (vWeight_.size() == 1 && vWeight_[0] == 1.0f) {
        // One source row with full weight: use it as it is.
        ECW_TRY(ensureRow(start));
        for (int c = 0; c < 3; ++c) {
            planes[c] = horizontalRow(start, r_.rgbPlane[c]);
            if (!planes[c]) return fail(Failure::Sequence, "source row %u is no longer held", start);
        }
    } else {
        ECW_TRY(accumulateRow(start));
        for (int c = 0; c < 3; ++c) planes[c] = acc_[r_.rgbPlane[c]].data();
    }
    toBGR8(planes[0], planes[1], planes[2], bgr, r_.outW);
    return {};
}

Status Resampler::accumulateRow(uint32_t start) {
    // Rows arrive in order; they are added as soon as they are there, up to
    // four at a time (accumulateRows), so the ring only has to keep the few
    // rows consecutive output lines share.
    const uint32_t taps = uint32_t(vWeight_.size());
    const uint32_t chunk = std::min(4u, ringRows_);
    const float *rows[4];
    for (uint32_t k = 0; k < taps;) {
        const uint32_t c = std::min(chunk, taps - k);
        const int64_t j = int64_t(start) + int64_t(k);
        ECW_TRY(ensureRow(j + c - 1));
        for (size_t p = 0; p < wide_.size(); ++p) {
            for (uint32_t i = 0; i < c; ++i)
                if (!(rows[i] = sourceRow(j + i, p)))
                    return fail(Failure::Sequence, "source row %lld is no longer held", (long long)(j + i));
            accumulateRows(rows, vWeight_.data() + k, c, k == 0, wide_[p].data(), r_.srcW);
        }
        k += c;
    }
    for (size_t p = 0; p < wide_.size(); ++p) resampleHorizontal(wide_[p].data(), p, acc_[p].data());
    return {};
}

}  // namespace ecw
