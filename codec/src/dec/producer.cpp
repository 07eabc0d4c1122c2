// The decoder's row producer (dec/producer.h): one component decoder per
// decoded component and the inverse colour transform of the file's wavelet.
#include "dec/producer.h"

#include <cstring>

#include "dec/component.h"
#include "ecw_codec.h"
#include "threads/read_ahead.h"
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
class Producer final : public RowProducer {
public:
    using T = typename K::T;
    Producer(DecFile &file, uint32_t res, const std::vector<uint32_t> &planeBand, const ProducerThreads &threads)
        : planeBand_(planeBand), rgb_(file.header().format == NCS_FORMAT_RGB) {
        // RGB files decode all three components whichever planes are shown.
        n_ = rgb_ ? 3 : planeBand.size();
        c_ = std::make_unique<ComponentDecoder<K>[]>(n_);
        const bool split = threads.queue && threads.split;
        for (size_t i = 0; i < n_; ++i)
            c_[i].init(file, rgb_ ? uint32_t(i) : planeBand[i], res, threads.stripeSlots, split);
        if (!threads.queue) return;
        const Geometry &g = file.geometry();
        std::vector<RowBatches::Component> comps(n_);
        for (size_t i = 0; i < n_; ++i) {
            ComponentDecoder<K> *d = &c_[i];
            comps[i].rowBytes = sizeof(T) * g.llW[res];
            if (d->splits()) {
                comps[i].liftLow = [d](void *row) { return d->liftLow(static_cast<T *>(row)); };
                comps[i].liftHigh = [d](void *row) { return d->liftHigh(static_cast<T *>(row)); };
                comps[i].inverse = [d](const void *lifted, void *dst, void *tmp) {
                    d->inverse(static_cast<const T *>(lifted), static_cast<T *>(dst), static_cast<T *>(tmp));
                };
                comps[i].tmpBytes = sizeof(T) * g.llW[res];
            } else {
                comps[i].make = [d](void *dst) { return d->nextInto(static_cast<T *>(dst)); };
            }
            comps[i].readAhead = [d](const std::function<void(uint64_t, TaskQueue::Task)> &submit) {
                d->readAhead(submit);
            };
        }
        batches_ = std::make_unique<RowBatches>(*threads.queue, std::move(comps), g.llH[res]);
    }

    Status next(std::vector<std::vector<float>> &planes) override {
        if (!rgb_) {
            const void *rows[3];  // at most three planes
            if (batches_) ECW_TRY(batches_->next(rows));
            for (size_t p = 0; p < planes.size(); ++p) {
                const T *row = nullptr;
                if (batches_) row = static_cast<const T *>(rows[p]);
                else ECW_TRY(c_[p].nextNative(row));
                float *o = planes[p].data();
                for (size_t x = 0; x < planes[p].size(); ++x) o[x] = float(row[x]) + 128.0f;
            }
            return {};
        }
        const T *y, *cb, *cr;
        ECW_TRY(threeRows(y, cb, cr));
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
        if (!rgb_ || !batches_) return;
        batches_->convertTo(size_t(n) * 3, [from, n](const void *const *rows, uint8_t *line) {
            ColourOf<K>::bgr(static_cast<const T *>(rows[0]) + from, static_cast<const T *>(rows[1]) + from,
                             static_cast<const T *>(rows[2]) + from, line, n);
        });
        linesFrom_ = from;
        linesN_ = n;
        lines_ = true;
    }

    Status nextBGR(uint8_t *bgr, uint32_t from, uint32_t n) override {
        if (!rgb_) return fail(Failure::Sequence, "no direct path for this file");
        if (lines_) {
            // Converted on the workers (linesBGR).
            if (from != linesFrom_ || n != linesN_)
                return fail(Failure::Sequence, "columns %u + %u asked for, %u + %u converted", from, n, linesFrom_, linesN_);
            const uint8_t *line = nullptr;
            ECW_TRY(batches_->nextLine(line));
            std::memcpy(bgr, line, size_t(n) * 3);
            return {};
        }
        const T *y, *cb, *cr;
        ECW_TRY(threeRows(y, cb, cr));
        ColourOf<K>::bgr(y + from, cb + from, cr + from, bgr, n);
        return {};
    }

private:
    // The next row of the three components of an RGB file, from the batches
    // or made here.
    Status threeRows(const T *&y, const T *&cb, const T *&cr) {
        if (!batches_) {
            ECW_TRY(c_[0].nextNative(y));
            ECW_TRY(c_[1].nextNative(cb));
            return c_[2].nextNative(cr);
        }
        const void *rows[3];
        ECW_TRY(batches_->next(rows));
        y = static_cast<const T *>(rows[0]);
        cb = static_cast<const T *>(rows[1]);
        cr = static_cast<const T *>(rows[2]);
        return {};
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
    std::unique_ptr<RowBatches> batches_;  // with worker threads
    // The batches convert the rows to lines of these columns (linesBGR).
    bool lines_ = false;
    uint32_t linesFrom_ = 0, linesN_ = 0;
};

}  // namespace

std::unique_ptr<RowProducer> makeProducer(DecFile &file, uint32_t res, const std::vector<uint32_t> &planeBand,
                                          const ProducerThreads &threads) {
    if (file.header().wavelet == Wavelet::LeGall53)
        return std::make_unique<Producer<LeGall53>>(file, res, planeBand, threads);
    return std::make_unique<Producer<Cdf97>>(file, res, planeBand, threads);
}

}  // namespace ecw
