/*
 * Implements File twice, on Win32 handles and on POSIX descriptors, and adds the buffered
 * FileWriter on top. A File owns at most one open handle, and opening again first closes the old
 * one. Every transfer passes its own offset, so no code here depends on a current file position.
 * FileWriter gathers bytes and sends them through File::writeAt; its destructor does not flush, so
 * flush() must succeed before the File is closed.
 */
#include "file_io.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
// Offsets are cast to off_t below; a 32-bit type would cut off positions from 2 GiB upwards.
static_assert(sizeof(off_t) == 8, "64-bit file offsets required (_FILE_OFFSET_BITS=64)");
#endif

namespace ecw {

#ifdef _WIN32

bool File::createExclusive(const std::string &name) {
    close();
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileA reports failure with INVALID_HANDLE_VALUE, not null, so it must be tested before
    // storing: handle_ uses null to mean closed.
    if (h == INVALID_HANDLE_VALUE) return false;
    handle_ = h;
    return true;
}

bool File::openRead(const std::string &name) {
    close();
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    handle_ = h;
    return true;
}

bool File::isOpen() const { return handle_ != nullptr; }

bool File::readAt(void *data, size_t size, uint64_t offset) const {
    if (!handle_) return false;
    auto *p = static_cast<uint8_t *>(data);
    while (size > 0) {
        // The OVERLAPPED structure carries the 64-bit position in two halves: offset 0x180000000
        // gives Offset 0x80000000 and OffsetHigh 1.
        OVERLAPPED ov{};
        ov.Offset = DWORD(offset & 0xFFFFFFFFu);
        ov.OffsetHigh = DWORD(offset >> 32);
        // The API counts bytes in 32 bits, so larger requests go in 1 GiB pieces.
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : DWORD(size);
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(handle_), p, chunk, &got, &ov) || got == 0) return false;
        p += got;
        size -= got;
        offset += got;
    }
    return true;
}

bool File::writeAt(const void *data, size_t size, uint64_t offset) {
    if (!handle_) return false;
    auto *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        OVERLAPPED ov{};
        ov.Offset = DWORD(offset & 0xFFFFFFFFu);
        ov.OffsetHigh = DWORD(offset >> 32);
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : DWORD(size);
        DWORD put = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), p, chunk, &put, &ov) || put == 0) return false;
        p += put;
        size -= put;
        offset += put;
    }
    return true;
}

bool File::size(uint64_t &out) const {
    LARGE_INTEGER li;
    if (!handle_ || !GetFileSizeEx(static_cast<HANDLE>(handle_), &li)) return false;
    out = uint64_t(li.QuadPart);
    return true;
}

bool File::close() {
    if (!handle_) return true;
    const BOOL ok = CloseHandle(static_cast<HANDLE>(handle_));
    // Cleared even when CloseHandle fails, so the destructor cannot close the same handle twice.
    handle_ = nullptr;
    return ok != 0;
}

bool File::remove(const std::string &name) { return DeleteFileA(name.c_str()) != 0; }

#else

bool File::createExclusive(const std::string &name) {
    close();
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    fd_ = fd;
    return true;
}

bool File::openRead(const std::string &name) {
    close();
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // A read-only open also succeeds on a directory, so only regular files are accepted; testing
    // the descriptor checks the very object that was opened.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool File::isOpen() const { return fd_ >= 0; }

bool File::readAt(void *data, size_t size, uint64_t offset) const {
    if (fd_ < 0) return false;
    auto *p = static_cast<uint8_t *>(data);
    while (size > 0) {
        const ssize_t got = ::pread(fd_, p, size, off_t(offset));
        // A short read just continues the loop, but 0 means end of file and has to fail, or the
        // loop would never finish.
        if (got <= 0) return false;
        p += got;
        size -= size_t(got);
        offset += uint64_t(got);
    }
    return true;
}

bool File::writeAt(const void *data, size_t size, uint64_t offset) {
    if (fd_ < 0) return false;
    auto *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        const ssize_t put = ::pwrite(fd_, p, size, off_t(offset));
        if (put <= 0) return false;
        p += put;
        size -= size_t(put);
        offset += uint64_t(put);
    }
    return true;
}

bool File::size(uint64_t &out) const {
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) return false;
    out = uint64_t(st.st_size);
    return true;
}

bool File::close() {
    if (fd_ < 0) return true;
    const int r = ::close(fd_);
    fd_ = -1;
    return r == 0;
}

bool File::remove(const std::string &name) { return ::unlink(name.c_str()) == 0; }

#endif

// Buffers data that fits, filling up to exactly cap_. With a capacity of 1048576 and 1048000 bytes
// held, adding 1000 flushes first and then buffers the 1000. Blocks of at least cap_ bypass the
// buffer, after the flush that keeps the bytes in order.
bool FileWriter::write(const void *data, size_t size) {
    const auto *p = static_cast<const uint8_t *>(data);
    if (buf_.size() + size > cap_) {
        if (!flush()) return false;
        if (size >= cap_) {
            if (!file_.writeAt(p, size, pos_)) return false;
            pos_ += size;
            return true;
        }
    }
    buf_.insert(buf_.end(), p, p + size);
    return true;
}

bool FileWriter::flush() {
    if (buf_.empty()) return true;
    if (!file_.writeAt(buf_.data(), buf_.size(), pos_)) return false;
    // Advanced only after a successful write, so a failed flush keeps both the bytes and their
    // offset; position() is the same before and after.
    pos_ += buf_.size();
    buf_.clear();
    return true;
}

}  // namespace ecw
