// HostCopyFile: an atomic copy. The data goes to a new file beside the
// destination, is flushed to disk and then moved over the destination, so
// the destination is either the complete copy or what it was before.
#include "kernel_internal.h"

#include "ecw_platform.h"

#include <string>

namespace {

constexpr int kTempTries = 100;
constexpr DWORD kChunk = 1 << 16;

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE get() const { return h_; }
    bool closeChecked() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return CloseHandle(h) != 0;
    }

private:
    HANDLE h_;
};

// Longest suffix the temporary name adds to the destination: ".~", a
// process id, "-" and a counter, each up to 10 digits.
constexpr size_t kTempSuffixMax = 2 + 10 + 1 + 10;

// Win32 file calls refuse a path of MAX_PATH characters or more unless it is
// in the "\\?\" form. The temporary name adds to the destination, so a
// destination near that limit is taken to its full "\\?\" form (which the
// calls then use as it stands); other names are left as the caller gave them.
std::wstring destinationPath(const FltWChar *destination) {
    std::wstring to = destination;
    if (to.size() + kTempSuffixMax < MAX_PATH || to.rfind(L"\\\\?\\", 0) == 0 ||
        to.rfind(L"\\\\.\\", 0) == 0)
        return to;
    const DWORD need = GetFullPathNameW(destination, 0, nullptr, nullptr);
    if (need == 0) return to;
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(destination, need, full.data(), nullptr);
    if (got == 0 || got >= need) return to;
    full.resize(got);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

} // namespace

extern "C" HOST_SERVICE int32_t FLT_API HostCopyFile(const FltWChar *source,
                                                    const FltWChar *destination, int32_t flags) {
    const bool fault = hostkernel::takeCopyFault();
    if (flags != 0 || source == nullptr || destination == nullptr || destination[0] == 0) return 0;
    Handle in(CreateFileW(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (in.get() == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(in.get(), &size)) return 0;

    const std::wstring to = destinationPath(destination);
    static volatile LONG counter = 0;
    std::wstring temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int i = 0; i < kTempTries && h == INVALID_HANDLE_VALUE; ++i) {
        temp = to + L".~" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(InterlockedIncrement(&counter));
        h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return 0;
    }
    if (h == INVALID_HANDLE_VALUE) return 0;
    Handle out(h);
    std::string buffer(kChunk, '\0');
    LONGLONG done = 0;
    const LONGLONG stopAt = fault ? size.QuadPart / 2 : size.QuadPart;
    bool ok = true;
    while (ok && done < stopAt) {
        DWORD want = stopAt - done < kChunk ? static_cast<DWORD>(stopAt - done) : kChunk;
        DWORD got = 0, put = 0;
        ok = ReadFile(in.get(), buffer.data(), want, &got, nullptr) && got == want &&
             WriteFile(out.get(), buffer.data(), got, &put, nullptr) && put == got;
        done += got;
    }
    ok = ok && !fault && FlushFileBuffers(out.get());
    if (!out.closeChecked() || !ok ||
        !MoveFileExW(temp.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temp.c_str());
        return 0;
    }
    return 1;
}
