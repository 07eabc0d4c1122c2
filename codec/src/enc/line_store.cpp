// The lossless line store (enc/line_store.h): prediction, contexts, Rice
// codes with adaptive parameters and runs in flat areas, written and read
// back by the same steps.
#include "enc/line_store.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "dsp/samples.h"
#include "dsp/simd.h"
#include "enc/io.h"

namespace ecw {

namespace {

constexpr const char *kRole = "temporary file";
constexpr int kNameTries = 100;  // as the parking's names
constexpr size_t kBufferBytes = size_t(64) << 10;

// Residuals (zigzag: 0, -1, 1, -2, ... as 0, 1, 2, 3, ...) reach 2 x 510:
// colour differences of -255..255 predicted within that range.
constexpr uint32_t kResidualBits = 11;
// A Rice code's unary part this long is an escape: the residual follows in
// kResidualBits bits. With parameters up to kMaxK (a mean residual of
// 2^kMaxK at most) every other code fits in 32 bits.
constexpr uint32_t kMaxUnary = 20;
constexpr uint32_t kMaxK = 11;
static_assert(kMaxUnary + kMaxK <= 32);
// Local activity (the sum of three neighbour gradients) in kContexts bins;
// one more context for the sample that ends a run.
constexpr uint32_t kContexts = 8;
constexpr uint32_t kRunEnd = kContexts;
// A context's running sums are halved after this many samples.
constexpr uint32_t kHalveAt = 64;
// Run lengths: a run codes 2^kRunOrder[index] samples per 1 bit, the index
// rising after each full stretch and falling after each run that ends.
constexpr uint8_t kRunOrder[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2,  2,  2,  3,  3,  3,  3,
                                   4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The activity's bin (0: flat, a run starts), by table up to kBinTable.
constexpr int32_t kBinTable = 128;
constexpr uint32_t activityBinOf(int32_t d) {
    if (d <= 2) return d == 0 ? 0 : 1;
    if (d <= 10) return d <= 5 ? 2 : 3;
    if (d <= 40) return d <= 20 ? 4 : 5;
    return d <= 80 ? 6 : 7;
}
struct BinTable {
    uint8_t bin[kBinTable];
    constexpr BinTable() : bin() {
        for (int32_t d = 0; d < kBinTable; ++d) bin[d] = uint8_t(activityBinOf(d));
    }
};
constexpr BinTable kBins;
inline uint32_t activityBin(int32_t d) { return kBins.bin[std::min(d, kBinTable - 1)]; }

// The median edge predictor from the left (a), above (b) and above-left
// (c): the median of min(a, b), max(a, b) and a + b - c.
inline int32_t predict(int32_t a, int32_t b, int32_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), a + b - c));
}

inline uint32_t zigzag(int32_t e) { return e >= 0 ? uint32_t(e) << 1 : (uint32_t(-e) << 1) - 1; }
inline int32_t unzigzag(uint32_t u) { return (u & 1) ? -int32_t((u + 1) >> 1) : int32_t(u >> 1); }

}  // namespace

namespace linestore {

namespace ref {

void takeSamples(const float *in, int16_t *out, uint32_t n) {
    for (uint32_t x = 0; x < n; ++x) out[x] = int16_t(int32_t(ecw::ref::centredSample(in[x])) + 128);
}

void forwardRct(int16_t *r, int16_t *g, int16_t *b, uint32_t n) {
    for (uint32_t x = 0; x < n; ++x) {
        const int32_t rr = r[x], gg = g[x], bb = b[x];
        r[x] = int16_t((rr + 2 * gg + bb) >> 2);
        g[x] = int16_t(bb - gg);
        b[x] = int16_t(rr - gg);
    }
}

void residuals(const int16_t *cur, const int16_t *prev, uint16_t *u, uint8_t *bin, uint32_t n) {
    for (uint32_t x = 0; x < n; ++x) {
        const int32_t a = cur[int64_t(x) - 1], up = prev[x], ul = prev[int64_t(x) - 1], ur = prev[x + 1];
        bin[x] = uint8_t(activityBinOf(std::abs(ur - up) + std::abs(up - ul) + std::abs(ul - a)));
        u[x] = uint16_t(zigzag(cur[x] - predict(a, up, ul)));
    }
}

}  // namespace ref

#if ECW_SSE2
void takeSamples(const float *in, int16_t *out, uint32_t n) {
    const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
    uint32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        // max(v, 0) gives 0 for NaN (the second operand), as the plain loop does.
        const __m128 v0 = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + x), zero), top);
        const __m128 v1 = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + x + 4), zero), top);
        const __m128i i0 = _mm_cvttps_epi32(_mm_add_ps(v0, half)), i1 = _mm_cvttps_epi32(_mm_add_ps(v1, half));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_packs_epi32(i0, i1));
    }
    ref::takeSamples(in + x, out + x, n - x);
}

