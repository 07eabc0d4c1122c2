// fltLoad through the loaded filter, over the stand-in codec: the lines the
// callback gets, the flags, the bitmap fields, and every failure path with
// what it leaves behind.
#include "call_recorder.h"
#include "fake_fixture.h"
#include "test_support.h"

#include <algorithm>

namespace filter_test {
namespace {

// One callback invocation as it arrived. The pointers are kept to compare identities after the
// load; `line` must not be read then, because the buffer is reused for each row and released
// before fltLoad returns.
struct Call {
    FltFileInfo *info;
    FltBitmap *bitmap;
    uint8_t *line;
    uint32_t flags;
    int32_t row;
    int32_t lines;
    void *userData;
};

// The host's side of a load: stores each line in its bitmap and answers 1,
// or `stopValue` on row `stopRow`.
struct Sink {
    std::vector<Call> calls;
    // -1 matches no row, so a default Sink lets the load run to its end.
    int32_t stopRow = -1;
    FltResult stopValue = FLT_SUCCESS;
};

FltResult FLT_API storeLine(FltFileInfo *info, FltBitmap *bitmap, uint8_t *line, uint32_t flags,
                            int32_t row, int32_t lines, void *userData) {
    auto *sink = static_cast<Sink *>(userData);
    sink->calls.push_back({info, bitmap, line, flags, row, lines, userData});
    // Rows the bitmap does not have give a null pointer and are only recorded. The copy takes
    // BytesPerLine bytes, padding included, so the filter's line buffer must be at least that
    // long: 24 bytes for 7 pixels, not 21.
    if (uint8_t *dest = HostBitmapRow(bitmap, row)) std::memcpy(dest, line, bitmap->BytesPerLine);
    return row == sink->stopRow ? sink->stopValue : FLT_SUCCESS;
}

class LoadTest : public FakeFilterTest {
protected:
    // The bitmap is freed while the fixture is still up, before the base class tears down.
    void TearDown() override {
        HostBitmapFree(&bitmap_);
        FakeFilterTest::TearDown();
    }

    // A file of the stand-in codec, its information as fltInfo reports it,
    // and a bitmap prepared from that information.
    void prepare(uint32_t width, uint32_t height, uint16_t bands = 3, uint32_t reqWidth = 0,
                 uint32_t reqHeight = 0) {
        file_ = path("image.fake");
        name_ = wide(file_);
        writeFile(file_, fakeImage(width, height, bands));
        FltInfoParams params{};
        params.FileName = name_.c_str();
        params.Info = &info_;
        params.RequestedWidth = reqWidth;
        params.RequestedHeight = reqHeight;
        ASSERT_EQ(filter_.info(&params), FLT_SUCCESS);
        // A test may call prepare several times, so the previous bitmap is released first. On the
        // first call bitmap_ is still all zero.
        HostBitmapFree(&bitmap_);
        ASSERT_EQ(HostBitmapAlloc(&bitmap_, info_.Width, info_.Height, 24), 1);
        // Orientation 3 and ColorOrder 2 differ from the 1 and 1 that a load writes, so a test can
        // tell whether the load got as far as marking the bitmap.
        bitmap_.Orientation = 3;
        bitmap_.ColorOrder = 2;
        // This comes last so that the codec calls made by fltInfo above are dropped, and trace()
        // and record() show the load alone.
        FakeCodecReset();
    }

    // Runs fltLoad with the fixture's bitmap, sink and information, and checks on every path,
    // failures included, that neither the parameter record nor Info was changed. The name is a
    // parameter so that tests can pass a missing file or null.
    FltResult load(const FltWChar *name) {
        FltLoadParams params;
        // Any field not assigned below holds 0x5A bytes instead of zero, so the load cannot
        // succeed by happening to find a zero there.
        std::memset(&params, 0x5A, sizeof params);
        params.FileName = name;
        params.Bitmap = &bitmap_;
        params.Callback = storeLine;
        params.UserData = &sink_;
        params.Info = &info_;
        const FltFileInfo infoBefore = info_;
        const FltLoadParams copy = params;
        const FltResult result = filter_.load(&params);
        EXPECT_EQ(std::memcmp(&params, &copy, sizeof params), 0) << "the call record is not written";
        EXPECT_EQ(std::memcmp(&info_, &infoBefore, sizeof info_), 0) << "Info is not written";
        return result;
    }
    FltResult load() { return load(name_.c_str()); }

