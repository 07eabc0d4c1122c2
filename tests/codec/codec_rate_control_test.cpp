// The encoder's rate model and rate controller on their own, without a file:
// the model's distortion and bit estimates against the block coder on
// generated blocks, the slope threshold against a budget, and pass 2's
// choices (with the real coder, and with a coder the model misjudges)
// against the budget they share. Each test prints the numbers it judges, so
// a change to the model shows what moved.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "format/block_coder.h"
#include "enc/block_stats.h"
#include "format/common.h"
#include "enc/rate_control.h"
#include "enc/quantise.h"
#include "enc/rate_model.h"

namespace {

using ecw::BlockChoice;
using ecw::BlockStats;
using ecw::ModelCurve;
using ecw::RateController;

struct TestBlock {
    std::string what;
    uint32_t rows, cols;
    std::vector<float> c;  // coefficients in base-step units
};

// Coefficients like a wavelet subband's: Laplacian magnitudes of `scale`,
// optionally only inside a band of columns (an edge or a textured area in a
// quiet picture: clustered detail the neighbourhood classes must see).
TestBlock generated(const std::string &what, uint32_t rows, uint32_t cols, double scale, double busyShare,
                    uint32_t seed) {
    std::mt19937 rng(seed);
    std::exponential_distribution<double> mag(1.0 / scale);
    std::exponential_distribution<double> quiet(1.0 / (scale / 40));
    TestBlock b{what, rows, cols, std::vector<float>(size_t(rows) * cols)};
    const uint32_t busyCols = uint32_t(cols * busyShare);
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < cols; ++x) {
            const double m = x < busyCols ? mag(rng) : quiet(rng);
            b.c[size_t(y) * cols + x] = float((rng() & 1) ? -m : m);
        }
    return b;
}

std::vector<TestBlock> blocks() {
    return {
        generated("dense texture", 64, 512, 6.0, 1.0, 1),
        generated("fine grain", 64, 512, 0.8, 1.0, 2),
        generated("an edge in a quiet area", 64, 1024, 20.0, 0.15, 3),
        generated("strong detail", 32, 300, 60.0, 1.0, 4),
    };
}

// The encoder's quantisation (enc/parking.cpp) at step `s`, base-step units.
std::vector<int32_t> quantise(const TestBlock &b, double s) {
    const float inv = float(1.0 / s);
    std::vector<int32_t> q(b.c.size());
    for (size_t i = 0; i < q.size(); ++i) {
        const int32_t qi = int32_t(std::fabs(b.c[i]) * inv + ecw::kQuantRounding);
        q[i] = b.c[i] < 0 ? -qi : qi;
    }
    return q;
}

// The squared error of that quantisation with the decoder's reconstruction.
double distortion(const TestBlock &b, const std::vector<int32_t> &q, double s) {
    double d = 0;
    for (size_t i = 0; i < q.size(); ++i) {
        const double r = q[i] ? (std::abs(q[i]) + double(ecw::kReconOffset)) * s * (q[i] < 0 ? -1 : 1) : 0.0;
        d += (b.c[i] - r) * (b.c[i] - r);
    }
    return d;
}

size_t codedBytes(const TestBlock &b, const std::vector<int32_t> &q) {
    std::vector<uint8_t> out;
    ecw::encodeBlock(q.data(), b.rows, b.cols, b.cols, out);
    return out.size();
}

// The same with the coder the writer uses, as a block of the finest detail
// band.
size_t writerBytes(const TestBlock &b, const std::vector<int32_t> &q) {
    std::vector<uint8_t> out;
    ecw::encodeBlock(ecw::BlockCoding::Context, ecw::HL, 1, q.data(), b.rows, b.cols, b.cols, out);
    return out.size();
}

