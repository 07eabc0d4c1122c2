// The output file: its header as the compression settings give it, created
// exclusively at open, then filled in index order (one entry and the coded
// bytes per block), and the header written last, once the data size is
// known. An unfinished file is removed. Not thread-safe; one per compression.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/common.h"
#include "format/file_io.h"
#include "format/header.h"
#include "format/status.h"

namespace ecw {

// What the compression client asks for (already checked).
struct FileSettings {
    uint32_t width = 0, height = 0;
    uint16_t bands = 0;
    uint8_t format = 0;  // NCS_FORMAT_*
    float ratio = 0;     // 1: lossless
    bool lossless() const { return ratio <= 1.0f; }
};

// The header of a file with these settings (all but the data and file
// sizes, which finish() fills in) and its geometry.
Status makeHeader(const FileSettings &s, Header &h, Geometry &geo);

class EcwFileWriter {
public:
    EcwFileWriter();
    ~EcwFileWriter();  // removes the file unless finish() succeeded
    EcwFileWriter(const EcwFileWriter &) = delete;
    EcwFileWriter &operator=(const EcwFileWriter &) = delete;

    // Creates the file; fails if anything has that name.
    Status create(const std::string &name);
    // The blocks in index order: `bytes` of `length` bytes with their
    // checksum and quantiser index (0 written for an empty block). The
    // first call starts the index and data at the header's offsets.
    Status addBlock(const Header &h, const uint8_t *bytes, uint32_t length, uint32_t crc, int32_t q);
    // Writes the header with the sizes the blocks gave and closes the file.
    Status finish(Header &h);
    // Closes and removes the file unless it was finished.
    void discard();
    // Closes and removes the file, finished or not (for a compression that
    // fails after finishing one file).
    void remove();
    // Empties the file (finished or not) to be filled again from its first
    // block, under another header; it then counts as unfinished.
    Status restart();

    const std::string &name() const { return name_; }

private:
    File file_;
    std::string name_;
    bool created_ = false, finished_ = false;
    struct Sections;  // the index and data writers, from the first block on
    std::unique_ptr<Sections> s_;
};

}  // namespace ecw
