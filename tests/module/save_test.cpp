// fltSave and its row supplier through the loaded filter, over the stand-in
// codec: what reaches the compressor, the order of the checks, every failure
// path, the temporary files and concurrent saves.
#include "call_recorder.h"
#include "fake_codec.h"
#include "fake_fixture.h"
#include "test_support.h"

#include <algorithm>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace filter_test {
namespace {

// Stored pixel bytes: blue, green, red of image pixel (x, y) (row 0 the top).
uint8_t imageByte(uint32_t x, uint32_t y, uint32_t channel, uint32_t seed) {
    if (x == 0 && y == 0) return static_cast<uint8_t>(10 * (channel + 1)); // 10, 20, 30
    if (x == 1 && y == 0) return 255;
    return static_cast<uint8_t>(x * 3 + y * 7 + channel * 40 + seed);
}

// A 24-bit host bitmap holding the test image in the given row order.
void fillBitmap(FltBitmap &bitmap, int32_t orientation, uint32_t seed = 0) {
    bitmap.Orientation = orientation;
    const bool bottomUp = orientation == 3 || orientation == 4;
    for (uint32_t stored = 0; stored < bitmap.Height; ++stored) {
        const uint32_t y = bottomUp ? bitmap.Height - 1 - stored : stored;
        uint8_t *row = HostBitmapRow(&bitmap, static_cast<int32_t>(stored));
        for (uint32_t x = 0; x < bitmap.Width; ++x)
            for (uint32_t c = 0; c < 3; ++c) row[3 * x + c] = imageByte(x, y, c, seed);
        for (uint32_t i = 3 * bitmap.Width; i < bitmap.BytesPerLine; ++i) row[i] = 0xEE;
    }
}

// The stand-in codec's file must hold the image the right way up, red,
// green, blue in bands 0, 1, 2.
::testing::AssertionResult holdsImage(const std::string &data, uint32_t width, uint32_t height,
                                      uint32_t seed = 0) {
    std::string expected = fakeImage(width, height, 3, [seed](uint32_t x, uint32_t y, uint32_t band) {
        return imageByte(x, y, 2 - band, seed);
    });
    if (data == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "file of " << data.size() << " bytes, expected "
                                         << expected.size() << (data.size() == expected.size() ? " (content differs)" : "");
}

class SaveTest : public FakeFilterTest {
protected:
    void TearDown() override {
        HostBitmapFree(&bitmap_);
        FakeFilterTest::TearDown();
    }
    void makeBitmap(uint32_t width, uint32_t height, int32_t orientation = 1) {
        HostBitmapFree(&bitmap_);
        ASSERT_EQ(HostBitmapAlloc(&bitmap_, width, height, 24), 1);
        fillBitmap(bitmap_, orientation);
    }
    FltResult save(const FltWChar *name, int32_t bits = 24, int32_t quality = 20) {
        FltSaveParams params;
        std::memset(&params, 0x5A, sizeof params);
        params.FileName = name;
        params.Bitmap = &bitmap_;
        params.BitsPerPixel = bits;
        params.QualityFactor = quality;
        const FltSaveParams copy = params;
        const FltBitmap bitmapBefore = bitmap_;
        const FltResult result = filter_.save(&params);
        EXPECT_EQ(std::memcmp(&params, &copy, sizeof params), 0) << "the call record is not written";
        EXPECT_EQ(std::memcmp(&bitmap_, &bitmapBefore, sizeof bitmap_), 0) << "the bitmap is not written";
        return result;
    }
    FltResult save(const std::string &file, int32_t bits = 24, int32_t quality = 20) {
        return save(wide(file).c_str(), bits, quality);
    }

    FltBitmap bitmap_{};
};

TEST_F(SaveTest, WritesTheImageTheRightWayUpInRgbBands) {
    const struct {
        int32_t orientation;
        uint32_t width, height;
    } cases[] = {{1, 128, 200}, {2, 130, 128}, {3, 128, 200}, {4, 129, 131}, {0, 128, 128}, {-3, 128, 128}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "orientation " << c.orientation);
        makeBitmap(c.width, c.height, c.orientation);
        bitmap_.ColorOrder = 2; // not looked at: stored pixels are always blue, green, red
        FakeCodecReset();
        const uint32_t rows = HostRowCalls();
        const std::string dest = path("out.fake");
        ASSERT_EQ(save(dest), FLT_SUCCESS);
        EXPECT_TRUE(holdsImage(readFile(dest), c.width, c.height));
        EXPECT_EQ(HostRowCalls() - rows, c.height);
        EXPECT_EQ(trace(), "APKLF");
        const FakeCodecRecord r = record();
        EXPECT_EQ(r.OddSamples, 0u) << "samples are the bytes' own values, 0.0 to 255.0";
        fs::remove(dest);
    }
}

int32_t FLT_API rowWithReport(void *context, int32_t row, uint8_t *dest) {
    auto *reports = static_cast<std::vector<std::string> *>(context);
    char text[1024];
    HostLiveReport(text, sizeof text);
    reports->push_back(text);
    std::memset(dest, static_cast<int>(row), 132 * 3);
    return 1;
}

TEST_F(SaveTest, RowSupplierBlocksAreTaggedWithTheModulesSourceAndSized) {
    // A generated bitmap: each row fetch sees what the supplier holds, one
    // stored row (BytesPerLine) and three planes of Width bytes.
    std::vector<std::string> reports;
    HostBitmapGenerated(&bitmap_, 130, 128, 24, rowWithReport, &reports);
    bitmap_.BytesPerLine = 400;
    ASSERT_EQ(save(path("out.fake")), FLT_SUCCESS);
    ASSERT_EQ(reports.size(), 128u);
    for (const std::string &live : {reports.front(), reports.back()}) {
        EXPECT_NE(live.find(".\\Common\\ecw.cpp:"), std::string::npos) << live;
        EXPECT_NE(live.find(" 1 blocks 400 bytes\n"), std::string::npos) << live;
        EXPECT_EQ(std::count(live.begin(), live.end(), '\n'), 4) << live;
        std::size_t planes = 0;
        for (std::size_t at = live.find(" 1 blocks 130 bytes\n"); at != std::string::npos;
             at = live.find(" 1 blocks 130 bytes\n", at + 1))
            ++planes;
        EXPECT_EQ(planes, 3u) << live;
    }
}

TEST_F(SaveTest, FillsTheCompressionClient) {
    // New clients start with every one of these fields holding something
    // else, so each must have been set.
    makeBitmap(140, 128);
    const std::string dest = path("out.fake");
    scribbleNewClients(true);
    for (int32_t quality : {1, 37, 100}) {
        FakeCodecReset();
        EXPECT_EQ(save(dest, 24, quality), FLT_SUCCESS);
        const FakeCodecRecord r = record();
        EXPECT_EQ(r.TargetCompression, static_cast<float>(quality));
        EXPECT_EQ(r.CompressFormat, NCS_FORMAT_RGB);
        EXPECT_EQ(r.Width, 140u);
        EXPECT_EQ(r.Height, 128u);
        EXPECT_EQ(r.InputBands, 3u);
        EXPECT_EQ(r.ReadCallbackSet, 1u);
        EXPECT_EQ(r.StatusCallbackNull, 1u);
        EXPECT_EQ(r.CancelCallbackNull, 1u);
        EXPECT_EQ(r.ClientData, &bitmap_);
        EXPECT_EQ(r.SizesOnly, 0u);
        const std::string name = r.OutputFileName;
        EXPECT_EQ(name.rfind(tmp_ + "/tmp", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 8), ".TMP.ecw") << name;
    }
    scribbleNewClients(false);
}

// The tokens of one line of the row supplier: stored row `row` fetched into
// the row buffer (block k + 1), the planes (k + 2 .. k + 4: red, green, blue)
// released blue, red, green, then the row buffer.
std::string supplierLine(uint32_t k, uint32_t bytesPerLine, uint32_t width, uint32_t row) {
    const auto a = [k](uint32_t i, uint32_t size) {
        return "a" + std::to_string(k + i) + "(" + std::to_string(size) + ",1) ";
    };
    const auto f = [k](uint32_t i) { return "f" + std::to_string(k + i); };
    return a(1, bytesPerLine) + a(2, width) + a(3, width) + a(4, width) + "row(" + std::to_string(row) + "," +
           std::to_string(bytesPerLine) + ") " + f(4) + " " + f(2) + " " + f(3) + " " + f(1);
}

TEST_F(SaveTest, KernelCallsOfASave) {
    // Per line: a row buffer of BytesPerLine and three planes of Width bytes,
    // the row fetched whole (mirrored for bottom-up bitmaps), everything
    // released before the next line. Then one copy from the temporary name
    // to the destination exactly as passed; no memory fill anywhere.
    const struct {
        int32_t orientation;
        uint32_t width, bytesPerLine;
    } cases[] = {{1, 130, 392}, {3, 128, 384}, {4, 129, 388}, {2, 131, 396}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "orientation " << c.orientation);
        makeBitmap(c.width, 128, c.orientation);
        ASSERT_EQ(bitmap_.BytesPerLine, c.bytesPerLine);
        const std::string dest = path("out.fake");
        const std::u16string name = wide(dest);
        FltSaveParams params = testsupport::saveParams(name.c_str(), &bitmap_, 24, 20);
        startRecording();
        EXPECT_EQ(filter_.save(&params), FLT_SUCCESS);
        std::string expected = "A P K";
        const bool bottomUp = c.orientation == 3 || c.orientation == 4;
        for (uint32_t line = 0; line < 128; ++line)
            expected += " " + supplierLine(4 * line, c.bytesPerLine, c.width, bottomUp ? 127 - line : line);
        expected += " L F copy";
        EXPECT_EQ(recorded(), expected);
        const std::vector<KernelCall> calls = stopRecording();
        expectModuleTags(calls);
        ASSERT_FALSE(calls.empty());
        const KernelCall &copy = calls.back();
        ASSERT_EQ(copy.kind, KernelCall::kCopy);
        EXPECT_EQ(copy.copySource, wide(record().OutputFileName));
        EXPECT_EQ(copy.copyDestination, name.c_str());
        EXPECT_EQ(copy.copyFlags, 0);
        std::set<int32_t> sites;
        for (std::size_t i = 0; i < 4; ++i) sites.insert(calls[i].line);
        EXPECT_EQ(sites.size(), 4u) << "each of the four allocations names its own line";
        EXPECT_TRUE(holdsImage(readFile(dest), c.width, 128));
        fs::remove(dest);
    }
}

