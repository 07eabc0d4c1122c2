// The kernel's file copy on Windows: wide paths end to end, the destination
// replaced only by a complete copy, nothing left beside it on failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "host_kernel.h"
#include "win_support.h"

using namespace wintest;

namespace {

bool writeFile(const std::wstring &path, const std::vector<uint8_t> &data) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr) &&
              put == data.size();
    return CloseHandle(h) && ok;
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> v(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t &b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

std::vector<std::wstring> sorted(std::vector<std::wstring> v) {
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

struct CopyCase {
    const char *what;
    const wchar_t *source;      // file name in the scratch folder
    const wchar_t *destination; // path relative to the scratch folder
    size_t size;                // bytes of the source; 0: no source file
    bool destinationExists;     // an older destination is there beforehand
    bool injectFault;           // HostFailNextCopy before the copy
    bool succeeds;
};

void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.what; }

class KernelCopy : public testing::TestWithParam<CopyCase> {};

TEST_P(KernelCopy, ReplacesOnlyWithACompleteCopy) {
    const CopyCase &c = GetParam();
    ScratchDir dir;
    const std::wstring src = dir.file(c.source), dst = dir.file(c.destination);
    const std::vector<uint8_t> data = pattern(c.size, 1), old = pattern(1000, 2);
    if (c.size > 0) {
        ASSERT_TRUE(writeFile(src, data));
    }
    if (c.destinationExists) {
        ASSERT_TRUE(writeFile(dst, old));
    }
    const std::vector<std::wstring> before = sorted(dir.entries());

    if (c.injectFault) HostFailNextCopy();
    const int32_t r = HostCopyFile(src.c_str(), dst.c_str(), 0);
    EXPECT_EQ(r != 0, c.succeeds);

    std::vector<uint8_t> got;
    if (c.succeeds) {
        ASSERT_TRUE(readFile(dst, got));
        EXPECT_TRUE(got == data) << "copy of " << c.size << " bytes differs";
    } else if (c.destinationExists) {
        ASSERT_TRUE(readFile(dst, got));
        EXPECT_TRUE(got == old) << "a failed copy changed the destination";
    } else {
        EXPECT_FALSE(fileExists(dst));
    }
    // No temporary file beside the destination: the folder holds what it
    // held before, plus the destination after a successful copy into it.
    std::vector<std::wstring> want = before;
    const bool intoScratch = std::wstring(c.destination).find(L'\\') == std::wstring::npos;
    if (c.succeeds && !c.destinationExists && intoScratch) want.push_back(c.destination);
    EXPECT_EQ(sorted(dir.entries()), sorted(want));
}

// Cyrillic, CJK and characters outside the Basic Multilingual Plane in the
// names: none of them fits the 8-bit code page, and the copy never needs it.
INSTANTIATE_TEST_SUITE_P(
    Windows, KernelCopy,
    testing::Values(
        CopyCase{"new destination", L"src.bin", L"\u041a\u043e\u043f\u0438\u044f \u526f\u672c.bin",
                 5000, false, false, true},
        CopyCase{"several chunks, source named outside the code page",
                 L"\u0418\u0441\u0442\u043e\u0447\u043d\u0438\u043a.bin", L"dst.bin", 300000,
                 false, false, true},
        CopyCase{"existing destination replaced", L"src.bin", L"\u5730\u56f3 \U0001F5FA.bin", 70000,
                 true, false, true},
        CopyCase{"missing source", L"src.bin", L"dst.bin", 0, false, false, false},
        CopyCase{"missing destination folder", L"src.bin", L"\u043d\u0435\u0442\\dst.bin", 100,
                 false, false, false},
        CopyCase{"fault half way, destination kept", L"src.bin", L"dst.bin", 200000, true, true,
                 false},
        CopyCase{"fault half way, no destination", L"src.bin", L"dst.bin", 200000, false, true,
                 false}),
    [](const testing::TestParamInfo<CopyCase> &param) {
        std::string name;
        for (const char *p = param.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// Destinations at and beyond MAX_PATH characters: the temporary name beside
// them is longer still, which plain Win32 paths do not allow, so the copy
// must reach them by their full "\\?\" form.
TEST(KernelCopyLongPaths, DestinationsNearAndBeyondMaxPath) {
    ScratchDir dir;
    const std::wstring src = dir.file(L"src.bin");
    const std::vector<uint8_t> data = pattern(3000, 3);
    ASSERT_TRUE(writeFile(src, data));
    // A folder whose path is 200 characters long, then names up to and past
    // the limit (each component stays below 255 characters).
    std::wstring folder = dir.path() + L"\\";
    folder += std::wstring(200 - folder.size(), L'd');
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    for (size_t length : {size_t{230}, size_t{250}, size_t{MAX_PATH - 1}, size_t{MAX_PATH + 40}}) {
        SCOPED_TRACE(testing::Message() << length << " characters");
        const std::wstring dst = folder + L"\\" + std::wstring(length - folder.size() - 5, L'n') + L".bin";
        ASSERT_EQ(dst.size(), length);
        EXPECT_NE(HostCopyFile(src.c_str(), dst.c_str(), 0), 0);
        std::vector<uint8_t> got;
        const std::wstring reach = L"\\\\?\\" + dst;
        ASSERT_TRUE(readFile(reach, got));
        EXPECT_TRUE(got == data);
        ASSERT_TRUE(DeleteFileW(reach.c_str()));
    }
    EXPECT_TRUE(folderEntries(folder).empty()) << "a temporary file was left behind";
}
