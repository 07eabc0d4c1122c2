// Windows side of platform.h: LoadLibraryExW, GetModuleFileNameW, the wide
// command line, the system code page for the codec's 8-bit names, the file
// calls that place outputs (GetFileInformationByHandle for identity,
// ReplaceFileW and MoveFileExW for the final step) and console control
// events for interruption.
#include "platform.h"
#include "text.h"

#include <windows.h>
#include <objbase.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <streambuf>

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

std::string systemReason(DWORD code);
std::string placeReason(const std::string &folder, DWORD code);

} // namespace

void *loadLibrary(const std::string &path, std::string &error) {
    // The altered search path finds the plug-in's own DLLs beside it rather
    // than beside this program.
    HMODULE library = LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) {
        const DWORD code = GetLastError();
        if (GetFileAttributesW(wide(path).c_str()) == INVALID_FILE_ATTRIBUTES)
            error = "no such file";
        else if (code == ERROR_MOD_NOT_FOUND)
            error = "a DLL it needs is missing (" + systemReason(code) + ", Windows error " + std::to_string(code) + ")";
        else
            error = "cannot load (" + systemReason(code) + ", Windows error " + std::to_string(code) + ")";
    }
    return reinterpret_cast<void *>(library);
}

// The version resource would need version.dll, which ecw.exe does not
// depend on; the codec's own ecwCodecVersion says the project's version.
std::string libraryVersion(const std::string &path) {
    // The version resource's fixed part, read from the file as data (nothing
    // of it runs): the block's header and its key "VS_VERSION_INFO", padded to
    // 4 bytes, then VS_FIXEDFILEINFO.
    HMODULE file = LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!file)
        return {};
    std::string version;
    const HRSRC found = FindResourceW(file, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16)); // RT_VERSION
    const HGLOBAL loaded = found ? LoadResource(file, found) : nullptr;
    const auto *block = loaded ? static_cast<const std::uint8_t *>(LockResource(loaded)) : nullptr;
    constexpr std::size_t kFixedAt = 40; // 6 bytes of header, 16 wide characters of key, padding
    if (block && SizeofResource(file, found) >= kFixedAt + sizeof(VS_FIXEDFILEINFO)) {
        VS_FIXEDFILEINFO fixed;
        std::memcpy(&fixed, block + kFixedAt, sizeof fixed);
        if (fixed.dwSignature == 0xFEEF04BD) {
            version = std::to_string(HIWORD(fixed.dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed.dwFileVersionMS)) +
                      "." + std::to_string(HIWORD(fixed.dwFileVersionLS));
            if (LOWORD(fixed.dwFileVersionLS) != 0)
                version += "." + std::to_string(LOWORD(fixed.dwFileVersionLS));
        }
    }
    FreeLibrary(file);
    return version;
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

unsigned terminalColumns() {
    const std::string columns = environment("COLUMNS");
    if (!columns.empty() && columns.find_first_not_of("0123456789") == std::string::npos && columns.size() < 6)
        return unsigned(std::stoul(columns));
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return unsigned(info.srWindow.Right - info.srWindow.Left + 1);
    return 0;
}

void useUtf8Names() {}

std::vector<std::string> arguments(int, char **) {
    std::vector<std::string> result;
    int count = 0;
    LPWSTR *list = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!list)
        return result;
    for (int i = 1; i < count; ++i) {
        // "/?" is how Windows programs are asked for help.
        const std::wstring argument = list[i];
        result.push_back(argument == L"/?" ? std::string("--help") : narrow(argument));
    }
    LocalFree(list);
    return result;
}

namespace {

// `text` in the system code page when every character has a byte form of its
// own (no best-fit look-alike, no default character, the same text back).
bool exactAnsi(const std::wstring &text, std::string &out) {
    out.clear();
    if (text.empty())
        return true;
    const bool utf8 = GetACP() == CP_UTF8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL *used = utf8 ? nullptr : &usedDefault;
    const int n = WideCharToMultiByte(CP_ACP, flags, text.data(), int(text.size()), nullptr, 0, nullptr, used);
    if (n <= 0 || usedDefault)
        return false;
    out.assign(std::size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, flags, text.data(), int(text.size()), out.data(), n, nullptr, used);
    if (usedDefault || wide(out, CP_ACP) != text) {
        out.clear();
        return false;
    }
    return true;
}

} // namespace

std::string codecFileName(const std::string &path) {
    const std::wstring name = wide(path);
    std::string result;
    if (exactAnsi(name, result))
        return result;
    std::wstring shortName(32768, L'\0');
    const DWORD length = GetShortPathNameW(name.c_str(), shortName.data(), DWORD(shortName.size()));
    if (length == 0 || length >= shortName.size())
        return {};
    shortName.resize(length);
    return exactAnsi(shortName, result) ? result : std::string();
}

