// Allocation failures on the compressor's worker threads. This program
// replaces the global operator new: once armed, the n-th allocation made on
// any thread but the test's own fails, so every failure lands in a worker's
// task (a block's statistics, its parking, its coding, the stripe lists).
// The compression must fail with the codec's memory reason, never hang or
// crash, and leave no worker and no file behind; or, where the allocation
// was a worker starting another (the queue then goes on with those it has),
// succeed with the file it always writes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "codec_test_util.h"
#include "replaced_new.h"
#include "threads/workers.h"

namespace {

std::atomic<bool> gArmed{false};
std::atomic<long> gCountdown{0};
std::atomic<long> gFailed{0};
std::thread::id gTestThread;

bool failThisOne() {
    if (!gArmed.load(std::memory_order_relaxed) || std::this_thread::get_id() == gTestThread) return false;
    if (gCountdown.fetch_sub(1) != 1) return false;
    gFailed.fetch_add(1);
    return true;
}

}  // namespace

void *ecwTestAllocate(std::size_t size) { return failThisOne() ? nullptr : std::malloc(size ? size : 1); }

using namespace codectest;

namespace {

std::vector<char> bytesOf(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The n-th worker allocation fails, for n over the first few hundred (every
// task kind is reached: the band transforms' lists, the blocks' statistics
// and parking, pass 2's codings).
TEST(WorkerAllocationFailure, EndsTheCompressionCleanly) {
    ScopedThreads t("4");
    gTestThread = std::this_thread::get_id();
    const Image im = synthetic(900, 600, 3, 8);
    for (const float ratio : {1.0f, 20.0f}) {
        TempDir refDir;
        CompressOptions refOpt;
        refOpt.ratio = ratio;
        ASSERT_TRUE(compress(im, refDir.file("ref.ecw"), refOpt).ok());
        const std::vector<char> reference = bytesOf(refDir.file("ref.ecw"));
        int failures = 0;
        for (long n = 1; n <= 400; n += 7) {
            TempDir dir;
            CompressOptions opt;
            opt.ratio = ratio;
            const std::string path = dir.file("m.ecw");
            gFailed = 0;
            gCountdown = n;
            gArmed = true;
            const CompressResult r = compress(im, path, opt);
            gArmed = false;
            const std::string reason = ecwCodecLastFailure();
            EXPECT_EQ(ecw::workersRunning(), 0u) << n;
            if (r.ok()) {
                EXPECT_TRUE(bytesOf(path) == reference) << "ratio " << ratio << ", allocation " << n;
                continue;
            }
            ASSERT_GT(gFailed.load(), 0) << "ratio " << ratio << ", allocation " << n << ": " << reason;
            ++failures;
            EXPECT_NE(r.compress, 0) << "ratio " << ratio << ", allocation " << n;
            EXPECT_NE(reason.find("out of memory"), std::string::npos) << reason;
            EXPECT_FALSE(std::filesystem::exists(path)) << n;
        }
        EXPECT_GT(failures, 10) << "ratio " << ratio << ": the workers allocate too little to reach";
    }
}

}  // namespace
