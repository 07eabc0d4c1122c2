// The module and kernel DLLs as the host toolkit meets them: names and
// ordinals in the export tables, and the __stdcall convention of every call
// that crosses the boundary, measured on the stack.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <type_traits>
#include <vector>

#include "host_kernel.h"
#include "test_support.h"
#include "win_support.h"

using namespace wintest;

// flt_host.h checks every field offset the host relies on in 32-bit builds;
// make sure that block is compiled here, and pin the record sizes too.
static_assert(UINTPTR_MAX == 0xFFFFFFFFu, "the host's DLLs are 32-bit");
#ifndef FLT_STATIC_ASSERT
#error "flt_host.h's 32-bit layout checks were not compiled"
#endif
static_assert(sizeof(FltFileInfo) == 2172);
static_assert(sizeof(FltBitmap) == 56);
static_assert(sizeof(FltInfoParams) == 28);
static_assert(sizeof(FltLoadParams) == 60);
static_assert(sizeof(FltSaveParams) == 32);
static_assert(sizeof(FltGetDimensionParams) == 20);
static_assert(sizeof(FltEnumDimensionsParams) == 12);
static_assert(sizeof(FltWChar) == 2);

// The declared types are __stdcall: GCC keeps the convention in the function
// type, so a typedef that lost FLT_API would be a different type here.
#define STDCALL_TYPE(ret, ...) ret(__stdcall *)(__VA_ARGS__)
static_assert(std::is_same_v<FltInfoFn, STDCALL_TYPE(FltResult, FltInfoParams *)>);
static_assert(std::is_same_v<FltLoadFn, STDCALL_TYPE(FltResult, FltLoadParams *)>);
static_assert(std::is_same_v<FltSaveFn, STDCALL_TYPE(FltResult, FltSaveParams *)>);
static_assert(std::is_same_v<FltGetDimensionFn, STDCALL_TYPE(FltResult, FltGetDimensionParams *)>);
static_assert(std::is_same_v<FltEnumDimensionsFn, STDCALL_TYPE(FltResult, FltEnumDimensionsParams *)>);
static_assert(std::is_same_v<FltLineCallback,
                             STDCALL_TYPE(FltResult, FltFileInfo *, FltBitmap *, uint8_t *,
                                          uint32_t, int32_t, int32_t, void *)>);
static_assert(std::is_same_v<decltype(&HostFillMemory), STDCALL_TYPE(void, void *, int32_t, uint32_t)>);
static_assert(std::is_same_v<decltype(&HostAllocTracked),
                             STDCALL_TYPE(void *, uint32_t, uint32_t, int32_t, const FltWChar *)>);
static_assert(std::is_same_v<decltype(&HostFreeTracked),
                             STDCALL_TYPE(void, void *, int32_t, const FltWChar *)>);
static_assert(std::is_same_v<decltype(&HostGetRow),
                             STDCALL_TYPE(uint32_t, FltBitmap *, void *, int32_t, uint32_t)>);
static_assert(std::is_same_v<decltype(&HostCopyFile),
                             STDCALL_TYPE(int32_t, const FltWChar *, const FltWChar *, int32_t)>);
#undef STDCALL_TYPE

namespace {

struct Export {
    const char *name;
    WORD ordinal;
};
constexpr std::array<Export, 5> kEntryPoints{{
    {"fltInfo", 1},
    {"fltLoad", 2},
    {"fltSave", 3},
    {"fltGetDimension", 4},
    {"fltEnumDimensions", 5},
}};

struct Service {
    const char *name;
    const char *decorated;
    WORD ordinal;
    uint32_t argBytes;
};
constexpr std::array<Service, 5> kServices{{
    {"HostFillMemory", "HostFillMemory@12", 146, 12},
    {"HostAllocTracked", "HostAllocTracked@16", 135, 16},
    {"HostFreeTracked", "HostFreeTracked@12", 137, 12},
    {"HostGetRow", "HostGetRow@16", 79, 16},
    {"HostCopyFile", "HostCopyFile@12", 347, 12},
}};

const void *byOrdinal(HMODULE h, WORD ordinal) {
    return reinterpret_cast<const void *>(GetProcAddress(h, MAKEINTRESOURCEA(ordinal)));
}
const void *byName(HMODULE h, const char *name) {
    return reinterpret_cast<const void *>(GetProcAddress(h, name));
}

HMODULE kernelModule() { return GetModuleHandleW(L"hostkernel.dll"); }

constexpr std::array<uint32_t, 4> kMisalignments{0, 4, 8, 12};

} // namespace

