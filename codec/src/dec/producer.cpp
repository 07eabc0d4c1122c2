// The decoder's row producer (dec/producer.h): one component decoder per
// decoded component and the inverse colour transform of the file's wavelet.
#include "dec/producer.h"

#include <algorithm>
#include <cstring>

#include "dec/component.h"
#include "ecw_codec.h"
#include "dsp/samples.h"

namespace ecw {

namespace {

// The colour transform that goes with each wavelet: YCbCr in floats for the
// 9/7 files, the reversible transform on the integers for the 5/3 files.
template <class K>
struct ColourOf;

template <>
struct ColourOf<Cdf97> {
    static void all(const float *y, const float *cb, const float *cr, float *r, float *g, float *b, uint32_t n) {
        inverseIct3(y, cb, cr, r, g, b, n);
    }
    static void one(uint32_t band, const float *y, const float *cb, const float *cr, float *o, uint32_t n) {
        inverseIct(band, y, cb, cr, o, n);
    }
    static void bgr(const float *y, const float *cb, const float *cr, uint8_t *out, uint32_t n) {
        ictToBGR8(y, cb, cr, out, n);
    }
};

template <>
struct ColourOf<LeGall53> {
    static void all(const int32_t *y, const int32_t *cb, const int32_t *cr, float *r, float *g, float *b,
                    uint32_t n) {
        inverseRct3(y, cb, cr, r, g, b, n);
    }
    static void one(uint32_t band, const int32_t *y, const int32_t *cb, const int32_t *cr, float *o, uint32_t n) {
        inverseRct(band, y, cb, cr, o, n);
    }
    static void bgr(const int32_t *y, const int32_t *cb, const int32_t *cr, uint8_t *out, uint32_t n) {
        rctToBGR8(y, cb, cr, out, n);
    }
};

template <class K>
class Producer final : public RowProducer, public RowBatches::Work {
public:
    using T = typename K::T;
    Producer(DecFile &file, uint32_t res, const std::vector<uint32_t> &planeBand, const ProducerThreads &threads,
             uint32_t first, uint32_t colFrom, uint32_t colTo)
        : planeBand_(planeBand), rgb_(file.header().format == NCS_FORMAT_RGB) {
        // RGB files decode all three components whichever planes are shown.
        n_ = rgb_ ? 3 : planeBand.size();
        c_ = std::make_unique<ComponentDecoder<K>[]>(n_);
        const bool split = threads.queue && threads.split;
        const ReadAhead ahead{threads.queue, threads.finestSlots, threads.secondSlots, threads.stripeSlots,
                              RowBatches::kAfter};
        for (size_t i = 0; i < n_; ++i)
            c_[i].init(file, rgb_ ? uint32_t(i) : planeBand[i], res, ahead, split, first, colFrom, colTo);
        const uint32_t height = file.geometry().llH[res];
        batches_ = std::make_unique<RowBatches>(threads.queue, static_cast<RowBatches::Work &>(*this), batchComponents(file, res, n_, split),
                                                height - std::min(first, height - 1), threads.batches);
    }

    Status next(std::vector<std::vector<float>> &planes) override {
        const void *rows[3];  // at most three planes or components
        ECW_TRY(batches_->next(rows));
        if (!rgb_) {
            for (size_t p = 0; p < planes.size(); ++p) {
                const T *row = static_cast<const T *>(rows[p]);
                float *o = planes[p].data();
                for (size_t x = 0; x < planes[p].size(); ++x) o[x] = float(row[x]) + 128.0f;
            }
            return {};
        }
        const T *y = static_cast<const T *>(rows[0]), *cb = static_cast<const T *>(rows[1]),
                *cr = static_cast<const T *>(rows[2]);
        const uint32_t w = planes.empty() ? 0 : uint32_t(planes[0].size());
        float *rgb[3];
        if (byBand(planes, rgb)) {
            ColourOf<K>::all(y, cb, cr, rgb[0], rgb[1], rgb[2], w);
        } else {
            for (size_t p = 0; p < planes.size(); ++p) ColourOf<K>::one(planeBand_[p], y, cb, cr, planes[p].data(), w);
        }
        return {};
    }

