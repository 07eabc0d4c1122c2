// Decoding on worker threads: the same lines for every thread count (full
// and reduced views, lossy and lossless, RGB, grey and multi-band, odd
// sizes), the same failure at the same line when a block is damaged, and
// workers that start with the reading and are gone when the view is closed.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "threads/workers.h"

#if !defined(_WIN32)
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define THREADS_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define THREADS_TEST_SANITIZED 1
#endif
#endif

using namespace codectest;

namespace {

// What a view delivered: every line up to the first failure, and that
// failure's line, code and reason.
struct Lines {
    std::vector<uint8_t> bgr;
    int64_t failedAt = -1;
    NCSError code = 0;
    std::string reason;
};

struct ViewSpec {
    const char *what;
    std::vector<uint32_t> bands;
    uint32_t tlx, tly, brx, bry, ow, oh;  // brx, bry of 0: the image's last column / row
};

Lines readView(const std::string &path, const ViewSpec &s, const char *threads) {
    ScopedThreads t(threads);
    Lines out;
    NCSFileView *v = nullptr;
    EXPECT_EQ(NCScbmOpenFileView(path.c_str(), &v, nullptr), 0);
    if (!v) return out;
    NCSFileViewFileInfo *info = nullptr;
    EXPECT_EQ(NCScbmGetViewFileInfo(v, &info), 0);
    const uint32_t brx = s.brx ? s.brx : info->Width - 1, bry = s.bry ? s.bry : info->Height - 1;
    const uint32_t ow = s.ow ? s.ow : brx - s.tlx + 1, oh = s.oh ? s.oh : bry - s.tly + 1;
    EXPECT_EQ(NCScbmSetFileView(v, uint32_t(s.bands.size()), s.bands.data(), s.tlx, s.tly, brx, bry, ow, oh), 0)
        << s.what;
    std::vector<uint8_t> line(size_t(ow) * 3);
    for (uint32_t y = 0; y < oh; ++y) {
        const NCSError e = NCScbmReadViewLineBGR(v, line.data());
        if (e != 0) {
            out.failedAt = y;
            out.code = e;
            out.reason = ecwCodecLastFailure();
            break;
        }
        out.bgr.insert(out.bgr.end(), line.begin(), line.end());
    }
    EXPECT_EQ(NCScbmCloseFileViewEx(v, 1), 0);
    return out;
}

constexpr const char *kThreadCounts[] = {"2", "3", "8"};

struct FileCase {
    const char *what;
    Image image;
    CompressOptions opt;
    std::vector<ViewSpec> views;
};

// Photograph content where the photograph is installed, texture otherwise;
// odd sizes, so that every band has a short last stripe and odd widths.
Image photoLike(uint32_t w, uint32_t h, uint32_t bands) {
    if (bands == 3 && photo().w >= w + 40 && photo().h >= h + 30) return crop(photo(), 40, 30, w, h);
    return synthetic(w, h, bands, w * 3 + h);
}

TEST(ThreadedDecode, EveryThreadCountGivesTheSameLines) {
    const std::vector<ViewSpec> rgbViews = {
        {"full", {0, 1, 2}, 0, 0, 0, 0, 0, 0},
        {"1/8", {0, 1, 2}, 0, 0, 0, 0, 0, 0},  // ow, oh set below
        {"odd reduction of a region", {0, 1, 2}, 13, 7, 0, 0, 101, 77},
        {"full-size region, bands swapped", {2, 0, 1}, 21, 150, 0, 0, 0, 0},
        {"one band", {1}, 0, 0, 0, 0, 250, 190},
    };
    std::vector<FileCase> files;
    CompressOptions lossy, lossless, grey, multi;
    lossy.ratio = 20;
    lossless.ratio = 1;
    grey.ratio = 12;
    grey.format = NCS_FORMAT_GREY;
    multi.ratio = 1;
    multi.format = NCS_FORMAT_MULTIBAND;
    files.push_back({"RGB lossy", photoLike(517, 389, 3), lossy, rgbViews});
    files.push_back({"RGB lossless", photoLike(517, 389, 3), lossless, rgbViews});
    files.push_back({"grey lossy", synthetic(333, 601, 1, 4), grey,
                     {{"full", {0}, 0, 0, 0, 0, 0, 0}, {"1/4", {0}, 0, 0, 0, 0, 83, 150}}});
    files.push_back({"4 bands lossless", synthetic(301, 263, 4, 9), multi,
                     {{"bands 3, 1", {3, 1}, 0, 0, 0, 0, 0, 0}, {"three bands reduced", {0, 2, 3}, 5, 5, 0, 0, 99, 87}}});
    for (FileCase &f : files) {
        TempDir dir;
        const std::string path = dir.file("t.ecw");
        ASSERT_TRUE(compress(f.image, path, f.opt).ok()) << f.what;
        for (ViewSpec &view : f.views) {
            if (std::string(view.what) == "1/8") view.ow = f.image.w / 8, view.oh = f.image.h / 8;
            const Lines one = readView(path, view, "1");
            ASSERT_EQ(one.failedAt, -1) << f.what << ", " << view.what << ": " << one.reason;
            ASSERT_FALSE(one.bgr.empty());
            for (const char *n : kThreadCounts) {
                const Lines many = readView(path, view, n);
                EXPECT_EQ(many.failedAt, -1) << f.what << ", " << view.what << ", " << n << " threads: " << many.reason;
                EXPECT_TRUE(many.bgr == one.bgr) << f.what << ", " << view.what << ", " << n << " threads";
            }
        }
    }
}

std::vector<uint8_t> readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string &path, const std::vector<uint8_t> &d) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(d.data()), std::streamsize(d.size()));
}