TEST_F(SaveTest, FailedRowFetchReleasesThePlanesThenTheRowBuffer) {
    makeBitmap(128, 128, 4);
    for (uint32_t nth : {1u, 2u, 128u}) {
        SCOPED_TRACE(nth);
        startRecording();
        HostFailRowAt(nth);
        EXPECT_EQ(save(path("out.fake")), FLT_COMPRESS_FAILED);
        HostFailRowAt(0);
        const std::vector<KernelCall> calls = stopRecording();
        expectModuleTags(calls);
        // The lines before it as usual, then the failing one.
        ASSERT_EQ(calls.size(), 9 * nth);
        const std::size_t at = 9 * (nth - 1);
        EXPECT_EQ(calls[at + 4].kind, KernelCall::kGetRow);
        EXPECT_TRUE(calls[at + 4].failed);
        EXPECT_EQ(calls[at + 4].a, 128 - nth);
        std::set<uint32_t> planes;
        for (std::size_t i = at + 5; i < at + 8; ++i) {
            EXPECT_EQ(calls[i].kind, KernelCall::kFree);
            planes.insert(calls[i].block);
        }
        EXPECT_EQ(planes, (std::set<uint32_t>{calls[at + 1].block, calls[at + 2].block, calls[at + 3].block}));
        EXPECT_EQ(calls[at + 8].kind, KernelCall::kFree);
        EXPECT_EQ(calls[at + 8].block, calls[at].block) << "the row buffer last";
    }
}

