// The encoder's first stage (enc_pipeline.h): each line converted and
// colour transformed, then pushed through every band's forward transform,
// one level at a time; each subband keeps one stripe of rows and hands its
// blocks to the sink when the stripe is full or the band ends.
#include "enc_pipeline.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <vector>

#include "dwt.h"
#include "samples.h"

namespace ecw {

namespace {

// The table is indexed by the Subband value itself, so its order must follow the enum from HL to
// LL; a value outside that range gives "?".
const char *subbandName(int sb) {
    static const char *const names[] = {"HL", "LH", "HH", "LL"};
    return sb >= HL && sb <= LL ? names[sb] : "?";
}

// One component's forward transform: rows in, blocks out.
template <class K>
class ComponentCoder {
public:
    using T = typename K::T;
    // Entry k - 1 of levels_ serves level k, whose input rows are the low-low band of level k - 1
    // (the image itself for k = 1). Geometry and sink are kept by reference and must outlive the
    // coder.
    ComponentCoder(const Geometry &g, uint32_t comp, BlockSink &sink) : geo_(g), comp_(comp), sink_(sink) {
        levels_.resize(g.levels);
        for (uint32_t k = 1; k <= g.levels; ++k) {
            Level &lv = levels_[k - 1];
            lv.width = g.llW[k - 1];
            lv.lowWidth = g.llW[k];
            lv.v.init(lv.width, g.llH[k - 1]);
            for (int sb = HL; sb <= HH; ++sb) initBand(bands_[k][sb], k, sb);
        }
        // Only the coarsest LL is stored, as each finer one feeds the next level; without levels
        // this is bands_[0][LL], which takes the image rows unchanged.
        initBand(bands_[g.levels][LL], g.levels, LL);
    }
    Status pushImageRow(const T *row) {
        if (geo_.levels == 0) return pushBand(bands_[0][LL], row);
        return pushLevelRow(1, row);
    }
    // Ends the column transforms from the finest level up. Draining level k pushes its last low
    // rows into level k + 1, so that level may only be finished afterwards; in the opposite order
    // it would receive rows after its end.
    Status finish() {
        for (uint32_t k = 1; k <= geo_.levels; ++k) {
            levels_[k - 1].v.finish();
            ECW_TRY(drain(k));
        }
        return {};
    }

private:
    struct Level {
        VerticalLift<K, true> v;
        uint32_t width = 0, lowWidth = 0;
    };
    struct Band {
        uint32_t level = 0;
        int sb = 0;
        BandGeom g;
        std::vector<T> buf;
        uint32_t rowsIn = 0;
    };
    void initBand(Band &b, uint32_t level, int sb) {
        b.level = level;
        b.sb = sb;
        b.g = geo_.band[level][sb];
        // A band lower than one block gets a buffer of just its own height.
        b.buf.assign(size_t(b.g.width) * std::min(kBlockHeight, b.g.height), T(0));
        b.rowsIn = 0;
    }
    Status pushLevelRow(uint32_t k, const T *in) {
        Level &lv = levels_[k - 1];
        forwardRow<K>(in, lv.v.slot(), lv.width);  // straight into the lifting ring
        lv.v.commit();
        return drain(k);
    }
    // Passes on each row the column transform has ready. Even rows are vertically low and odd ones
    // high, and within a row the first lowWidth values are horizontally low. Low-low rows recurse
    // into the next level, which writes to its own ring, so p can still be read for HL afterwards.
    Status drain(uint32_t k) {
        Level &lv = levels_[k - 1];
        uint32_t idx;
        const T *p;
        while (lv.v.take(idx, p)) {
            if ((idx & 1) == 0) {
                if (k < geo_.levels) {
                    ECW_TRY(pushLevelRow(k + 1, p));
                } else {
                    ECW_TRY(pushBand(bands_[k][LL], p));
                }
                ECW_TRY(pushBand(bands_[k][HL], p + lv.lowWidth));
            } else {
                ECW_TRY(pushBand(bands_[k][LH], p));
                ECW_TRY(pushBand(bands_[k][HH], p + lv.lowWidth));
            }
        }
        return {};
    }
    Status pushBand(Band &b, const T *row) {
        // A very small image can leave a subband without columns or rows; it has no blocks to
        // deliver.
        if (b.g.width == 0 || b.g.height == 0) return {};
        if (b.rowsIn >= b.g.height)  // the transform and the geometry disagree
            return fail(Failure::Sequence, "band %u, %s of level %u: row %u past its %u rows", comp_,
                        subbandName(b.sb), b.level, b.rowsIn, b.g.height);
        const uint32_t r = b.rowsIn % kBlockHeight;
        std::copy(row, row + b.g.width, b.buf.begin() + std::ptrdiff_t(size_t(r) * b.g.width));
        ++b.rowsIn;
        // A stripe ends at the block height or at the band's last row. Were the block height 64
        // and the band 100 rows high, the second stripe would go out at rowsIn 100 with r = 35,
        // stripe = 99 / 64 = 1 and rows = 36.
        if (r + 1 == kBlockHeight || b.rowsIn == b.g.height) {
            const uint32_t stripe = (b.rowsIn - 1) / kBlockHeight;
            const uint32_t rows = r + 1;
            for (uint32_t bx = 0; bx < b.g.blocksX; ++bx) {
                const uint32_t x0 = bx * kBlockWidth;
                const uint32_t cols = std::min(kBlockWidth, b.g.width - x0);
                // The block points into the stripe buffer, which the next stripe overwrites, so
                // the sink must be done with the coefficients when it returns.
                const BandBlock<T> block{b.buf.data() + x0, rows, cols, b.g.width, comp_, b.level, b.sb,
                                         geo_.blockId(comp_, b.level, b.sb, stripe, bx)};
                if constexpr (std::is_same_v<T, int32_t>) {
                    ECW_TRY(sink_.lossless(block));
                } else {
                    ECW_TRY(sink_.lossy(block));
                }
            }
        }
        return {};
    }

