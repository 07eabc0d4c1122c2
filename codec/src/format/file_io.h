// Files with 64-bit offsets on every platform (also in 32-bit builds):
// positioned reads and writes, exclusive creation, removal.
//
// Every call returns a Status. A refusal by the system is Failure::System
// with the file's name, what was attempted and the system's own words
// (strerror, or FormatMessage on Windows): "open 'a.ecw': No such file or
// directory". A read that meets the end of the file is Failure::Truncated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/status.h"

namespace ecw {

class File {
public:
    File() = default;
    ~File() { (void)close(); }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // Creates a new file for reading and writing; fails if anything (a file,
    // a directory, a link) already has that name, so no planted link is
    // followed.
    Status createExclusive(const std::string &name);
    // Opens an existing regular file for reading (a directory or a device is
    // refused).
    Status openRead(const std::string &name);
    // Opens an existing regular file for reading and writing.
    Status openUpdate(const std::string &name);
    bool isOpen() const;
    const std::string &name() const { return name_; }
    // Positioned I/O: all of `size` bytes or failure.
    Status readAt(void *data, size_t size, uint64_t offset) const;
    Status writeAt(const void *data, size_t size, uint64_t offset);
    Status size(uint64_t &out) const;
    // Cuts the file to `size` bytes.
    Status truncate(uint64_t size);
    // Fails if the final flush to the system failed. Closing a closed file
    // succeeds.
    Status close();

    static Status remove(const std::string &name);

private:
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    Status openPosix(const std::string &name, int mode);  // a regular file only
    int fd_ = -1;
#endif
    std::string name_;
};

// Sequential writer on top of File::writeAt with its own buffer.
class FileWriter {
public:
    FileWriter(File &f, uint64_t start, size_t bufferSize = 1u << 20)
        : file_(f), pos_(start) { buf_.reserve(bufferSize); cap_ = bufferSize; }
    Status write(const void *data, size_t size);
    Status flush();
    uint64_t position() const { return pos_ + buf_.size(); }

private:
    File &file_;
    uint64_t pos_;
    size_t cap_;
    std::vector<uint8_t> buf_;
};

}  // namespace ecw
