// Views of a window decode from the rows the window needs, not from the
// image's top, and only the block columns its columns need: the rows a
// producer gives from any first row, and the columns it gives when made for
// a few, are those a producer of every row and column gives there, at every
// level, for both wavelets, grey and RGB, on one thread and on eight (split
// or not); and windows through the public functions are the crop of the
// full decode (or, reduced, the same resampling of whole rows).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "dec/file.h"
#include "dec/producer.h"
#include "dec/resampler.h"
#include "dsp/resample.h"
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

// Columns from .. to - 1 of every row of a producer from row `first` to the
// last (made for those columns), planes side by side.
std::vector<float> producerRows(ecw::DecFile &file, uint32_t res, const std::vector<uint32_t> &planes,
                                const ecw::ProducerThreads &threads, uint32_t first, uint32_t from, uint32_t to,
                                std::string &failure) {
    const ecw::Geometry &g = file.geometry();
    auto p = ecw::makeProducer(file, res, planes, threads, first, from, to);
    std::vector<std::vector<float>> row(planes.size(), std::vector<float>(g.llW[res]));
    std::vector<float> out;
    for (uint32_t y = first; y < g.llH[res]; ++y) {
        const ecw::Status s = p->next(row);
        if (!s.ok()) {
            failure = "row " + std::to_string(y) + ": " + s.text();
            return out;
        }
        for (const auto &r : row) out.insert(out.end(), r.begin() + from, r.begin() + to);
    }
    return out;
}

TEST(Region, RowsFromAnyFirstRowAreThoseFromTheTop) {
    // First rows of LL(res): around the block stripes (64 rows) of this and
    // the coarser levels, odd and even, and near the bottom; all columns.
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
            const uint32_t w = g.llW[res];
            const std::vector<float> top = producerRows(file, res, f.planes, {}, 0, 0, w, why);
            ASSERT_TRUE(why.empty()) << f.what << ", level " << res << ": " << why;
            struct Part {
                uint32_t first, from, to;
            };
            std::vector<Part> parts;
            for (uint32_t s : starts)
                if (s < h) parts.push_back({s, 0, w});
            for (uint32_t b : fromBottom)
                if (b <= h) parts.push_back({h - b, 0, w});
            const size_t planes = f.planes.size();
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
                for (const Part &part : parts) {
                    const std::vector<float> got =
                        producerRows(file, res, f.planes, threads, part.first, part.from, part.to, why);
                    const std::string where = std::string(f.what) + ", level " + std::to_string(res) + ", from row " +
                                              std::to_string(part.first) + ", columns " + std::to_string(part.from) +
                                              " to " + std::to_string(part.to) + ", threads case " +
                                              std::to_string(config);
                    ASSERT_TRUE(why.empty()) << where << ": " << why;
                    const uint32_t n = part.to - part.from;
                    ASSERT_EQ(got.size(), size_t(h - part.first) * planes * n) << where;
                    size_t bad = 0;
                    for (uint32_t y = part.first; y < h; ++y)
                        for (size_t p = 0; p < planes; ++p)
                            bad += std::memcmp(&got[(size_t(y - part.first) * planes + p) * n],
                                               &top[(size_t(y) * planes + p) * w + part.from], n * sizeof(float)) != 0;
                    EXPECT_EQ(bad, 0u) << where << ": rows that differ";
                }
            }
        }
    }
}