    std::vector<uint32_t> flags() const {
        std::vector<uint32_t> out;
        for (const Call &c : sink_.calls) out.push_back(c.flags);
        return out;
    }

    std::string file_;
    // The parameter records point into this string, so it has to stay unchanged while a load runs.
    std::u16string name_;
    // Filled by prepare and handed to each load as the wanted output size. Tests edit Width and
    // Height between the two to ask for another size.
    FltFileInfo info_{};
    FltBitmap bitmap_{};
    Sink sink_;
};

TEST_F(LoadTest, DeliversEveryLineTopFirstAsBlueGreenRed) {
    prepare(7, 5);
    // Taken after prepare, so only the load's own allocations are in the difference.
    const uint32_t allocs = HostAllocCalls();
    ASSERT_EQ(load(), FLT_SUCCESS);
    EXPECT_EQ(HostAllocCalls() - allocs, 2u) << "band list and line buffer";
    EXPECT_EQ(bitmap_.Orientation, 1);
    EXPECT_EQ(bitmap_.ColorOrder, 1);
    ASSERT_EQ(sink_.calls.size(), 5u);
    for (int32_t row = 0; row < 5; ++row) {
        const Call &c = sink_.calls[static_cast<std::size_t>(row)];
        EXPECT_EQ(c.row, row);
        EXPECT_EQ(c.lines, 1);
        EXPECT_EQ(c.info, &info_);
        EXPECT_EQ(c.bitmap, &bitmap_);
        EXPECT_EQ(c.userData, &sink_);
        EXPECT_EQ(c.line, sink_.calls[0].line) << "one line buffer for the whole call";
        const uint8_t *stored = HostBitmapRow(&bitmap_, row);
        for (uint32_t x = 0; x < 7; ++x) {
            const auto y = static_cast<uint32_t>(row);
            // The file's bands 0, 1, 2 end up in bytes 2, 1, 0 of each pixel, which is why the
            // band index runs backwards here.
            EXPECT_EQ(stored[3 * x], patternByte(x, y, 2));
            EXPECT_EQ(stored[3 * x + 1], patternByte(x, y, 1));
            EXPECT_EQ(stored[3 * x + 2], patternByte(x, y, 0));
        }
    }
    // Every line carries 1 and 2, the first adds 4 and the last adds 8: 7 = 1+2+4, 3 = 1+2, 11 =
    // 1+2+8.
    EXPECT_EQ(flags(), (std::vector<uint32_t>{7, 3, 3, 3, 11}));
    // One letter per codec call: open, information, set view, one R per line read, close. Five
    // rows give five R.
    EXPECT_EQ(trace(), "OISRRRRRC");
    const FakeCodecRecord r = record();
    EXPECT_EQ(r.SetBandCount, 3u);
    EXPECT_EQ(r.SetBands[0], 0u);
    EXPECT_EQ(r.SetBands[1], 1u);
    EXPECT_EQ(r.SetBands[2], 2u);
    EXPECT_EQ(r.SetTlx, 0u);
    EXPECT_EQ(r.SetTly, 0u);
    // The bottom right corner is inclusive, so a 7 by 5 file ends at 6, 4, while the output size
    // below is a count.
    EXPECT_EQ(r.SetBrx, 6u);
    EXPECT_EQ(r.SetBry, 4u);
    EXPECT_EQ(r.SetOutWidth, 7u);
    EXPECT_EQ(r.SetOutHeight, 5u);
    EXPECT_EQ(r.CloseFreeCache, 1u);
}

// Takes the report from inside the callback, since both blocks are gone by the time fltLoad
// returns. Each row overwrites the text, so the last row's report is the one that remains.
FltResult FLT_API reportLive(FltFileInfo *, FltBitmap *, uint8_t *, uint32_t, int32_t, int32_t, void *userData) {
    char text[1024];
    HostLiveReport(text, sizeof text);
    *static_cast<std::string *>(userData) = text;
    return FLT_SUCCESS;
}

TEST_F(LoadTest, BlocksAreTaggedWithTheModulesSourceAndSized) {
    // While the callback runs the band list (4 bytes per band) and the line
    // buffer (BytesPerLine) are live, both from the module's source file.
    prepare(7, 2, 5);
    std::string live;
    // The fixture's load() is passed over because it always installs storeLine with the Sink, and
    // this test needs its own callback and user data.
    FltLoadParams params = testsupport::loadParams(name_.c_str(), &bitmap_, reportLive, &live, &info_);
    ASSERT_EQ(filter_.load(&params), FLT_SUCCESS);
    EXPECT_NE(live.find(".\\Common\\ecw.cpp:"), std::string::npos) << live;
    // Five bands make the band list 5 * 4 = 20 bytes, which cannot be confused with the 24 bytes
    // of a 7 pixel line.
    EXPECT_NE(live.find(" 1 blocks 20 bytes\n"), std::string::npos) << live;
    EXPECT_NE(live.find(" 1 blocks 24 bytes\n"), std::string::npos) << live;
    // One report line per block: two newlines mean nothing else is live, and that the host
    // bitmap's own storage is not part of the report.
    EXPECT_EQ(std::count(live.begin(), live.end(), '\n'), 2) << live;
}

TEST_F(LoadTest, KernelCallsAndReleasesInOrder) {
    // The name buffer is zero-filled first; the band list (4 bytes per band)
    // and the line buffer (BytesPerLine) are released line buffer first, after
    // the view's close on success and before it on every failure.
    prepare(7, 2);
    const std::u16string missing = wide(path("missing"));
    // FAKE_OP_COUNT in `fail` means no codec failure, and 0 in `failAlloc` no allocation failure.
    // In `calls` the codec calls are single letters, a1 and a2 are the allocations with their
    // arguments, f1 and f2 the matching releases, and an exclamation mark is an allocation that
    // failed.
    const struct {
        const FltWChar *name;
        FakeOp fail;
        uint32_t nth, failAlloc;
        int32_t bits, stopRow;
        uint32_t bytesPerLine;
        FltResult result;
        const char *calls;
    } cases[] = {
        {name_.c_str(), FAKE_OP_COUNT, 0, 0, 24, -1, 24, FLT_SUCCESS,
         "fill(0,260) O I a1(4,3) S a2(1,24) R R C f2 f1"},
        {name_.c_str(), FAKE_OP_COUNT, 0, 0, 24, 0, 24, 0, "fill(0,260) O I a1(4,3) S a2(1,24) R f2 f1 C"},
        {name_.c_str(), FAKE_READ_LINE, 2, 0, 24, -1, 24, FLT_ECW_ERROR,
         "fill(0,260) O I a1(4,3) S a2(1,24) R R f2 f1 C"},
        {name_.c_str(), FAKE_OP_COUNT, 0, 2, 24, -1, 24, FLT_NO_MEMORY, "fill(0,260) O I a1(4,3) S a2(1,24)! f1 C"},
        {name_.c_str(), FAKE_SET_VIEW, 1, 0, 24, -1, 24, FLT_ECW_ERROR, "fill(0,260) O I a1(4,3) S f1 C"},
        {name_.c_str(), FAKE_OP_COUNT, 0, 1, 24, -1, 24, FLT_NO_MEMORY, "fill(0,260) O I a1(4,3)! C"},
        {name_.c_str(), FAKE_OP_COUNT, 0, 0, 24, -1, 20, FLT_BAD_BITS_PER_PIXEL, "fill(0,260) O I C"},
        {name_.c_str(), FAKE_OP_COUNT, 0, 0, 32, -1, 28, FLT_BAD_BITS_PER_PIXEL, "fill(0,260) O I C"},
        {name_.c_str(), FAKE_INFO, 1, 0, 24, -1, 24, FLT_ECW_ERROR, "fill(0,260) O I C"},
        {missing.c_str(), FAKE_OP_COUNT, 0, 0, 24, -1, 24, FLT_ECW_ERROR, "fill(0,260) O"},
        {nullptr, FAKE_OP_COUNT, 0, 0, 24, -1, 24, FLT_NO_FILE_NAME, "fill(0,260)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.calls);
        sink_ = Sink{};
        sink_.stopRow = c.stopRow;
        // Only matters for the case with stopRow 0; the other cases use -1 and never return it.
        // The 0 then comes back as the load's result.
        sink_.stopValue = 0;
        // The record is copied whole and put back after the case, because the case changes its
        // depth and row length and the load marks its orientation and colour order.
        const FltBitmap saved = bitmap_;
        bitmap_.BitsPerPixel = c.bits;
        // 20 bytes are too few for 7 pixels of 3 bytes. The 32-bit case gets 28 bytes, a full row
        // at that depth, so the depth alone is what is refused.
        bitmap_.BytesPerLine = c.bytesPerLine;
        startRecording();
        if (c.fail != FAKE_OP_COUNT) FakeCodecFailAt(c.fail, c.nth);
        HostFailAllocAt(c.failAlloc);
        EXPECT_EQ(load(c.name), c.result);
        // Disarmed at once, so that a failure still pending cannot hit a later allocation.
        HostFailAllocAt(0);
        EXPECT_EQ(recorded(), c.calls);
        const std::vector<KernelCall> calls = stopRecording();
        expectModuleTags(calls);
        if (c.result == FLT_SUCCESS) {
            // Entry 0 is the zero fill, so entries 1 and 2 are the two allocations; their source
            // lines must differ.
            ASSERT_GE(calls.size(), 3u);
            EXPECT_NE(calls[1].line, calls[2].line) << "each allocation names its own line";
        }
        bitmap_ = saved;
    }
}

// The flag for the last line is tied to row Height - 1 of the bitmap, not to the last line the
// file delivers. A single row is first and last at once: 15 = 1+2+4+8. With Height 0 no row
// matches, so 8 never appears.
TEST_F(LoadTest, LastLineFlagFollowsTheBitmapHeight) {
    const struct {
        uint32_t fileHeight, bitmapHeight;
        std::vector<uint32_t> flags;
    } cases[] = {
        {1, 1, {15}},
        {2, 2, {7, 11}},
        {4, 6, {7, 3, 3, 3}},        // more rows than the output: no line carries 8
        {5, 3, {7, 3, 11, 3, 3}},    // fewer: row Height - 1 does, the rest still follow
        {3, 0, {7, 3, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fileHeight << " rows into " << c.bitmapHeight);
        prepare(4, c.fileHeight);
        bitmap_.Height = c.bitmapHeight; // the callback stores only rows that exist
        sink_.calls.clear();
        ASSERT_EQ(load(), FLT_SUCCESS);
        EXPECT_EQ(flags(), c.flags);
        // Puts the real height back before the next prepare or TearDown frees the bitmap.
        bitmap_.Height = info_.Height;
    }
}

TEST_F(LoadTest, ReducedAndOversizedRequests) {
    // Half size: half the lines, each half as wide, the view covering the
    // whole file.
    prepare(8, 6, 3, 4, 3);
    ASSERT_EQ(load(), FLT_SUCCESS);
    ASSERT_EQ(sink_.calls.size(), 3u);
    FakeCodecRecord r = record();
    EXPECT_EQ(r.SetBrx, 7u);
    EXPECT_EQ(r.SetBry, 5u);
    EXPECT_EQ(r.SetOutWidth, 4u);
    EXPECT_EQ(r.SetOutHeight, 3u);
    // Byte 11 is the red byte of output pixel 3 in row 2. At half size output (3, 2) comes from
    // file position (6, 4), and red is the file's band 0.
    EXPECT_EQ(HostBitmapRow(&bitmap_, 2)[3 * 3 + 2], patternByte(6, 4, 0)) << "the bottom right sample";

    // Info larger than the file: the file's own size.
    prepare(8, 6);
    // Only the wanted size grows; the bitmap stays 8 by 6, which is enough because the output is
    // held to the file's size.
    info_.Width = 50;
    info_.Height = 40;
    sink_.calls.clear();
    ASSERT_EQ(load(), FLT_SUCCESS);
    EXPECT_EQ(sink_.calls.size(), 6u);
    r = record();
    EXPECT_EQ(r.SetOutWidth, 8u);
    EXPECT_EQ(r.SetOutHeight, 6u);

    // Sizes compare unsigned: 2^31 is larger than the file, not negative.
    info_.Width = 0x80000000u;
    info_.Height = 0xFFFFFFFFu;
    sink_.calls.clear();
    ASSERT_EQ(load(), FLT_SUCCESS);
    EXPECT_EQ(sink_.calls.size(), 6u);
    r = record();
    EXPECT_EQ(r.SetOutWidth, 8u);
    EXPECT_EQ(r.SetOutHeight, 6u);

    // Rows are counted as signed 32-bit numbers, as the callback's row index
    // is: an output of 2^31 lines or more has no line the callback could be
    // given, and none is read.
    prepare(4, 4);
    FakeCodecSetReportedSize(4, 0x80000001u);
    // The output takes the smaller of Info and the file, so both have to be raised for 2^31 + 1
    // lines to reach the view.
    info_.Height = 0x80000001u;
    sink_ = Sink{};
    sink_.stopRow = 0; // ends the load should a line come after all
    sink_.stopValue = 0;
    EXPECT_EQ(load(), FLT_SUCCESS);
    EXPECT_TRUE(sink_.calls.empty());
    EXPECT_EQ(record().SetOutHeight, 0x80000001u);
    // The view is set and closed with no read between, and the load still counts as a success.
    EXPECT_EQ(trace(), "OISC");
}

TEST_F(LoadTest, EveryBandOfTheFileIsInTheView) {
    for (uint16_t bands : {uint16_t{1}, uint16_t{2}, uint16_t{4}}) {
        prepare(3, 2, bands);
        // prepare does not touch sink_, so lines of the previous band count are removed here.
        sink_.calls.clear();
        ASSERT_EQ(load(), FLT_SUCCESS) << bands;
        const FakeCodecRecord r = record();
        EXPECT_EQ(r.SetBandCount, bands);
        for (uint32_t b = 0; b < bands; ++b) EXPECT_EQ(r.SetBands[b], b);
        if (bands == 1) {
            const uint8_t *row = HostBitmapRow(&bitmap_, 1);
            // Bytes 3 to 5 are the pixel at x = 1 of row 1; all three must hold the file's only
            // band.
            EXPECT_EQ(row[3], patternByte(1, 1, 0));
            EXPECT_EQ(row[4], row[3]);
            EXPECT_EQ(row[5], row[3]) << "grey: blue, green and red alike";
        }
    }
}

TEST_F(LoadTest, RefusedBitmapsAreMarkedButNothingIsAllocated) {
    prepare(7, 5);
    const struct {
        int32_t bits;
        uint32_t bytesPerLine;
        FltResult result;
    } cases[] = {
        {32, 28, FLT_BAD_BITS_PER_PIXEL},
        {8, 8, FLT_BAD_BITS_PER_PIXEL},
        {24, 20, FLT_BAD_BITS_PER_PIXEL}, // 7 pixels need 21 bytes
        {24, 0, FLT_BAD_BITS_PER_PIXEL},
    };
    for (const auto &c : cases) {
        FakeCodecReset();
        sink_.calls.clear();
        FltBitmap saved = bitmap_;
        bitmap_.BitsPerPixel = c.bits;
        bitmap_.BytesPerLine = c.bytesPerLine;
        // Neither 4 nor 0 is what the load writes, so the checks for 1 below prove that marking
        // happens before the depth and row length are refused.
        bitmap_.Orientation = 4;
        bitmap_.ColorOrder = 0;
        const uint32_t allocs = HostAllocCalls();
        EXPECT_EQ(load(), c.result) << c.bits << "/" << c.bytesPerLine;
        EXPECT_EQ(HostAllocCalls(), allocs);
        EXPECT_EQ(bitmap_.Orientation, 1);
        EXPECT_EQ(bitmap_.ColorOrder, 1);
        EXPECT_EQ(trace(), "OIC");
        EXPECT_TRUE(sink_.calls.empty());
        bitmap_ = saved;
    }
    // Exactly 3 bytes per output pixel is enough: here a reduced load into
    // rows of 12 bytes.
    info_.Width = 4;
    bitmap_.BytesPerLine = 12;
    EXPECT_EQ(load(), FLT_SUCCESS);
    EXPECT_EQ(record().SetOutWidth, 4u);
}

TEST_F(LoadTest, FailuresBeforeTheBitmapIsMarked) {
    prepare(4, 4);
    writeFile(path("junk"), "junk");
    const std::u16string missing = wide(path("missing")), junk = wide(path("junk"));
    std::u16string tooLong = u"/" + std::u16string(300, u'a');
    // No exact 8-bit form (an unpaired surrogate): refused before opening.
    const std::u16string unpaired = wide(path("x")) + u"\xD800";
    const struct {
        const FltWChar *name;
        FakeOp fail;
        FltResult result;
        const char *trace;
    } cases[] = {
        {nullptr, FAKE_OP_COUNT, FLT_NO_FILE_NAME, ""},
        {tooLong.c_str(), FAKE_OP_COUNT, FLT_ECW_ERROR, ""},
        {unpaired.c_str(), FAKE_OP_COUNT, FLT_ECW_ERROR, ""},
        {missing.c_str(), FAKE_OP_COUNT, FLT_ECW_ERROR, "O"},
        {junk.c_str(), FAKE_OP_COUNT, FLT_ECW_ERROR, "O"},
        {name_.c_str(), FAKE_OPEN, FLT_ECW_ERROR, "O"},
        {name_.c_str(), FAKE_INFO, FLT_ECW_ERROR, "OIC"},
    };
    for (const auto &c : cases) {
        FakeCodecReset();
        if (c.fail != FAKE_OP_COUNT) FakeCodecFailAt(c.fail, 1);
        const uint32_t allocs = HostAllocCalls();
        EXPECT_EQ(load(c.name), c.result) << c.trace;
        EXPECT_EQ(trace(), c.trace);
        EXPECT_EQ(bitmap_.Orientation, 3);
        EXPECT_EQ(bitmap_.ColorOrder, 2);
        EXPECT_EQ(HostAllocCalls(), allocs);
        EXPECT_TRUE(sink_.calls.empty());
    }
}

// Whatever the callback returns other than FLT_SUCCESS ends the load and becomes its result, be it
// zero, positive or negative. The stop on row 9 shows that this holds for the last of the 10 rows
// too, where nothing is left to skip.
TEST_F(LoadTest, CallbackStopsTheLoadWithItsOwnValue) {
    const struct {
        int32_t stopRow;
        FltResult value;
    } cases[] = {{5, 0}, {5, 2}, {0, -7}, {9, 0}};
    for (const auto &c : cases) {
        prepare(3, 10);
        sink_ = Sink{};
        sink_.stopRow = c.stopRow;
        sink_.stopValue = c.value;
        EXPECT_EQ(load(), c.value);
        EXPECT_EQ(sink_.calls.size(), static_cast<std::size_t>(c.stopRow + 1));
        // The stopping row itself has been read: a stop on row 5 gives six R, then the close.
        EXPECT_EQ(trace(), "OIS" + std::string(static_cast<std::size_t>(c.stopRow + 1), 'R') + "C");
        EXPECT_EQ(HostLiveBlocks(), 0u);
        EXPECT_EQ(bitmap_.Orientation, 1);
    }
}

TEST_F(LoadTest, CodecFailuresAfterTheViewIsSet) {
    const struct {
        FakeOp op;
        uint32_t nth;
        FltResult result;
        // A failing read still leaves its R in the trace but delivers nothing, so a failure on the
        // third read means three R and two lines.
        std::size_t lines;
        const char *trace;
    } cases[] = {
        {FAKE_SET_VIEW, 1, FLT_ECW_ERROR, 0, "OISC"},
        {FAKE_READ_LINE, 1, FLT_ECW_ERROR, 0, "OISRC"},
        {FAKE_READ_LINE, 3, FLT_ECW_ERROR, 2, "OISRRRC"},
        {FAKE_CLOSE_VIEW, 1, FLT_SUCCESS, 3, "OISRRRC"}, // the close is not looked at
    };
    for (const auto &c : cases) {
        prepare(5, 3);
        sink_ = Sink{};
        // Armed after prepare, so that the count of calls starts with the load.
        FakeCodecFailAt(c.op, c.nth);
        EXPECT_EQ(load(), c.result) << c.trace;
        EXPECT_EQ(sink_.calls.size(), c.lines);
        EXPECT_EQ(trace(), c.trace);
        EXPECT_EQ(bitmap_.Orientation, 1);
        EXPECT_EQ(HostLiveBlocks(), 0u);
    }
}

TEST_F(LoadTest, EachAllocationFailureIsNoMemoryAndReleasesTheRest) {
    // The first allocation is the band list, the second the line buffer;
    // there is no third.
    const struct {
        uint32_t nth;
        FltResult result;
        const char *trace;
    } cases[] = {{1, FLT_NO_MEMORY, "OIC"}, {2, FLT_NO_MEMORY, "OISC"}, {3, FLT_SUCCESS, "OISRRC"}};
    for (const auto &c : cases) {
        prepare(5, 2);
        sink_ = Sink{};
        HostFailAllocAt(c.nth);
        EXPECT_EQ(load(), c.result) << c.nth;
        // In the third case the failure has not fired yet, so it must be switched off before the
        // next prepare allocates.
        HostFailAllocAt(0);
        EXPECT_EQ(trace(), c.trace);
        EXPECT_EQ(bitmap_.Orientation, 1);
        EXPECT_EQ(HostLiveBlocks(), 0u);
    }
}

} // namespace
} // namespace filter_test