    const Geometry &geo_;
    const uint32_t comp_;
    BlockSink &sink_;
    std::vector<Level> levels_;
    std::array<std::array<Band, 4>, kMaxLevels + 1> bands_{};
};

template <class K>
Status runComponents(NCSEcwCompressClient &cl, const Header &h, const Geometry &geo, BlockSink &sink) {
    using T = typename K::T;
    const uint32_t w = h.width, nb = h.bands;
    std::vector<ComponentCoder<K>> pipes;
    pipes.reserve(nb);
    for (uint32_t b = 0; b < nb; ++b) pipes.emplace_back(geo, b, sink);
    std::vector<std::vector<float>> in(nb, std::vector<float>(w, 0.0f));
    std::vector<float *> ptrs(nb);
    std::vector<std::vector<T>> comp(nb, std::vector<T>(w, T(0)));
    for (uint32_t y = 0; y < h.height; ++y) {
        // Stopping here skips finish(), so stripes still being filled never reach the sink.
        if (cl.CancelCallback && cl.CancelCallback(&cl))
            return fail(Failure::Stopped, "cancelled at line %u of %u", y, h.height);
        // The lines are not cleared between calls: samples a callback leaves
        // unwritten keep the line before's values (zeros before the first).
        for (uint32_t b = 0; b < nb; ++b) ptrs[b] = in[b].data();
        if (!cl.ReadCallback(&cl, y, ptrs.data()))
            return fail(Failure::Stopped, "read callback stopped at line %u of %u", y, h.height);
        // Samples are 8-bit: rounded, clamped, NaN taken as 0, centred on 0
        // (samples.h), and colour transformed in the same pass.
        if constexpr (std::is_same_v<T, float>) {
            // This branch fills components 0 to 2 only, so the colour transform relies on a header
            // with exactly three bands.
            if (h.colour == Colour::Ict) {
                forwardIct(in[0].data(), in[1].data(), in[2].data(), comp[0].data(), comp[1].data(),
                           comp[2].data(), w);
            } else {
                for (uint32_t b = 0; b < nb; ++b) centredSamples(in[b].data(), comp[b].data(), w);
            }
        } else {
            if (h.colour == Colour::Rct) {
                forwardRct(in[0].data(), in[1].data(), in[2].data(), comp[0].data(), comp[1].data(),
                           comp[2].data(), w);
            } else {
                for (uint32_t b = 0; b < nb; ++b) centredSamples(in[b].data(), comp[b].data(), w);
            }
        }
        for (uint32_t b = 0; b < nb; ++b) ECW_TRY(pipes[b].pushImageRow(comp[b].data()));
        if (cl.StatusCallback) cl.StatusCallback(&cl, y + 1);
    }
    // The transforms still hold rows after the last line, so the final blocks reach the sink here,
    // after the last status call.
    for (uint32_t b = 0; b < nb; ++b) ECW_TRY(pipes[b].finish());
    return {};
}

}  // namespace

Status runPipeline(NCSEcwCompressClient &client, const Header &h, const Geometry &geo, BlockSink &sink) {
    if (h.wavelet == Wavelet::LeGall53) return runComponents<LeGall53>(client, h, geo, sink);
    return runComponents<Cdf97>(client, h, geo, sink);
}

}  // namespace ecw