std::string missingFileReason(const std::string &path) {
    const std::size_t slash = path.find_last_of("\\/");
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (folder.size() == 2 && folder[1] == ':')
        folder += '\\';
    if (folder.empty() || GetFileAttributesW(wide(folder).c_str()) != INVALID_FILE_ATTRIBUTES)
        return "no such file";
    return placeReason(folder, ERROR_PATH_NOT_FOUND);
}

std::string codecTemporaryProblem(const std::string &destination) {
    std::wstring temp(MAX_PATH + 1, L'\0');
    const DWORD length = GetTempPathW(DWORD(temp.size()), temp.data());
    temp.resize(length > 0 && length < temp.size() ? length : 0);
    while (temp.size() > 3 && (temp.back() == L'\\' || temp.back() == L'/'))
        temp.pop_back();
    const std::string tempFolder = narrow(temp);
    const std::size_t slash = destination.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? std::string(".") : destination.substr(0, slash);
    if (!tempFolder.empty() && !codecFileName(tempFolder).empty())
        return {};
    if (!codecFileName(folder).empty())
        return {};
    return "the codec makes its temporary file by an 8-bit name, and neither the temporary folder '" + tempFolder +
           "' nor the output's folder '" + folder + "' has one in the system code page (" +
           std::to_string(GetACP()) + ") or a short name: set TEMP to a folder named within that code page";
}

std::string codecNameProblem(const std::string &path) {
    if (path.empty() || !codecFileName(path).empty())
        return {};
    return "its name has characters that the system code page (" + std::to_string(GetACP()) +
           ") lacks, and its volume gives it no short name, so the plug-in cannot open it; "
           "give the file (and its folders) names in that code page";
}

// Multithreaded: a reader opened here may be used from a worker thread. A
// failure (a thread already in another apartment) is left to the image
// codecs, which then report it on the file that needs them.
namespace {

// A console's stream buffer: UTF-8 in, WriteConsoleW out, a character cut
// between two writes held until its last byte comes.
class ConsoleBuffer final : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            pending_.push_back(traits_type::to_char_type(c));
            if (c == '\n')
                return write() ? c : traits_type::eof();
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char *text, std::streamsize count) override {
        pending_.append(text, std::size_t(count));
        return write() ? count : 0;
    }
    int sync() override { return write() ? 0 : -1; }

private:
    bool write() {
        const std::size_t whole = wholeUtf8Prefix(pending_);
        if (whole == 0)
            return true;
        const std::wstring text = wide(pending_.substr(0, whole));
        pending_.erase(0, whole);
        for (std::size_t at = 0; at < text.size();) {
            DWORD written = 0;
            const DWORD chunk = DWORD(std::min<std::size_t>(text.size() - at, 8192));
            if (!WriteConsoleW(console_, text.data() + at, chunk, &written, nullptr) || written == 0)
                return false;
            at += written;
        }
        return true;
    }
    HANDLE console_;
    std::string pending_;
};

void useConsoleFor(std::ostream &stream, DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !handle || !GetConsoleMode(handle, &mode))
        return;
    // Lives as long as the program: the stream may be written until exit.
    static ConsoleBuffer *buffers[2] = {};
    ConsoleBuffer *&buffer = buffers[which == STD_OUTPUT_HANDLE ? 0 : 1];
    if (!buffer)
        buffer = new ConsoleBuffer(handle);
    stream.flush();
    stream.rdbuf(buffer);
}

} // namespace

void useConsoleText(std::ostream &out, std::ostream &err) {
    useConsoleFor(out, STD_OUTPUT_HANDLE);
    useConsoleFor(err, STD_ERROR_HANDLE);
}

ImageServices::ImageServices() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}

ImageServices::~ImageServices() {
    if (initialised_)
        CoUninitialize();
}

void *dependencySymbol(void *, const char *dependency, const char *name) {
    // The plug-in's own imports are loaded with it: look the DLL up among
    // the loaded modules only, never load it here.
    HMODULE module = GetModuleHandleW(wide(dependency).c_str());
    return module ? reinterpret_cast<void *>(GetProcAddress(module, name)) : nullptr;
}

// ---- Files ----