TEST_F(SaveTest, ChecksRunInOrderBeforeAnythingIsWritten) {
    const std::u16string dest = wide(path("out.fake"));
    const struct {
        bool name;
        uint32_t width, height;
        int32_t bits, quality;
        uint32_t bytesPerLine; // 0: the bitmap's own
        FltResult result;
        const char *trace;
    } cases[] = {
        {false, 127, 127, 8, 0, 0, FLT_NO_FILE_NAME, ""},
        {true, 127, 127, 8, 0, 0, FLT_BAD_BITS_PER_PIXEL, ""},
        {true, 128, 128, 32, 20, 0, FLT_BAD_BITS_PER_PIXEL, ""},
        {true, 127, 128, 24, 0, 0, FLT_IMAGE_TOO_SMALL, ""},
        {true, 128, 127, 24, 20, 0, FLT_IMAGE_TOO_SMALL, ""},
        {true, 0x80000000u, 128, 24, 0, 0, FLT_BAD_QUALITY, "AF"}, // sizes compare unsigned
        {true, 128, 0xFFFFFFFFu, 24, 0, 0, FLT_BAD_QUALITY, "AF"},
        {true, 128, 128, 24, 0, 0, FLT_BAD_QUALITY, "AF"},
        {true, 128, 128, 24, -1, 0, FLT_BAD_QUALITY, "AF"},
        {true, 128, 128, 24, 101, 0, FLT_BAD_QUALITY, "AF"},
        {true, 128, 128, 24, 101, 100, FLT_BAD_QUALITY, "AF"},
        {true, 128, 128, 24, 20, 383, FLT_BAD_BITS_PER_PIXEL, "AF"}, // rows shorter than 3 x Width
        {true, 128, 128, 24, 20, 384, FLT_SUCCESS, "APKLF"},
        {true, 128, 128, 24, 1, 0, FLT_SUCCESS, "APKLF"},
        {true, 128, 128, 24, 100, 0, FLT_SUCCESS, "APKLF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " bits " << c.bits << " quality "
                                        << c.quality << " bytes per line " << c.bytesPerLine);
        // Sizes of 2^31 and more are only written into the record: such a
        // save is refused before any row is fetched.
        makeBitmap(std::min(c.width, 128u), std::min(c.height, 128u));
        bitmap_.Width = c.width;
        bitmap_.Height = c.height;
        if (c.bytesPerLine != 0) bitmap_.BytesPerLine = c.bytesPerLine;
        FakeCodecReset();
        EXPECT_EQ(save(c.name ? dest.c_str() : nullptr, c.bits, c.quality), c.result);
        EXPECT_EQ(trace(), c.trace);
        EXPECT_EQ(fs::exists(path("out.fake")), c.result == FLT_SUCCESS);
        EXPECT_EQ(FakeCodecLiveClients(), 0u);
        expectClean();
        fs::remove(path("out.fake"));
    }
}

