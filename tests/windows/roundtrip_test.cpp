// The Windows DLLs end to end, as the host drives them: save a kernel bitmap
// through the module and the real codec, ask for its information, load it at
// full and at reduced size; and destination names outside the 8-bit code page.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ecw_codec.h"
#include "host_kernel.h"
#include "test_support.h"
#include "win_support.h"

using namespace wintest;

namespace {

// What a load delivered: the lines as the callback received them.
struct Received {
    uint32_t width = 0;
    std::vector<std::vector<uint8_t>> lines;
    std::vector<uint32_t> flags;
};

FltResult FLT_API keepLine(FltFileInfo *info, FltBitmap *, uint8_t *line, uint32_t flags,
                           int32_t row, int32_t, void *user) {
    auto *got = static_cast<Received *>(user);
    if (row != static_cast<int32_t>(got->lines.size())) return -1000 - row;
    got->lines.emplace_back(line, line + 3 * std::min(got->width, info->Width));
    got->flags.push_back(flags);
    return FLT_SUCCESS;
}

FltResult saveBitmap(const Module &m, const std::wstring &file, FltBitmap *bitmap,
                     int32_t quality) {
    FltSaveParams p{};
    p.FileName = file.c_str();
    p.Bitmap = bitmap;
    p.BitsPerPixel = 24;
    p.QualityFactor = quality;
    return m.save(&p);
}

FltResult infoOf(const Module &m, const std::wstring &file, FltFileInfo &info, uint32_t reqW = 0,
                 uint32_t reqH = 0) {
    FltInfoParams p{};
    p.FileName = file.c_str();
    p.Info = &info;
    p.RequestedWidth = reqW;
    p.RequestedHeight = reqH;
    return m.info(&p);
}

// Loads `file` at the size in `info` into a bitmap of that size.
FltResult loadFile(const Module &m, const std::wstring &file, FltFileInfo &info, Received &got) {
    FltBitmap target{};
    if (!HostBitmapAlloc(&target, info.Width, info.Height, 24)) return -2000;
    got = Received{};
    got.width = info.Width;
    FltLoadParams p = testsupport::loadParams(file.c_str(), &target, keepLine, &got, &info);
    FltResult r = m.load(&p);
    HostBitmapFree(&target);
    return r;
}

// Lines the codec itself gives for `ansi` at outW x outH, the whole image in
// view: what a load at that size must hand over.
bool codecLines(const std::string &ansi, uint32_t outW, uint32_t outH,
                std::vector<std::vector<uint8_t>> &lines) {
    NCSFileView *view = nullptr;
    if (NCScbmOpenFileView(ansi.c_str(), &view, nullptr) != NCS_SUCCESS) return false;
    NCSFileViewFileInfo *fi = nullptr;
    bool ok = NCScbmGetViewFileInfo(view, &fi) == NCS_SUCCESS;
    std::vector<uint32_t> bands;
    for (uint32_t b = 0; ok && b < fi->Bands; ++b) bands.push_back(b);
    ok = ok && NCScbmSetFileView(view, fi->Bands, bands.data(), 0, 0, fi->Width - 1,
                                 fi->Height - 1, outW, outH) == NCS_SUCCESS;
    lines.assign(outH, std::vector<uint8_t>(3 * outW));
    for (uint32_t y = 0; ok && y < outH; ++y)
        ok = NCScbmReadViewLineBGR(view, lines[y].data()) == NCS_SUCCESS;
    NCScbmCloseFileViewEx(view, 1);
    return ok;
}

// Does the codec open this 8-bit name?
bool codecOpens(const std::string &ansi) {
    NCSFileView *view = nullptr;
    if (NCScbmOpenFileView(ansi.c_str(), &view, nullptr) != NCS_SUCCESS) return false;
    NCScbmCloseFileViewEx(view, 1);
    return true;
}

// How the module may reach the file a wide name names: by its exact 8-bit
// name, by its short name when the volume has one the code page holds, or
// not at all. Never by a look-alike.
enum class Reach { Exact, Short, None };

Reach reachOf(const std::wstring &path) {
    bool exact = false;
    ansiName(path, &exact);
    if (exact) return Reach::Exact;
    wchar_t shortName[260] = {};
    const DWORD n = GetShortPathNameW(path.c_str(), shortName, 260);
    if (n == 0 || n >= 260) return Reach::None;
    ansiName(shortName, &exact);
    return exact ? Reach::Short : Reach::None;
}

const char *nameOf(Reach r) { return r == Reach::Exact ? "exact" : r == Reach::Short ? "short" : "none"; }

double psnr(const TestBitmap &src, const Received &got) {
    double sum = 0;
    size_t n = 0;
    for (uint32_t y = 0; y < got.lines.size(); ++y)
        for (uint32_t x = 0; x < got.width; ++x)
            for (int c = 0; c < 3; ++c) {
                double d = double(got.lines[y][3 * x + static_cast<uint32_t>(c)]) -
                           double(src.pixel(x, y, c));
                sum += d * d;
                ++n;
            }
    double mse = sum / double(n);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace

class RoundTrip : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(module.handle(), nullptr) << "ecwfilter.dll: " << GetLastError();
        liveBefore = HostLiveBlocks();
    }
    void TearDown() override {
        EXPECT_EQ(HostLiveBlocks(), liveBefore) << "the module left tracked blocks behind";
        // Neither the compressed temporary file nor a file that reserved its
        // name may outlive a save.
        for (const std::wstring &left : temp.dir().entries())
            ADD_FAILURE() << "left in the temporary folder: " << narrow(left);
    }
    static std::string narrow(const std::wstring &w) {
        char buffer[1024] = {};
        WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, buffer, sizeof buffer - 1, nullptr, nullptr);
        return buffer;
    }
    Module module;
    ScratchDir dir;
    TempFolderOverride temp;
    uint32_t liveBefore = 0;
};

