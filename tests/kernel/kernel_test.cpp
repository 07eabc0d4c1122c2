// Our host kernel: tracked allocation and its leak report, bitmap rows, the
// atomic file copy, and the fault injection the module's tests rely on.
#include "host_kernel.h"

#include "ecw_platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
// Checks the host kernel through its calls, comparing results, counters and buffers with values
// worked out by hand. Block and call counters are shared by the process, so tests compare them
// with a reading taken at their start and free what they allocate. Injected faults are shared too,
// so a test that arms one must use it up or turn it off before it ends. The copy tests each work
// in a temporary folder of their own, whose listing shows any stray file.
const FltWChar kFileA[] = L".\\Common\\a.cpp";
const FltWChar kFileB[] = L".\\Common\\b.cpp";
#else
// The u prefix gives UTF-16 units here, where an L literal usually has 32-bit ones.
const FltWChar kFileA[] = u".\\Common\\a.cpp";
const FltWChar kFileB[] = u".\\Common\\b.cpp";
#endif

// Asks for the length first, then fetches the text with one more byte for the terminator, which
// the resize drops. The set of live blocks must not change between the two calls.
std::string report() {
    const uint32_t length = HostLiveReport(nullptr, 0);
    std::string text(length + 1, '\0');
    HostLiveReport(text.data(), length + 1);
    text.resize(length);
    return text;
}

TEST(TrackedAllocation, ReportsLiveBlocksBySite) {
    const uint32_t before = HostLiveBlocks();
    void *a1 = HostAllocTracked(4, 10, 17, kFileA);
    void *a2 = HostAllocTracked(1, 7, 17, kFileA);
    void *b1 = HostAllocTracked(100, 1, 230, kFileB);
    ASSERT_TRUE(a1 && a2 && b1);
    EXPECT_EQ(HostLiveBlocks(), before + 3);
    const std::string text = report();
    EXPECT_NE(text.find(".\\Common\\a.cpp:17 2 blocks 47 bytes\n"), std::string::npos) << text;
    EXPECT_NE(text.find(".\\Common\\b.cpp:230 1 blocks 100 bytes\n"), std::string::npos) << text;
    char small[8];
    EXPECT_EQ(HostLiveReport(small, sizeof small), text.size()) << "full length even when cut";
    // Eight bytes hold seven characters and the terminator.
    EXPECT_EQ(std::strlen(small), 7u);

    // The line given on freeing differs from the allocating one; entries go by where a block was
    // allocated.
    HostFreeTracked(a1, 20, kFileA);
    HostFreeTracked(b1, 240, kFileB);
    EXPECT_EQ(report().find("b.cpp"), std::string::npos);
    HostFreeTracked(a2, 21, kFileA);
    EXPECT_EQ(HostLiveBlocks(), before);
    // Stricter than the count above: it holds only if no earlier test left a block behind.
    EXPECT_EQ(report(), "");
}

TEST(TrackedAllocation, SizesThatCannotBeServed) {
    const uint32_t before = HostLiveBlocks();
    // The product is exactly 2^32, which 32-bit arithmetic would turn into 0 and so into a valid
    // empty block.
    EXPECT_EQ(HostAllocTracked(0x10000, 0x10000, 1, kFileA), nullptr) << "product overflows 32 bits";
    EXPECT_EQ(HostAllocTracked(0xFFFFFFFFu, 0xFFFFFFFFu, 1, kFileA), nullptr);
    EXPECT_EQ(HostLiveBlocks(), before);
    void *empty = HostAllocTracked(0, 5, 1, kFileA);
    EXPECT_NE(empty, nullptr) << "a zero-byte block is still a block";
    HostFreeTracked(empty, 1, kFileA);
    EXPECT_EQ(HostLiveBlocks(), before);
}

