// Helpers for the Windows-only tests: the module DLL loaded as the host loads
// it, calls made with a measured stack, bitmaps and scratch folders.
#ifndef ECW_TESTS_WINDOWS_SUPPORT_H
#define ECW_TESTS_WINDOWS_SUPPORT_H

#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "flt_host.h"

namespace wintest {

// Bytes the callee removed from the stack and the value it returned in EAX.
struct MeasuredCall {
    uint32_t popped;
    uint32_t eax;
};

// Calls `fn` with `args` pushed right to left, as a caller of either
// convention does, and measures ESP right before the call and right after
// the return. A __stdcall callee removes its arguments (popped == 4 per
// argument); a __cdecl callee leaves them to the caller (popped == 0). ESP is
// set so that it is `misalign` bytes below a 16-byte boundary at the call:
// the host only keeps 4-byte alignment, so the DLL must not rely on more.
// The measurement is made in assembly because a call through a C++ function
// pointer of either type lets the compiler repair the stack, which hides the
// difference.
MeasuredCall callMeasured(const void *fn, std::initializer_list<uint32_t> args,
                          uint32_t misalign = 0);

template <typename T>
uint32_t word(T *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// A wide (UTF-16) name as UTF-8, the image library's and the messages' text.
inline std::string utf8(const std::wstring &wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// ESP inside a function, for comparing the stack depth of repeated calls.
inline uint32_t currentEsp() {
    uint32_t esp;
    __asm__ volatile("movl %%esp, %0" : "=r"(esp));
    return esp;
}

// The module DLL beside the test executable, loaded with LoadLibraryExW and
// LOAD_WITH_ALTERED_SEARCH_PATH as a host loads a plug-in, with its entry
// points looked up by name.
class Module {
public:
    Module();
    ~Module();
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    HMODULE handle() const { return h_; }
    FltInfoFn info = nullptr;
    FltLoadFn load = nullptr;
    FltSaveFn save = nullptr;
    FltGetDimensionFn getDimension = nullptr;
    FltEnumDimensionsFn enumDimensions = nullptr;

private:
    HMODULE h_ = nullptr;
};

// Full path of a file beside the test executable.
std::wstring besideExe(const wchar_t *name);

// A fresh folder under the system temporary folder, removed with everything
// in it at the end of the scope.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::wstring &path() const { return path_; }
    std::wstring file(const std::wstring &name) const { return path_ + L"\\" + name; }
    // Names of the entries directly in the folder.
    std::vector<std::wstring> entries() const;

private:
    std::wstring path_;
};

// What a program run by runProgram did.
struct ProgramRun {
    DWORD status = 0xFFFFFFFF; // exit status; 0xFFFFFFFF when it did not start
    std::string output;        // standard output and standard error together
};

// Runs `exe` with `args` (already quoted) in `workingDir` ("" for this
// process's), its output going through the file `log`, which is deleted
// afterwards; waits up to two minutes.
ProgramRun runProgram(const std::wstring &exe, const std::wstring &args,
                      const std::wstring &workingDir, const std::wstring &log);

// As runProgram, with standard output a pipe whose reading end is closed
// before the program starts (a reader that went away); standard error goes
// through `log`.
ProgramRun runProgramIntoClosedPipe(const std::wstring &exe, const std::wstring &args,
                                    const std::wstring &log);

// Names of the entries directly in `folder`.
std::vector<std::wstring> folderEntries(const std::wstring &folder);

// Whole content of a file named by a wide path; false if it cannot be read.
bool readFile(const std::wstring &path, std::vector<uint8_t> &out);
bool fileExists(const std::wstring &path);

// Makes a fresh folder the system temporary folder of this process (TMP and
// TEMP, which GetTempPath reads on every call) for the scope, so that a test
// sees exactly the temporary files its own saves leave, not those of tests
// running beside it.
class TempFolderOverride {
public:
    TempFolderOverride();
    ~TempFolderOverride();
    TempFolderOverride(const TempFolderOverride &) = delete;
    TempFolderOverride &operator=(const TempFolderOverride &) = delete;
    const ScratchDir &dir() const { return dir_; }

private:
    ScratchDir dir_;
    std::wstring oldTmp_, oldTemp_;
    bool hadTmp_ = false, hadTemp_ = false;
};

// A 24-bit kernel bitmap filled with a smooth pattern plus fine detail.
struct TestBitmap {
    FltBitmap bitmap{};
    TestBitmap(uint32_t width, uint32_t height);
    ~TestBitmap();
    TestBitmap(const TestBitmap &) = delete;
    TestBitmap &operator=(const TestBitmap &) = delete;
    uint8_t pixel(uint32_t x, uint32_t y, int channel) const;
};

// The 8-bit name the module hands the codec for `wide`: the system default
// code page, no flags, into a zero-filled 260-byte buffer. `exact` tells
// whether every character was representable without a substitute.
std::string ansiName(const std::wstring &wide, bool *exact);

} // namespace wintest

#endif
