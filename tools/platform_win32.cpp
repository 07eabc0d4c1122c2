// Windows side of platform.h: LoadLibraryExW, GetModuleFileNameW, the wide
// command line, and the system code page for the codec's 8-bit names.
#include "platform.h"

#include <windows.h>

#include <io.h>
#include <shellapi.h>

namespace ecwtool::platform {

const char *const kPluginFileName = "ecwfilter.dll";
const char *const kCodecFileName = "ecwcodec.dll";
const char kPathSeparator = '\\';

namespace {

std::wstring wide(const std::string &utf8, UINT codePage = CP_UTF8) {
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(codePage, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring result(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(codePage, 0, utf8.data(), int(utf8.size()), result.data(), n);
    return result;
}

std::string narrow(const std::wstring &text, UINT codePage = CP_UTF8) {
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(codePage, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(codePage, 0, text.data(), int(text.size()), result.data(), n, nullptr, nullptr);
    return result;
}

} // namespace

void *loadLibrary(const std::string &path, std::string &error) {
    // The altered search path finds the plug-in's own DLLs beside it rather
    // than beside this program.
    HMODULE library = LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library)
        error = "cannot load (Windows error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void *>(library);
}

void *librarySymbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void freeLibrary(void *library) {
    if (library)
        FreeLibrary(static_cast<HMODULE>(library));
}

std::string programFolder() {
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    if (length == 0 || length >= buffer.size())
        return {};
    buffer.resize(length);
    const std::size_t slash = buffer.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::string() : narrow(buffer.substr(0, slash));
}

bool standardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

std::vector<std::string> arguments(int, char **) {
    std::vector<std::string> result;
    int count = 0;
    LPWSTR *list = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!list)
        return result;
    for (int i = 1; i < count; ++i)
        result.push_back(narrow(list[i]));
    LocalFree(list);
    return result;
}

std::string codecFileName(const std::string &path) { return narrow(wide(path), CP_ACP); }

} // namespace ecwtool::platform