TEST(TrackedAllocation, BadFreesAreCountedNotPassedOn) {
    const uint32_t bad = HostBadFrees();
    void *block = HostAllocTracked(8, 1, 1, kFileA);
    HostFreeTracked(block, 2, kFileA);
    // The second free of one block and the free of a stack address make the two bad frees; freeing
    // null is not counted.
    HostFreeTracked(block, 3, kFileA);
    int local = 0;
    HostFreeTracked(&local, 4, kFileA);
    HostFreeTracked(nullptr, 5, kFileA);
    EXPECT_EQ(HostBadFrees(), bad + 2);
}

TEST(TrackedAllocation, ThreadSafe) {
    const uint32_t before = HostLiveBlocks(), calls = HostAllocCalls();
    constexpr int kThreads = 8, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            std::vector<void *> held;
            for (int i = 0; i < kRounds; ++i) {
                held.push_back(HostAllocTracked(16, static_cast<uint32_t>(t + 1), i, kFileA));
                // Keeps at most ten blocks per thread and frees the oldest, so allocations and
                // frees from all threads interleave.
                if (held.size() > 10) {
                    HostFreeTracked(held.front(), i, kFileA);
                    held.erase(held.begin());
                }
            }
            for (void *p : held) HostFreeTracked(p, 0, kFileA);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(HostLiveBlocks(), before);
    // 8 * 2000 = 16000 calls; a lost update in the shared counter would make this fall short.
    EXPECT_EQ(HostAllocCalls(), calls + kThreads * kRounds);
}

TEST(FaultInjection, NthAllocationAndRowFetchFailOnce) {
    FltBitmap bitmap;
    // Allocated before any fault is armed, so it cannot use one up.
    ASSERT_EQ(HostBitmapAlloc(&bitmap, 4, 4, 24), 1);
    std::vector<uint8_t> row(bitmap.BytesPerLine);
    for (uint32_t n = 1; n <= 3; ++n) {
        HostFailAllocAt(n);
        HostFailRowAt(n);
        // Both faults are armed with the same n and their calls alternate, which shows that they
        // count separately. The fourth call shows that even n = 3 fires just once.
        for (uint32_t call = 1; call <= 4; ++call) {
            void *block = HostAllocTracked(1, 1, 1, kFileA);
            EXPECT_EQ(block == nullptr, call == n) << "n " << n << " call " << call;
            HostFreeTracked(block, 1, kFileA);
            const uint32_t got = HostGetRow(&bitmap, row.data(), 0, bitmap.BytesPerLine);
            EXPECT_EQ(got == 0, call == n) << "n " << n << " call " << call;
        }
    }
    HostFailAllocAt(2);
    HostFailAllocAt(0);
    void *block = HostAllocTracked(1, 1, 1, kFileA);
    EXPECT_NE(block, nullptr) << "0 turns the fault off";
    HostFreeTracked(block, 1, kFileA);
    HostBitmapFree(&bitmap);
}

TEST(Bitmaps, RowsArePaddedAndZeroed) {
    // Strides are the row's bytes rounded up to a multiple of 4: 5 pixels of 24 bits take 15 bytes
    // and give 16, 129 take 387 and give 388, while 7 of 32 bits fill 28 exactly.
    const struct {
        uint32_t width;
        int32_t bits;
        uint32_t stride;
    } cases[] = {{1, 24, 4}, {5, 24, 16}, {3, 8, 4}, {7, 32, 28}, {129, 24, 388}};
    for (const auto &c : cases) {
        FltBitmap bitmap;
        ASSERT_EQ(HostBitmapAlloc(&bitmap, c.width, 3, c.bits), 1);
        EXPECT_EQ(bitmap.BytesPerLine, c.stride) << c.width << "x" << c.bits;
        EXPECT_EQ(bitmap.Orientation, 1);
        EXPECT_EQ(bitmap.ColorOrder, 1);
        EXPECT_EQ(HostBitmapRow(&bitmap, 2), bitmap.Data + 2 * c.stride);
        EXPECT_EQ(HostBitmapRow(&bitmap, 3), nullptr);
        EXPECT_EQ(HostBitmapRow(&bitmap, -1), nullptr);
        for (uint32_t i = 0; i < 3 * c.stride; ++i) ASSERT_EQ(bitmap.Data[i], 0);
        HostBitmapFree(&bitmap);
        EXPECT_EQ(bitmap.Data, nullptr);
    }
    FltBitmap bad;
    // Filled with junk so that the zeros checked below must have been written by the failing call.
    std::memset(&bad, 0x55, sizeof bad);
    EXPECT_EQ(HostBitmapAlloc(&bad, 4, 4, 16), 0);
    EXPECT_EQ(bad.Data, nullptr);
    EXPECT_EQ(bad.Width, 0u);
}