void forwardRct(int16_t *r, int16_t *g, int16_t *b, uint32_t n) {
    uint32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m128i rr = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r + x));
        const __m128i gg = _mm_loadu_si128(reinterpret_cast<const __m128i *>(g + x));
        const __m128i bb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + x));
        const __m128i y = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(rr, bb), _mm_add_epi16(gg, gg)), 2);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(r + x), y);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(g + x), _mm_sub_epi16(bb, gg));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(b + x), _mm_sub_epi16(rr, gg));
    }
    ref::forwardRct(r + x, g + x, b + x, n - x);
}

void residuals(const int16_t *cur, const int16_t *prev, uint16_t *u, uint8_t *bin, uint32_t n) {
    auto load = [](const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    auto absdiff = [](__m128i p, __m128i q) {
        const __m128i d = _mm_sub_epi16(p, q);
        return _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
    };
    const __m128i t1 = _mm_set1_epi16(0), t2 = _mm_set1_epi16(2), t3 = _mm_set1_epi16(5), t4 = _mm_set1_epi16(10),
                  t5 = _mm_set1_epi16(20), t6 = _mm_set1_epi16(40), t7 = _mm_set1_epi16(80);
    uint32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m128i a = load(cur + int64_t(x) - 1), up = load(prev + x), ul = load(prev + int64_t(x) - 1),
                      ur = load(prev + x + 1), v = load(cur + x);
        const __m128i mn = _mm_min_epi16(a, up), mx = _mm_max_epi16(a, up);
        const __m128i pred = _mm_max_epi16(mn, _mm_min_epi16(mx, _mm_sub_epi16(_mm_add_epi16(a, up), ul)));
        const __m128i e = _mm_sub_epi16(v, pred);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(u + x), _mm_xor_si128(_mm_slli_epi16(e, 1), _mm_srai_epi16(e, 15)));
        const __m128i d = _mm_add_epi16(_mm_add_epi16(absdiff(ur, up), absdiff(up, ul)), absdiff(ul, a));
        // The bin: how many of the thresholds d passes (each compare gives -1).
        __m128i m = _mm_add_epi16(_mm_cmpgt_epi16(d, t1), _mm_cmpgt_epi16(d, t2));
        m = _mm_add_epi16(m, _mm_add_epi16(_mm_cmpgt_epi16(d, t3), _mm_cmpgt_epi16(d, t4)));
        m = _mm_add_epi16(m, _mm_add_epi16(_mm_cmpgt_epi16(d, t5), _mm_cmpgt_epi16(d, t6)));
        m = _mm_add_epi16(m, _mm_cmpgt_epi16(d, t7));
        const __m128i bins = _mm_sub_epi16(_mm_setzero_si128(), m);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(bin + x), _mm_packus_epi16(bins, bins));
    }
    ref::residuals(cur + x, prev + x, u + x, bin + x, n - x);
}
#else
void takeSamples(const float *in, int16_t *out, uint32_t n) { ref::takeSamples(in, out, n); }
void forwardRct(int16_t *r, int16_t *g, int16_t *b, uint32_t n) { ref::forwardRct(r, g, b, n); }
void residuals(const int16_t *cur, const int16_t *prev, uint16_t *u, uint8_t *bin, uint32_t n) {
    ref::residuals(cur, prev, u, bin, n);
}
#endif

}  // namespace linestore

