// Views: regions and reduced output sizes against an area-reduced reference,
// and views used from several threads at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "codec_test_util.h"

using namespace codectest;

namespace {

struct Fixture {
    Image im;
    TempDir dir;
    std::string lossy, lossless;
    Rgb full;  // full decode of the lossy file
};

// One photograph-like image, coded once lossy and once lossless.
const Fixture &fixture() {
    static Fixture *f = [] {
        auto *fx = new Fixture;
        fx->im = photo().w ? crop(photo(), 500, 300, 1000, 700) : synthetic(1000, 700, 3, 11);
        fx->lossy = fx->dir.file("lossy.ecw");
        fx->lossless = fx->dir.file("lossless.ecw");
        CompressOptions opt;
        opt.ratio = 12;
        if (!compress(fx->im, fx->lossy, opt).ok()) return fx;
        opt.ratio = 1;
        if (!compress(fx->im, fx->lossless, opt).ok()) return fx;
        decodeAll(fx->lossy, fx->full);
        return fx;
    }();
    return *f;
}

struct ReducedCase {
    uint32_t tlx, tly, brx, bry, ow, oh;
    double minLossy, minLossless;  // PSNR floors against the area-reduced original
};

class Reduced : public ::testing::TestWithParam<ReducedCase> {};

// A reduced view decodes only the levels it needs and resamples by area; it
// stays close to the area-reduced original, the lossless file's view closer
// than the lossy one's. Taking the low band at the output's own resolution
// for an area average (two neighbouring samples mixed) with a smoothing on
// top of the area weights falls 3-10 dB short of these floors. The lossless
// file's 1 x 1 view is the coarsest low band averaged: the integer lifting's
// rounding leaves it about 2 levels brighter, hence its lower floor.
TEST_P(Reduced, CloseToAreaReducedOriginal) {
    const Fixture &f = fixture();
    ASSERT_FALSE(f.full.px.empty());
    const ReducedCase c = GetParam();
    const Rgb orig = toRgb(f.im, {0, 1, 2});
    const Rgb want = areaReduce(orig, c.tlx, c.tly, c.brx, c.bry, c.ow, c.oh);
    Rgb got;
    ASSERT_EQ(decode(f.lossy, {0, 1, 2}, c.tlx, c.tly, c.brx, c.bry, c.ow, c.oh, got), 0);
    EXPECT_GE(psnr(got, want), c.minLossy) << "lossy";
    Rgb exact;
    ASSERT_EQ(decode(f.lossless, {0, 1, 2}, c.tlx, c.tly, c.brx, c.bry, c.ow, c.oh, exact), 0);
    EXPECT_GE(psnr(exact, want), c.minLossless) << "lossless";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Reduced,
    ::testing::Values(ReducedCase{0, 0, 999, 699, 500, 350, 46, 55},    // half
                      ReducedCase{0, 0, 999, 699, 250, 175, 46, 47},    // 1/4
                      ReducedCase{0, 0, 999, 699, 125, 87, 42, 41},     // 1/8
                      ReducedCase{0, 0, 999, 699, 333, 77, 50, 55},     // odd, unequal factors
                      ReducedCase{0, 0, 999, 699, 1, 1, 50, 38},        // one pixel
                      ReducedCase{0, 0, 999, 699, 999, 698, 45, 60},    // barely reduced
                      ReducedCase{101, 57, 740, 500, 160, 111, 46, 47}, // region, reduced
                      ReducedCase{3, 5, 3, 5, 1, 1, 48, 60}));          // one-pixel region

// On smooth content every pixel of a reduced view, the borders included,
// is close to the area-reduced original.
TEST(Reduced, SmoothRampCloseEverywhere) {
    Image ramp;
    ramp.w = 300;
    ramp.h = 200;
    ramp.bands = 3;
    ramp.data.resize(size_t(ramp.w) * ramp.h * 3);
    for (uint32_t y = 0; y < ramp.h; ++y)
        for (uint32_t x = 0; x < ramp.w; ++x) {
            ramp.at(0, x, y) = uint8_t(x * 255 / (ramp.w - 1));
            ramp.at(1, x, y) = uint8_t(y * 255 / (ramp.h - 1));
            ramp.at(2, x, y) = uint8_t(((x + y) * 255) / (ramp.w + ramp.h - 2));
        }
    TempDir dir;
    const std::string path = dir.file("ramp.ecw");
    for (float ratio : {1.0f, 10.0f}) {
        CompressOptions opt;
        opt.ratio = ratio;
        ASSERT_TRUE(compress(ramp, path, opt).ok());
        const uint32_t sizes[][2] = {{150, 100}, {75, 50}, {37, 25}, {299, 199}, {100, 7}, {1, 1}};
        for (const auto &sz : sizes) {
            Rgb got;
            ASSERT_EQ(decode(path, {0, 1, 2}, 0, 0, 299, 199, sz[0], sz[1], got), 0);
            const Rgb want = areaReduce(toRgb(ramp, {0, 1, 2}), 0, 0, 299, 199, sz[0], sz[1]);
            int worst = 0;
            for (size_t i = 0; i < got.px.size(); ++i) worst = std::max(worst, std::abs(int(got.px[i]) - want.px[i]));
            EXPECT_LE(worst, 4) << sz[0] << "x" << sz[1] << " ratio " << ratio;
        }
        std::filesystem::remove(path);
    }
}

// A full-size region is exactly the same pixels as the full decode's, for
// lossy and lossless files (so no seams where regions meet).
TEST(Region, FullSizeRegionEqualsCropOfFullDecode) {
    const Fixture &f = fixture();
    ASSERT_FALSE(f.full.px.empty());
    const uint32_t regions[][4] = {{0, 0, 999, 699}, {1, 1, 998, 698}, {333, 111, 612, 487}, {999, 0, 999, 699},
                                   {0, 699, 999, 699}, {517, 301, 517, 301}};
    Rgb lossless;
    ASSERT_EQ(decodeAll(f.lossless, lossless), 0);
    for (const auto &r : regions) {
        const uint32_t w = r[2] - r[0] + 1, h = r[3] - r[1] + 1;
        for (int pass = 0; pass < 2; ++pass) {
            const Rgb &ref = pass == 0 ? f.full : lossless;
            Rgb got;
            ASSERT_EQ(decode(pass == 0 ? f.lossy : f.lossless, {0, 1, 2}, r[0], r[1], r[2], r[3], w, h, got), 0);
            size_t bad = 0;
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    for (int c = 0; c < 3; ++c)
                        bad += got.px[(size_t(y) * w + x) * 3 + c] !=
                               ref.px[(size_t(y + r[1]) * ref.w + x + r[0]) * 3 + c];
            EXPECT_EQ(bad, 0u) << r[0] << "," << r[1] << " .. " << r[2] << "," << r[3] << " pass " << pass;
        }
    }
    EXPECT_EQ(lossless.px, toRgb(f.im, {0, 1, 2}).px);
}

// Setting a view again restarts from the region's top.
TEST(Region, SetViewAgainRestarts) {
    const Fixture &f = fixture();
    NCSFileView *v = nullptr;
    ASSERT_EQ(NCScbmOpenFileView(f.lossy.c_str(), &v, nullptr), 0);
    const uint32_t bands[] = {0, 1, 2};
    std::vector<uint8_t> a(300), b(300);
    ASSERT_EQ(NCScbmSetFileView(v, 3, bands, 0, 0, 99, 99, 100, 100), 0);
    ASSERT_EQ(NCScbmReadViewLineBGR(v, a.data()), 0);
    ASSERT_EQ(NCScbmReadViewLineBGR(v, b.data()), 0);
    ASSERT_EQ(NCScbmSetFileView(v, 3, bands, 0, 0, 99, 99, 100, 100), 0);
    ASSERT_EQ(NCScbmReadViewLineBGR(v, b.data()), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(NCScbmCloseFileViewEx(v, 1), 0);
}

// Distinct views on distinct threads give the same pixels as one thread.
TEST(Threads, ConcurrentViewsAgree) {
    const Fixture &f = fixture();
    ASSERT_FALSE(f.full.px.empty());
    Rgb results[4];
    NCSError errors[4] = {1, 1, 1, 1};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            errors[t] = decode(f.lossy, {0, 1, 2}, 0, 0, 999, 699, 1000, 700, results[t]);
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(errors[t], 0);
        EXPECT_EQ(results[t].px, f.full.px);
    }
}

// Distinct compressions on distinct threads give the same files as one
// thread (no shared state between clients).
TEST(Threads, ConcurrentCompressionsAgree) {
    const Image a = synthetic(300, 200, 3, 21), b = synthetic(257, 190, 1, 22);
    TempDir dir;
    CompressOptions grey;
    grey.format = NCS_FORMAT_GREY;
    grey.ratio = 8;
    ASSERT_TRUE(compress(a, dir.file("a0.ecw")).ok());
    ASSERT_TRUE(compress(b, dir.file("b0.ecw"), grey).ok());
    bool ok[4] = {false, false, false, false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const std::string name = dir.file((t % 2 ? "b" : "a") + std::to_string(t + 1) + ".ecw");
            ok[t] = t % 2 ? compress(b, name, grey).ok() : compress(a, name).ok();
        });
    for (auto &th : threads) th.join();
    auto bytes = [](const std::string &p) {
        std::ifstream f(p, std::ios::binary);
        return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    for (int t = 0; t < 4; ++t) {
        EXPECT_TRUE(ok[t]);
        const std::string name = dir.file((t % 2 ? "b" : "a") + std::to_string(t + 1) + ".ecw");
        EXPECT_EQ(bytes(name), bytes(dir.file(t % 2 ? "b0.ecw" : "a0.ecw"))) << t;
    }
}

}  // namespace
