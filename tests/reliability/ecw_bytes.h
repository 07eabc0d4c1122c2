// Real codec files as bytes: written through the codec from a synthetic
// picture, then patched field by field with every checksum the format
// carries recomputed (docs/ecw-format.md), so that a patched file reaches the
// reader's sanity checks instead of stopping at a checksum. Also the block
// geometry of the format, to forge headers that are consistent in every
// derived size.
#ifndef ECW_BYTES_H
#define ECW_BYTES_H

#include "ecw_codec.h"
#include "test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace ecwbytes {

using Bytes = std::vector<uint8_t>;

// Fixed header fields (byte offsets).
enum Field : size_t {
    kHeaderSize = 12, kWidth = 16, kHeight = 20, kBands = 24, kLevels = 29, kBlockCount = 48,
    kIndexOffset = 56, kIndexSize = 64, kDataOffset = 72, kDataSize = 80, kFileSize = 88,
};
using testsupport::blockCount;
using testsupport::crc32;
using testsupport::indexBytes;
using testsupport::kEntryBytes;
using testsupport::kFixedHeader;
using testsupport::kFullGroupBytes;
using testsupport::kGroupEntries;

inline uint32_t get32(const Bytes &b, uint64_t offset) {
    const auto at = static_cast<size_t>(offset);
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline uint64_t get64(const Bytes &b, uint64_t at) { return get32(b, at) | uint64_t(get32(b, at + 4)) << 32; }
inline void put(Bytes &b, uint64_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[static_cast<size_t>(at) + size_t(i)] = uint8_t(v >> (8 * i));
}

// Recomputes the header's checksum (the last 4 bytes of the header, whose
// size the header itself gives).
inline void fixHeaderCrc(Bytes &b) {
    const size_t size = get32(b, kHeaderSize);
    put(b, size - 4, crc32(b.data(), size - 4), 4);
}

// Byte offset and size of index group g.
inline uint64_t groupAt(const Bytes &b, uint64_t g) { return get64(b, kIndexOffset) + g * kFullGroupBytes; }
inline uint64_t groupBytes(const Bytes &b, uint64_t g) {
    const uint64_t n = std::min(kGroupEntries, get64(b, kBlockCount) - g * kGroupEntries);
    return 8 + kEntryBytes * n + 4;
}
inline void fixGroupCrc(Bytes &b, uint64_t g) {
    const size_t at = size_t(groupAt(b, g)), n = size_t(groupBytes(b, g));
    put(b, at + n - 4, crc32(b.data() + at, n - 4), 4);
}

// The header of `real` changed to claim a width x height image, with every
// size derived from the geometry (block count, index size, offsets, file
// size) consistent, for a file of *fileSize bytes whose index and data are
// not there: written out and extended to *fileSize (sparsely), it passes
// every check of the header.
inline Bytes consistentHeader(const Bytes &real, uint32_t width, uint32_t height, uint64_t *fileSize) {
    const uint32_t headerSize = get32(real, kHeaderSize);
    Bytes b(real.begin(), real.begin() + headerSize);
    const uint64_t blocks = blockCount(width, height, get32(real, kBands) & 0xFFFF, real[kLevels]);
    *fileSize = headerSize + indexBytes(blocks);
    put(b, kWidth, width, 4);
    put(b, kHeight, height, 4);
    put(b, kBlockCount, blocks, 8);
    put(b, kIndexSize, indexBytes(blocks), 8);
    put(b, kDataOffset, *fileSize, 8);
    put(b, kDataSize, 0, 8);
    put(b, kFileSize, *fileSize, 8);
    fixHeaderCrc(b);
    return b;
}

inline uint8_t picture(uint32_t x, uint32_t y, uint32_t band) {
    const double v = 128 + 70 * std::sin(x * 0.21 + band) + 40 * std::cos(y * 0.13 - band * 0.7) +
                     ((x / 7 + y / 5) % 2 ? 25 : -25);
    return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
}

inline uint8_t pictureLine(NCSEcwCompressClient *client, uint32_t line, float **bands) {
    for (uint16_t b = 0; b < client->InputBands; ++b)
        for (uint32_t x = 0; x < client->Width; ++x) bands[b][x] = float(picture(x, line, b));
    return 1;
}

// Compresses the synthetic picture into `path`; true on success.
inline bool writeImage(const std::string &path, uint32_t width, uint32_t height, int32_t format, uint16_t bands,
                       float ratio) {
    std::remove(path.c_str());
    NCSEcwCompressClient *c = NCSEcwCompressAllocClient();
    if (c == nullptr) return false;
    std::snprintf(c->OutputFileName, sizeof c->OutputFileName, "%s", path.c_str());
    c->Width = width;
    c->Height = height;
    c->CompressFormat = format;
    c->InputBands = bands;
    c->TargetCompression = ratio;
    c->ReadCallback = pictureLine;
    bool ok = NCSEcwCompressOpen(c, 0) == NCS_SUCCESS;
    ok = ok && NCSEcwCompress(c) == NCS_SUCCESS;
    ok = NCSEcwCompressClose(c) == NCS_SUCCESS && ok;
    ok = NCSEcwCompressFreeClient(c) == NCS_SUCCESS && ok;
    return ok;
}

inline Bytes readBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
inline bool writeBytes(const std::string &path, const Bytes &b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    return bool(out);
}

} // namespace ecwbytes

#endif
