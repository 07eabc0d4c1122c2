// Every failure path of fltLoad and fltSave on real files through the filter
// built on the real codec: with the kernel's fault injection the 1st, 2nd,
// ... allocation, row fetch and copy fail in turn until the call succeeds.
// Each failure must give its documented code and leave nothing behind: no
// live kernel block, no open file (the codec's views and outputs), no
// temporary file, no file beside the destination, and an existing
// destination as it was. A full disk is a file size limit in a child
// process: the temporary file cannot be written completely.
#include "budget.h"
#include "ecw_bytes.h"
#include "filter_host.h"
#include "test_support.h"

#include <csignal>
#include <sstream>

namespace {

using budget::openDescriptors;
using filter_test::fs::directory_iterator;
using filter_test::wide;

// The smallest image a save accepts, one row more so that the first and the
// last rows differ from a square's.
constexpr uint32_t kWidth = 128, kHeight = 129;
const std::string kOldContents = "the destination as it was before the save";

FltResult FLT_API countLine(FltFileInfo *, FltBitmap *, uint8_t *, uint32_t, int32_t, int32_t, void *userData) {
    ++*static_cast<uint32_t *>(userData);
    return FLT_SUCCESS;
}

class RealFaultTest : public filter_test::FilterTest {
protected:
    RealFaultTest() : FilterTest(ECW_FILTER_PATH) {}

    void SetUp() override {
        FilterTest::SetUp();
        ASSERT_EQ(HostBitmapAlloc(&bitmap_, kWidth, kHeight, 24), 1);
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth * 3; ++x)
                HostBitmapRow(&bitmap_, int32_t(y))[x] = ecwbytes::picture(x / 3, y, x % 3);
        fds_ = openDescriptors();
    }
    void TearDown() override {
        HostBitmapFree(&bitmap_);
        FilterTest::TearDown();
    }

    FltResult save(const std::string &file, int32_t quality = 20) {
        const std::u16string name = wide(file);
        FltSaveParams params = testsupport::saveParams(name.c_str(), &bitmap_, 24, quality);
        return filter_.save(&params);
    }

    // fltInfo, then fltLoad at the file's size; `lines` counts the callbacks.
    FltResult load(const std::string &file, uint32_t &lines) {
        const std::u16string name = wide(file);
        FltFileInfo info{};
        FltInfoParams infoParams{};
        infoParams.FileName = name.c_str();
        infoParams.Info = &info;
        if (const FltResult r = filter_.info(&infoParams); r != FLT_SUCCESS) return r;
        FltBitmap bitmap;
        HostBitmapGenerated(&bitmap, info.Width, info.Height, 24, nullptr, nullptr);
        FltLoadParams params = testsupport::loadParams(name.c_str(), &bitmap, countLine, &lines, &info);
        return filter_.load(&params);
    }

    // Everything a failed save must leave as it found; "" when it did.
    // `fds`: the descriptors open before the save.
    std::string leftBehind(const std::string &dest, int fds) const {
        std::ostringstream out;
        if (HostLiveBlocks() != 0) out << "live blocks: " << liveReport() << "; ";
        if (openDescriptors() != fds) out << "open files: " << openDescriptors() - fds << "; ";
        for (const auto &e : directory_iterator(tmp_)) out << "temporary file " << e.path().filename() << "; ";
        for (const auto &e : directory_iterator(dir_))
            if (e.path() != dest) out << "file beside the destination " << e.path().filename() << "; ";
        if (filter_test::readFile(dest) != kOldContents) out << "the destination changed; ";
        return out.str();
    }

    FltBitmap bitmap_{};
    int fds_ = 0;
};

// A saved file as the codec reads it: the bitmap's size, three bands.
bool isTheSavedImage(const std::string &file) {
    NCSFileView *view = nullptr;
    if (NCScbmOpenFileView(file.c_str(), &view, nullptr) != NCS_SUCCESS) return false;
    NCSFileViewFileInfo *info = nullptr;
    const bool ok = NCScbmGetViewFileInfo(view, &info) == NCS_SUCCESS && info->Width == kWidth &&
                    info->Height == kHeight && info->Bands == 3;
    NCScbmCloseFileViewEx(view, 1);
    return ok;
}