// Lossless (ratio 1) at full size gives the bitmap back exactly, with the
// information and line flags the host relies on.
TEST_F(RoundTrip, LosslessAtFullSize) {
    TestBitmap src(257, 131);
    const std::wstring file = dir.file(L"full.ecw");
    ASSERT_EQ(saveBitmap(module, file, &src.bitmap, 1), FLT_SUCCESS);

    FltFileInfo info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(infoOf(module, file, info), FLT_SUCCESS);
    EXPECT_EQ(info.StructSize, FLT_FILE_INFO_SIZE);
    EXPECT_EQ(info.Format, FLT_FORMAT_ECW);
    EXPECT_EQ(info.Width, 257u);
    EXPECT_EQ(info.Height, 131u);
    EXPECT_EQ(info.BitsPerPixel, 24u);
    EXPECT_EQ(info.SizeInBytes, 772u * 131u); // 771 bytes per row, padded to 772
    EXPECT_EQ(std::wstring(info.FormatName), L"ECW V2.0 wavelet");
    EXPECT_EQ(info.HostReserved2[0], 0xEE);

    Received got;
    ASSERT_EQ(loadFile(module, file, info, got), FLT_SUCCESS);
    ASSERT_EQ(got.lines.size(), 131u);
    EXPECT_EQ(got.flags.front(), 7u);
    EXPECT_EQ(got.flags[1], 3u);
    EXPECT_EQ(got.flags.back(), 11u);
    size_t wrong = 0;
    for (uint32_t y = 0; y < 131; ++y)
        for (uint32_t x = 0; x < 257; ++x)
            for (int c = 0; c < 3; ++c)
                wrong += got.lines[y][3 * x + static_cast<uint32_t>(c)] != src.pixel(x, y, c);
    EXPECT_EQ(wrong, 0u);
}

// A lossy save still resembles the bitmap; a reduced load hands over exactly
// what the codec's own reduced view gives, covering the whole image.
TEST_F(RoundTrip, LossyAtFullAndReducedSize) {
    TestBitmap src(300, 200);
    const std::wstring file = dir.file(L"lossy.ecw");
    ASSERT_EQ(saveBitmap(module, file, &src.bitmap, 10), FLT_SUCCESS);

    FltFileInfo info{};
    ASSERT_EQ(infoOf(module, file, info), FLT_SUCCESS);
    Received full;
    ASSERT_EQ(loadFile(module, file, info, full), FLT_SUCCESS);
    ASSERT_EQ(full.lines.size(), 200u);
    EXPECT_GT(psnr(src, full), 25.0);

    struct Size {
        uint32_t reqW, reqH, w, h;
    };
    for (Size s : {Size{150, 100, 150, 100}, Size{75, 50, 75, 50}, Size{1000, 60, 300, 60}}) {
        SCOPED_TRACE(testing::Message() << s.reqW << " x " << s.reqH);
        FltFileInfo reduced{};
        ASSERT_EQ(infoOf(module, file, reduced, s.reqW, s.reqH), FLT_SUCCESS);
        EXPECT_EQ(reduced.Width, s.w);
        EXPECT_EQ(reduced.Height, s.h);
        Received got;
        ASSERT_EQ(loadFile(module, file, reduced, got), FLT_SUCCESS);
        std::vector<std::vector<uint8_t>> want;
        ASSERT_TRUE(codecLines(ansiName(file, nullptr), s.w, s.h, want));
        ASSERT_EQ(got.lines.size(), want.size());
        for (size_t y = 0; y < want.size(); ++y) ASSERT_EQ(got.lines[y], want[y]) << "line " << y;
        // The whole picture, reduced, not a cut-out: the blue channel is a
        // left-to-right ramp, so the middle column of the output must be
        // mid-grey (a cut-out of the left part would be darker) and the
        // last one nearly white.
        const std::vector<uint8_t> &mid = got.lines[s.h / 2];
        EXPECT_LT(mid[0], 30);
        EXPECT_NEAR(mid[3 * (s.w / 2)], 128, 20);
        EXPECT_GT(mid[3 * (s.w - 1)], 225);
    }
}

