// What both codec sides derive alike (format/common.h): CRC-32 (eight tables, eight
// bytes a step), the level count an image gets, and the subband geometry with
// every block's place in the index.
#include "format/common.h"

#include <algorithm>
#include <cassert>

namespace ecw {

namespace {
// Slicing tables: t[0] is the byte-at-a-time table; t[s][i] is the
// checksum state of byte i followed by s zero bytes, so eight bytes are
// folded in with eight independent lookups.
constexpr std::array<std::array<uint32_t, 256>, 8> makeCrcTables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // One round per input bit: the bit shifted out at the low end decides whether the
        // polynomial is folded in. The bytes are taken low bit first, which is why the constant is
        // the bit-reversed form.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    // Row s is row s - 1 moved on by one zero byte. That step looks up arbitrary entries of t[0],
    // so the first table must be complete before this loop starts.
    for (uint32_t i = 0; i < 256; ++i)
        for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}
constexpr auto kCrcTables = makeCrcTables();
}  // namespace

const char *subbandName(int sb) {
    static const char *const kNames[] = {"HL", "LH", "HH", "LL"};
    return sb >= HL && sb <= LL ? kNames[sb] : "?";
}

uint32_t crc32(uint32_t crc, const void *data, size_t size) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const auto &t = kCrcTables;
    // Undoes the inversion made on return, so a finished checksum can be passed back in to
    // continue over the next piece of data. 0 starts a new one, and a size of 0 returns crc
    // unchanged.
    uint32_t c = ~crc;
    auto le32 = [](const uint8_t *b) {
        return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    };
    while (size >= 8) {
        // The 32-bit state overlaps only the first four bytes, so hi goes in unmixed. The first
        // byte has seven more after it and uses t[7]; the last has none and uses t[0].
        const uint32_t lo = c ^ le32(p), hi = le32(p + 4);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        size -= 8;
    }
    while (size--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

uint32_t chooseLevels(uint32_t width, uint32_t height) {
    uint32_t l = 0;
    // A smaller side of 1000 gives 500, 250, 125 and 62, then 31 fails the test: 4 levels. A side
    // below 64 gets none.
    uint32_t s = std::min(width, height);
    while (l < 6 && (s >> (l + 1)) >= 32) ++l;
    return l;
}

static uint32_t ceilDiv(uint32_t a, uint32_t b) { return a / b + (a % b != 0); }

void Geometry::init(uint32_t w, uint32_t h, uint32_t c, uint32_t l) {
    // Asserts vanish in release builds, so callers must check the ranges first; l also indexes the
    // fixed-size arrays below.
    assert(w > 0 && h > 0 && w <= kMaxDimension && h <= kMaxDimension);
    assert(c > 0 && c <= kMaxBands && l <= kMaxLevels);
    width = w;
    height = h;
    comps = c;
    levels = l;
    band = {};
    llW[0] = w;
    llH[0] = h;
    for (uint32_t k = 1; k <= l; ++k) {
        const uint32_t pw = llW[k - 1], ph = llH[k - 1];
        // The low half takes the odd sample: 5 columns split into 3 low and 2 high, and a single
        // column leaves HL and HH empty.
        llW[k] = (pw + 1) / 2;
        llH[k] = (ph + 1) / 2;
        band[k][HL].width = pw / 2;
        band[k][HL].height = llH[k];
        band[k][LH].width = llW[k];
        band[k][LH].height = ph / 2;
        band[k][HH].width = pw / 2;
        band[k][HH].height = ph / 2;
    }
    band[l][LL].width = llW[l];
    band[l][LL].height = llH[l];
    auto fill = [](BandGeom &b) {
        if (b.width == 0 || b.height == 0) {
            b.stripes = b.blocksX = 0;
        } else {
            b.stripes = ceilDiv(b.height, kBlockHeight);
            b.blocksX = ceilDiv(b.width, kBlockWidth);
        }
    };
    for (uint32_t k = 1; k <= l; ++k)
        for (int sb = HL; sb <= HH; ++sb) fill(band[k][sb]);
    fill(band[l][LL]);
    sectionBlocks = {};
    sectionBlocks[0] = uint64_t(band[l][LL].stripes) * band[l][LL].blocksX;
    for (uint32_t s = 1; s <= l; ++s) {
        // Sections run from coarse to fine: with 3 levels, section 1 is level 3 and section 3 is
        // level 1.
        const uint32_t k = l + 1 - s;
        uint64_t n = 0;
        for (int sb = HL; sb <= HH; ++sb) n += uint64_t(band[k][sb].stripes) * band[k][sb].blocksX;
        sectionBlocks[s] = n;
    }
    blockCount = 0;
    for (uint32_t s = 0; s <= l; ++s) blockCount += sectionBlocks[s] * c;
}

uint64_t Geometry::sectionStart(uint32_t sectionIndex, uint32_t comp) const {
    uint64_t id = 0;
    for (uint32_t s = 0; s < sectionIndex; ++s) id += sectionBlocks[s] * comps;
    return id + sectionBlocks[sectionIndex] * comp;
}

uint64_t Geometry::blockId(uint32_t comp, uint32_t level, int sb, uint32_t stripe, uint32_t bx) const {
    if (sb == LL) {
        const BandGeom &b = band[levels][LL];
        return sectionStart(0, comp) + uint64_t(stripe) * b.blocksX + bx;
    }
    const uint32_t sec = levels + 1 - level;
    uint64_t id = sectionStart(sec, comp);
    // First the blocks of earlier stripes in all three subbands, then those of earlier subbands in
    // this stripe. If 129 rows are split and each subband is one block wide, HL has two stripes
    // and the others one, so the ids run HL 0, LH 1, HH 2, HL 3.
    for (int s = HL; s <= HH; ++s) {
        const BandGeom &b = band[level][s];
        id += uint64_t(std::min(stripe, b.stripes)) * b.blocksX;
    }
    for (int s = HL; s < sb; ++s) {
        const BandGeom &b = band[level][s];
        if (stripe < b.stripes) id += b.blocksX;
    }
    return id + bx;
}

uint64_t Geometry::indexBytes() const {
    // The last group may be short: 65 blocks take 780 + 24 = 804 bytes. Without the test on rest,
    // an exact multiple of 64 would be charged 12 bytes for a group that does not exist.
    const uint64_t full = blockCount / kGroupEntries, rest = blockCount % kGroupEntries;
    return full * groupBytes(kGroupEntries) + (rest ? groupBytes(rest) : 0);
}

}  // namespace ecw
