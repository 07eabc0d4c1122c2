// The block coder's laboratory (not a test, not shipped): reads the blocks
// of encoded files, decodes each with the coder its file names, and reports
// the bits candidate context models would spend on the same quantised
// values, by subband kind, beside the bytes the file holds.
//
//   coder_lab [--emit] [--train FILE.ecw... --] FILE.ecw...
//
// Each candidate is a set of options of a cost model that follows the
// coder's pass (runs, zero flags, signs, magnitudes) and sums -log2 p of
// every decision instead of coding it; the "v2" candidate is the first
// coder's model and lands within a fraction of a percent of the bytes that
// coder stored (its termination bytes): that checks the model. "v4 real" is
// the contextual coder itself (bytes, not estimates, each block's round
// trip checked); "shipped+top" is its model without the trained states,
// "s+top+shipped" with the coder's own table, "s+top+train6" with states
// trained on the --train files (the first bits
// of every context, by kind of block): train on some images and measure on
// others. --emit prints the trained states as the coder's table
// (format/block_coder_states.h) instead. Every figure is the change against
// the stored bytes, per ratio and kind of block (L1, L2, L3+ detail levels,
// LL), for files of the first coder; a share table of the first
// candidate's bits by kind of decision follows.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dec/file.h"
#include "format/block_coder.h"
#include "format/block_coder_states.h"
#include "format/block_rows.h"

