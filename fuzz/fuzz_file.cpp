#include "fuzz_file.h"

#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace fuzz {
namespace {

// Layout of the format (docs/ecw-format.md) as far as the checksums need it.
constexpr uint8_t kMagic[8] = {0x89, 'W', 'V', 'C', 0x0D, 0x0A, 0x1A, 0x0A};
using testsupport::kEntryBytes;
using testsupport::kFixedHeader;
using testsupport::kFullGroupBytes;
using testsupport::kGroupEntries;
using testsupport::crc32;

uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get64(const uint8_t *p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
    put32(p, uint32_t(v));
    put32(p + 4, uint32_t(v >> 32));
}

struct Scratch {
    std::string path;
    Scratch() {
        const char *dir = std::getenv("TMPDIR");
        path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ecw_fuzz_" +
               std::to_string(getpid()) + ".ecw";
    }
    ~Scratch() { std::remove(path.c_str()); }
};

} // namespace

const std::string &scratchPath() {
    static Scratch scratch;
    return scratch.path;
}

bool writeScratch(const uint8_t *data, size_t size) {
    FILE *f = std::fopen(scratchPath().c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> repair(const uint8_t *data, size_t size) {
    if (size < kFixedHeader + 4 || std::memcmp(data, kMagic, sizeof kMagic) != 0) return {};
    std::vector<uint8_t> f(data, data + size);
    uint8_t *p = f.data();

    // The sizes the header derives from width, height, bands and levels are
    // made to agree with them and with the file's size, when the claims are
    // within the format's limits: the mutated geometry then reaches the
    // index and the blocks.
    const uint32_t width = get32(p + 16), height = get32(p + 20), bands = uint32_t(p[24] | p[25] << 8);
    const uint32_t levels = p[29];
    const uint64_t headerSize = kFixedHeader + 4ull * bands * (3ull * levels + 1) + 4;
    if (width >= 1 && height >= 1 && width <= (1u << 24) && height <= (1u << 24) && bands >= 1 && bands <= 256 &&
        levels <= 8 && headerSize <= size) {
        const uint64_t blocks = testsupport::blockCount(width, height, bands, levels);
        const uint64_t indexSize = testsupport::indexBytes(blocks);
        const uint64_t dataOffset = headerSize + indexSize;
        // A trailer (version 3) keeps the size the header gives it when the
        // file can hold it after the index.
        const uint32_t trailer = (p[8] | p[9] << 8) == 3 ? get32(p + 44) : 0;
        if (dataOffset <= size && trailer <= size - dataOffset) {
            put32(p + 12, uint32_t(headerSize));
            put64(p + 48, blocks);
            put64(p + 56, headerSize);
            put64(p + 64, indexSize);
            put64(p + 72, dataOffset);
            put64(p + 80, size - dataOffset - trailer);
            put64(p + 88, size);
        }
    }

    // The trailer's records: each one's checksum, while its length fits.
    if ((p[8] | p[9] << 8) == 3 && get64(p + 88) == size && get32(p + 44) <= size) {
        for (uint64_t at = size - get32(p + 44); size - at >= 12;) {
            const uint32_t length = get32(p + at + 4);
            if (length > size - at - 12) break;
            put32(p + at + 8 + length, crc32(p + at, 8 + uint64_t(length)));
            at += 12 + uint64_t(length);
        }
    }

    // Index groups: first every block checksum the group lists, then the
    // group's own. Only what lies inside the file is touched.
    const uint64_t blockTotal = get64(p + 48), indexOffset = get64(p + 56), dataOffset = get64(p + 72);
    for (uint64_t g = 0; g * kGroupEntries < blockTotal; ++g) {
        const uint64_t n = std::min(kGroupEntries, blockTotal - g * kGroupEntries);
        const uint64_t at = indexOffset + g * kFullGroupBytes, bytes = 8 + kEntryBytes * n + 4;
        if (at > size || bytes > size - at) break;
        uint8_t *group = p + at;
        uint64_t block = get64(group);
        for (uint64_t i = 0; i < n; ++i) {
            uint8_t *entry = group + 8 + kEntryBytes * i;
            const uint32_t length = get32(entry);
            if (dataOffset <= size && block <= size - dataOffset && length <= size - dataOffset - block)
                put32(entry + 4, crc32(p + dataOffset + block, length));
            block += length;
        }
        put32(group + bytes - 4, crc32(group, bytes - 4));
    }

    const uint32_t storedHeaderSize = get32(p + 12);
    if (storedHeaderSize >= kFixedHeader + 4 && storedHeaderSize <= size)
        put32(p + storedHeaderSize - 4, crc32(p, storedHeaderSize - 4));
    return f;
}

} // namespace fuzz
