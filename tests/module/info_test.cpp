// fltInfo, fltEnumDimensions and fltGetDimension through the loaded filter,
// over the stand-in codec.
#include "call_recorder.h"
#include "fake_fixture.h"

#include <array>

namespace filter_test {
namespace {

// Drives the three query entry points of the loaded filter and checks what they return, which
// bytes they store, and which codec and kernel calls they make in what order. Output structures
// start out filled with known bytes, so a store where none belongs shows up as a difference. Where
// a table loop checks the trace, it resets the codec or starts a recording on each pass, since the
// trace would otherwise carry on from the case before.
constexpr uint8_t kCanary = 0xA5;

// Bytes in a 24-bit row rounded up to a multiple of 4, in 64 bits so that the products tested
// below cannot wrap. Width 10: 271 / 8 = 33, and clearing the low two bits gives 32, for 30 bytes
// of pixels.
uint64_t paddedRow(uint32_t width) { return ((24ull * width + 31) / 8) & ~3ull; }

// A FltFileInfo full of a pattern, to tell written bytes from kept ones.
FltFileInfo canaryInfo() {
    FltFileInfo info;
    auto *bytes = reinterpret_cast<uint8_t *>(&info);
    // Starts A5, AC, B3 and changes from byte to byte, so a run of equal bytes written over it
    // cannot match.
    for (std::size_t i = 0; i < sizeof info; ++i) bytes[i] = static_cast<uint8_t>(kCanary + i * 7);
    return info;
}

bool sameBytes(const FltFileInfo &a, const FltFileInfo &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every byte outside the fields fltInfo writes is as it was; the part of
// FormatName after its terminator included.
void expectOnlyInfoFieldsWritten(const FltFileInfo &before, const FltFileInfo &after) {
    // FormatName counts 17 characters, 16 of text and the terminator, so the rest of that array
    // must keep its pattern. The assertion in the loop leaves only this helper, at the first
    // changed byte; the calling test goes on.
    const struct {
        std::size_t offset, size;
    } written[] = {
        {offsetof(FltFileInfo, StructSize), 4}, {offsetof(FltFileInfo, Format), 4},
        {offsetof(FltFileInfo, Width), 4},      {offsetof(FltFileInfo, Height), 4},
        {offsetof(FltFileInfo, BitsPerPixel), 4}, {offsetof(FltFileInfo, SizeInBytes), 4},
        {offsetof(FltFileInfo, FormatName), 17 * sizeof(FltWChar)},
        {offsetof(FltFileInfo, Orientation), 4}, {offsetof(FltFileInfo, ColorOrder), 4},
    };
    const auto *a = reinterpret_cast<const uint8_t *>(&before);
    const auto *b = reinterpret_cast<const uint8_t *>(&after);
    for (std::size_t i = 0; i < sizeof before; ++i) {
        bool inField = false;
        for (const auto &f : written) inField = inField || (i >= f.offset && i < f.offset + f.size);
        if (!inField) {
            ASSERT_EQ(a[i], b[i]) << "byte " << i << " changed";
        }
    }
}

class InfoTest : public FakeFilterTest {
protected:
    FltResult info(const FltWChar *name, FltFileInfo &out, uint32_t reqWidth = 0, uint32_t reqHeight = 0) {
        FltInfoParams params;
        // Gives every byte of the record, padding included, a known value before the fields are
        // set, so that the memcmp after the call can compare the whole record.
        std::memset(&params, 0x5A, sizeof params);
        params.FileName = name;
        params.Info = &out;
        params.RequestedWidth = reqWidth;
        params.RequestedHeight = reqHeight;
        const FltInfoParams copy = params;
        const FltResult result = filter_.info(&params);
        EXPECT_EQ(std::memcmp(&params, &copy, sizeof params), 0) << "the call record is not written";
        return result;
    }
};

TEST_F(InfoTest, FillsExactlyTheInfoFields) {
    // A requested side of 0 means the file's side, and each side is limited on its own with no
    // regard to aspect ratio: 10x7 asked for 0x3 gives 10x3. The size is the padded row times the
    // height, here 32 * 3 = 96.
    const struct {
        uint32_t fileWidth, fileHeight, reqWidth, reqHeight, width, height, size;
    } cases[] = {
        {10, 7, 0, 0, 10, 7, 32 * 7},  // the file's own size
        {10, 7, 20, 30, 10, 7, 32 * 7}, // larger requests are clamped
        {10, 7, 4, 3, 4, 3, 12 * 3},   // smaller ones are kept
        {10, 7, 0, 3, 10, 3, 32 * 3},
        {10, 7, 4, 0, 4, 7, 12 * 7},
        {10, 7, 11, 7, 10, 7, 32 * 7},
        {1, 9, 0, 0, 1, 9, 4 * 9},     // 3 bytes per row rounded to 4
        {5, 2, 0, 0, 5, 2, 16 * 2},    // 15 rounded to 16
        {3, 3, 0, 0, 3, 3, 12 * 3},
        {7, 1, 0, 0, 7, 1, 24},
        {129, 2, 0, 0, 129, 2, 388 * 2},
        {10, 7, 0x80000000u, 0xFFFFFFFFu, 10, 7, 32 * 7}, // unsigned: still larger than the file
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fileWidth << "x" << c.fileHeight << " asked "
                                        << c.reqWidth << "x" << c.reqHeight);
        const std::string file = path("image.fake");
        writeFile(file, fakeImage(c.fileWidth, c.fileHeight));
        FakeCodecReset();
        const FltFileInfo before = canaryInfo();
        FltFileInfo after = before;
        ASSERT_EQ(info(wide(file).c_str(), after, c.reqWidth, c.reqHeight), FLT_SUCCESS);
        expectOnlyInfoFieldsWritten(before, after);
        EXPECT_EQ(after.StructSize, 2172u);
        EXPECT_EQ(after.Format, 277);
        EXPECT_EQ(after.Width, c.width);
        EXPECT_EQ(after.Height, c.height);
        EXPECT_EQ(after.BitsPerPixel, 24u);
        EXPECT_EQ(after.SizeInBytes, c.size);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(after.FormatName), 17),
                  std::u16string(u"ECW V2.0 wavelet\0", 17));
        EXPECT_EQ(after.Orientation, 1);
        EXPECT_EQ(after.ColorOrder, 1);
        EXPECT_EQ(trace(), "OIC");
        const FakeCodecRecord r = record();
        EXPECT_STREQ(r.OpenName, file.c_str());
        EXPECT_EQ(r.OpenRefreshNull, 1u);
        EXPECT_EQ(r.CloseFreeCache, 1u);
        EXPECT_EQ(HostLiveBlocks(), 0u);
    }
}

