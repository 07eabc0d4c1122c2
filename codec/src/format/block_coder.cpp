// The block coder (format/block_coder.h): the adaptive binary range coder, the
// context models, and one raster pass per block that codes (or decodes) the
// zero runs, flags, signs and magnitudes.
#include "format/block_coder.h"

#include "format/block_coder_states.h"
#include "format/block_rows.h"
#include "format/common.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace ecw {
namespace {

constexpr int kProbBits = 15;
constexpr uint32_t kProbOne = 1u << kProbBits;
constexpr int kAdapt = 5;
constexpr uint32_t kTop = 1u << 24;

// Run modes: sixteen (a group) or four (a quad) coefficients whose causal
// neighbourhood is all zero are first coded together with one "any
// nonzero" flag.
constexpr uint32_t kGroup = 16;
constexpr uint32_t kRun = 4;
constexpr size_t kPad = 8;  // zero samples after each row (the weights read one past the end)
// Rows up to this width keep their context rows on the stack.
constexpr uint32_t kStackCols = 4096;
constexpr int kEgCtx = 3;
constexpr int kEgMax = 30;  // Exp-Golomb prefix cap: values below 2^30
// Raw bits are coded in chunks of at most this many: the range (at least
// 2^24 between chunks) keeps at least 2^8 of precision.
constexpr int kRawChunk = 16;
constexpr size_t kMaxImplied = 4;

// With above[x] = 2|N| + |NW| + |NE| (zero exactly when the previous row
// is zero from x - 1 to x + 1): true if the previous row is zero from
// x - 1 to x + 4.
inline bool quietQuad(const uint8_t *above, uint32_t x) {
    uint32_t v;
    std::memcpy(&v, above + x, 4);
    return v == 0;
}
// True if the previous row is zero from x - 1 to x + 16.
inline bool quietGroup(const uint8_t *above, uint32_t x) {
    uint64_t a, b;
    std::memcpy(&a, above + x, 8);
    std::memcpy(&b, above + x + 8, 8);
    return (a | b) == 0;
}

struct Models {
    uint16_t group[2];
    uint16_t groupPos[15];  // first nonzero in a live group: a 4-level tree
    uint16_t run[2];
    uint16_t runPos[3];  // first nonzero in a live quad: a 2-level tree
    uint16_t zero[kMagClasses];
    uint16_t gt1[kMagClasses];
    uint16_t gt2[kMagClasses];
    uint16_t sign[9];
    uint16_t eg[kEgCtx][kEgMax + 1];
    Models() {
        uint16_t *p = &group[0];
        const size_t n = sizeof(Models) / sizeof(uint16_t);
        for (size_t i = 0; i < n; ++i) p[i] = uint16_t(kProbOne / 2);
    }
};

// A context of the contextual coder: the probability of a 0 (of 2^15),
// its adaptation shift and how many more bits it codes at that shift. The
// shift is floor(log2(n + 2)) after n bits, at most kSlowShift: a fresh
// context moves half way towards its first two bits, then ever less, like
// a frequency count, until it settles at 1/128 of the way (the shift s
// holds for 2^s bits, the last for good).
constexpr int kSlowShift = 7;
struct Ctx {
    uint16_t p = uint16_t(kProbOne / 2);
    uint8_t shift = 1;
    uint8_t left = 2;
};
// The context's shift for this bit, its count moved on. p stays within
// 1 .. 2^15 - 1.
inline int countShift(Ctx &c) {
    const int s = c.shift;
    if (--c.left == 0) {
        c.shift = uint8_t(s + (s < kSlowShift));
        c.left = uint8_t(1u << c.shift);  // 128 at the last shift: it stays
    }
    return s;
}
// The probabilities after coding a 0 (p0) and a 1 (p1) in c, and the count
// moved on.
inline void adapt(Ctx &c, uint32_t &p0, uint32_t &p1) {
    const int s = countShift(c);
    p0 = c.p + ((kProbOne - c.p) >> s);
    p1 = c.p - (c.p >> s);
}

// A context sample: the magnitude capped at 7, plus 8 if negative; 0 for a
// zero coefficient.
inline uint8_t sample(uint32_t a, uint32_t neg) { return uint8_t((a > 7 ? 7 : a) | (neg << 3)); }
// Sign context from the signs of W and N: 3 x s(W) + s(N) with s = 0
// negative, 1 zero, 2 positive.
constexpr uint8_t kSignState[16] = {1, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0};
// The sign context of the samples of W and N, indexed by 16 W + N.
struct SignContexts {
    uint8_t v[256];
    constexpr SignContexts() : v() {
        for (int i = 0; i < 256; ++i) v[i] = uint8_t(3 * kSignState[i >> 4] + kSignState[i & 15]);
    }
};
constexpr SignContexts kSignContexts;
inline int signContext(uint32_t w, uint32_t n) { return kSignContexts.v[(w << 4) | n]; }
inline int egClass(int c) { return c < 4 ? 0 : (c < 7 ? 1 : 2); }
inline int floorLog2(uint32_t v) { return 31 - __builtin_clz(v); }

// Context rows: samples of the previous and current rows with zero padding
// on both sides, and the previous row's part of the context weight
// (above); on the stack for the usual widths.
class ContextRows {
public:
    explicit ContextRows(uint32_t cols) : cols_(cols), len_(size_t(cols) + 1 + kPad) {
        uint8_t *base = local_;
        if (cols > kStackCols) {
            heap_ = std::make_unique<uint8_t[]>(3 * len_);
            base = heap_.get();
        }
        std::memset(base, 0, 3 * len_);
        prev = base + 1;
        cur = base + len_ + 1;
        above = base + 2 * len_;
    }
    void next() {
        uint8_t *t = prev;
        prev = cur;
        cur = t;
        cur[-1] = 0;
        aboveWeights(prev, cols_, above);
    }
    uint8_t *prev, *cur, *above;

private:
    uint32_t cols_;
    size_t len_;
    uint8_t local_[3 * (kStackCols + 1 + kPad)];
    std::unique_ptr<uint8_t[]> heap_;
};

class Encoder {
public:
    explicit Encoder(size_t expect) {
        cap_ = expect < 256 ? 256 : expect;
        buf_.reset(new uint8_t[cap_]);
        // The leading zero byte: low starts at 0, so a carry can reach it
        // only if the coded value reached 1, which it never does.
        buf_[0] = 0;
        pos_ = 1;
    }
    // Branches on the bit: callers mostly branch on the same value right
    // after, so the two are predicted together.
    inline void bit(uint16_t &p, uint32_t b) {
        const uint32_t bound = (range_ >> kProbBits) * p;
        if (b) {
            low_ += bound;
            range_ -= bound;
            p = uint16_t(p - (p >> kAdapt));
        } else {
            range_ = bound;
            p = uint16_t(p + ((kProbOne - p) >> kAdapt));
        }
        if (range_ < kTop) renorm();
    }
    // The same without branches on the bit, for bits that are hard to
    // predict and that the caller does not branch on (signs).
    inline void bitFlat(uint16_t &p, uint32_t b) {
        const uint32_t bound = (range_ >> kProbBits) * p;
        const uint32_t p0 = p + ((kProbOne - p) >> kAdapt), p1 = p - (p >> kAdapt);
        const uint32_t mask = 0u - b;
        low_ += bound & mask;
        range_ = bound ^ ((bound ^ (range_ - bound)) & mask);
        p = uint16_t(p0 ^ ((p0 ^ p1) & mask));
        if (range_ < kTop) renorm();
    }
    // A bit in a counted context (the contextual coder).
    inline void bit(Ctx &c, uint32_t b) {
        const uint32_t bound = (range_ >> kProbBits) * c.p;
        const int s = countShift(c);
        if (b) {
            low_ += bound;
            range_ -= bound;
            c.p = uint16_t(c.p - (c.p >> s));
        } else {
            range_ = bound;
            c.p = uint16_t(c.p + ((kProbOne - c.p) >> s));
        }
        if (range_ < kTop) renorm();
    }
    inline void bitFlat(Ctx &c, uint32_t b) {
        const uint32_t bound = (range_ >> kProbBits) * c.p;
        uint32_t p0, p1;
        adapt(c, p0, p1);
        const uint32_t mask = 0u - b;
        low_ += bound & mask;
        range_ = bound ^ ((bound ^ (range_ - bound)) & mask);
        c.p = uint16_t(p0 ^ ((p0 ^ p1) & mask));
        if (range_ < kTop) renorm();
    }
    // Equiprobable bits: v (below 2^n) in chunks of at most kRawChunk.
    inline void raw(uint32_t v, int n) {
        while (n > kRawChunk) {
            n -= kRawChunk;
            rawChunk((v >> n) & ((1u << kRawChunk) - 1), kRawChunk);
        }
        rawChunk(v & ((1u << n) - 1), n);
    }
    void finish(std::vector<uint8_t> &out) {
        if (low_ >> 32) carry();
        for (int i = 0; i < 4; ++i) shiftLow();
        // The first byte is always zero (see the constructor); the decoder
        // assumes it.
        size_t n = pos_;
        const uint8_t *b = buf_.get() + 1;
        n = n ? n - 1 : 0;
        // Up to kMaxImplied trailing zero bytes are implied too: the decoder
        // reads zeros past the end. The decoder never reads more bytes than
        // the encoder wrote, so any larger overrun means damaged data.
        for (size_t i = 0; i < kMaxImplied && n > 1 && b[n - 1] == 0; ++i) --n;
        out.assign(b, b + n);
    }

private:
    inline void rawChunk(uint32_t v, int n) {
        range_ >>= n;
        low_ += uint64_t(v) * range_;
        if (range_ < kTop) renorm();
    }
    // Low keeps 32 bits below the bytes written and one carry bit above
    // them: low + range < 2^33 after every step, so at most one carry comes
    // between two bytes. It is added to the bytes already written.
    void renorm() {
        if (low_ >> 32) carry();
        do {
            range_ <<= 8;
            shiftLow();
        } while (range_ < kTop);
    }
    void carry() {
        size_t i = pos_ - 1;
        while (++buf_[i] == 0 && i > 0) --i;
        low_ &= 0xFFFFFFFFu;
    }
    inline void put(uint8_t v) {
        if (pos_ == cap_) grow();
        buf_[pos_++] = v;
    }
    void grow() {
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[2 * cap_]);
        std::memcpy(bigger.get(), buf_.get(), cap_);
        buf_ = std::move(bigger);
        cap_ *= 2;
    }
    inline void shiftLow() {
        put(uint8_t(low_ >> 24));
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }
    std::unique_ptr<uint8_t[]> buf_;
    size_t pos_ = 0, cap_ = 0;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
};

