// Windows: the codec's ten functions, reached through the codec DLL that the
// module loads itself rather than through its import table.
//
// A host loads plug-ins from their own folder, often with a plain
// LoadLibraryW on the full path. The system then resolves a DLL's imports
// by plain name from the program's folder, the system folders and PATH, but
// not from the plug-in's folder: a module importing the codec DLL would fail
// to load (error 126) unless the codec sat beside the host's program. So the
// module imports nothing from the codec; on the first call that needs it,
// it loads the codec DLL from the module's own folder (LoadLibraryExW on the
// full path), and only when there is none there by its plain name, the
// search an import would have made. Each of the ten functions below forwards
// to the loaded one, or fails with kCodecUnavailable when the DLL cannot be
// loaded or lacks one of them, so that the entry points answer with their
// usual failure codes.
//
// The DLL stays loaded for the rest of the process once loaded: it cannot be
// released from DllMain (FreeLibrary is not allowed under the loader lock).
// The binding is made once per load of the module, under a lock, by the
// first call that needs it (never from DllMain); a missing codec is looked
// for again by the next call.
#include "ecw_platform.h"

#include "ecw_codec.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>

namespace {

// What every forwarding function returns when the codec cannot be reached:
// any nonzero NCSError is a failure to the module.
constexpr NCSError kCodecUnavailable = -1;

// Longest path of the module's own file: the longest path Windows has
// (32767 characters with the "\\?\" form), terminator included.
constexpr DWORD kMaxModulePath = 32768;

// The ten functions, each named once here: the table of bound addresses, the
// binding and the forwarders' slots all follow from this list.
#define ECW_CODEC_FUNCTIONS(X)                                                   \
    X(NCScbmOpenFileView)                                                        \
    X(NCScbmGetViewFileInfo)                                                     \
    X(NCScbmSetFileView)                                                         \
    X(NCScbmReadViewLineBGR)                                                     \
    X(NCScbmCloseFileViewEx)                                                     \
    X(NCSEcwCompressAllocClient)                                                 \
    X(NCSEcwCompressOpen)                                                        \
    X(NCSEcwCompress)                                                            \
    X(NCSEcwCompressClose)                                                       \
    X(NCSEcwCompressFreeClient)

struct CodecFunctions {
#define ECW_CODEC_SLOT(name) decltype(&::name) name;
    ECW_CODEC_FUNCTIONS(ECW_CODEC_SLOT)
#undef ECW_CODEC_SLOT
};

// An address inside this module, for finding the module's own handle.
const char kInsideThisModule = 0;

// The folder of this module's own file, with its trailing separator, or ""
// when it cannot be found.
std::wstring moduleFolder() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&kInsideThisModule), &self))
        return {};
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        // A full buffer means the name was cut short: try a larger one.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= kMaxModulePath) return {};
        path.resize(path.size() * 2 < kMaxModulePath ? path.size() * 2 : kMaxModulePath);
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return {};
    path.resize(slash + 1);
    return path;
}

// Loads the codec DLL: from the module's folder first, by plain name only
// when the folder has none (not when the one there fails to load).
HMODULE loadCodecLibrary() {
    const std::wstring folder = moduleFolder();
    if (!folder.empty()) {
        const std::wstring path = folder + ECW_CODEC_DLL_NAME;
        // The codec's own imports (system DLLs only) are then looked for
        // beside it first too.
        HMODULE lib = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (lib != nullptr) return lib;
        const DWORD error = GetLastError();
        if (error != ERROR_MOD_NOT_FOUND && error != ERROR_FILE_NOT_FOUND &&
            error != ERROR_PATH_NOT_FOUND)
            return nullptr;
    }
    return LoadLibraryExW(ECW_CODEC_DLL_NAME, nullptr, 0);
}

template <typename Function>
bool bind(HMODULE lib, const char *name, Function &out) {
    // Through void *: FARPROC has no parameters, and the cast between the two
    // function types is what every GetProcAddress caller does.
    out = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(lib, name)));
    return out != nullptr;
}