namespace {

using ecw::Subband;

struct Opt {
    const char *name;
    int est;        // 0: shift 5 from 1/2; 1: counted warm-up to shift `slow`; 2: two rates (4 and `slow`) averaged
    int slow;       // the slow shift
    int zeroCtx;    // 0: 10 classes of 2(W+N)+NW+NE; 1: W, N apart, rest NW+NE; 2: 1 plus NN, WW; 3: the class of
                    // the sum with NN and WW, an outer-ring flag; 6: 1 plus NN
    bool runCtx;    // group/quad flags know whether the last run on the row was live and the row two up
    int gtCtx;      // gt1/gt2: 1 the class plus the count of neighbours above 1; 2 the zero flag's context
    bool llPred;    // the LL band coded as the residual of a median predictor
    int egCtx;      // prefix sets (6) by the log of the uncapped neighbour magnitudes (2: of W and N only)
    bool topBit = false;  // the remainder's first raw bit with a context per prefix length
    int trained = 0;      // > 0: initial states from the training files' first bits, at this count
    bool trainEg = true;  // the Exp-Golomb contexts trained too
    int signCtx = 0;      // 1: the sign's context also takes NE's sign (27); 2: NW's and NE's (81)
    int llMode = 1;       // the low band's predictor: 1 median; 2-5 blends with NE
};

double gPart[6];  // the current candidate's bits by kind of decision
// -log2(p / 2^15) for p in 1..32767, tabulated.
double kCost[32769];

struct Prob {
    uint16_t p = 16384, q = 16384;  // probability of a 0: fast and slow
    uint16_t n = 0;
};

struct Est {
    int mode, slow;
    Prob *base = nullptr;          // the block's models, as an array
    double (*stat)[2] = nullptr;   // training: counts of the first bits of each context
    double bits = 0;
    double part[6] = {};  // runs, zero flags, signs, gt1/gt2, prefix, raw
    int cat = 0;
    inline void bit(Prob &c, uint32_t b) {
        const double before = bits;
        if (stat && c.n < 16) stat[&c - base][b] += 1;
        uint32_t p;
        if (mode == 0) {
            p = c.p;
        } else if (mode == 1) {
            p = c.q;
        } else {
            p = (uint32_t(c.p) + c.q + 1) >> 1;
        }
        if (p < 1) p = 1;
        if (p > 32767) p = 32767;
        bits += b ? kCost[32768 - p] : kCost[p];
        auto upd = [b](uint16_t &v, int s) {
            if (b)
                v = uint16_t(v - (v >> s));
            else
                v = uint16_t(v + ((32768u - v) >> s));
        };
        if (mode == 0) {
            upd(c.p, 5);
        } else {
            int s = 31 - __builtin_clz(uint32_t(c.n) + 2);
            upd(c.q, s < slow ? s : slow);
            if (mode == 2) upd(c.p, s < 4 ? s : 4);
            if (c.n < 1000) ++c.n;
        }
        part[cat] += bits - before;
    }
    void raw(int k) {
        bits += k;
        part[5] += k;
    }
};

inline uint32_t mag7(int32_t v) {
    uint32_t a = uint32_t(v < 0 ? -int64_t(v) : v);
    return a > 7 ? 7 : a;
}
inline int sgn3(int32_t v) { return v < 0 ? 0 : (v == 0 ? 1 : 2); }

struct Models {
    Prob group[8], groupPos[15], run[8], runPos[3], zero[256], gt1[256], gt2[256], sign[81], eg[3][31], egu[6][31], top[9][31];
};

// Bits of one block of values under options o (the values as coded: the
// LL residual already taken when o.llPred).
constexpr int kKinds = 12;  // subband x level class (1, 2, 3 and more)
constexpr size_t kNumProbs = sizeof(Models) / sizeof(Prob);
double gStat[kKinds][kNumProbs][2];
Prob gInit[kKinds][kNumProbs];
bool gTraining = false;

// The harness's context of each of the coder's trained contexts of kind k,
// in the coder's order: group 6, groupPos 15, run 6, runPos 3, zero 45
// (15 min(|W|, 2) + 5 min(|N|, 2) + rest; the model here puts N first in HL
// bands), gt1 10, gt2 10, sign 9.
std::vector<size_t> trainedIndex(int k) {
    static Models probe;
    const Prob *b = reinterpret_cast<const Prob *>(&probe);
    auto at = [&](const Prob &c) { return size_t(&c - b); };
    std::vector<size_t> idx;
    for (int i = 0; i < 6; ++i) idx.push_back(at(probe.group[i]));
    for (int i = 0; i < 15; ++i) idx.push_back(at(probe.groupPos[i]));
    for (int i = 0; i < 6; ++i) idx.push_back(at(probe.run[i]));
    for (int i = 0; i < 3; ++i) idx.push_back(at(probe.runPos[i]));
    for (int wq = 0; wq < 3; ++wq)
        for (int nq = 0; nq < 3; ++nq)
            for (int rq = 0; rq < 5; ++rq) {
                const bool hl = k / 3 == ecw::HL;
                idx.push_back(at(probe.zero[((hl ? nq : wq) * 3 + (hl ? wq : nq)) * 5 + rq]));
            }
    for (int i = 0; i < 10; ++i) idx.push_back(at(probe.gt1[i]));
    for (int i = 0; i < 10; ++i) idx.push_back(at(probe.gt2[i]));
    for (int i = 0; i < 9; ++i) idx.push_back(at(probe.sign[i]));
    return idx;
}

double cost(const Opt &o, const int32_t *q, uint32_t rows, uint32_t cols, int sb, int kind) {
    Est e{o.est, o.slow};
    Models m;
    e.base = reinterpret_cast<Prob *>(&m);
    if (o.trained < 0) {
        // The coder's own table (format/block_coder_states.h).
        static std::vector<size_t> idx[kKinds];
        if (idx[kind].empty()) idx[kind] = trainedIndex(kind);
        for (int i = 0; i < ecw::kTrainedContexts; ++i)
            if (uint16_t v = ecw::kInitialStates[kind][i]) {
                e.base[idx[kind][size_t(i)]].p = e.base[idx[kind][size_t(i)]].q = v;
                e.base[idx[kind][size_t(i)]].n = 6;
            }
    } else if (o.trained) {
        // Contexts the training saw at least kMinSeen times start from its
        // probability at count o.trained; the others as untrained.
        constexpr double kMinSeen = 20;
        const size_t upto = o.trainEg ? kNumProbs : offsetof(Models, eg) / sizeof(Prob);
        for (size_t i = 0; i < upto; ++i)
            if (gStat[kind][i][0] + gStat[kind][i][1] >= kMinSeen) {
                e.base[i] = gInit[kind][i];
                e.base[i].n = uint16_t(o.trained);
            }
    }
    if (gTraining) e.stat = gStat[kind];
    auto at = [&](int y, int x) -> int32_t {
        if (y < 0 || x < 0 || x >= int(cols)) return 0;
        return q[size_t(y) * cols + x];
    };
    auto egClass = [](int c) { return c < 4 ? 0 : (c < 7 ? 1 : 2); };
    for (uint32_t y = 0; y < rows; ++y) {
        uint32_t x = 0;
        int lastLive = 0;
        while (x < cols) {
            const int iy = int(y), ix = int(x);
            bool known = false;
            auto quietAbove = [&](uint32_t n) {
                for (int k = -1; k <= int(n); ++k)
                    if (at(iy - 1, ix + k)) return false;
                return true;
            };
            auto quietTwoUp = [&](uint32_t n) {
                for (int k = -1; k <= int(n); ++k)
                    if (at(iy - 2, ix + k)) return false;
                return true;
            };
            if (at(iy, ix - 1) == 0 && x + 4 <= cols && quietAbove(4)) {
                if (x + 16 <= cols && quietAbove(16)) {
                    uint32_t first = 16;
                    for (uint32_t k = 0; k < 16; ++k)
                        if (q[size_t(y) * cols + x + k]) {
                            first = k;
                            break;
                        }
                    int ctx = x == 0 ? 0 : 1;
                    if (o.runCtx) ctx = (x == 0 ? 0 : 1 + lastLive) + 3 * (quietTwoUp(16) ? 0 : 1);
                    e.cat = 0;
                    e.bit(m.group[ctx], first < 16);
                    if (first == 16) {
                        x += 16;
                        lastLive = 0;
                        continue;
                    }
                    uint32_t node = 1;
                    for (int i = 3; i >= 0; --i) {
                        const uint32_t b = (first >> i) & 1;
                        e.bit(m.groupPos[node - 1], b);
                        node = 2 * node + b;
                    }
                    x += first;
                    known = true;
                } else {
                    uint32_t first = 4;
                    for (uint32_t k = 0; k < 4; ++k)
                        if (q[size_t(y) * cols + x + k]) {
                            first = k;
                            break;
                        }
                    int ctx = x == 0 ? 0 : 1;
                    if (o.runCtx) ctx = (x == 0 ? 0 : 1 + lastLive) + 3 * (quietTwoUp(4) ? 0 : 1);
                    e.cat = 0;
                    e.bit(m.run[ctx], first < 4);
                    if (first == 4) {
                        x += 4;
                        lastLive = 0;
                        continue;
                    }
                    e.bit(m.runPos[0], first >= 2);
                    e.bit(m.runPos[1 + (first >= 2)], first & 1);
                    x += first;
                    known = true;
                }
                lastLive = 1;
            }
            const int jx = int(x);
            const int32_t v = q[size_t(y) * cols + x];
            const uint32_t W = mag7(at(iy, jx - 1)), N = mag7(at(iy - 1, jx)), NW = mag7(at(iy - 1, jx - 1)),
                           NE = mag7(at(iy - 1, jx + 1));
            const int c = ecw::kClassOf[2 * (W + N) + NW + NE];
            int zc = c;
            if (o.zeroCtx == 3) {
                const uint32_t wsum = 2 * (W + N) + NW + NE + mag7(at(iy - 2, jx)) + mag7(at(iy, jx - 2));
                zc = wsum < 64 ? ecw::kClassOf[wsum] : 9;
                if (wsum >= 2 && 2 * (W + N) + NW + NE < 2) zc = 10 + zc;  // only the outer ring is live
            }
            if (o.zeroCtx == 1 || o.zeroCtx == 2 || o.zeroCtx == 4 || o.zeroCtx == 5 || o.zeroCtx == 6) {
                uint32_t a = W, b = N;
                if (sb == ecw::HL) std::swap(a, b);  // the stronger neighbour along the band's grain first
                uint32_t rest = NW + NE;
                if (o.zeroCtx == 6) rest += mag7(at(iy - 2, jx));
                if (o.zeroCtx == 2 || o.zeroCtx == 5) rest += mag7(at(iy - 2, jx)) + mag7(at(iy, jx - 2));
                const uint32_t rq = rest == 0 ? 0 : (rest <= 1 ? 1 : (rest <= 3 ? 2 : (rest <= 6 ? 3 : 4)));
                const uint32_t cap = o.zeroCtx == 5 ? 3 : 2;
                const uint32_t aq = a > cap ? cap : a, bq = b > cap ? cap : b;
                zc = int((aq * (cap + 1) + bq) * 5 + rq);  // 45 (80)
                if (o.zeroCtx == 4 && aq == 0 && bq == 0 && rq == 0)
                    zc = 45 + (mag7(at(iy - 2, jx)) + mag7(at(iy, jx - 2)) > 0);  // the outer ring
            }
            if (!known) {
                e.cat = 1;
                e.bit(m.zero[zc], v != 0);
                if (v == 0) {
                    ++x;
                    continue;
                }
            }
            int s = 3 * sgn3(at(iy, jx - 1)) + sgn3(at(iy - 1, jx));
            if (o.signCtx >= 1) s += 9 * sgn3(at(iy - 1, jx + 1));
            if (o.signCtx >= 2) s += 27 * sgn3(at(iy - 1, jx - 1));
            e.cat = 2;
            e.bit(m.sign[s], v < 0);
            const uint32_t a = uint32_t(v < 0 ? -int64_t(v) : v);
            int gc = c;
            if (o.gtCtx == 2) {
                gc = zc;
            } else if (o.gtCtx) {
                const int big = (W > 1) + (N > 1) + (NW > 1) + (NE > 1);
                gc = 10 * (big > 2 ? 2 : big) + c;
            }
            e.cat = 3;
            e.bit(m.gt1[gc], a > 1);
            if (a > 1) {
                e.bit(m.gt2[gc], a > 2);
                if (a > 2) {
                    const uint32_t r = a - 2;
                    const int k = 31 - __builtin_clz(r);
                    Prob *eg = m.eg[egClass(c)];
                    if (o.egCtx) {
                        auto um = [&](int yy, int xx) { return uint32_t(std::abs(int64_t(at(yy, xx)))); };
                        const uint32_t u = o.egCtx == 2 ? 3 * (um(iy, jx - 1) + um(iy - 1, jx))
                                                        : 2 * (um(iy, jx - 1) + um(iy - 1, jx)) + um(iy - 1, jx - 1) +
                                                              um(iy - 1, jx + 1);
                        const int l = u < 12 ? 0 : 31 - __builtin_clz(u / 6);  // u / 6 ~ the mean magnitude
                        eg = m.egu[l > 5 ? 5 : l];
                    }
                    e.cat = 4;
                    for (int i = 0; i < k; ++i) e.bit(eg[i], 1);
                    if (k < 30) e.bit(eg[k], 0);
                    if (o.topBit && k >= 1) {
                        e.cat = 5;
                        e.bit(m.top[(eg - &m.eg[0][0]) / 31 % 9][k], (r >> (k - 1)) & 1);
                        e.raw(k - 1);
                    } else {
                        e.raw(k);
                    }
                }
            }
            ++x;
        }
    }
    for (int i = 0; i < 6; ++i) gPart[i] += e.part[i];
    return e.bits;
}

// The median predictor of the LL band inside the block: W, N and W + N - NW
// (the first row predicts from W, the first column from N).
void llResidual(const int32_t *q, uint32_t rows, uint32_t cols, std::vector<int32_t> &r, int mode = 1) {
    r.resize(size_t(rows) * cols);
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < cols; ++x) {
            const int32_t v = q[size_t(y) * cols + x];
            int32_t p;
            if (y == 0 && x == 0)
                p = 0;
            else if (y == 0)
                p = q[x - 1];
            else if (x == 0)
                p = q[size_t(y - 1) * cols];
            else {
                const int32_t W = q[size_t(y) * cols + x - 1], N = q[size_t(y - 1) * cols + x],
                              NW = q[size_t(y - 1) * cols + x - 1];
                const int32_t lo = W < N ? W : N, hi = W < N ? N : W;
                const int32_t NE = x + 1 < cols ? q[size_t(y - 1) * cols + x + 1] : N;
                const int32_t med = NW >= hi ? lo : (NW <= lo ? hi : W + N - NW);
                if (mode == 2)
                    p = int32_t(std::floor((2.0 * (W + N) + NE - NW) / 4.0));
                else if (mode == 3)
                    p = int32_t(std::floor((3.0 * med + 0.5 * (W + N) + 0.5 * (NE + W) - 0.5 * NW) / 4.0 + 0.5));
                else if (mode == 4)
                    p = int32_t(std::floor((W + N) / 2.0 + (NE - NW) / 4.0 + 0.5));
                else if (mode == 5)
                    p = int32_t(std::floor((med + (W + NE) / 2.0) / 2.0 + 0.5));
                else
                    p = med;
            }
            r[size_t(y) * cols + x] = v - p;
        }
}