TEST_F(SaveTest, CompressionFailuresKeepTheDestinationAndLeaveNoTemporaryFile) {
    const struct {
        FakeOp op;
        const char *trace;
    } cases[] = {
        {FAKE_ALLOC_CLIENT, "A"},   {FAKE_COMPRESS_OPEN, "APF"}, {FAKE_COMPRESS, "APKLF"},
        {FAKE_COMPRESS_CLOSE, "APKLF"}, {FAKE_FREE_CLIENT, "APKLF"},
    };
    makeBitmap(128, 130);
    const std::string dest = path("existing.fake");
    for (const auto &c : cases) {
        writeFile(dest, "keep me");
        FakeCodecReset();
        FakeCodecFailAt(c.op, 1);
        const uint32_t rows = HostRowCalls();
        EXPECT_EQ(save(dest), FLT_COMPRESS_FAILED) << c.trace;
        EXPECT_EQ(trace(), c.trace);
        EXPECT_EQ(readFile(dest), "keep me");
        if (c.op == FAKE_ALLOC_CLIENT || c.op == FAKE_COMPRESS_OPEN) {
            EXPECT_EQ(HostRowCalls(), rows);
        }
        expectClean(); // a close or free that fails after a whole compression leaves the file to us
    }
}

TEST_F(SaveTest, CopyFailures) {
    makeBitmap(128, 128);
    // A folder that does not exist: compressed, not copied, the temporary
    // file removed.
    EXPECT_EQ(save(path("no/such/folder/out.fake")), FLT_COPY_FAILED);
    EXPECT_EQ(trace(), "APKLF");
    EXPECT_FALSE(fs::exists(path("no")));
    expectClean();
    // A failing copy over an existing file leaves it as it was.
    const std::string dest = path("existing.fake");
    writeFile(dest, "keep me");
    HostFailNextCopy();
    EXPECT_EQ(save(dest), FLT_COPY_FAILED);
    EXPECT_EQ(readFile(dest), "keep me");
    expectClean();
    // A successful save replaces it.
    EXPECT_EQ(save(dest), FLT_SUCCESS);
    EXPECT_TRUE(holdsImage(readFile(dest), 128, 128));
}