uint64_t le64(const std::vector<uint8_t> &d, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | d[at + size_t(i)];
    return v;
}

// A damaged block fails the read at the line where one thread meets it, with
// the same reason, whichever thread decoded the block; the lines before it
// are delivered as they are; nothing hangs, and the close succeeds.
TEST(ThreadedDecode, DamagedBlockFailsAtTheSameLineForEveryThreadCount) {
    int failures = 0;  // damaged views, so that the test cannot pass by finding none
    for (float ratio : {20.0f, 1.0f}) {
        TempDir dir;
        const std::string good = dir.file("good.ecw"), bad = dir.file("bad.ecw");
        CompressOptions opt;
        opt.ratio = ratio;
        ASSERT_TRUE(compress(photoLike(517, 389, 3), good, opt).ok());
        const std::vector<uint8_t> bytes = readAll(good);
        const uint64_t dataAt = le64(bytes, 72), dataSize = le64(bytes, 80);
        ASSERT_GT(dataSize, 16u);
        const ViewSpec views[] = {{"full", {0, 1, 2}, 0, 0, 0, 0, 0, 0}, {"1/4", {0, 1, 2}, 0, 0, 0, 0, 129, 97}};
        // Damage early, middle and late in the data: blocks of the coarse
        // levels (needed first) and of the finest (read ahead).
        for (double where : {0.02, 0.3, 0.55, 0.8, 0.97}) {
            std::vector<uint8_t> d = bytes;
            d[size_t(dataAt + uint64_t(where * double(dataSize)))] ^= 0x10;
            writeAll(bad, d);
            for (const ViewSpec &view : views) {
                const Lines one = readView(bad, view, "1");
                if (one.failedAt < 0) continue;  // the view does not need that block
                ++failures;
                EXPECT_NE(one.code, 0);
                // The reason names the block, whichever thread met it.
                EXPECT_NE(one.reason.find("block"), std::string::npos) << one.reason;
                for (const char *n : kThreadCounts) {
                    const Lines many = readView(bad, view, n);
                    const std::string at = "ratio " + std::to_string(ratio) + ", damage at " + std::to_string(where) +
                                           ", " + view.what + ", " + n + " threads";
                    EXPECT_EQ(many.failedAt, one.failedAt) << at;
                    EXPECT_NE(many.code, 0) << at;
                    EXPECT_EQ(many.reason, one.reason) << at;
                    EXPECT_TRUE(many.bgr == one.bgr) << at;
                }
            }
        }
    }
    EXPECT_GE(failures, 12);
}

