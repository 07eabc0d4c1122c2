// Round trips: quality and size of lossy files on a photograph, exact
// lossless files, every image shape the transform has to handle.
#include <gtest/gtest.h>

#include <cstdio>

#include <ostream>
#include <string>

#include "codec_test_util.h"

using namespace codectest;

namespace {

#define REQUIRE_PHOTO()                                                       \
    if (photo().w == 0) GTEST_SKIP() << "photograph not installed: " ECW_TEST_PHOTO

// Ratios from 3.5 up: below about 3 the crop's lossless file (2.95:1) is
// the smaller, and it is written instead (codec_lossless_instead_test.cpp).
struct LossyCase {
    float ratio;
    double minPsnr;  // dB on the 1024 x 768 centre of the photograph
    // The most the lossy blocks' temporary file may hold per sample (width x
    // height x 3): their integers at their finest steps (docs/codec-design.md,
    // "The temporary file"; it held two bytes a sample before).
    double maxParked = 0.75;
};

// Failure messages and test names say the ratio instead of the bytes.
void PrintTo(const LossyCase &c, std::ostream *os) { *os << "ratio " << c.ratio; }
std::string caseName(const ::testing::TestParamInfo<LossyCase> &param) {
    std::string name = "ratio" + std::to_string(param.param.ratio);
    // 2.500000 -> 2_5, 10.000000 -> 10: only the characters gtest allows.
    name.erase(name.find_last_not_of('0') + 1);
    if (name.back() == '.') name.pop_back();
    for (char &ch : name)
        if (ch == '.') ch = '_';
    return name;
}

class PhotoRatio : public ::testing::TestWithParam<LossyCase> {};

// The achieved ratio is within 5% of the target, the quality at least the
// floor measured for this coder (OpenJPEG 9/7 reaches about the same) and the
// lossy blocks' temporary file at most maxParked bytes per sample.
TEST_P(PhotoRatio, SizeNearTargetAndQualityAboveFloor) {
    REQUIRE_PHOTO();
    const LossyCase c = GetParam();
    const Image im = crop(photo(), 600, 372, 1024, 768);
    TempDir dir;
    const std::string path = dir.file("photo.ecw");
    CompressOptions opt;
    opt.ratio = c.ratio;
    const CompressResult r = compress(im, path, opt);
    ASSERT_TRUE(r.ok());
    const double achieved = double(im.w) * im.h * 3 / double(fileSize(path));
    std::printf("ratio %g: temporary file %.3f bytes per sample\n", double(c.ratio),
                double(r.parkedBytes) / (double(im.w) * im.h * 3));
    EXPECT_GT(r.parkedBytes, 0u);
    EXPECT_LE(double(r.parkedBytes), c.maxParked * im.w * im.h * 3) << "the temporary file, ratio " << c.ratio;
    EXPECT_GT(achieved, c.ratio * 0.95);
    EXPECT_LT(achieved, c.ratio * 1.05);
    Rgb out;
    ASSERT_EQ(decodeAll(path, out), 0);
    EXPECT_GE(psnr(out, toRgb(im, {0, 1, 2})), c.minPsnr) << "ratio " << c.ratio;
}

INSTANTIATE_TEST_SUITE_P(Ratios, PhotoRatio,
                         ::testing::Values(LossyCase{3.5, 55.0}, LossyCase{10, 44.0}, LossyCase{20, 40.0, 0.7},
                                           LossyCase{50, 35.0, 0.5}, LossyCase{100, 31.5, 0.35}),
                         caseName);

// Content that compresses further than asked may give a smaller file, never
// a larger one.
TEST(RateControl, EasyContentNeverMoreThanFivePercentOver) {
    Image flat;
    flat.w = 400;
    flat.h = 300;
    flat.bands = 3;
    flat.data.assign(size_t(flat.w) * flat.h * 3, 0);
    for (uint32_t b = 0; b < 3; ++b)
        for (uint32_t y = 0; y < flat.h; ++y)
            for (uint32_t x = 0; x < flat.w; ++x) flat.at(b, x, y) = uint8_t(40 + b * 50 + x / 8);
    for (float ratio : {2.0f, 10.0f, 50.0f, 100.0f}) {
        TempDir dir;
        const std::string path = dir.file("flat.ecw");
        CompressOptions opt;
        opt.ratio = ratio;
        ASSERT_TRUE(compress(flat, path, opt).ok());
        EXPECT_LE(double(fileSize(path)), 1.05 * flat.w * flat.h * 3 / ratio) << ratio;
        Rgb out;
        ASSERT_EQ(decodeAll(path, out), 0);
        EXPECT_GE(psnr(out, toRgb(flat, {0, 1, 2})), 35.0) << ratio;
    }
}

// A smooth picture whose budget is far more than it needs is coded no finer
// than 8-bit output can show: at ratios 2 and 4 the lossy file stays within
// 1.6 times the lossless one and decodes nearly exact (with steps down to
// 2^-8 it came out at 3.3 times the lossless size at ratio 4).
TEST(RateControl, SmoothPictureIsNotCodedPastWhatEightBitsShow) {
    Image smooth;
    smooth.w = 600;
    smooth.h = 450;
    smooth.bands = 3;
    smooth.data.assign(size_t(smooth.w) * smooth.h * 3, 0);
    for (uint32_t y = 0; y < smooth.h; ++y)
        for (uint32_t x = 0; x < smooth.w; ++x) {
            const bool box = x >= 50 && x < 250 && y >= 50 && y < 200;
            smooth.at(0, x, y) = uint8_t(box ? 200 : x * 255 / (smooth.w - 1));
            smooth.at(1, x, y) = uint8_t(box ? 30 : y * 255 / (smooth.h - 1));
            smooth.at(2, x, y) = uint8_t(box ? 40 : 128);
        }
    TempDir dir;
    const std::string lossless = dir.file("lossless.ecw");
    CompressOptions exact;
    exact.ratio = 1;
    ASSERT_TRUE(compress(smooth, lossless, exact).ok());
    for (float ratio : {2.0f, 4.0f}) {
        const std::string path = dir.file("lossy" + std::to_string(int(ratio)) + ".ecw");
        CompressOptions opt;
        opt.ratio = ratio;
        ASSERT_TRUE(compress(smooth, path, opt).ok());
        std::printf("ratio %g: %llu bytes, lossless %llu\n", double(ratio), (unsigned long long)fileSize(path),
                    (unsigned long long)fileSize(lossless));
        EXPECT_LE(double(fileSize(path)), 1.6 * double(fileSize(lossless))) << ratio;
        Rgb out;
        ASSERT_EQ(decodeAll(path, out), 0);
        EXPECT_GE(psnr(out, toRgb(smooth, {0, 1, 2})), 60.0) << ratio;
    }
}

// The budget is met when the picture changes character halfway down: a flat
// half and a textured half, either way round. The steps are chosen for the
// whole image, so the half coded first must neither eat the budget of the
// other nor leave it unspent.
TEST(RateControl, ContentChangingHalfwayDownMeetsTheTarget) {
    const Image texture = synthetic(512, 768, 3, 7);
    for (const bool flatTop : {true, false}) {
        Image im = texture;
        for (uint32_t b = 0; b < 3; ++b)
            for (uint32_t y = 0; y < im.h; ++y)
                if ((y < im.h / 2) == flatTop)
                    for (uint32_t x = 0; x < im.w; ++x) im.at(b, x, y) = uint8_t(90 + 30 * b + x / 64);
        for (float ratio : {10.0f, 20.0f, 50.0f}) {
            TempDir dir;
            const std::string path = dir.file("half.ecw");
            CompressOptions opt;
            opt.ratio = ratio;
            ASSERT_TRUE(compress(im, path, opt).ok());
            const double achieved = double(im.w) * im.h * 3 / double(fileSize(path));
            EXPECT_GT(achieved, ratio * 0.95) << (flatTop ? "flat top " : "flat bottom ") << ratio;
            EXPECT_LT(achieved, ratio * 1.05) << (flatTop ? "flat top " : "flat bottom ") << ratio;
        }
    }
}

// Ratio 1 is lossless, for RGB and grey, photograph and synthetic.
TEST(Lossless, PhotographRgbAndGreyExact) {
    REQUIRE_PHOTO();
    const Image rgb = crop(photo(), 300, 200, 700, 500);
    Image grey = rgb;
    grey.bands = 1;
    grey.data.resize(size_t(grey.w) * grey.h);  // band 0 only
    struct Case {
        const Image *im;
        int32_t format;
        std::vector<uint32_t> bands;
    } cases[] = {{&rgb, NCS_FORMAT_RGB, {0, 1, 2}}, {&grey, NCS_FORMAT_GREY, {0}}};
    for (const Case &c : cases) {
        TempDir dir;
        const std::string path = dir.file("lossless.ecw");
        CompressOptions opt;
        opt.ratio = 1;
        opt.format = c.format;
        ASSERT_TRUE(compress(*c.im, path, opt).ok());
        Rgb out;
        ASSERT_EQ(decodeAll(path, out), 0);
        EXPECT_EQ(out.px, toRgb(*c.im, c.bands).px) << "format " << c.format;
        // Smaller than the raw samples: the transform decorrelates.
        EXPECT_LT(fileSize(path), uint64_t(c.im->w) * c.im->h * c.im->bands * 3 / 4);
    }
}

// Every shape the transform meets: one row, one column, odd sizes, sizes
// around the block and stripe boundaries. Lossless is exact; lossy stays
// close to the original (where the image is large enough for the header
// not to eat the whole budget).
TEST(Shapes, ExactLosslessAndCloseLossyAtEveryShape) {
    const uint32_t shapes[][2] = {{1, 1},   {1, 40},  {40, 1},   {2, 2},    {3, 5},   {7, 3},
                                  {65, 33}, {64, 64}, {129, 67}, {300, 37}, {33, 260}, {4200, 70}};
    for (const auto &s : shapes) {
        const Image im = synthetic(s[0], s[1], 3, s[0] * 7 + s[1]);
        for (float ratio : {1.0f, 2.0f}) {
            TempDir dir;
            const std::string path = dir.file("shape.ecw");
            CompressOptions opt;
            opt.ratio = ratio;
            ASSERT_TRUE(compress(im, path, opt).ok()) << s[0] << "x" << s[1];
            Rgb out;
            ASSERT_EQ(decodeAll(path, out), 0) << s[0] << "x" << s[1];
            if (ratio == 1.0f) {
                EXPECT_EQ(out.px, toRgb(im, {0, 1, 2}).px) << s[0] << "x" << s[1];
            } else if (s[0] * s[1] >= 1000) {
                EXPECT_GE(psnr(out, toRgb(im, {0, 1, 2})), 28.0) << s[0] << "x" << s[1];
            }
        }
    }
}

// The read callback sees lines 0 .. h-1 once each in order; the status
// callback reports each of them.
TEST(Callbacks, LinesInOrderOnceAndProgressReported) {
    const Image im = synthetic(90, 150, 3);
    TempDir dir;
    const CompressResult r = compress(im, dir.file("cb.ecw"));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.linesRead.size(), im.h);
    ASSERT_EQ(r.statusLines.size(), im.h);
    for (uint32_t i = 0; i < im.h; ++i) {
        EXPECT_EQ(r.linesRead[i], i);
        EXPECT_EQ(r.statusLines[i], i + 1);
    }
}

