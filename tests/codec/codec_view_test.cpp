// Views: regions and reduced output sizes against an area-reduced reference,
// and views used from several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "codec_test_util.h"
#include "dsp/resample.h"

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
    const char *name; // the test's name and what failure messages print
    uint32_t tlx, tly, brx, bry, ow, oh;
    double minLossy, minLossless;  // PSNR floors against the area-reduced original
};

void PrintTo(const ReducedCase &c, std::ostream *os) { *os << c.name; }

class Reduced : public ::testing::TestWithParam<ReducedCase> {};

// A reduced view decodes only the levels it needs and resamples by area; it
// stays close to the area-reduced original. The floors sit 1 to 2 dB under
// what the synthesis-response weights give (the full-resolution cases, half
// size and larger, depend on the encoder alone). Cubic weights through the
// low band with the lossless transform's rounding bias left in (0.75 grey
// levels per skipped level in red and blue) miss the floors of the 1/4, 1/8,
// region and one-pixel cases by 0.15 to 15 dB. A single pixel's lossy error
// moves by a few dB with any change of the encoder's choices (one_pixel_region
// at 49.9 and 45.9 dB for two encoders of equal quality, the 32 x 32 corner
// around it 47.2 and 47.3): its floor is set under that spread.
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
    ::testing::Values(ReducedCase{"half", 0, 0, 999, 699, 500, 350, 48.5, 60},
                      ReducedCase{"quarter", 0, 0, 999, 699, 250, 175, 50.5, 50},
                      ReducedCase{"eighth", 0, 0, 999, 699, 125, 87, 47, 44.5},
                      ReducedCase{"odd_unequal_factors", 0, 0, 999, 699, 333, 77, 53, 60},
                      ReducedCase{"one_pixel", 0, 0, 999, 699, 1, 1, 55, 55},
                      ReducedCase{"barely_reduced", 0, 0, 999, 699, 999, 698, 47, 80},
                      ReducedCase{"region_reduced", 101, 57, 740, 500, 160, 111, 50.5, 50},
                      ReducedCase{"one_pixel_region", 3, 5, 3, 5, 1, 1, 44, 60}),
    [](const ::testing::TestParamInfo<ReducedCase> &param) { return std::string(param.param.name); });

// Views a little larger than 1/2^k of the image (what a host asking an
// arbitrary size, or a scale with its sides rounded up, gets) decode the same
// level as the 1/2^k view down to 1.8 samples of it per output pixel (277 x
// 194 for 1/4 here), and a finer one below that, so they keep the 1/2^k
// view's quality against the area-reduced original: within 1.5 dB (the
// fixture's views past 1/16 lose up to 1 dB, those past 1/8 up to 0.3).
// One level coarser loses 2.5 to 3.3 dB past 1/2 here, 10 to 14 dB past 1/4 to 1/16.
TEST(Reduced, JustAbovePowerOfTwoKeepsQuality) {
    const Fixture &f = fixture();
    ASSERT_FALSE(f.full.px.empty());
    const Rgb orig = toRgb(f.im, {0, 1, 2});
    struct Case {
        uint32_t div, ow, oh;  // the 1/div view it is compared with; its size
    } cases[] = {{4, 251, 176}, {4, 270, 189}, {4, 277, 194}, {8, 126, 88}, {8, 135, 94}, {8, 138, 97},
                 {16, 63, 44}, {16, 67, 47}, {16, 69, 48}, {2, 501, 351}, {2, 555, 388}};
    for (const Case &c : cases)
        for (const std::string *path : {&f.lossy, &f.lossless}) {
            const uint32_t bw = f.im.w / c.div, bh = f.im.h / c.div;
            Rgb base, got;
            ASSERT_EQ(decode(*path, {0, 1, 2}, 0, 0, f.im.w - 1, f.im.h - 1, bw, bh, base), 0);
            ASSERT_EQ(decode(*path, {0, 1, 2}, 0, 0, f.im.w - 1, f.im.h - 1, c.ow, c.oh, got), 0);
            const double pBase = psnr(base, areaReduce(orig, 0, 0, f.im.w - 1, f.im.h - 1, bw, bh));
            const double pGot = psnr(got, areaReduce(orig, 0, 0, f.im.w - 1, f.im.h - 1, c.ow, c.oh));
            // A lossless 1/2 view is exact: its PSNR is a marker, not a level.
            EXPECT_GE(pGot, std::min(pBase, 60.0) - 1.5) << *path << " " << c.ow << "x" << c.oh << " against 1/" << c.div;
        }
}

