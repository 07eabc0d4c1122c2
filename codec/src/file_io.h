// Files with 64-bit offsets on every platform (also in 32-bit builds):
// positioned reads and writes, exclusive creation, removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ecw {

class File {
public:
    File() = default;
    ~File() { close(); }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // Creates a new file for reading and writing; fails if anything (a file,
    // a directory, a link) already has that name, so no planted link is
    // followed.
    bool createExclusive(const std::string &name);
    bool openRead(const std::string &name);
    bool isOpen() const;
    // Positioned I/O: all of `size` bytes or failure.
    bool readAt(void *data, size_t size, uint64_t offset) const;
    bool writeAt(const void *data, size_t size, uint64_t offset);
    bool size(uint64_t &out) const;
    bool close();  // false if the final flush to the system failed

    static bool remove(const std::string &name);

private:
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// Sequential writer on top of File::writeAt with its own buffer.
class FileWriter {
public:
    FileWriter(File &f, uint64_t start, size_t bufferSize = 1u << 20)
        : file_(f), pos_(start) { buf_.reserve(bufferSize); cap_ = bufferSize; }
    bool write(const void *data, size_t size);
    bool flush();
    uint64_t position() const { return pos_ + buf_.size(); }

private:
    File &file_;
    uint64_t pos_;
    size_t cap_;
    std::vector<uint8_t> buf_;
};

}  // namespace ecw