TEST(GetRow, CopiesOnlyWithinTheBitmap) {
    FltBitmap bitmap;
    ASSERT_EQ(HostBitmapAlloc(&bitmap, 3, 4, 24), 1); // 12 bytes per row
    // Each byte holds its own offset, at most 47, so a copied byte tells which row and column it
    // came from.
    for (uint32_t i = 0; i < 4 * bitmap.BytesPerLine; ++i) bitmap.Data[i] = static_cast<uint8_t>(i);
    // Covers the last row, a partial row and an empty request, then rows and counts just outside
    // the bitmap. The largest row number would overflow 32 bits if multiplied by the stride before
    // being checked.
    const struct {
        int32_t row;
        uint32_t count;
        uint32_t result;
    } cases[] = {{0, 12, 12}, {3, 12, 12}, {2, 5, 5}, {1, 0, 0}, {4, 12, 0},
                 {-1, 12, 0}, {0, 13, 0}, {0x7FFFFFFF, 1, 0}};
    for (const auto &c : cases) {
        uint8_t dest[32];
        // Bytes that should stay untouched keep this value, so a write past the count, or during a
        // refused call, shows.
        std::memset(dest, 0xEE, sizeof dest);
        EXPECT_EQ(HostGetRow(&bitmap, dest, c.row, c.count), c.result) << c.row << "/" << c.count;
        for (uint32_t i = 0; i < sizeof dest; ++i) {
            const uint8_t expected = i < c.result ? static_cast<uint8_t>(c.row * 12 + static_cast<int32_t>(i)) : 0xEE;
            ASSERT_EQ(dest[i], expected) << "byte " << i;
        }
    }
    HostBitmapFree(&bitmap);
}

// Logs each request and fills all 8 bytes of a row with row * 10 + i, then reports failure for row
// 2, after having written it.
int32_t FLT_API makeRow(void *context, int32_t row, uint8_t *dest) {
    auto *calls = static_cast<std::vector<int32_t> *>(context);
    calls->push_back(row);
    for (int i = 0; i < 8; ++i) dest[i] = static_cast<uint8_t>(row * 10 + i);
    return row != 2;
}

TEST(GetRow, GeneratedBitmaps) {
    std::vector<int32_t> calls;
    FltBitmap bitmap;
    HostBitmapGenerated(&bitmap, 2, 3, 24, makeRow, &calls); // 8 bytes per row
    ASSERT_EQ(bitmap.BytesPerLine, 8u);
    EXPECT_EQ(bitmap.Data, nullptr);
    uint8_t dest[8] = {};
    EXPECT_EQ(HostGetRow(&bitmap, dest, 1, 8), 8u);
    EXPECT_EQ(dest[7], 17);
    // Shorter than what the generator writes, so the kernel must not let it write straight into
    // this buffer.
    uint8_t part[3] = {};
    EXPECT_EQ(HostGetRow(&bitmap, part, 0, 3), 3u);
    EXPECT_EQ(part[2], 2);
    EXPECT_EQ(HostGetRow(&bitmap, dest, 2, 8), 0u) << "the generator failed";
    EXPECT_EQ(HostGetRow(&bitmap, dest, 3, 8), 0u);
    EXPECT_EQ(HostGetRow(&bitmap, dest, 0, 9), 0u);
    // Row 3 and the 9-byte request are missing because they were refused before reaching the
    // generator; the failing row 2 did reach it.
    EXPECT_EQ(calls, (std::vector<int32_t>{1, 0, 2}));
    // Leaves neither stored pixels nor a generator, which must give 0 bytes.
    bitmap.Source = nullptr;
    EXPECT_EQ(HostGetRow(&bitmap, dest, 0, 8), 0u);
}

