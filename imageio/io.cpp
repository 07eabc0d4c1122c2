// The byte streams under the formats: files opened by UTF-8 name, streams
// the caller owns, and memory.
#include "formats.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <sys/stat.h>
#endif

namespace imageio::detail {
namespace {

// Gives the position as 64 bits on either platform. A negative result means the stream has no
// position to report, which is how streamSeekable first spots a pipe.
std::int64_t tellStream(std::FILE *file) noexcept {
#ifdef _WIN32
    return _ftelli64(file);
#else
    return std::int64_t(ftello(file));
#endif
}

int seekStream(std::FILE *file, std::int64_t offset) noexcept {
#ifdef _WIN32
    return _fseeki64(file, offset, SEEK_SET);
#else
    return fseeko(file, off_t(offset), SEEK_SET);
#endif
}

std::string systemMessage(int code) {
    return std::generic_category().message(code);
}

#ifdef _WIN32
// Two passes: the first call only measures, the second fills. The length is passed explicitly, so
// n counts no terminator; "é.png" is 6 bytes of UTF-8 and gives n = 5. An empty name or a failed
// conversion gives an empty wide string.
std::wstring wideName(const std::string &name) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, name.data(), int(name.size()), nullptr, 0);
    std::wstring wide(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, name.data(), int(name.size()), wide.data(), n);
    return wide;
}
#endif

std::FILE *openUtf8(const std::string &name, const char *mode) {
#ifdef _WIN32
    // The modes used here are plain ASCII ("rb", "w+b"), so widening them one char at a time is
    // enough.
    const std::wstring wmode(mode, mode + std::strlen(mode));
    return _wfopen(wideName(name).c_str(), wmode.c_str());
#else
    return std::fopen(name.c_str(), mode);
#endif
}

void removeUtf8(const std::string &name) noexcept {
#ifdef _WIN32
    // The conversion allocates and may throw, which would end the program in a noexcept function.
    // Removal is best effort, so the failure is dropped.
    try {
        _wremove(wideName(name).c_str());
    } catch (...) {
    }
#else
    std::remove(name.c_str());
#endif
}

// Whether a stream can seek back to where it is: regular files can, pipes
// and terminals cannot.
bool streamSeekable(std::FILE *file, std::int64_t &position) noexcept {
    // position is written even when the answer is false, so a caller's base_ may end up negative.
    // The code that adds to base_ therefore has to run only on seekable streams.
    position = tellStream(file);
    if (position < 0)
        return false;
#ifndef _WIN32
    struct stat status;
    // The file type decides as well as the position, because some devices report a position
    // without being able to return to it.
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
#else
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) != FILE_TYPE_DISK)
        return false;
#endif
    // Seeking to the current position moves nothing but proves that a seek works on this stream.
    return seekStream(file, position) == 0;
}

} // namespace

// Even this assignment may need memory. If it throws, error keeps its old text and the caller
// still has the failed return value to go by.
void setOutOfMemory(std::string &error) noexcept {
    try {
        error = "out of memory";
    } catch (...) {
    }
}

// ---- Input ----

