// A minimal host program for plugin_folder_test.cpp: it loads the module
// given by its full path with a plain LoadLibraryW, as a host loads a
// plug-in from the plug-ins' folder, and saves, describes and loads one
// image through it. It imports the host kernel and nothing of the codec, so
// the module has to find the codec DLL on its own.
//
//   plugin_host_probe MODULE.dll FILE.ecw
//
// Prints one line per step ("save <result>", "info <result> <width>
// <height>", "load <result> <lines>") and exits 0 once every step has
// returned, whatever the results; 2 when the module cannot be loaded or
// lacks an entry point, 1 on bad arguments.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "flt_host.h"
#include "host_kernel.h"
#include "test_support.h"

namespace {

// The image the probe saves: big enough for the module's smallest save.
constexpr uint32_t kSide = 128;

FltResult FLT_API countLine(FltFileInfo *, FltBitmap *, uint8_t *, uint32_t, int32_t, int32_t,
                            void *user) {
    ++*static_cast<uint32_t *>(user);
    return FLT_SUCCESS;
}

template <typename Function>
Function entry(HMODULE module, const char *name) {
    return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    // "\n" as written, not "\r\n": the test compares the output exactly.
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc != 3) {
        std::fprintf(stderr, "usage: plugin_host_probe MODULE.dll FILE.ecw\n");
        return 1;
    }
    HMODULE module = LoadLibraryW(argv[1]);
    if (module == nullptr) {
        std::printf("LoadLibraryW failed: %lu\n", static_cast<unsigned long>(GetLastError()));
        return 2;
    }
    const auto save = entry<FltSaveFn>(module, "fltSave");
    const auto info = entry<FltInfoFn>(module, "fltInfo");
    const auto load = entry<FltLoadFn>(module, "fltLoad");
    if (save == nullptr || info == nullptr || load == nullptr) {
        std::printf("entry point missing\n");
        return 2;
    }

    FltBitmap source{};
    if (!HostBitmapAlloc(&source, kSide, kSide, 24)) return 1;
    for (uint32_t y = 0; y < kSide; ++y) {
        uint8_t *row = HostBitmapRow(&source, static_cast<int32_t>(y));
        for (uint32_t x = 0; x < kSide * 3; ++x) row[x] = static_cast<uint8_t>(x + 2 * y);
    }
    FltSaveParams saveParams = testsupport::saveParams(argv[2], &source, 24, 10);
    const FltResult saveResult = save(&saveParams);
    std::printf("save %d\n", static_cast<int>(saveResult));
    HostBitmapFree(&source);

    FltFileInfo fileInfo{};
    FltInfoParams infoParams{};
    infoParams.FileName = argv[2];
    infoParams.Info = &fileInfo;
    const FltResult infoResult = info(&infoParams);
    std::printf("info %d %u %u\n", static_cast<int>(infoResult), static_cast<unsigned>(fileInfo.Width),
                static_cast<unsigned>(fileInfo.Height));

    // Loaded at the size a successful save gives, so that a failed info
    // does not leave the load nothing to do.
    fileInfo.Width = kSide;
    fileInfo.Height = kSide;
    FltBitmap target{};
    if (!HostBitmapAlloc(&target, kSide, kSide, 24)) return 1;
    uint32_t lines = 0;
    FltLoadParams loadParams = testsupport::loadParams(argv[2], &target, countLine, &lines, &fileInfo);
    const FltResult loadResult = load(&loadParams);
    std::printf("load %d %u\n", static_cast<int>(loadResult), static_cast<unsigned>(lines));
    HostBitmapFree(&target);

    FreeLibrary(module);
    return 0;
}
