// What file properties show of the shipped binaries: each carries a version
// resource with the project's version, a description and a copyright; and
// ecw.exe is large-address-aware, so that big images can use more than 2 GB
// in 32 bits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "win_support.h"

using namespace wintest;

namespace {

std::wstring stringValue(const std::vector<uint8_t> &info, const wchar_t *name) {
    void *value = nullptr;
    UINT length = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(info.data(), path.c_str(), &value, &length) || length == 0) return {};
    return static_cast<const wchar_t *>(value);
}

} // namespace

TEST(ShippedBinaries, CarryTheProjectsVersion) {
    const std::wstring version = L"" ECW_PROJECT_VERSION_W;
    for (const wchar_t *file : {L"ecwfilter.dll", L"ecwcodec.dll", L"hostkernel.dll", L"ecw.exe"}) {
        SCOPED_TRACE(utf8(file));
        const std::wstring path = besideExe(file);
        DWORD handle = 0;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
        ASSERT_GT(size, 0u) << "no version resource (error " << GetLastError() << ")";
        std::vector<uint8_t> info(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
        EXPECT_EQ(stringValue(info, L"FileVersion"), version);
        EXPECT_EQ(stringValue(info, L"ProductVersion"), version);
        EXPECT_EQ(stringValue(info, L"OriginalFilename"), file);
        EXPECT_FALSE(stringValue(info, L"FileDescription").empty());
        EXPECT_EQ(stringValue(info, L"LegalCopyright").rfind(L"Copyright", 0), 0u);
        VS_FIXEDFILEINFO *fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), ECW_PROJECT_VERSION_MAJOR);
        EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), ECW_PROJECT_VERSION_MINOR);
        EXPECT_EQ(fixed->dwFileType, std::wstring(file).ends_with(L".exe") ? DWORD(VFT_APP) : DWORD(VFT_DLL));
    }
}

TEST(ShippedBinaries, OnlyTheProgramIsLargeAddressAware) {
    for (const wchar_t *file : {L"ecw.exe", L"ecwfilter.dll"}) {
        SCOPED_TRACE(utf8(file));
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(readFile(besideExe(file), bytes));
        ASSERT_GT(bytes.size(), 0x40u);
        uint32_t peAt = 0;
        std::memcpy(&peAt, bytes.data() + 0x3C, 4);
        ASSERT_LT(size_t(peAt) + 24, bytes.size());
        ASSERT_EQ(std::memcmp(bytes.data() + peAt, "PE\0\0", 4), 0);
        uint16_t characteristics = 0;
        std::memcpy(&characteristics, bytes.data() + peAt + 4 + 18, 2);
        // A DLL takes the flag of the program that loads it: only the
        // program's own matters, and the host decides for itself.
        EXPECT_EQ((characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE) != 0,
                  std::wstring(file) == L"ecw.exe");
    }
}

// ecw.exe --version reads the plug-in's version, and the codec's before the
// plug-in has loaded it, from their version resources.
TEST(ShippedBinaries, ProgramReportsThePluginsVersion) {
    ScratchDir dir;
    const ProgramRun r = runProgram(besideExe(L"ecw.exe"), L"--version", L"", dir.file(L"version.txt"));
    EXPECT_EQ(r.status, 0u) << r.output;
    const std::string version = utf8(L"" ECW_PROJECT_VERSION_W);
    EXPECT_EQ(r.output.rfind("ecw " + version, 0), 0u) << r.output;
    EXPECT_NE(r.output.find("plug-in " + version + " "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("codec " + version), std::string::npos) << r.output;
}
