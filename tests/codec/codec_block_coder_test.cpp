// The block entropy coder on its own: exact round trips over a table of
// block shapes and contents, and damaged coded data that must be decoded
// inside the buffers (and mostly be reported).
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "format/block_coder.h"
#include "format/common.h"

namespace {

constexpr int32_t kSentinel = 0x5A5A5A5A;
constexpr int32_t kCoderLimit = (1 << 24) - 1;  // the largest magnitude the encoder hands over
constexpr size_t kStrideGap = 3;                // columns of sentinels after each row

struct Block {
    std::string what;
    uint32_t rows, cols;
    std::vector<int32_t> q;  // rows x cols, row-major
};

// Laplacian-like integers: sign x floor(exponential(scale) + 0.3), clamped.
std::vector<int32_t> laplacian(uint32_t rows, uint32_t cols, double scale, uint32_t seed) {
    std::mt19937 rng(seed);
    std::exponential_distribution<double> mag(1.0 / scale);
    std::vector<int32_t> q(size_t(rows) * cols);
    for (auto &v : q) {
        const double m = std::floor(mag(rng) + 0.3);
        const int32_t a = int32_t(std::min(m, double(kCoderLimit)));
        v = (rng() & 1) ? -a : a;
    }
    return q;
}

std::vector<Block> blockTable() {
    std::vector<Block> t;
    const uint32_t shapes[][2] = {{1, 1},  {1, 2},  {2, 3},   {1, 4},  {3, 5},    {2, 15},  {4, 16}, {5, 17},
                                  {3, 31}, {7, 33}, {64, 64}, {9, 100}, {2, 1000}, {64, 127}, {3, 4096}, {2, 5000}};
    for (const auto &s : shapes) {
        const uint32_t rows = s[0], cols = s[1];
        const std::string shape = std::to_string(rows) + "x" + std::to_string(cols);
        t.push_back({shape + " zero", rows, cols, std::vector<int32_t>(size_t(rows) * cols, 0)});
        const uint32_t corners[4][2] = {{0, 0}, {0, cols - 1}, {rows - 1, 0}, {rows - 1, cols - 1}};
        for (int c = 0; c < 4; ++c) {
            for (int32_t v : {1, -2, kCoderLimit, -kCoderLimit}) {
                Block b{shape + " corner " + std::to_string(c) + " = " + std::to_string(v), rows, cols,
                        std::vector<int32_t>(size_t(rows) * cols, 0)};
                b.q[size_t(corners[c][0]) * cols + corners[c][1]] = v;
                t.push_back(std::move(b));
            }
        }
        uint32_t seed = rows * 7919u + cols;
        for (double scale : {0.05, 0.3, 1.0, 4.0, 40.0, 3e5})
            t.push_back({shape + " laplacian " + std::to_string(scale), rows, cols,
                         laplacian(rows, cols, scale, seed++)});
        // Near the limit everywhere, all signs: every Exp-Golomb length.
        std::vector<int32_t> big(size_t(rows) * cols);
        std::mt19937 rng(seed);
        for (auto &v : big) {
            const int32_t a = kCoderLimit - int32_t(rng() % 4096);
            v = (rng() & 1) ? -a : a;
        }
        t.push_back({shape + " near limit", rows, cols, std::move(big)});
        // Sparse isolated values on a zero background: the run modes start
        // and stop everywhere.
        std::vector<int32_t> sparse(size_t(rows) * cols, 0);
        for (size_t i = 0; i < sparse.size(); i += 1 + rng() % 37) sparse[i] = int32_t(rng() % 5) - 2;
        t.push_back({shape + " sparse", rows, cols, std::move(sparse)});
    }
    return t;
}

// The coders under test: the first (versions 2 and 3; it ignores the
// subband and level) and the contextual one on a fine and a coarse detail
// band (their trained states differ) and on the low band, whose blocks code
// a prediction's residual.
struct Coder {
    const char *name;
    ecw::BlockCoding coding;
    int subband;
    uint32_t level;
};
const Coder kCoders[] = {{"first", ecw::BlockCoding::First, ecw::HL, 1},
                         {"context_fine", ecw::BlockCoding::Context, ecw::HL, 1},
                         {"context_coarse", ecw::BlockCoding::Context, ecw::HH, 4},
                         {"context_low", ecw::BlockCoding::Context, ecw::LL, 5}};
void PrintTo(const Coder &c, std::ostream *os) { *os << c.name; }

class BlockCoder : public ::testing::TestWithParam<Coder> {
protected:
    void encode(const int32_t *q, uint32_t rows, uint32_t cols, size_t stride, std::vector<uint8_t> &out) const {
        ecw::encodeBlock(GetParam().coding, GetParam().subband, GetParam().level, q, rows, cols, stride, out);
    }
    // Decodes into a strided buffer framed by sentinels; checks the frame.
    bool decodeFramed(const std::vector<uint8_t> &coded, size_t size, const Block &b, std::vector<int32_t> &out,
                      bool &frameIntact) const;
};

bool BlockCoder::decodeFramed(const std::vector<uint8_t> &coded, size_t size, const Block &b,
                              std::vector<int32_t> &out, bool &frameIntact) const {
    const size_t stride = b.cols + kStrideGap;
    std::vector<int32_t> buf(stride * (b.rows + 2), kSentinel);
    int32_t *base = buf.data() + stride;  // one sentinel row above
    const bool ok = ecw::decodeBlock(GetParam().coding, GetParam().subband, GetParam().level, coded.data(), size, b.rows,
                                     b.cols, base, stride);
    frameIntact = true;
    out.assign(size_t(b.rows) * b.cols, 0);
    for (size_t i = 0; i < buf.size(); ++i) {
        const size_t row = i / stride, col = i % stride;
        const bool inside = row >= 1 && row <= b.rows && col < b.cols;
        if (inside)
            out[(row - 1) * b.cols + col] = buf[i];
        else if (buf[i] != kSentinel)
            frameIntact = false;
    }
    return ok;
}

TEST_P(BlockCoder, RoundTripsExactly) {
    std::vector<uint8_t> coded;
    for (const Block &b : blockTable()) {
        SCOPED_TRACE(b.what);
        // Encode from a strided copy too: the result must not depend on it.
        const size_t stride = b.cols + kStrideGap;
        std::vector<int32_t> strided(stride * b.rows, kSentinel);
        for (uint32_t y = 0; y < b.rows; ++y)
            std::copy_n(b.q.data() + size_t(y) * b.cols, b.cols, strided.data() + y * stride);
        encode(strided.data(), b.rows, b.cols, stride, coded);
        std::vector<uint8_t> packed;
        encode(b.q.data(), b.rows, b.cols, b.cols, packed);
        EXPECT_EQ(coded, packed);
        bool allZero = true;
        for (int32_t v : b.q) allZero &= v == 0;
        EXPECT_EQ(coded.empty(), allZero);
        std::vector<int32_t> out;
        bool frame = false;
        EXPECT_TRUE(decodeFramed(coded, coded.size(), b, out, frame));
        EXPECT_TRUE(frame);
        ASSERT_EQ(out, b.q);
    }
}

// Coded size of dense small values stays near their entropy: a coder that
// lost its adaptation or contexts would spend several times more. (The
// detail-band coders: a low band's predictor doubles the variance of such
// noise.)
TEST(BlockCoders, SizeNearEntropyOnDenseBlocks) {
    struct Case {
        double scale;
        double maxBitsPerCoef;
    } cases[] = {{0.2, 0.4}, {1.0, 2.6}, {4.0, 4.6}};
    std::vector<uint8_t> coded;
    for (const Coder &coder : kCoders) {
        if (coder.subband == ecw::LL) continue;
        for (const Case &c : cases) {
            const uint32_t rows = 64, cols = 512;
            const std::vector<int32_t> q = laplacian(rows, cols, c.scale, 99);
            ecw::encodeBlock(coder.coding, coder.subband, coder.level, q.data(), rows, cols, cols, coded);
            const double bits = 8.0 * double(coded.size()) / double(q.size());
            EXPECT_LT(bits, c.maxBitsPerCoef) << coder.name << " " << c.scale;
            EXPECT_GT(bits, 0.0) << coder.name << " " << c.scale;
        }
    }
}

// Truncated or bit-flipped data: decoding stays inside the block and values
// stay within the coder's cap. Cuts by more than the implied zero tail are
// reported when the decoder runs past the end, which is nearly always: the
// file's checksums catch the rest.
TEST_P(BlockCoder, DamagedDataStayInsideBuffers) {
    const std::vector<Block> table = blockTable();
    std::vector<uint8_t> coded;
    std::mt19937 rng(5);
    size_t truncations = 0, reported = 0;
    for (const Block &b : table) {
        if (b.what.find("laplacian") == std::string::npos && b.what.find("near limit") == std::string::npos)
            continue;
        SCOPED_TRACE(b.what);
        encode(b.q.data(), b.rows, b.cols, b.cols, coded);
        if (coded.size() < 8) continue;
        std::vector<int32_t> out;
        bool frame = false;
        // Cuts: every length for short data, a spread of lengths otherwise.
        const size_t step = coded.size() < 200 ? 1 : coded.size() / 97;
        for (size_t len = 1; len + 5 <= coded.size(); len += step) {
            reported += !decodeFramed(coded, len, b, out, frame);
            EXPECT_TRUE(frame) << "cut to " << len << " of " << coded.size();
            ++truncations;
        }
        for (int flip = 0; flip < 24; ++flip) {
            std::vector<uint8_t> bad = coded;
            bad[rng() % bad.size()] ^= uint8_t(1u << (rng() % 8));
            decodeFramed(bad, bad.size(), b, out, frame);
            EXPECT_TRUE(frame) << flip;
            for (int32_t v : out) ASSERT_LE(std::abs(int64_t(v)), int64_t(1) << 30);
        }
    }
    EXPECT_GT(truncations, 1000u);
    EXPECT_GT(double(reported), 0.97 * double(truncations)) << reported << " of " << truncations;
}

// A smooth low band (ramps and mild noise, as a coarse low band of a
// photograph holds) costs the contextual coder a fraction of what the same
// values cost as a detail band, and of what the first coder spends: the
// predictor's residual is what it codes. Round trips are exact.
TEST(ContextCoder, LowBandCodesThePredictorsResidual) {
    const uint32_t rows = 64, cols = 300;
    std::vector<int32_t> q = laplacian(rows, cols, 1.0, 7);
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < cols; ++x) q[size_t(y) * cols + x] += int32_t(3 * x + 2 * y) - 500;
    std::vector<uint8_t> low, detail, first;
    ecw::encodeBlock(ecw::BlockCoding::Context, ecw::LL, 5, q.data(), rows, cols, cols, low);
    ecw::encodeBlock(ecw::BlockCoding::Context, ecw::HH, 5, q.data(), rows, cols, cols, detail);
    ecw::encodeBlock(ecw::BlockCoding::First, ecw::LL, 5, q.data(), rows, cols, cols, first);
    EXPECT_LT(2 * low.size(), detail.size());
    EXPECT_LT(2 * low.size(), first.size());
    std::vector<int32_t> back(q.size());
    ASSERT_TRUE(ecw::decodeBlock(ecw::BlockCoding::Context, ecw::LL, 5, low.data(), low.size(), rows, cols,
                                 back.data(), cols));
    EXPECT_EQ(back, q);
}

INSTANTIATE_TEST_SUITE_P(Coders, BlockCoder, ::testing::ValuesIn(kCoders),
                         [](const ::testing::TestParamInfo<Coder> &i) { return std::string(i.param.name); });

}  // namespace