// Destinations named outside the 8-bit code page are written correctly
// (only the temporary file's name passes through the code page); a load or
// an information call on such a name opens the file by its exact 8-bit name
// or its short name, and fails when it has neither.
TEST_F(RoundTrip, DestinationNamesOutsideTheCodePage) {
    TestBitmap src(140, 128);
    const std::wstring reference = dir.file(L"reference.ecw");
    ASSERT_EQ(saveBitmap(module, reference, &src.bitmap, 8), FLT_SUCCESS);
    std::vector<uint8_t> want;
    ASSERT_TRUE(readFile(reference, want));
    ASSERT_FALSE(want.empty());

    const std::wstring cyrillicDir = dir.file(L"\u041a\u0430\u0440\u0442\u044b");  // Карты
    ASSERT_TRUE(CreateDirectoryW(cyrillicDir.c_str(), nullptr));
    struct Case {
        const char *what;
        std::wstring path;
    };
    const Case cases[] = {
        {"Latin-1", dir.file(L"caf\u00e9 \u00fcber.ecw")},
        {"Cyrillic", dir.file(L"\u041a\u0430\u0440\u0442\u0430.ecw")},  // Карта
        {"CJK", dir.file(L"\u5730\u56f3.ecw")},                          // 地図
        {"CJK with a 0x5C trail byte in code page 932", dir.file(L"\u8868.ecw")}, // 表
        {"Cyrillic folder, CJK and Greek name",
         cyrillicDir + L"\\\u5730\u56f3 \u03c7\u03ac\u03c1\u03c4\u03b7\u03c2.ecw"},
    };
    // The run under another code page (see CMakeLists.txt) says which one
    // it set up, so that a locale that did not take cannot pass unnoticed.
    if (const char *expectAcp = std::getenv("ECW_EXPECT_ACP")) {
        ASSERT_EQ(GetACP(), static_cast<UINT>(std::atoi(expectAcp)));
    }
    size_t inCodePage = 0, outside = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(saveBitmap(module, c.path, &src.bitmap, 8), FLT_SUCCESS);
        std::vector<uint8_t> written;
        ASSERT_TRUE(readFile(c.path, written)) << "nothing at the wide destination";
        EXPECT_EQ(written, want) << "the file differs from the same save under an ASCII name";

        const Reach reach = reachOf(c.path);
        SCOPED_TRACE(nameOf(reach));
        ++(reach == Reach::Exact ? inCodePage : outside);
        if (reach == Reach::Exact) {
            EXPECT_TRUE(codecOpens(ansiName(c.path, nullptr))) << "a name in the code page must open";
        }
        const bool opens = reach != Reach::None;
        FltFileInfo info{};
        EXPECT_EQ(infoOf(module, c.path, info), opens ? FLT_SUCCESS : FLT_ECW_ERROR);
        EXPECT_EQ(info.Height, opens ? 128u : 0u);
        FltFileInfo loadInfo{};
        loadInfo.Width = 140;
        loadInfo.Height = 128;
        Received got;
        EXPECT_EQ(loadFile(module, c.path, loadInfo, got), opens ? FLT_SUCCESS : FLT_ECW_ERROR);
        EXPECT_EQ(got.lines.size(), opens ? 128u : 0u);
    }
    // Both kinds of name were seen: some the code page holds, some it cannot.
    EXPECT_GT(inCodePage, 0u) << "code page " << GetACP();
    EXPECT_GT(outside, 0u) << "code page " << GetACP();
}

