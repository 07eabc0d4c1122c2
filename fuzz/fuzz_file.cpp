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

namespace {

// Number of blocks of an image (the format's geometry: every level halves
// the low band, each subband is cut into stripes of 64 rows and blocks of
// 4096 columns).
uint64_t blockCount(uint64_t width, uint64_t height, uint64_t bands, uint32_t levels) {
    auto blocks = [](uint64_t w, uint64_t h) { return w == 0 || h == 0 ? 0 : ((h + 63) / 64) * ((w + 4095) / 4096); };
    uint64_t w = width, h = height, perBand = 0;
    for (uint32_t k = 1; k <= levels; ++k) {
        const uint64_t lw = (w + 1) / 2, lh = (h + 1) / 2;
        perBand += blocks(w / 2, lh) + blocks(lw, h / 2) + blocks(w / 2, h / 2);
        w = lw;
        h = lh;
    }
    return (perBand + blocks(w, h)) * bands;
}

void put64(uint8_t *p, uint64_t v) {
    put32(p, uint32_t(v));
    put32(p + 4, uint32_t(v >> 32));
}

} // namespace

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
        const uint64_t blocks = blockCount(width, height, bands, levels);
        const uint64_t full = blocks / kGroupEntries, rest = blocks % kGroupEntries;
        const uint64_t indexSize = full * kFullGroupBytes + (rest != 0 ? 8 + kEntryBytes * rest + 4 : 0);
        const uint64_t dataOffset = headerSize + indexSize;
        if (dataOffset <= size) {
            put32(p + 12, uint32_t(headerSize));
            put64(p + 48, blocks);
            put64(p + 56, headerSize);
            put64(p + 64, indexSize);
            put64(p + 72, dataOffset);
            put64(p + 80, size - dataOffset);
            put64(p + 88, size);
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
