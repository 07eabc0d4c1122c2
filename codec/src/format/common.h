// Internal definitions shared by the encoder and the decoder: limits, the
// on-disk layout constants, little-endian helpers, CRC-32 and the subband
// geometry both sides derive from the header.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ecw {

// ---- Limits (checked on every file read and on every compression request) ----

// Largest width or height. Line buffers scale with the width; 2^24 keeps every
// per-line size well inside 32-bit size_t arithmetic and covers the largest
// aerial mosaics in practical use.
constexpr uint32_t kMaxDimension = 1u << 24;
// Largest band count. Each band has its own transform state, so memory grows
// with it; 256 covers hyperspectral imagery.
constexpr uint32_t kMaxBands = 256;
// Deepest decomposition. Eight levels already reduce 2^24 samples to 65536;
// more brings nothing and would only enlarge tables.
constexpr uint32_t kMaxLevels = 8;
// Subband rows per block stripe and block columns. Fixed for this version of
// the format; the reader accepts only these values so every buffer it sizes
// from them is bounded.
constexpr uint32_t kBlockHeight = 64;
constexpr uint32_t kBlockWidth = 4096;
// Block entries per index group (one offset and one CRC per group).
constexpr uint32_t kGroupEntries = 64;
// Quantiser index range: step = base * 2^(q / kQPerOctave), so +-256 spans
// 2^+-32.
constexpr double kQPerOctave = 8.0;
constexpr int32_t kMinQ = -256;
constexpr int32_t kMaxQ = 256;
// Largest coded block: a block has at most kBlockHeight * kBlockWidth
// coefficients and the coder spends well under 8 bytes on any of them.
constexpr uint32_t kMaxBlockBytes = kBlockHeight * kBlockWidth * 8u + 64u;
// Largest ratio the compressor accepts; the file cannot be smaller than its
// header and index anyway.
constexpr float kMaxTargetRatio = 10000.0f;

// Version 2: header, index, blocks. Version 3 adds a trailer of records
// after the blocks (format/trailer.h); a file without records was version 2.
// Both code their blocks with the first block coder. Version 4, the one the
// encoder writes, codes them with the contextual coder (format/block_coder.h)
// and has a trailer when its size field is not zero.
constexpr uint16_t kFormatVersion = 2;
constexpr uint16_t kTrailerFormatVersion = 3;
constexpr uint16_t kContextFormatVersion = 4;
constexpr uint8_t kMagic[8] = {0x89, 'W', 'V', 'C', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kFixedHeaderSize = 96;

enum class Wavelet : uint8_t { Cdf97 = 0, LeGall53 = 1 };
enum class Colour : uint8_t { None = 0, Ict = 1, Rct = 2 };

// Subband kinds inside a level, in index order.
enum Subband : int { HL = 0, LH = 1, HH = 2, LL = 3 };
// "HL", "LH", "HH" or "LL"; "?" for any other value.
const char *subbandName(int sb);

// A block's quantiser step: its subband's base step scaled by its index q.
// Both sides compute it in float, so the encoder quantises with exactly the
// step the decoder dequantises with.
inline float quantiserStep(float baseStep, int32_t q) { return baseStep * std::exp2(float(q) / float(kQPerOctave)); }

// ---- Little-endian helpers ----
inline void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t get64(const uint8_t *p) { return uint64_t(get32(p)) | (uint64_t(get32(p + 4)) << 32); }
inline void putf32(uint8_t *p, float f) { uint32_t v; std::memcpy(&v, &f, 4); put32(p, v); }
inline float getf32(const uint8_t *p) { uint32_t v = get32(p); float f; std::memcpy(&f, &v, 4); return f; }

// ---- CRC-32 (IEEE, reflected, as in zlib) ----
uint32_t crc32(uint32_t crc, const void *data, size_t size);

// ---- Geometry ----
// Sizes of every level and subband, the block layout and the canonical block
// order of the index. Pure function of (width, height, bands, levels).
struct BandGeom {
    uint32_t width = 0, height = 0;  // coefficients
    uint32_t stripes = 0, blocksX = 0;
};

struct Geometry {
    uint32_t width = 0, height = 0, comps = 0, levels = 0;
    // LL sizes: llW[k], llH[k] for k = 0..levels (k = 0 is the image).
    std::array<uint32_t, kMaxLevels + 1> llW{}, llH{};
    // band[k][sb] for detail levels k = 1..levels (sb HL, LH, HH) and
    // band[levels][LL] for the coarsest low band.
    std::array<std::array<BandGeom, 4>, kMaxLevels + 1> band{};
    // Blocks in one component's section for level k (index 0: the LL band).
    std::array<uint64_t, kMaxLevels + 1> sectionBlocks{};
    uint64_t blockCount = 0;

    // The sizes of an image of w x h samples, c components and l levels,
    // each within its limit above (the header's and the compressor's checks
    // come first; there is nothing left to fail).
    void init(uint32_t w, uint32_t h, uint32_t c, uint32_t l);
    // Canonical index of a block: sections ordered LL, level L, ..., level 1;
    // within a level the components in order; within a section stripe-major,
    // then subband HL, LH, HH, then block column.
    uint64_t blockId(uint32_t comp, uint32_t level, int sb, uint32_t stripe, uint32_t bx) const;
    // Number of level sections: index 0 is LL, 1..levels are levels L..1.
    uint64_t sectionStart(uint32_t sectionIndex, uint32_t comp) const;
    uint64_t indexBytes() const;  // size of the whole index on disk
};

// A block's index entry: coded length, CRC-32 of the coded bytes, quantiser
// index (0 for an empty block), two reserved zero bytes. An index group is
// its first block's data offset, its entries and a CRC-32 of both.
constexpr size_t kIndexEntryBytes = 12;
struct IndexEntry {
    uint32_t length = 0;
    uint32_t crc = 0;
    int16_t q = 0;
    uint16_t reserved = 0;
};
inline void putIndexEntry(uint8_t *p, const IndexEntry &e) {
    put32(p, e.length);
    put32(p + 4, e.crc);
    put16(p + 8, uint16_t(e.q));
    put16(p + 10, e.reserved);
}
inline IndexEntry getIndexEntry(const uint8_t *p) {
    return {get32(p), get32(p + 4), int16_t(get16(p + 8)), get16(p + 10)};
}
inline uint64_t groupBytes(uint64_t entries) { return 8 + kIndexEntryBytes * entries + 4; }

// Number of levels the compressor uses for an image: halve until the smaller
// side would drop below 32 samples, at most 6 levels (enough for a 1/64 view
// to read only the coarsest data).
uint32_t chooseLevels(uint32_t width, uint32_t height);

}  // namespace ecw