std::unique_ptr<Input> Input::openFile(const std::string &fileName, std::string &error) noexcept {
    try {
        std::unique_ptr<Input> input(new Input);
#ifndef _WIN32
        // On some systems fopen opens a directory for reading and only the first read fails, so
        // directories are turned away beforehand. A failing stat is ignored here: the open below
        // meets the same problem and reports it.
        struct stat status;
        if (stat(fileName.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            error = "is a directory";
            return nullptr;
        }
#else
        const DWORD attributes = GetFileAttributesW(wideName(fileName).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            error = "is a directory";
            return nullptr;
        }
#endif
        // Cleared so that the message below reflects this open and not an earlier call. If the
        // open fails and leaves it at 0, the text falls back to "cannot open".
        errno = 0;
        input->file_ = openUtf8(fileName, "rb");
        if (!input->file_) {
            error = errno == ENOENT ? std::string("no such file") : errno ? systemMessage(errno) : "cannot open";
            return nullptr;
        }
        // Set only once the open has succeeded; from here on the destructor closes the file.
        input->owned_ = true;
        input->seekable_ = streamSeekable(input->file_, input->base_);
        return input;
    } catch (const std::bad_alloc &) {
        setOutOfMemory(error);
        return nullptr;
    }
}

// The stream stays the caller's: owned_ is not set, so the destructor leaves it open. Offset 0 is
// wherever the stream stands now; if it is at byte 100, seek(0) later returns to byte 100. Null
// means the allocation failed.
std::unique_ptr<Input> Input::fromStream(std::FILE *stream) noexcept {
    std::unique_ptr<Input> input(new (std::nothrow) Input);
    if (!input)
        return nullptr;
    input->file_ = stream;
    input->seekable_ = streamSeekable(stream, input->base_);
    return input;
}

// The bytes are not copied, so they must outlive the Input. Null data counts as zero bytes
// whatever size says; with neither memory_ nor file_ set, the other methods treat the Input as
// empty memory.
std::unique_ptr<Input> Input::fromMemory(const std::uint8_t *data, std::size_t size) noexcept {
    std::unique_ptr<Input> input(new (std::nothrow) Input);
    if (!input)
        return nullptr;
    input->memory_ = data;
    input->memorySize_ = data ? size : 0;
    input->seekable_ = true;
    return input;
}

Input::~Input() {
    if (file_ && owned_)
        std::fclose(file_);
}

// Hands out bytes peeked from a pipe first, then goes to the source. With 8 bytes peeked, a read
// of 20 copies those 8 and asks the source for 12. A short count means the end or an error, and
// errno_ tells which.
std::size_t Input::read(void *data, std::size_t size) noexcept {
    auto *out = static_cast<std::uint8_t *>(data);
    std::size_t done = 0;
    if (peekedUsed_ < peekedSize_) {
        done = std::min(size, peekedSize_ - peekedUsed_);
        std::memcpy(out, peeked_ + peekedUsed_, done);
        peekedUsed_ += done;
    }
    if (done < size) {
        if (memory_ || !file_) {
            const std::size_t left = position_ < memorySize_ ? memorySize_ - std::size_t(position_) : 0;
            const std::size_t n = std::min(size - done, left);
            if (n)
                std::memcpy(out + done, memory_ + position_, n);
            done += n;
        } else {
            errno = 0;
            const std::size_t n = std::fread(out + done, 1, size - done, file_);
            // A short fread alone is just the end of the data; only ferror makes it an error. EIO
            // stands in when the C library left errno at 0, so that errno_ is nonzero after a
            // failure.
            if (n < size - done && std::ferror(file_))
                errno_ = errno ? errno : EIO;
            done += n;
        }
    }
    position_ += done;
    return done;
}

// Looks ahead without moving position_. The request is cut to kSignatureBytes, so a caller can get
// fewer bytes than it asked for even when more data follows.
std::size_t Input::peek(std::uint8_t *data, std::size_t size) noexcept {
    size = std::min(size, kSignatureBytes);
    if (memory_ || !file_) {
        const std::size_t n = std::min(size, position_ < memorySize_ ? memorySize_ - std::size_t(position_) : 0);
        if (n)
            std::memcpy(data, memory_ + position_, n);
        return n;
    }
    if (seekable_) {
        // On a seekable file, peeking is a read followed by a seek back. If the way back fails the
        // position is lost, so no bytes are reported.
        const std::uint64_t at = position_;
        const std::size_t n = read(data, size);
        if (!seek(at))
            return 0;
        return n;
    }
    // A pipe: the peeked bytes are kept and handed out first. Only the
    // stream's very first bytes are ever peeked.
    if (position_ != 0 || peekedSize_ != 0) {
        // A repeated peek gets the same stored bytes, at most as many as the first one fetched. A
        // first peek made after reading has begun finds nothing stored and returns 0.
        const std::size_t n = std::min(size, peekedSize_);
        std::memcpy(data, peeked_, n);
        return n;
    }
    errno = 0;
    // position_ stays at 0 here because nothing has been handed out yet; read() counts these bytes
    // when it delivers them.
    peekedSize_ = std::fread(peeked_, 1, size, file_);
    if (peekedSize_ < size && std::ferror(file_))
        errno_ = errno ? errno : EIO;
    std::memcpy(data, peeked_, peekedSize_);
    return peekedSize_;
}

// Offsets count from base_, not from the start of the file. In memory the end itself is a valid
// target, but nothing beyond it. position_ changes only after the move has succeeded.
bool Input::seek(std::uint64_t offset) noexcept {
    if (!seekable_)
        return false;
    if (memory_ || !file_) {
        if (offset > memorySize_)
            return false;
        position_ = offset;
        return true;
    }
    // Keeps base_ + offset within 64 signed bits: with base_ at 100, the largest offset let
    // through is INT64_MAX - 100.
    if (offset > std::uint64_t(INT64_MAX - base_))
        return false;
    if (seekStream(file_, base_ + std::int64_t(offset)) != 0) {
        errno_ = errno ? errno : EIO;
        return false;
    }
    position_ = offset;
    return true;
}

// Bytes from base_ to the end, so a file ending at 1100 with base_ 100 has size 1000. A result of
// 0 can also mean that the size is unknown, as on a pipe, or that a seek failed.
std::uint64_t Input::size() noexcept {
    if (memory_ || !file_)
        return memorySize_;
    if (!seekable_)
        return 0;
    const std::uint64_t at = position_;
#ifdef _WIN32
    if (_fseeki64(file_, 0, SEEK_END) != 0)
        return 0;
#else
    if (fseeko(file_, 0, SEEK_END) != 0)
        return 0;
#endif
    const std::int64_t end = tellStream(file_);
    // The seek back comes first so that the old position is restored whatever end holds. A failed
    // tell gives a negative end, which the second test catches.
    if (!seek(at) || end < base_)
        return 0;
    return std::uint64_t(end - base_);
}

// Tells a device error from data that simply stopped: with errno_ unset, "JPEG file" becomes
// "truncated JPEG file".
std::string Input::shortReason(const char *what) const {
    if (errno_)
        return std::string("read error: ") + systemMessage(errno_);
    return std::string("truncated ") + what;
}

// Replaces the contents of out with everything from the current position on. After a failure out
// may hold the part read so far.
bool Input::readRest(std::vector<std::uint8_t> &out, std::string &error) noexcept {
    try {
        out.clear();
        std::uint8_t chunk[65536];
        for (;;) {
            const std::size_t n = read(chunk, sizeof chunk);
            if (n == 0)
                break;
            // Tested before the chunk is added, so out does not grow past kMaxFileBytes.
            if (out.size() + n > kMaxFileBytes) {
                error = "file is larger than " + std::to_string(kMaxFileBytes) + " bytes";
                return false;
            }
            out.insert(out.end(), chunk, chunk + n);
        }
        // The loop ends on a zero count both at the end and on an error, so the two are told apart
        // here.
        if (failed()) {
            error = shortReason("file");
            return false;
        }
        return true;
    } catch (const std::bad_alloc &) {
        setOutOfMemory(error);
        return false;
    }
}

// ---- Output ----

std::unique_ptr<Output> Output::openFile(const std::string &fileName, std::string &error) noexcept {
    try {
        std::unique_ptr<Output> output(new Output);
        errno = 0;
        // Opened for update, not just writing, because read() fetches back bytes already written.
        // An existing file of that name is emptied.
        output->file_ = openUtf8(fileName, "w+b");
        if (!output->file_) {
            error = errno ? systemMessage(errno) : std::string("cannot create");
            return nullptr;
        }
        output->owned_ = true;
        // Kept so that finish() or the destructor can delete a file that did not turn out
        // complete.
        output->path_ = fileName;
        output->seekable_ = streamSeekable(output->file_, output->base_);
        return output;
    } catch (const std::bad_alloc &) {
        setOutOfMemory(error);
        return nullptr;
    }
}

std::unique_ptr<Output> Output::fromStream(std::FILE *stream) noexcept {
    std::unique_ptr<Output> output(new (std::nothrow) Output);
    if (!output)
        return nullptr;
    output->file_ = stream;
    output->seekable_ = streamSeekable(stream, output->base_);
    return output;
}

// Empties the caller's vector and keeps a pointer to it, so the vector must outlive the Output and
// be left alone until writing ends.
std::unique_ptr<Output> Output::toMemory(std::vector<std::uint8_t> &bytes) noexcept {
    std::unique_ptr<Output> output(new (std::nothrow) Output);
    if (!output)
        return nullptr;
    bytes.clear();
    output->memory_ = &bytes;
    output->seekable_ = true;
    return output;
}

// finish() clears file_ for an owned file, so one still open here was abandoned. It is closed and
// then deleted, in that order because Windows refuses to delete a file held open this way.
Output::~Output() {
    if (file_ && owned_) {
        std::fclose(file_);
        if (!finished_)
            removeUtf8(path_);
    }
}

// The first reason stays, as later failures tend to be consequences of it. An empty reason is
// replaced, because an empty reason_ means that nothing has failed.
void Output::fail(const std::string &reason) noexcept {
    if (!reason_.empty())
        return;
    try {
        reason_ = reason.empty() ? std::string("write error") : reason;
    } catch (...) {
        reason_.clear();
    }
}

void Output::failWithErrno(const char *what) noexcept {
    // Read before anything else runs, since building the message below could change errno.
    const int code = errno ? errno : EIO;
    try {
#ifdef _WIN32
        // The C library reports a write to a pipe whose reader has gone as
        // EINVAL, and the system's last error is gone by then: on a pipe,
        // that is what EINVAL means.
        const DWORD system = GetLastError();
        bool pipe = false;
        if (file_) {
            const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_)));
            pipe = handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_PIPE;
        }
        if ((pipe && code == EINVAL) || system == ERROR_NO_DATA || system == ERROR_BROKEN_PIPE ||
            system == ERROR_PIPE_NOT_CONNECTED) {
            fail(std::string(what) + ": broken pipe (the program reading it has stopped)");
            return;
        }
