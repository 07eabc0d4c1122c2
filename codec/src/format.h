// The file header as the encoder writes it and the decoder checks it.
#pragma once

#include <cstdint>
#include <vector>

#include "common.h"

namespace ecw {

struct Header {
    uint32_t width = 0, height = 0;
    uint16_t bands = 0;
    uint8_t format = 0;  // NCS_FORMAT_*
    Colour colour = Colour::None;
    Wavelet wavelet = Wavelet::Cdf97;
    uint8_t levels = 0;
    float targetRatio = 0;
    float reconOffset = 0;  // dequantisation: (|q| + offset) * step
    uint64_t blockCount = 0, indexOffset = 0, indexSize = 0, dataOffset = 0, dataSize = 0, fileSize = 0;
    // Base quantiser step of every subband: [comp][stepSlot(level, sb)].
    std::vector<float> steps;

    uint32_t headerSize() const { return headerSizeFor(bands, levels); }
    static uint32_t headerSizeFor(uint32_t bands, uint32_t levels) {
        return kFixedHeaderSize + 4u * bands * (3u * levels + 1u) + 4u;
    }
    static uint32_t stepSlot(uint32_t levels, uint32_t level, int sb) {
        return sb == LL ? 3u * levels : 3u * (level - 1) + uint32_t(sb);
    }
    float step(uint32_t comp, uint32_t level, int sb) const {
        return steps[size_t(comp) * (3u * levels + 1u) + stepSlot(levels, level, sb)];
    }
    std::vector<uint8_t> serialise() const;
    // Parses and checks a header read from a file of `actualSize` bytes:
    // `fixed` holds the first kFixedHeaderSize bytes; `readRest` reads the
    // remaining header bytes once their count is known to be sane.
    // Returns false on any inconsistency.
    template <class ReadRest>
    bool parse(const uint8_t *fixed, uint64_t actualSize, ReadRest &&readRest, Geometry &geo);

private:
    bool parseFixed(const uint8_t *p, uint64_t actualSize, Geometry &geo);
    bool parseRest(const std::vector<uint8_t> &all);
};

template <class ReadRest>
bool Header::parse(const uint8_t *fixed, uint64_t actualSize, ReadRest &&readRest, Geometry &geo) {
    if (!parseFixed(fixed, actualSize, geo)) return false;
    std::vector<uint8_t> all(headerSize());
    std::memcpy(all.data(), fixed, kFixedHeaderSize);
    if (!readRest(all.data() + kFixedHeaderSize, all.size() - kFixedHeaderSize)) return false;
    return parseRest(all);
}

}  // namespace ecw
