/*
 * Gives the Windows tests a way to call 32-bit code with a measured stack, to start programs and
 * collect what they print, and to work in folders that are removed again. Paths are wide strings
 * throughout, and ansiName shows what is left of one in the system code page. The classes take a
 * resource in the constructor and give it back in the destructor, so cleanup follows scope:
 * TempFolderOverride, for instance, holds a ScratchDir and points the process's temporary folder
 * at it. Constructors that cannot get a folder or bitmap throw, while Module leaves a null handle
 * for the test to check.
 */
#include "win_support.h"

#include <stdexcept>

#include "host_kernel.h"

namespace wintest {

MeasuredCall callMeasured(const void *fn, std::initializer_list<uint32_t> args,
                          uint32_t misalign) {
    // Right-to-left order: the last argument is pushed first.
    std::vector<uint32_t> words(args);
    // The count serves as the loop index too: for three arguments the loop pushes words[2],
    // words[1], words[0]. With no arguments it goes straight to the call and never reads base.
    uint32_t count = static_cast<uint32_t>(words.size());
    const uint32_t *base = words.data();
    // EAX carries misalign into the assembly and the callee's return value out. The other inputs
    // are in-out operands as well, because a callee may change ECX and EDX and the compiler must
    // not expect their old values. With three arguments and a misalign of 4, ESP drops by 12, is
    // rounded down to 16, drops by 4 and rises by 12; the three pushes then take it to exactly 4
    // below the boundary. A misalign that is a multiple of 4 keeps the pushes on word addresses.
    uint32_t eax = misalign;
    const void *target = fn;
    // edi keeps ESP from before the frame, ebx ESP at the call; both are
    // preserved by callees of either convention. ECX returns the difference
    // between ESP after the return and ESP at the call.
    __asm__ volatile(
        "movl %%esp, %%edi\n\t"
        "leal 0(,%%ecx,4), %%ebx\n\t"
        "subl %%ebx, %%esp\n\t"
        "andl $-16, %%esp\n\t"
        "subl %%eax, %%esp\n\t"
        "addl %%ebx, %%esp\n\t"
        "1:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "pushl -4(%%edx,%%ecx,4)\n\t"
        "decl %%ecx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "movl %%esp, %%ebx\n\t"
        "call *%%esi\n\t"
        "movl %%esp, %%ecx\n\t"
        "subl %%ebx, %%ecx\n\t"
        "movl %%edi, %%esp\n\t"
        : "+a"(eax), "+c"(count), "+d"(base), "+S"(target)
        :
        : "ebx", "edi", "memory", "cc");
    return MeasuredCall{count, eax};
}

// GetModuleFileNameW cuts a path that does not fit and returns the buffer size, so a result equal
// to the size means "try again" and only a smaller one is a whole path. The buffer grows from 260
// to 520 characters and so on.
std::wstring besideExe(const wchar_t *name) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) throw std::runtime_error("GetModuleFileNameW failed");
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    // Keeps the last separator, so the name can be appended directly.
    path.resize(path.find_last_of(L"\\/") + 1);
    return path + name;
}

Module::Module() {
    std::wstring path = besideExe(L"ecwfilter.dll");
    // The altered search path makes Windows look for the DLL's own dependencies in the DLL's
    // folder first; it needs the full path that besideExe builds.
    h_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (h_ == nullptr) return;
    // Through void *: FARPROC has no parameters, and the cast between the two
    // function types is what GetProcAddress's callers always do.
    auto get = [this](const char *name) {
        return reinterpret_cast<void *>(GetProcAddress(h_, name));
    };
    // A name the DLL does not export leaves its pointer null. The pointers are valid only while
    // this object lives, as the destructor unloads the DLL.
    info = reinterpret_cast<FltInfoFn>(get("fltInfo"));
    load = reinterpret_cast<FltLoadFn>(get("fltLoad"));
    save = reinterpret_cast<FltSaveFn>(get("fltSave"));
    getDimension = reinterpret_cast<FltGetDimensionFn>(get("fltGetDimension"));
    enumDimensions = reinterpret_cast<FltEnumDimensionsFn>(get("fltEnumDimensions"));
}

Module::~Module() {
    if (h_ != nullptr) FreeLibrary(h_);
}

namespace {

// Works depth first, since RemoveDirectoryW removes only empty folders. Failures are ignored, so a
// file still held open leaves its folder behind.
void removeTree(const std::wstring &dir) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            // Following these two entries would recurse into the same folder without end or climb
            // into its parent.
            if (name == L"." || name == L"..") continue;
            std::wstring full = dir + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(full);
            else
                DeleteFileW(full.c_str());
        } while (FindNextFileW(h, &found));
        // The search handle is closed before the folder is removed, because an open one keeps the
        // folder in use.
        FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
}

} // namespace

ScratchDir::ScratchDir() {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    // For a buffer that is too small GetTempPathW returns the size needed, hence the second test.
    if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
    // Shared by all instances and raised atomically, so folders made on several threads get
    // different numbers; the process id separates test programs running side by side.
    static LONG counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring candidate = std::wstring(temp) + L"ecwtest-" +
                                 std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(InterlockedIncrement(&counter));
        // Creating the folder is also the test that the name is free: a folder left by an earlier
        // process with the same id makes this fail, and the next number is tried.
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch folder");
}

ScratchDir::~ScratchDir() { removeTree(path_); }

// A failed open leaves `out` as it was; a read that fails midway returns false with the bytes read
// so far in it.
bool readFile(const std::wstring &path, std::vector<uint8_t> &out) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    out.clear();
    uint8_t chunk[65536];
    DWORD got = 0;
    bool ok = true;
    // At the end of the file ReadFile succeeds with zero bytes, which ends the loop with ok still
    // true.
    while ((ok = ReadFile(h, chunk, sizeof chunk, &got, nullptr) != 0) && got > 0)
        out.insert(out.end(), chunk, chunk + got);
    CloseHandle(h);
    return ok;
}