// The model's distortion is almost exact at every step (within 1.5%: bins
// wider than a step are taken as uniform inside each quantiser interval, and
// the reconstruction point 0.15 of a step below the interval's centre makes
// the density's slope there count; 1.0102 on strong detail at step 0.25,
// 1.0057 with the point 0.05 below); its bit estimate is
// within the factor the calibration corrects at the steps where blocks are
// kept (measured 1.016 to 1.045 on these blocks; the coder's context
// modelling gains on clustered blocks what its adaptation costs on small
// ones).
TEST(RateModel, EstimatesAgainstTheBlockCoder) {
    constexpr double kDistTolerance = 0.015;            // relative
    constexpr double kBitsLow = 0.9, kBitsHigh = 1.15;  // coded bytes / model bytes
    // Smaller codings are mostly the coder's adaptation (70 coded bytes
    // against 40 estimated on fine grain at step 8): the calibration's sparse
    // buckets learn that factor, it is no fault of the model.
    constexpr double kMinBytes = 256;
    BlockStats st;
    for (const TestBlock &b : blocks()) {
        st.gather(b.c.data(), b.rows, b.cols, b.cols, 1.0f);
        EXPECT_EQ(st.count(), uint64_t(b.rows) * b.cols) << b.what;
        for (double s : {0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0}) {
            const ecw::ModelPoint m = st.at(s);
            const std::vector<int32_t> q = quantise(b, s);
            const double dist = distortion(b, q, s);
            const double actual = double(codedBytes(b, q));
            std::printf("%-24s step %6.2f: distortion model/actual %.5f, bytes actual %.0f, model %.0f\n",
                        b.what.c_str(), s, m.dist / dist, actual, m.bits / 8);
            EXPECT_NEAR(m.dist / dist, 1.0, kDistTolerance) << b.what << " at step " << s;
            if (actual < kMinBytes) continue;
            EXPECT_GT(actual / (m.bits / 8), kBitsLow) << b.what << " at step " << s;
            EXPECT_LT(actual / (m.bits / 8), kBitsHigh) << b.what << " at step " << s;
        }
        // Dropped: the distortion is the energy.
        double energy = 0;
        for (float v : b.c) energy += double(v) * v;
        EXPECT_NEAR(st.energy() / energy, 1.0, kDistTolerance) << b.what;
    }
}

// A curve runs from the coarsest index that leaves a value to finer ones,
// with falling distortion and rising bits; an all-zero block has none.
TEST(RateModel, CurveIsOrderedAndEmptyForZeroBlocks) {
    BlockStats st;
    ModelCurve curve;
    for (const TestBlock &b : blocks()) {
        st.gather(b.c.data(), b.rows, b.cols, b.cols, 1.0f);
        ecw::modelCurve(st, 20.0f, curve);
        ASSERT_GE(curve.pts.size(), 8u) << b.what;
        EXPECT_LE(curve.pts.size(), size_t(ecw::kMaxModelPoints));
        // The coarsest point quantises the peak to 1, one step coarser to 0.
        const double coarsest = std::exp2(curve.pts[0].q / ecw::kQPerOctave);
        EXPECT_GE(st.peak() / coarsest + ecw::kQuantRounding, 1.0) << b.what;
        EXPECT_LT(st.peak() / (coarsest * std::exp2(1 / ecw::kQPerOctave)) + ecw::kQuantRounding, 1.0) << b.what;
        for (size_t i = 1; i < curve.pts.size(); ++i) {
            EXPECT_LT(curve.pts[i].q, curve.pts[i - 1].q);
            EXPECT_LE(curve.pts[i].dist, curve.pts[i - 1].dist * (1 + 1e-9)) << b.what << " point " << i;
            EXPECT_GE(curve.pts[i].bits, curve.pts[i - 1].bits * (1 - 1e-9)) << b.what << " point " << i;
        }
        EXPECT_LE(curve.pts[0].dist, curve.energy);
    }
    // Values below the statistics' lowest bin (2^-14 base steps) count as
    // that bin: a zero block's energy is at most its count times the bin's
    // upper edge squared, far below any distortion that matters.
    const std::vector<float> zeros(64 * 64, 0.0f);
    st.gather(zeros.data(), 64, 64, 64, 1.0f);
    ecw::modelCurve(st, 20.0f, curve);
    EXPECT_TRUE(curve.pts.empty());
    EXPECT_EQ(curve.count, 64.0 * 64);
    EXPECT_LE(curve.energy, 64.0 * 64 * std::exp2(2 * (ecw::kStatMinExp + 1)));
}