// Fills `f` from a newly loaded codec DLL; false (and the DLL released) when
// it cannot be loaded or lacks a function.
bool loadCodec(CodecFunctions &f) {
    HMODULE lib = loadCodecLibrary();
    if (lib == nullptr) return false;
#define ECW_CODEC_BIND(name) &&bind(lib, #name, f.name)
    const bool all = true ECW_CODEC_FUNCTIONS(ECW_CODEC_BIND);
#undef ECW_CODEC_BIND
    if (!all) FreeLibrary(lib);
    return all;
}

// The bound functions, or null while the codec cannot be reached. Once
// bound, later calls only read an atomic pointer.
const CodecFunctions *codec() {
    static CodecFunctions functions{};
    static std::atomic<const CodecFunctions *> bound{nullptr};
    static std::mutex binding;
    if (const CodecFunctions *f = bound.load(std::memory_order_acquire)) return f;
    std::lock_guard<std::mutex> lock(binding);
    if (const CodecFunctions *f = bound.load(std::memory_order_relaxed)) return f;
    CodecFunctions loaded{};
    if (!loadCodec(loaded)) return nullptr;
    functions = loaded;
    bound.store(&functions, std::memory_order_release);
    return &functions;
}

// Calls the bound function in `slot`, or gives what a call gets when the
// codec cannot be reached: a null client, or kCodecUnavailable.
template <typename Slot, typename... Args>
auto forward(Slot CodecFunctions::*slot, Args... args) {
    const CodecFunctions *f = codec();
    using Result = decltype((f->*slot)(args...));
    if (f == nullptr) {
        if constexpr (std::is_pointer_v<Result>)
            return Result(nullptr);
        else
            return Result(kCodecUnavailable);
    }
    return (f->*slot)(args...);
}

} // namespace

// The ten functions under their own names, for the rest of the module. They
// are not exported (ecw.def lists the five entry points only).
extern "C" {

NCSError NCScbmOpenFileView(const char *fileName, NCSFileView **view, NCSRefreshCallback refresh) {
    return forward(&CodecFunctions::NCScbmOpenFileView, fileName, view, refresh);
}

NCSError NCScbmGetViewFileInfo(NCSFileView *view, NCSFileViewFileInfo **info) {
    return forward(&CodecFunctions::NCScbmGetViewFileInfo, view, info);
}

NCSError NCScbmSetFileView(NCSFileView *view, uint32_t bandCount, const uint32_t *bandList,
                           uint32_t tlx, uint32_t tly, uint32_t brx, uint32_t bry,
                           uint32_t outWidth, uint32_t outHeight) {
    return forward(&CodecFunctions::NCScbmSetFileView, view, bandCount, bandList, tlx, tly, brx, bry, outWidth,
                   outHeight);
}

NCSError NCScbmReadViewLineBGR(NCSFileView *view, uint8_t *bgr) {
    return forward(&CodecFunctions::NCScbmReadViewLineBGR, view, bgr);
}

NCSError NCScbmCloseFileViewEx(NCSFileView *view, uint8_t freeCache) {
    return forward(&CodecFunctions::NCScbmCloseFileViewEx, view, freeCache);
}

NCSEcwCompressClient *NCSEcwCompressAllocClient(void) {
    return forward(&CodecFunctions::NCSEcwCompressAllocClient);
}

NCSError NCSEcwCompressOpen(NCSEcwCompressClient *client, uint8_t sizesOnly) {
    return forward(&CodecFunctions::NCSEcwCompressOpen, client, sizesOnly);
}

NCSError NCSEcwCompress(NCSEcwCompressClient *client) { return forward(&CodecFunctions::NCSEcwCompress, client); }

NCSError NCSEcwCompressClose(NCSEcwCompressClient *client) {
    return forward(&CodecFunctions::NCSEcwCompressClose, client);
}

NCSError NCSEcwCompressFreeClient(NCSEcwCompressClient *client) {
    return forward(&CodecFunctions::NCSEcwCompressFreeClient, client);
}

}  // extern "C"
