// Hostile files: real codec files whose header or index was patched to claim
// enormous or impossible sizes, with every checksum recomputed so that the
// reader's sanity checks are what refuses them. Each is read directly through
// the codec (open, then views of 1 x 1 and full size, every line) and through
// the filter (fltInfo, fltLoad at 1 x 1 and full size) inside a child process
// whose address space is capped: the claims would need gigabytes to
// terabytes, the cap is a few hundred megabytes, and every call must end in
// an error code with every block, view and file released.
#include "budget.h"
#include "ecw_bytes.h"
#include "filter_host.h"
#include "largest_request.h"
#include "test_support.h"

#include <functional>
#include <sstream>

namespace {

using namespace ecwbytes;
using budget::openDescriptors;
using filter_test::wide;

// The cap above the test's own mapping: room for decoding the small real
// files, far below any claim made here.
constexpr uint64_t kBudget = 256u << 20;
// Largest single request the codec may make for any of these files: far
// above what the small real files need, far below one row of the claims.
constexpr size_t kLargestRequest = 16u << 20;

enum class Refused { AtOpen, AtRead };

struct Case {
    const char *name;
    bool twoGroups;                 // patch the 512 x 512 file (two index groups)
    Refused refused;
    const char *reason;  // words of the codec's reason
    std::function<void(Bytes &)> patch;
    bool fixCrc = true;
};

FltResult FLT_API acceptLine(FltFileInfo *, FltBitmap *, uint8_t *, uint32_t, int32_t, int32_t, void *) {
    return FLT_SUCCESS;
}

class HostileFileTest : public filter_test::FilterTest {
protected:
    HostileFileTest() : FilterTest(ECW_FILTER_PATH) {}

    void SetUp() override {
        FilterTest::SetUp();
        ASSERT_TRUE(writeImage(path("small.ecw"), 80, 60, NCS_FORMAT_RGB, 3, 10));
        // Ratio 4 keeps data in the blocks of the second index group (the
        // finest level of the last component), which the offset patches
        // below need to be seen.
        ASSERT_TRUE(writeImage(path("large.ecw"), 512, 512, NCS_FORMAT_RGB, 3, 4));
        small_ = readBytes(path("small.ecw"));
        large_ = readBytes(path("large.ecw"));
        ASSERT_GT(get64(large_, kBlockCount), kGroupEntries) << "the index must have a second group";
        uint64_t secondGroupBytes = 0;
        for (uint64_t i = 0; i < kGroupEntries && kGroupEntries + i < get64(large_, kBlockCount); ++i)
            secondGroupBytes += get32(large_, groupAt(large_, 1) + 8 + 12 * i);
        ASSERT_GT(secondGroupBytes, 0u) << "the second group must hold data";
    }

    // Codec, then filter, on the file at `file`; returns the failed checks.
    // The codec's part must make no request above kLargestRequest, and its
    // first refusal must give a reason holding `reason`.
    std::string readEverywhere(const std::string &file, Refused refused, const std::string &reason,
                               bool checkRequests = true) {
        std::ostringstream fail;
        const int fds = openDescriptors();
        largest_request::reset();
        NCSFileView *view = nullptr;
        const NCSError opened = NCScbmOpenFileView(file.c_str(), &view, nullptr);
        std::string firstReason = opened == NCS_SUCCESS ? "" : ecwCodecLastFailure();
        if (refused == Refused::AtOpen) {
            if (opened == NCS_SUCCESS) fail << "codec opened it; ";
        } else if (opened != NCS_SUCCESS) {
            fail << "codec refused it at open, expected at read; ";
        }
        if (opened == NCS_SUCCESS) {
            NCSFileViewFileInfo *info = nullptr;
            NCScbmGetViewFileInfo(view, &info);
            std::vector<uint32_t> bands(info->Bands);
            for (uint32_t b = 0; b < info->Bands; ++b) bands[b] = b;
            bool complete = true;
            for (const uint32_t side : {1u, 0u}) { // 1 x 1, then full size
                const uint32_t w = side != 0 ? 1 : info->Width, h = side != 0 ? 1 : info->Height;
                if (NCScbmSetFileView(view, uint32_t(bands.size()), bands.data(), 0, 0, info->Width - 1,
                                      info->Height - 1, w, h) != NCS_SUCCESS) {
                    if (complete) firstReason = ecwCodecLastFailure();
                    complete = false;
                    continue;
                }
                std::vector<uint8_t> line(size_t(w) * 3);
                for (uint32_t y = 0; y < h && complete; ++y) {
                    complete = NCScbmReadViewLineBGR(view, line.data()) == NCS_SUCCESS;
                    if (!complete) firstReason = ecwCodecLastFailure();
                }
            }
            if (complete) fail << "codec read every line; ";
            NCScbmCloseFileViewEx(view, 1);
        }
        if (firstReason.find(reason) == std::string::npos)
            fail << "the codec's reason is \"" << firstReason << "\", expected \"" << reason << "\"; ";
        if (checkRequests && largest_request::get() > kLargestRequest)
            fail << "the codec asked for " << largest_request::get() << " bytes at once; ";

        const std::u16string name = wide(file);
        FltFileInfo info{};
        FltInfoParams infoParams{};
        infoParams.FileName = name.c_str();
        infoParams.Info = &info;
        const FltResult infoResult = filter_.info(&infoParams);
        if (refused == Refused::AtOpen && infoResult != FLT_ECW_ERROR) fail << "fltInfo gave " << infoResult << "; ";
        if (refused == Refused::AtRead && infoResult != FLT_SUCCESS) fail << "fltInfo gave " << infoResult << "; ";
        for (const uint32_t side : {1u, 0u}) {
            FltFileInfo request = info;
            request.Width = side != 0 ? 1 : (infoResult == FLT_SUCCESS ? info.Width : 64);
            request.Height = side != 0 ? 1 : (infoResult == FLT_SUCCESS ? info.Height : 64);
            FltBitmap bitmap;
            HostBitmapGenerated(&bitmap, request.Width, request.Height, 24, nullptr, nullptr);
            FltLoadParams load = testsupport::loadParams(name.c_str(), &bitmap, acceptLine, nullptr, &request);
            const FltResult loaded = filter_.load(&load);
            if (side == 0 && loaded != FLT_ECW_ERROR) fail << "full-size fltLoad gave " << loaded << "; ";
            if (HostLiveBlocks() != 0) fail << "live blocks after fltLoad: " << liveReport() << "; ";
        }
        if (openDescriptors() != fds) fail << "a file was left open; ";
        return fail.str();
    }