// The quantiser's moves, at the slope the encoder gives it (a share of the
// block's model slope at the index): each index stays within one of the
// plain one with its sign, a plain +-1 is never zeroed (grain stays), and
// distortion + lambda x the writer's coder's actual bits comes out no higher than the
// plain quantisation's (to 0.1%: the bits are priced from class counts, and
// one move in a near-empty block can cost the coder a few bits more than
// priced: 647.15 against 646.99 on fine grain at q 24), and in all 1% lower
// (the moves pay: 2.9% measured); at lambda 0 the indices are the plain ones.
TEST(Quantiser, MovesIndicesWhereTheBitsSavedPayForTheDistortion) {
    BlockStats st;
    ModelCurve curve;
    double plainTotal = 0, total = 0;
    for (const TestBlock &b : blocks()) {
        st.gather(b.c.data(), b.rows, b.cols, b.cols, 1.0f);
        ecw::modelCurve(st, 20.0f, curve);
        for (int qi : {-8, 0, 8, 16, 24}) {
            const double s = std::exp2(qi / ecw::kQPerOctave);
            const std::vector<int32_t> plain = quantise(b, s);
            std::vector<int32_t> q;
            ecw::quantiseBlock(b.c.data(), b.rows, b.cols, float(s), 0, q);
            EXPECT_EQ(q, plain) << b.what << " at q " << qi << ", lambda 0";
            const double lambda = ecw::kRdoSlopeShare * ecw::curveSlope(curve, qi);
            ASSERT_GT(lambda, 0) << b.what << " at q " << qi;
            ecw::quantiseBlock(b.c.data(), b.rows, b.cols, float(s), lambda, q);
            size_t moved = 0;
            for (size_t i = 0; i < q.size(); ++i) {
                ASSERT_LE(std::abs(q[i] - plain[i]), 1) << b.what << " at q " << qi << ", value " << i;
                if (plain[i]) {
                    ASSERT_EQ(q[i] < 0, plain[i] < 0) << b.what << " at q " << qi << ", value " << i;
                }
                if (std::abs(plain[i]) == 1) {
                    ASSERT_NE(q[i], 0) << b.what << " at q " << qi << ", value " << i;
                }
                moved += q[i] != plain[i];
            }
            const double plainBits = 8.0 * double(writerBytes(b, plain)), bits = 8.0 * double(writerBytes(b, q));
            const double plainCost = distortion(b, plain, s) / (s * s) + lambda * plainBits;
            const double cost = distortion(b, q, s) / (s * s) + lambda * bits;
            std::printf("%-24s q %3d: lambda %.4f, %zu of %zu moved, bits %.0f -> %.0f, cost %.1f -> %.1f\n",
                        b.what.c_str(), qi, lambda, moved, q.size(), plainBits, bits, plainCost, cost);
            EXPECT_LE(cost, plainCost * 1.001) << b.what << " at q " << qi;
            plainTotal += plainCost;
            total += cost;
        }
    }
    std::printf("cost in all %.1f -> %.1f (%.4f)\n", plainTotal, total, total / plainTotal);
    EXPECT_LT(total, 0.99 * plainTotal);
}

// The pending set of many generated blocks (the sections of a 3-level file).
struct Pending {
    std::vector<TestBlock> blocks;
    std::vector<ModelCurve> curves;
    std::vector<uint32_t> sections;
    double rawBytes = 0;  // the model's bytes of every block at its finest point
};

Pending pendingSet() {
    Pending p;
    BlockStats st;
    uint32_t seed = 100;
    for (uint32_t sec = 0; sec < 4; ++sec)
        for (int k = 0; k < 6; ++k) {
            const double scale = std::exp2(3.0 - sec) * (1 + k % 3);
            p.blocks.push_back(generated("block", 64, 256, scale, k % 2 ? 0.3 : 1.0, seed++));
            st.gather(p.blocks.back().c.data(), 64, 256, 256, 1.0f);
            p.curves.emplace_back();
            ecw::modelCurve(st, 20.0f, p.curves.back());
            p.sections.push_back(sec);
            p.rawBytes += p.curves.back().pts.back().bits / 8;
        }
    return p;
}