// Per component and context: the residuals' running sum and count, from
// which the Rice parameter follows; per component the run index.
struct LineStore::Model {
    // k is the least with count x 2^k >= sum, worked out again when the
    // count reaches a power of two (and at each halving, every kHalveAt / 2
    // samples from then on).
    struct Context {
        uint32_t sum = 2, count = 1, k = 1;
        void add(uint32_t u) {
            sum += u;
            ++count;
            if ((count & (count - 1)) != 0) return;
            if (count == kHalveAt) {
                sum = (sum + 1) >> 1;
                count >>= 1;
            }
            const int32_t d = int32_t(std::bit_width(sum)) - int32_t(std::bit_width(count));
            k = d <= 0 ? 0 : uint32_t(d);
            if ((count << k) < sum) ++k;
            k = std::min(k, kMaxK);
        }
    };
    std::vector<Context> contexts;  // [component][context]
    std::vector<uint32_t> runIndex;  // [component]
    explicit Model(uint32_t components) : contexts(size_t(components) * (kContexts + 1)), runIndex(components, 0) {}
};

// The bits: written most significant first, 64 at a time at most held.
struct LineStore::Coder {
    uint64_t bits = 0;
    uint32_t count = 0;
};

LineStore::LineStore(uint32_t width, uint32_t bands, bool rct)
    : width_(width), bands_(bands), rct_(rct && bands == 3) {
    prev_.assign(size_t(bands_) * (width_ + 2), 0);
    cur_.assign(prev_.size(), 0);
    for (uint32_t b = 0; b < bands_; ++b) {
        // Before the first line: the middle of each component's range.
        const int16_t mid = rct_ && b > 0 ? 0 : 128;
        std::fill(prev_.begin() + b * (width_ + 2), prev_.begin() + (b + 1) * (width_ + 2), mid);
    }
    model_ = std::make_unique<Model>(bands_);
    coder_ = std::make_unique<Coder>();
}

LineStore::~LineStore() { remove(); }

Status LineStore::create(const std::string &outputName) {
    Status last;
    for (int i = 0; i < kNameTries; ++i) {
        name_ = outputName + ".tmp" + std::to_string(i);
        last = createExclusive(file_, kRole, name_);
        if (last.ok()) {
            created_ = true;
            return {};
        }
    }
    return std::move(last).withinf("no free name after %d tries", kNameTries);
}

void LineStore::remove() {
    (void)file_.close();
    if (created_) (void)File::remove(name_);
    created_ = false;
}

void LineStore::drop() {
    storing_ = false;
    remove();
    out_ = {};
    outPos_ = 0;
    prev_ = {};
    cur_ = {};
    resid_ = {};
    bins_ = {};
}

Status LineStore::flushOut() {
    if (outPos_ == 0) return {};
    ECW_TRY(writeAt(file_, out_.data(), outPos_, written_, kRole));
    written_ += outPos_;
    outPos_ = 0;
    return {};
}

