// Files with 64-bit offsets (format/file_io.h): POSIX pread / pwrite, or Windows
// handles with OVERLAPPED offsets, each failure turned into a Status with the
// system's words.
#include "format/file_io.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
// Offsets are held as uint64_t and cast to off_t for pread, pwrite and ftruncate; a 32-bit off_t
// would cut them off silently.
static_assert(sizeof(off_t) == 8, "64-bit file offsets required (_FILE_OFFSET_BITS=64)");
#endif

namespace ecw {

namespace {

#ifdef _WIN32
// The system's text for GetLastError(), without the trailing line break.
std::string systemText(DWORD code) {
    char buf[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ' || buf[n - 1] == '.')) --n;
    // Reached when the system has no text for the code, or when trimming removed all of it.
    if (n == 0) return "system error " + std::to_string(code);
    return std::string(buf, n);
}
// Reads GetLastError() itself, so it must be called straight after the failed call, before another
// system call can replace the code.
Status systemFailure(const char *what, const std::string &name) {
    return fail(Failure::System, "%s '%s': %s", what, name.c_str(), systemText(GetLastError()).c_str());
}
#else
// The default argument is evaluated at each call, so errno is taken as it stands there. A caller
// that does other work after the failure must save errno and pass it in.
Status systemFailure(const char *what, const std::string &name, int err = errno) {
    return fail(Failure::System, "%s '%s': %s", what, name.c_str(), std::strerror(err));
}
#endif

Status notOpen(const char *what) { return fail(Failure::Sequence, "%s: the file is not open", what); }

// Takes the size and offset of the whole request, not of the part still unread, so the message
// describes what the caller asked for.
Status endOfFile(const std::string &name, size_t size, uint64_t offset) {
    return fail(Failure::Truncated, "read '%s': the file ends before byte %s (%s bytes at %s)", name.c_str(),
                thousands(offset + size).c_str(), thousands(size).c_str(), thousands(offset).c_str());
}

}  // namespace

#ifdef _WIN32

Status File::createExclusive(const std::string &name) {
    ECW_TRY(close());
    // CREATE_NEW makes the existence test and the creation one step. A share mode of 0 keeps
    // others from opening the file until it is closed.
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileA reports failure as INVALID_HANDLE_VALUE, which is not null, while this class
    // takes null to mean closed. The value must therefore never reach handle_.
    if (h == INVALID_HANDLE_VALUE) return systemFailure("create", name);
    handle_ = h;
    name_ = name;
    return {};
}

Status File::openRead(const std::string &name) {
    ECW_TRY(close());
    // Other readers are admitted, but an open for writing is refused while this handle lives.
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return systemFailure("open", name);
    handle_ = h;
    name_ = name;
    return {};
}

Status File::openUpdate(const std::string &name) {
    ECW_TRY(close());
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return systemFailure("open", name);
    handle_ = h;
    name_ = name;
    return {};
}

Status File::truncate(uint64_t size) {
    if (!handle_) return notOpen("truncate");
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(size);
    // SetEndOfFile cuts at the file pointer, so the pointer has to be moved first. Reads and
    // writes are not disturbed by this, as they carry their own offsets. A size beyond the present
    // end lengthens the file.
    if (!SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_))
        return systemFailure("truncate", name_);
    return {};
}

bool File::isOpen() const { return handle_ != nullptr; }

Status File::readAt(void *data, size_t size, uint64_t offset) const {
    if (!handle_) return notOpen("read");
    auto *p = static_cast<uint8_t *>(data);
    const uint64_t start = offset;
    const size_t total = size;
    while (size > 0) {
        OVERLAPPED ov{};
        // The 64-bit offset travels in two halves: 0x100000010 becomes OffsetHigh 1 and Offset
        // 0x10. The handle was opened without FILE_FLAG_OVERLAPPED, so the call still waits for
        // its result.
        ov.Offset = DWORD(offset & 0xFFFFFFFFu);
        ov.OffsetHigh = DWORD(offset >> 32);
        // The count is a 32-bit DWORD, so a larger request goes in pieces of at most 1 GiB; 3 GiB
        // take at least three rounds.
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : DWORD(size);
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(handle_), p, chunk, &got, &ov)) {
            // With an OVERLAPPED offset, a read starting at or past the end fails with this code
            // instead of returning 0 bytes. Both forms must be reported as a truncated file, not
            // as a system error.
            if (GetLastError() == ERROR_HANDLE_EOF) return endOfFile(name_, total, start);
            return systemFailure("read", name_);
        }
        if (got == 0) return endOfFile(name_, total, start);
        p += got;
        size -= got;
        offset += got;
    }
    return {};
}

Status File::writeAt(const void *data, size_t size, uint64_t offset) {
    if (!handle_) return notOpen("write");
    auto *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        OVERLAPPED ov{};
        ov.Offset = DWORD(offset & 0xFFFFFFFFu);
        ov.OffsetHigh = DWORD(offset >> 32);
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : DWORD(size);
        DWORD put = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), p, chunk, &put, &ov)) return systemFailure("write", name_);
        // Without this, a write that succeeds but makes no progress would repeat for ever.
        if (put == 0) return fail(Failure::System, "write '%s': nothing written", name_.c_str());
        p += put;
        size -= put;
        offset += put;
    }
    return {};
}