TEST_F(InfoTest, SizeInBytesNeverWraps) {
    // Reported at the largest size whose SizeInBytes fits 32 bits, aspect
    // ratio kept; a request that fits is kept as it is.
    const struct {
        // 37837 is the largest square: its row takes 113512 bytes and the image 4294953544, below
        // the limit of 4294967295. For the one-pixel width the row is 4 bytes, so 1073741823 rows
        // give 4294967292 and one more would reach 2^32. The last case asks for one pixel too many
        // each way and is cut back to 37837.
        uint32_t fileWidth, fileHeight, reqWidth, reqHeight, width, height;
    } cases[] = {
        {70000, 70000, 0, 0, 37837, 37837},
        {100000, 50000, 0, 0, 53509, 26754},
        {1, 0x80000000u, 0, 0, 1, 1073741823},
        {70000, 70000, 20000, 30000, 20000, 30000},
        {70000, 70000, 37838, 37838, 37837, 37837},
    };
    writeFile(path("big.fake"), fakeImage(2, 2));
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fileWidth << "x" << c.fileHeight);
        // Only the reported size is huge; the file on disk stays 2x2, since a query reads no
        // pixels.
        FakeCodecSetReportedSize(c.fileWidth, c.fileHeight);
        FltFileInfo out = canaryInfo();
        ASSERT_EQ(info(wide(path("big.fake")).c_str(), out, c.reqWidth, c.reqHeight), FLT_SUCCESS);
        EXPECT_EQ(out.Width, c.width);
        EXPECT_EQ(out.Height, c.height);
        const uint64_t size = paddedRow(out.Width) * out.Height;
        EXPECT_LE(size, 0xFFFFFFFFull);
        EXPECT_EQ(out.SizeInBytes, size);
    }
    // The sizes above are the largest: one step up no longer fits.
    EXPECT_GT(paddedRow(37838) * 37838, 0xFFFFFFFFull);
    // 160532 * 26755 = 4295033660, so for the 2:1 image 53509x26754 is the last step that fits.
    EXPECT_GT(paddedRow(53510) * 26755, 0xFFFFFFFFull);
}

