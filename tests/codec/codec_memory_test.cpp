// The compressor's memory as the public header states it: on one thread
// at most 900 bytes per band per pixel of the width and 2 MiB besides;
// with N threads at most 4 MiB per band, 10 MiB and N x 4 MiB more;
// none of it growing with the height. This program replaces the global
// operator new to follow the heap's live bytes (each block carries its size
// in front of it), so the peak is the heap's, whatever the allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "codec_test_util.h"

namespace {

std::atomic<size_t> gLive{0}, gPeak{0};
constexpr size_t kPrefix = 16;  // keeps the alignment of malloc's blocks

void *allocate(size_t size) {
    char *p = static_cast<char *>(std::malloc(size + kPrefix));
    if (!p) return nullptr;
    *reinterpret_cast<size_t *>(p) = size;
    const size_t live = gLive.fetch_add(size) + size;
    size_t peak = gPeak.load(std::memory_order_relaxed);
    while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
    }
    return p + kPrefix;
}
void release(void *q) noexcept {
    if (!q) return;
    char *p = static_cast<char *>(q) - kPrefix;
    gLive.fetch_sub(*reinterpret_cast<size_t *>(p));
    std::free(p);
}

}  // namespace

void *operator new(std::size_t size) {
    if (void *p = allocate(size)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) {
    if (void *p = allocate(size)) return p;
    throw std::bad_alloc();
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }

using namespace codectest;

namespace {

constexpr size_t kMiB = size_t(1) << 20;

// The image's lines, and nothing recorded: the test's own memory must not
// grow with the height.
uint8_t imageLine(NCSEcwCompressClient *c, uint32_t line, float **in) {
    const Image &im = *static_cast<const Image *>(c->ClientData);
    for (uint32_t b = 0; b < im.bands; ++b)
        for (uint32_t x = 0; x < im.w; ++x) in[b][x] = float(im.at(b, x, line));
    return 1;
}

// The heap's peak during one compression of `im` (RGB) to `path`, above
// what was live before it.
size_t compressionPeak(const Image &im, float ratio, const char *threads, const std::string &path) {
    ScopedThreads t(threads);
    std::error_code ec;
    std::filesystem::remove(path, ec);  // the output is created exclusively
    NCSEcwCompressClient *c = NCSEcwCompressAllocClient();
    if (!c) {
        ADD_FAILURE() << "no client";
        return 0;
    }
    std::snprintf(c->OutputFileName, sizeof c->OutputFileName, "%s", path.c_str());
    c->TargetCompression = ratio;
    c->CompressFormat = NCS_FORMAT_RGB;
    c->Width = im.w;
    c->Height = im.h;
    c->InputBands = uint16_t(im.bands);
    c->ReadCallback = imageLine;
    c->ClientData = const_cast<Image *>(&im);
    const size_t before = gLive.load();
    gPeak.store(before);
    NCSError e = NCSEcwCompressOpen(c, 0);
    if (e == 0) e = NCSEcwCompress(c);
    const size_t peak = gPeak.load() - before;
    const NCSError closed = NCSEcwCompressClose(c);
    EXPECT_EQ(e, 0) << threads << " threads, ratio " << ratio << ": " << ecwCodecLastFailure();
    EXPECT_EQ(closed, 0) << threads << " threads, ratio " << ratio;
    EXPECT_EQ(NCSEcwCompressFreeClient(c), 0);
    return peak;
}

// Wide enough that one stripe of every subband (about 22 MB) is more than
// the stripes the workers may hold beyond it.
TEST(CompressionMemory, AsTheHeaderStates) {
    constexpr uint32_t kWidth = 9000, kBands = 3;
    const Image im = synthetic(kWidth, 640, kBands, 3);
    TempDir dir;
    for (const float ratio : {1.0f, 2.0f, 20.0f}) {
        SCOPED_TRACE(testing::Message() << "ratio " << ratio);
        const size_t one = compressionPeak(im, ratio, "1", dir.file("a.ecw"));
        EXPECT_LE(one, 900 * kBands * kWidth + 2 * kMiB);
        for (const uint32_t n : {2u, 8u}) {
            const size_t many = compressionPeak(im, ratio, std::to_string(n).c_str(), dir.file("a.ecw"));
            EXPECT_LE(many, one + 4 * kMiB * kBands + 10 * kMiB + 4 * kMiB * n) << n << " threads";
        }
    }
}

// Twice the height, once every subband's stripe is a full 64 rows (from
// 4,096 lines on): the same memory on one thread, and within the same bound
// on several.
TEST(CompressionMemory, FlatInTheHeight) {
    constexpr uint32_t kWidth = 2048, kBands = 3;
    const Image shorter = synthetic(kWidth, 4096, kBands, 4), taller = synthetic(kWidth, 8192, kBands, 4);
    TempDir dir;
    const size_t one = compressionPeak(shorter, 20, "1", dir.file("a.ecw"));
    EXPECT_LE(compressionPeak(taller, 20, "1", dir.file("a.ecw")), one + 64 * 1024);
    for (const Image *i : {&shorter, &taller})
        EXPECT_LE(compressionPeak(*i, 20, "8", dir.file("a.ecw")), one + 4 * kMiB * kBands + 10 * kMiB + 32 * kMiB)
            << i->h << " lines";
}

}  // namespace