namespace {

// The system's words for a Windows error code, without the trailing full
// stop and line break FormatMessage adds.
std::string systemReason(DWORD code) {
    if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED)
        return "broken pipe (the program reading it has stopped)";
    wchar_t *text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string result;
    if (length > 0 && text)
        result = narrow(std::wstring(text, length));
    if (text)
        LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' ||
                               result.back() == '.'))
        result.pop_back();
    return result.empty() ? "Windows error " + std::to_string(code) : result;
}

std::string lastSystemReason() { return systemReason(GetLastError()); }

// Why a file cannot be made in `folder` when the system finds no file or
// path there: no such drive, or no such folder.
std::string placeReason(const std::string &folder, DWORD code) {
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND && code != ERROR_INVALID_DRIVE)
        return systemReason(code);
    const std::wstring name = wide(folder.empty() ? "." : folder);
    if (name.size() >= 2 && name[1] == L':') {
        const std::wstring root = name.substr(0, 2) + L"\\";
        if (GetDriveTypeW(root.c_str()) == DRIVE_NO_ROOT_DIR)
            return "there is no drive " + narrow(name.substr(0, 2));
    }
    return "the folder '" + folder + "' does not exist";
}

bool brokenPipe(DWORD code) {
    return code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED;
}

// The C library's words for `code`; a write to a pipe whose reader has gone
// shows as EINVAL there, and the system's last error says what happened.
std::string reason(int code) {
    if ((code == EINVAL || code == EPIPE) && brokenPipe(GetLastError()))
        return systemReason(ERROR_BROKEN_PIPE);
    return std::strerror(code);
}


// A handle closed when it goes.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() {
        if (valid())
            CloseHandle(handle_);
    }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const { return handle_; }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }

private:
    HANDLE handle_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME;
}

bool writeAll(HANDLE out, const std::uint8_t *data, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = DWORD(size > (1u << 30) ? (1u << 30) : size);
        DWORD put = 0;
        if (!WriteFile(out, data, chunk, &put, nullptr))
            return false;
        if (put == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        data += put;
        size -= put;
    }
    return true;
}

} // namespace

bool fileStatus(const std::string &path, FileStatus &status, std::string &error) {
    status = FileStatus();
    // No access rights asked: the handle only answers questions, and the
    // backup flag lets it name a folder too.
    Handle file(CreateFileW(wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                            nullptr));
    if (!file.valid()) {
        const DWORD code = GetLastError();
        if (missing(code)) // nothing there, or a dangling link
            return true;
        error = systemReason(code);
        return false;
    }
    const DWORD type = GetFileType(file.get());
    if (type == FILE_TYPE_CHAR) {
        status.kind = FileKind::Device;
        return true;
    }
    if (type == FILE_TYPE_PIPE) {
        status.kind = FileKind::Fifo;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.get(), &info)) {
        error = lastSystemReason();
        return false;
    }
    status.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Directory : FileKind::Regular;
    status.volume = info.dwVolumeSerialNumber;
    status.index = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    status.links = info.nNumberOfLinks;
    status.readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    return true;
}

