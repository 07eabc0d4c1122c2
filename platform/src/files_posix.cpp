// Temporary names and file deletion with the contracts of the Windows calls of
// the same names (see ecw_platform.h).
#include "ecw_platform.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// Numbers are 16 bits wide, as on Windows: at most four hex digits.
constexpr UINT kNumberSpace = 0x10000;

std::atomic<UINT> nextNumber{0};

DWORD errorOfErrno(int error) {
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENAMETOOLONG: return ERROR_BUFFER_OVERFLOW;
    default: return ERROR_ACCESS_DENIED;
    }
}

// First number to try with uUnique 0: differs between processes and between
// calls, so that concurrent callers rarely try the same names; uniqueness
// itself comes from the exclusive creation.
UINT firstNumber() {
    static const UINT seed = [] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<UINT>(now.tv_nsec ^ now.tv_sec);
    }();
    // The process id is mixed in on every call: processes forked after the
    // seed was taken still start far apart.
    const UINT pid = static_cast<UINT>(getpid());
    return (seed ^ (pid * 40503u) ^ (pid >> 5)) + nextNumber.fetch_add(1);
}

// The file system's (UTF-8) form of a wide name; false for invalid UTF-16,
// with the error set.
bool utf8Of(LPCWSTR wide, std::string &name) {
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0,
                                         nullptr, nullptr);
    if (size <= 0) return false;
    name.assign(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, name.data(), size, nullptr,
                            nullptr) != size)
        return false;
    name.pop_back(); // the terminator
    return true;
}

// Copies `text` (terminator included) when it fits, with the return values of
// the Windows calls that fill a caller's buffer.
DWORD copyOut(const std::u16string &text, LPWSTR buffer, DWORD capacity) {
    if (text.size() + 1 > capacity) return static_cast<DWORD>(text.size() + 1);
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(text.size());
}

} // namespace

extern "C" {

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
    char path[MAX_PATH * 4];
    const DWORD length = GetTempPathA(sizeof path, path);
    if (length == 0 || length >= sizeof path) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (units <= 0) return 0;
    std::u16string wide(static_cast<std::size_t>(units), u'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), units) != units)
        return 0;
    wide.pop_back();
    return copyOut(wide, lpBuffer, nBufferLength);
}

DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer) {
    if (lpszLongPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string name;
    if (!utf8Of(lpszLongPath, name)) return 0;
    struct stat info {};
    if (name.empty() || stat(name.c_str(), &info) != 0) {
        SetLastError(name.empty() ? ERROR_PATH_NOT_FOUND : errorOfErrno(errno));
        return 0;
    }
    return copyOut(std::u16string(reinterpret_cast<const char16_t *>(lpszLongPath)), lpszShortPath,
                   cchBuffer);
}

DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
    const char *dir = std::getenv("TMPDIR");
    std::string path = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
    if (path.back() != '/') path.push_back('/');
    if (path.size() + 1 > nBufferLength) return static_cast<DWORD>(path.size() + 1);
    if (lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::memcpy(lpBuffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique,
                      LPSTR lpTempFileName) {
    if (lpPathName == nullptr || lpTempFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string base(lpPathName[0] != '\0' ? lpPathName : ".");
    if (base.back() != '/' && base.back() != '\\') base.push_back('/');
    if (lpPrefixString != nullptr) base.append(lpPrefixString, strnlen(lpPrefixString, 3));

    auto form = [&](UINT number, std::string &name) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%X.TMP", number);
        name = base + digits;
        return name.size() + 1 <= MAX_PATH;
    };
    std::string name;
    if (uUnique != 0) {
        UINT number = uUnique % kNumberSpace;
        if (!form(number, name)) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        std::memcpy(lpTempFileName, name.c_str(), name.size() + 1);
        return number;
    }
    UINT number = firstNumber() % kNumberSpace;
    for (UINT tries = 0; tries < kNumberSpace; ++tries, number = (number + 1) % kNumberSpace) {
        if (number == 0) continue;
        if (!form(number, name)) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            std::memcpy(lpTempFileName, name.c_str(), name.size() + 1);
            return number;
        }
        if (errno != EEXIST) {
            SetLastError(errorOfErrno(errno));
            return 0;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name;
    if (!utf8Of(lpFileName, name)) return FALSE;
    if (name.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (unlink(name.c_str()) != 0) {
        SetLastError(errorOfErrno(errno));
        return FALSE;
    }
    return TRUE;
}

} // extern "C"
