#include "encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "block_coder.h"
#include "samples.h"
#include "common.h"
#include "dwt.h"
#include "file_io.h"
#include "format.h"
#include "weights.h"

namespace ecw {

namespace {

// ---- Rate control ----
//
// Every block is coded at several quantiser steps around a running estimate
// of the final rate-distortion slope (plus "drop the block"). Each version
// goes to the temporary file; its size and distortion go to a fixed-size
// record per block. The convex hull of each block's (size, distortion)
// points gives the slopes at which the block switches version; those are
// added to a histogram over log2(slope). After the last line one slope
// threshold that meets the byte budget is read off the histogram, and the
// final file is written from the versions it selects. Memory stays constant:
// the histogram has a fixed number of bins, the versions wait on disk.

constexpr int kMaxQDefault() { return kMaxQ; }
constexpr int kBinsPerOctave = 16;
constexpr int kMinLog2Slope = -40;
constexpr int kBins = 100 * kBinsPerOctave;  // slopes 2^-40 .. 2^60
constexpr int kWindowFirst = 6;  // candidates each side before any estimate
// Candidates each side once the estimate has matured (a quarter of the
// lines in and at least kMatureUpdates refreshes): +-3/2 octave around it.
// Before that, and in images too small to mature, the wide window.
constexpr int kWindow = 3;
constexpr uint32_t kMatureUpdates = 4;
constexpr int kQSpacing = 4;      // quantiser index step between candidates (1/2 octave)
// Sections coded late or holding few coefficients (the coarse levels and
// the low band) get a ladder over the whole step range instead: they are
// cheap, and no estimate from their own data exists when they are coded.
constexpr int kLadderSpacing = 4;  // half an octave
constexpr int kMaxCand = 1 + (kMaxQDefault() - (-64)) / kLadderSpacing + 1;  // -64: kFinestQ
// Quantiser rounding (encoder side: q = floor(|c| / step + rounding)) and
// reconstruction offset (written to the header: (|q| + offset) * step).
// Together they shrink the dead zone a little and put reconstructions below
// the middle of each interval, where the mass of the peaked coefficient
// distribution lies; measured on photographs at ratios 10 to 50.
constexpr float kQuantRounding = 0.3f;
constexpr float kReconOffset = 0.15f;
// Finest step the encoder tries: 2^-8 in weighted units, far below the
// rounding error of 8-bit output, and coarse enough that no quantised value
// of any band comes near the coder's range.
constexpr int kFinestQ = -64;

int slopeBin(double s) {
    if (!(s > 0)) return 0;
    if (std::isinf(s)) return kBins - 1;
    const double b = (std::log2(s) - kMinLog2Slope) * kBinsPerOctave;
    if (b < 0) return 0;
    if (b >= kBins - 1) return kBins - 1;
    return int(b);
}
double binSlope(int bin) { return std::exp2((bin + 0.5) / kBinsPerOctave + kMinLog2Slope); }

struct MetaCand {
    int32_t q;
    uint32_t length;
    uint64_t offset;  // in the temporary file
    uint32_t crc;
    uint32_t pad;
    double dist;
};
struct MetaRec {
    uint32_t count;
    uint32_t pad;
    MetaCand cand[kMaxCand];
};
constexpr uint64_t kMetaSize = sizeof(MetaRec);

struct HullPoint {
    uint32_t cand;
    double rate, dist;
    int bin;  // bin of the slope from the previous hull point
};

// Lower convex hull of a block's candidates, by increasing size. The first
// point is the smallest version; each next one is taken when the slope
// threshold is at or below its bin.
void buildHull(const MetaRec &m, std::vector<HullPoint> &hull) {
    hull.clear();
    uint32_t order[kMaxCand];
    for (uint32_t i = 0; i < m.count; ++i) order[i] = i;
    std::sort(order, order + m.count, [&](uint32_t a, uint32_t b) {
        if (m.cand[a].length != m.cand[b].length) return m.cand[a].length < m.cand[b].length;
        return m.cand[a].dist < m.cand[b].dist;
    });
    for (uint32_t k = 0; k < m.count; ++k) {
        const MetaCand &c = m.cand[order[k]];
        const double r = c.length, d = c.dist;
        if (!hull.empty() && d >= hull.back().dist) continue;
        if (!hull.empty() && r == hull.back().rate) continue;  // same size, worse: sorted
        while (hull.size() >= 2) {
            const HullPoint &a = hull[hull.size() - 2], &b = hull.back();
            const double s1 = (a.dist - b.dist) / (b.rate - a.rate);
            const double s2 = (b.dist - d) / (r - b.rate);
            if (s2 >= s1) hull.pop_back();
            else break;
        }
        hull.push_back({order[k], r, d, 0});
    }
    for (size_t i = 1; i < hull.size(); ++i) {
        const double s = (hull[i - 1].dist - hull[i].dist) / (hull[i].rate - hull[i - 1].rate);
        hull[i].bin = slopeBin(s);
    }
    // Bins must not increase along the hull (slopes decrease); rounding into
    // bins can only make neighbours equal.
    for (size_t i = 1; i < hull.size(); ++i) hull[i].bin = std::min(hull[i].bin, i > 1 ? hull[i - 1].bin : kBins);
}

size_t chooseOnHull(const std::vector<HullPoint> &hull, int threshold) {
    size_t k = 0;
    while (k + 1 < hull.size() && hull[k + 1].bin >= threshold) ++k;
    return k;
}

}  // namespace

class Compressor {
public:
    NCSEcwCompressClient *client = nullptr;
    std::string outName, tempName;
    File out, temp;
    bool outCreated = false, tempCreated = false, written = false;
    Header hdr;
    Geometry geo;
    bool lossless = false;
    uint64_t tempPos = 0;  // next free byte for candidate data
    std::vector<uint8_t> coded;
    std::vector<int32_t> qbuf;
    MetaRec meta{};
    std::vector<HullPoint> hull;