class Decoder {
public:
    Decoder(const uint8_t *data, size_t size) : p_(data), end_(data + size) {
        // The dropped leading zero byte, then four bytes.
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next();
    }
    inline uint32_t bit(uint16_t &p) {
        const uint32_t bound = (range_ >> kProbBits) * p;
        uint32_t b;
        if (code_ < bound) {
            range_ = bound;
            p = uint16_t(p + ((kProbOne - p) >> kAdapt));
            b = 0;
        } else {
            code_ -= bound;
            range_ -= bound;
            p = uint16_t(p - (p >> kAdapt));
            b = 1;
        }
        if (range_ < kTop) renorm();
        return b;
    }
    // The same as bit() without branches on the value, for decisions the
    // caller does not branch on.
    inline uint32_t bitFlat(uint16_t &p) {
        const uint32_t bound = (range_ >> kProbBits) * p;
        const uint32_t p0 = p + ((kProbOne - p) >> kAdapt), p1 = p - (p >> kAdapt);
        const uint32_t b = code_ >= bound;
        const uint32_t mask = 0u - b;
        code_ -= bound & mask;
        range_ = bound ^ ((bound ^ (range_ - bound)) & mask);
        p = uint16_t(p0 ^ ((p0 ^ p1) & mask));
        if (range_ < kTop) renorm();
        return b;
    }
    inline uint32_t bit(Ctx &c) {
        const uint32_t bound = (range_ >> kProbBits) * c.p;
        const int s = countShift(c);
        uint32_t b;
        if (code_ < bound) {
            range_ = bound;
            c.p = uint16_t(c.p + ((kProbOne - c.p) >> s));
            b = 0;
        } else {
            code_ -= bound;
            range_ -= bound;
            c.p = uint16_t(c.p - (c.p >> s));
            b = 1;
        }
        if (range_ < kTop) renorm();
        return b;
    }
    inline uint32_t bitFlat(Ctx &c) {
        const uint32_t bound = (range_ >> kProbBits) * c.p;
        uint32_t p0, p1;
        adapt(c, p0, p1);
        const uint32_t b = code_ >= bound;
        const uint32_t mask = 0u - b;
        code_ -= bound & mask;
        range_ = bound ^ ((bound ^ (range_ - bound)) & mask);
        c.p = uint16_t(p0 ^ ((p0 ^ p1) & mask));
        if (range_ < kTop) renorm();
        return b;
    }
    inline uint32_t raw(int n) {
        uint32_t v = 0;
        while (n > kRawChunk) {
            n -= kRawChunk;
            v = (v << kRawChunk) | rawChunk(kRawChunk);
        }
        return (v << n) | rawChunk(n);
    }
    // Bytes consumed past the end of the data (zeros supplied).
    size_t overrun() const { return overrun_; }

private:
    // The encoder added v x (range >> n) (n <= kRawChunk); v is the
    // quotient. Damaged data can leave code >= range: the value is then
    // capped at n ones and code keeps what is left, exactly as long
    // division bit by bit would; every later step stays inside the buffers.
    inline uint32_t rawChunk(int n) {
        range_ >>= n;  // at least 2^8
        const uint32_t top = (1u << n) - 1;
        uint32_t v = code_ / range_;
        v = v > top ? top : v;
        code_ -= v * range_;
        if (range_ < kTop) renorm();
        return v;
    }
    // The range is at least 2^8 after any step (never zero): one or two
    // bytes, 8 x floor(clz / 8) bits.
    inline void renorm() {
        const uint32_t sh = uint32_t(__builtin_clz(range_)) & 24u;
        uint32_t w;
        if (end_ - p_ >= 2) {
            w = (uint32_t(p_[0]) << 8) | p_[1];
            p_ += sh >> 3;
        } else {
            w = next() << 8;
            if (sh > 8) w |= next();
        }
        range_ <<= sh;
        code_ = (code_ << sh) | (w >> (16u - sh));
    }
    inline uint32_t next() {
        if (p_ < end_) return *p_++;
        ++overrun_;
        return 0;
    }
    const uint8_t *p_, *end_;
    uint32_t code_ = 0, range_ = 0xFFFFFFFFu;
    size_t overrun_ = 0;
};

