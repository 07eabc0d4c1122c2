// The per-line sample conversions (dsp/samples.h, dsp/parked.h) against their plain reference
// versions over every 8-bit value, the rounding boundaries around them, the
// out-of-range and non-finite inputs, and every line length the vector loops
// split into body and tail. Byte and integer results must match exactly;
// float results to float rounding (identical on the SSE builds).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/dwt.h"
#include "dsp/parked.h"
#include "dsp/samples.h"

namespace {

// Inputs an 8-bit path can see: every integer and half-integer around 0..255,
// the floats next to them, and what a caller or a lossy decode may produce
// beyond the range.
std::vector<float> extremes() {
    std::vector<float> v;
    const float inf = std::numeric_limits<float>::infinity();
    for (int k = -3; k <= 258; ++k) {
        for (float x : {float(k), float(k) + 0.5f}) {
            v.push_back(x);
            v.push_back(std::nextafter(x, -inf));
            v.push_back(std::nextafter(x, inf));
        }
    }
    for (float x : {-0.0f, 1e-40f, -1e-40f, 254.99998f, 255.00002f, 1e10f, -1e10f, 2147483648.0f,
                    std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), inf, -inf,
                    std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()})
        v.push_back(x);
    return v;
}

// Three planes over the inputs, shifted against each other so that every
// value meets others in every plane.
struct Planes {
    std::vector<float> r, g, b;
    explicit Planes(const std::vector<float> &v) {
        const size_t n = v.size();
        for (size_t i = 0; i < n; ++i) {
            r.push_back(v[i]);
            g.push_back(v[(i + 7) % n]);
            b.push_back(v[(i + 101) % n]);
        }
    }
};

// Line lengths: every one up to 70 (vector bodies and every tail) at a few
// offsets, aligned and not, then the whole list at once.
template <class F>
void forLines(size_t total, F &&f) {
    for (uint32_t n = 1; n <= 70; ++n)
        for (size_t off : {size_t(0), size_t(1), size_t(3), total / 2})
            if (off + n <= total) f(off, n);
    f(size_t(0), uint32_t(total));
}

