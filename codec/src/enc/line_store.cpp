// The lossless line store (enc/line_store.h): prediction, contexts, the
// adaptive frequencies and a carry-less range coder, written and read back
// by the same steps.
#include "enc/line_store.h"

#include <algorithm>
#include <cstdlib>

#include "dsp/samples.h"
#include "enc/io.h"

namespace ecw {

namespace {

constexpr const char *kRole = "temporary file";
constexpr int kNameTries = 100;  // as the parking's names
constexpr size_t kBufferBytes = size_t(64) << 10;

// Residuals (zigzag: 0, -1, 1, -2, ... as 0, 1, 2, 3, ...) below kDirect are
// symbols of their own; larger ones are coded by their bit length (a symbol
// each, up to kMaxBits) and the bits below the top one raw. Residuals reach
// 2 x 510 (colour differences of -255..255 predicted within that range).
constexpr uint32_t kDirect = 32;
constexpr uint32_t kDirectBits = 6;  // bit length of kDirect
constexpr uint32_t kMaxBits = 11;
constexpr uint32_t kSymbols = kDirect + kMaxBits - kDirectBits + 1;
// Local activity (the sum of three neighbour gradients) in kContexts bins.
constexpr uint32_t kContexts = 8;
// Frequencies: each use adds kIncrement; all are halved when their total
// passes kMaxTotal (adaptive, and within the coder's precision).
constexpr uint32_t kIncrement = 16;
constexpr uint32_t kMaxTotal = 1u << 13;

// The carry-less range coder's normalisation bounds.
constexpr uint32_t kTop = 1u << 24, kBottom = 1u << 16;

uint32_t activityBin(int32_t d) {
    if (d == 0) return 0;
    if (d <= 2) return 1;
    if (d <= 5) return 2;
    if (d <= 10) return 3;
    if (d <= 20) return 4;
    if (d <= 40) return 5;
    if (d <= 80) return 6;
    return 7;
}

uint32_t bitLength(uint32_t u) {
    uint32_t n = 0;
    while (u) {
        ++n;
        u >>= 1;
    }
    return n;
}

// The median edge predictor from the left (a), above (b) and above-left (c).
inline int32_t predict(int32_t a, int32_t b, int32_t c) {
    const int32_t mx = std::max(a, b), mn = std::min(a, b);
    if (c >= mx) return mn;
    if (c <= mn) return mx;
    return a + b - c;
}

}  // namespace

struct LineStore::Model {
    struct Table {
        uint16_t f[kSymbols];
        uint32_t total;
    };
    std::vector<Table> tables;  // [component][activity]
    explicit Model(uint32_t components) : tables(size_t(components) * kContexts) {
        for (Table &t : tables) {
            std::fill(std::begin(t.f), std::end(t.f), uint16_t(1));
            t.total = kSymbols;
        }
    }
    static void update(Table &t, uint32_t s) {
        t.f[s] = uint16_t(t.f[s] + kIncrement);
        t.total += kIncrement;
        if (t.total > kMaxTotal) {
            t.total = 0;
            for (uint16_t &f : t.f) {
                f = uint16_t((f + 1) / 2);
                t.total += f;
            }
        }
    }
};

struct LineStore::Coder {
    uint32_t low = 0, range = UINT32_MAX, code = 0;
};

LineStore::LineStore(uint32_t width, uint32_t bands, bool rct)
    : width_(width), bands_(bands), rct_(rct && bands == 3) {
    prev_.assign(size_t(bands_) * (width_ + 2), 0);
    cur_.assign(prev_.size(), 0);
    for (uint32_t b = 0; b < bands_; ++b) {
        // Before the first line: the middle of each component's range.
        const int32_t mid = rct_ && b > 0 ? 0 : 128;
        std::fill(prev_.begin() + b * (width_ + 2), prev_.begin() + (b + 1) * (width_ + 2), mid);
    }
    model_ = std::make_unique<Model>(bands_);
    coder_ = std::make_unique<Coder>();
    out_.reserve(kBufferBytes);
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
    prev_ = {};
    cur_ = {};
}

Status LineStore::flushOut() {
    if (out_.empty()) return {};
    ECW_TRY(writeAt(file_, out_.data(), out_.size(), written_, kRole));
    written_ += out_.size();
    out_.clear();
    return {};
}

Status LineStore::add(const float *const *rows) {
    if (!storing_ || finished_) return fail(Failure::Sequence, "line store: line %u added after the end", added_);
    const uint32_t w = width_, stride = w + 2;
    // The samples as the encoder takes them, colour transformed.
    for (uint32_t b = 0; b < bands_; ++b) {
        int32_t *c = cur_.data() + size_t(b) * stride + 1;
        for (uint32_t x = 0; x < w; ++x) c[x] = int32_t(ref::centredSample(rows[b][x])) + 128;
    }
    if (rct_) {
        int32_t *r = cur_.data() + 1, *g = r + stride, *bl = g + stride;
        for (uint32_t x = 0; x < w; ++x) {
            const int32_t rr = r[x], gg = g[x], bb = bl[x];
            r[x] = (rr + 2 * gg + bb) >> 2;
            g[x] = bb - gg;
            bl[x] = rr - gg;
        }
    }
    Coder &k = *coder_;
    auto normalise = [&] {
        while ((k.low ^ (k.low + k.range)) < kTop || (k.range < kBottom && ((k.range = -k.low & (kBottom - 1)), true))) {
            out_.push_back(uint8_t(k.low >> 24));
            k.low <<= 8;
            k.range <<= 8;
        }
    };
    auto encode = [&](uint32_t cum, uint32_t freq, uint32_t total) {
        k.range /= total;
        k.low += cum * k.range;
        k.range *= freq;
        normalise();
    };
    for (uint32_t b = 0; b < bands_; ++b) {
        const int32_t *p = prev_.data() + size_t(b) * stride;
        int32_t *c = cur_.data() + size_t(b) * stride;
        Model::Table *tables = model_->tables.data() + size_t(b) * kContexts;
        c[0] = p[1];  // left of the first sample: the one above it
        for (uint32_t x = 1; x <= w; ++x) {
            const int32_t a = c[x - 1], up = p[x], ul = p[x - 1], ur = p[x + 1];
            const int32_t e = c[x] - predict(a, up, ul);
            const uint32_t u = e >= 0 ? uint32_t(e) << 1 : (uint32_t(-e) << 1) - 1;
            Model::Table &t = tables[activityBin(std::abs(ur - up) + std::abs(up - ul) + std::abs(ul - a))];
            uint32_t s = u, bits = 0;
            if (u >= kDirect) {
                bits = bitLength(u) - 1;
                s = kDirect + bits + 1 - kDirectBits;
            }
            uint32_t cum = 0;
            for (uint32_t i = 0; i < s; ++i) cum += t.f[i];
            encode(cum, t.f[s], t.total);
            if (bits) encode(u - (1u << bits), 1, 1u << bits);
            Model::update(t, s);
        }
        c[w + 1] = c[w];
    }
    std::swap(prev_, cur_);
    ++added_;
    if (out_.size() >= kBufferBytes) ECW_TRY(flushOut());
    return {};
}

Status LineStore::finish() {
    if (!storing_) return fail(Failure::Sequence, "line store: finished after it was dropped");
    if (finished_) return {};
    Coder &k = *coder_;
    for (int i = 0; i < 4; ++i) {
        out_.push_back(uint8_t(k.low >> 24));
        k.low <<= 8;
    }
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
        // Back to the first line: the model, the neighbours and the coder afresh.
        decoding_ = true;
        model_ = std::make_unique<Model>(bands_);
        for (uint32_t b = 0; b < bands_; ++b) {
            const int32_t mid = rct_ && b > 0 ? 0 : 128;
            std::fill(prev_.begin() + b * stride, prev_.begin() + (b + 1) * stride, mid);
        }
        k = Coder{};
        readOffset_ = 0;
        in_.clear();
        inPos_ = 0;
        for (int i = 0; i < 4; ++i) k.code = (k.code << 8) | byte();
    }
    auto normalise = [&] {
        while ((k.low ^ (k.low + k.range)) < kTop || (k.range < kBottom && ((k.range = -k.low & (kBottom - 1)), true))) {
            k.code = (k.code << 8) | byte();
            k.low <<= 8;
            k.range <<= 8;
        }
    };
    auto value = [&](uint32_t total) {
        k.range /= total;
        const uint32_t v = (k.code - k.low) / k.range;
        return std::min(v, total - 1);
    };
    auto consume = [&](uint32_t cum, uint32_t freq) {
        k.low += cum * k.range;
        k.range *= freq;
        normalise();
    };
    for (uint32_t b = 0; b < bands_; ++b) {
        const int32_t *p = prev_.data() + size_t(b) * stride;
        int32_t *c = cur_.data() + size_t(b) * stride;
        Model::Table *tables = model_->tables.data() + size_t(b) * kContexts;
        c[0] = p[1];
        for (uint32_t x = 1; x <= w; ++x) {
            const int32_t a = c[x - 1], up = p[x], ul = p[x - 1], ur = p[x + 1];
            Model::Table &t = tables[activityBin(std::abs(ur - up) + std::abs(up - ul) + std::abs(ul - a))];
            const uint32_t v = value(t.total);
            uint32_t s = 0, cum = 0;
            while (s + 1 < kSymbols && cum + t.f[s] <= v) cum += t.f[s++];
            consume(cum, t.f[s]);
            uint32_t u = s;
            if (s >= kDirect) {
                const uint32_t bits = s - kDirect + kDirectBits - 1;
                const uint32_t low = value(1u << bits);
                consume(low, 1);
                u = (1u << bits) + low;
            }
            Model::update(t, s);
            const int32_t e = (u & 1) ? -int32_t((u + 1) >> 1) : int32_t(u >> 1);
            c[x] = predict(a, up, ul) + e;
        }
        c[w + 1] = c[w];
    }
    ECW_TRY(failed);
    std::swap(prev_, cur_);
    const int32_t *y = prev_.data() + 1;
    for (uint32_t b = 0; b < bands_; ++b) {
        const int32_t *c = y + size_t(b) * stride;
        float *o = rows[b];
        if (rct_) {
            const int32_t *cb = y + stride, *cr = y + 2 * stride;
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