// Magnitude of one coefficient known to be nonzero, and its sign.
inline void encodeNonzero(Encoder &enc, Models &m, int c, int s, uint32_t a, uint32_t neg) {
    enc.bitFlat(m.sign[s], neg);
    enc.bit(m.gt1[c], a > 1);
    if (a > 1) {
        enc.bit(m.gt2[c], a > 2);
        if (a > 2) {
            const uint32_t r = a - 2;  // >= 1
            const int k = floorLog2(r);
            uint16_t *eg = m.eg[egClass(c)];
            for (int i = 0; i < k; ++i) enc.bit(eg[i], 1);
            if (k < kEgMax) enc.bit(eg[k], 0);
            if (k) enc.raw(r & ((1u << k) - 1), k);
        }
    }
}

inline uint32_t decodeMagnitude(Decoder &dec, Models &m, int c) {
    if (!dec.bit(m.gt1[c])) return 1;
    if (!dec.bit(m.gt2[c])) return 2;
    uint16_t *eg = m.eg[egClass(c)];
    int k = 0;
    while (k < kEgMax && dec.bit(eg[k])) ++k;
    const uint32_t r = (1u << k) | (k ? dec.raw(k) : 0);
    return r < (1u << 30) - 2 ? r + 2 : 1u << 30;  // the cap: only damaged data reach it
}