// Lossless files read through reduced views are as bright as the original:
// the mean error of every channel stays within half a grey level, for RGB
// (reversible colour transform), grey and two-band files, and across views
// that skip 2 and 4 levels (uncorrected: 1.3 and 2.8 too bright in red and
// blue, 0.5 and 1.0 in green or grey).
TEST(Reduced, LosslessViewsNotBrighter) {
    const Fixture &f = fixture();
    ASSERT_FALSE(f.full.px.empty());
    Image grey = f.im, two = f.im;
    grey.bands = 1;
    grey.data.resize(size_t(grey.w) * grey.h);
    two.bands = 2;
    two.data.erase(two.data.begin(), two.data.begin() + std::ptrdiff_t(size_t(two.w) * two.h));
    TempDir dir;
    CompressOptions opt;
    opt.ratio = 1;
    opt.format = NCS_FORMAT_GREY;
    ASSERT_TRUE(compress(grey, dir.file("grey.ecw"), opt).ok());
    opt.format = NCS_FORMAT_MULTIBAND;
    ASSERT_TRUE(compress(two, dir.file("two.ecw"), opt).ok());
    struct Case {
        const Image *im;
        std::string path;
        std::vector<uint32_t> bands;
    } cases[] = {{&f.im, f.lossless, {0, 1, 2}}, {&f.im, f.lossless, {2}}, {&grey, dir.file("grey.ecw"), {0}},
                 {&two, dir.file("two.ecw"), {1, 0}}};
    for (const Case &c : cases)
        for (uint32_t div : {4u, 16u}) {
            const uint32_t ow = c.im->w / div, oh = c.im->h / div;
            Rgb got;
            ASSERT_EQ(decode(c.path, c.bands, 0, 0, c.im->w - 1, c.im->h - 1, ow, oh, got), 0);
            const Rgb want = areaReduce(toRgb(*c.im, c.bands), 0, 0, c.im->w - 1, c.im->h - 1, ow, oh);
            for (int ch = 0; ch < 3; ++ch) {
                double sum = 0;
                for (size_t i = size_t(ch); i < got.px.size(); i += 3) sum += double(got.px[i]) - want.px[i];
                EXPECT_NEAR(sum / double(got.px.size() / 3), 0.0, 0.5)
                    << c.path << " bands " << c.bands.size() << " 1/" << div << " channel " << ch;
            }
        }
}