// Grey and multi-band files through the BGR line reader: one band gives grey
// in all three, two give R = band 0 and G = B = band 1, more give the first
// three as R, G, B.
TEST(Bands, GreyAndMultiBandMapping) {
    const Image grey = synthetic(120, 90, 1, 3);
    const Image multi = synthetic(120, 90, 5, 4);
    struct Case {
        const Image *im;
        int32_t format;
        std::vector<uint32_t> view;
    } cases[] = {
        {&grey, NCS_FORMAT_GREY, {0}},        {&multi, NCS_FORMAT_MULTIBAND, {4}},
        {&multi, NCS_FORMAT_MULTIBAND, {3, 1}}, {&multi, NCS_FORMAT_MULTIBAND, {0, 2, 4}},
        {&multi, NCS_FORMAT_MULTIBAND, {4, 3, 2, 1, 0}},
    };
    for (const Case &c : cases) {
        for (float ratio : {1.0f, 8.0f}) {
            TempDir dir;
            const std::string path = dir.file("bands.ecw");
            CompressOptions opt;
            opt.ratio = ratio;
            opt.format = c.format;
            ASSERT_TRUE(compress(*c.im, path, opt).ok());
            Rgb out;
            ASSERT_EQ(decode(path, c.view, 0, 0, c.im->w - 1, c.im->h - 1, c.im->w, c.im->h, out), 0);
            const Rgb want = toRgb(*c.im, c.view);
            if (ratio == 1.0f) EXPECT_EQ(out.px, want.px) << c.view.size() << " bands";
            else EXPECT_GE(psnr(out, want), 27.0) << c.view.size() << " bands";
        }
    }
}

// An RGB file read through a view of one of its bands gives that band as grey.
TEST(Bands, RgbFileSingleBandViewIsGrey) {
    const Image im = synthetic(100, 80, 3, 9);
    TempDir dir;
    const std::string path = dir.file("rgb.ecw");
    CompressOptions opt;
    opt.ratio = 1;
    ASSERT_TRUE(compress(im, path, opt).ok());
    for (uint32_t b = 0; b < 3; ++b) {
        Rgb out;
        ASSERT_EQ(decode(path, {b}, 0, 0, im.w - 1, im.h - 1, im.w, im.h, out), 0);
        EXPECT_EQ(out.px, toRgb(im, {b}).px) << b;
    }
}

}  // namespace