TEST_F(SaveTest, DestinationNamesNeedNotFitTheCodePage) {
    // Only the temporary name passes through the 8-bit code page.
    ScopedEnv cp("LC_ALL", "de_DE.CP1252");
    makeBitmap(128, 128);
    const std::string dest = path("\xE6\x97\xA5\xE6\x9C\xAC \xD0\x96\xD0\xB8\xD1\x82\xD0\xBE.fake");
    ASSERT_EQ(save(dest), FLT_SUCCESS);
    EXPECT_TRUE(holdsImage(readFile(dest), 128, 128));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(SaveTest, TemporaryNameThatCannotBeFormed) {
    makeBitmap(128, 128);
    // The reservation <dir>/tmpN.TMP fits 260 bytes, the name with ".ecw"
    // does not; and a temporary folder that does not exist.
    std::string longDir = root_ + "/";
    longDir += std::string(247 - longDir.size() - 101, 'd') + "/" + std::string(100, 'e');
    ASSERT_EQ(longDir.size(), 247u);
    fs::create_directories(longDir);
    for (const std::string &dir : {longDir, root_ + "/missing"}) {
        ScopedEnv tmp("TMPDIR", dir.c_str());
        FakeCodecReset();
        EXPECT_EQ(save(path("out.fake")), FLT_COMPRESS_FAILED) << dir;
        EXPECT_EQ(trace(), "AF");
        EXPECT_FALSE(fs::exists(path("out.fake")));
        if (fs::exists(dir)) {
            EXPECT_TRUE(fs::is_empty(dir)) << "the reservation is removed";
        }
    }
}

// The codec creates the temporary file by an 8-bit name, so its folder must
// have an exact one: the temporary folder, else (no short names here) the
// destination's folder; when neither has, the save fails before compressing.
TEST_F(SaveTest, TemporaryFolderOutsideTheCodePage) {
    makeBitmap(128, 128);
    const std::string lodz = root_ + "/\xC5\x81\xC3\xB3" "d\xC5\xBA"; // Łódź
    const std::string zhe = root_ + "/\xD0\x96";                      // Ж
    fs::create_directory(lodz);
    fs::create_directory(zhe);
    const struct {
        const char *locale;
        std::string tmp, dest;
        std::string tempFolder; // empty: the save fails before compressing
    } cases[] = {
        {"de_DE.CP1252", lodz, path("out.fake"), dir_},
        {"C.UTF-8", lodz, path("out.fake"), lodz},
        {"de_DE.CP1252", tmp_, path("out.fake"), tmp_},
        {"de_DE.CP1252", lodz, zhe + "/out.fake", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.locale << " " << c.tmp << " -> " << c.dest);
        ScopedEnv cp("LC_ALL", c.locale);
        ScopedEnv tmp("TMPDIR", c.tmp.c_str());
        FakeCodecReset();
        const FltResult r = save(c.dest);
        if (c.tempFolder.empty()) {
            EXPECT_EQ(r, FLT_COMPRESS_FAILED);
            EXPECT_EQ(trace(), "AF");
            EXPECT_FALSE(fs::exists(c.dest));
        } else {
            EXPECT_EQ(r, FLT_SUCCESS);
            EXPECT_EQ(fs::path(record().OutputFileName).parent_path(), fs::path(c.tempFolder));
            EXPECT_TRUE(holdsImage(readFile(c.dest), 128, 128));
            fs::remove(c.dest);
        }
        for (const std::string &dir : {lodz, zhe, dir_})
            EXPECT_TRUE(fs::is_empty(dir)) << "left in " << dir;
    }
}

TEST_F(SaveTest, EveryRowFetchFailureFailsTheCompression) {
    makeBitmap(128, 129, 3);
    for (uint32_t nth : {1u, 2u, 77u, 129u}) {
        FakeCodecReset();
        HostFailRowAt(nth);
        EXPECT_EQ(save(path("out.fake")), FLT_COMPRESS_FAILED) << nth;
        HostFailRowAt(0);
        EXPECT_EQ(trace(), "APKLF");
        EXPECT_FALSE(fs::exists(path("out.fake")));
        expectClean();
    }
}

TEST_F(SaveTest, EveryAllocationFailureOfTheRowSupplier) {
    // Four blocks per line (row, red, green, blue); the n-th failing fails the
    // whole save and releases every other block.
    constexpr uint32_t kHeight = 128;
    makeBitmap(128, kHeight);
    for (uint32_t nth = 1; nth <= 4 * kHeight + 1; ++nth) {
        FakeCodecReset();
        HostFailAllocAt(nth);
        const FltResult result = save(path("out.fake"));
        HostFailAllocAt(0);
        const FltResult expected = nth <= 4 * kHeight ? FLT_COMPRESS_FAILED : FLT_SUCCESS;
        ASSERT_EQ(result, expected) << nth;
        ASSERT_EQ(HostLiveBlocks(), 0u) << nth << "\n" << liveReport();
        ASSERT_EQ(fs::exists(path("out.fake")), expected == FLT_SUCCESS) << nth;
        ASSERT_TRUE(fs::is_empty(tmp_)) << nth;
    }
}

TEST_F(SaveTest, ConcurrentSavesInThreadsAndProcesses) {
    constexpr int kProcesses = 4, kThreads = 4, kSaves = 3;
    // Each save writes its own picture (seed) to its own destination.
    ASSERT_NO_FATAL_FAILURE(runInThreadsAndProcesses(kProcesses, kThreads, [&](int process, int t) {
        FltBitmap bitmap;
        if (HostBitmapAlloc(&bitmap, 128, 160, 24) != 1) return 1;
        int failures = 0;
        for (int s = 0; s < kSaves; ++s) {
            const auto seed = static_cast<uint32_t>(process * 100 + t * 10 + s);
            fillBitmap(bitmap, t % 2 == 0 ? 1 : 4, seed);
            const std::string dest = path("p" + std::to_string(seed) + ".fake");
            const std::u16string name = wide(dest);
            FltSaveParams params = testsupport::saveParams(name.c_str(), &bitmap, 24, 20);
            if (filter_.save(&params) != FLT_SUCCESS || !holdsImage(readFile(dest), 128, 160, seed)) ++failures;
        }
        HostBitmapFree(&bitmap);
        return failures;
    }));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}),
              kProcesses * kThreads * kSaves);
}

} // namespace
} // namespace filter_test