// The area weights: they sum to one; at full resolution they are the
// overlaps of the area with each pixel; at a reduced level the picture they
// average reproduces a linear ramp exactly (both wavelets' synthesis keeps
// straight lines), so a ramp's samples give the ramp's mean over the area,
// whatever the area's offset and width; past the band's ends the weights
// fold back inside it.
TEST(Resample, AreaWeights) {
    std::vector<float> w;
    std::vector<double> scratch;
    uint32_t start = 0;
    ecw::SampleKernel pulse;
    pulse.init(0, false);
    ecw::areaWeights(pulse, 2.25, 5.0, 10, start, w, scratch);
    ASSERT_EQ(start, 2u);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_NEAR(w[0], 0.75 / 2.75, 1e-6);
    EXPECT_NEAR(w[1], 1 / 2.75, 1e-6);
    EXPECT_NEAR(w[2], 1 / 2.75, 1e-6);
    for (bool lossless : {false, true})
        for (uint32_t r : {1u, 2u, 3u, 5u}) {
            ecw::SampleKernel k;
            k.init(r, lossless);
            const double s = double(1u << r);
            const uint32_t n = 64;
            for (double a : {200.0 * s / 8, 301.3 * s / 8, 250.5 * s / 8})
                for (double width : {s * 2, s * 2.7, s * 3.99, s * 9.5}) {
                    ecw::areaWeights(k, a, a + width, n, start, w, scratch);
                    double sum = 0, ramp = 0;
                    for (size_t i = 0; i < w.size(); ++i) {
                        sum += w[i];
                        ramp += w[i] * s * double(start + i);  // sample j sits on pixel 2^r j
                    }
                    // Mean of pixel values x over [a, a + width), each pixel
                    // constant over its cell.
                    double want = 0;
                    for (double x = std::floor(a); x < a + width; ++x)
                        want += x * (std::min(a + width, x + 1) - std::max(a, x));
                    want /= width;
                    EXPECT_NEAR(sum, 1.0, 1e-5) << r << " " << a << " " << width;
                    EXPECT_NEAR(ramp, want, 1e-3 * s) << "lossless " << lossless << " r " << r << " a " << a
                                                     << " width " << width;
                }
            // At either end of the band every weight stays inside it.
            for (double a : {0.0, double(n - 1) * s}) {
                ecw::areaWeights(k, a, a + s, n, start, w, scratch);
                EXPECT_LE(start + w.size(), n);
                double sum = 0;
                for (float x : w) sum += x;
                EXPECT_NEAR(sum, 1.0, 1e-5);
            }
        }
}

// The level a view decodes: at least 1.8 samples of it per output pixel both
// ways, exactly at the boundary and for the largest 32-bit sizes (where a
// product of a size and 5 or 9 no longer fits in 32 bits).
TEST(Resample, ViewLevel) {
    constexpr uint32_t kMax = 0xFFFFFFFFu;
    // 5 x kMax / 2 / 9 = 1193046470.8: the widest output LL(1) still serves.
    constexpr uint32_t kEdge = 1193046470u;
    const struct {
        uint32_t levels, rw, rh, ow, oh, want;
    } cases[] = {
        {5, 2268, 1512, 283, 189, 2},  {5, 2268, 1512, 284, 189, 2},  // 1/8 with sides rounded down, up
        {5, 2268, 1512, 315, 210, 2},                                 // 1.8 samples exactly both ways
        {5, 2268, 1512, 316, 210, 1},  {5, 2268, 1512, 315, 211, 1},  // just under, either way
        {5, 2268, 1512, 630, 420, 1},  {5, 2268, 1512, 631, 420, 0},  {5, 2268, 1512, 2268, 1512, 0},
        {5, 2268, 1512, 1, 1, 5},      {0, 2268, 1512, 1, 1, 0},      {3, 9, 9, 1, 1, 2},
        {8, kMax, kMax, 1, 1, 8},      {8, kMax, kMax, kMax, kMax, 0},
        {8, kMax, kMax, kEdge, 1, 1},  {8, kMax, kMax, kEdge + 1, 1, 0}, {8, kMax, kMax, 1, kEdge + 1, 0},
        {8, kMax, kMax, 18641352, 18641352, 6}, {8, kMax, kMax, 18641351, 18641351, 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ecw::viewLevel(c.levels, c.rw, c.rh, c.ow, c.oh), c.want)
            << c.levels << " levels, " << c.rw << "x" << c.rh << " at " << c.ow << "x" << c.oh;
}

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
// lossy and lossless files (so no seams where regions meet), whichever way
// the decoder takes to them.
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
            // Bands 2, 1, 0 take the general path (planes, ring, resampling)
            // where 0, 1, 2 convert each row straight to the output: the
            // same pixels with red and blue swapped.
            Rgb swapped;
            ASSERT_EQ(decode(pass == 0 ? f.lossy : f.lossless, {2, 1, 0}, r[0], r[1], r[2], r[3], w, h, swapped), 0);
            bad = 0;
            for (size_t i = 0; i < size_t(w) * h; ++i)
                for (int c = 0; c < 3; ++c) bad += swapped.px[i * 3 + c] != got.px[i * 3 + 2 - c];
            EXPECT_EQ(bad, 0u) << "bands 2, 1, 0: " << r[0] << "," << r[1] << " pass " << pass;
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