    // Rate control state.
    double dataBudget = 0;
    std::vector<double> hist;  // [section][bin]
    std::vector<double> base;  // smallest sizes per section
    std::vector<uint64_t> coeffsDone, coeffsTotal;
    std::vector<double> density;  // guessed relative bits per coefficient
    bool haveEstimate = false;
    bool mature = false;
    uint32_t estimateUpdates = 0;
    double slopeEstimate = 0;
    std::vector<double> qCorrection;  // per section

    // Per-band weights: 1 / base step (synthesis norm x colour norm).
    std::vector<float> steps;

    bool fail = false;
    // Set when blocks were coded since the last estimate. The estimate is
    // refreshed only once every component has taken the same lines, so one
    // component's cost is never extrapolated to the others.
    bool stripesSinceEstimate = false;
    std::vector<bool> smallSection;  // few coefficients: always the wide window

    ~Compressor() {
        out.close();
        temp.close();
    }

    uint32_t section(uint32_t level, int sb) const { return sb == LL ? 0 : geo.levels + 1 - level; }

    int centreQ(uint32_t sec) const {
        if (!haveEstimate) {
            // Before any data: a rough guess from the ratio; the wide first
            // window covers its error.
            const double r = std::max(1.0, double(hdr.targetRatio));
            return int(std::lround(8.0 * std::log2(r)));
        }
        // High-rate model: slope = 0.924 * step^2 (distortion per byte, step
        // in weighted units); index = 8 log2(step).
        return int(std::lround(4.0 * std::log2(slopeEstimate / 0.924) + qCorrection[sec]));
    }

    void updateEstimate() {
        const uint32_t nsec = geo.levels + 1;
        double share = 0, all = 0;
        for (uint32_t s = 0; s < nsec; ++s) {
            all += double(coeffsTotal[s]) * density[s];
            if (coeffsDone[s]) share += double(coeffsDone[s]) * density[s];
        }
        if (share <= 0 || all <= 0) return;
        const double target = dataBudget * share / all;
        // Suffix sums per section, scaled up to the whole section.
        double total = 0;
        for (uint32_t s = 0; s < nsec; ++s)
            if (coeffsDone[s]) total += base[s] * double(coeffsTotal[s]) / double(coeffsDone[s]);
        int t = kBins - 1;
        // Walk the threshold down while the extrapolated size fits.
        std::vector<double> scale(nsec, 0);
        for (uint32_t s = 0; s < nsec; ++s)
            if (coeffsDone[s]) scale[s] = double(coeffsTotal[s]) / double(coeffsDone[s]);
        for (; t >= 0; --t) {
            double add = 0;
            for (uint32_t s = 0; s < nsec; ++s) add += hist[size_t(s) * kBins + size_t(t)] * scale[s];
            if (total + add > target) break;
            total += add;
        }
        slopeEstimate = binSlope(t + 1 > kBins - 1 ? kBins - 1 : t + 1);
        haveEstimate = true;
    }