#endif
        fail(std::string(what) + ": " + systemMessage(code));
    } catch (...) {
    }
}

// Once a write has failed, the later ones return false without touching the target. Both counters
// move only after the whole block is written.
bool Output::write(const void *data, std::size_t size) noexcept {
    if (failed())
        return false;
    if (size == 0)
        return true;
    if (memory_) {
        if (position_ + size > kMaxFileBytes) {
            fail("encoded image is larger than " + std::to_string(kMaxFileBytes) + " bytes");
            return false;
        }
        try {
            // A write inside the existing bytes overwrites them without shrinking the vector.
            // After a seek past the end the gap becomes zeros: 2 bytes written at 10 into a 4-byte
            // vector make it 12 long, with bytes 4 to 9 zero.
            if (position_ + size > memory_->size())
                memory_->resize(std::size_t(position_ + size));
        } catch (const std::bad_alloc &) {
            fail("out of memory");
            return false;
        }
        std::memcpy(memory_->data() + position_, data, size);
    } else {
        errno = 0;
        // Going from reading back to writing needs a positioning call, the mirror of the rule in
        // read().
        if (reading_ && seekStream(file_, base_ + std::int64_t(position_)) != 0) {
            failWithErrno("seek error");
            return false;
        }
        reading_ = false;
        if (std::fwrite(data, 1, size, file_) != size) {
            failWithErrno("write error");
            return false;
        }
    }
    position_ += size;
    // The furthest point written, not the sum of writes: 100 bytes, a seek to 4 and 8 more bytes
    // leave position_ at 12 and size_ at 100.
    size_ = std::max(size_, position_);
    return true;
}