// A name with characters the code page lacks, beside the file its best-fit
// conversion names (Łódź.ecw and Lódz.ecw): information, dimensions and load
// reach the named file (through its short name) or fail; never the other.
TEST_F(RoundTrip, NamesNeverOpenALookAlike) {
    const struct {
        const wchar_t *name, *lookAlike;
    } cases[] = {
        {L"\u0141\u00f3d\u017a.ecw", L"L\u00f3dz.ecw"}, // Łódź, Lódz
        {L"\u03a9mega.ecw", L"Omega.ecw"},               // Ωmega
        {L"caf\u00e9 \u00e9.ecw", L"cafe e.ecw"},       // best fit under 1251
        {L"\u0100b.ecw", L"Ab.ecw"},                     // Āb
        {L"\u041f\u0440\u0438\u0432\u0435\u0442.ecw", L"Privet.ecw"}, // Привет
    };
    if (const char *expectAcp = std::getenv("ECW_EXPECT_ACP")) {
        ASSERT_EQ(GetACP(), static_cast<UINT>(std::atoi(expectAcp)));
    }
    TestBitmap named(128, 160), other(128, 130);
    size_t notExact = 0;
    for (const auto &c : cases) {
        const std::wstring file = dir.file(c.name), lookAlike = dir.file(c.lookAlike);
        ASSERT_EQ(saveBitmap(module, file, &named.bitmap, 8), FLT_SUCCESS);
        ASSERT_EQ(saveBitmap(module, lookAlike, &other.bitmap, 8), FLT_SUCCESS);
        const Reach reach = reachOf(file);
        SCOPED_TRACE(testing::Message() << utf8(c.name) << " (" << nameOf(reach) << ")");
        const bool opens = reach != Reach::None;
        notExact += reach != Reach::Exact;

        FltFileInfo info{};
        EXPECT_EQ(infoOf(module, file, info), opens ? FLT_SUCCESS : FLT_ECW_ERROR);
        EXPECT_EQ(info.Height, opens ? 160u : 0u);

        uint32_t sizes[2] = {0, 0}, count = 0;
        FltEnumDimensionsParams ep{};
        ep.FileName = file.c_str();
        ep.Sizes = sizes;
        ep.Count = &count;
        EXPECT_EQ(module.enumDimensions(&ep), opens ? FLT_SUCCESS : FLT_ECW_ERROR);
        EXPECT_EQ(sizes[1], opens ? 160u : 0u);

        FltFileInfo loadInfo{};
        loadInfo.Width = 128;
        loadInfo.Height = 200;
        Received got;
        EXPECT_EQ(loadFile(module, file, loadInfo, got), opens ? FLT_SUCCESS : FLT_ECW_ERROR);
        EXPECT_EQ(got.lines.size(), opens ? 160u : 0u);
    }
    EXPECT_GT(notExact, 0u) << "no name outside code page " << GetACP();
}

// A temporary folder whose name the code page lacks: the codec's temporary
// file goes by the folder's short name (or into the destination's folder),
// the save writes the same file as with an ASCII folder, and nothing stays.
TEST_F(RoundTrip, TemporaryFolderOutsideTheCodePage) {
    TestBitmap src(128, 140);
    const std::wstring reference = dir.file(L"reference.ecw");
    ASSERT_EQ(saveBitmap(module, reference, &src.bitmap, 8), FLT_SUCCESS);
    std::vector<uint8_t> want;
    ASSERT_TRUE(readFile(reference, want));
    const wchar_t *folders[] = {
        L"\u0418\u0432\u0430\u043d",          // Иван
        L"Jos\u00e9",                            // José
        L"\u5730\u56f3 \u0141\u00f3d\u017a", // 地図 Łódź
    };
    for (const wchar_t *name : folders) {
        SCOPED_TRACE(utf8(name));
        const std::wstring folder = temp.dir().file(name);
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        SetEnvironmentVariableW(L"TMP", folder.c_str());
        SetEnvironmentVariableW(L"TEMP", folder.c_str());
        const std::wstring out = dir.file(L"out.ecw");
        EXPECT_EQ(saveBitmap(module, out, &src.bitmap, 8), FLT_SUCCESS);
        std::vector<uint8_t> got;
        EXPECT_TRUE(readFile(out, got));
        EXPECT_EQ(got, want);
        DeleteFileW(out.c_str());
        EXPECT_TRUE(folderEntries(folder).empty()) << "left in the temporary folder";
        SetEnvironmentVariableW(L"TMP", temp.dir().path().c_str());
        SetEnvironmentVariableW(L"TEMP", temp.dir().path().c_str());
        RemoveDirectoryW(folder.c_str());
    }
    EXPECT_EQ(dir.entries().size(), 1u) << "only the reference beside the outputs";
}

