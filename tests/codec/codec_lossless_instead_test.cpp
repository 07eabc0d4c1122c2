// Never larger than lossless: the lines a lossy compression keeps (the line
// store's coding, read back exactly), which file it then writes, and that a
// stop in any of its stages leaves nothing behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "enc/encoder.h"
#include "enc/line_store.h"

using namespace codectest;

namespace {

// Drawn content: a few flat areas with hard edges, like a wallpaper or a
// chart, which compresses losslessly far beyond any lossy ratio asked.
Image drawn(uint32_t w, uint32_t h, uint32_t bands) {
    Image im;
    im.w = w;
    im.h = h;
    im.bands = bands;
    im.data.resize(size_t(w) * h * bands);
    for (uint32_t b = 0; b < bands; ++b)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const bool disc = (x - w / 3.0) * (x - w / 3.0) + (y - h / 2.0) * (y - h / 2.0) < h * h / 9.0;
                im.at(b, x, y) = uint8_t(disc ? 200 - 40 * b : (x > 2 * w / 3 ? 30 + 20 * b : 120));
            }
    return im;
}

Image noise(uint32_t w, uint32_t h, uint32_t bands, uint32_t seed) {
    Image im;
    im.w = w;
    im.h = h;
    im.bands = bands;
    im.data.resize(size_t(w) * h * bands);
    std::mt19937 rng(seed);
    for (uint8_t &v : im.data) v = uint8_t(rng());
    return im;
}

// Extremes side by side: 0 and 255 alternating (the largest residuals, and
// colour differences of -255 and 255).
Image extremes(uint32_t w, uint32_t h, uint32_t bands) {
    Image im = drawn(w, h, bands);
    for (uint32_t b = 0; b < bands; ++b)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                if ((x + y) % 3 == 0) im.at(b, x, y) = ((x + b) & 1) ? 255 : 0;
    return im;
}

// The line store gives back exactly the samples the encoder takes, for
// every kind of band set and content, and values off the 8-bit grid as
// the encoder rounds and clamps them; a flat image's lines code to next to
// nothing and noise's to about its size (the estimate the compressor
// decides by).
TEST(LineStore, GivesBackTheEncodersSamples) {
    struct Case {
        const char *name;
        uint32_t bands;
        bool rct;
        Image im;
        double minShare, maxShare;  // coded bytes per sample
    } cases[] = {
        {"rgb drawn", 3, true, drawn(600, 200, 3), 0, 0.03},
        {"rgb noise", 3, true, noise(64, 20, 3, 1), 0.9, 1.2},
        {"rgb extremes", 3, true, extremes(97, 30, 3), 0, 1.5},
        {"rgb photo", 3, true, crop(photo().w ? photo() : synthetic(400, 64, 3), 0, 0, 400, 64), 0.2, 0.7},
        {"grey extremes", 1, false, extremes(33, 25, 1), 0, 1.5},
        {"four bands", 4, false, synthetic(50, 20, 4, 3), 0.05, 1.2},
        {"one column", 3, true, noise(1, 50, 3, 2), 0, 1.7},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ecw::LineStore store(c.im.w, c.bands, c.rct);
        ASSERT_TRUE(store.create(dir.file("out.ecw")).ok());
        std::vector<std::vector<float>> rows(c.bands, std::vector<float>(c.im.w));
        std::vector<float *> ptrs;
        for (auto &r : rows) ptrs.push_back(r.data());
        // Line 1 off the grid: fractions, below 0, above 255, NaN.
        const float odd[] = {-3.0f, 255.6f, 300.0f, NAN, 12.5f, 12.49f, 0.5f};
        for (uint32_t y = 0; y < c.im.h; ++y) {
            for (uint32_t b = 0; b < c.bands; ++b)
                for (uint32_t x = 0; x < c.im.w; ++x)
                    rows[b][x] = y == 1 ? odd[(x + b) % 7] : float(c.im.at(b, x, y));
            ASSERT_TRUE(store.add(ptrs.data()).ok());
        }
        ASSERT_TRUE(store.finish().ok());
        EXPECT_FALSE(store.add(ptrs.data()).ok());
        const double share = double(store.codedBytes()) / (double(c.im.w) * c.im.h * c.bands);
        EXPECT_GE(share, c.minShare);
        EXPECT_LE(share, c.maxShare);
        const float oddTaken[] = {0.0f, 255.0f, 255.0f, 0.0f, 13.0f, 12.0f, 1.0f};
        for (uint32_t y = 0; y < c.im.h; ++y) {
            ASSERT_TRUE(store.read(ptrs.data()).ok()) << y;
            for (uint32_t b = 0; b < c.bands; ++b)
                for (uint32_t x = 0; x < c.im.w; ++x)
                    ASSERT_EQ(rows[b][x], y == 1 ? oddTaken[(x + b) % 7] : float(c.im.at(b, x, y)))
                        << "band " << b << ", line " << y << ", column " << x;
        }
        EXPECT_FALSE(store.read(ptrs.data()).ok());  // no line past the last
    }
}

