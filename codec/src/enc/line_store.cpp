// The lossless line store (enc/line_store.h): prediction, then each group
// of residuals packed at the width its largest needs, written and read back
// by the same steps.
#include "enc/line_store.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "dsp/samples.h"
#include "dsp/simd.h"
#include "enc/io.h"

namespace ecw {

namespace {

constexpr const char *kRole = "temporary file";
constexpr size_t kBufferBytes = size_t(64) << 10;

// Residuals (zigzag: 0, -1, 1, -2, ... as 0, 1, 2, 3, ...) reach 2 x 510:
// colour differences of -255..255 predicted within that range.
constexpr uint32_t kResidualBits = 11;
// A line's residuals go in groups of kGroup, each at the bit width of its
// largest after a code for that width: 0 the same as the group before, 10
// one more, 110 one less, 111 and 4 bits any other. A group of zeros (width
// 0) is followed by how many groups of zeros there are from it on in the
// line (Elias gamma: the count's bit length less one in zeros, then the
// count).
constexpr uint32_t kGroup = 8;

// The median edge predictor from the left (a), above (b) and above-left
// (c): the median of min(a, b), max(a, b) and a + b - c.
inline int32_t predict(int32_t a, int32_t b, int32_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), a + b - c));
}

inline uint32_t zigzag(int32_t e) { return e >= 0 ? uint32_t(e) << 1 : (uint32_t(-e) << 1) - 1; }
inline int32_t unzigzag(uint32_t u) { return int32_t(u >> 1) ^ -int32_t(u & 1); }
// The OR of the kGroup residuals from g: two 64-bit reads, folded.
inline uint32_t groupOr(const uint16_t *g) {
    static_assert(kGroup == 8, "two 64-bit reads per group");
    uint64_t a, b;
    std::memcpy(&a, g, 8);
    std::memcpy(&b, g + 4, 8);
    a |= b;
    a |= a >> 32;
    a |= a >> 16;
    return uint32_t(a & 0xFFFFu);
}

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

void residuals(const int16_t *cur, const int16_t *prev, uint16_t *u, uint32_t n) {
    for (uint32_t x = 0; x < n; ++x)
        u[x] = uint16_t(zigzag(cur[x] - predict(cur[int64_t(x) - 1], prev[x], prev[int64_t(x) - 1])));
}

void inverseRct(const int16_t *y, const int16_t *cb, const int16_t *cr, float *r, float *g, float *b, uint32_t n) {
    for (uint32_t x = 0; x < n; ++x) {
        const int32_t gg = y[x] - ((cb[x] + cr[x]) >> 2);
        r[x] = float(cr[x] + gg);
        g[x] = float(gg);
        b[x] = float(cb[x] + gg);
    }
}

void toFloats(const int16_t *in, float *out, uint32_t n) {
    for (uint32_t x = 0; x < n; ++x) out[x] = float(in[x]);
}

}  // namespace ref

#if ECW_SSE2
namespace {
// Eight 16-bit values to floats.
inline void store8(__m128i v, float *out) {
    const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16), hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
    _mm_storeu_ps(out, _mm_cvtepi32_ps(lo));
    _mm_storeu_ps(out + 4, _mm_cvtepi32_ps(hi));
}
}  // namespace

void inverseRct(const int16_t *y, const int16_t *cb, const int16_t *cr, float *r, float *g, float *b, uint32_t n) {
    auto load = [](const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    uint32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m128i cbv = load(cb + x), crv = load(cr + x);
        const __m128i gg = _mm_sub_epi16(load(y + x), _mm_srai_epi16(_mm_add_epi16(cbv, crv), 2));
        store8(_mm_add_epi16(crv, gg), r + x);
        store8(gg, g + x);
        store8(_mm_add_epi16(cbv, gg), b + x);
    }
    ref::inverseRct(y + x, cb + x, cr + x, r + x, g + x, b + x, n - x);
}