// Workers start with the first line read, not at open or set view, and are
// joined by the time the view is closed, also when it is closed half-read
// or set again in the middle; a view set again gives the lines a fresh one
// gives.
TEST(ThreadedDecode, WorkersStartWithReadingAndEndWithTheView) {
    TempDir dir;
    const std::string path = dir.file("t.ecw");
    ASSERT_TRUE(compress(photoLike(517, 389, 3), path).ok());
    const ViewSpec full{"full", {0, 1, 2}, 0, 0, 0, 0, 0, 0};
    const Lines fresh = readView(path, full, "1");
    ASSERT_EQ(fresh.failedAt, -1);

    ScopedThreads t("4");
    ASSERT_EQ(ecw::workersRunning(), 0u);
    ecw::resetWorkersPeak();
    NCSFileView *v = nullptr;
    ASSERT_EQ(NCScbmOpenFileView(path.c_str(), &v, nullptr), 0);
    const uint32_t bands[] = {0, 1, 2};
    ASSERT_EQ(NCScbmSetFileView(v, 3, bands, 0, 0, 516, 388, 517, 389), 0);
    EXPECT_EQ(ecw::workersRunning(), 0u);
    std::vector<uint8_t> line(517 * 3), all;
    for (int y = 0; y < 100; ++y) ASSERT_EQ(NCScbmReadViewLineBGR(v, line.data()), 0);
    EXPECT_GT(ecw::workersPeak(), 0u);
    EXPECT_LE(ecw::workersPeak(), 3u);
    // Set again half-way: the old view's workers are joined first.
    ASSERT_EQ(NCScbmSetFileView(v, 3, bands, 0, 0, 516, 388, 517, 389), 0);
    for (int y = 0; y < 389; ++y) {
        ASSERT_EQ(NCScbmReadViewLineBGR(v, line.data()), 0) << y;
        all.insert(all.end(), line.begin(), line.end());
    }
    EXPECT_TRUE(all == fresh.bgr);
    EXPECT_NE(NCScbmReadViewLineBGR(v, line.data()), 0);  // past the last line
    // Closed with read-ahead still queued (a second view, half-read).
    NCSFileView *w = nullptr;
    ASSERT_EQ(NCScbmOpenFileView(path.c_str(), &w, nullptr), 0);
    ASSERT_EQ(NCScbmSetFileView(w, 3, bands, 0, 0, 516, 388, 517, 389), 0);
    for (int y = 0; y < 10; ++y) ASSERT_EQ(NCScbmReadViewLineBGR(w, line.data()), 0);
    EXPECT_EQ(NCScbmCloseFileViewEx(w, 1), 0);
    EXPECT_EQ(NCScbmCloseFileViewEx(v, 1), 0);
    EXPECT_EQ(ecw::workersRunning(), 0u);
}

#if !defined(_WIN32) && !defined(THREADS_TEST_SANITIZED)
// A figure of this process's /proc status ("VmRSS", "VmHWM"), in bytes (0
// if unknown).
uint64_t statusBytes(const std::string &name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0) return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10) * 1024;
    return 0;
}

// How far the resident memory of a child process rose over what it started
// with (the test's own, shared with it) while it read the whole view of
// `path` at `threads` threads (lines dropped), in bytes; 0 if it failed.
uint64_t peakOfRead(const std::string &path, const char *threads) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        uint64_t peak = 0;
        // What the test freed stays with the allocator, resident: handed
        // back first, so that the read's memory is counted as it is touched.
        // The peak is then counted from here (clear_refs 5 resets it).
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const uint64_t start = statusBytes("VmRSS");
        setenv("ECW_THREADS", threads, 1);
        NCSFileView *v = nullptr;
        NCSFileViewFileInfo *info = nullptr;
        const uint32_t bands[] = {0, 1, 2};
        if (NCScbmOpenFileView(path.c_str(), &v, nullptr) == 0 && NCScbmGetViewFileInfo(v, &info) == 0 &&
            NCScbmSetFileView(v, 3, bands, 0, 0, info->Width - 1, info->Height - 1, info->Width, info->Height) == 0) {
            std::vector<uint8_t> line(size_t(info->Width) * 3);
            uint32_t y = 0;
            while (y < info->Height && NCScbmReadViewLineBGR(v, line.data()) == 0) ++y;
            if (y == info->Height && NCScbmCloseFileViewEx(v, 1) == 0)
                peak = std::max<uint64_t>(statusBytes("VmHWM"), start + 1) - start;
        }
        if (write(fds[1], &peak, sizeof peak) != sizeof peak) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    uint64_t peak = 0;
    if (pid < 0 || read(fds[0], &peak, sizeof peak) != sizeof peak) peak = 0;
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return peak;
}