Status File::size(uint64_t &out) const {
    if (!handle_) return notOpen("size");
    LARGE_INTEGER li;
    if (!GetFileSizeEx(static_cast<HANDLE>(handle_), &li)) return systemFailure("size of", name_);
    out = uint64_t(li.QuadPart);
    return {};
}

Status File::close() {
    if (!handle_) return {};
    const BOOL ok = CloseHandle(static_cast<HANDLE>(handle_));
    // Cleared before the result is looked at, so a failed close is not tried again by the
    // destructor or the next open.
    handle_ = nullptr;
    if (!ok) return systemFailure("close", name_);
    return {};
}

Status File::remove(const std::string &name) {
    if (!DeleteFileA(name.c_str())) return systemFailure("remove", name);
    return {};
}

#else

Status File::createExclusive(const std::string &name) {
    ECW_TRY(close());
    // With O_CREAT, O_EXCL refuses any existing name, even a dangling link. O_CLOEXEC keeps the
    // descriptor from programs started later, and the umask may narrow the 0644.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return systemFailure("create", name);
    fd_ = fd;
    name_ = name;
    return {};
}

Status File::openRead(const std::string &name) { return openPosix(name, O_RDONLY); }

Status File::openUpdate(const std::string &name) { return openPosix(name, O_RDWR); }

Status File::truncate(uint64_t size) {
    if (fd_ < 0) return notOpen("truncate");
    // A size beyond the present end lengthens the file with zero bytes.
    if (::ftruncate(fd_, off_t(size)) != 0) return systemFailure("truncate", name_);
    return {};
}

Status File::openPosix(const std::string &name, int mode) {
    ECW_TRY(close());
    int fd = ::open(name.c_str(), mode | O_CLOEXEC);
    if (fd < 0) return systemFailure("open", name);
    struct stat st;
    // open() with O_RDONLY also succeeds on a directory, so the type has to be tested. Asking the
    // descriptor rather than the name makes the answer apply to the very file that was opened.
    if (fstat(fd, &st) != 0) {
        // Saved because the close below may overwrite errno.
        const int err = errno;
        ::close(fd);
        return systemFailure("open", name, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(Failure::System, "open '%s': not a regular file", name.c_str());
    }
    // Stored only after every check has passed, so a refused file leaves the object closed.
    fd_ = fd;
    name_ = name;
    return {};
}

bool File::isOpen() const { return fd_ >= 0; }

Status File::readAt(void *data, size_t size, uint64_t offset) const {
    if (fd_ < 0) return notOpen("read");
    auto *p = static_cast<uint8_t *>(data);
    const uint64_t start = offset;
    const size_t total = size;
    // A short read is normal and the loop goes on from where it stopped. A size of 0 succeeds on
    // any open file, whatever the offset.
    while (size > 0) {
        const ssize_t got = ::pread(fd_, p, size, off_t(offset));
        if (got < 0) {
            // A signal arrived before anything was transferred, so the same request is simply
            // repeated.
            if (errno == EINTR) continue;
            return systemFailure("read", name_);
        }
        if (got == 0) return endOfFile(name_, total, start);
        p += got;
        size -= size_t(got);
        offset += uint64_t(got);
    }
    return {};
}

Status File::writeAt(const void *data, size_t size, uint64_t offset) {
    if (fd_ < 0) return notOpen("write");
    auto *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        const ssize_t put = ::pwrite(fd_, p, size, off_t(offset));
        if (put < 0) {
            if (errno == EINTR) continue;
            return systemFailure("write", name_);
        }
        if (put == 0) return fail(Failure::System, "write '%s': nothing written", name_.c_str());
        p += put;
        size -= size_t(put);
        offset += uint64_t(put);
    }
    return {};
}

Status File::size(uint64_t &out) const {
    if (fd_ < 0) return notOpen("size");
    struct stat st;
    if (fstat(fd_, &st) != 0) return systemFailure("size of", name_);
    out = uint64_t(st.st_size);
    return {};
}

Status File::close() {
    if (fd_ < 0) return {};
    const int r = ::close(fd_);
    // Forgotten even if close failed: the number may already belong to another file, which a
    // second close would hit.
    fd_ = -1;
    if (r != 0) return systemFailure("close", name_);
    return {};
}

Status File::remove(const std::string &name) {
    if (::unlink(name.c_str()) != 0) return systemFailure("remove", name);
    return {};
}

#endif

Status FileWriter::write(const void *data, size_t size) {
    const auto *p = static_cast<const uint8_t *>(data);
    // A write that exactly fills the buffer stays in it. With a capacity of 1000, 700 bytes held
    // and 500 arriving, the 700 are flushed and the 500 buffered; 1200 arriving would go straight
    // to the file.
    if (buf_.size() + size > cap_) {
        // The held bytes belong before the new ones, and pos_ is the file offset of the first held
        // byte, so they must be written before anything goes out directly.
        ECW_TRY(flush());
        if (size >= cap_) {
            ECW_TRY(file_.writeAt(p, size, pos_));
            pos_ += size;
            return {};
        }
    }
    buf_.insert(buf_.end(), p, p + size);
    return {};
}

// The position moves and the buffer empties only after the write succeeded. There is no flush on
// destruction, so the owner must call this after the last write and before closing the file.
Status FileWriter::flush() {
    if (buf_.empty()) return {};
    ECW_TRY(file_.writeAt(buf_.data(), buf_.size(), pos_));
    pos_ += buf_.size();
    buf_.clear();
    return {};
}

}  // namespace ecw