TEST_F(RealFaultTest, EveryAllocationFailureOfALoad) {
    const struct {
        const char *name;
        uint32_t width, height;
        int32_t format;
        uint16_t bands;
        float ratio;
    } files[] = {{"rgb.ecw", 150, 100, NCS_FORMAT_RGB, 3, 10},
                 {"grey.ecw", 90, 70, NCS_FORMAT_GREY, 1, 1},
                 {"multiband.ecw", 40, 30, NCS_FORMAT_MULTIBAND, 5, 4}};
    for (const auto &f : files) {
        ASSERT_TRUE(ecwbytes::writeImage(path(f.name), f.width, f.height, f.format, f.bands, f.ratio));
        uint32_t nth = 1;
        for (;; ++nth) {
            ASSERT_LE(nth, 16u) << f.name << ": still failing";
            uint32_t lines = 0;
            HostFailAllocAt(nth);
            const FltResult result = load(path(f.name), lines);
            HostFailAllocAt(0);
            ASSERT_EQ(HostLiveBlocks(), 0u) << f.name << " " << nth << "\n" << liveReport();
            ASSERT_EQ(openDescriptors(), fds_) << f.name << " " << nth;
            if (result == FLT_SUCCESS) {
                EXPECT_EQ(lines, f.height) << f.name;
                break;
            }
            ASSERT_EQ(result, FLT_NO_MEMORY) << f.name << " " << nth;
            ASSERT_EQ(lines, 0u) << f.name << " " << nth;
        }
        // The band list and the line buffer.
        EXPECT_EQ(nth, 3u) << f.name;
        std::printf("%s: %u allocation failures of fltLoad reached\n", f.name, nth - 1);
    }
}

TEST_F(RealFaultTest, EveryAllocationFailureOfASave) {
    const std::string dest = path("out.ecw");
    uint32_t nth = 1;
    for (;; ++nth) {
        ASSERT_LE(nth, 4 * kHeight + 1) << "still failing";
        filter_test::writeFile(dest, kOldContents);
        HostFailAllocAt(nth);
        const FltResult result = save(dest);
        HostFailAllocAt(0);
        if (result == FLT_SUCCESS) break;
        ASSERT_EQ(result, FLT_COMPRESS_FAILED) << nth;
        ASSERT_EQ(leftBehind(dest, fds_), "") << nth;
    }
    // Four blocks per row (the row and three planes), every one reached.
    EXPECT_EQ(nth, 4 * kHeight + 1);
    EXPECT_TRUE(isTheSavedImage(dest));
    std::printf("%u allocation failures of fltSave reached\n", nth - 1);
}

TEST_F(RealFaultTest, EveryRowFetchFailureOfASave) {
    const std::string dest = path("out.ecw");
    uint32_t nth = 1;
    for (;; ++nth) {
        ASSERT_LE(nth, kHeight + 1) << "still failing";
        filter_test::writeFile(dest, kOldContents);
        HostFailRowAt(nth);
        const FltResult result = save(dest);
        HostFailRowAt(0);
        if (result == FLT_SUCCESS) break;
        ASSERT_EQ(result, FLT_COMPRESS_FAILED) << nth;
        ASSERT_EQ(leftBehind(dest, fds_), "") << nth;
    }
    EXPECT_EQ(nth, kHeight + 1);
    EXPECT_TRUE(isTheSavedImage(dest));
    std::printf("%u row fetch failures of fltSave reached\n", nth - 1);
}

TEST_F(RealFaultTest, CopyFailureKeepsTheDestination) {
    const std::string dest = path("out.ecw");
    filter_test::writeFile(dest, kOldContents);
    HostFailNextCopy();
    EXPECT_EQ(save(dest), FLT_COPY_FAILED);
    EXPECT_EQ(leftBehind(dest, fds_), "");
    EXPECT_EQ(save(dest), FLT_SUCCESS);
    EXPECT_TRUE(isTheSavedImage(dest));
}

// A disk that fills up while the temporary file is written: the file size
// limit of a child process, with SIGXFSZ ignored so that the write fails
// instead of killing the process. Limits from nothing at all to one byte
// short of the file the save writes; then a limit the save fits in.
TEST_F(RealFaultTest, FullDiskDuringTheCompression) {
    const std::string dest = path("out.ecw");
    ASSERT_EQ(save(path("reference.ecw"), 2), FLT_SUCCESS);
    const uint64_t size = filter_test::fs::file_size(path("reference.ecw"));
    filter_test::fs::remove(path("reference.ecw"));
    const uint64_t limits[] = {0, 1, 100, 4096, size / 2, size - 1, 64u << 20};
    for (const uint64_t limit : limits) {
        filter_test::writeFile(dest, kOldContents);
        const std::string failed = budget::inChild(
            [limit] {
                const rlimit cap{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
                return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &cap) == 0;
            },
            [&]() -> std::string {
                const int fds = openDescriptors(); // the child has the report's pipe open too
                const FltResult result = save(dest, 2);
                if (limit > size) {
                    if (result != FLT_SUCCESS) return "a save that fits gave " + std::to_string(result);
                    return "";
                }
                if (result != FLT_COMPRESS_FAILED) return "gave " + std::to_string(result);
                return leftBehind(dest, fds);
            });
        EXPECT_EQ(failed, "") << "file size limit " << limit << " (the file is " << size << " bytes)";
    }
    EXPECT_TRUE(isTheSavedImage(dest)) << "the save under the generous limit";
}

} // namespace