// The threshold is the lowest slope bin whose planned bytes fit the budget:
// the next lower one would not; a larger budget never gives a higher
// threshold or fewer bytes; no budget drops everything.
TEST(RateControl, ThresholdMeetsTheBudgetAndMovesWithIt) {
    const Pending p = pendingSet();
    int lastThreshold = ecw::kSlopeBins;
    double lastPlanned = -1;
    for (double share : {0.0, 0.002, 0.01, 0.03, 0.1, 0.3, 0.7, 2.0}) {
        const double budget = share * p.rawBytes;
        RateController rc(4, budget);
        for (size_t i = 0; i < p.curves.size(); ++i) rc.addPending(p.sections[i], p.curves[i]);
        const int t = rc.solve();
        const double planned = rc.plannedBytes(t);
        std::printf("budget %10.0f: threshold %4d, planned %10.0f\n", budget, t, planned);
        EXPECT_LE(planned, budget) << share;
        if (t > 0) {
            EXPECT_GT(rc.plannedBytes(t - 1), budget) << share;
        }
        EXPECT_LE(t, lastThreshold) << share;
        EXPECT_GE(planned, lastPlanned) << share;
        if (share == 0.0) {
            EXPECT_EQ(planned, 0.0);
        }
        if (share >= 2.0) {
            EXPECT_EQ(t, 0);  // everything fits
        }
        lastThreshold = t;
        lastPlanned = planned;
    }
}

// How the coder's sizes differ from the block coder's, per section: all alike,
// or one section unlike the rest (a level the model misjudges, which the
// section factors and second codings are for).
struct Misjudge {
    const char *what;
    double bySection[4];
};

// Pass 2 over the pending set, coding each proposal with the block coder and
// reporting its size times the section's misjudge. Returns the bytes kept.
double runPassTwo(const Pending &p, double budget, const Misjudge &mj, ecw::RateSummary &summary) {
    RateController rc(4, budget);
    for (size_t i = 0; i < p.curves.size(); ++i) rc.addPending(p.sections[i], p.curves[i]);
    double kept = 0;
    for (size_t i = 0; i < p.curves.size(); ++i) {
        BlockChoice choice = rc.choose(p.sections[i], p.curves[i]);
        size_t keptBytes = 0;
        int q = 0;
        while (choice.next(q)) {
            const double coded =
                double(codedBytes(p.blocks[i], quantise(p.blocks[i], std::exp2(q / ecw::kQPerOctave))));
            const size_t bytes = size_t(std::lround(coded * mj.bySection[p.sections[i]]));
            if (choice.coded(bytes)) keptBytes = bytes;
        }
        EXPECT_EQ(choice.kept(), keptBytes > 0);
        kept += double(keptBytes);
    }
    summary = rc.summary();
    EXPECT_DOUBLE_EQ(summary.spent, kept);
    return kept;
}