TEST(ExportTables, ModuleEntryPointsByNameAndOrdinal) {
    Module m;
    ASSERT_NE(m.handle(), nullptr) << "LoadLibraryExW(ecwfilter.dll) failed: " << GetLastError();
    for (const Export &e : kEntryPoints) {
        SCOPED_TRACE(e.name);
        const void *named = byName(m.handle(), e.name);
        EXPECT_NE(named, nullptr);
        EXPECT_EQ(named, byOrdinal(m.handle(), e.ordinal));
        // stdcall decorations must not leak into the table.
        std::string decorated = std::string(e.name) + "@4";
        EXPECT_EQ(byName(m.handle(), decorated.c_str()), nullptr);
        EXPECT_EQ(byName(m.handle(), ("_" + decorated).c_str()), nullptr);
    }
    EXPECT_EQ(byOrdinal(m.handle(), 0), nullptr);
    EXPECT_EQ(byOrdinal(m.handle(), 6), nullptr);
}

TEST(ExportTables, KernelServicesByOrdinalOnly) {
    // The test executable imports the kernel itself, so it is loaded already.
    HMODULE k = kernelModule();
    ASSERT_NE(k, nullptr);
    for (const Service &s : kServices) {
        SCOPED_TRACE(s.name);
        EXPECT_NE(byOrdinal(k, s.ordinal), nullptr);
        EXPECT_EQ(byName(k, s.name), nullptr);
        EXPECT_EQ(byName(k, s.decorated), nullptr);
    }
    // The host functions keep their names.
    EXPECT_NE(byName(k, "HostBitmapAlloc"), nullptr);
}