bool fileExists(const std::wstring &path) {
    // True for folders as well as files.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::wstring> ScratchDir::entries() const { return folderEntries(path_); }

namespace {

ProgramRun runWith(const std::wstring &exe, const std::wstring &args, const std::wstring &workingDir,
                   const std::wstring &log, bool closedPipe) {
    // How long a program may run before it counts as hung and is stopped.
    constexpr DWORD kTimeoutMs = 120000;
    ProgramRun run;
    // Makes the handles inheritable; the child could not use them as its standard handles
    // otherwise.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return run;
    HANDLE pipeRead = nullptr, pipeWrite = nullptr;
    if (closedPipe) {
        if (!CreatePipe(&pipeRead, &pipeWrite, &inherit, 0)) {
            CloseHandle(out);
            return run;
        }
        // Closed before the child starts, since this end is inheritable too: a copy in the child
        // would keep the pipe alive and its writes would not fail.
        CloseHandle(pipeRead);
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = closedPipe ? pipeWrite : out;
    si.hStdError = out;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets a buffer of its own.
    std::wstring command = L"\"" + exe + L"\" " + args;
    if (CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       workingDir.empty() ? nullptr : workingDir.c_str(), &si, &pi)) {
        if (WaitForSingleObject(pi.hProcess, kTimeoutMs) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 0xFFFFFFFF);
            // Termination is not immediate; waiting lets the exit code settle before it is read. A
            // stopped program reports 0xFFFFFFFF, like one that did not start.
            WaitForSingleObject(pi.hProcess, kTimeoutMs);
        }
        GetExitCodeProcess(pi.hProcess, &run.status);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    if (pipeWrite != nullptr) CloseHandle(pipeWrite);
    // Must come before readFile, which does not share the file with a writer and would fail to
    // open it.
    CloseHandle(out);
    std::vector<uint8_t> text;
    if (readFile(log, text)) run.output.assign(text.begin(), text.end());
    DeleteFileW(log.c_str());
    return run;
}

} // namespace

ProgramRun runProgram(const std::wstring &exe, const std::wstring &args,
                      const std::wstring &workingDir, const std::wstring &log) {
    return runWith(exe, args, workingDir, log, false);
}

ProgramRun runProgramIntoClosedPipe(const std::wstring &exe, const std::wstring &args,
                                    const std::wstring &log) {
    return runWith(exe, args, L"", log, true);
}

std::vector<std::wstring> folderEntries(const std::wstring &folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &found);
    // A folder that cannot be searched gives the same empty list as an empty one.
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
}

namespace {

bool getVariable(const wchar_t *name, std::wstring &value) {
    wchar_t buffer[32768];
    DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    // Zero means missing or empty, and both count as not set.
    if (n == 0 || n >= 32768) return false;
    value.assign(buffer, n);
    return true;
}

} // namespace

TempFolderOverride::TempFolderOverride() {
    hadTmp_ = getVariable(L"TMP", oldTmp_);
    hadTemp_ = getVariable(L"TEMP", oldTemp_);
    // dir_ is a member, so its folder was already created under the old temporary folder when this
    // body runs.
    SetEnvironmentVariableW(L"TMP", dir_.path().c_str());
    SetEnvironmentVariableW(L"TEMP", dir_.path().c_str());
}

TempFolderOverride::~TempFolderOverride() {
    // A null value removes a variable that was not set before. This body runs before dir_ is
    // destroyed, so the variables no longer name the folder when it goes.
    SetEnvironmentVariableW(L"TMP", hadTmp_ ? oldTmp_.c_str() : nullptr);
    SetEnvironmentVariableW(L"TEMP", hadTemp_ ? oldTemp_.c_str() : nullptr);
}

TestBitmap::TestBitmap(uint32_t width, uint32_t height) {
    if (!HostBitmapAlloc(&bitmap, width, height, 24))
        throw std::runtime_error("HostBitmapAlloc failed");
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t *row = HostBitmapRow(&bitmap, static_cast<int32_t>(y));
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) row[3 * x + static_cast<uint32_t>(c)] = pixel(x, y, c);
    }
}

TestBitmap::~TestBitmap() { HostBitmapFree(&bitmap); }

// Width and height must be at least 2, as the gradients divide by the size minus 1. In the last
// channel the 8 x 8 checks add 40 to every other square: in row 0, x = 7 gives 14 and x = 8 gives
// 16 + 40 = 56.
uint8_t TestBitmap::pixel(uint32_t x, uint32_t y, int channel) const {
    // Gradients in different directions per channel, plus a little texture
    // so that a codec cannot pass by reproducing only the mean.
    uint32_t v;
    switch (channel) {
    case 0: v = x * 255 / (bitmap.Width - 1); break;
    case 1: v = y * 255 / (bitmap.Height - 1); break;
    default: v = ((x + y) * 2 + ((x / 8 + y / 8) % 2) * 40) % 256; break;
    }
    return static_cast<uint8_t>(v);
}

std::string ansiName(const std::wstring &wide, bool *exact) {
    char buffer[260] = {};
    WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, buffer, sizeof buffer, nullptr, nullptr);
    std::string name(buffer);
    if (exact != nullptr) {
        // Best-fit mappings (a look-alike instead of the default character)
        // do not report a substitute, so compare the way back instead.
        wchar_t back[260] = {};
        MultiByteToWideChar(CP_ACP, 0, buffer, -1, back, 260);
        *exact = wide == back;
    }
    return name;
}

} // namespace wintest
