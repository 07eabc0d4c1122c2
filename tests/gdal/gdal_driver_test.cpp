// The GDAL driver, loaded by GDAL from the plug-in folder as any GDAL
// program loads it: open (size, bands, georeferencing, pixels), windows at
// the edges, overviews and reduced reads, CreateCopy of each kind of source,
// refusals, and reads from several threads at once.
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// GDAL datasets are released through GDALClose, not a plain delete. unique_ptr skips the deleter
// for a null pointer, so a failed open or copy can be held in a DatasetPtr and tested like a bool.
struct DatasetClose {
    void operator()(GDALDataset *d) const { GDALClose(d); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetClose>;

// Registers the drivers once for the whole suite and gives each test a folder of its own. The
// datasets are locals of the test bodies, so they are closed before TearDown deletes the files
// under them.
class GdalDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Has to come before GDALAllRegister, which is when GDAL looks through this folder for
        // plug-ins. The final 1 replaces a value already in the environment, so an installed
        // plug-in folder is not used instead.
        setenv("GDAL_DRIVER_PATH", ECW_TEST_GDAL_PLUGINS, 1);
        GDALAllRegister();
    }
    void SetUp() override {
        // The random number after the test's name keeps repeated or parallel runs of the same test
        // out of each other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("gdal_driver_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                "_" + std::to_string(std::random_device()()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

// Gives null when no driver of that name got registered; the first test asserts on this with a
// message naming the plug-in folder.
GDALDriver *ourDriver() { return GetGDALDriverManager()->GetDriverByName("ECWFILTER"); }

// A smooth picture with edges, in memory: `bands` bands of w x h.
DatasetPtr picture(int w, int h, int bands, GDALDataType type = GDT_Byte, bool georeferenced = true) {
    GDALDriver *mem = GetGDALDriverManager()->GetDriverByName("MEM");
    DatasetPtr d(mem->Create("", w, h, bands, type, nullptr));
    std::vector<double> row(static_cast<size_t>(w));
    for (int b = 1; b <= bands; ++b)
        for (int y = 0; y < h; ++y) {
            // The values stay between 128 - 60 - 50 = 18 and 128 + 60 + 50 + 10 = 248, so they fit
            // a byte without clamping. The last term adds 10 on alternate 16 x 16 squares, which
            // makes the edges, and b shifts the waves so that swapped bands would show.
            for (int x = 0; x < w; ++x)
                row[size_t(x)] = 128 + 60 * std::sin(x * 0.05 + b) + 50 * std::cos(y * 0.07 - b) + ((x / 16 + y / 16) % 2) * 10;
            // The row is handed over as doubles and GDAL converts it to the band's own type, so
            // one loop serves both the Byte and the UInt16 pictures.
            EXPECT_EQ(d->GetRasterBand(b)->RasterIO(GF_Write, 0, y, w, 1, row.data(), w, 1, GDT_Float64, 0, 0, nullptr),
                      CE_None);
        }
    if (georeferenced) {
        // Order: x origin, pixel width, rotation, y origin, rotation, pixel height (negative for
        // north up). All six numbers are exact in binary, which lets the copy's transform be
        // compared with plain equality.
        double transform[6] = {431000.5, 0.5, 0, 5412000.25, 0, -0.5};
        d->SetGeoTransform(transform);
        OGRSpatialReference srs;
        srs.importFromEPSG(25832);
        d->SetSpatialRef(&srs);
    }
    return d;
}

// Reads the window x, y, w, h of all bands into bw x bh samples each; a bw or bh other than w or h
// makes GDAL resample. The zero spacings pack the result band after band, so sample (x, y) of band
// b, counted from 0, sits at (b * bh + y) * bw + x. A failed read is reported as a test failure
// and the buffer is still returned.
std::vector<GByte> readBytes(GDALDataset *d, int x, int y, int w, int h, int bw, int bh) {
    const int bands = d->GetRasterCount();
    std::vector<GByte> out(size_t(bw) * bh * bands);
    EXPECT_EQ(d->RasterIO(GF_Read, x, y, w, h, out.data(), bw, bh, GDT_Byte, bands, nullptr, 0, 0, 0, nullptr), CE_None)
        << CPLGetLastErrorMsg();
    return out;
}

// Returns what CreateCopy opened, or an empty pointer when it refused. Tests that write copyTo
// inside ASSERT_TRUE drop that dataset at the end of the statement, so the file is closed before
// they open it again. FALSE asks for a non-strict copy, and the option list stays ours to free.
DatasetPtr copyTo(const std::string &name, GDALDataset *source, const char *ratio) {
    char **options = nullptr;
    options = CSLSetNameValue(options, "RATIO", ratio);
    DatasetPtr d(ourDriver()->CreateCopy(name.c_str(), source, FALSE, options, nullptr, nullptr));
    CSLDestroy(options);
    return d;
}

// At RATIO 1 the copy must be exact, so the same pixels are compared through three read paths: the
// whole dataset at once, single blocks, and single bands. Each path can go wrong while the others
// work.
TEST_F(GdalDriver, LosslessCopyOpensWithItsPixelsAndGeoreferencing) {
    ASSERT_NE(ourDriver(), nullptr) << "the plug-in was not loaded from " ECW_TEST_GDAL_PLUGINS;
    struct Case {
        const char *name;
        int bands;
        GDALColorInterp first;
    } cases[] = {{"grey", 1, GCI_GrayIndex}, {"rgb", 3, GCI_RedBand},
                 {"five_bands", 5, GCI_Undefined}}; // read three at a time, then two
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DatasetPtr source = picture(300, 200, c.bands);
        ASSERT_TRUE(copyTo(path(std::string(c.name) + ".ecw"), source.get(), "1")) << CPLGetLastErrorMsg();
        DatasetPtr d(GDALDataset::Open(path(std::string(c.name) + ".ecw").c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
        ASSERT_TRUE(d) << CPLGetLastErrorMsg();
        EXPECT_STREQ(d->GetDriver()->GetDescription(), "ECWFILTER");
        ASSERT_EQ(d->GetRasterXSize(), 300);
        ASSERT_EQ(d->GetRasterYSize(), 200);
        ASSERT_EQ(d->GetRasterCount(), c.bands);
        EXPECT_EQ(d->GetRasterBand(1)->GetColorInterpretation(), c.first);
        double got[6], want[6];
        ASSERT_EQ(d->GetGeoTransform(got), CE_None);
        source->GetGeoTransform(want);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], want[i]) << i;
        ASSERT_NE(d->GetSpatialRef(), nullptr);
        EXPECT_TRUE(d->GetSpatialRef()->IsSame(source->GetSpatialRef()));
        EXPECT_STREQ(d->GetSpatialRef()->GetAuthorityCode(nullptr), "25832");
        EXPECT_TRUE(readBytes(d.get(), 0, 0, 300, 200, 300, 200) == readBytes(source.get(), 0, 0, 300, 200, 300, 200));
        // Block by block, band after band, as gdalinfo -checksum reads.
        int blockW = 0, blockH = 0;
        d->GetRasterBand(1)->GetBlockSize(&blockW, &blockH);
        // Blocks as wide as the image mean that the block column is always 0 and that rows follow
        // each other without a gap, which the comparison of 300 * rows bytes below relies on.
        ASSERT_EQ(blockW, 300);
        for (int by = 0; by * blockH < 200; ++by)
            for (int b = 1; b <= c.bands; ++b) {
                // Both buffers have the full block size, since ReadBlock takes no length and the
                // last block may reach past the image.
                std::vector<GByte> block(size_t(blockW) * blockH), theirs(size_t(blockW) * blockH, 0);
                ASSERT_EQ(d->GetRasterBand(b)->ReadBlock(0, by, block.data()), CE_None);
                // Only rows inside the image are compared. With a block height of 64, for example,
                // block row 3 starts at 192 and min(64, 200 - 192) leaves 8 rows.
                const int rows = std::min(blockH, 200 - by * blockH);
                ASSERT_EQ(source->GetRasterBand(b)->RasterIO(GF_Read, 0, by * blockH, 300, rows, theirs.data(), 300,
                                                             rows, GDT_Byte, 0, 0, nullptr),
                          CE_None);
                EXPECT_TRUE(std::equal(theirs.begin(), theirs.begin() + 300 * rows, block.begin()))
                    << "band " << b << ", block row " << by;
            }
        // Band by band, as band-sequential readers ask.
        for (int b = 1; b <= c.bands; ++b) {
            std::vector<GByte> mine(300 * 200), theirs(300 * 200);
            ASSERT_EQ(d->GetRasterBand(b)->RasterIO(GF_Read, 0, 0, 300, 200, mine.data(), 300, 200, GDT_Byte, 0, 0,
                                                    nullptr),
                      CE_None);
            ASSERT_EQ(source->GetRasterBand(b)->RasterIO(GF_Read, 0, 0, 300, 200, theirs.data(), 300, 200, GDT_Byte, 0,
                                                         0, nullptr),
                      CE_None);
            EXPECT_TRUE(mine == theirs) << "band " << b;
        }
    }
}

TEST_F(GdalDriver, WindowsAnywhereGiveTheSourcesPixels) {
    // Both sides are odd, so the image does not halve evenly and its last column and row are edge
    // cases.
    DatasetPtr source = picture(517, 389, 3);
    ASSERT_TRUE(copyTo(path("w.ecw"), source.get(), "1"));
    DatasetPtr d(GDALDataset::Open(path("w.ecw").c_str(), GDAL_OF_RASTER));
    ASSERT_TRUE(d);
    // Each entry is x, y, width, height: the whole image, an inner window, the bottom right corner
    // (500 + 17 = 517, 370 + 19 = 389), the last row, the last column, and the first and last
    // single pixels.
    const int windows[][4] = {{0, 0, 517, 389}, {100, 50, 200, 120}, {500, 370, 17, 19}, {0, 388, 517, 1},
                              {516, 0, 1, 389}, {0, 0, 1, 1}, {516, 388, 1, 1}};
    for (const auto &w : windows) {
        SCOPED_TRACE(testing::Message() << w[0] << "," << w[1] << "," << w[2] << "," << w[3]);
        EXPECT_TRUE(readBytes(d.get(), w[0], w[1], w[2], w[3], w[2], w[3]) ==
                    readBytes(source.get(), w[0], w[1], w[2], w[3], w[2], w[3]));
    }
    // Other data types and enlargements go through GDAL's blocks: the same
    // values.
    std::vector<std::uint16_t> wide(40 * 30);
    ASSERT_EQ(d->GetRasterBand(2)->RasterIO(GF_Read, 200, 100, 40, 30, wide.data(), 40, 30, GDT_UInt16, 0, 0, nullptr),
              CE_None);
    std::vector<GByte> narrow(40 * 30);
    ASSERT_EQ(source->GetRasterBand(2)->RasterIO(GF_Read, 200, 100, 40, 30, narrow.data(), 40, 30, GDT_Byte, 0, 0,
                                                 nullptr),
              CE_None);
    for (size_t i = 0; i < narrow.size(); ++i) ASSERT_EQ(wide[i], narrow[i]) << i;
    // Enlarges 20 x 20 pixels to 40 x 40. Only the first output sample is compared, as it falls on
    // the window's first source pixel.
    const std::vector<GByte> big = readBytes(d.get(), 10, 10, 20, 20, 40, 40);
    const std::vector<GByte> small = readBytes(source.get(), 10, 10, 20, 20, 20, 20);
    EXPECT_EQ(big[0], small[0]);
}

// Mean absolute difference between a reduced read and the source's box
// average over the same area.
double reducedError(GDALDataset *reduced, GDALDataset *source, int factor) {
    // The reduced size comes from the overview itself, while the band count comes from the source;
    // the overview's dataset must hold at least as many bands for the indexing below.
    const int w = reduced->GetRasterXSize(), h = reduced->GetRasterYSize(), bands = source->GetRasterCount();
    const std::vector<GByte> got = readBytes(reduced, 0, 0, w, h, w, h);
    const std::vector<GByte> full =
        readBytes(source, 0, 0, source->GetRasterXSize(), source->GetRasterYSize(), source->GetRasterXSize(),
                  source->GetRasterYSize());
    const int W = source->GetRasterXSize(), H = source->GetRasterYSize();
    double sum = 0;
    for (int b = 0; b < bands; ++b)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double box = 0;
                int n = 0;
                // The box is cut off at the right and bottom edges and n counts what is left, so
                // partial boxes are averaged correctly. With W = 517 and factor 4, column 129
                // covers only pixel 516. A reduced size above the rounded-up quotient would leave
                // a box empty and n at 0.
                for (int yy = y * factor; yy < std::min(H, (y + 1) * factor); ++yy)
                    for (int xx = x * factor; xx < std::min(W, (x + 1) * factor); ++xx, ++n)
                        box += full[(size_t(b) * H + yy) * W + xx];
                sum += std::fabs(box / n - got[(size_t(b) * h + y) * w + x]);
            }
    return sum / (double(w) * h * bands);
}

