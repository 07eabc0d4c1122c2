// The compressor on worker threads: the same file at every thread count,
// the callbacks on the calling thread, stops and failures that end the call
// cleanly, and the process-wide budget shared by compressions at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "format/block_coder.h"
#include "codec_test_util.h"
#include "enc/file_writer.h"
#include "enc/parking.h"
#include "enc/pipeline.h"
#include "threads/workers.h"

#if !defined(_WIN32)
#include <csignal>
#include <sys/resource.h>
#endif

using namespace codectest;

namespace {

std::vector<char> bytesOf(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct SameFileCase {
    const char *name;
    int source;  // 0: the photograph cropped to w x h (synthetic if missing), 1: synthetic
    uint32_t w, h, bands;
    int32_t format;
    float ratio;
};

class SameFile : public ::testing::TestWithParam<SameFileCase> {};

// Every thread count writes the file one thread writes, byte for byte (and
// so the same pixels), through a temporary file of the same size: the
// blocks, as parked, their order in the rate controller and every coding
// are independent of the threads.
TEST_P(SameFile, AtOneTwoThreeAndEightThreads) {
    const SameFileCase c = GetParam();
    const Image im = c.source == 0 && photo().w != 0 ? crop(photo(), 211, 97, c.w, c.h)
                                                      : synthetic(c.w, c.h, c.bands, 7);
    TempDir dir;
    CompressOptions opt;
    opt.ratio = c.ratio;
    opt.format = c.format;
    std::vector<char> reference;
    uint64_t referenceParked = 0;
    for (const char *threads : {"1", "2", "3", "8"}) {
        ScopedThreads t(threads);
        const std::string path = dir.file(std::string("t") + threads + ".ecw");
        const CompressResult r = compress(im, path, opt);
        ASSERT_TRUE(r.ok()) << threads << " threads: " << ecwCodecLastFailure();
        EXPECT_EQ(ecw::workersRunning(), 0u) << "workers outlived NCSEcwCompress";
        EXPECT_GT(r.parkedBytes, 0u) << threads << " threads";
        if (reference.empty()) {
            reference = bytesOf(path);
            referenceParked = r.parkedBytes;
            Rgb out;
            ASSERT_EQ(decodeAll(path, out), 0);  // a readable file to compare with
        } else {
            EXPECT_TRUE(bytesOf(path) == reference) << threads << " threads";
            EXPECT_EQ(r.parkedBytes, referenceParked) << threads << " threads";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, SameFile,
    ::testing::Values(SameFileCase{"photo_lossy20", 0, 1537, 1011, 3, NCS_FORMAT_RGB, 20},
                      SameFileCase{"photo_lossy4", 0, 1001, 767, 3, NCS_FORMAT_RGB, 4},
                      SameFileCase{"photo_lossless", 0, 1001, 767, 3, NCS_FORMAT_RGB, 1},
                      // Bands wider than one block (4,096 columns at level 1).
                      SameFileCase{"wide_lossy", 1, 8300, 141, 3, NCS_FORMAT_RGB, 10},
                      SameFileCase{"wide_lossless", 1, 8300, 141, 1, NCS_FORMAT_GREY, 1},
                      SameFileCase{"multiband_lossy", 1, 333, 517, 2, NCS_FORMAT_MULTIBAND, 12},
                      SameFileCase{"one_column", 1, 1, 301, 1, NCS_FORMAT_GREY, 5}),
    [](const ::testing::TestParamInfo<SameFileCase> &i) { return std::string(i.param.name); });

// Records what the pipeline hands out: each block's place and a checksum of
// its coefficients, and the order of the ordered() calls.
class RecordingSink final : public ecw::BlockSink {
public:
    ecw::Status lossless(const ecw::BandBlock<int32_t> &b) override { return note(b); }
    ecw::Status lossy(const ecw::BandBlock<float> &b) override { return note(b); }
    void ordered(uint64_t id) override { order.push_back(id); }

    std::mutex mutex;
    std::map<uint64_t, std::string> blocks;  // id: place and checksum
    std::vector<uint64_t> order;

private:
    template <class T>
    ecw::Status note(const ecw::BandBlock<T> &b) {
        uint32_t crc = 0;
        for (uint32_t y = 0; y < b.rows; ++y)
            crc = ecw::crc32(crc, reinterpret_cast<const uint8_t *>(b.c + y * b.stride), b.cols * sizeof(T));
        const std::string what = std::to_string(b.rows) + "x" + std::to_string(b.cols) + " band " +
                                 std::to_string(b.comp) + " level " + std::to_string(b.level) + " sb " +
                                 std::to_string(b.sb) + " crc " + std::to_string(crc);
        std::lock_guard<std::mutex> lock(mutex);
        if (!blocks.emplace(b.id, what).second) return ecw::fail(ecw::Failure::Sequence, "block handed out twice");
        return {};
    }
};

uint8_t pipelineLine(NCSEcwCompressClient *c, uint32_t line, float **in) {
    const Image &im = *static_cast<const Image *>(c->ClientData);
    for (uint32_t b = 0; b < im.bands; ++b)
        for (uint32_t x = 0; x < im.w; ++x) in[b][x] = float(im.at(b, x, line));
    return 1;
}

// The pipeline's promise to the rate controller: with workers, the same
// blocks with the same coefficients, each once, and ordered() in exactly the
// one-thread order (the controller's sums are floating point, so a
// different order could change the file).
TEST(EncoderPipeline, SameBlocksAndOrderWithWorkers) {
    struct Shape {
        uint32_t w, h, bands;
        float ratio;
    };
    for (const Shape sh : {Shape{1200, 700, 3, 20}, Shape{900, 1300, 3, 1}, Shape{8300, 150, 2, 10},
                           Shape{77, 2100, 1, 8}, Shape{130, 97, 1, 1}}) {
        const Image im = synthetic(sh.w, sh.h, sh.bands, 9);
        const ecw::FileSettings settings{sh.w, sh.h, uint16_t(sh.bands),
                                         uint8_t(sh.bands == 3 ? NCS_FORMAT_RGB : NCS_FORMAT_MULTIBAND), sh.ratio};
        ecw::Header h;
        ecw::Geometry geo;
        ASSERT_TRUE(ecw::makeHeader(settings, h, geo).ok());
        NCSEcwCompressClient client{};
        client.ReadCallback = pipelineLine;
        client.ClientData = const_cast<Image *>(&im);
        RecordingSink one;
        ecw::TaskQueue none(0);
        ASSERT_TRUE(ecw::runPipeline(client, h, geo, one, none).ok());
        ASSERT_EQ(one.blocks.size(), geo.blockCount);
        // With no stripe budget, every lane waits for its stripes' blocks.
        for (const size_t budget : {ecw::kStripeBudgetBytes, size_t(0)})
            for (const char *threads : {"2", "3", "8"}) {
                ScopedThreads t(threads);
                ecw::TaskQueue queue(ecw::threadCount() - 1);
                RecordingSink many;
                ASSERT_TRUE(ecw::runPipeline(client, h, geo, many, queue, nullptr, budget).ok());
                EXPECT_TRUE(many.blocks == one.blocks) << sh.w << "x" << sh.h << ", " << threads << " threads";
                EXPECT_TRUE(many.order == one.order) << sh.w << "x" << sh.h << ", " << threads << " threads";
            }
    }
}

// Blocks parked from several threads at once, in no order, across many
// gathered chunks and record pages (the last one short), come back whole
// once the parking is finished; an id past the blocks is refused.
TEST(Parking, BlocksParkedFromManyThreadsComeBackWhole) {
    TempDir dir;
    constexpr uint64_t kBlocks = 9 * ecw::kParkPageRecords + 17;
    ecw::Parking parking;
    ASSERT_TRUE(parking.create(dir.file("p.ecw"), kBlocks).ok());
    // Sizes from empty to 3 KB (about 3.5 MB in all: a few chunks) and now
    // and then a full block, contents that differ by block.
    auto bytesFor = [](uint64_t id) {
        std::vector<uint8_t> b(id % 500 == 7 ? ecw::kMaxBlockBytes : size_t((id * 2654435761u) % 3001));
        for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(id * 31 + i * 7);
        return b;
    };
    std::vector<uint64_t> order(kBlocks);
    for (size_t i = 0; i < order.size(); ++i) order[i] = (i * 7919) % kBlocks;  // 7919 is prime: a permutation
    constexpr uint32_t kThreads = 4;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (uint32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (size_t i = t; i < order.size(); i += kThreads) {
                const uint64_t id = order[i];
                const ecw::BlockPlace place{1, 1, 0, 1, ecw::HL};
                if (!parking.parkCoded(id, place, bytesFor(id)).ok()) ++failures[t];
            }
        });
    for (std::thread &th : threads) th.join();
    for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_FALSE(parking.parkCoded(kBlocks, {1, 1, 0, 1, ecw::HL}, bytesFor(1)).ok());
    ASSERT_TRUE(parking.finishParking().ok());
    for (uint64_t id = 0; id < kBlocks; ++id) {
        std::vector<uint8_t> coded;
        uint32_t crc = 0;
        ASSERT_TRUE(parking.fetchCoded(id, coded, crc).ok()) << id;
        const std::vector<uint8_t> want = bytesFor(id);
        ASSERT_EQ(coded, want) << "block " << id;
        ASSERT_EQ(crc, ecw::crc32(0, want.data(), want.size())) << "block " << id;
    }
}

TEST(EncoderThreads, CallbacksOnTheCallingThreadLinesInOrder) {
    ScopedThreads t("4");
    const Image im = synthetic(700, 450, 3, 3);
    for (const float ratio : {1.0f, 15.0f}) {
        TempDir dir;
        CompressOptions opt;
        opt.ratio = ratio;
        const CompressResult r = compress(im, dir.file("c.ecw"), opt);
        ASSERT_TRUE(r.ok()) << ecwCodecLastFailure();
        EXPECT_FALSE(r.callbacksOffCaller) << "ratio " << ratio;
        ASSERT_EQ(r.linesRead.size(), size_t(im.h));
        for (uint32_t y = 0; y < im.h; ++y) ASSERT_EQ(r.linesRead[y], y);
        ASSERT_EQ(r.statusLines.size(), size_t(im.h));
        EXPECT_EQ(r.statusLines.back(), im.h);
    }
}

// A cancel or a refused line with work in flight on the workers: the call
// fails, the workers are gone when it returns, no file is left.
TEST(EncoderThreads, CancelAndReadFailureStopWithWorkInFlight) {
    ScopedThreads t("4");
    const Image im = synthetic(900, 700, 3, 4);
    for (const float ratio : {1.0f, 20.0f})
        for (const bool cancel : {true, false})
            for (const int64_t line : {int64_t(0), int64_t(333), int64_t(699)}) {
                TempDir dir;
                CompressOptions opt;
                opt.ratio = ratio;
                (cancel ? opt.cancelAtLine : opt.failAtLine) = line;
                const std::string path = dir.file("s.ecw");
                const CompressResult r = compress(im, path, opt);
                const std::string what = std::string(cancel ? "cancel" : "read failure") + " at line " +
                                         std::to_string(line) + ", ratio " + std::to_string(ratio);
                EXPECT_EQ(r.open, 0) << what;
                EXPECT_NE(r.compress, 0) << what;
                EXPECT_NE(r.close, 0) << what;
                EXPECT_EQ(ecw::workersRunning(), 0u) << what;
                EXPECT_FALSE(std::filesystem::exists(path)) << what;
                EXPECT_LE(r.linesRead.size(), size_t(line) + 1) << what;
            }
}

// Four compressions at once with ECW_THREADS=3 hold at most two workers
// between them, and still write the files one thread writes.
TEST(EncoderThreads, ConcurrentCompressionsShareTheBudget) {
    const Image im = synthetic(1200, 900, 3, 5);
    TempDir dir;
    CompressOptions opt;
    opt.ratio = 10;
    std::vector<char> reference;
    {
        ScopedThreads one("1");
        ASSERT_TRUE(compress(im, dir.file("ref.ecw"), opt).ok());
        reference = bytesOf(dir.file("ref.ecw"));
    }
    ScopedThreads t("3");
    ecw::resetWorkersPeak();
    bool ok[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { ok[i] = compress(im, dir.file("c" + std::to_string(i) + ".ecw"), opt).ok(); });
    for (auto &th : threads) th.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(ok[i]) << i;
        EXPECT_TRUE(bytesOf(dir.file("c" + std::to_string(i) + ".ecw")) == reference) << i;
    }
    EXPECT_LE(ecw::workersPeak(), 2u);
    EXPECT_GE(ecw::workersPeak(), 1u);  // the compressions did use workers
    EXPECT_EQ(ecw::workersRunning(), 0u);
}

#if !defined(_WIN32)
// The temporary file cannot grow past a limit (RLIMIT_FSIZE), so the
// parking writes of the workers fail: the call fails with the system's
// reason, no hang and no crash, and nothing is left.
TEST(EncoderThreads, FailingParkingWriteInAWorkerFailsTheCall) {
    ScopedThreads t("4");
    const Image im = synthetic(1500, 1000, 3, 6);
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);  // EFBIG instead of the signal
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    for (const float ratio : {1.0f, 20.0f})
        for (const rlim_t limit : {rlim_t(64) << 10, rlim_t(1) << 20}) {
            TempDir dir;
            CompressOptions opt;
            opt.ratio = ratio;
            const std::string path = dir.file("f.ecw");
            rlimit small = saved;
            small.rlim_cur = limit;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
            const CompressResult r = compress(im, path, opt);
            const std::string reason = ecwCodecLastFailure();
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
            EXPECT_EQ(r.open, 0);
            EXPECT_NE(r.compress, 0) << "ratio " << ratio << ", limit " << limit;
            EXPECT_NE(reason.find("temporary file"), std::string::npos) << reason;
            EXPECT_EQ(ecw::workersRunning(), 0u);
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    sigaction(SIGXFSZ, &old, nullptr);
}
#endif

}  // namespace
