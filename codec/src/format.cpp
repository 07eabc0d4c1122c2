/*
 * Converts Header to and from its byte layout in the file. serialise() writes fixed fields, then
 * the quantiser steps, then a CRC-32 of all bytes before it. Reading runs in two stages driven by
 * Header::parse: parseFixed() checks the fixed part and sets up the geometry, which bounds the
 * header size before the rest is read, and parseRest() then verifies the checksum and loads the
 * steps.
 */
#include "format.h"

#include <cmath>

#include "ecw_codec.h"

namespace ecw {

// Needs steps to hold exactly bands * (3 * levels + 1) values, since the buffer is sized from
// bands and levels but the loop runs over steps. Three bands with 5 levels make 48 steps, or 192
// bytes.
std::vector<uint8_t> Header::serialise() const {
    std::vector<uint8_t> b(headerSize(), 0);
    uint8_t *p = b.data();
    std::memcpy(p, kMagic, 8);
    put16(p + 8, kFormatVersion);
    put16(p + 10, 0);
    put32(p + 12, headerSize());
    put32(p + 16, width);
    put32(p + 20, height);
    put16(p + 24, bands);
    p[26] = format;
    p[27] = uint8_t(colour);
    p[28] = uint8_t(wavelet);
    p[29] = levels;
    put16(p + 30, uint16_t(kBlockHeight));
    put16(p + 32, uint16_t(kBlockWidth & 0xFFFF));  // 4096 fits
    put16(p + 34, uint16_t(kGroupEntries));
    putf32(p + 36, targetRatio);
    putf32(p + 40, reconOffset);
    put32(p + 44, 0);
    put64(p + 48, blockCount);
    put64(p + 56, indexOffset);
    put64(p + 64, indexSize);
    put64(p + 72, dataOffset);
    put64(p + 80, dataSize);
    put64(p + 88, fileSize);
    for (size_t i = 0; i < steps.size(); ++i) putf32(p + kFixedHeaderSize + 4 * i, steps[i]);
    put32(p + b.size() - 4, crc32(0, p, b.size() - 4));
    return b;
}

// Fields are assigned while checking goes on, so after a false return the header is partly
// overwritten and must not be used.
bool Header::parseFixed(const uint8_t *p, uint64_t actualSize, Geometry &geo) {
    if (std::memcmp(p, kMagic, 8) != 0) return false;
    if (get16(p + 8) != kFormatVersion || get16(p + 10) != 0) return false;
    width = get32(p + 16);
    height = get32(p + 20);
    bands = get16(p + 24);
    format = p[26];
    const uint8_t c = p[27], w = p[28];
    levels = p[29];
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) return false;
    if (bands == 0 || bands > kMaxBands || levels > kMaxLevels) return false;
    // Tested as raw bytes, before the casts, so the enums only receive values in these ranges.
    if (c > 2 || w > 1) return false;
    colour = Colour(c);
    wavelet = Wavelet(w);
    switch (format) {
    case NCS_FORMAT_GREY:
        if (bands != 1 || colour != Colour::None) return false;
        break;
    case NCS_FORMAT_RGB:
        if (bands != 3) return false;
        // RGB ties the colour transform to the wavelet: LeGall53 requires Rct, the other one Ict.
        if (colour != (wavelet == Wavelet::LeGall53 ? Colour::Rct : Colour::Ict)) return false;
        break;
    case NCS_FORMAT_MULTIBAND:
        if (colour != Colour::None) return false;
        break;
    default:
        return false;
    }
    // headerSize() depends on bands and levels, so this has to follow their range checks.
    if (get32(p + 12) != headerSize()) return false;
    if (get16(p + 30) != kBlockHeight || get16(p + 32) != kBlockWidth || get16(p + 34) != kGroupEntries)
        return false;
    targetRatio = getf32(p + 36);
    reconOffset = getf32(p + 40);
    if (!(reconOffset >= 0.0f && reconOffset < 1.0f)) return false;  // also rejects NaN
    if (get32(p + 44) != 0) return false;
    blockCount = get64(p + 48);
    indexOffset = get64(p + 56);
    indexSize = get64(p + 64);
    dataOffset = get64(p + 72);
    dataSize = get64(p + 80);
    fileSize = get64(p + 88);
    if (!geo.init(width, height, bands, levels)) return false;
    // Every size below follows from the geometry; nothing is taken on trust.
    if (blockCount != geo.blockCount) return false;
    if (indexOffset != headerSize() || indexSize != geo.indexBytes()) return false;
    if (dataOffset != indexOffset + indexSize) return false;
    // Testing dataOffset > fileSize first keeps the unsigned subtraction from wrapping. A
    // 1000-byte file with data at 300 must state a dataSize of 700.
    if (fileSize != actualSize || dataOffset > fileSize || dataSize != fileSize - dataOffset) return false;
    return true;
}

bool Header::parseRest(const std::vector<uint8_t> &all) {
    const size_t n = all.size();
    // The checksum fills the last four bytes and covers everything before them, the fixed part
    // included.
    if (get32(all.data() + n - 4) != crc32(0, all.data(), n - 4)) return false;
    const size_t count = size_t(bands) * (3u * levels + 1u);
    steps.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const float s = getf32(all.data() + kFixedHeaderSize + 4 * i);
        // Positive, finite and within the range the encoder can produce.
        if (!(s > 1e-6f && s < 1e6f)) return false;
        steps[i] = s;
    }
    return true;
}

}  // namespace ecw