void toFloats(const int16_t *in, float *out, uint32_t n) {
    uint32_t x = 0;
    for (; x + 8 <= n; x += 8) store8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x)), out + x);
    ref::toFloats(in + x, out + x, n - x);
}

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

void residuals(const int16_t *cur, const int16_t *prev, uint16_t *u, uint32_t n) {
    auto load = [](const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    uint32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m128i a = load(cur + int64_t(x) - 1), up = load(prev + x), ul = load(prev + int64_t(x) - 1),
                      v = load(cur + x);
        const __m128i mn = _mm_min_epi16(a, up), mx = _mm_max_epi16(a, up);
        const __m128i pred = _mm_max_epi16(mn, _mm_min_epi16(mx, _mm_sub_epi16(_mm_add_epi16(a, up), ul)));
        const __m128i e = _mm_sub_epi16(v, pred);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(u + x), _mm_xor_si128(_mm_slli_epi16(e, 1), _mm_srai_epi16(e, 15)));
    }
    ref::residuals(cur + x, prev + x, u + x, n - x);
}
#else
void takeSamples(const float *in, int16_t *out, uint32_t n) { ref::takeSamples(in, out, n); }
void forwardRct(int16_t *r, int16_t *g, int16_t *b, uint32_t n) { ref::forwardRct(r, g, b, n); }
void residuals(const int16_t *cur, const int16_t *prev, uint16_t *u, uint32_t n) { ref::residuals(cur, prev, u, n); }
void inverseRct(const int16_t *y, const int16_t *cb, const int16_t *cr, float *r, float *g, float *b, uint32_t n) {
    ref::inverseRct(y, cb, cr, r, g, b, n);
}
void toFloats(const int16_t *in, float *out, uint32_t n) { ref::toFloats(in, out, n); }
#endif

}  // namespace linestore

// Per component: the width of its last group.
struct LineStore::Model {
    std::vector<uint32_t> width;
    explicit Model(uint32_t components) : width(components, 0) {}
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
    out_.reserve(kBufferBytes + lineRoom());  // flushed past kBufferBytes: never grown by doubling
}

size_t LineStore::lineRoom() const { return size_t(width_) * bands_ * 2 + 16; }

LineStore::~LineStore() { remove(); }