const Opt kOpts[] = {
    {"v2", 0, 5, 0, false, false, false, 0},
    {"warm7", 1, 7, 0, false, false, false, 0},
    {"warm7+wsum", 1, 7, 3, false, false, false, 0},
    {"warm7+run", 1, 7, 0, true, false, false, 0},
    {"warm7+eg", 1, 7, 0, false, false, false, 1},
    {"warm7+ll", 1, 7, 0, false, false, true, 0},
    {"w7+r+l+e+ws", 1, 7, 3, true, false, true, 1},
    {"w7+rle+sep", 1, 7, 1, true, false, true, 1},
    {"w7+rle+sepw", 1, 7, 2, true, false, true, 1},
    {"w7+rle+sepn", 1, 7, 6, true, false, true, 1},
    {"w7+rl+sepn", 1, 7, 6, true, false, true, 0},
    {"w7+rle2+sepn", 1, 7, 6, true, false, true, 2},
    {"shipped+top", 1, 7, 6, true, false, true, 2, true},
    {"s+top+shipped", 1, 7, 6, true, false, true, 2, true, -1},
    {"s+top+train6", 1, 7, 6, true, false, true, 2, true, 6},
    {"s+top+tr6noeg", 1, 7, 6, true, false, true, 2, true, 6, false},
    {"s+top+slow8", 1, 8, 6, true, false, true, 2, true},
    {"s+top+gtzero", 1, 7, 6, true, 2, true, 2, true},
    {"ll2", 1, 7, 6, true, 0, true, 2, true, 0, true, 0, 2},
    {"ll3", 1, 7, 6, true, 0, true, 2, true, 0, true, 0, 3},
    {"ll4", 1, 7, 6, true, 0, true, 2, true, 0, true, 0, 4},
    {"ll5", 1, 7, 6, true, 0, true, 2, true, 0, true, 0, 5},
    {"s+top+signNE", 1, 7, 6, true, false, true, 2, true, 0, true, 1},
    {"s+top+signNWNE", 1, 7, 6, true, false, true, 2, true, 0, true, 2},
};
constexpr size_t kNumOpts = sizeof(kOpts) / sizeof(kOpts[0]);