// Every kernel service, reached by its ordinal as the module reaches it,
// removes exactly its arguments from the stack and does its work.
TEST(StackConvention, KernelServicesPopTheirArguments) {
    HMODULE k = kernelModule();
    ASSERT_NE(k, nullptr);
    const void *fill = byOrdinal(k, 146);
    const void *alloc = byOrdinal(k, 135);
    const void *release = byOrdinal(k, 137);
    const void *getRow = byOrdinal(k, 79);
    const void *copy = byOrdinal(k, 347);
    ASSERT_TRUE(fill && alloc && release && getRow && copy);

    static const wchar_t kFile[] = L".\\tests\\windows\\abi_test.cpp";
    TestBitmap bm(130, 4);
    ScratchDir dir;
    const std::wstring src = dir.file(L"source.bin"), dst = dir.file(L"copy.bin");
    {
        HANDLE h = CreateFileW(src.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD put = 0;
        ASSERT_TRUE(WriteFile(h, "abc", 3, &put, nullptr));
        CloseHandle(h);
    }
    const uint32_t liveBefore = HostLiveBlocks();
    for (uint32_t mis : kMisalignments) {
        SCOPED_TRACE(testing::Message() << "ESP " << mis << " bytes below a 16-byte boundary");
        uint8_t buffer[400];
        std::memset(buffer, 0, sizeof buffer);

        MeasuredCall r = callMeasured(fill, {word(buffer), 0xAB, 16}, mis);
        EXPECT_EQ(r.popped, 12u);
        EXPECT_EQ(buffer[0], 0xAB);
        EXPECT_EQ(buffer[15], 0xAB);
        EXPECT_EQ(buffer[16], 0);

        r = callMeasured(alloc, {8, 3, 42, word(kFile)}, mis);
        EXPECT_EQ(r.popped, 16u);
        ASSERT_NE(r.eax, 0u);
        EXPECT_EQ(HostLiveBlocks(), liveBefore + 1);
        r = callMeasured(release, {r.eax, 43, word(kFile)}, mis);
        EXPECT_EQ(r.popped, 12u);
        EXPECT_EQ(HostLiveBlocks(), liveBefore);

        r = callMeasured(getRow, {word(&bm.bitmap), word(buffer), 2, bm.bitmap.BytesPerLine}, mis);
        EXPECT_EQ(r.popped, 16u);
        EXPECT_EQ(r.eax, bm.bitmap.BytesPerLine);
        EXPECT_EQ(buffer[3 * 5 + 1], bm.pixel(5, 2, 1));

        r = callMeasured(copy, {word(src.c_str()), word(dst.c_str()), 0}, mis);
        EXPECT_EQ(r.popped, 12u);
        EXPECT_NE(r.eax, 0u);
        std::vector<uint8_t> copied;
        ASSERT_TRUE(readFile(dst, copied));
        EXPECT_EQ(std::string(copied.begin(), copied.end()), "abc");
        ASSERT_TRUE(DeleteFileW(dst.c_str()));
    }
}

namespace {

// Load callback: records the stack depth at every line. A caller that used
// the wrong convention would move ESP by the size of the arguments on every
// call, so the depth would drift from line to line.
struct LineLog {
    std::vector<uint32_t> esp;
    std::vector<int32_t> rows;
};

FltResult FLT_API recordLine(FltFileInfo *, FltBitmap *, uint8_t *, uint32_t, int32_t row,
                             int32_t, void *user) {
    auto *log = static_cast<LineLog *>(user);
    log->esp.push_back(currentEsp());
    log->rows.push_back(row);
    return FLT_SUCCESS;
}

} // namespace

// Each entry point removes its one argument (the call record) from the stack,
// whatever the alignment of the caller's stack, and the module calls the
// host's line callback with the convention it is declared with.
TEST(StackConvention, EntryPointsPopTheirRecordAndCallTheCallbackAlike) {
    Module m;
    ASSERT_NE(m.handle(), nullptr);
    ScratchDir dir;
    TestBitmap source(160, 140);
    const uint32_t liveBefore = HostLiveBlocks();

    for (uint32_t mis : kMisalignments) {
        SCOPED_TRACE(testing::Message() << "ESP " << mis << " bytes below a 16-byte boundary");
        const std::wstring file = dir.file(L"stack" + std::to_wstring(mis) + L".ecw");

        FltSaveParams save{};
        save.FileName = file.c_str();
        save.Bitmap = &source.bitmap;
        save.BitsPerPixel = 24;
        save.QualityFactor = 10;
        MeasuredCall r = callMeasured(reinterpret_cast<const void *>(m.save), {word(&save)}, mis);
        EXPECT_EQ(r.popped, 4u);
        ASSERT_EQ(static_cast<FltResult>(r.eax), FLT_SUCCESS);

        FltFileInfo info;
        std::memset(&info, 0, sizeof info);
        FltInfoParams ip{};
        ip.FileName = file.c_str();
        ip.Info = &info;
        r = callMeasured(reinterpret_cast<const void *>(m.info), {word(&ip)}, mis);
        EXPECT_EQ(r.popped, 4u);
        ASSERT_EQ(static_cast<FltResult>(r.eax), FLT_SUCCESS);
        EXPECT_EQ(info.Width, 160u);
        EXPECT_EQ(info.Height, 140u);

        FltBitmap target{};
        ASSERT_TRUE(HostBitmapAlloc(&target, info.Width, info.Height, 24));
        LineLog log;
        FltLoadParams lp = testsupport::loadParams(file.c_str(), &target, recordLine, &log, &info);
        r = callMeasured(reinterpret_cast<const void *>(m.load), {word(&lp)}, mis);
        HostBitmapFree(&target);
        EXPECT_EQ(r.popped, 4u);
        EXPECT_EQ(static_cast<FltResult>(r.eax), FLT_SUCCESS);
        ASSERT_EQ(log.rows.size(), 140u);
        for (size_t i = 0; i < log.esp.size(); ++i) {
            EXPECT_EQ(log.rows[i], static_cast<int32_t>(i));
            EXPECT_EQ(log.esp[i], log.esp[0]) << "stack depth moved at line " << i;
        }

        uint32_t w = 0, h = 0;
        FltGetDimensionParams gp{};
        gp.OutWidth = &w;
        gp.OutHeight = &h;
        gp.Width = 321;
        gp.Height = 123;
        r = callMeasured(reinterpret_cast<const void *>(m.getDimension), {word(&gp)}, mis);
        EXPECT_EQ(r.popped, 4u);
        EXPECT_EQ(static_cast<FltResult>(r.eax), FLT_SUCCESS);
        EXPECT_EQ(w, 321u);
        EXPECT_EQ(h, 123u);

        uint32_t sizes[2] = {0, 0}, count = 0;
        FltEnumDimensionsParams ep{};
        ep.FileName = file.c_str();
        ep.Sizes = sizes;
        ep.Count = &count;
        r = callMeasured(reinterpret_cast<const void *>(m.enumDimensions), {word(&ep)}, mis);
        EXPECT_EQ(r.popped, 4u);
        EXPECT_EQ(static_cast<FltResult>(r.eax), FLT_SUCCESS);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(sizes[0], 160u);
        EXPECT_EQ(sizes[1], 140u);
    }
    EXPECT_EQ(HostLiveBlocks(), liveBefore);
}

// The measurement itself tells the two conventions apart: a __cdecl function
// leaves its arguments, a __stdcall one removes them.
namespace {
int32_t __cdecl cdeclTwo(int32_t a, int32_t b) { return a - b; }
int32_t __stdcall stdcallTwo(int32_t a, int32_t b) { return a - b; }
} // namespace

TEST(StackConvention, MeasurementSeesTheDifference) {
    for (uint32_t mis : kMisalignments) {
        MeasuredCall c = callMeasured(reinterpret_cast<const void *>(&cdeclTwo), {50, 8}, mis);
        MeasuredCall s = callMeasured(reinterpret_cast<const void *>(&stdcallTwo), {50, 8}, mis);
        EXPECT_EQ(c.popped, 0u);
        EXPECT_EQ(s.popped, 8u);
        EXPECT_EQ(c.eax, 42u);
        EXPECT_EQ(s.eax, 42u);
    }
}