// The bytes handed out fill the budget, also when the coder produces far
// more or fewer bytes than the model says (the calibration learns it on the
// way), and each block is coded about once. They may pass it a little: a
// block up to a tenth above its prediction, or by up to 2% of the budget
// left, is kept without a second coding, and the last blocks' excess is not
// made up (measured: at most 1.2% over on this set).
TEST(RateControl, BlocksShareTheBudget) {
    constexpr double kOverBudget = 1.02;
    const Misjudge misjudges[] = {
        {"coder as measured", {1, 1, 1, 1}},
        {"coder x0.6", {0.6, 0.6, 0.6, 0.6}},
        {"coder x1.6", {1.6, 1.6, 1.6, 1.6}},
        {"last section x2", {1, 1, 1, 2}},
        {"first section x0.5", {0.5, 1, 1, 1}},
    };
    const Pending p = pendingSet();
    for (double share : {0.02, 0.1, 0.3})
        for (const Misjudge &mj : misjudges) {
            const double budget = share * p.rawBytes;
            ecw::RateSummary s;
            const double kept = runPassTwo(p, budget, mj, s);
            std::printf("budget %9.0f, %-18s: kept %9.0f (%.4f of the budget), %llu blocks, %llu kept, "
                        "%llu codings\n",
                        budget, mj.what, kept, kept / budget, (unsigned long long)s.blocks,
                        (unsigned long long)s.kept, (unsigned long long)s.versions);
            EXPECT_LE(kept, kOverBudget * budget) << share << ", " << mj.what;
            EXPECT_GT(kept, 0.9 * budget) << share << ", " << mj.what;
            EXPECT_EQ(s.blocks, p.curves.size());
            EXPECT_LE(double(s.versions), 1.5 * double(s.blocks)) << share << ", " << mj.what;
        }
}

// Eight similar blocks sharing a budget, coded in order with the block
// coder, the coder's size of block `misjudged` multiplied by `factor` (a
// block the model misjudges). Returns the bytes kept.
struct SimilarBlocks {
    std::vector<TestBlock> blocks;
    std::vector<ModelCurve> curves;
    SimilarBlocks() : curves(8) {
        BlockStats st;
        for (uint32_t i = 0; i < 8; ++i) {
            blocks.push_back(generated("similar", 64, 64, 4.0, 1.0, 500 + i));
            st.gather(blocks.back().c.data(), 64, 64, 64, 1.0f);
            ecw::modelCurve(st, 20.0f, curves[i]);
        }
    }
    double run(double budget, size_t misjudged, double factor, ecw::RateSummary &summary) const {
        RateController rc(1, budget);
        for (const ModelCurve &c : curves) rc.addPending(0, c);
        double kept = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            BlockChoice choice = rc.choose(0, curves[i]);
            int q = 0;
            size_t keptBytes = 0;
            while (choice.next(q)) {
                const double coded =
                    double(codedBytes(blocks[i], quantise(blocks[i], std::exp2(q / ecw::kQPerOctave))));
                const size_t bytes = size_t(std::lround(coded * (i == misjudged ? factor : 1.0)));
                if (choice.coded(bytes)) keptBytes = bytes;
            }
            kept += double(keptBytes);
        }
        summary = rc.summary();
        return kept;
    }
};

// One block the model misjudges badly must not waste the budget: the
// calibration learns the miss, and the blocks after it, which the model
// judges well, must get the bytes back (before the section factor stopped
// counting a learned miss twice, the first block at 3x left 2,600 of 4,000
// bytes unspent; blocks coded far below their prediction are now coded again,
// finer).
TEST(RateControl, AMisjudgedBlockDoesNotWasteTheBudget) {
    const SimilarBlocks set;
    struct Case {
        size_t misjudged;
        double factor;
    } cases[] = {{0, 3.0}, {0, 0.33}, {3, 3.0}, {7, 3.0}, {0, 6.0}};
    for (const Case &c : cases) {
        ecw::RateSummary s;
        const double kept = set.run(4000, c.misjudged, c.factor, s);
        std::printf("block %zu at x%.2f: kept %.0f of 4000, %llu codings\n", c.misjudged, c.factor, kept,
                    (unsigned long long)s.versions);
        EXPECT_GE(kept, 0.9 * 4000) << "block " << c.misjudged << " x" << c.factor;
        EXPECT_LE(kept, 1.02 * 4000) << "block " << c.misjudged << " x" << c.factor;
    }
}

// The model's size of a curve at index q, interpolated geometrically between
// its points as the controller does: a coder that agrees with the model.
double modelBytes(const ModelCurve &c, int q) {
    for (size_t i = 0; i + 1 < c.pts.size(); ++i) {
        const ModelCurve::Point &a = c.pts[i], &b = c.pts[i + 1];
        if ((q - a.q) * (q - b.q) > 0) continue;
        const double t = double(q - a.q) / double(b.q - a.q);
        return a.bits / 8 * std::pow(b.bits / a.bits, t);
    }
    return 0;
}