TEST_F(GdalDriver, OverviewsAreTheWaveletLevelsAndReducedReadsMatchThem) {
    DatasetPtr source = picture(512, 384, 3);
    ASSERT_TRUE(copyTo(path("o.ecw"), source.get(), "1"));
    DatasetPtr d(GDALDataset::Open(path("o.ecw").c_str(), GDAL_OF_RASTER));
    ASSERT_TRUE(d);
    GDALRasterBand *band = d->GetRasterBand(1);
    // Three levels are needed for the pixel comparisons below, and GetOverview(1) is used again
    // after the loop.
    ASSERT_GE(band->GetOverviewCount(), 3);
    double full[6];
    ASSERT_EQ(d->GetGeoTransform(full), CE_None);
    for (int k = 1; k <= band->GetOverviewCount(); ++k) {
        SCOPED_TRACE(k);
        GDALRasterBand *overview = band->GetOverview(k - 1);
        ASSERT_NE(overview, nullptr);
        // Overview k - 1 is reduced by 2^k with the size rounded up. For the height 384 at k = 8
        // that is (384 + 255) >> 8 = 2, where plain division would give 1.
        EXPECT_EQ(overview->GetXSize(), (512 + (1 << k) - 1) >> k);
        EXPECT_EQ(overview->GetYSize(), (384 + (1 << k) - 1) >> k);
        // Deeper levels are checked for their size only.
        if (k > 3) continue;
        // The limit is a mean difference in grey levels. Wavelet low-pass samples are weighted
        // differently from a box average, so equality can't be expected even from a lossless file.
        EXPECT_LT(reducedError(overview->GetDataset(), source.get(), 1 << k), 3.0);
    }
    // A reduced read of the whole dataset (gdal_translate -outsize) is as
    // close to the box average as the overview of its size.
    const int factor = 4, w = 512 / factor, h = 384 / factor;
    const std::vector<GByte> reduced = readBytes(d.get(), 0, 0, 512, 384, w, h);
    const std::vector<GByte> overview = readBytes(band->GetOverview(1)->GetDataset(), 0, 0, w, h, w, h);
    double diff = 0;
    for (size_t i = 0; i < reduced.size(); ++i) diff += std::abs(int(reduced[i]) - int(overview[i]));
    EXPECT_LT(diff / double(reduced.size()), 1.0);
}

