// The file header as the encoder writes it and the decoder checks it.
//
// parse() checks every rule of the header before anything is sized from it
// and names the rule a file breaks: Failure::NotEcw for a file that does not
// start like one of ours ("not a file of this codec: wrong signature"),
// Failure::Truncated when the file is shorter than the header says,
// Failure::Header for any other field ("header: width 0").
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "format/common.h"
#include "format/status.h"
#include "format/trailer.h"

namespace ecw {

struct Header {
    // kContextFormatVersion for the files the encoder writes; a file read
    // keeps its own (versions 2 and 3 are written back as 3 when
    // trailerSize > 0, else 2).
    uint16_t version = kContextFormatVersion;
    uint32_t trailerSize = 0;  // bytes after the data (versions 3 and 4), 0 .. kMaxTrailerBytes
    uint32_t width = 0, height = 0;
    uint16_t bands = 0;
    uint8_t format = 0;  // NCS_FORMAT_*
    Colour colour = Colour::None;
    Wavelet wavelet = Wavelet::Cdf97;
    uint8_t levels = 0;
    float targetRatio = 0;
    float reconOffset = 0;  // dequantisation: (|q| + offset) * step
    // The data section is dataOffset .. dataOffset + dataSize; the trailer
    // follows it up to fileSize.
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
    // `fixed` holds the file's first `fixedBytes` bytes (all of them when the
    // file is shorter than kFixedHeaderSize, else kFixedHeaderSize);
    // `readRest(dst, n)` reads the remaining n header bytes (a Status) once
    // their count is known to be sane. `geo` gets the geometry the header
    // describes.
    template <class ReadRest>
    Status parse(const uint8_t *fixed, size_t fixedBytes, uint64_t actualSize, ReadRest &&readRest, Geometry &geo);

private:
    // The first check of a file: its first `n` bytes (n may be below
    // kFixedHeaderSize) carry our signature and version, and the file can
    // hold the fixed header.
    static Status checkStart(const uint8_t *p, size_t n, uint64_t actualSize);
    Status parseFixed(const uint8_t *p, uint64_t actualSize, Geometry &geo);
    Status parseRest(const std::vector<uint8_t> &all);
};

template <class ReadRest>
Status Header::parse(const uint8_t *fixed, size_t fixedBytes, uint64_t actualSize, ReadRest &&readRest,
                     Geometry &geo) {
    ECW_TRY(checkStart(fixed, fixedBytes, actualSize));
    ECW_TRY(parseFixed(fixed, actualSize, geo));
    std::vector<uint8_t> all(headerSize());
    std::memcpy(all.data(), fixed, kFixedHeaderSize);
    ECW_TRY(readRest(all.data() + kFixedHeaderSize, all.size() - kFixedHeaderSize));
    return parseRest(all);
}

}  // namespace ecw