// The solve plans in whole slope bins. Where the bin below the threshold
// does not fit whole, the block coded next takes the part of its hull
// segment that fits, at an index between the segment's ends: otherwise the
// segment's bytes stay unspent when no later block is left to take them up
// (the last detailed block of a file; a sparse block's segments span several
// indices and much of the budget left). A block alone with a coder that
// agrees with the model, budgets inside its one long segment: more is spent
// than the segment's coarse end, and no more than the budget.
TEST(RateControl, TheLastBlockTakesThePartOfItsSegmentThatFits) {
    ModelCurve curve;
    curve.count = 4096;
    curve.energy = 4000;
    curve.pts = {{44, 8 * 400.0, 1000}, {36, 8 * 1400.0, 500}};
    for (const double budget : {600.0, 900.0, 1200.0}) {
        RateController rc(1, budget);
        rc.addPending(0, curve);
        BlockChoice choice = rc.choose(0, curve);
        int q = 0;
        size_t kept = 0;
        while (choice.next(q)) {
            const size_t bytes = size_t(std::lround(modelBytes(curve, q)));
            if (choice.coded(bytes)) kept = bytes;
        }
        std::printf("budget %.0f: kept %zu at q %d\n", budget, kept, choice.keptQ());
        EXPECT_GT(double(kept), 400 + 0.5 * (budget - 400)) << budget;
        EXPECT_LE(double(kept), budget) << budget;
    }
}

// The second codings of one block, alone in its budget: coded far above its
// prediction, it is coded again coarser and the smaller version kept; far
// below, again finer, and the larger version kept because it fits.
TEST(RateControl, ABlockFarFromItsPredictionIsCodedAgain) {
    const TestBlock b = generated("dense texture", 64, 64, 4.0, 1.0, 77);
    BlockStats st;
    st.gather(b.c.data(), 64, 64, 64, 1.0f);
    ModelCurve curve;
    ecw::modelCurve(st, 20.0f, curve);
    for (const double factor : {3.0, 0.3}) {
        RateController rc(1, 500);
        rc.addPending(0, curve);
        BlockChoice choice = rc.choose(0, curve);
        std::vector<int> qs;
        std::vector<size_t> sizes;
        int q = 0;
        size_t kept = 0;
        while (choice.next(q)) {
            const size_t bytes = size_t(
                std::lround(factor * double(codedBytes(b, quantise(b, std::exp2(q / ecw::kQPerOctave))))));
            qs.push_back(q);
            sizes.push_back(bytes);
            if (choice.coded(bytes)) kept = bytes;
        }
        std::printf("coder x%.1f: codings", factor);
        for (size_t i = 0; i < qs.size(); ++i) std::printf(" q %d %zu bytes;", qs[i], sizes[i]);
        std::printf(" kept %zu at q %d\n", kept, choice.keptQ());
        ASSERT_GE(qs.size(), 2u) << "x" << factor;
        ASSERT_TRUE(choice.kept());
        EXPECT_EQ(choice.attempt(), int(qs.size()));
        if (factor > 1) {
            EXPECT_GT(qs[1], qs[0]);
            EXPECT_LT(kept, sizes[0]);
        } else {
            EXPECT_LT(qs[1], qs[0]);
            EXPECT_GT(kept, sizes[0]);
        }
        EXPECT_LE(double(kept), 1.1 * 500) << "x" << factor;
        EXPECT_EQ(rc.summary().spent, double(kept));
    }
}