// The POSIX copy. The Windows one (wide paths, CopyFile-style names) is
// tested in tests/windows/kernel_copy_test.cpp.
#if !defined(_WIN32)
class CopyFile : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/kernel_test.XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::u16string wide(const std::string &utf8) {
        // UTF-16 needs no more units than UTF-8 has bytes, so this is large enough with one for
        // the terminator. The -1 below makes the returned count include that terminator, hence n -
        // 1.
        std::u16string out(utf8.size() + 1, u'\0');
        const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), static_cast<int>(out.size()));
        out.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
        return out;
    }
    static void write(const std::string &path, const std::string &data) {
        // The temporary stream closes at the end of the statement, so the data is in the file
        // before a copy starts.
        std::ofstream(path, std::ios::binary) << data;
    }
    static std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::set<std::string> files(const std::string &dir) const {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }
    int32_t copy(const std::string &from, const std::string &to, int32_t flags = 0) {
        return HostCopyFile(wide(from).c_str(), wide(to).c_str(), flags);
    }

    std::string dir_;
    // 200003 bytes whose ending differs from the filler, so a copy that loses its last part is
    // noticed.
    const std::string data_ = std::string(200000, 'x') + "end";
};

TEST_F(CopyFile, CopiesAndOverwrites) {
    // The names hold a space and two- and three-byte UTF-8 sequences, to test the conversion in
    // both directions.
    const std::string from = dir_ + "/source \xD0\x96.tmp", to = dir_ + "/\xE6\x97\xA5\xE6\x9C\xAC.ecw";
    write(from, data_);
    EXPECT_NE(copy(from, to), 0);
    EXPECT_EQ(read(to), data_);
    // Much shorter than the first content, so leftovers of the old file would show.
    write(from, "second");
    EXPECT_NE(copy(from, to), 0) << "an existing destination is replaced";
    EXPECT_EQ(read(to), "second");
    EXPECT_EQ(files(dir_), (std::set<std::string>{"source \xD0\x96.tmp", "\xE6\x97\xA5\xE6\x9C\xAC.ecw"}));
}

TEST_F(CopyFile, FailuresLeaveNoPartialFileAndKeepTheDestination) {
    const std::string from = dir_ + "/source", to = dir_ + "/dest";
    write(from, data_);
    write(to, "old");
    EXPECT_EQ(copy(dir_ + "/missing", to), 0);
    EXPECT_EQ(copy(from, dir_ + "/no/such/folder/dest"), 0);
    EXPECT_EQ(copy(from, to, 1), 0) << "flags must be 0";
    EXPECT_EQ(copy(from, dir_), 0) << "a folder is no destination";
    // Armed after the other failures, so that it meets a copy which would otherwise succeed.
    HostFailNextCopy();
    EXPECT_EQ(copy(from, to), 0);
    EXPECT_EQ(read(to), "old");
    EXPECT_EQ(files(dir_), (std::set<std::string>{"source", "dest"}));
    EXPECT_EQ(HostCopyFile(nullptr, wide(to).c_str(), 0), 0);
    EXPECT_EQ(HostCopyFile(wide(from).c_str(), u"", 0), 0);
    // A high surrogate with no low one after it.
    const char16_t lone[] = {u'/', 0xD800, 0};
    EXPECT_EQ(HostCopyFile(wide(from).c_str(), lone, 0), 0) << "not a valid UTF-16 name";
    EXPECT_NE(copy(from, to), 0) << "the fault fired once";
    EXPECT_EQ(read(to), data_);
}
#endif

} // namespace
