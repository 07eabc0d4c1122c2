// The module in a plug-ins folder of its own, loaded by a host program in
// another folder with a plain LoadLibraryW on its full path: it finds the
// codec DLL beside itself, and without one anywhere its entry points fail
// with their error codes instead of the load failing or a call crashing.
#include <gtest/gtest.h>

#include <string>

#include "win_support.h"

using namespace wintest;

namespace {

struct FolderCase {
    const char *name;
    const wchar_t *besideModule; // copied into the plug-ins folder as ecwcodec.dll, or null
    bool codecBesideHost;
    const char *output; // what the probe prints
};

void PrintTo(const FolderCase &c, std::ostream *os) { *os << c.name; }

class PluginFolder : public testing::TestWithParam<FolderCase> {};

bool copyBesideExe(const wchar_t *name, const std::wstring &folder, const wchar_t *as = nullptr) {
    return CopyFileW(besideExe(name).c_str(), (folder + L"\\" + (as ? as : name)).c_str(), TRUE) != 0;
}

// host\     the probe program and the host kernel it imports
// plugins\  the module (and the codec DLL, where the case has it there)
// data\     the image the probe saves and loads
TEST_P(PluginFolder, EntryPointsReachTheCodecOrFailCleanly) {
    const FolderCase &c = GetParam();
    ScratchDir dir;
    const std::wstring host = dir.file(L"host"), plugins = dir.file(L"plugins"),
                       data = dir.file(L"data");
    for (const std::wstring &folder : {host, plugins, data})
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(copyBesideExe(L"plugin_host_probe.exe", host));
    ASSERT_TRUE(copyBesideExe(L"hostkernel.dll", host));
    ASSERT_TRUE(copyBesideExe(L"ecwfilter.dll", plugins));
    if (c.besideModule != nullptr) {
        ASSERT_TRUE(copyBesideExe(c.besideModule, plugins, L"ecwcodec.dll"));
    }
    if (c.codecBesideHost) {
        ASSERT_TRUE(copyBesideExe(L"ecwcodec.dll", host));
    }

    const std::wstring image = data + L"\\probe.ecw";
    const ProgramRun run = runProgram(host + L"\\plugin_host_probe.exe",
                                      L"\"" + plugins + L"\\ecwfilter.dll\" \"" + image + L"\"",
                                      host, dir.file(L"probe-output.txt"));
    EXPECT_EQ(run.status, 0u) << run.output;
    EXPECT_EQ(run.output, c.output);
    const bool saved = std::string(c.output).rfind("save 1\n", 0) == 0;
    EXPECT_EQ(fileExists(image), saved);
}

// FLT_SUCCESS is 1; without the codec a save gives FLT_COMPRESS_FAILED (-62)
// and leaves no file, and information and load give FLT_ECW_ERROR (-9). A
// DLL of the codec's name beside the module that is not the codec (it lacks
// the functions) counts as no codec: the one beside the program is not
// tried instead.
INSTANTIATE_TEST_SUITE_P(
    Windows, PluginFolder,
    testing::Values(
        FolderCase{"codec_beside_module", L"ecwcodec.dll", false, "save 1\ninfo 1 128 128\nload 1 128\n"},
        FolderCase{"codec_beside_host_program_only", nullptr, true,
                   "save 1\ninfo 1 128 128\nload 1 128\n"},
        FolderCase{"no_codec", nullptr, false, "save -62\ninfo -9 0 0\nload -9 0\n"},
        FolderCase{"another_dll_named_as_the_codec", L"hostkernel.dll", true,
                   "save -62\ninfo -9 0 0\nload -9 0\n"}),
    [](const testing::TestParamInfo<FolderCase> &param) { return std::string(param.param.name); });

} // namespace
