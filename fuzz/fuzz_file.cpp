#include "fuzz_file.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace fuzz {
namespace {

// Layout of the format (docs/ecw-format.md) as far as the checksums need it.
constexpr uint8_t kMagic[8] = {0x89, 'W', 'V', 'C', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr size_t kFixedHeader = 96;
constexpr uint64_t kGroupEntries = 64;
constexpr uint64_t kEntryBytes = 12;
constexpr uint64_t kFullGroupBytes = 8 + kEntryBytes * kGroupEntries + 4;

uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get64(const uint8_t *p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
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

uint32_t crc32(const uint8_t *data, size_t size) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> repairChecksums(const uint8_t *data, size_t size) {
    if (size < kFixedHeader + 4 || std::memcmp(data, kMagic, sizeof kMagic) != 0) return {};
    std::vector<uint8_t> f(data, data + size);
    uint8_t *p = f.data();

    // Index groups: first every block checksum the group lists, then the
    // group's own. Only what lies inside the file is touched.
    const uint64_t blockCount = get64(p + 48), indexOffset = get64(p + 56), dataOffset = get64(p + 72);
    for (uint64_t g = 0; g * kGroupEntries < blockCount; ++g) {
        const uint64_t n = std::min(kGroupEntries, blockCount - g * kGroupEntries);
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

    const uint32_t headerSize = get32(p + 12);
    if (headerSize >= kFixedHeader + 4 && headerSize <= size)
        put32(p + headerSize - 4, crc32(p, headerSize - 4));
    return f;
}

} // namespace fuzz