// Dropped, the store deletes its file and takes no more lines.
TEST(LineStore, DropDeletesTheFile) {
    TempDir dir;
    const std::string out = dir.file("out.ecw");
    const Image im = noise(40, 4, 3, 5);
    ecw::LineStore store(im.w, 3, true);
    ASSERT_TRUE(store.create(out).ok());
    EXPECT_TRUE(std::filesystem::exists(out + ".tmp0"));
    std::vector<float> r(im.w, 7.0f);
    const float *rows[3] = {r.data(), r.data(), r.data()};
    ASSERT_TRUE(store.add(rows).ok());
    store.drop();
    EXPECT_FALSE(store.storing());
    EXPECT_FALSE(store.add(rows).ok());
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(out).parent_path()));
}

// One compression through the codec's internals, to see its summary; the
// cancel callback answers 1 at its `cancelAt`-th question (0: never) and
// counts them.
struct Encoded {
    bool ok = false;
    ecw::CompressorSummary summary;
    uint64_t asks = 0;
};
struct Feed {
    const Image *im;
    uint64_t cancelAt, asks = 0;
};
Encoded encode(const Image &im, const std::string &path, float ratio, int32_t format, uint64_t cancelAt = 0) {
    Encoded run;
    Feed feed{&im, cancelAt};
    NCSEcwCompressClient *c = NCSEcwCompressAllocClient();
    std::snprintf(c->OutputFileName, sizeof c->OutputFileName, "%s", path.c_str());
    c->TargetCompression = ratio;
    c->CompressFormat = format;
    c->Width = im.w;
    c->Height = im.h;
    c->InputBands = uint16_t(im.bands);
    c->ClientData = &feed;
    c->ReadCallback = [](NCSEcwCompressClient *cl, uint32_t line, float **in) -> uint8_t {
        const Image &m = *static_cast<Feed *>(cl->ClientData)->im;
        for (uint32_t b = 0; b < m.bands; ++b)
            for (uint32_t x = 0; x < m.w; ++x) in[b][x] = float(m.at(b, x, line));
        return 1;
    };
    c->CancelCallback = [](NCSEcwCompressClient *cl) -> uint8_t {
        Feed &f = *static_cast<Feed *>(cl->ClientData);
        return ++f.asks == f.cancelAt ? 1 : 0;
    };
    ecw::Compressor *comp = nullptr;
    if (ecw::openCompressor(c, &comp).ok()) {
        const bool ran = ecw::runCompressor(*comp).ok();
        run.summary = ecw::compressorSummary(*comp);
        run.ok = ecw::closeCompressor(*comp).ok() && ran;
        ecw::destroyCompressor(comp);
    }
    NCSEcwCompressFreeClient(c);
    run.asks = feed.asks;
    return run;
}

bool fileIsLossless(const std::string &path, float &target) {
    NCSFileView *v = nullptr;
    NCSFileViewFileInfo *info = nullptr;
    if (NCScbmOpenFileView(path.c_str(), &v, nullptr) != 0) return false;
    const bool ok = NCScbmGetViewFileInfo(v, &info) == 0;
    const bool reversible = ok && info->Reversible == 1;
    target = ok ? info->TargetCompression : 0;
    NCScbmCloseFileViewEx(v, 1);
    return reversible;
}