// A destination in a folder that does not exist: the compression succeeds,
// the copy fails, and the temporary file is gone (checked in TearDown).
TEST_F(RoundTrip, SaveIntoMissingFolderFailsTheCopy) {
    TestBitmap src(128, 128);
    const std::wstring file = dir.file(L"\u043d\u0435\u0442\\out.ecw"); // нет\out.ecw
    EXPECT_EQ(saveBitmap(module, file, &src.bitmap, 8), FLT_COPY_FAILED);
    EXPECT_FALSE(fileExists(file));
    EXPECT_TRUE(dir.entries().empty());
}

// Saves running at the same time each get a temporary name of their own:
// every destination holds exactly the file a lone save writes.
TEST_F(RoundTrip, ConcurrentSavesKeepTheirTemporaryFilesApart) {
    TestBitmap src(192, 160);
    const std::wstring reference = dir.file(L"reference.ecw");
    ASSERT_EQ(saveBitmap(module, reference, &src.bitmap, 12), FLT_SUCCESS);
    std::vector<uint8_t> want;
    ASSERT_TRUE(readFile(reference, want));

    constexpr int kThreads = 6, kSavesEach = 3;
    std::vector<FltResult> results(kThreads * kSavesEach, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSavesEach; ++i) {
                const std::wstring file =
                    dir.file(L"out" + std::to_wstring(t) + L"_" + std::to_wstring(i) + L".ecw");
                results[static_cast<size_t>(t * kSavesEach + i)] =
                    saveBitmap(module, file, &src.bitmap, 12);
            }
        });
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kSavesEach; ++i) {
            SCOPED_TRACE(testing::Message() << "thread " << t << " save " << i);
            EXPECT_EQ(results[static_cast<size_t>(t * kSavesEach + i)], FLT_SUCCESS);
            std::vector<uint8_t> got;
            ASSERT_TRUE(readFile(
                dir.file(L"out" + std::to_wstring(t) + L"_" + std::to_wstring(i) + L".ecw"), got));
            EXPECT_EQ(got, want);
        }
}

// The 8-bit name must fit the codec's 260 bytes with its terminator. With
// the system's own WideCharToMultiByte a name one character too long is
// refused, never cut short: cut to 259 characters it would name the file
// next to it, which exists.
TEST_F(RoundTrip, NameOneCharacterTooLongIsNotCutShort) {
    TestBitmap src(128, 131);
    const std::wstring reference = dir.file(L"reference.ecw");
    ASSERT_EQ(saveBitmap(module, reference, &src.bitmap, 8), FLT_SUCCESS);
    std::wstring longest = dir.path() + L"\\";
    longest += std::wstring(259 - longest.size() - 4, L'n') + L".ecw";
    ASSERT_EQ(longest.size(), 259u);
    ASSERT_TRUE(CopyFileW(reference.c_str(), longest.c_str(), TRUE)) << GetLastError();
    const std::wstring tooLong = longest + L"x";

    FltFileInfo info{};
    EXPECT_EQ(infoOf(module, longest, info), FLT_SUCCESS);
    EXPECT_EQ(info.Height, 131u);
    FltFileInfo untouched{};
    EXPECT_EQ(infoOf(module, tooLong, untouched), FLT_ECW_ERROR);
    EXPECT_EQ(untouched.Height, 0u);

    uint32_t sizes[2] = {0, 0}, count = 0;
    FltEnumDimensionsParams ep{};
    ep.FileName = tooLong.c_str();
    ep.Sizes = sizes;
    ep.Count = &count;
    EXPECT_EQ(module.enumDimensions(&ep), FLT_ECW_ERROR);
    EXPECT_EQ(count, 0u);

    info.Width = 128;
    Received got;
    EXPECT_EQ(loadFile(module, tooLong, info, got), FLT_ECW_ERROR);
    EXPECT_TRUE(got.lines.empty());
    EXPECT_EQ(loadFile(module, longest, info, got), FLT_SUCCESS);
    EXPECT_EQ(got.lines.size(), 131u);
}
