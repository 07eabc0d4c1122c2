// What several test programs (tests/module, tests/reliability, tests/windows
// and fuzz/) need alike: the ECW file layout as far as forging and repairing
// files needs it (block geometry, index size, checksums), and host records
// filled in as the host fills them. Plain functions without state; safe from
// any thread. Builds for Linux, -m32 and MinGW.
#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include "flt_host.h"

#include <cstddef>
#include <cstdint>

namespace testsupport {

// Layout of the file format (docs/ecw-format.md): the fixed part of the
// header, and the index, whose groups list up to 64 blocks of 12 bytes each
// between an 8-byte first-block offset and a 4-byte checksum.
constexpr std::size_t kFixedHeader = 96;
constexpr std::uint64_t kGroupEntries = 64;
constexpr std::uint64_t kEntryBytes = 12;
constexpr std::uint64_t kFullGroupBytes = 8 + kEntryBytes * kGroupEntries + 4;

// CRC-32 as the file format uses it (zlib's polynomial).
std::uint32_t crc32(const std::uint8_t *data, std::size_t size);

// Number of blocks of an image: every level halves the low band, each
// subband is cut into stripes of 64 rows and blocks of 4096 columns.
std::uint64_t blockCount(std::uint64_t width, std::uint64_t height, std::uint64_t bands, std::uint32_t levels);

// Bytes of the index that lists `blocks` blocks.
std::uint64_t indexBytes(std::uint64_t blocks);

// A load record as the host hands it over: zeroed, then the file name, the
// bitmap, the line callback with its user data, and the file information.
// The record refers to the arguments; it owns nothing.
FltLoadParams loadParams(const FltWChar *fileName, FltBitmap *bitmap, FltLineCallback callback, void *userData,
                         FltFileInfo *info);

// A save record as the host hands it over: zeroed, then the file name, the
// bitmap, the bits per pixel and the quality factor. It owns nothing.
FltSaveParams saveParams(const FltWChar *fileName, FltBitmap *bitmap, std::int32_t bitsPerPixel,
                         std::int32_t quality);

} // namespace testsupport

#endif