bool isSymbolicLink(const std::string &path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool resolveLinks(const std::string &path, std::string &target, std::string &error) {
    target = path;
    Handle file(CreateFileW(wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                            nullptr));
    if (!file.valid()) {
        const DWORD code = GetLastError();
        if (missing(code))
            return true; // a dangling link: the name itself is written
        error = systemReason(code);
        return false;
    }
    std::wstring final(32768, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(file.get(), final.data(), DWORD(final.size()), 0);
    if (length == 0 || length >= final.size()) {
        error = lastSystemReason();
        return false;
    }
    final.resize(length);
    if (final.rfind(L"\\\\?\\UNC\\", 0) == 0)
        final = L"\\\\" + final.substr(8);
    else if (final.rfind(L"\\\\?\\", 0) == 0)
        final = final.substr(4);
    target = narrow(final);
    return true;
}

bool canRead(const std::string &path, std::string &error) {
    Handle file(CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file.valid()) {
        error = lastSystemReason();
        return false;
    }
    return true;
}

bool createUniqueFile(const std::string &folder, const std::string &stem, std::string &name, unsigned &mode,
                      std::string &error) {
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", unsigned(entropy()));
        const std::string candidate = folder + "\\" + stem + suffix;
        Handle file(CreateFileW(wide(candidate).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
                continue;
            error = placeReason(folder, code);
            return false;
        }
        mode = 0;
        name = candidate;
        return true;
    }
    error = systemReason(ERROR_FILE_EXISTS);
    return false;
}

bool createPrivateFolder(std::string &name, std::string &error, const std::string &stem) {
    std::wstring base(MAX_PATH + 1, L'\0');
    const DWORD length = GetTempPathW(DWORD(base.size()), base.data());
    if (length == 0 || length > base.size()) {
        error = lastSystemReason();
        return false;
    }
    base.resize(length);
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", unsigned(entropy()));
        const std::string candidate = narrow(base) + stem + suffix;
        // The user's temporary folder is the user's own: the folder inherits
        // its permissions.
        if (CreateDirectoryW(wide(candidate).c_str(), nullptr)) {
            name = candidate;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            error = lastSystemReason();
            return false;
        }
    }
    error = systemReason(ERROR_ALREADY_EXISTS);
    return false;
}

void removeFile(const std::string &path) { DeleteFileW(wide(path).c_str()); }

void removeFolder(const std::string &path) { RemoveDirectoryW(wide(path).c_str()); }

bool setMode(const std::string &, unsigned, std::string &) { return true; }

void copyOwner(const std::string &, const std::string &) {}

bool replaceFile(const std::string &from, const std::string &to, bool exists, std::string &error) {
    const std::wstring source = wide(from), destination = wide(to);
    {
        // The data on disk before the name points at it.
        Handle file(CreateFileW(source.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!file.valid() || !FlushFileBuffers(file.get())) {
            error = lastSystemReason();
            return false;
        }
    }
    // The replaced file's hidden, system, archive and not-indexed
    // attributes carry over (ReplaceFileW is meant to keep them; not every
    // system does); read-only outputs are refused before any work.
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD old = exists ? GetFileAttributesW(destination.c_str()) : INVALID_FILE_ATTRIBUTES;
    const DWORD kept = old == INVALID_FILE_ATTRIBUTES ? 0 : old & kKept;
    if (kept != 0) {
        const DWORD now = GetFileAttributesW(source.c_str());
        if (now != INVALID_FILE_ATTRIBUTES)
            SetFileAttributesW(source.c_str(), (now & ~FILE_ATTRIBUTE_NORMAL) | kept);
    }
    // ReplaceFileW keeps the replaced file's security and streams; a file
    // system without it (or a new name) takes the plain move. A hidden or
    // system destination must be replaced by a file of the same attributes
    // (given above), or the move is refused.
    if (exists && ReplaceFileW(destination.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                               nullptr))
        return true;
    if (MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    error = lastSystemReason();
    return false;
}

bool copyInto(const std::string &from, const std::string &to, bool truncate, std::string &error) {
    Handle in(CreateFileW(wide(from).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!in.valid()) {
        error = lastSystemReason();
        return false;
    }
    if (to.empty())
        std::fflush(stdout); // what the stream holds goes first
    Handle opened(to.empty() ? INVALID_HANDLE_VALUE
                             : CreateFileW(wide(to).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, truncate ? TRUNCATE_EXISTING : OPEN_EXISTING, 0, nullptr));
    if (!to.empty() && !opened.valid()) {
        error = lastSystemReason();
        return false;
    }
    const HANDLE out = to.empty() ? GetStdHandle(STD_OUTPUT_HANDLE) : opened.get();
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in.get(), buffer.data(), DWORD(buffer.size()), &got, nullptr) ||
            !writeAll(out, buffer.data(), got)) {
            error = lastSystemReason();
            return false;
        }
        if (got == 0)
            break;
    }
    if (!to.empty() && !CloseHandle(opened.release())) {
        error = lastSystemReason();
        return false;
    }
    return true;
}

bool rewriteInPlace(const std::string &from, const std::string &to, std::string &error) {
    Handle in(CreateFileW(wide(from).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    LARGE_INTEGER size{}, old{};
    if (!in.valid() || !GetFileSizeEx(in.get(), &size)) {
        error = lastSystemReason();
        return false;
    }
    Handle out(CreateFileW(wide(to).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr));
    if (!out.valid() || !GetFileSizeEx(out.get(), &old)) {
        error = lastSystemReason();
        return false;
    }
    // The room first: setting the end past the old one allocates it (a full
    // disk fails here), and the old length is put back on failure.
    const LARGE_INTEGER start{};
    if (size.QuadPart > old.QuadPart &&
        (!SetFilePointerEx(out.get(), size, nullptr, FILE_BEGIN) || !SetEndOfFile(out.get()))) {
        error = lastSystemReason();
        if (SetFilePointerEx(out.get(), old, nullptr, FILE_BEGIN))
            SetEndOfFile(out.get());
        return false;
    }
    if (!SetFilePointerEx(out.get(), start, nullptr, FILE_BEGIN)) {
        error = lastSystemReason();
        return false;
    }
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in.get(), buffer.data(), DWORD(buffer.size()), &got, nullptr) ||
            !writeAll(out.get(), buffer.data(), got)) {
            error = lastSystemReason();
            return false;
        }
        if (got == 0)
            break;
    }
    if (!SetEndOfFile(out.get()) || !FlushFileBuffers(out.get()) || !CloseHandle(out.release())) {
        error = lastSystemReason();
        return false;
    }
    return true;
}