TEST_F(GdalDriver, LossyCopiesAimAtTheirRatioAndRefusalsSayWhy) {
    DatasetPtr source = picture(400, 300, 3);
    DatasetPtr lossy = copyTo(path("r10.ecw"), source.get(), "10");
    ASSERT_TRUE(lossy) << CPLGetLastErrorMsg();
    // The three bands hold 360000 bytes uncompressed, so the bounds below accept files between
    // 28800 and 45000 bytes. The size is taken while `lossy` is still open, so the data must be on
    // disk by the time CreateCopy returns.
    const double ratio = 400.0 * 300 * 3 / double(std::filesystem::file_size(path("r10.ecw")));
    EXPECT_GT(ratio, 8.0);
    EXPECT_LT(ratio, 12.5);
    EXPECT_STREQ(lossy->GetMetadataItem("COMPRESSION_REVERSIBILITY", "IMAGE_STRUCTURE"), "LOSSY");

    // A source without georeferencing gives a file without it.
    DatasetPtr plain = picture(200, 150, 1, GDT_Byte, false);
    DatasetPtr plainCopy = copyTo(path("plain.ecw"), plain.get(), "1");
    ASSERT_TRUE(plainCopy);
    double transform[6];
    EXPECT_NE(plainCopy->GetGeoTransform(transform), CE_None);
    EXPECT_EQ(plainCopy->GetSpatialRef(), nullptr);

    // 16-bit samples are clamped to 8 bits, with a warning.
    DatasetPtr deep = picture(200, 150, 1, GDT_UInt16);
    // Clears the last error, so that the message examined below can only come from this copy. The
    // same is done before each later check of a message.
    CPLErrorReset();
    EXPECT_TRUE(copyTo(path("deep.ecw"), deep.get(), "1"));
    EXPECT_NE(std::string(CPLGetLastErrorMsg()).find("band 1 is UInt16; its samples are clamped"), std::string::npos)
        << CPLGetLastErrorMsg();

    // Ratios outside the accepted range. The message must quote the option as it was given, so
    // that a user can see which value was refused.
    const struct {
        const char *name, *ratio, *reason;
    } refusals[] = {{"zero.ecw", "0", "RATIO=0"}, {"huge.ecw", "5000", "RATIO=5000"}};
    for (const auto &r : refusals) {
        CPLErrorReset();
        EXPECT_FALSE(copyTo(path(r.name), source.get(), r.ratio));
        EXPECT_NE(std::string(CPLGetLastErrorMsg()).find(r.reason), std::string::npos) << CPLGetLastErrorMsg();
    }
    CPLErrorReset();
    EXPECT_EQ(GDALDataset::Open(path("r10.ecw").c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE), nullptr);
    EXPECT_NE(std::string(CPLGetLastErrorMsg()).find("no update"), std::string::npos) << CPLGetLastErrorMsg();
    // A damaged file fails to open with the codec's reason.
    std::filesystem::resize_file(path("r10.ecw"), 200);
    CPLErrorReset();
    EXPECT_EQ(GDALDataset::Open(path("r10.ecw").c_str(), GDAL_OF_RASTER), nullptr);
    EXPECT_NE(std::string(CPLGetLastErrorMsg()).find("cannot open the file"), std::string::npos)
        << CPLGetLastErrorMsg();
}