    void linesBGR(uint32_t from, uint32_t n) override {
        if (!rgb_) return;
        batches_->convertTo(size_t(n) * 3);
        linesFrom_ = from;
        linesN_ = n;
    }

    Status nextBGR(uint8_t *bgr, uint32_t from, uint32_t n) override {
        if (!rgb_) return fail(Failure::Sequence, "no direct path for this file");
        if (from != linesFrom_ || n != linesN_)
            return fail(Failure::Sequence, "columns %u + %u asked for, %u + %u converted", from, n, linesFrom_, linesN_);
        const uint8_t *line = nullptr;
        ECW_TRY(batches_->nextLine(line));
        std::memcpy(bgr, line, size_t(n) * 3);
        return {};
    }

private:
    // The batches' work: each component's rows, its halves joined, and an
    // RGB file's lines (linesBGR's columns).
    Status make(size_t c, uint32_t half, void *row) override {
        T *dst = static_cast<T *>(row);
        if (!c_[c].splits()) return c_[c].nextInto(dst);
        return half == 0 ? c_[c].liftLow(dst) : c_[c].liftHigh(dst);
    }
    void finish(size_t c, void *row, void *tmp) override {
        // The lifted row moves to the scratch, the inverse writes it back:
        // the transform's vector loops take no overlapping rows.
        T *lifted = static_cast<T *>(tmp), *r = static_cast<T *>(row);
        std::memcpy(lifted, r, sizeof(T) * c_[c].width());
        c_[c].inverse(lifted, r, lifted + c_[c].width());
    }
    void convert(const void *const *rows, uint8_t *line) override {
        ColourOf<K>::bgr(static_cast<const T *>(rows[0]) + linesFrom_, static_cast<const T *>(rows[1]) + linesFrom_,
                         static_cast<const T *>(rows[2]) + linesFrom_, line, linesN_);
    }

    // The planes of R, G and B by band when all three are shown (each band
    // once): the colour transform then writes them in one pass.
    bool byBand(std::vector<std::vector<float>> &planes, float *rgb[3]) const {
        if (planes.size() != 3) return false;
        rgb[0] = rgb[1] = rgb[2] = nullptr;
        for (size_t p = 0; p < 3; ++p)
            if (planeBand_[p] < 3) rgb[planeBand_[p]] = planes[p].data();
        return rgb[0] && rgb[1] && rgb[2];
    }

    // One decoder per decoded component; not in a vector, as they do not
    // move (their bands' read-ahead tasks hold them).
    std::unique_ptr<ComponentDecoder<K>[]> c_;
    size_t n_ = 0;
    std::vector<uint32_t> planeBand_;  // file band of each plane
    bool rgb_;
    // After the decoders its tasks use: it is destroyed (its tasks
    // cancelled or waited for) before them.
    std::unique_ptr<RowBatches> batches_;
    // The batches convert the rows to lines of these columns (linesBGR).
    uint32_t linesFrom_ = 0, linesN_ = 0;
};

}  // namespace

std::vector<RowBatches::Component> batchComponents(const DecFile &file, uint32_t res, size_t components,
                                                   bool split) {
    // Both transforms' samples are 4 bytes (float, int32_t); the split
    // lifts the finest level, so only where one is synthesised.
    static_assert(sizeof(Cdf97::T) == 4 && sizeof(LeGall53::T) == 4, "one row size for both transforms");
    const size_t rowBytes = 4 * size_t(file.geometry().llW[res]);
    RowBatches::Component c;
    c.rowBytes = rowBytes;
    c.split = split && res < file.geometry().levels;
    c.tmpBytes = c.split ? 2 * rowBytes : 0;
    return std::vector<RowBatches::Component>(components, c);
}

std::unique_ptr<RowProducer> makeProducer(DecFile &file, uint32_t res, const std::vector<uint32_t> &planeBand,
                                          const ProducerThreads &threads, uint32_t first, uint32_t colFrom,
                                          uint32_t colTo) {
    if (file.header().wavelet == Wavelet::LeGall53)
        return std::make_unique<Producer<LeGall53>>(file, res, planeBand, threads, first, colFrom, colTo);
    return std::make_unique<Producer<Cdf97>>(file, res, planeBand, threads, first, colFrom, colTo);
}

}  // namespace ecw