TEST_F(InfoTest, NullMissingAndUnreadableNamesLeaveInfoUntouched) {
    writeFile(path("not an image"), "garbage");
    const std::u16string missing = wide(path("missing.fake")), junk = wide(path("not an image"));
    for (const FltWChar *name : {static_cast<const FltWChar *>(nullptr), missing.c_str(), junk.c_str()}) {
        FakeCodecReset();
        const FltFileInfo before = canaryInfo();
        FltFileInfo after = before;
        EXPECT_EQ(info(name, after), FLT_ECW_ERROR);
        EXPECT_TRUE(sameBytes(before, after));
        // A failed open leaves no view, so neither the info call nor a close may follow.
        EXPECT_EQ(trace(), "O");
    }
    // A null name reaches the codec as the empty name.
    FakeCodecReset();
    FltFileInfo out = canaryInfo();
    EXPECT_EQ(info(nullptr, out), FLT_ECW_ERROR);
    EXPECT_STREQ(record().OpenName, "");
    EXPECT_EQ(record().OpenNameTerminated, 1u);
}

TEST_F(InfoTest, CodecFailures) {
    writeFile(path("image.fake"), fakeImage(8, 8));
    // A failing info call must still close the view, and a failing close makes the whole call fail
    // with Info unchanged, so the fields may be stored only once the close has succeeded.
    // fltEnumDimensions differs there: it succeeds even when the close fails.
    const struct {
        FakeOp op;
        const char *trace;
    } cases[] = {
        {FAKE_OPEN, "fill(0,260) O"},
        {FAKE_INFO, "fill(0,260) O I C"},
        {FAKE_CLOSE_VIEW, "fill(0,260) O I C"},
    };
    for (const auto &c : cases) {
        startRecording();
        // Has to follow startRecording, which resets the codec first.
        FakeCodecFailAt(c.op, 1);
        const FltFileInfo before = canaryInfo();
        FltFileInfo after = before;
        EXPECT_EQ(info(wide(path("image.fake")).c_str(), after), FLT_ECW_ERROR) << c.trace;
        EXPECT_TRUE(sameBytes(before, after)) << "op " << c.op;
        EXPECT_EQ(recorded(), c.trace);
        stopRecording();
        EXPECT_EQ(FakeCodecLiveViews(), 0u);
    }
}