// ---- The contextual coder (format version 4) ----

// Zero-flag contexts: zeroContext (format/block_rows.h).

// Prefix sets of the Exp-Golomb remainder, chosen by |W| + |N| uncapped
// (octaves of it, egSet).
constexpr int kEgSets = 6;
// Neighbour magnitudes for the prefix set are capped here: every larger
// neighbourhood falls in the last set anyway, and the sum cannot overflow.
constexpr uint32_t kEgMagCap = 4095;

struct ContextModels {
    Ctx group[6];  // (x = 0 | last run on the row quiet | live) x (row two up quiet | not)
    Ctx groupPos[15];
    Ctx run[6];
    Ctx runPos[3];
    Ctx zero[kZeroContexts];
    Ctx gt1[kMagClasses];
    Ctx gt2[kMagClasses];
    Ctx sign[9];
    Ctx eg[kEgSets][kEgMax + 1];
    Ctx top[kEgSets][kEgMax + 1];  // the remainder's first raw bit, by set and prefix length

    // Fresh contexts for a block of `subband` at `level`: the first ones
    // from the trained states of its kind (block_coder_states.h).
    ContextModels(int subband, uint32_t level) {
        const int kind = 3 * (subband & 3) + int(level < 3 ? (level ? level : 1) : 3) - 1;
        const uint16_t *t = kInitialStates[kind];
        auto take = [&t](Ctx *c, int n) {
            for (int i = 0; i < n; ++i, ++t)
                if (*t) c[i] = {*t, 3, 8};  // as after six bits: shift 3 for eight more
        };
        take(group, 6);
        take(groupPos, 15);
        take(run, 6);
        take(runPos, 3);
        take(zero, kZeroContexts);
        take(gt1, kMagClasses);
        take(gt2, kMagClasses);
        take(sign, 9);
    }
};
static_assert(6 + 15 + 6 + 3 + kZeroContexts + 2 * kMagClasses + 9 == kTrainedContexts);

inline int runContext(uint32_t x, uint32_t live, bool twoUpQuiet) {
    return (x == 0 ? 0 : 1 + int(live)) + (twoUpQuiet ? 0 : 3);
}
inline uint32_t capMag(int32_t v) {
    const uint32_t a = v < 0 ? 0u - uint32_t(v) : uint32_t(v);
    return a > kEgMagCap ? kEgMagCap : a;
}
// The prefix set of coefficient x: aw the left neighbour's magnitude and
// `up` the previous row (nullptr on the block's first row), both capped at
// kEgMagCap; with s = |W| + |N|, 0 below 4, else floor(log2 s) - 1, at
// most kEgSets - 1.
inline int egSet(uint32_t aw, const int32_t *up, uint32_t x) {
    const uint32_t s = aw + (up ? capMag(up[x]) : 0);
    if (s < 4) return 0;
    const int l = floorLog2(s) - 1;
    return l < kEgSets - 1 ? l : kEgSets - 1;
}