    bool writeTemp(const void *data, size_t size, uint64_t &offset) {
        offset = tempPos;
        if (size && !temp.writeAt(data, size, tempPos)) return false;
        tempPos += size;
        return true;
    }

    // Codes one block at its candidate steps (lossy) or exactly (lossless)
    // and records the versions.
    template <class T>
    bool codeBlock(const T *c, uint32_t rows, uint32_t cols, size_t stride, uint32_t comp, uint32_t level, int sb,
                   uint64_t id) {
        const uint32_t sec = section(level, sb);
        std::memset(&meta, 0, sizeof meta);
        qbuf.resize(size_t(rows) * cols);
        if constexpr (std::is_same_v<T, int32_t>) {
            for (uint32_t y = 0; y < rows; ++y)
                for (uint32_t x = 0; x < cols; ++x) qbuf[size_t(y) * cols + x] = c[y * stride + x];
            encodeBlock(qbuf.data(), rows, cols, cols, coded);
            MetaCand &m = meta.cand[0];
            m.q = 0;
            m.length = uint32_t(coded.size());
            m.crc = crc32(0, coded.data(), coded.size());
            m.dist = 0;
            if (!writeTemp(coded.data(), coded.size(), m.offset)) return false;
            meta.count = 1;
        } else {
            const float bstep = hdr.step(comp, level, sb);
            const double w = 1.0 / bstep, w2 = w * w;
            double energy = 0;
            float peak = 0;
            for (uint32_t y = 0; y < rows; ++y) {
                float e = 0;
                for (uint32_t x = 0; x < cols; ++x) {
                    const float v = c[y * stride + x];
                    e += v * v;
                    peak = std::max(peak, std::fabs(v));
                }
                energy += e;
            }
            meta.cand[0] = MetaCand{kMinQ - 1, 0, 0, 0, 0, energy * w2};  // dropped block
            meta.count = 1;
            const bool ladder = smallSection[sec];
            const int win = mature ? kWindow : kWindowFirst;
            // The whole window stays inside the usable range, so every block
            // always has its full set of distinct versions.
            const int qRaw = centreQ(sec);
            const int qc = std::clamp(qRaw, kFinestQ + win * kQSpacing, kMaxQ - win * kQSpacing);
            const int first = ladder ? kFinestQ : qc - win * kQSpacing;
            const int last = ladder ? kMaxQ : qc + win * kQSpacing;
            const int spacing = ladder ? kLadderSpacing : kQSpacing;
            for (int q = first; q <= last; q += spacing) {
                bool dup = false;
                for (uint32_t i = 1; i < meta.count; ++i) dup |= meta.cand[i].q == q;
                if (dup) continue;
                const float step = bstep * std::exp2(float(q) / 8.0f);
                const float inv = 1.0f / step;
                // Quantised values must stay far inside the coder's range.
                const bool tooFine = peak * inv + kQuantRounding >= float(1 << 24);
                if (tooFine) continue;
                double dist = 0;
                int32_t anyBits = 0;
                for (uint32_t y = 0; y < rows; ++y) {
                    const T *src = c + y * stride;
                    int32_t *dst = qbuf.data() + size_t(y) * cols;
                    float e = 0;
                    for (uint32_t x = 0; x < cols; ++x) {
                        const float v = src[x];
                        const float a = std::fabs(v);
                        const int32_t qi = int32_t(a * inv + kQuantRounding);
                        const float rec = qi ? (float(qi) + kReconOffset) * step : 0.0f;
                        const float err = a - rec;
                        e += err * err;
                        anyBits |= qi;
                        dst[x] = v < 0 ? -qi : qi;
                    }
                    dist += e;
                }
                const bool any = anyBits != 0;
                if (tooFine) continue;
                if (!any) break;  // all zero, and so is every coarser step
                encodeBlock(qbuf.data(), rows, cols, cols, coded);
                MetaCand &mc = meta.cand[meta.count];
                mc.q = q;
                mc.length = uint32_t(coded.size());
                mc.crc = crc32(0, coded.data(), coded.size());
                mc.dist = dist * w2;
                if (!writeTemp(coded.data(), coded.size(), mc.offset)) return false;
                ++meta.count;
            }
            buildHull(meta, hull);
            base[sec] += hull[0].rate;
            for (size_t i = 1; i < hull.size(); ++i)
                hist[size_t(sec) * kBins + size_t(hull[i].bin)] += hull[i].rate - hull[i - 1].rate;
            if (haveEstimate && !ladder && hull.size() > 1 && qc == qRaw) {
                // Nudge the window centre towards what this block would pick.
                const size_t k = chooseOnHull(hull, slopeBin(slopeEstimate));
                if (k > 0) {
                    const int picked = meta.cand[hull[k].cand].q;
                    qCorrection[sec] += 0.25 * double(picked - qc);
                    qCorrection[sec] = std::clamp(qCorrection[sec], -48.0, 48.0);
                }
            }
        }
        coeffsDone[sec] += uint64_t(rows) * cols;
        return temp.writeAt(&meta, sizeof meta, id * kMetaSize);
    }