// What the public header promises of a view's memory: with workers, beyond
// what one thread needs, at most the larger of 40 MiB and two fifths of it,
// however wide (a view this wide would take more in its preferred shape),
// and flat in the height. Peaks of child processes over what they start
// with; 4 MiB allowed for the workers' stacks and the queue, and 8 MiB
// between the heights for what each worker's allocator pool happens to keep.
TEST(ThreadedDecode, MemoryBeyondOneThreadWithinTheHeadersBound) {
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    TempDir dir;
    uint64_t peaks[2][2] = {};  // [height][one thread, eight]
    const uint32_t heights[] = {1600, 3200};
    for (int h = 0; h < 2; ++h) {
        const std::string path = dir.file("wide" + std::to_string(h) + ".ecw");
        ASSERT_TRUE(compress(synthetic(9001, heights[h], 3, 5), path).ok());
        peaks[h][0] = peakOfRead(path, "1");
        peaks[h][1] = peakOfRead(path, "8");
        ASSERT_GT(peaks[h][0], 0u) << "the one-thread read failed";
        ASSERT_GT(peaks[h][1], 0u) << "the eight-thread read failed";
        const uint64_t bound = std::max(40 * kMiB, peaks[h][0] / 5 * 2) + 4 * kMiB;
        EXPECT_LE(peaks[h][1], peaks[h][0] + bound)
            << heights[h] << " lines: " << peaks[h][0] / kMiB << " MiB on one thread, " << peaks[h][1] / kMiB
            << " MiB on eight";
    }
    for (int t = 0; t < 2; ++t)
        EXPECT_LE(peaks[1][t], peaks[0][t] + 8 * kMiB) << (t ? "eight threads" : "one thread") << ": not flat in the height";
}
#endif

#if !defined(_WIN32)
// A read that fails under the workers (the file cut short while the view is
// open, so that the blocks still to come lie past its end) ends the line
// read with a failure and its reason, whatever the thread count: no hang,
// no crash, the lines before it as they are, and the close succeeds. (A
// file open on Windows cannot be cut short, hence POSIX only.)
TEST(ThreadedDecode, FailedReadEndsTheReadWithItsReason) {
    // Tall enough that the read-ahead cannot reach the last stripes of the
    // finest level before the first line is out: a view with workers decodes
    // at most two stripes past the ones its batches have asked for, and three
    // batches of 64 rows ask for the first two of the finest level's 11.
    constexpr uint32_t kW = 517, kH = 1301;
    TempDir dir;
    const std::string good = dir.file("good.ecw"), cut = dir.file("cut.ecw");
    ASSERT_TRUE(compress(photoLike(kW, kH, 3), good).ok());
    const std::vector<uint8_t> bytes = readAll(good);
    const ViewSpec full{"full", {0, 1, 2}, 0, 0, 0, 0, 0, 0};
    const Lines whole = readView(good, full, "1");
    ASSERT_EQ(whole.failedAt, -1);
    for (const char *n : {"1", "2", "8"}) {
        writeAll(cut, bytes);
        ScopedThreads t(n);
        NCSFileView *v = nullptr;
        ASSERT_EQ(NCScbmOpenFileView(cut.c_str(), &v, nullptr), 0);
        const uint32_t bands[] = {0, 1, 2};
        ASSERT_EQ(NCScbmSetFileView(v, 3, bands, 0, 0, kW - 1, kH - 1, kW, kH), 0);
        std::vector<uint8_t> line(kW * 3), got;
        ASSERT_EQ(NCScbmReadViewLineBGR(v, line.data()), 0);
        got.insert(got.end(), line.begin(), line.end());
        // The coarse levels are read by now; the finest level's last
        // stripes, at the file's end, are not.
        ASSERT_EQ(::truncate(cut.c_str(), off_t(bytes.size() / 2)), 0);
        int64_t failedAt = -1;
        std::string reason;
        for (uint32_t y = 1; y < kH; ++y) {
            if (NCScbmReadViewLineBGR(v, line.data()) != 0) {
                failedAt = y;
                reason = ecwCodecLastFailure();
                break;
            }
            got.insert(got.end(), line.begin(), line.end());
        }
        EXPECT_GT(failedAt, 0) << n << " threads";
        EXPECT_NE(reason.find("block"), std::string::npos) << n << " threads: " << reason;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.bgr.begin())) << n << " threads";
        EXPECT_EQ(NCScbmCloseFileViewEx(v, 1), 0);
        EXPECT_EQ(ecw::workersRunning(), 0u);
    }
}
#endif

}  // namespace