bool isNullDevice(const std::string &path) {
    std::string name = path;
    for (char &c : name)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    if (name.rfind("\\\\.\\", 0) == 0)
        name = name.substr(4);
    // Older Windows also take NUL with an extension as the device, newer
    // ones a file of that name: only the bare name counts.
    return name == "NUL" || name == "NUL:";
}

bool isStandardOutput(const std::string &path) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    BY_HANDLE_FILE_INFORMATION a, b;
    if (output == INVALID_HANDLE_VALUE || !output || GetFileType(output) == FILE_TYPE_CHAR ||
        !GetFileInformationByHandle(output, &a))
        return false;
    Handle named(CreateFileW(wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    return named.valid() && GetFileInformationByHandle(named.get(), &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

bool standardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

bool standardInputIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

bool isTerminal(const std::string &path) {
    Handle device(CreateFileW(wide(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    DWORD mode = 0;
    return device.valid() && GetConsoleMode(device.get(), &mode);
}

std::string lastFileFailure() {
    const DWORD code = GetLastError();
    switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_FILE_TOO_LARGE:
        return systemReason(code);
    default:
        return {};
    }
}

std::FILE *openExisting(const std::string &path, bool update, std::string &error) {
    Handle file(CreateFileW(wide(path).c_str(), GENERIC_WRITE | (update ? GENERIC_READ : 0),
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file.valid()) {
        error = lastSystemReason();
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_BINARY);
    if (fd < 0) {
        error = reason(errno);
        return nullptr;
    }
    file.release(); // the descriptor owns it now
    std::FILE *stream = _fdopen(fd, update ? "r+b" : "wb");
    if (!stream) {
        error = reason(errno);
        _close(fd);
    }
    return stream;
}

std::FILE *standardOutput() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    return stdout;
}

std::FILE *standardInput() {
    _setmode(_fileno(stdin), _O_BINARY);
    return stdin;
}

// ---- Processes and the temporary folder ----

unsigned long processId() { return GetCurrentProcessId(); }

bool processExists(unsigned long id) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(id));
    if (!process)
        return GetLastError() != ERROR_INVALID_PARAMETER; // no such process
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

std::string temporaryFolder() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
    if (length == 0 || length > MAX_PATH + 1)
        return ".";
    std::wstring path(buffer, length);
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/'))
        path.pop_back();
    return narrow(path);
}

// GetTempPathW reads TMP first.
std::string temporaryFolderSetting() { return environment("TMP"); }

bool setTemporaryFolder(const std::string &setting) {
    return SetEnvironmentVariableW(L"TMP", setting.empty() ? nullptr : wide(setting).c_str()) != 0;
}

// ---- Interruption ----

namespace {

volatile LONG recordedSignal = 0;

// Runs on a thread of its own that the system starts. Ctrl-C is SIGINT's
// number, Ctrl-Break, closing the console, logging off and shutting down are
// SIGTERM's; the first event is recorded, and every one is handled, so that a
// second one waits for the cleanup the first started.
std::atomic<void (*)(std::uint8_t)> stopHook{nullptr};

BOOL WINAPI recordEvent(DWORD event) {
    const LONG signal = event == CTRL_C_EVENT ? 2 : 15;
    InterlockedCompareExchange(&recordedSignal, signal, 0);
    if (const auto hook = stopHook.load())
        hook(1);
    return TRUE;
}

} // namespace

void watchInterruptions() { SetConsoleCtrlHandler(recordEvent, TRUE); }

void setStopHook(void (*hook)(std::uint8_t)) {
    stopHook.store(hook);
    if (hook && interruption() != 0)
        hook(1);
}

int interruption() { return int(InterlockedCompareExchange(&recordedSignal, 0, 0)); }

void sleepFor(unsigned milliseconds) { Sleep(milliseconds); }

std::string environment(const char *name) {
    const wchar_t *value = _wgetenv(wide(name).c_str());
    return value ? narrow(value) : "";
}

// The C runtime's environment, which the codec DLL shares (both use
// msvcrt.dll); _putenv keeps a copy of the text, so a temporary will do.
bool setEnvironment(const char *name, const std::string &value) {
    return _putenv((std::string(name) + "=" + value).c_str()) == 0;
}

} // namespace ecwtool::platform