// Two sections of like blocks (the same statistics, so the calibration over
// bits per coefficient cannot tell them apart), the second coded at `factor`
// times the block coder's size: its section factor learns that from its
// first blocks, so the rest are predicted right and coded once, alike, and
// the budget is met. Without the section factor every block of the second
// section misses and is coded again.
TEST(RateControl, SectionFactorsLearnAMisjudgedSection) {
    std::vector<TestBlock> blocks;
    std::vector<ModelCurve> curves(24);
    BlockStats st;
    for (uint32_t i = 0; i < 24; ++i) {
        blocks.push_back(generated("like", 64, 64, 4.0, 1.0, 900 + i % 12));
        st.gather(blocks.back().c.data(), 64, 64, 64, 1.0f);
        ecw::modelCurve(st, 20.0f, curves[i]);
    }
    constexpr double kBudget = 15000;
    for (const bool alternate : {false, true})
    for (const double factor : {0.5, 2.0, 3.0}) {
        // The sections one after the other, or alternating (block i of the
        // order is in section sec(i)).
        auto sec = [&](uint32_t i) { return alternate ? i % 2 : i / 12; };
        RateController rc(2, kBudget);
        for (uint32_t i = 0; i < 24; ++i) rc.addPending(sec(i), curves[i]);
        double kept = 0;
        int minQ = 1000, maxQ = -1000;
        for (uint32_t i = 0; i < 24; ++i) {
            BlockChoice choice = rc.choose(sec(i), curves[i]);
            int q = 0;
            size_t keptBytes = 0;
            while (choice.next(q)) {
                const double coded =
                    double(codedBytes(blocks[i], quantise(blocks[i], std::exp2(q / ecw::kQPerOctave))));
                const size_t bytes = size_t(std::lround(coded * (sec(i) == 0 ? 1.0 : factor)));
                if (choice.coded(bytes)) keptBytes = bytes;
            }
            if (sec(i) == 1) {
                minQ = std::min(minQ, choice.keptQ());
                maxQ = std::max(maxQ, choice.keptQ());
            }
            kept += double(keptBytes);
        }
        const ecw::RateSummary &s = rc.summary();
        std::printf("%s, second section x%.1f: kept %.0f of %.0f, %llu codings of %llu blocks, its q %d to %d\n",
                    alternate ? "alternating" : "in order", factor, kept, kBudget, (unsigned long long)s.versions,
                    (unsigned long long)s.blocks, minQ, maxQ);
        EXPECT_LE(kept, 1.02 * kBudget) << "x" << factor;
        EXPECT_GE(kept, 0.97 * kBudget) << "x" << factor;
        EXPECT_LE(double(s.versions), 1.1 * double(s.blocks)) << "x" << factor;
        // Like blocks, like steps: the pending blocks of the section are
        // planned at its factor too, or the first ones take too little or
        // too much of the budget and the last ones the rest (measured: a
        // spread of 11 to 25 indices without, at most 6 with).
        EXPECT_LE(maxQ - minQ, 8) << (alternate ? "alternating" : "in order") << ", x" << factor;
    }
}