Status LineStore::add(const float *const *rows) {
    if (!storing_ || finished_) return fail(Failure::Sequence, "line store: line %u added after the end", added_);
    const uint32_t w = width_, stride = w + 2;
    // The samples as the encoder takes them, colour transformed.
    for (uint32_t b = 0; b < bands_; ++b) linestore::takeSamples(rows[b], cur_.data() + size_t(b) * stride + 1, w);
    if (rct_) {
        int16_t *r = cur_.data() + 1;
        linestore::forwardRct(r, r + stride, r + 2 * stride, w);
    }
    Coder &k = *coder_;
    // Room for the line at its worst (36 bits a sample), written a 32-bit
    // word at a time.
    const size_t need = outPos_ + size_t(w) * bands_ * 5 + 8;
    if (out_.size() < need) out_.resize(need);
    uint8_t *out = out_.data();
    size_t pos = outPos_;
    uint64_t bits = k.bits;
    uint32_t count = k.count;
    auto put = [&](uint32_t value, uint32_t n) {  // n <= 32, count < 32 before
        bits = (bits << n) | value;
        count += n;
        if (count >= 32) {
            count -= 32;
            const uint32_t word = uint32_t(bits >> count);
            out[pos] = uint8_t(word >> 24);
            out[pos + 1] = uint8_t(word >> 16);
            out[pos + 2] = uint8_t(word >> 8);
            out[pos + 3] = uint8_t(word);
            pos += 4;
        }
    };
    auto rice = [&](Model::Context &m, uint32_t u) {
        const uint32_t r = m.k, q = u >> r;
        if (q < kMaxUnary) {
            put((1u << r) | (u & ((1u << r) - 1)), q + 1 + r);
        } else {
            put(1, kMaxUnary + 1);
            put(u, kResidualBits);
        }
        m.add(u);
    };
    if (resid_.size() < size_t(w) + 2) {
        resid_.resize(size_t(w) + 2);
        bins_.resize(size_t(w) + 2);
    }
    uint16_t *res = resid_.data();
    uint8_t *bin = bins_.data();
    for (uint32_t b = 0; b < bands_; ++b) {
        const int16_t *p = prev_.data() + size_t(b) * stride;
        int16_t *c = cur_.data() + size_t(b) * stride;
        Model::Context *ctx = model_->contexts.data() + size_t(b) * (kContexts + 1);
        uint32_t &runIndex = model_->runIndex[b];
        c[0] = p[1];  // left of the first sample: the one above it
        // The whole line is known: every residual and context first.
        linestore::residuals(c + 1, p + 1, res + 1, bin + 1, w);
        for (uint32_t x = 1; x <= w;) {
            if (bin[x] == 0) {
                // A flat neighbourhood: the run of samples equal to the left one.
                const int16_t a = c[x - 1];
                uint32_t end = x;
                while (end <= w && c[end] == a) ++end;
                uint32_t run = end - x;
                while (run >= (1u << kRunOrder[runIndex])) {
                    put(1, 1);
                    run -= 1u << kRunOrder[runIndex];
                    if (runIndex < 31) ++runIndex;
                }
                if (end > w) {
                    if (run > 0) put(1, 1);  // to the end of the line
                    x = end;
                    continue;
                }
                put(0, 1);
                if (kRunOrder[runIndex]) put(run, kRunOrder[runIndex]);
                if (runIndex > 0) --runIndex;
                rice(ctx[kRunEnd], zigzag(c[end] - p[end]));
                x = end + 1;
                continue;
            }
            rice(ctx[bin[x]], res[x]);
            ++x;
        }
        c[w + 1] = c[w];
    }
    k.bits = bits;
    k.count = count;
    outPos_ = pos;
    std::swap(prev_, cur_);
    ++added_;
    if (outPos_ >= kBufferBytes) ECW_TRY(flushOut());
    return {};
}

Status LineStore::finish() {
    if (!storing_) return fail(Failure::Sequence, "line store: finished after it was dropped");
    if (finished_) return {};
    Coder &k = *coder_;
    out_.resize(outPos_ + 4);
    for (; k.count >= 8; k.count -= 8) out_[outPos_++] = uint8_t(k.bits >> (k.count - 8));
    if (k.count) out_[outPos_++] = uint8_t(k.bits << (8 - k.count));  // the last bits, zeros after them
    k.count = 0;
    ECW_TRY(flushOut());
    finished_ = true;
    return {};
}

Status LineStore::fill() {
    const uint64_t left = written_ - readOffset_;
    in_.resize(size_t(std::min<uint64_t>(left, kBufferBytes)));
    inPos_ = 0;
    if (in_.empty()) return {};
    ECW_TRY(readAt(file_, in_.data(), in_.size(), readOffset_, kRole));
    readOffset_ += in_.size();
    return {};
}