// A name reaches the codec only in an exact 8-bit form. A character the code
// page lacks would come out as the default character or a look-alike and name
// another file (which exists beside it here); the Linux platform has no short
// names to fall back on, so such a name is refused before anything is opened,
// by info and enumDimensions alike.
TEST_F(InfoTest, NamesReachTheCodecOnlyExactly) {
    // The 8-bit files, and the UTF-8 files the wide names name.
    writeFile(path("caf\xE9.fake"), fakeImage(3, 2));
    writeFile(path("x?.fake"), fakeImage(5, 4));
    writeFile(path("x\x80.fake"), fakeImage(6, 4));
    writeFile(path("?\xF3" "d?.fake"), fakeImage(7, 4));
    writeFile(path("x\xD0\x96.fake"), fakeImage(8, 4));
    writeFile(path("\xC5\x81\xC3\xB3" "d\xC5\xBA.fake"), fakeImage(9, 4));
    writeFile(path("x\xEF\xBF\xBD.fake"), fakeImage(10, 4)); // U+FFFD, a substitute's name
    const std::u16string unpaired = wide(path("x")) + u"\xD800.fake";
    const struct {
        const char *locale;
        std::u16string name;
        const char *codecName; // nullptr: refused before opening
        uint32_t width;
    } cases[] = {
        {"de_DE.CP1252", wide(path("caf\xC3\xA9.fake")), "caf\xE9.fake", 3},
        {"de_DE.CP1252", wide(path("x\xE2\x82\xAC.fake")), "x\x80.fake", 6}, // euro sign
        {"de_DE.CP1252", wide(path("x\xD0\x96.fake")), nullptr, 0},          // Zhe, beside x?.fake
        {"de_DE.CP1252", wide(path("\xC5\x81\xC3\xB3" "d\xC5\xBA.fake")), nullptr, 0}, // Łódź
        {"de_DE.ISO-8859-1", wide(path("x\xE2\x82\xAC.fake")), nullptr, 0},
        {"de_DE.ISO-8859-1", wide(path("caf\xC3\xA9.fake")), "caf\xE9.fake", 3},
        {"C.UTF-8", wide(path("x\xD0\x96.fake")), "x\xD0\x96.fake", 8},
        {"C.UTF-8", wide(path("\xC5\x81\xC3\xB3" "d\xC5\xBA.fake")),
         "\xC5\x81\xC3\xB3" "d\xC5\xBA.fake", 9},
        {"C.UTF-8", unpaired, nullptr, 0},
        {"de_DE.CP1252", unpaired, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.locale << " " << (c.codecName ? c.codecName : "refused"));
        ScopedEnv cp("LC_ALL", c.locale);
        FakeCodecReset();
        const FltFileInfo before = canaryInfo();
        FltFileInfo out = before;
        EXPECT_EQ(info(c.name.c_str(), out), c.codecName ? FLT_SUCCESS : FLT_ECW_ERROR);
        if (c.codecName != nullptr) {
            EXPECT_EQ(record().OpenName, path(c.codecName));
            EXPECT_EQ(out.Width, c.width);
        } else {
            EXPECT_EQ(trace(), "");
            EXPECT_TRUE(sameBytes(before, out));
        }

        FakeCodecReset();
        uint32_t sizes[2] = {77, 88}, count = 99;
        FltEnumDimensionsParams params{c.name.c_str(), sizes, &count};
        EXPECT_EQ(filter_.enumDimensions(&params), c.codecName ? FLT_SUCCESS : FLT_ECW_ERROR);
        EXPECT_EQ(sizes[0], c.codecName ? c.width : 77u);
        EXPECT_EQ(count, c.codecName ? 1u : 99u);
        EXPECT_EQ(trace(), c.codecName ? "OIC" : "");
    }
}

// Wide names whose 8-bit form with its terminator takes `bytes` bytes.
std::u16string nameOfBytes(std::size_t bytes, bool multibyte) {
    std::u16string name = u"/";
    std::size_t used = 1;
    // used counts the bytes so far, and the extra 1 leaves room for the terminator. For 260 bytes
    // in multibyte form, "/" and 129 two-byte letters make 259. For 261, the last free byte is too
    // small for a pair and takes an 'a'.
    while (used + 1 < bytes) {
        if (multibyte && used + 2 < bytes) {
            name.push_back(u'\u00e9'); // two bytes in UTF-8
            used += 2;
        } else {
            name.push_back(u'a');
            used += 1;
        }
    }
    return name;
}

TEST_F(InfoTest, NamesTooLongForTheCodecAreRefusedBeforeOpening) {
    // The limit is on converted bytes with the terminator: the 261-byte multibyte name has just
    // 131 wide characters and is refused all the same. Every case expects the same error, so only
    // the count of open calls tells a refusal from a failed open.
    const struct {
        std::size_t bytes;
        bool multibyte;
        bool reachesCodec;
    } cases[] = {{260, false, true}, {260, true, true}, {261, false, false},
                 {261, true, false}, {600, true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << (c.multibyte ? " multibyte" : ""));
        const std::u16string name = nameOfBytes(c.bytes, c.multibyte);
        FakeCodecReset();
        const FltFileInfo before = canaryInfo();
        FltFileInfo after = before;
        EXPECT_EQ(info(name.c_str(), after), FLT_ECW_ERROR);
        EXPECT_TRUE(sameBytes(before, after));
        EXPECT_EQ(FakeCodecCalls(FAKE_OPEN), c.reachesCodec ? 1u : 0u);
        if (c.reachesCodec) {
            EXPECT_EQ(record().OpenNameTerminated, 1u);
            EXPECT_EQ(std::strlen(record().OpenName), c.bytes - 1);
        }

        FakeCodecReset();
        uint32_t sizes[2] = {7, 7}, count = 9;
        FltEnumDimensionsParams params{name.c_str(), sizes, &count};
        EXPECT_EQ(filter_.enumDimensions(&params), FLT_ECW_ERROR);
        EXPECT_EQ(FakeCodecCalls(FAKE_OPEN), c.reachesCodec ? 1u : 0u);
        EXPECT_EQ(count, 9u);
    }
}

