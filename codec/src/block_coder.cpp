/*
 * Codes a block of signed coefficients with an adaptive binary range coder, and decodes it again.
 * Rows go top to bottom; each coefficient becomes a few yes/no decisions whose probabilities are
 * chosen by neighbours already coded, and quiet groups of four share one flag. encodeBlock and
 * decodeBlock must take the same decisions in the same order with the same models, since one
 * differing step garbles everything after it. Both keep only two padded rows of capped magnitudes
 * and signs as context. An all-zero block is coded as no bytes at all.
 */
#include "block_coder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ecw {
namespace {

// A model holds the probability of a 0 bit in units of 1/32768. With a shift of 5 the updates
// stall at 31 and at 32737, so neither bit value ever gets an empty share of the range.
constexpr int kProbBits = 15;
constexpr uint32_t kProbOne = 1u << kProbBits;
constexpr int kAdapt = 5;
// The range is refilled by a byte whenever it falls below this, so range >> kProbBits is at least
// 512 when a bit is coded.
constexpr uint32_t kTop = 1u << 24;

constexpr int kMagCtx = 10;
// Run mode: four coefficients whose causal neighbourhood is all zero are
// first coded together with one "any nonzero" flag.
constexpr uint32_t kRun = 4;
constexpr size_t kPad = 8;  // zero samples after each magnitude row (run check reads ahead)

// True if the magnitudes prev[x-1 .. x+4] are all zero.
inline bool quietAbove(const uint8_t *prev, uint32_t x) {
    uint64_t v;
    std::memcpy(&v, prev + int(x) - 1, 8);
    // The load takes eight bytes and the mask keeps the first six, as a little-endian machine
    // orders them. Those are the upper neighbours of x to x+3, from the north-west of the first to
    // the north-east of the last. The two spare bytes may lie in the row's padding.
    return (v & 0x0000FFFFFFFFFFFFull) == 0;
}
constexpr int kEgCtx = 3;
constexpr int kEgMax = 30;  // Exp-Golomb prefix cap: values below 2^30
// Shared by Encoder::finish, which drops up to this many zero bytes, and decodeBlock, which
// tolerates as many missing ones; the two must agree.
constexpr size_t kMaxImplied = 4;

// The constructor walks the struct as one flat array, so every member must be made of uint16_t.
struct Models {
    // Index 0 is for a group starting at column 0, index 1 for the others.
    uint16_t run[2];
    uint16_t runPos[3];  // position of the first nonzero in a live run: a 2-level tree
    uint16_t zero[kMagCtx];
    uint16_t gt1[kMagCtx];
    uint16_t gt2[kMagCtx];
    // Indexed by 3 * west + north, each 0 for negative, 1 for zero and 2 for positive. West
    // negative and north positive gives 2.
    uint16_t sign[9];
    uint16_t eg[kEgCtx][kEgMax + 1];
    Models() {
        uint16_t *p = &run[0];
        const size_t n = sizeof(Models) / sizeof(uint16_t);
        for (size_t i = 0; i < n; ++i) p[i] = uint16_t(kProbOne / 2);
    }
};

// Context class of the neighbourhood weight 2(|W|+|N|) + |NW| + |NE|.
constexpr uint8_t kClassOf[64] = {0, 1, 2, 3, 3, 4, 4, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7,
                                  8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9,
                                  9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
// With magnitudes capped at 7 the weight is at most 2 * 14 + 14 = 42, which stays inside the 64
// entries of kClassOf.
inline int cap(int32_t v) { return v > 7 ? 7 : v; }
// For example, w = 1, n = 2, nw = 0 and ne = 1 weigh 7, which is class 5.
inline int classOf(int w, int n, int nw, int ne) { return kClassOf[2 * (w + n) + nw + ne]; }
// Pools the ten classes into three, since large values are rarer and would train ten separate sets
// slowly.
inline int egClass(int c) { return c < 4 ? 0 : (c < 7 ? 1 : 2); }
inline int signOf(int32_t v) { return v > 0 ? 2 : (v < 0 ? 0 : 1); }

// low_ is the bottom of the current interval, with a possible carry in bit 32. Bytes a carry could
// still change are held back as cache_ followed by cacheSize_ - 1 bytes of 0xFF.
class Encoder {
public:
    explicit Encoder(std::vector<uint8_t> &out) : out_(out) {}
    // A 0 takes the lower part of the range, in proportion to p, and a 1 the rest. p then moves
    // 1/32 of the way towards the bit seen: from 16384 a 0 makes it 16896. Decoder::bit must split
    // and update identically.
    inline void bit(uint16_t &p, int b) {
        const uint32_t bound = (range_ >> kProbBits) * p;
        if (!b) {
            range_ = bound;
            p = uint16_t(p + ((kProbOne - p) >> kAdapt));
        } else {
            low_ += bound;
            range_ -= bound;
            p = uint16_t(p - (p >> kAdapt));
        }
        while (range_ < kTop) {
            range_ <<= 8;
            shiftLow();
        }
    }
    // Writes the low nbits of v, highest first, each at even odds by halving the range and without
    // a model. With nbits 0 it writes nothing.
    inline void direct(uint32_t v, int nbits) {
        for (int i = nbits - 1; i >= 0; --i) {
            range_ >>= 1;
            if ((v >> i) & 1) low_ += range_;
            while (range_ < kTop) {
                range_ <<= 8;
                shiftLow();
            }
        }
    }
    void finish() {
        // Five shifts push out the held byte and the four bytes of low_.
        for (int i = 0; i < 5; ++i) shiftLow();
        // The first byte is always zero (low starts at 0 and cannot carry
        // before the first shift); the decoder assumes it.
        if (!out_.empty()) out_.erase(out_.begin());
        // Up to kMaxImplied trailing zero bytes are implied too: the decoder
        // reads zeros past the end. The decoder never reads more bytes than
        // the encoder wrote, so any larger overrun means damaged data.
        for (size_t i = 0; i < kMaxImplied && out_.size() > 1 && out_.back() == 0; ++i) out_.pop_back();
    }

private:
    // Moves the top byte of low_ out. A 0xFF without a carry is only counted, as a later carry
    // could still turn it into 0x00. With cache_ 0x12, cacheSize_ 3 and a carry, the bytes written
    // are 0x13, 0x00, 0x00.
    void shiftLow() {
        if (uint32_t(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            uint8_t temp = cache_;
            const uint8_t carry = uint8_t(low_ >> 32);
            do {
                out_.push_back(uint8_t(temp + carry));
                temp = 0xFF;
            } while (--cacheSize_ != 0);
            cache_ = uint8_t(uint32_t(low_) >> 24);
        }
        ++cacheSize_;
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }
    std::vector<uint8_t> &out_;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    // Starts at 1 so that the first shift writes the initial cache_, the zero byte that finish()
    // removes.
    uint64_t cacheSize_ = 1;
};

// code_ holds the coded value relative to the bottom of the interval, so no low is kept and
// carries need no handling.
class Decoder {
public:
    Decoder(const uint8_t *data, size_t size) : p_(data), end_(data + size) {
        // The dropped leading zero byte, then four bytes.
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next();
    }
    inline int bit(uint16_t &p) {
        const uint32_t bound = (range_ >> kProbBits) * p;
        int b;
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
        while (range_ < kTop) {
            range_ <<= 8;
            code_ = (code_ << 8) | next();
        }
        return b;
    }
    inline uint32_t direct(int nbits) {
        uint32_t v = 0;
        for (int i = 0; i < nbits; ++i) {
            range_ >>= 1;
            uint32_t b = 0;
            if (code_ >= range_) {
                code_ -= range_;
                b = 1;
            }
            v = (v << 1) | b;
            while (range_ < kTop) {
                range_ <<= 8;
                code_ = (code_ << 8) | next();
            }
        }
        return v;
    }
    // Bytes consumed past the end of the data (zeros supplied).
    size_t overrun() const { return overrun_; }

private:
    inline uint32_t next() {
        if (p_ < end_) return *p_++;
        ++overrun_;
        return 0;
    }
    const uint8_t *p_, *end_;
    uint32_t code_ = 0, range_ = 0xFFFFFFFFu;
    size_t overrun_ = 0;
};

}  // namespace

// Replaces the contents of out. stride counts coefficients, not bytes. Magnitudes up to 2^30 come
// back exactly.
void encodeBlock(const int32_t *q, uint32_t rows, uint32_t cols, size_t stride, std::vector<uint8_t> &out) {
    out.clear();
    bool any = false;
    for (uint32_t y = 0; y < rows && !any; ++y)
        for (uint32_t x = 0; x < cols; ++x)
            if (q[y * stride + x] != 0) {
                any = true;
                break;
            }
    if (!any) return;
    Models m;
    Encoder enc(out);
    // Magnitudes (capped) and signs of the previous and current rows, with
    // zero padding on both sides.
    const size_t rowLen = size_t(cols) + 1 + kPad;
    std::vector<uint8_t> magBuf(2 * rowLen, 0);
    std::vector<int8_t> sgnBuf(2 * rowLen, 1);
    uint8_t *prevM = magBuf.data() + 1, *curM = magBuf.data() + rowLen + 1;
    int8_t *prevS = sgnBuf.data() + 1, *curS = sgnBuf.data() + rowLen + 1;
    auto codeOne = [&](const int32_t *row, uint32_t x, bool knownNonzero) {
        const int32_t v = row[x];
        // The cast to int matters at x = 0, where an unsigned x - 1 would wrap instead of reaching
        // the padding at index -1.
        const int c = classOf(curM[int(x) - 1], prevM[x], prevM[int(x) - 1], prevM[x + 1]);
        if (!knownNonzero) {
            if (v == 0) {
                enc.bit(m.zero[c], 0);
                curM[x] = 0;
                curS[x] = 1;
                return;
            }
            enc.bit(m.zero[c], 1);
        }
        enc.bit(m.sign[3 * curS[int(x) - 1] + prevS[x]], v < 0);
        const uint32_t a = uint32_t(std::abs(v));
        enc.bit(m.gt1[c], a > 1);
        if (a > 1) {
            enc.bit(m.gt2[c], a > 2);
            if (a > 2) {
                // Writes r as k ones, a zero and its low k bits. For v = -8, a is 8, r is 6 and k
                // is 2: the flags 1, 1, 0 and then the bits 10.
                const uint32_t r = a - 3 + 1;  // >= 1
                int k = 0;
                while ((r >> (k + 1)) != 0) ++k;
                uint16_t *eg = m.eg[egClass(c)];
                for (int i = 0; i < k; ++i) enc.bit(eg[i], 1);
                // At the cap the closing zero is left out, because the decoder stops there by
                // itself.
                if (k < kEgMax) enc.bit(eg[k], 0);
                enc.direct(r & ((1u << k) - 1), k);
            }
        }
        curM[x] = uint8_t(cap(int32_t(a)));
        curS[x] = int8_t(signOf(v));
    };
    for (uint32_t y = 0; y < rows; ++y) {
        const int32_t *row = q + y * stride;
        curM[-1] = 0;
        curS[-1] = 1;
        uint32_t x = 0;
        while (x < cols) {
            // Tests only values the decoder already has, so entering run mode needs no flag. Fewer
            // than four remaining columns are coded one by one.
            if (x + kRun <= cols && curM[int(x) - 1] == 0 && quietAbove(prevM, x)) {
                const bool live = (row[x] | row[x + 1] | row[x + 2] | row[x + 3]) != 0;
                enc.bit(m.run[x == 0 ? 0 : 1], live);
                if (!live) {
                    std::memset(curM + x, 0, kRun);
                    std::memset(curS + x, 1, kRun);
                } else {
                    uint32_t first = 0;
                    while (row[x + first] == 0) ++first;
                    // Two bits give the position: first = 2 is coded as 1 then 0, the second bit
                    // with runPos[2].
                    enc.bit(m.runPos[0], first >= 2);
                    enc.bit(m.runPos[1 + (first >= 2)], first & 1);
                    for (uint32_t k = 0; k < first; ++k) {
                        curM[x + k] = 0;
                        curS[x + k] = 1;
                    }
                    // The live flag and the position already say that this one is nonzero, so its
                    // zero flag is skipped.
                    codeOne(row, x + first, true);
                    for (uint32_t k = first + 1; k < kRun; ++k) codeOne(row, x + k, false);
                }
                x += kRun;
                continue;
            }
            codeOne(row, x, false);
            ++x;
        }
        // The new current row keeps stale values, but each column is written before it is read as
        // a west neighbour.
        std::swap(prevM, curM);
        std::swap(prevS, curS);
    }
    enc.finish();
}

// The mirror of encodeBlock. False means the data ran out, and q may then be partly filled; true
// says only that the bytes sufficed, not that they are undamaged.
bool decodeBlock(const uint8_t *data, size_t size, uint32_t rows, uint32_t cols, int32_t *q, size_t stride) {
    if (size == 0) {
        for (uint32_t y = 0; y < rows; ++y) std::memset(q + y * stride, 0, cols * sizeof(int32_t));
        return true;
    }
    Models m;
    Decoder dec(data, size);
    const size_t rowLen = size_t(cols) + 1 + kPad;
    std::vector<uint8_t> magBuf(2 * rowLen, 0);
    std::vector<int8_t> sgnBuf(2 * rowLen, 1);
    uint8_t *prevM = magBuf.data() + 1, *curM = magBuf.data() + rowLen + 1;
    int8_t *prevS = sgnBuf.data() + 1, *curS = sgnBuf.data() + rowLen + 1;
    auto decodeOne = [&](int32_t *row, uint32_t x, bool knownNonzero) {
        const int c = classOf(curM[int(x) - 1], prevM[x], prevM[int(x) - 1], prevM[x + 1]);
        if (!knownNonzero && !dec.bit(m.zero[c])) {
            row[x] = 0;
            curM[x] = 0;
            curS[x] = 1;
            return;
        }
        const int neg = dec.bit(m.sign[3 * curS[int(x) - 1] + prevS[x]]);
        uint32_t a = 1;
        if (dec.bit(m.gt1[c])) {
            a = 2;
            if (dec.bit(m.gt2[c])) {
                uint16_t *eg = m.eg[egClass(c)];
                int k = 0;
                while (k < kEgMax && dec.bit(eg[k])) ++k;
                const uint32_t r = (1u << k) | dec.direct(k);
                // Undoes r = a - 3 + 1: two ones and the bits 10 give r = 4 | 2 = 6 and a = 8.
                a = r - 1 + 3;
            }
        }
        // Damaged data can give k = 30 and a value beyond int32_t, so the clamp comes before the
        // conversion and the negation.
        const int32_t v = int32_t(a > (1u << 30) ? (1u << 30) : a);
        row[x] = neg ? -v : v;
        curM[x] = uint8_t(cap(v));
        curS[x] = int8_t(neg ? 0 : 2);
    };
    for (uint32_t y = 0; y < rows; ++y) {
        int32_t *row = q + y * stride;
        curM[-1] = 0;
        curS[-1] = 1;
        uint32_t x = 0;
        while (x < cols) {
            if (x + kRun <= cols && curM[int(x) - 1] == 0 && quietAbove(prevM, x)) {
                if (!dec.bit(m.run[x == 0 ? 0 : 1])) {
                    std::memset(row + x, 0, kRun * sizeof(int32_t));
                    std::memset(curM + x, 0, kRun);
                    std::memset(curS + x, 1, kRun);
                } else {
                    const uint32_t hi = uint32_t(dec.bit(m.runPos[0]));
                    const uint32_t first = 2 * hi + uint32_t(dec.bit(m.runPos[1 + hi]));
                    for (uint32_t k = 0; k < first; ++k) {
                        row[x + k] = 0;
                        curM[x + k] = 0;
                        curS[x + k] = 1;
                    }
                    decodeOne(row, x + first, true);
                    for (uint32_t k = first + 1; k < kRun; ++k) decodeOne(row, x + k, false);
                }
                x += kRun;
                continue;
            }
            decodeOne(row, x, false);
            ++x;
        }
        std::swap(prevM, curM);
        std::swap(prevS, curS);
        // Damaged data make the decoder run far past the end; stop early.
        if (dec.overrun() > kMaxImplied) return false;
    }
    return dec.overrun() <= kMaxImplied;
}

}  // namespace ecw