    bool finishFile();
};

namespace {

// One component's forward transform: rows in, blocks out.
template <class K>
class ComponentCoder {
public:
    using T = typename K::T;
    bool init(Compressor *c, uint32_t comp) {
        c_ = c;
        comp_ = comp;
        const Geometry &g = c->geo;
        levels_.resize(g.levels);
        for (uint32_t k = 1; k <= g.levels; ++k) {
            Level &lv = levels_[k - 1];
            lv.width = g.llW[k - 1];
            lv.lowWidth = g.llW[k];
            lv.v.init(lv.width, g.llH[k - 1]);
            for (int sb = HL; sb <= HH; ++sb) initBand(bands_[k][sb], k, sb);
        }
        initBand(bands_[g.levels][LL], g.levels, LL);
        return true;
    }
    bool pushImageRow(const T *row) {
        if (c_->geo.levels == 0) return pushBand(bands_[0][LL], row);
        return pushLevelRow(1, row);
    }
    bool finish() {
        for (uint32_t k = 1; k <= c_->geo.levels; ++k) {
            levels_[k - 1].v.finish();
            if (!drain(k)) return false;
        }
        return true;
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
        b.g = c_->geo.band[level][sb];
        b.buf.assign(size_t(b.g.width) * std::min(kBlockHeight, b.g.height), T(0));
        b.rowsIn = 0;
    }
    bool pushLevelRow(uint32_t k, const T *in) {
        Level &lv = levels_[k - 1];
        forwardRow<K>(in, lv.v.slot(), lv.width);  // straight into the lifting ring
        lv.v.commit();
        return drain(k);
    }
    bool drain(uint32_t k) {
        Level &lv = levels_[k - 1];
        uint32_t idx;
        const T *p;
        while (lv.v.take(idx, p)) {
            if ((idx & 1) == 0) {
                if (k < c_->geo.levels) {
                    if (!pushLevelRow(k + 1, p)) return false;
                } else if (!pushBand(bands_[k][LL], p)) {
                    return false;
                }
                if (!pushBand(bands_[k][HL], p + lv.lowWidth)) return false;
            } else {
                if (!pushBand(bands_[k][LH], p)) return false;
                if (!pushBand(bands_[k][HH], p + lv.lowWidth)) return false;
            }
        }
        return true;
    }
    bool pushBand(Band &b, const T *row) {
        if (b.g.width == 0 || b.g.height == 0) return true;
        if (b.rowsIn >= b.g.height) return false;  // cannot happen: geometry mismatch
        const uint32_t r = b.rowsIn % kBlockHeight;
        std::copy(row, row + b.g.width, b.buf.begin() + std::ptrdiff_t(size_t(r) * b.g.width));
        ++b.rowsIn;
        if (r + 1 == kBlockHeight || b.rowsIn == b.g.height) {
            const uint32_t stripe = (b.rowsIn - 1) / kBlockHeight;
            const uint32_t rows = r + 1;
            for (uint32_t bx = 0; bx < b.g.blocksX; ++bx) {
                const uint32_t x0 = bx * kBlockWidth;
                const uint32_t cols = std::min(kBlockWidth, b.g.width - x0);
                const uint64_t id = c_->geo.blockId(comp_, b.level, b.sb, stripe, bx);
                if (!c_->codeBlock<T>(b.buf.data() + x0, rows, cols, b.g.width, comp_, b.level, b.sb, id))
                    return false;
            }
            c_->stripesSinceEstimate = true;
        }
        return true;
    }