TEST_F(InfoTest, EnumDimensions) {
    const std::string file = path("image.fake");
    writeFile(file, fakeImage(12, 5));
    const std::u16string name = wide(file), missing = wide(path("missing"));

    uint32_t sizes[2] = {0, 0}, count = 0;
    FltEnumDimensionsParams params{name.c_str(), sizes, &count};
    EXPECT_EQ(filter_.enumDimensions(&params), FLT_SUCCESS);
    EXPECT_EQ(sizes[0], 12u);
    EXPECT_EQ(sizes[1], 5u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(trace(), "OIC");

    // Without Sizes no file is opened, whatever the name.
    for (const FltWChar *n : {name.c_str(), missing.c_str(), static_cast<const FltWChar *>(nullptr)}) {
        startRecording();
        // Cleared on each pass; the 1 from the pass before would otherwise satisfy the check.
        count = 0;
        FltEnumDimensionsParams countOnly{n, nullptr, &count};
        EXPECT_EQ(filter_.enumDimensions(&countOnly), FLT_SUCCESS);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(recorded(), "") << "no name converted, no file opened";
        stopRecording();
    }

    // Failures store nothing; a failing close is not looked at.
    const struct {
        const FltWChar *name;
        // FAKE_OP_COUNT marks a case with no planned failure; the null and missing names fail by
        // themselves at the open.
        FakeOp fail;
        FltResult result;
        const char *trace;
    } cases[] = {
        {nullptr, FAKE_OP_COUNT, FLT_ECW_ERROR, "fill(0,260) O"},
        {missing.c_str(), FAKE_OP_COUNT, FLT_ECW_ERROR, "fill(0,260) O"},
        {name.c_str(), FAKE_OPEN, FLT_ECW_ERROR, "fill(0,260) O"},
        {name.c_str(), FAKE_INFO, FLT_ECW_ERROR, "fill(0,260) O I C"},
        {name.c_str(), FAKE_CLOSE_VIEW, FLT_SUCCESS, "fill(0,260) O I C"},
    };
    for (const auto &c : cases) {
        startRecording();
        if (c.fail != FAKE_OP_COUNT) FakeCodecFailAt(c.fail, 1);
        // Distinct from the file's 12x5 and the count of 1, so an untouched output can be told
        // from a stored one.
        uint32_t s[2] = {77, 88}, n = 99;
        FltEnumDimensionsParams p{c.name, s, &n};
        EXPECT_EQ(filter_.enumDimensions(&p), c.result) << c.trace;
        EXPECT_EQ(recorded(), c.trace);
        stopRecording();
        if (c.result == FLT_SUCCESS) {
            EXPECT_EQ(s[0], 12u);
            EXPECT_EQ(n, 1u);
        } else {
            EXPECT_EQ(s[0], 77u);
            EXPECT_EQ(s[1], 88u);
            EXPECT_EQ(n, 99u);
        }
    }
}

TEST_F(InfoTest, GetDimensionHandsTheSizeBack) {
    // The two bits of mask choose which output pointers are given, covering all four combinations.
    // With mask 1, width becomes 640 and height keeps its 2, since a null pointer is skipped.
    for (int mask = 0; mask < 4; ++mask) {
        uint32_t width = 1, height = 2;
        FltGetDimensionParams params{(mask & 1) ? &width : nullptr, (mask & 2) ? &height : nullptr, 0xDEAD,
                                     640, 0xFFFFFFFFu};
        EXPECT_EQ(filter_.getDimension(&params), FLT_SUCCESS);
        EXPECT_EQ(width, (mask & 1) ? 640u : 1u);
        EXPECT_EQ(height, (mask & 2) ? 0xFFFFFFFFu : 2u);
    }
    // Covers all four calls: the sizes come from the parameters, and the codec is not asked.
    EXPECT_EQ(trace(), "");
}

} // namespace
} // namespace filter_test