Status LineStore::read(float *const *rows) {
    if (!finished_ || !storing_) return fail(Failure::Sequence, "line store: read before it was finished");
    if (readLines_ >= added_)
        return fail(Failure::Sequence, "line store: line %u read, %u were stored", readLines_, added_);
    const uint32_t w = width_, stride = w + 2;
    Coder &k = *coder_;
    Status failed;
    auto byte = [&]() -> uint32_t {
        if (inPos_ == in_.size()) {
            if (Status s = fill(); !s.ok()) failed = s;
            if (in_.empty()) return 0;  // past the end: only in a damaged file, whose lines are then wrong
        }
        return in_[inPos_++];
    };
    if (!decoding_) {
        // Back to the first line: the model, the neighbours and the bits afresh.
        decoding_ = true;
        model_ = std::make_unique<Model>(bands_);
        for (uint32_t b = 0; b < bands_; ++b) {
            const int16_t mid = rct_ && b > 0 ? 0 : 128;
            std::fill(prev_.begin() + b * stride, prev_.begin() + (b + 1) * stride, mid);
        }
        k = Coder{};
        readOffset_ = 0;
        in_.clear();
        inPos_ = 0;
    }
    auto get = [&](uint32_t n) -> uint32_t {  // n <= 32
        while (k.count < n) {
            k.bits = (k.bits << 8) | byte();
            k.count += 8;
        }
        k.count -= n;
        return n ? uint32_t((k.bits >> k.count) & ((uint64_t(1) << n) - 1)) : 0;
    };
    auto rice = [&](Model::Context &m) {
        const uint32_t r = m.k;
        uint32_t q = 0;
        while (q < kMaxUnary && get(1) == 0) ++q;
        uint32_t u;
        if (q < kMaxUnary) {
            u = (q << r) | get(r);
        } else {
            (void)get(1);
            u = get(kResidualBits);
        }
        m.add(u);
        return u;
    };
    for (uint32_t b = 0; b < bands_; ++b) {
        const int16_t *p = prev_.data() + size_t(b) * stride;
        int16_t *c = cur_.data() + size_t(b) * stride;
        Model::Context *ctx = model_->contexts.data() + size_t(b) * (kContexts + 1);
        uint32_t &runIndex = model_->runIndex[b];
        c[0] = p[1];
        for (uint32_t x = 1; x <= w;) {
            const int32_t a = c[x - 1], up = p[x], ul = p[x - 1], ur = p[x + 1];
            const int32_t d = std::abs(ur - up) + std::abs(up - ul) + std::abs(ul - a);
            if (d == 0) {
                bool ended = false;
                while (get(1) == 1) {
                    const uint32_t full = 1u << kRunOrder[runIndex];
                    const uint32_t n = std::min(full, w + 1 - x);
                    for (uint32_t i = 0; i < n; ++i) c[x++] = int16_t(a);
                    if (n == full && runIndex < 31) ++runIndex;
                    if (x > w) {
                        ended = true;
                        break;
                    }
                }
                if (ended) continue;
                const uint32_t run = std::min(get(kRunOrder[runIndex]), w - x);
                for (uint32_t i = 0; i < run; ++i) c[x++] = int16_t(a);
                if (runIndex > 0) --runIndex;
                c[x] = int16_t(p[x] + unzigzag(rice(ctx[kRunEnd])));
                ++x;
                continue;
            }
            c[x] = int16_t(predict(a, up, ul) + unzigzag(rice(ctx[activityBin(d)])));
            ++x;
        }
        c[w + 1] = c[w];
    }
    ECW_TRY(failed);
    std::swap(prev_, cur_);
    const int16_t *y = prev_.data() + 1;
    for (uint32_t b = 0; b < bands_; ++b) {
        const int16_t *c = y + size_t(b) * stride;
        float *o = rows[b];
        if (rct_) {
            const int16_t *cb = y + stride, *cr = y + 2 * stride;
            for (uint32_t x = 0; x < w; ++x) {
                const int32_t g = y[x] - ((cb[x] + cr[x]) >> 2);
                o[x] = float(b == 0 ? cr[x] + g : b == 1 ? g : cb[x] + g);
            }
        } else {
            for (uint32_t x = 0; x < w; ++x) o[x] = float(c[x]);
        }
    }
    ++readLines_;
    return {};
}

}  // namespace ecw