struct Tally {
    double stored = 0, real4 = 0, coefs = 0;
    double bits[kNumOpts] = {};
    double part[6] = {};  // of the first candidate
};

}  // namespace

int main(int argc, char **argv) {
    for (int p = 1; p <= 32768; ++p) kCost[p] = -std::log2(double(p) / 32768.0);
    kCost[0] = 15;
    std::map<std::string, Tally> tallies;  // "ratio kind"
    std::vector<const char *> train, files;
    int a0 = 1;
    bool emit = false;  // print the trained initial states as the coder's table, then stop
    if (argc > 1 && std::strcmp(argv[1], "--emit") == 0) {
        emit = true;
        ++argv;
        --argc;
    }
    if (argc > 1 && std::strcmp(argv[1], "--train") == 0) {
        for (a0 = 2; a0 < argc && std::strcmp(argv[a0], "--") != 0; ++a0) train.push_back(argv[a0]);
        ++a0;
    }
    for (int a = a0; a < argc; ++a) files.push_back(argv[a]);
    // The training pass counts the first bits of every context with the
    // shipped coder's model ("w7+rle2+sepn" and the top bit).
    const Opt *shipped = nullptr;
    for (const Opt &o : kOpts)
        if (std::strcmp(o.name, "shipped+top") == 0) shipped = &o;
    auto process = [&](const char *path, bool training) -> int {
        ecw::DecFile f;
        if (!f.open(path).ok()) {
            std::fprintf(stderr, "%s: cannot open\n", path);
            return 2;
        }
        const ecw::Geometry &g = f.geometry();
        const ecw::Header &h = f.header();
        const bool lossless = h.wavelet == ecw::Wavelet::LeGall53;
        char ratio[32];
        if (lossless)
            std::snprintf(ratio, sizeof ratio, "lossless");
        else
            std::snprintf(ratio, sizeof ratio, "%g", double(h.targetRatio));
        std::vector<uint8_t> bytes, re;
        std::vector<int32_t> q, r;
        for (uint32_t c = 0; c < g.comps; ++c)
            for (uint32_t lv = g.levels; lv >= 1; --lv)
                for (int sb = 0; sb < 4; ++sb) {
                    if (sb == ecw::LL && lv != g.levels) continue;
                    const ecw::BandGeom &bg = g.band[lv][sb];
                    for (uint32_t s = 0; s < bg.stripes; ++s)
                        for (uint32_t bx = 0; bx < bg.blocksX; ++bx) {
                            ecw::BlockEntry e;
                            if (!f.entry(g.blockId(c, lv, sb, s, bx), e).ok() || !f.readCoded(e, bytes).ok()) {
                                std::fprintf(stderr, "%s: block unreadable\n", path);
                                return 2;
                            }
                            const uint32_t rows = std::min<uint32_t>(64, bg.height - 64 * s);
                            const uint32_t cols = std::min<uint32_t>(4096, bg.width - 4096 * bx);
                            q.assign(size_t(rows) * cols, 0);
                            if (!ecw::decodeCoded(bytes, ecw::blockCodingOf(h.version), sb, lv, rows, cols, q.data(), cols).ok()) {
                                std::fprintf(stderr, "%s: block does not decode\n", path);
                                return 2;
                            }
                            const char *kindName = sb == ecw::LL ? "LL" : (lv == 1 ? "L1" : (lv == 2 ? "L2" : "L3+"));
                            const int kind = sb * 3 + int(std::min<uint32_t>(lv, 3)) - 1;
                            if (training) {
                                if (bytes.empty()) continue;
                                const int32_t *src = q.data();
                                if (sb == ecw::LL) {
                                    llResidual(q.data(), rows, cols, r);
                                    src = r.data();
                                }
                                gTraining = true;
                                cost(*shipped, src, rows, cols, sb, kind);
                                gTraining = false;
                                continue;
                            }
                            for (const std::string &key :
                                 {std::string(ratio) + " " + kindName, std::string(ratio) + " all"}) {
                                Tally &t = tallies[key];
                                t.stored += 8.0 * double(bytes.size());
                                t.coefs += double(q.size());
                                if (bytes.empty()) continue;
                                ecw::encodeContextBlock(q.data(), rows, cols, cols, sb, lv, re);
                                t.real4 += 8.0 * double(re.size());
                                std::vector<int32_t> back(q.size());
                                if (!ecw::decodeContextBlock(re.data(), re.size(), rows, cols, back.data(), cols, sb, lv) ||
                                    back != q) {
                                    std::fprintf(stderr, "%s: the contextual coder's round trip failed\n", path);
                                    return 1;
                                }
                                for (size_t o = 0; o < kNumOpts; ++o) {
                                    const int32_t *src = q.data();
                                    if (kOpts[o].llPred && sb == ecw::LL) {
                                        llResidual(q.data(), rows, cols, r, kOpts[o].llMode);
                                        src = r.data();
                                    }
                                    std::memset(gPart, 0, sizeof gPart);
                                    t.bits[o] += cost(kOpts[o], src, rows, cols, sb, kind);
                                    if (o == 0)
                                        for (int i = 0; i < 6; ++i) t.part[i] += gPart[i];
                                }
                            }
                        }
                }
        return 0;
    };
    for (const char *t : train)
        if (int rc = process(t, true)) return rc;
    for (int k = 0; k < kKinds; ++k)
        for (size_t i = 0; i < kNumProbs; ++i) {
            const double c0 = gStat[k][i][0], c1 = gStat[k][i][1];
            double p = 32768.0 * (c0 + 1) / (c0 + c1 + 2);
            p = std::min(31744.0, std::max(1024.0, p));
            gInit[k][i].p = gInit[k][i].q = uint16_t(p);
        }
    if (emit) {
        // The coder's layout: group 6, groupPos 15, run 6, runPos 3, zero 45
        // (15 min(|W|, 2) + 5 min(|N|, 2) + rest; the model here puts N
        // first in HL bands), gt1 10, gt2 10, sign 9; 0 where the training
        // saw fewer than 20 first bits.
        for (int k = 0; k < kKinds; ++k) {
            const std::vector<size_t> idx = trainedIndex(k);
            std::printf("    {");
            for (size_t j = 0; j < idx.size(); ++j) {
                const double seen = gStat[k][idx[j]][0] + gStat[k][idx[j]][1];
                std::printf("%s%u", j ? (j % 16 ? ", " : ",\n     ") : "", seen >= 20 ? unsigned(gInit[k][idx[j]].q) : 0u);
            }
            std::printf("},\n");
        }
        return 0;
    }
    for (const char *path : files) {
        if (int rc = process(path, false)) return rc;
    }
    std::printf("%-14s %10s %7s %9s", "ratio kind", "stored_KB", "bpc", "v4 real");
    for (size_t o = 0; o < kNumOpts; ++o) std::printf(" %12s", kOpts[o].name);
    std::printf("\n");
    for (const auto &[key, t] : tallies) {
        std::printf("%-14s %10.1f %7.3f %+8.2f%%", key.c_str(), t.stored / 8192.0, t.stored / t.coefs,
                    100.0 * (t.real4 / t.stored - 1.0));
        for (size_t o = 0; o < kNumOpts; ++o) std::printf(" %+11.2f%%", 100.0 * (t.bits[o] / t.stored - 1.0));
        std::printf("\n");
    }
    std::printf("\nshares of the first candidate's bits: runs, zero flags, signs, gt1/gt2, prefix, raw\n");
    for (const auto &[key, t] : tallies) {
        double sum = 0;
        for (double v : t.part) sum += v;
        if (sum <= 0) continue;
        std::printf("%-14s", key.c_str());
        for (double v : t.part) std::printf(" %6.1f%%", 100.0 * v / sum);
        std::printf("\n");
    }
    return 0;
}
