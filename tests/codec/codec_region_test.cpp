// Views of a window decode from the rows the window needs, not from the
// image's top: the rows a producer gives from any first row are those a
// producer from row 0 gives there, at every level, for both wavelets, grey
// and RGB, on one thread and on eight (split or not); and windows through
// the public functions are the crop of the full decode.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "dec/file.h"
#include "dec/producer.h"
#include "threads/workers.h"

using namespace codectest;

namespace {

struct RegionFile {
    const char *what;
    Image image;
    CompressOptions opt;
    std::vector<uint32_t> planes;  // the bands the producer shows
};

// Odd sizes and tall enough that the coarser levels have several block
// stripes; photograph content where it is installed.
std::vector<RegionFile> regionFiles() {
    CompressOptions lossy, lossless, greyLossy, greyLossless;
    lossy.ratio = 12;
    lossless.ratio = 1;
    greyLossy.ratio = 12;
    greyLossy.format = NCS_FORMAT_GREY;
    greyLossless.ratio = 1;
    greyLossless.format = NCS_FORMAT_GREY;
    const Image rgb = photo().w >= 1040 && photo().h >= 730 ? crop(photo(), 40, 30, 1000, 699)
                                                             : synthetic(1000, 699, 3, 5);
    const Image grey = synthetic(333, 1157, 1, 8);
    return {{"RGB lossy", rgb, lossy, {0, 1, 2}},
            {"RGB lossless", rgb, lossless, {2, 0, 1}},
            {"RGB lossy, one band", rgb, lossy, {1}},
            {"grey lossy", grey, greyLossy, {0}},
            {"grey lossless", grey, greyLossless, {0}}};
}

// Every row of a producer from row `first` to the last, planes side by side.
std::vector<float> producerRows(ecw::DecFile &file, uint32_t res, const std::vector<uint32_t> &planes,
                                const ecw::ProducerThreads &threads, uint32_t first, std::string &failure) {
    const ecw::Geometry &g = file.geometry();
    auto p = ecw::makeProducer(file, res, planes, threads, first);
    std::vector<std::vector<float>> row(planes.size(), std::vector<float>(g.llW[res]));
    std::vector<float> out;
    for (uint32_t y = first; y < g.llH[res]; ++y) {
        const ecw::Status s = p->next(row);
        if (!s.ok()) {
            failure = "row " + std::to_string(y) + ": " + s.text();
            return out;
        }
        for (const auto &r : row) out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

TEST(Region, RowsFromAnyFirstRowAreThoseFromTheTop) {
    // First rows of LL(res): around the block stripes (64 rows) of this and
    // the coarser levels, odd and even, and near the bottom.
    const uint32_t starts[] = {1, 2, 3, 4, 5, 7, 9, 62, 63, 64, 65, 66, 127, 128, 129, 255, 256, 257, 511, 513};
    const uint32_t fromBottom[] = {1, 2, 5};
    for (const RegionFile &f : regionFiles()) {
        TempDir dir;
        const std::string path = dir.file("r.ecw");
        ASSERT_TRUE(compress(f.image, path, f.opt).ok()) << f.what;
        ecw::DecFile file;
        ASSERT_TRUE(file.open(path).ok()) << f.what;
        const ecw::Geometry &g = file.geometry();
        ASSERT_GE(g.levels, 3u) << f.what;
        for (uint32_t res = 0; res <= g.levels; ++res) {
            const uint32_t h = g.llH[res];
            std::string why;
            const std::vector<float> top = producerRows(file, res, f.planes, {}, 0, why);
            ASSERT_TRUE(why.empty()) << f.what << ", level " << res << ": " << why;
            std::vector<uint32_t> firsts;
            for (uint32_t s : starts)
                if (s < h) firsts.push_back(s);
            for (uint32_t b : fromBottom)
                if (b <= h) firsts.push_back(h - b);
            const size_t rowFloats = size_t(g.llW[res]) * f.planes.size();
            for (int config = 0; config < 3; ++config) {
                // One thread; eight with the finest level lifted whole; eight
                // with it split in halves.
                ecw::TaskQueue queue(7);
                ecw::ProducerThreads threads;
                if (config > 0) {
                    threads.queue = &queue;
                    threads.stripeSlots = threads.finestSlots = 2;
                    threads.batches = {16, 3};
                    threads.split = config == 2;
                }
                for (uint32_t first : firsts) {
                    const std::vector<float> got = producerRows(file, res, f.planes, threads, first, why);
                    ASSERT_TRUE(why.empty()) << f.what << ", level " << res << ", from row " << first << ": " << why;
                    ASSERT_EQ(got.size(), top.size() - first * rowFloats);
                    EXPECT_EQ(std::memcmp(got.data(), top.data() + first * rowFloats, got.size() * sizeof(float)), 0)
                        << f.what << ", level " << res << ", from row " << first << ", threads case " << config;
                }
            }
        }
    }
}

// Through the public functions, at 1 and 8 threads: a full-size window is
// the crop of the full decode (whichever rows it starts at), and a reduced
// window decodes (its producer starts where its first line's weights do)
// to the same lines on either thread count.
TEST(Region, WindowsStartingAnywhereAreTheCropOfTheFullDecode) {
    struct Window {
        uint32_t tlx, tly, w, h, ow, oh;  // ow, oh of 0: full size
    };
    // Rows and sizes that fit both files (1000 x 699 and 333 x 1157).
    const Window windows[] = {{0, 1, 333, 40, 0, 0},     {5, 63, 100, 3, 0, 0},   {0, 64, 64, 64, 0, 0},
                              {7, 65, 311, 200, 0, 0},  {0, 127, 1, 1, 0, 0},    {100, 255, 200, 2, 0, 0},
                              {31, 257, 300, 300, 0, 0}, {0, 511, 333, 130, 0, 0}, {2, 643, 17, 56, 0, 0},
                              {0, 698, 333, 1, 0, 0},    {9, 131, 300, 400, 75, 100}, {0, 300, 333, 399, 41, 50},
                              {1, 513, 256, 185, 128, 92}, {0, 17, 333, 682, 11, 13}};
    for (const RegionFile &f : regionFiles()) {
        if (f.planes.size() == 1 && f.image.bands == 3) continue;  // same rows as its RGB file's
        TempDir dir;
        const std::string path = dir.file("r.ecw");
        ASSERT_TRUE(compress(f.image, path, f.opt).ok()) << f.what;
        const std::vector<uint32_t> bands =
            f.image.bands == 3 ? std::vector<uint32_t>{0, 1, 2} : std::vector<uint32_t>{0};
        for (const char *threads : {"1", "8"}) {
            ScopedThreads t(threads);
            Rgb full;
            ASSERT_EQ(decode(path, bands, 0, 0, f.image.w - 1, f.image.h - 1, f.image.w, f.image.h, full), 0);
            for (const Window &win : windows) {
                const bool reduced = win.ow != 0;
                const uint32_t ow = reduced ? win.ow : win.w, oh = reduced ? win.oh : win.h;
                Rgb got;
                const uint32_t brx = win.tlx + win.w - 1, bry = win.tly + win.h - 1;
                ASSERT_EQ(decode(path, bands, win.tlx, win.tly, brx, bry, ow, oh, got), 0)
                    << f.what << ", window at " << win.tlx << "," << win.tly << ", " << threads << " threads: "
                    << ecwCodecLastFailure();
                if (reduced) {
                    ScopedThreads one("1");
                    Rgb ref;
                    ASSERT_EQ(decode(path, bands, win.tlx, win.tly, brx, bry, ow, oh, ref), 0);
                    EXPECT_EQ(got.px, ref.px) << f.what << ", reduced window at " << win.tlx << "," << win.tly;
                    continue;
                }
                size_t bad = 0;
                for (uint32_t y = 0; y < win.h; ++y)
                    bad += std::memcmp(&got.px[size_t(y) * win.w * 3],
                                       &full.px[(size_t(y + win.tly) * full.w + win.tlx) * 3], size_t(win.w) * 3) != 0;
                EXPECT_EQ(bad, 0u) << f.what << ", window at " << win.tlx << "," << win.tly << ", " << threads
                                   << " threads: rows that differ";
            }
        }
    }
}

// A window decodes nothing above the rows it needs: a damaged block in the
// first stripe of a level leaves a window at the bottom as the undamaged
// file gives it, and fails a window at the top, naming the block.
TEST(Region, WindowsBelowADamagedStripeDoNotReadIt) {
    CompressOptions opt;
    opt.ratio = 1;
    opt.format = NCS_FORMAT_GREY;
    const Image im = synthetic(200, 3000, 1, 13);
    TempDir dir;
    const std::string good = dir.file("good.ecw"), bad = dir.file("bad.ecw");
    ASSERT_TRUE(compress(im, good, opt).ok());
    ecw::DecFile file;
    ASSERT_TRUE(file.open(good).ok());
    const ecw::Geometry &g = file.geometry();
    const uint32_t bottom = im.h - 40;
    Rgb want;
    ASSERT_EQ(decode(good, {0}, 0, bottom, im.w - 1, im.h - 1, im.w, 40, want), 0);
    int damaged = 0;
    for (uint32_t k = 1; k <= g.levels; ++k)
        for (int sb = ecw::HL; sb <= ecw::HH; ++sb) {
            // Bands of three stripes or more: the bottom window's rows are
            // far below their first.
            if (g.band[k][sb].stripes < 3) continue;
            ecw::BlockEntry e;
            ASSERT_TRUE(file.entry(g.blockId(0, k, sb, 0, 0), e).ok());
            if (e.length == 0) continue;
            std::vector<uint8_t> d = readAll(good);
            d[size_t(e.offset + e.length / 2)] ^= 0x21;
            writeAll(bad, d);
            ++damaged;
            const std::string where = "level " + std::to_string(k);
            for (const char *threads : {"1", "8"}) {
                ScopedThreads t(threads);
                Rgb got;
                EXPECT_EQ(decode(bad, {0}, 0, bottom, im.w - 1, im.h - 1, im.w, 40, got), 0)
                    << where << ", " << threads << " threads: " << ecwCodecLastFailure();
                EXPECT_EQ(got.px, want.px) << where << ", " << threads << " threads";
                Rgb top;
                EXPECT_NE(decode(bad, {0}, 0, 0, im.w - 1, 39, im.w, 40, top), 0) << where;
                EXPECT_NE(std::string(ecwCodecLastFailure()).find(where), std::string::npos)
                    << ecwCodecLastFailure();
            }
        }
    EXPECT_GE(damaged, 3) << "levels with a damaged first stripe";
}

}  // namespace