// Memory may be positioned past its end; it grows only on the next write. A refused memory offset
// leaves the Output usable, whereas a failed file seek is recorded and stops all later writes.
bool Output::seek(std::uint64_t offset) noexcept {
    if (!seekable_ || failed())
        return false;
    if (memory_) {
        if (offset > kMaxFileBytes)
            return false;
        position_ = offset;
        return true;
    }
    errno = 0;
    // The range test stands on the left so that the sum is formed only when it fits. If it
    // refuses, errno is still 0 and the reason is reported as EIO.
    if (offset > std::uint64_t(INT64_MAX - base_) || seekStream(file_, base_ + std::int64_t(offset)) != 0) {
        failWithErrno("seek error");
        return false;
    }
    position_ = offset;
    reading_ = false;
    return true;
}

std::size_t Output::read(void *data, std::size_t size) noexcept {
    if (failed() || !seekable_)
        return 0;
    std::size_t n = 0;
    if (memory_) {
        n = position_ < memory_->size() ? std::min(size, memory_->size() - std::size_t(position_)) : 0;
        if (n)
            std::memcpy(data, memory_->data() + position_, n);
    } else {
        // A read after writes needs a positioning call in between (C's rule
        // for update streams).
        if (seekStream(file_, base_ + std::int64_t(position_)) != 0)
            return 0;
        // Set before the fread, whatever that returns, so that the next write repositions first.
        reading_ = true;
        n = std::fread(data, 1, size, file_);
    }
    position_ += n;
    return n;
}

// Flushing comes first because buffered bytes may fail only when they reach the device. A caller's
// stream is flushed and left open; an owned file is also closed, and deleted if anything failed.
bool Output::finish(std::string &error) noexcept {
    if (file_ && !failed()) {
        errno = 0;
        if (std::fflush(file_) != 0)
            failWithErrno("write error");
    }
    if (file_ && owned_) {
        errno = 0;
        const int closed = std::fclose(file_);
        // The FILE is gone after fclose even when that reports an error, so the pointer is dropped
        // at once and the destructor cannot close it again.
        file_ = nullptr;
        if (closed != 0)
            failWithErrno("write error");
        if (failed())
            removeUtf8(path_);
    }
    if (failed()) {
        try {
            error = reason_;
        } catch (...) {
        }
        return false;
    }
    finished_ = true;
    return true;
}

} // namespace imageio::detail