    Bytes small_, large_;
};

uint64_t fileSizeOf(const Bytes &b) { return b.size(); }

TEST_F(HostileFileTest, PatchedHeadersAndIndexesAreRefused) {
    const Case cases[] = {
        {"2^31 x 2^31", false, Refused::AtOpen, "header: width 2,147,483,648 (1 to 16,777,216)", [](Bytes &b) { put(b, kWidth, 1u << 31, 4); put(b, kHeight, 1u << 31, 4); }},
        {"2^24 x 2^24 with the real block count", false, Refused::AtOpen, "header: block count ",
         [](Bytes &b) { put(b, kWidth, 1u << 24, 4); put(b, kHeight, 1u << 24, 4); }},
        {"width 0", false, Refused::AtOpen, "header: width 0 ", [](Bytes &b) { put(b, kWidth, 0, 4); }},
        {"height 0", false, Refused::AtOpen, "header: height 0 ", [](Bytes &b) { put(b, kHeight, 0, 4); }},
        {"0 bands", false, Refused::AtOpen, "header: 0 bands", [](Bytes &b) { put(b, kBands, 0, 2); }},
        {"65535 bands", false, Refused::AtOpen, "header: 65535 bands", [](Bytes &b) { put(b, kBands, 65535, 2); }},
        {"255 levels", false, Refused::AtOpen, "header: 255 levels", [](Bytes &b) { put(b, kLevels, 255, 1); }},
        {"header size past the end", false, Refused::AtOpen, "header: header size 4,294,967,280 bytes", [](Bytes &b) { put(b, kHeaderSize, 0xFFFFFFF0u, 4); }, false},
        {"index offset past the end", false, Refused::AtOpen, "header: index offset ",
         [](Bytes &b) { put(b, kIndexOffset, fileSizeOf(b) + 4096, 8); }},
        {"index size 2^40", false, Refused::AtOpen, "header: index size 1,099,511,627,776 bytes", [](Bytes &b) { put(b, kIndexSize, 1ull << 40, 8); }},
        {"data offset past the end", false, Refused::AtOpen, "header: data offset ",
         [](Bytes &b) { put(b, kDataOffset, fileSizeOf(b) + 1, 8); }},
        {"data size wraps", false, Refused::AtOpen, "header: data size 18,446,744,073,709,551,615", [](Bytes &b) { put(b, kDataSize, ~0ull, 8); }},
        {"file size twice the file", false, Refused::AtOpen, ", the header says ",
         [](Bytes &b) { put(b, kFileSize, 2 * fileSizeOf(b), 8); }},
        {"truncated by one byte", false, Refused::AtOpen, ", the header says ", [](Bytes &b) { b.pop_back(); }},
        {"group offset past the data", true, Refused::AtRead, "index group 0: its blocks start at 4,611,686,018,427,387,904",
         [](Bytes &b) { put(b, groupAt(b, 0), 1ull << 62, 8); fixGroupCrc(b, 0); }},
        {"block length 2^32 - 1", true, Refused::AtRead, "index: coded size 4,294,967,295 bytes",
         [](Bytes &b) { put(b, groupAt(b, 0) + 8, 0xFFFFFFFFu, 4); fixGroupCrc(b, 0); }},
        {"second group's offset loops back to the first group's data", true, Refused::AtRead, "(component 2, LH): checksum mismatch",
         [](Bytes &b) { put(b, groupAt(b, 1), get64(b, groupAt(b, 0)), 8); fixGroupCrc(b, 1); }},
        {"last group's offset at the very end of the data", true, Refused::AtRead, "pass the data's end",
         [](Bytes &b) {
             const uint64_t last = (get64(b, kBlockCount) - 1) / kGroupEntries;
             put(b, groupAt(b, last), get64(b, kDataSize), 8);
             fixGroupCrc(b, last);
         }},
        {"quantiser index 30000", true, Refused::AtRead, "index: quantiser index 30000 (-256 to 256)",
         [](Bytes &b) { put(b, groupAt(b, 0) + 16, 30000, 2); fixGroupCrc(b, 0); }},
    };
    if (!budget::kBudgetApplies) std::printf("note: %s\n", budget::kNoBudgetReason);
    for (const Case &c : cases) {
        Bytes b = c.twoGroups ? large_ : small_;
        c.patch(b);
        if (c.fixCrc) fixHeaderCrc(b);
        const std::string file = path("hostile.ecw");
        ASSERT_TRUE(writeBytes(file, b));
        EXPECT_EQ(budget::run(kBudget, [&] { return readEverywhere(file, c.refused, c.reason); }), "") << c.name;
    }
}

// Headers that are consistent in every derived size (block count, index
// size, offsets, file size) for an enormous image, over a sparse file whose
// index reads as zeros: nothing in the header gives them away, so the
// codec's views must fail cleanly where the memory runs out or the index is
// read, never take the process down.
TEST_F(HostileFileTest, ConsistentClaimsOfEnormousImagesFailWithinTheBudget) {
    if (!budget::kBudgetApplies) GTEST_SKIP() << budget::kNoBudgetReason;
    const struct {
        const char *name;
        uint32_t width, height;
        const char *reason;
    } claims[] = {{"2^24 x 2^24", 1u << 24, 1u << 24, "set view: the view needs 16,777,216,083 bytes"},
                  {"2^24 x 1", 1u << 24, 1, "set view: the view needs 1,677,721,683 bytes"},
                  {"1 x 2^24", 1, 1u << 24, "(component 0, LL): index group 0: checksum mismatch"}};
    for (const auto &c : claims) {
        uint64_t size = 0;
        const std::string file = path("claim.ecw");
        ASSERT_TRUE(writeBytes(file, consistentHeader(small_, c.width, c.height, &size)));
        if (truncate(file.c_str(), static_cast<off_t>(size)) != 0)
            GTEST_SKIP() << "this file system cannot hold a sparse file of " << size << " bytes";
        // A 1-line view of the 2^24-row file weighs all its rows: requests
        // grow with the height there, within the budget.
        EXPECT_EQ(budget::run(kBudget, [&] { return readEverywhere(file, Refused::AtRead, c.reason, false); }), "") << c.name;
        std::remove(file.c_str());
    }
}

// A file of a few kilobytes that describes an image 2^24 samples wide with no
// decomposition level: a view at any size would need gigabytes of decoder
// rows, and is refused before any of it is allocated (found by these tests:
// a 1 x 1 view of the 2^24 x 64 file took 12.9 GB). Runs in every build,
// since nothing is allocated; capped where a cap applies.
TEST_F(HostileFileTest, ViewsPastTheWorkingMemoryLimitAreRefusedBeforeAllocating) {
    ASSERT_EQ(small_[kLevels], 0) << "the small file has no decomposition level";
    const struct {
        uint32_t width, height, outWidth, outHeight;
    } views[] = {{1u << 24, 64, 1, 1}, {1u << 24, 64, 1u << 24, 64}, {1u << 24, 1, 1u << 24, 1}};
    for (const auto &c : views) {
        uint64_t size = 0;
        const std::string file = path("wide.ecw");
        ASSERT_TRUE(writeBytes(file, consistentHeader(small_, c.width, c.height, &size)));
        ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(size)), 0);
        ASSERT_LT(size, 1u << 20);
        const std::string failed = budget::run(kBudget, [&]() -> std::string {
            largest_request::reset();
            NCSFileView *view = nullptr;
            if (NCScbmOpenFileView(file.c_str(), &view, nullptr) != NCS_SUCCESS) return "the header is refused";
            const uint32_t bands[3] = {0, 1, 2};
            const NCSError set = NCScbmSetFileView(view, 3, bands, 0, 0, c.width - 1, c.height - 1, c.outWidth,
                                                   c.outHeight);
            const std::string reason = ecwCodecLastFailure();
            NCScbmCloseFileViewEx(view, 1);
            if (set == NCS_SUCCESS) return "the view was set";
            if (reason.find("set view: the view needs ") == std::string::npos ||
                reason.find(" bytes of working memory (at most 1,073,741,824)") == std::string::npos)
                return "the reason is \"" + reason + "\"";
            if (largest_request::get() > kLargestRequest)
                return "the codec asked for " + std::to_string(largest_request::get()) + " bytes at once";
            return readEverywhere(file, Refused::AtRead, "set view: the view needs ", false);
        });
        EXPECT_EQ(failed, "") << c.width << " x " << c.height << " at " << c.outWidth << " x " << c.outHeight;
    }
}

} // namespace