// Progress reaches the caller, and a caller that stops the copy half-way
// gets a failure and no file.
TEST_F(GdalDriver, CopyReportsProgressAndStopsWhenTold) {
    DatasetPtr source = picture(256, 512, 3);
    struct Seen {
        double last = -1;
        bool ordered = true;
        double stopAt;
    };
    // GDAL goes on while the callback returns nonzero and stops at 0. The lambda captures nothing,
    // so it converts to GDAL's plain function pointer, and its state travels through the data
    // pointer.
    auto progress = [](double done, const char *, void *data) -> int {
        auto &seen = *static_cast<Seen *>(data);
        seen.ordered = seen.ordered && done >= seen.last;
        seen.last = done;
        return done < seen.stopAt;
    };
    // Progress ends at 1.0, so a stopAt of 2.0 never stops the copy. Starting `last` at -1 lets a
    // first report of 0 count as in order.
    Seen whole{-1, true, 2.0};
    DatasetPtr d(ourDriver()->CreateCopy(path("p.ecw").c_str(), source.get(), FALSE, nullptr, progress, &whole));
    ASSERT_TRUE(d) << CPLGetLastErrorMsg();
    EXPECT_TRUE(whole.ordered);
    EXPECT_DOUBLE_EQ(whole.last, 1.0);
    // The first report of 0.5 or more makes the callback return 0, when part of the image has
    // already been handled.
    Seen half{-1, true, 0.5};
    CPLErrorReset();
    // Wrapped in a DatasetPtr so that a copy that succeeds against expectation is still closed.
    EXPECT_FALSE(DatasetPtr(ourDriver()->CreateCopy(path("stopped.ecw").c_str(), source.get(), FALSE, nullptr,
                                                    progress, &half)));
    EXPECT_EQ(CPLGetLastErrorNo(), CPLE_UserInterrupt) << CPLGetLastErrorMsg();
    EXPECT_FALSE(std::filesystem::exists(path("stopped.ecw")));
}

TEST_F(GdalDriver, ThreadsReadingOneDatasetGetTheirOwnWindows) {
    DatasetPtr source = picture(640, 480, 3);
    ASSERT_TRUE(copyTo(path("t.ecw"), source.get(), "1"));
    DatasetPtr d(GDALDataset::Open(path("t.ecw").c_str(), GDAL_OF_RASTER));
    ASSERT_TRUE(d);
    // Sized before the threads start and not resized afterwards, so each thread can assign its own
    // element without a lock.
    std::vector<std::vector<GByte>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Windows of neighbouring threads overlap, being 200 x 150 and shifted by 100 and 60,
            // so the threads compete for the same parts of the file. The last one ends at 500 x
            // 330, inside the image. The five repeats make clashes likelier; the result of the
            // last one is kept.
            for (int repeat = 0; repeat < 5; ++repeat) got[size_t(t)] = readBytes(d.get(), t * 100, t * 60, 200, 150, 200, 150);
        });
    // All threads must have finished before their results are read. The source is then read from
    // this thread alone, so only the dataset under test is shared.
    for (auto &t : threads) t.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_TRUE(got[size_t(t)] == readBytes(source.get(), t * 100, t * 60, 200, 150, 200, 150)) << t;
}

}  // namespace