// A block the model would drop at the threshold, but whose smallest version
// would be worth keeping at half its estimated size, is coded at that version
// and judged on its actual size: kept when the coder makes it small enough
// (a coder at 0.3x the estimate), dropped when it comes out as estimated.
// The budget is set so that the threshold lies half an octave of slope above
// the block's first hull segment: its bytes there, and the steeper block's.
TEST(RateControl, ABlockTheModelWouldDropIsTriedAtItsSmallestVersion) {
    const TestBlock tried = generated("dense texture", 64, 64, 3.0, 1.0, 31);
    const TestBlock steep = generated("strong detail", 64, 64, 60.0, 1.0, 32);
    BlockStats st;
    ModelCurve triedCurve, steepCurve;
    st.gather(tried.c.data(), 64, 64, 64, 1.0f);
    ecw::modelCurve(st, 20.0f, triedCurve);
    st.gather(steep.c.data(), 64, 64, 64, 1.0f);
    ecw::modelCurve(st, 20.0f, steepCurve);
    ASSERT_FALSE(triedCurve.pts.empty());
    // The first point of its hull (the steepest from the dropped block), its
    // bytes and the slope of its segment in the controller's bins; the
    // steeper block's planned bytes half an octave above that.
    ModelCurve::Point first = triedCurve.pts.front();
    for (const ModelCurve::Point &p : triedCurve.pts)
        if ((triedCurve.energy - p.dist) / p.bits > (triedCurve.energy - first.dist) / first.bits) first = p;
    const double firstBytes = first.bits / 8;
    const double slope = (triedCurve.energy - first.dist) / firstBytes;
    const int bin = int(std::floor((std::log2(slope) - ecw::kMinLog2Slope) * ecw::kSlopeBinsPerOctave));
    RateController probe(1, 1e12);
    probe.addPending(0, steepCurve);
    const double steepBytes = probe.plannedBytes(bin + ecw::kSlopeBinsPerOctave / 2);
    for (const double factor : {0.3, 1.0}) {
        RateController rc(1, steepBytes + 0.5 * firstBytes);
        rc.addPending(0, triedCurve);
        rc.addPending(0, steepCurve);
        BlockChoice choice = rc.choose(0, triedCurve);
        int q = 0;
        std::vector<int> qs;
        size_t bytes = 0;
        while (choice.next(q)) {
            qs.push_back(q);
            bytes = size_t(std::lround(factor * firstBytes));
            choice.coded(bytes);
        }
        std::printf("coder x%.1f: %zu bytes (model %.0f), threshold %d, first segment's bin %d, %zu codings, %s\n",
                    factor, bytes, firstBytes, choice.threshold(), bin, qs.size(),
                    choice.kept() ? "kept" : "dropped");
        ASSERT_EQ(qs.size(), 1u) << "x" << factor;
        EXPECT_EQ(qs[0], first.q) << "x" << factor;
        EXPECT_GT(choice.threshold(), bin) << "the model must drop it";
        EXPECT_EQ(choice.kept(), factor < 1) << "x" << factor;
    }
}

// The data budget is the ratio's share of the samples less the header and
// index, never negative.
TEST(RateControl, DataBudgetLeavesRoomForHeaderAndIndex) {
    struct Case {
        uint64_t samples;
        double ratio, overhead, want;
    } cases[] = {
        {3000000, 20, 1000, 149000},
        {3000000, 1, 0, 3000000},
        {100, 50, 500, 0},  // the header and index alone pass the ratio
        {uint64_t(1) << 48, 10000, 1 << 20, double(uint64_t(1) << 48) / 10000 - (1 << 20)},
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(ecw::dataBudget(c.samples, c.ratio, uint64_t(c.overhead)), c.want) << c.samples;
}

// The calibration: the mean actual / estimated ratio of each bucket,
// interpolated between bucket centres, the nearest bucket with data
// elsewhere, 1 with none.
TEST(RateControl, CalibrationInterpolatesBetweenBuckets) {
    ecw::RateCalibration cal;
    EXPECT_EQ(cal.factor(0.5), 1.0);
    cal.add(0.5, 10, 1000);  // bucket of 2^-1 bits per coefficient, too few bytes to count yet
    EXPECT_EQ(cal.factor(0.5), 1.0);
    cal.add(0.5, 1000, 1500);
    const double low = 2500.0 / 1010;
    EXPECT_NEAR(cal.factor(std::exp2(-0.5)), low, 1e-12);  // the bucket's centre
    EXPECT_NEAR(cal.factor(1e-9), low, 1e-12);             // the nearest bucket with data
    EXPECT_NEAR(cal.factor(8.0), low, 1e-12);
    cal.add(2.0, 1000, 500);  // bucket of 2^1
    EXPECT_NEAR(cal.factor(std::exp2(1.5)), 0.5, 1e-12);
    // Between the centres 2^-0.5 and 2^1.5, bucket 2^0 (no data) takes the
    // nearer one below; halfway between it and bucket 2^1, half of each.
    EXPECT_NEAR(cal.factor(std::exp2(0.5)), low, 1e-12);
    EXPECT_NEAR(cal.factor(2.0), (low + 0.5) / 2, 1e-12);
    cal.add(0.5, 0, 1e9);  // no estimate: ignored
    EXPECT_NEAR(cal.factor(std::exp2(-0.5)), low, 1e-12);
}

}  // namespace