// Columns of rows made for a few columns only are those of rows made for
// all: single columns and short runs across the edges of the block columns
// (4096 samples) of the first two levels, where a reach one short would
// leave a block the columns need undecoded, and the image's edges.
TEST(Region, ColumnsBesideABlockEdgeAreThoseOfTheWholeWidth) {
    CompressOptions lossy, lossless;
    lossy.ratio = 8;
    lossy.format = lossless.format = NCS_FORMAT_GREY;
    lossless.ratio = 1;
    const Image im = synthetic(16500, 140, 1, 17);
    for (const CompressOptions &opt : {lossy, lossless}) {
        TempDir dir;
        const std::string path = dir.file("wide.ecw");
        ASSERT_TRUE(compress(im, path, opt).ok());
        ecw::DecFile file;
        ASSERT_TRUE(file.open(path).ok());
        const ecw::Geometry &g = file.geometry();
        ASSERT_GE(g.levels, 2u);
        ASSERT_GT(g.band[2][ecw::HL].blocksX, 1u) << "level 2 should have two block columns";
        const char *what = opt.ratio == 1 ? "lossless" : "lossy";
        for (uint32_t res = 0; res <= 1; ++res) {
            const uint32_t w = g.llW[res], h = g.llH[res], first = h - 3;
            std::string why;
            const std::vector<float> all = producerRows(file, res, {0}, {}, first, 0, w, why);
            ASSERT_TRUE(why.empty()) << why;
            std::vector<std::pair<uint32_t, uint32_t>> columns = {{0, 1}, {w - 1, w}, {0, 40}, {w - 40, w}};
            for (uint32_t edge : {8192u >> res, 16384u >> res})
                for (uint32_t c = edge - 12; c <= edge + 12 && c < w; ++c) {
                    columns.push_back({c, c + 1});
                    if (c + 5 <= w) columns.push_back({c, c + 5});
                }
            for (int config = 0; config < 2; ++config) {
                ecw::TaskQueue queue(7);
                ecw::ProducerThreads threads;
                if (config == 1) {
                    threads.queue = &queue;
                    threads.stripeSlots = threads.finestSlots = 2;
                    threads.batches = {16, 3};
                    threads.split = true;
                }
                for (const auto &[from, to] : columns) {
                    const std::vector<float> got = producerRows(file, res, {0}, threads, first, from, to, why);
                    ASSERT_TRUE(why.empty()) << why;
                    const uint32_t n = to - from;
                    size_t bad = 0;
                    for (uint32_t y = 0; y < h - first; ++y)
                        bad += std::memcmp(&got[size_t(y) * n], &all[size_t(y) * w + from], n * sizeof(float)) != 0;
                    EXPECT_EQ(bad, 0u) << what << ", level " << res << ", columns " << from << " to " << to
                                       << (config ? ", 8 threads, split" : ", one thread") << ": rows that differ";
                }
            }
        }
        // Windows across the block edges through the public functions: full
        // size, the crop of the full decode; reduced, the lines of the same
        // resampling of rows made across the whole width.
        Rgb full;
        ASSERT_EQ(decode(path, {0}, 0, 0, im.w - 1, im.h - 1, im.w, im.h, full), 0);
        struct Window {
            uint32_t tlx, w, ow;
        };
        // Reduced ones and ones that end just before an edge among them.
        const Window windows[] = {{8180, 20, 20}, {8193, 7, 7},    {8170, 20, 20},   {16370, 30, 30}, {8000, 189, 27},
                                  {8000, 190, 19}, {8100, 200, 50}, {8191, 190, 19}, {16300, 200, 25}};
        for (const Window win : windows) {
            const uint32_t oh = win.ow == win.w ? im.h : 35;
            Rgb got;
            ASSERT_EQ(decode(path, {0}, win.tlx, 0, win.tlx + win.w - 1, im.h - 1, win.ow, oh, got), 0)
                << ecwCodecLastFailure();
            Rgb want;
            want.w = win.ow;
            want.h = oh;
            if (win.ow == win.w) {
                for (uint32_t y = 0; y < oh; ++y)
                    want.px.insert(want.px.end(), full.px.begin() + (size_t(y) * im.w + win.tlx) * 3,
                                   full.px.begin() + (size_t(y) * im.w + win.tlx + win.w) * 3);
            } else {
                ecw::ResampleRequest q;
                q.tlx = win.tlx;
                q.rw = win.w;
                q.rh = im.h;
                q.outW = win.ow;
                q.outH = oh;
                q.res = ecw::viewLevel(g.levels, q.rw, q.rh, q.outW, q.outH);
                q.srcW = g.llW[q.res];
                q.srcH = g.llH[q.res];
                q.lossless = opt.ratio == 1;
                q.planeBand = {0};
                ecw::Resampler r;
                r.plan(q);
                r.findSource();
                auto p = ecw::makeProducer(file, q.res, q.planeBand, {}, r.firstRow());
                r.prepare(*p);
                std::vector<uint8_t> line(size_t(win.ow) * 3);
                for (uint32_t y = 0; y < oh; ++y) {
                    ASSERT_TRUE(r.line(y, line.data()).ok());
                    for (uint32_t x = 0; x < win.ow; ++x)
                        for (int c = 0; c < 3; ++c) want.px.push_back(line[3 * x + 2 - c]);
                }
            }
            EXPECT_EQ(got.px, want.px) << what << ", window at column " << win.tlx << ", " << win.w << " wide to "
                                       << win.ow;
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