    Compressor *c_ = nullptr;
    uint32_t comp_ = 0;
    std::vector<Level> levels_;
    std::array<std::array<Band, 4>, kMaxLevels + 1> bands_{};
};

// Colour norms: how much a unit error in each decorrelated component grows
// in R, G, B together (columns of the inverse colour transform).
constexpr double kIctNorm[3] = {1.7320508075688772, 3.2582464396, 2.4682636694};

bool validClient(const NCSEcwCompressClient *c) {
    if (!c->ReadCallback) return false;
    if (c->Width == 0 || c->Height == 0 || c->Width > kMaxDimension || c->Height > kMaxDimension) return false;
    if (!(c->TargetCompression >= 1.0f && c->TargetCompression <= kMaxTargetRatio)) return false;
    switch (c->CompressFormat) {
    case NCS_FORMAT_GREY:
        return c->InputBands == 1;
    case NCS_FORMAT_RGB:
        return c->InputBands == 3;
    case NCS_FORMAT_MULTIBAND:
        return c->InputBands >= 1 && c->InputBands <= kMaxBands;
    default:
        return false;
    }
}

}  // namespace

Compressor *openCompressor(NCSEcwCompressClient *client) {
    if (!client || !validClient(client)) return nullptr;
    const size_t nameLen = strnlen(client->OutputFileName, NCS_MAX_PATH);
    if (nameLen == 0 || nameLen >= NCS_MAX_PATH) return nullptr;
    auto c = std::make_unique<Compressor>();
    c->client = client;
    c->outName.assign(client->OutputFileName, nameLen);
    c->lossless = client->TargetCompression <= 1.0f;
    Header &h = c->hdr;
    h.width = client->Width;
    h.height = client->Height;
    h.bands = client->InputBands;
    h.format = uint8_t(client->CompressFormat);
    h.wavelet = c->lossless ? Wavelet::LeGall53 : Wavelet::Cdf97;
    h.colour = client->CompressFormat == NCS_FORMAT_RGB ? (c->lossless ? Colour::Rct : Colour::Ict) : Colour::None;
    h.levels = uint8_t(chooseLevels(h.width, h.height));
    h.targetRatio = client->TargetCompression;
    h.reconOffset = c->lossless ? 0.0f : kReconOffset;
    if (!c->geo.init(h.width, h.height, h.bands, h.levels)) return nullptr;
    h.blockCount = c->geo.blockCount;
    h.indexOffset = h.headerSize();
    h.indexSize = c->geo.indexBytes();
    h.dataOffset = h.indexOffset + h.indexSize;
    const uint32_t slots = 3u * h.levels + 1u;
    h.steps.assign(size_t(h.bands) * slots, 1.0f);
    if (!c->lossless) {
        for (uint32_t b = 0; b < h.bands; ++b) {
            const double cw = h.colour == Colour::Ict ? kIctNorm[b] : 1.0;
            for (uint32_t k = 1; k <= h.levels; ++k)
                for (int sb = HL; sb <= HH; ++sb)
                    h.steps[b * slots + Header::stepSlot(h.levels, k, sb)] =
                        float(1.0 / (synthesisNorm(k, sb) * cw));
            const double llNorm = h.levels ? synthesisNorm(h.levels, LL) : 1.0;
            h.steps[b * slots + Header::stepSlot(h.levels, h.levels, LL)] = float(1.0 / (llNorm * cw));
        }
    }
    const uint32_t nsec = h.levels + 1;
    c->hist.assign(size_t(nsec) * kBins, 0.0);
    c->base.assign(nsec, 0.0);
    c->coeffsDone.assign(nsec, 0);
    c->coeffsTotal.assign(nsec, 0);
    c->qCorrection.assign(nsec, 0.0);
    c->density.assign(nsec, 1.0);
    for (uint32_t s = 0; s < nsec; ++s) {
        const uint32_t k = s == 0 ? h.levels : h.levels + 1 - s;
        // Coarser bands carry more bits per coefficient; only the running
        // estimate uses this guess.
        c->density[s] = s == 0 ? 12.0 : std::min(10.0, std::exp2(double(k) - 1.0) * 1.3);
        for (int sb = (s == 0 ? LL : HL); sb <= (s == 0 ? LL : HH); ++sb)
            c->coeffsTotal[s] += c->geo.coefficientCount(k, sb) * h.bands;
    }
    uint64_t allCoeffs = 0;
    for (uint64_t n : c->coeffsTotal) allCoeffs += n;
    c->smallSection.assign(nsec, false);
    for (uint32_t s = 0; s < nsec; ++s) {
        const uint32_t k = s == 0 ? h.levels : h.levels + 1 - s;
        uint32_t stripes = 0;
        for (int sb = (s == 0 ? LL : HL); sb <= (s == 0 ? LL : HH); ++sb)
            stripes = std::max(stripes, c->geo.band[k][sb].stripes);
        c->smallSection[s] = c->coeffsTotal[s] * 64 <= allCoeffs || stripes <= 2;
    }
    const double target = double(h.width) * h.height * h.bands / double(client->TargetCompression);
    c->dataBudget = std::max(0.0, target - double(h.dataOffset));

    if (!c->out.createExclusive(c->outName)) return nullptr;
    c->outCreated = true;
    for (int i = 0; i < 100 && !c->tempCreated; ++i) {
        c->tempName = c->outName + ".tmp" + std::to_string(i);
        c->tempCreated = c->temp.createExclusive(c->tempName);
    }
    if (!c->tempCreated) {
        c->out.close();
        File::remove(c->outName);
        c->outCreated = false;
        return nullptr;
    }
    c->tempPos = c->geo.blockCount * kMetaSize;
    return c.release();
}

template <class K>
static bool runPipes(Compressor &c, std::vector<ComponentCoder<K>> &pipes) {
    using T = typename K::T;
    NCSEcwCompressClient *cl = c.client;
    const uint32_t w = c.hdr.width, nb = c.hdr.bands;
    pipes.resize(nb);
    for (uint32_t b = 0; b < nb; ++b)
        if (!pipes[b].init(&c, b)) return false;
    std::vector<std::vector<float>> in(nb, std::vector<float>(w, 0.0f));
    std::vector<float *> ptrs(nb);
    for (uint32_t b = 0; b < nb; ++b) ptrs[b] = in[b].data();
    std::vector<std::vector<T>> comp(nb, std::vector<T>(w, T(0)));
    for (uint32_t y = 0; y < c.hdr.height; ++y) {
        if (cl->CancelCallback && cl->CancelCallback(cl)) return false;
        for (uint32_t b = 0; b < nb; ++b) {
            std::fill(in[b].begin(), in[b].end(), 0.0f);
            ptrs[b] = in[b].data();
        }
        if (!cl->ReadCallback(cl, y, ptrs.data())) return false;
        // Samples are 8-bit: rounded, clamped, NaN taken as 0, centred on 0
        // (colour.h), and colour transformed in the same pass.
        if constexpr (std::is_same_v<T, float>) {
            if (c.hdr.colour == Colour::Ict) {
                forwardIct(in[0].data(), in[1].data(), in[2].data(), comp[0].data(), comp[1].data(),
                           comp[2].data(), w);
            } else {
                for (uint32_t b = 0; b < nb; ++b) centredSamples(in[b].data(), comp[b].data(), w);
            }
        } else {
            if (c.hdr.colour == Colour::Rct) {
                forwardRct(in[0].data(), in[1].data(), in[2].data(), comp[0].data(), comp[1].data(),
                           comp[2].data(), w);
            } else {
                for (uint32_t b = 0; b < nb; ++b) centredSamples(in[b].data(), comp[b].data(), w);
            }
        }
        for (uint32_t b = 0; b < nb; ++b)
            if (!pipes[b].pushImageRow(comp[b].data())) return false;
        if (c.stripesSinceEstimate) {
            c.updateEstimate();
            c.stripesSinceEstimate = false;
            ++c.estimateUpdates;
            c.mature = c.estimateUpdates >= kMatureUpdates && uint64_t(y + 1) * 4 >= c.hdr.height;
        }
        if (cl->StatusCallback) cl->StatusCallback(cl, y + 1);
    }
    for (uint32_t b = 0; b < nb; ++b)
        if (!pipes[b].finish()) return false;
    return true;
}

bool runCompressor(Compressor &c) {
    if (c.fail || c.written || !c.outCreated) return false;
    bool ok;
    if (c.lossless) {
        std::vector<ComponentCoder<LeGall53>> pipes;
        ok = runPipes(c, pipes);
    } else {
        std::vector<ComponentCoder<Cdf97>> pipes;
        ok = runPipes(c, pipes);
    }
    ok = ok && c.finishFile();
    if (!ok) c.fail = true;
    else c.written = true;
    return ok;
}

bool Compressor::finishFile() {
    // Pick the slope threshold: the lowest one whose total fits the budget.
    // What is left of the budget then goes, block by block in index order,
    // to the next versions whose slopes fall just below the threshold.
    int threshold = kBins;  // nothing beyond the smallest versions
    double spare = 0;
    if (!lossless) {
        double total = 0;
        for (double b : base) total += b;
        const uint32_t nsec = geo.levels + 1;
        for (int t = kBins - 1; t >= 0; --t) {
            double add = 0;
            for (uint32_t s = 0; s < nsec; ++s) add += hist[size_t(s) * kBins + size_t(t)];
            if (total + add > dataBudget) break;
            total += add;
            threshold = t;
        }
        spare = dataBudget - total;
    }
    // Write index and data from the chosen versions, in block order.
    FileWriter index(out, hdr.indexOffset, 64u << 10);
    FileWriter data(out, hdr.dataOffset);
    std::vector<uint8_t> group;
    std::vector<uint8_t> blockData;
    uint64_t dataRel = 0;
    for (uint64_t id = 0; id < geo.blockCount; ++id) {
        if (id % kGroupEntries == 0) {
            group.assign(8, 0);
            put64(group.data(), dataRel);
        }
        MetaRec m;
        if (!temp.readAt(&m, sizeof m, id * kMetaSize)) return false;
        if (m.count == 0 || m.count > uint32_t(kMaxCand)) return false;
        uint32_t pick = 0;
        if (!lossless) {
            buildHull(m, hull);
            size_t k = chooseOnHull(hull, threshold);
            while (k + 1 < hull.size() && hull[k + 1].bin == threshold - 1 &&
                   hull[k + 1].rate - hull[k].rate <= spare) {
                spare -= hull[k + 1].rate - hull[k].rate;
                ++k;
            }
            pick = hull[k].cand;
        }
        const MetaCand &mc = m.cand[pick];
        uint8_t e[12];
        put32(e, mc.length);
        put32(e + 4, mc.crc);
        put16(e + 8, uint16_t(int16_t(mc.length ? mc.q : 0)));
        put16(e + 10, 0);
        group.insert(group.end(), e, e + 12);
        if (mc.length) {
            blockData.resize(mc.length);
            if (!temp.readAt(blockData.data(), mc.length, mc.offset)) return false;
            if (!data.write(blockData.data(), mc.length)) return false;
            dataRel += mc.length;
        }
        if (id % kGroupEntries == kGroupEntries - 1 || id + 1 == geo.blockCount) {
            uint8_t crc[4];
            put32(crc, crc32(0, group.data(), group.size()));
            group.insert(group.end(), crc, crc + 4);
            if (!index.write(group.data(), group.size())) return false;
        }
    }
    if (!index.flush() || !data.flush()) return false;
    if (index.position() != hdr.dataOffset) return false;
    hdr.dataSize = dataRel;
    hdr.fileSize = hdr.dataOffset + dataRel;
    const std::vector<uint8_t> hb = hdr.serialise();
    if (!out.writeAt(hb.data(), hb.size(), 0)) return false;
    return out.close();
}

bool closeCompressor(Compressor &c) {
    const bool ok = c.written && !c.fail;
    if (!c.out.close() && ok) c.fail = true;
    c.temp.close();
    if (c.tempCreated) {
        File::remove(c.tempName);
        c.tempCreated = false;
    }
    if (c.outCreated && !(c.written && !c.fail)) {
        File::remove(c.outName);
    }
    c.outCreated = false;
    return c.written && !c.fail;
}

void destroyCompressor(Compressor *c) {
    if (!c) return;
    closeCompressor(*c);
    delete c;
}

}  // namespace ecw
