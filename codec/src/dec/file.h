// The decoder's side of a file: opening it, checking its header, the index
// entry of any block (one index group cached), a block's coded bytes, and
// the trailer's records.
//
// Each call that can fail returns a Status naming the rule that failed: the
// system's words for a refused open or read, the header rule the file
// breaks, an index entry out of the file's bounds, a block's checksum.
//
// Reading a block's bytes (readCoded) and decoding them (decodeCoded) are two
// steps: the first uses the file and the caller's buffer, the second only
// its arguments, so blocks read one after another can be decoded anywhere.
//
// Threading: entry and readCoded may be called from any thread (the index
// cache has a lock of its own, and reads are positioned); open one thread at
// a time; decodeCoded on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "format/block_coder.h"
#include "format/common.h"
#include "format/file_io.h"
#include "format/header.h"
#include "format/status.h"

namespace ecw {

// One block's index entry, checked against the file's data section.
struct BlockEntry {
    uint64_t offset = 0;  // absolute file offset of the coded bytes
    uint32_t length = 0;  // coded bytes; 0: an all-zero block
    uint32_t crc = 0;     // CRC-32 of the coded bytes
    int32_t q = 0;        // quantiser index (lossy), kMinQ .. kMaxQ
};

class DecFile {
public:
    // Opens `name` (a path of fewer than NCS_MAX_PATH bytes) and checks its
    // header.
    Status open(const std::string &name);
    const Header &header() const { return hdr_; }
    // The trailer's records (none for a version 2 file), checked at open.
    const Trailer &trailer() const { return trailer_; }
    const Geometry &geometry() const { return geo_; }
    uint64_t size() const { return size_; }

    // The entry of block `id` (the block's place in the index).
    Status entry(uint64_t id, BlockEntry &e);
    // The coded bytes of e, checksum checked; `bytes` is resized to
    // e.length.
    Status readCoded(const BlockEntry &e, std::vector<uint8_t> &bytes) const;

private:
    File file_;
    Header hdr_;
    Trailer trailer_;
    Geometry geo_;
    uint64_t size_ = 0;
    std::mutex indexMutex_;              // for cachedGroup_ and groupBuf_
    uint64_t cachedGroup_ = UINT64_MAX;  // index group held in groupBuf_
    std::vector<uint8_t> groupBuf_;
};

// Gives the closed file `name` the trailer `t` in place of the one it has:
// the header is checked as open() checks it, the new trailer written after
// the data, the file cut to its end and the header rewritten last (version 3
// with a trailer; version 2, the bytes the file had without one, when `t`
// holds nothing). A failure before the first write leaves the file as it was.
Status replaceTrailer(const std::string &name, const Trailer &t);

// Decodes a block's coded bytes into rows x cols values, rows `stride`
// apart (empty bytes: all zero), with the coder of the file's version
// (`coding`, blockCodingOf) for a block of subband `sb` at `level`.
Status decodeCoded(const std::vector<uint8_t> &bytes, BlockCoding coding, int sb, uint32_t level, uint32_t rows,
                   uint32_t cols, int32_t *q, size_t stride);

}  // namespace ecw
