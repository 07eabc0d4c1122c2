// The temporary file's lossy blocks (enc/parking.h): what comes back is the
// block quantised at its curve's finest step, and a damaged file is refused
// with an error, never used.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "codec_test_util.h"
#include "dsp/parked.h"
#include "enc/parking.h"
#include "enc/rate_model.h"
#include "format/common.h"

using namespace codectest;

namespace {

// A block of 37 x 53 coefficients (not a whole number of groups): a ramp of
// both signs with a pseudo-random ripple, a few values far larger, zeros.
constexpr uint32_t kRows = 37, kCols = 53;
constexpr float kBaseStep = 0.7f;
std::vector<float> coefficients() {
    std::vector<float> c(size_t(kRows) * kCols);
    uint32_t seed = 99;
    for (size_t i = 0; i < c.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        c[i] = (float(i % 97) - 48.0f) * 0.37f + float(seed >> 24) / 64.0f - 2.0f;
        if (i % 211 == 5) c[i] *= 900.0f;
        if (i % 13 == 0) c[i] = 0.0f;
    }
    return c;
}

ecw::ModelCurve curve() {
    ecw::ModelCurve m;
    m.pts = {{40, 12.0, 900.0}, {8, 300.0, 40.0}, {-4, 1900.0, 3.5}};
    m.energy = 2500.0;
    m.count = double(kRows) * kCols;
    return m;
}

#if !defined(_WIN32)
// The parked values' bytes (the block's last ones in the file): a width per
// group in four bits, an escape byte per width of 15 or more, two bytes per
// plane.
size_t parkedValueBytes(const std::vector<float> &c, float step) {
    std::vector<uint32_t> u((c.size() + ecw::kParkedGroup - 1) / ecw::kParkedGroup * ecw::kParkedGroup, 0);
    ecw::ref::toParked(c.data(), 1.0f / step, ecw::kQuantRounding, u.data(), uint32_t(c.size()));
    const size_t groups = u.size() / ecw::kParkedGroup;
    size_t bytes = (groups + 1) / 2;
    uint8_t planes[64];
    for (size_t g = 0; g < u.size(); g += ecw::kParkedGroup) {
        const uint32_t b = ecw::ref::packGroup(&u[g], planes);
        bytes += 2 * b + (b >= 15);
    }
    return bytes;
}
#endif

struct Parked {
    TempDir dir;
    ecw::Parking parking;
    std::string name;
    uint64_t size = 0;
};

void park(Parked &p, const std::vector<float> &c) {
    ASSERT_TRUE(p.parking.create(p.dir.file("p.ecw"), 1).ok());
    ecw::ParkScratch scratch;
    ASSERT_TRUE(p.parking.parkLossy(0, {kRows, kCols, 0, 1, ecw::HH}, curve(), c.data(), kCols, kBaseStep, scratch).ok());
    ASSERT_TRUE(p.parking.finishParking().ok());
    p.name = p.parking.name();
    p.size = p.parking.bytes();
    ASSERT_EQ(std::filesystem::file_size(p.name), p.size);
}

ecw::Status fetch(ecw::Parking &parking, ecw::ParkedBlock &b) { return parking.fetchLossy(0, 1, 1, b); }

#if !defined(_WIN32)
void patch(const std::string &name, uint64_t at, uint8_t x) {
    std::fstream f(name, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(std::streamoff(at));
    char ch = 0;
    f.read(&ch, 1);
    f.seekp(std::streamoff(at));
    ch = char(uint8_t(ch) ^ x);
    f.write(&ch, 1);
}
#endif

}  // namespace

// The curve comes back as parked; the values are the coefficients'
// intervals at the finest step, so that quantised there they give the
// coefficients quantised there, and at a coarser step the same except where
// a coefficient lies within one finest step of a rounding boundary (and
// there off by one at most).
TEST(Parking, LossyBlockComesBackAtItsFinestStep) {
    const std::vector<float> c = coefficients();
    Parked p;
    park(p, c);
    ecw::ParkedBlock b;
    ASSERT_TRUE(fetch(p.parking, b).ok());
    ASSERT_EQ(b.curve().pts.size(), curve().pts.size());
    for (size_t i = 0; i < b.curve().pts.size(); ++i) {
        EXPECT_EQ(b.curve().pts[i].q, curve().pts[i].q);
        EXPECT_EQ(b.curve().pts[i].bits, curve().pts[i].bits);
        EXPECT_EQ(b.curve().pts[i].dist, curve().pts[i].dist);
    }
    const float *v = b.values();
    const float finest = ecw::quantiserStep(kBaseStep, -4);
    auto quantised = [](float x, float step) {
        const int32_t m = int32_t(std::fabs(x) / step + ecw::kQuantRounding);
        return x < 0 ? -m : m;
    };
    for (int q : {-4, -3, 8, 40}) {
        const float step = ecw::quantiserStep(kBaseStep, q);
        for (size_t i = 0; i < c.size(); ++i) {
            const int32_t got = quantised(v[i], step), want = quantised(c[i], step);
            const double x = std::fabs(c[i]) / step + ecw::kQuantRounding;
            if (q == -4 || std::fabs(x - std::round(x)) >= finest / step) {
                ASSERT_EQ(got, want) << "index " << q << ", value " << i << " (" << c[i] << " as " << v[i] << ")";
            } else {
                ASSERT_LE(std::abs(got - want), 1) << "index " << q << ", value " << i << " (" << c[i] << ")";
            }
        }
    }
}

// Every bit of the parked values flipped, the file cut short by a byte, a
// model point's index out of order: each fetch fails, naming the temporary
// file. (The parking holds its file exclusively on Windows: no second writer.)
TEST(Parking, DamagedLossyBlockIsRefused) {
#if defined(_WIN32)
    GTEST_SKIP() << "the temporary file is open exclusively";
#else
    const std::vector<float> c = coefficients();
    Parked p;
    park(p, c);
    const size_t values = parkedValueBytes(c, ecw::quantiserStep(kBaseStep, curve().pts.back().q));
    ASSERT_LT(values, p.size);
    ecw::ParkedBlock b;
    for (uint64_t at = p.size - values; at < p.size; ++at)
        for (uint8_t bit : {uint8_t(1), uint8_t(0x80)}) {
            patch(p.name, at, bit);
            const ecw::Status s = fetch(p.parking, b);
            EXPECT_FALSE(s.ok()) << "byte " << at << " of " << p.size << ", bit " << int(bit);
            EXPECT_NE(s.text().find("temporary file"), std::string::npos) << s.text();
            patch(p.name, at, bit);
        }
    ASSERT_TRUE(fetch(p.parking, b).ok());  // restored
    // The second point's index (the first field of the points, 24 bytes
    // each, before the values) above the first's.
    const uint64_t second = p.size - values - 2 * 24;
    patch(p.name, second, 0x40);  // 8 -> 72
    EXPECT_FALSE(fetch(p.parking, b).ok());
    patch(p.name, second, 0x40);
    ASSERT_TRUE(fetch(p.parking, b).ok());
    std::filesystem::resize_file(p.name, p.size - 1);
    EXPECT_FALSE(fetch(p.parking, b).ok());
#endif
}