// Context rows of the contextual coder: the samples of the current row and
// of the two before it (zero padding on both sides), the context weights of
// the previous row (above) and of the one before (above2, for the run
// contexts), and the rows-above part of each column's zero and magnitude
// contexts (parts).
class ContextRows2 {
public:
    explicit ContextRows2(uint32_t cols) : cols_(cols), len_(size_t(cols) + 1 + kPad) {
        uint8_t *base = local_;
        if (cols > kStackCols) {
            heap_ = std::make_unique<uint8_t[]>(kRows * len_);
            base = heap_.get();
        }
        std::memset(base, 0, kRows * len_);
        prev2 = base + 1;
        prev = base + len_ + 1;
        cur = base + 2 * len_ + 1;
        above = base + 3 * len_;
        above2 = base + 4 * len_;
        parts = base + 5 * len_;
    }
    void next() {
        uint8_t *t = prev2;
        prev2 = prev;
        prev = cur;
        cur = t;
        cur[-1] = 0;
        uint8_t *a = above2;
        above2 = above;
        above = a;
        aboveWeightsAndParts(prev, prev2, cols_, above, parts);
    }
    uint8_t *prev2, *prev, *cur, *above, *above2, *parts;

private:
    static constexpr size_t kRows = 6;
    uint32_t cols_;
    size_t len_;
    uint8_t local_[kRows * (kStackCols + 1 + kPad)];
    std::unique_ptr<uint8_t[]> heap_;
};

inline void encodeNonzero2(Encoder &enc, ContextModels &m, int c, int s, int set, uint32_t a, uint32_t neg) {
    // c: the magnitude context (gtContext)
    enc.bitFlat(m.sign[s], neg);
    enc.bit(m.gt1[c], a > 1);
    if (a > 1) {
        enc.bit(m.gt2[c], a > 2);
        if (a > 2) {
            const uint32_t r = a - 2;
            const int k = floorLog2(r);
            Ctx *eg = m.eg[set];
            for (int i = 0; i < k; ++i) enc.bit(eg[i], 1);
            if (k < kEgMax) enc.bit(eg[k], 0);
            if (k) {
                enc.bit(m.top[set][k], (r >> (k - 1)) & 1);
                if (k > 1) enc.raw(r & ((1u << (k - 1)) - 1), k - 1);
            }
        }
    }
}

// The median predictor of the low band: min(W, N) when NW >= max(W, N),
// max(W, N) when NW <= min(W, N), else W + N - NW (which then lies between
// them); on the block's first row W, in its first column N, 0 at its first
// sample.
inline int32_t median(int32_t w, int32_t n, int32_t nw) {
    const int32_t lo = w < n ? w : n, hi = w < n ? n : w;
    return nw >= hi ? lo : (nw <= lo ? hi : int32_t(int64_t(w) + n - nw));
}
// Decoded low-band values are held to the first coder's cap, so damaged
// data give values no larger than it ever gave; sound data never reach it.
constexpr int64_t kLowCap = int64_t(1) << 30;
inline int32_t predictLow(const int32_t *row, const int32_t *up, uint32_t x) {
    if (!up) return x ? row[x - 1] : 0;
    if (!x) return up[0];
    return median(row[x - 1], up[x], up[x - 1]);
}

}  // namespace