// At any ratio the file is no larger than the lossless one: where that is
// the smaller it is written instead (its header says lossless and keeps the
// ratio asked) and decodes to the input exactly; a photograph at 20:1 stays
// lossy and its lines are dropped after the first few. Which files were
// made follows the estimate: the drawn image's lossless file alone (no lossy
// pass 2), the photograph at 2:1 both, at 20:1 the lossy one alone; one
// thread writes the same file as several.
TEST(LosslessInstead, NeverLargerThanTheLosslessFile) {
    const Image photoCrop = photo().w ? crop(photo(), 600, 372, 512, 384) : synthetic(512, 384, 3);
    const Image greyDrawn = drawn(500, 300, 1);
    struct Case {
        const char *name;
        const Image *im;
        int32_t format;
        float ratio;
        bool lossless, lossyCoded;
    } cases[] = {
        {"drawn 4:1", nullptr, NCS_FORMAT_RGB, 4, true, false},
        {"drawn 10:1", nullptr, NCS_FORMAT_RGB, 10, true, false},
        {"drawn 20:1", nullptr, NCS_FORMAT_RGB, 20, true, false},
        {"drawn grey 10:1", &greyDrawn, NCS_FORMAT_GREY, 10, true, false},
        {"drawn four bands 4:1", nullptr, NCS_FORMAT_MULTIBAND, 4, true, false},
        {"photograph 2:1", &photoCrop, NCS_FORMAT_RGB, 2, true, true},
        {"photograph 20:1", &photoCrop, NCS_FORMAT_RGB, 20, false, true},
    };
    const Image rgbDrawn = drawn(600, 400, 3), fourDrawn = drawn(300, 200, 4);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Image &im = c.im ? *c.im : (c.format == NCS_FORMAT_MULTIBAND ? fourDrawn : rgbDrawn);
        TempDir dir;
        const std::string lossless = dir.file("lossless.ecw"), path = dir.file("x.ecw");
        ASSERT_TRUE(encode(im, lossless, 1, c.format).ok);
        const Encoded run = encode(im, path, c.ratio, c.format);
        ASSERT_TRUE(run.ok);
        EXPECT_LE(fileSize(path), fileSize(lossless));
        {
            // The same file on one thread as on several.
            ScopedThreads one("1");
            const std::string single = dir.file("one.ecw");
            ASSERT_TRUE(encode(im, single, c.ratio, c.format).ok);
            EXPECT_TRUE(readAll(single) == readAll(path));
            std::filesystem::remove(single);
        }
        float target = 0;
        EXPECT_EQ(fileIsLossless(path, target), c.lossless);
        EXPECT_EQ(target, c.ratio);
        EXPECT_EQ(run.summary.losslessInstead, c.lossless);
        EXPECT_EQ(run.summary.lossyCoded, c.lossyCoded);
        const double samples = double(im.w) * im.h * im.bands;
        if (c.lossless) {
            EXPECT_EQ(fileSize(path), fileSize(lossless));  // the same file but for the ratio asked
            Rgb got, want;
            ASSERT_EQ(decodeAll(path, got), 0);
            ASSERT_EQ(decodeAll(lossless, want), 0);
            EXPECT_TRUE(got.px == want.px);
            std::vector<uint32_t> bands;
            for (uint32_t b = 0; b < im.bands; ++b) bands.push_back(b);
            EXPECT_TRUE(got.px == toRgb(im, bands).px);
        } else {
            // Dropped once the lines' coded size passes 1.7 times what the
            // lossy file may take (after about a quarter of the lines here).
            EXPECT_GT(run.summary.storedBytes, 0u);
            EXPECT_LT(double(run.summary.storedBytes), samples / c.ratio * 1.8);
            EXPECT_FALSE(run.summary.losslessCoded);
        }
        // Only the output is left.
        size_t files = 0;
        for (auto &e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
            (void)e;
            ++files;
        }
        EXPECT_EQ(files, 2u);
    }
}

// A cancel at any point of any route (pass 1 with the lines stored, the
// lossless file's pass 1 from them, either file's writing) fails the
// compression and leaves no file at all: neither output nor temporary.
TEST(LosslessInstead, CancelInAnyStageLeavesNothing) {
    const Image photoCrop = photo().w ? crop(photo(), 600, 372, 256, 192) : synthetic(256, 192, 3);
    const Image rgbDrawn = drawn(300, 200, 3);
    struct Case {
        const char *name;
        const Image *im;
        float ratio;
    } cases[] = {{"drawn 4:1", &rgbDrawn, 4}, {"photograph 2:1", &photoCrop, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("x.ecw");
        const Encoded whole = encode(*c.im, path, c.ratio, NCS_FORMAT_RGB);
        ASSERT_TRUE(whole.ok);
        ASSERT_TRUE(whole.summary.losslessCoded);
        std::filesystem::remove(path);
        // Questions: one per line of pass 1 and of the lossless file's, one
        // per block of each file written.
        ASSERT_GT(whole.asks, 2 * uint64_t(c.im->h));
        std::vector<uint64_t> ats;
        for (uint64_t at = 1; at < whole.asks; at += std::max<uint64_t>(1, whole.asks / 40)) ats.push_back(at);
        ats.push_back(whole.asks);
        for (const uint64_t at : ats) {
            SCOPED_TRACE(at);
            const Encoded r = encode(*c.im, path, c.ratio, NCS_FORMAT_RGB, at);
            EXPECT_FALSE(r.ok);
            for (auto &e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
                ADD_FAILURE() << "left behind: " << e.path();
        }
    }
}

}  // namespace