TEST(Samples, BgrOutputMatchesReference) {
    const auto v = extremes();
    const Planes p(v);
    forLines(v.size(), [&](size_t off, uint32_t n) {
        // Guard bytes after the line must stay untouched.
        std::vector<uint8_t> got(3 * n + 16, 0xA5), want(3 * n + 16, 0xA5);
        ecw::toBGR8(p.r.data() + off, p.g.data() + off, p.b.data() + off, got.data(), n);
        ecw::ref::toBGR8(p.r.data() + off, p.g.data() + off, p.b.data() + off, want.data(), n);
        ASSERT_EQ(got, want) << "offset " << off << ", " << n << " pixels";
    });
    // The colour transform and the conversion in one pass, against the two
    // reference steps: the planes as Y, Cb, Cr (with 1/2 and 1/4 of them
    // too, so that the colours land inside the range as well as past it),
    // and whole numbers around and far past the range for the reversible
    // transform.
    std::vector<int32_t> iv;
    for (int k = -700; k <= 1000; k += 3) iv.push_back(k);
    for (int32_t k : {1 << 20, -(1 << 20), 1 << 28, -(1 << 28), 40000, -40000}) iv.push_back(k);
    std::vector<int32_t> iy, icb, icr;
    for (size_t i = 0; i < iv.size(); ++i)
        iy.push_back(iv[i]), icb.push_back(iv[(i + 5) % iv.size()]), icr.push_back(iv[(i + 77) % iv.size()]);
    for (float f : {1.0f, 0.5f, 0.25f}) {
        std::vector<float> y = p.r, cb = p.g, cr = p.b;
        for (size_t i = 0; i < y.size(); ++i) y[i] *= f, cb[i] *= f, cr[i] *= f;
        forLines(v.size(), [&](size_t off, uint32_t n) {
            std::vector<uint8_t> got(3 * n + 16, 0xA5), want(3 * n + 16, 0xA5);
            ecw::ictToBGR8(y.data() + off, cb.data() + off, cr.data() + off, got.data(), n);
            ecw::ref::ictToBGR8(y.data() + off, cb.data() + off, cr.data() + off, want.data(), n);
            ASSERT_EQ(got, want) << "ICT, scale " << f << ", offset " << off << ", " << n << " pixels";
        });
    }
    forLines(iy.size(), [&](size_t off, uint32_t n) {
        std::vector<uint8_t> got(3 * n + 16, 0xA5), want(3 * n + 16, 0xA5);
        ecw::rctToBGR8(iy.data() + off, icb.data() + off, icr.data() + off, got.data(), n);
        ecw::ref::rctToBGR8(iy.data() + off, icb.data() + off, icr.data() + off, want.data(), n);
        ASSERT_EQ(got, want) << "RCT, offset " << off << ", " << n << " pixels";
    });
    // The reference itself on the points that matter.
    EXPECT_EQ(ecw::ref::to8(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(ecw::ref::to8(-1.0f), 0);
    EXPECT_EQ(ecw::ref::to8(0.49f), 0);
    EXPECT_EQ(ecw::ref::to8(0.5f), 1);
    EXPECT_EQ(ecw::ref::to8(254.5f), 255);
    EXPECT_EQ(ecw::ref::to8(1e30f), 255);
}

TEST(Samples, EncoderInputMatchesReference) {
    const auto v = extremes();
    const Planes p(v);
    forLines(v.size(), [&](size_t off, uint32_t n) {
        SCOPED_TRACE(testing::Message() << "offset " << off << ", " << n << " samples");
        const float *r = p.r.data() + off, *g = p.g.data() + off, *b = p.b.data() + off;
        std::vector<float> f[3], fr[3];
        std::vector<int32_t> i[3], ir[3];
        for (int c = 0; c < 3; ++c) f[c].assign(n, 0), fr[c].assign(n, 0), i[c].assign(n, 0), ir[c].assign(n, 0);
        ecw::forwardIct(r, g, b, f[0].data(), f[1].data(), f[2].data(), n);
        ecw::ref::forwardIct(r, g, b, fr[0].data(), fr[1].data(), fr[2].data(), n);
        ecw::forwardRct(r, g, b, i[0].data(), i[1].data(), i[2].data(), n);
        ecw::ref::forwardRct(r, g, b, ir[0].data(), ir[1].data(), ir[2].data(), n);
        for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(i[c], ir[c]) << "RCT component " << c;
            for (uint32_t x = 0; x < n; ++x) ASSERT_NEAR(f[c][x], fr[c][x], 1e-4) << "ICT component " << c;
        }
        ecw::centredSamples(r, f[0].data(), n);
        ecw::ref::centredSamples(r, fr[0].data(), n);
        ecw::centredSamples(r, i[0].data(), n);
        ecw::ref::centredSamples(r, ir[0].data(), n);
        ASSERT_EQ(f[0], fr[0]);
        ASSERT_EQ(i[0], ir[0]);
    });
    EXPECT_EQ(ecw::ref::centredSample(std::numeric_limits<float>::quiet_NaN()), -128.0f);
    EXPECT_EQ(ecw::ref::centredSample(127.5f), 0.0f);
    EXPECT_EQ(ecw::ref::centredSample(300.0f), 127.0f);
}

// The decoder's one-pass colour transforms against the one-plane loops,
// over the range a decoded line reaches and beyond it.
TEST(Samples, InverseColourInOnePassMatchesPlaneByPlane) {
    std::vector<float> yf, cbf, crf;
    std::vector<int32_t> yi, cbi, cri;
    for (int k = -300; k <= 300; k += 7)
        for (int j = -300; j <= 300; j += 53) {
            yf.push_back(float(k) * 0.77f), cbf.push_back(float(j) * 1.31f), crf.push_back(float(k + j) * 0.5f);
            yi.push_back(k), cbi.push_back(j), cri.push_back(-k - 2 * j);
        }
    forLines(yf.size(), [&](size_t off, uint32_t n) {
        std::vector<float> got[3], want[3];
        for (int c = 0; c < 3; ++c) got[c].assign(n, 0), want[c].assign(n, 0);
        ecw::inverseIct3(yf.data() + off, cbf.data() + off, crf.data() + off, got[0].data(), got[1].data(),
                         got[2].data(), n);
        for (uint32_t c = 0; c < 3; ++c) {
            ecw::inverseIct(c, yf.data() + off, cbf.data() + off, crf.data() + off, want[c].data(), n);
            for (uint32_t x = 0; x < n; ++x) ASSERT_FLOAT_EQ(got[c][x], want[c][x]) << "ICT band " << c;
        }
        ecw::inverseRct3(yi.data() + off, cbi.data() + off, cri.data() + off, got[0].data(), got[1].data(),
                         got[2].data(), n);
        for (uint32_t c = 0; c < 3; ++c) {
            ecw::inverseRct(c, yi.data() + off, cbi.data() + off, cri.data() + off, want[c].data(), n);
            ASSERT_EQ(got[c], want[c]) << "RCT band " << c;
        }
    });
    // The reversible pair inverts: R, G, B back from the forward transform.
    const float r = 200, g = 17, b = 99;
    int32_t y, cb, cr;
    ecw::ref::forwardRct(&r, &g, &b, &y, &cb, &cr, 1);
    float back[3];
    for (uint32_t c = 0; c < 3; ++c) ecw::inverseRct(c, &y, &cb, &cr, &back[c], 1);
    EXPECT_EQ(back[0], r);
    EXPECT_EQ(back[1], g);
    EXPECT_EQ(back[2], b);
}

TEST(Samples, DequantisationMatchesReference) {
    std::vector<int32_t> q = {0, 1, -1, 2, -2, 3, -3, 1000, -1000, (1 << 24) - 1, -(1 << 24) + 1, 1 << 24,
                              (1 << 24) + 1, -(1 << 24) - 1, std::numeric_limits<int32_t>::max(),
                              std::numeric_limits<int32_t>::min()};
    for (int k = 0; k < 40; ++k) q.push_back((k * 7919) % 513 - 256);
    // Runs of zeros, long and short, with lone values between them (the
    // vector loop stores sixteen zeros at once).
    for (int run : {33, 15, 1, 16, 40, 3, 17})
        q.insert(q.end(), size_t(run), 0), q.push_back(run % 2 ? -run : run);
    q.insert(q.end(), 20, 0);
    for (float recon : {0.0f, 0.15f, 0.5f}) {
        for (float step : {1.0f, 0.37f, 1e-3f, 1e6f}) {
            for (float scale : {1.0f, ecw::Cdf97::lowScale(false), ecw::Cdf97::highScale(false)}) {
                forLines(q.size(), [&](size_t off, uint32_t n) {
                    std::vector<float> got(n), want(n);
                    ecw::dequantise(q.data() + off, got.data(), n, recon, step, scale);
                    ecw::ref::dequantise(q.data() + off, want.data(), n, recon, step, scale);
                    for (uint32_t x = 0; x < n; ++x)
                        ASSERT_FLOAT_EQ(got[x], want[x])
                            << "q " << q[off + x] << " recon " << recon << " step " << step << " scale " << scale;
                });
                // Every start of the list against the sixteen-value groups.
                for (size_t off = 0; off < q.size(); off += 5) {
                    const uint32_t n = uint32_t(q.size() - off);
                    std::vector<float> got(n), want(n);
                    ecw::dequantise(q.data() + off, got.data(), n, recon, step, scale);
                    ecw::ref::dequantise(q.data() + off, want.data(), n, recon, step, scale);
                    ASSERT_EQ(got, want) << "from " << off << " recon " << recon << " step " << step;
                }
            }
        }
    }
    // The reference on a few values: sign, offset, zero.
    const int32_t few[3] = {-2, 0, 3};
    float out[3];
    ecw::ref::dequantise(few, out, 3, 0.25f, 2.0f, 1.0f);
    EXPECT_EQ(out[0], -4.5f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 6.5f);
}

// The encoder's parked form (dsp/parked.h): the quantisation to unsigned
// integers at every rounding boundary either side of zero and near the top of
// the range, at two steps, over every split of a line into vector body and
// tail; the integers back to coefficients.
TEST(Samples, ParkedCoefficientsMatchReference) {
    std::vector<float> v;
    const float inf = std::numeric_limits<float>::infinity();
    for (float k : {0.0f, 0.3f, 0.7f, 1.0f, 1.7f, 2.5f, 100.7f, 8388607.0f})
        for (float s : {1.0f, -1.0f}) {
            v.push_back(s * k);
            v.push_back(std::nextafter(s * k, -inf));
            v.push_back(std::nextafter(s * k, inf));
        }
    v.push_back(-0.0f);
    for (float inv : {1.0f, 0.25f}) {
        forLines(v.size(), [&](size_t off, uint32_t n) {
            std::vector<uint32_t> got(n + 4, 0xA5A5A5A5u), want(n + 4, 0xA5A5A5A5u);
            ecw::toParked(v.data() + off, inv, 0.3f, got.data(), n);
            ecw::ref::toParked(v.data() + off, inv, 0.3f, want.data(), n);
            ASSERT_EQ(got, want) << "scale " << inv << ", offset " << off << ", " << n << " values";
        });
    }
    // The reference itself: the rounding's boundary, the sign in the lowest
    // bit, a negative that quantises to zero as zero.
    const float in[] = {0.7f, 0.69f, -0.7f, -0.69f, -2.75f, 5.0f};
    uint32_t u[6];
    ecw::ref::toParked(in, 1.0f, 0.3f, u, 6);
    EXPECT_EQ(std::vector<uint32_t>(u, u + 6), (std::vector<uint32_t>{2, 0, 1, 0, 5, 10}));

    std::vector<uint32_t> parked(v.size());
    ecw::ref::toParked(v.data(), 1.0f, 0.3f, parked.data(), uint32_t(v.size()));
    parked.push_back(0xFFFFFFFFu);  // the largest integer a damaged file could give
    for (float step : {1.0f, 0.37f}) {
        forLines(parked.size(), [&](size_t off, uint32_t n) {
            std::vector<float> got(n + 4, 7.0f), want(n + 4, 7.0f);
            ecw::fromParked(parked.data() + off, step, 0.2f, got.data(), n);
            ecw::ref::fromParked(parked.data() + off, step, 0.2f, want.data(), n);
            for (uint32_t x = 0; x < n + 4; ++x)
                ASSERT_EQ(std::memcmp(&got[x], &want[x], sizeof(float)), 0)
                    << "step " << step << ", offset " << off << ", value " << x << ": " << got[x] << " " << want[x];
        });
    }
    // The reference itself: zero as zero, the sign from the lowest bit.
    const uint32_t some[] = {0, 1, 2, 5, 10};
    float c[5];
    ecw::ref::fromParked(some, 2.0f, 0.2f, c, 5);
    EXPECT_EQ(std::vector<float>(c, c + 5), (std::vector<float>{0.0f, -2.4f, 2.4f, -6.4f, 10.4f}));
}

// The parked groups' bit planes: each width from 0 to 32 (twenty groups each,
// the group's largest value at the top of it, the others spread below),
// packed as the reference packs them and unpacked to the same values by both.
TEST(Samples, ParkedGroupsComeBackWhole) {
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (uint32_t b = 0; b <= 32; ++b)
      for (int group = 0; group < 20; ++group) {
        uint32_t u[ecw::kParkedGroup];
        const uint32_t mask = b == 32 ? 0xFFFFFFFFu : (1u << b) - 1;
        for (uint32_t i = 0; i < ecw::kParkedGroup; ++i) u[i] = next() & mask;
        if (b) u[next() % ecw::kParkedGroup] |= 1u << (b - 1);
        uint8_t got[64 + 4], want[64 + 4];
        std::memset(got, 0xA5, sizeof got);
        std::memset(want, 0xA5, sizeof want);
        ASSERT_EQ(ecw::packGroup(u, got), b);
        ASSERT_EQ(ecw::ref::packGroup(u, want), b);
        ASSERT_EQ(std::memcmp(got, want, sizeof got), 0) << "width " << b;
        uint32_t back[ecw::kParkedGroup], refBack[ecw::kParkedGroup];
        ecw::unpackGroup(got, b, back);
        ecw::ref::unpackGroup(want, b, refBack);
        for (uint32_t i = 0; i < ecw::kParkedGroup; ++i) {
            ASSERT_EQ(back[i], u[i]) << "width " << b << ", value " << i;
            ASSERT_EQ(refBack[i], u[i]) << "width " << b << ", value " << i;
        }
    }
}

}  // namespace