void encodeBlock(const int32_t *q, uint32_t rows, uint32_t cols, size_t stride, std::vector<uint8_t> &out) {
    out.clear();
    bool any = false;  // an all-zero block codes to nothing
    for (uint32_t y = 0; y < rows && !any; ++y) {
        const int32_t *row = q + y * stride;
        int32_t acc = 0;
        for (uint32_t x = 0; x < cols; ++x) acc |= row[x];
        any = acc != 0;
    }
    if (!any) return;
    Models m;
    Encoder enc(size_t(rows) * cols / 4);
    ContextRows ctx(cols);
    // One byte per coefficient of the row, 1 where it is nonzero: a run of
    // sixteen or four is then tested, and its first nonzero found, with a
    // few word operations (bytes in memory order: little-endian words).
    uint8_t nzLocal[kStackCols];
    std::unique_ptr<uint8_t[]> nzHeap;
    uint8_t *nz = nzLocal;
    if (cols > kStackCols) {
        nzHeap = std::make_unique<uint8_t[]>(cols);
        nz = nzHeap.get();
    }
    for (uint32_t y = 0; y < rows; ++y) {
        const int32_t *row = q + y * stride;
        uint8_t *cur = ctx.cur;
        std::memset(cur, 0, cols);
        markNonzero(row, cols, nz);
        const uint8_t *prev = ctx.prev, *above = ctx.above;
        uint32_t x = 0;
        uint32_t w = 0;  // sample of the left neighbour
        while (x < cols) {
            bool known = false;  // row[x] is nonzero and its zero flag is implied
            // As in the decoder: a quiet group implies a quiet quad, so the
            // quad's test comes first.
            if (w == 0 && x + kRun <= cols && quietQuad(above, x)) {
                if (x + kGroup <= cols && quietGroup(above, x)) {
                    uint64_t lo, hi;
                    std::memcpy(&lo, nz + x, 8);
                    std::memcpy(&hi, nz + x + 8, 8);
                    const bool live = (lo | hi) != 0;
                    enc.bit(m.group[x == 0 ? 0 : 1], live);
                    if (!live) {
                        x += kGroup;
                        continue;
                    }
                    const uint32_t first = lo ? uint32_t(__builtin_ctzll(lo)) / 8 : 8 + uint32_t(__builtin_ctzll(hi)) / 8;
                    uint32_t node = 1;
                    for (int i = 3; i >= 0; --i) {
                        const uint32_t b = (first >> i) & 1;
                        enc.bit(m.groupPos[node - 1], b);
                        node = 2 * node + b;
                    }
                    x += first;
                    known = true;
                } else {
                    uint32_t quad;
                    std::memcpy(&quad, nz + x, 4);
                    const uint32_t first = quad ? uint32_t(__builtin_ctz(quad)) / 8 : kRun;
                    enc.bit(m.run[x == 0 ? 0 : 1], first < kRun);
                    if (first == kRun) {
                        x += kRun;
                        continue;
                    }
                    enc.bit(m.runPos[0], first >= 2);
                    enc.bit(m.runPos[1 + (first >= 2)], first & 1);
                    x += first;
                    known = true;
                }
            }
            const int32_t v = row[x];
            const int c = kClassOf[2 * (w & 7) + above[x]];
            if (!known) {
                enc.bit(m.zero[c], v != 0);
                if (v == 0) {
                    w = 0;
                    ++x;
                    continue;
                }
            }
            // Magnitude and sign without a branch on the sign.
            const uint32_t neg = uint32_t(v) >> 31;
            const uint32_t a = (uint32_t(v) ^ (0u - neg)) + neg;
            encodeNonzero(enc, m, c, signContext(w, prev[x]), a, neg);
            w = sample(a, neg);
            cur[x] = uint8_t(w);
            ++x;
        }
        ctx.next();
    }
    enc.finish(out);
}

bool decodeBlock(const uint8_t *data, size_t size, uint32_t rows, uint32_t cols, int32_t *q, size_t stride) {
    auto zeroRows = [&](uint32_t from) {
        for (uint32_t y = from; y < rows; ++y) std::memset(q + y * stride, 0, cols * sizeof(int32_t));
    };
    if (size == 0) {
        zeroRows(0);
        return true;
    }
    Models m;
    Decoder dec(data, size);
    ContextRows ctx(cols);
    for (uint32_t y = 0; y < rows; ++y) {
        // Every sample of the row and of its context samples is written
        // once, zeros included.
        int32_t *row = q + y * stride;
        uint8_t *cur = ctx.cur;
        const uint8_t *prev = ctx.prev, *above = ctx.above;
        uint32_t x = 0;
        uint32_t w = 0;  // sample of the left neighbour
        while (x < cols) {
            // The run modes need a zero left neighbour and a quiet previous
            // row; a quiet group implies a quiet quad, so the quad's test
            // comes first.
            if (w == 0 && x + kRun <= cols && quietQuad(above, x)) {
                if (x + kGroup <= cols && quietGroup(above, x)) {
                    std::memset(row + x, 0, kGroup * sizeof(int32_t));
                    std::memset(cur + x, 0, kGroup);
                    if (!dec.bit(m.group[x == 0 ? 0 : 1])) {
                        x += kGroup;
                        continue;
                    }
                    uint32_t node = 1;
                    for (int i = 0; i < 4; ++i) node = 2 * node + dec.bit(m.groupPos[node - 1]);
                    x += node - 16;
                } else {
                    std::memset(row + x, 0, kRun * sizeof(int32_t));
                    std::memset(cur + x, 0, kRun);
                    if (!dec.bit(m.run[x == 0 ? 0 : 1])) {
                        x += kRun;
                        continue;
                    }
                    const uint32_t hi = dec.bit(m.runPos[0]);
                    x += 2 * hi + dec.bit(m.runPos[1 + hi]);
                }
            } else if (!dec.bit(m.zero[kClassOf[2 * (w & 7) + above[x]]])) {
                row[x] = 0;
                cur[x] = 0;
                w = 0;
                ++x;
                continue;
            }
            // row[x] is nonzero (w is still the left neighbour's sample).
            const int c = kClassOf[2 * (w & 7) + above[x]];
            const uint32_t neg = dec.bitFlat(m.sign[signContext(w, prev[x])]);
            const uint32_t a = decodeMagnitude(dec, m, c);
            row[x] = neg ? -int32_t(a) : int32_t(a);
            w = sample(a, neg);
            cur[x] = uint8_t(w);
            ++x;
        }
        ctx.next();
        // Damaged data make the decoder run far past the end; stop early.
        if (dec.overrun() > kMaxImplied) {
            zeroRows(y + 1);
            return false;
        }
    }
    return dec.overrun() <= kMaxImplied;
}