Status LineStore::create(const std::string &outputName) {
    ECW_TRY(createTemporary(file_, outputName, name_));
    created_ = true;
    return {};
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
    // Room for the line at its worst (a group of 8 in 95 bits), written a
    // 32-bit word at a time.
    const size_t need = outPos_ + lineRoom();
    if (out_.size() < need) out_.resize(need);  // within the capacity reserved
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
    // Room for a whole last group: the residuals past w stay zero, so each
    // group is read whole.
    if (resid_.size() < size_t(w) + kGroup) resid_.assign(size_t(w) + kGroup, 0);
    uint16_t *res = resid_.data();
    for (uint32_t b = 0; b < bands_; ++b) {
        const int16_t *p = prev_.data() + size_t(b) * stride;
        int16_t *c = cur_.data() + size_t(b) * stride;
        c[0] = p[1];  // left of the first sample: the one above it
        linestore::residuals(c + 1, p + 1, res, w);
        uint32_t &last = model_->width[b];
        const uint32_t groups = (w + kGroup - 1) / kGroup;
        for (uint32_t gi = 0; gi < groups; ++gi) {
            const uint32_t x = gi * kGroup, n = std::min(kGroup, w - x);
            const uint16_t *g = res + x;
            const uint32_t any = groupOr(g);
            const uint32_t width = uint32_t(std::bit_width(any));
            if (width == last) {
                put(0, 1);
            } else if (width == last + 1) {
                put(2, 2);
            } else if (width + 1 == last) {
                put(6, 3);
            } else {
                put((7u << 4) | width, 7);
            }
            last = width;
            if (width) {
                // Four values in one write where they fit in 32 bits, else two.
                uint32_t i = 0;
                if (4 * width <= 32) {
                    for (; i + 4 <= n; i += 4)
                        put((((uint32_t(g[i]) << width | g[i + 1]) << width | g[i + 2]) << width) | g[i + 3],
                            4 * width);
                }
                for (; i + 2 <= n; i += 2) put(uint32_t(g[i]) << width | g[i + 1], 2 * width);
                if (i < n) put(g[i], width);
                continue;
            }
            // The groups of zeros from here on.
            uint32_t end = gi + 1;
            for (; end < groups; ++end) {
                if (groupOr(res + size_t(end) * kGroup)) break;
            }
            const uint32_t run = end - gi, bitsOf = uint32_t(std::bit_width(run));
            put(0, bitsOf - 1);
            put(run, bitsOf);
            gi = end - 1;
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
    auto get = [&](uint32_t n) -> uint32_t {  // n <= 32; get(0) just refills
        if (k.count < n || n == 0) {
            // Refilled to 57 bits or more: most calls find their bits held.
            for (; k.count <= 56; k.count += 8) k.bits = (k.bits << 8) | byte();
        }
        k.count -= n;
        return n ? uint32_t((k.bits >> k.count) & ((uint64_t(1) << n) - 1)) : 0;
    };
    for (uint32_t b = 0; b < bands_; ++b) {
        const int16_t *p = prev_.data() + size_t(b) * stride;
        int16_t *c = cur_.data() + size_t(b) * stride;
        c[0] = p[1];
        uint32_t &last = model_->width[b];
        for (uint32_t x = 1; x <= w;) {
            uint32_t width = last;
            if (get(1)) {
                if (!get(1)) {
                    width = last + 1;
                } else if (!get(1)) {
                    width = last - 1;
                } else {
                    width = get(4);
                }
            }
            // Only a damaged file gives more: its lines are wrong, never out of bounds.
            width = std::min(width, kResidualBits);
            last = width;
            uint32_t n = std::min(kGroup, w + 1 - x);
            if (width == 0) {
                uint32_t zeros = 0;
                while (zeros < 31 && get(1) == 0) ++zeros;
                const uint32_t run = (1u << zeros) | get(zeros);
                n = uint32_t(std::min<uint64_t>(uint64_t(run) * kGroup, w + 1 - x));
            }
            // The left and above-left samples carried in registers.
            int32_t a = c[x - 1], ul = p[x - 1];
            if (width == 0) {
                for (const uint32_t end = x + n; x < end; ++x) {
                    const int32_t up = p[x];
                    a = predict(a, up, ul);
                    c[x] = int16_t(a);
                    ul = up;
                }
                continue;
            }
            // The group's values, four at a time from the bits held (44 at most).
            uint32_t u[kGroup];
            const uint32_t mask = (1u << width) - 1;
            for (uint32_t i = 0; i < n; i += 4) {
                const uint32_t m = std::min(4u, n - i);
                if (k.count < m * width) get(0);
                for (uint32_t j = 0; j < m; ++j) {
                    k.count -= width;
                    u[i + j] = uint32_t(k.bits >> k.count) & mask;
                }
            }
            for (uint32_t i = 0; i < n; ++i, ++x) {
                const int32_t up = p[x];
                a = int16_t(predict(a, up, ul) + unzigzag(u[i]));
                c[x] = int16_t(a);
                ul = up;
            }
        }
        c[w + 1] = c[w];
    }
    ECW_TRY(failed);
    std::swap(prev_, cur_);
    const int16_t *y = prev_.data() + 1;
    if (rct_) {
        linestore::inverseRct(y, y + stride, y + 2 * stride, rows[0], rows[1], rows[2], w);
    } else {
        for (uint32_t b = 0; b < bands_; ++b) linestore::toFloats(y + size_t(b) * stride, rows[b], w);
    }
    ++readLines_;
    return {};
}

}  // namespace ecw