void encodeContextBlock(const int32_t *q, uint32_t rows, uint32_t cols, size_t stride, int subband, uint32_t level,
                        std::vector<uint8_t> &out) {
    out.clear();
    bool any = false;
    for (uint32_t y = 0; y < rows && !any; ++y) {
        const int32_t *row = q + y * stride;
        int32_t acc = 0;
        for (uint32_t x = 0; x < cols; ++x) acc |= row[x];
        any = acc != 0;
    }
    if (!any) return;
    // The low band codes the residual of its predictor, computed from the
    // values themselves (as the decoder has them).
    std::vector<int32_t> residual;
    if (subband == LL) {
        residual.resize(size_t(rows) * cols);
        for (uint32_t y = 0; y < rows; ++y) {
            const int32_t *row = q + y * stride, *up = y ? row - stride : nullptr;
            for (uint32_t x = 0; x < cols; ++x)
                residual[size_t(y) * cols + x] = int32_t(int64_t(row[x]) - predictLow(row, up, x));
        }
        q = residual.data();
        stride = cols;
    }
    ContextModels m(subband, level);
    Encoder enc(size_t(rows) * cols / 4);
    ContextRows2 ctx(cols);
    uint8_t nzLocal[kStackCols];
    std::unique_ptr<uint8_t[]> nzHeap;
    uint8_t *nz = nzLocal;
    if (cols > kStackCols) {
        nzHeap = std::make_unique<uint8_t[]>(cols);
        nz = nzHeap.get();
    }
    for (uint32_t y = 0; y < rows; ++y) {
        const int32_t *row = q + y * stride, *up = y ? row - stride : nullptr;
        uint8_t *cur = ctx.cur;
        std::memset(cur, 0, cols);
        markNonzero(row, cols, nz);
        const uint8_t *prev = ctx.prev, *above = ctx.above, *above2 = ctx.above2, *parts = ctx.parts;
        uint32_t x = 0;
        uint32_t w = 0;     // sample of the left neighbour
        uint32_t aw = 0;    // its magnitude, capped at kEgMagCap
        uint32_t live = 0;  // the last group or quad of the row was live
        while (x < cols) {
            bool known = false;
            if (w == 0 && x + kRun <= cols && quietQuad(above, x)) {
                if (x + kGroup <= cols && quietGroup(above, x)) {
                    uint64_t lo, hi;
                    std::memcpy(&lo, nz + x, 8);
                    std::memcpy(&hi, nz + x + 8, 8);
                    const uint32_t lit = (lo | hi) != 0;
                    enc.bit(m.group[runContext(x, live, quietGroup(above2, x))], lit);
                    live = lit;
                    if (!live) {
                        x += kGroup;
                        continue;
                    }
                    const uint32_t first = lo ? uint32_t(__builtin_ctzll(lo)) / 8 : 8 + uint32_t(__builtin_ctzll(hi)) / 8;
                    uint32_t node = 1;
                    for (int i = 3; i >= 0; --i) {
                        const uint32_t b = (first >> i) & 1;
                        enc.bit(m.groupPos[node - 1], b);
                        node = 2 * node + b;
                    }
                    x += first;
                    known = true;
                } else {
                    uint32_t quad;
                    std::memcpy(&quad, nz + x, 4);
                    const uint32_t first = quad ? uint32_t(__builtin_ctz(quad)) / 8 : kRun;
                    enc.bit(m.run[runContext(x, live, quietQuad(above2, x))], first < kRun);
                    live = first < kRun;
                    if (!live) {
                        x += kRun;
                        continue;
                    }
                    enc.bit(m.runPos[0], first >= 2);
                    enc.bit(m.runPos[1 + (first >= 2)], first & 1);
                    x += first;
                    known = true;
                }
            }
            const int32_t v = row[x];
            if (!known) {
                enc.bit(m.zero[zeroContext(w, parts[x])], v != 0);
                if (v == 0) {
                    w = 0;
                    aw = 0;
                    ++x;
                    continue;
                }
            }
            const int c = kClassOf[2 * (w & 7) + above[x]];
            const uint32_t neg = uint32_t(v) >> 31;
            const uint32_t a = (uint32_t(v) ^ (0u - neg)) + neg;
            encodeNonzero2(enc, m, c, signContext(w, prev[x]), a > 2 ? egSet(aw, up, x) : 0, a, neg);
            w = sample(a, neg);
            aw = a > kEgMagCap ? kEgMagCap : a;
            cur[x] = uint8_t(w);
            ++x;
        }
        ctx.next();
    }
    enc.finish(out);
}

bool decodeContextBlock(const uint8_t *data, size_t size, uint32_t rows, uint32_t cols, int32_t *q, size_t stride,
                        int subband, uint32_t level) {
    auto zeroRows = [&](uint32_t from) {
        for (uint32_t y = from; y < rows; ++y) std::memset(q + y * stride, 0, cols * sizeof(int32_t));
    };
    if (size == 0) {
        zeroRows(0);
        return true;
    }
    ContextModels m(subband, level);
    Decoder dec(data, size);
    ContextRows2 ctx(cols);
    bool ok = true;
    for (uint32_t y = 0; y < rows; ++y) {
        int32_t *row = q + y * stride;
        const int32_t *up = y ? row - stride : nullptr;
        uint8_t *cur = ctx.cur;
        const uint8_t *prev = ctx.prev, *above = ctx.above, *above2 = ctx.above2, *parts = ctx.parts;
        // The row's context samples start at zero; only nonzeros write them.
        std::memset(cur, 0, cols);
        uint32_t x = 0;
        uint32_t w = 0;
        uint32_t aw = 0;
        uint32_t live = 0;
        while (x < cols) {
            if (w == 0 && x + kRun <= cols && quietQuad(above, x)) {
                if (x + kGroup <= cols && quietGroup(above, x)) {
                    std::memset(row + x, 0, kGroup * sizeof(int32_t));
                    live = dec.bit(m.group[runContext(x, live, quietGroup(above2, x))]);
                    if (!live) {
                        x += kGroup;
                        continue;
                    }
                    uint32_t node = 1;
                    for (int i = 0; i < 4; ++i) node = 2 * node + dec.bit(m.groupPos[node - 1]);
                    x += node - 16;
                } else {
                    std::memset(row + x, 0, kRun * sizeof(int32_t));
                    live = dec.bit(m.run[runContext(x, live, quietQuad(above2, x))]);
                    if (!live) {
                        x += kRun;
                        continue;
                    }
                    const uint32_t hi = dec.bit(m.runPos[0]);
                    x += 2 * hi + dec.bit(m.runPos[1 + hi]);
                }
            } else if (!dec.bit(m.zero[zeroContext(w, parts[x])])) {
                row[x] = 0;
                w = 0;
                aw = 0;
                ++x;
                continue;
            }
            const int c = kClassOf[2 * (w & 7) + above[x]];
            const uint32_t neg = dec.bitFlat(m.sign[signContext(w, prev[x])]);
            uint32_t a = 1;
            if (dec.bit(m.gt1[c])) {
                a = 2;
                if (dec.bit(m.gt2[c])) {
                    const int set = egSet(aw, up, x);
                    Ctx *eg = m.eg[set];
                    int k = 0;
                    while (k < kEgMax && dec.bit(eg[k])) ++k;
                    uint32_t r = 1u << k;
                    if (k) {
                        r |= dec.bit(m.top[set][k]) << (k - 1);
                        if (k > 1) r |= dec.raw(k - 1);
                    }
                    a = r < (1u << 30) - 2 ? r + 2 : 1u << 30;  // the cap: only damaged data reach it
                }
            }
            row[x] = neg ? -int32_t(a) : int32_t(a);
            w = sample(a, neg);
            aw = a > kEgMagCap ? kEgMagCap : a;
            cur[x] = uint8_t(w);
            ++x;
        }
        ctx.next();
        if (dec.overrun() > kMaxImplied) {
            zeroRows(y + 1);
            ok = false;
            break;
        }
    }
    ok = ok && dec.overrun() <= kMaxImplied;
    if (subband == LL) {
        // The residuals back to values, in raster order (each prediction
        // from values already restored).
        for (uint32_t y = 0; y < rows; ++y) {
            int32_t *row = q + y * stride;
            const int32_t *up = y ? row - stride : nullptr;
            for (uint32_t x = 0; x < cols; ++x) {
                const int64_t v = int64_t(row[x]) + predictLow(row, up, x);
                row[x] = int32_t(v > kLowCap ? kLowCap : (v < -kLowCap ? -kLowCap : v));
            }
        }
    }
    return ok;
}

void encodeBlock(BlockCoding coding, int subband, uint32_t level, const int32_t *q, uint32_t rows, uint32_t cols,
                 size_t stride, std::vector<uint8_t> &out) {
    if (coding == BlockCoding::First)
        encodeBlock(q, rows, cols, stride, out);
    else
        encodeContextBlock(q, rows, cols, stride, subband, level, out);
}

bool decodeBlock(BlockCoding coding, int subband, uint32_t level, const uint8_t *data, size_t size, uint32_t rows,
                 uint32_t cols, int32_t *q, size_t stride) {
    return coding == BlockCoding::First ? decodeBlock(data, size, rows, cols, q, stride)
                                        : decodeContextBlock(data, size, rows, cols, q, stride, subband, level);
}

BlockCoding blockCodingOf(uint16_t version) {
    return version >= kContextFormatVersion ? BlockCoding::Context : BlockCoding::First;
}

}  // namespace ecw
