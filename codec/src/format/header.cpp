// The header (format/header.h): its bytes as the encoder writes them, and every rule
// the decoder checks before anything is sized from it.
#include "format/header.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "ecw_codec.h"

namespace ecw {

// The fields are written as they stand, so sizes, offsets and steps must be final before the call.
// The steps run from byte 96, one float each, and the checksum takes the last four bytes.
std::vector<uint8_t> Header::serialise() const {
    std::vector<uint8_t> b(headerSize(), 0);
    uint8_t *p = b.data();
    std::memcpy(p, kMagic, 8);
    // Version 4 is written as set. Below that the trailer decides, 3 with one and 2 without, which
    // matches what parseFixed accepts: it refuses a version 2 file with a trailer and a version 3
    // file without one.
    put16(p + 8, version >= kContextFormatVersion ? version : (trailerSize ? kTrailerFormatVersion : kFormatVersion));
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
    put32(p + 44, trailerSize);
    put64(p + 48, blockCount);
    put64(p + 56, indexOffset);
    put64(p + 64, indexSize);
    put64(p + 72, dataOffset);
    put64(p + 80, dataSize);
    put64(p + 88, fileSize);
    for (size_t i = 0; i < steps.size(); ++i) putf32(p + kFixedHeaderSize + 4 * i, steps[i]);
    // Must come last, as it covers every byte before it; parseRest computes it over the same
    // range.
    put32(p + b.size() - 4, crc32(0, p, b.size() - 4));
    return b;
}

// Takes whatever bytes could be read, n of them. The signature is judged first, so a short foreign
// file is reported as not of this codec rather than as truncated.
Status Header::checkStart(const uint8_t *p, size_t n, uint64_t actualSize) {
    if (n < sizeof kMagic || std::memcmp(p, kMagic, sizeof kMagic) != 0)
        return fail(Failure::NotEcw, "not a file of this codec: wrong signature");
    // The version occupies bytes 8 and 9, so it can be tested only when 10 bytes are present.
    if (n >= 10 && (get16(p + 8) < kFormatVersion || get16(p + 8) > kContextFormatVersion))
        return fail(Failure::NotEcw, "not a file of this codec: format version %u (this reader reads %u to %u)",
                    unsigned(get16(p + 8)), unsigned(kFormatVersion), unsigned(kContextFormatVersion));
    if (actualSize < kFixedHeaderSize)
        return fail(Failure::Truncated, "header: file size %s bytes, shorter than the %u-byte fixed header",
                    thousands(actualSize).c_str(), unsigned(kFixedHeaderSize));
    return {};
}

namespace {
Status headerRule(const char *format, ...) ECW_PRINTF_LIKE(1, 2);
Status headerRule(const char *format, ...) {
    // Longer messages are cut to 239 characters; vsnprintf still ends them with a zero.
    char text[240];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes in as an argument, not as the format, so a percent sign in it is not
    // interpreted again.
    return fail(Failure::Header, "header: %s", text);
}

const char *formatName(uint8_t f) {
    switch (f) {
    case NCS_FORMAT_GREY: return "grey";
    case NCS_FORMAT_RGB: return "RGB";
    case NCS_FORMAT_MULTIBAND: return "multi-band";
    default: return "unknown";
    }
}
}  // namespace

// Needs 96 readable bytes at p and a version already accepted by checkStart. Members are filled as
// the checks proceed, so after a failure the header is only partly set and must not be used.
Status Header::parseFixed(const uint8_t *p, uint64_t actualSize, Geometry &geo) {
    if (get16(p + 10) != 0) return headerRule("reserved field at byte 10 is %u, not 0", unsigned(get16(p + 10)));
    width = get32(p + 16);
    height = get32(p + 20);
    bands = get16(p + 24);
    format = p[26];
    // Kept as plain numbers until their range is checked, so the enum members receive only named
    // values.
    const uint8_t c = p[27], w = p[28];
    levels = p[29];
    if (width == 0 || width > kMaxDimension)
        return headerRule("width %s (1 to %s)", thousands(width).c_str(), thousands(kMaxDimension).c_str());
    if (height == 0 || height > kMaxDimension)
        return headerRule("height %s (1 to %s)", thousands(height).c_str(), thousands(kMaxDimension).c_str());
    if (bands == 0 || bands > kMaxBands) return headerRule("%u bands (1 to %u)", unsigned(bands), unsigned(kMaxBands));
    if (levels > kMaxLevels) return headerRule("%u levels (at most %u)", unsigned(levels), unsigned(kMaxLevels));
    if (c > 2) return headerRule("colour transform %u (0, 1 or 2)", unsigned(c));
    if (w > 1) return headerRule("wavelet %u (0 or 1)", unsigned(w));
    colour = Colour(c);
    wavelet = Wavelet(w);
    switch (format) {
    case NCS_FORMAT_GREY:
        if (bands != 1) return headerRule("grey format with %u bands (1)", unsigned(bands));
        break;
    case NCS_FORMAT_RGB:
        if (bands != 3) return headerRule("RGB format with %u bands (3)", unsigned(bands));
        // The two choices are tied: LeGall53 requires Rct and Cdf97 requires Ict. RGB with no
        // colour transform is refused as well.
        if (colour != (wavelet == Wavelet::LeGall53 ? Colour::Rct : Colour::Ict))
            return headerRule("RGB with colour transform %u and wavelet %u (1 with 0, or 2 with 1)", unsigned(c),
                              unsigned(w));
        break;
    case NCS_FORMAT_MULTIBAND:
        break;
    default:
        return headerRule("format %u (1 grey, 3 multi-band or 4 RGB)", unsigned(format));
    }
    if (format != NCS_FORMAT_RGB && colour != Colour::None)
        return headerRule("%s format with colour transform %u (none)", formatName(format), unsigned(c));
    // headerSize() depends on bands and levels, so this comparison has to follow their range
    // checks.
    if (get32(p + 12) != headerSize())
        return headerRule("header size %s bytes, %u bands and %u levels make %s", thousands(get32(p + 12)).c_str(),
                          unsigned(bands), unsigned(levels), thousands(headerSize()).c_str());
    if (get16(p + 30) != kBlockHeight) return headerRule("block height %u (%u)", unsigned(get16(p + 30)), kBlockHeight);
    if (get16(p + 32) != kBlockWidth) return headerRule("block width %u (%u)", unsigned(get16(p + 32)), kBlockWidth);
    if (get16(p + 34) != kGroupEntries)
        return headerRule("%u entries per index group (%u)", unsigned(get16(p + 34)), kGroupEntries);
    targetRatio = getf32(p + 36);
    reconOffset = getf32(p + 40);
    // Written as a negated range because every comparison with NaN is false; testing for below 0
    // or at least 1 would let NaN through.
    if (!(reconOffset >= 0.0f && reconOffset < 1.0f))  // also rejects NaN
        return headerRule("reconstruction offset %g (0 to below 1)", double(reconOffset));
    version = get16(p + 8);
    trailerSize = get32(p + 44);
    if (version == kFormatVersion && trailerSize != 0)
        return headerRule("reserved field at byte 44 is %u, not 0", unsigned(trailerSize));
    // Version 3 needs a trailer, while version 4 may have a size of 0. The upper limit holds for
    // both.
    if ((version == kTrailerFormatVersion && trailerSize == 0) || trailerSize > kMaxTrailerBytes)
        return headerRule("trailer size %s bytes (%u to %s)", thousands(trailerSize).c_str(),
                          version == kTrailerFormatVersion ? 1u : 0u, thousands(kMaxTrailerBytes).c_str());
    blockCount = get64(p + 48);
    indexOffset = get64(p + 56);
    indexSize = get64(p + 64);
    dataOffset = get64(p + 72);
    dataSize = get64(p + 80);
    fileSize = get64(p + 88);
    // init only asserts its limits, so the width, height, band and level checks above must stay
    // ahead of it.
    geo.init(width, height, bands, levels);
    // Every size below follows from the geometry; nothing is taken on trust.
    if (blockCount != geo.blockCount)
        return headerRule("block count %s, the image's geometry gives %s", thousands(blockCount).c_str(),
                          thousands(geo.blockCount).c_str());
    if (indexOffset != headerSize())
        return headerRule("index offset %s, the header ends at %s", thousands(indexOffset).c_str(),
                          thousands(headerSize()).c_str());
    if (indexSize != geo.indexBytes())
        return headerRule("index size %s bytes, %s blocks need %s", thousands(indexSize).c_str(),
                          thousands(blockCount).c_str(), thousands(geo.indexBytes()).c_str());
    // Both terms have just been matched to computed values, so the sum cannot wrap round.
    if (dataOffset != indexOffset + indexSize)
        return headerRule("data offset %s, the index ends at %s", thousands(dataOffset).c_str(),
                          thousands(indexOffset + indexSize).c_str());
    // A file shorter than its header says is reported as truncated, a longer one as a header
    // error.
    if (fileSize != actualSize)
        return fail(actualSize < fileSize ? Failure::Truncated : Failure::Header,
                    "header: file size %s bytes, the header says %s", thousands(actualSize).c_str(),
                    thousands(fileSize).c_str());
    // The order matters: the first test keeps the unsigned subtraction in the second from
    // wrapping. Once both have passed, the subtraction in the data size check below cannot wrap
    // either.
    if (dataOffset > fileSize || fileSize - dataOffset < trailerSize)
        return fail(Failure::Truncated,
                    "header: the data would start at %s and the trailer take %s bytes, past the end of the file "
                    "(%s bytes)",
                    thousands(dataOffset).c_str(), thousands(trailerSize).c_str(), thousands(fileSize).c_str());
    // The data must fill the gap exactly: a 1000-byte file with data from byte 300 and a 50-byte
    // trailer needs a data size of 650.
    if (dataSize != fileSize - dataOffset - trailerSize)
        return headerRule("data size %s, the file holds %s bytes between the index and the trailer",
                          thousands(dataSize).c_str(), thousands(fileSize - dataOffset - trailerSize).c_str());
    return {};
}

// Expects the whole header, from the signature to the checksum and nothing beyond, because the
// checksum is looked for in the last four bytes. parseFixed must have succeeded first, as bands
// and levels give the number of steps.
Status Header::parseRest(const std::vector<uint8_t> &all) {
    const size_t n = all.size();
    if (get32(all.data() + n - 4) != crc32(0, all.data(), n - 4)) return headerRule("checksum mismatch");
    // Each band has three steps per level and one for LL: 3 bands with 5 levels make 3 * 16 = 48.
    const size_t count = size_t(bands) * (3u * levels + 1u);
    steps.resize(count);
    // The steps are stored band after band. With 5 levels, entry 35 is reported as step 3 of band
    // 2, since 35 = 2 * 16 + 3. A NaN fails the range test too, because both comparisons are false
    // for it.
    for (size_t i = 0; i < count; ++i) {
        const float s = getf32(all.data() + kFixedHeaderSize + 4 * i);
        // Positive, finite and within the range the encoder can produce.
        if (!(s > 1e-6f && s < 1e6f))
            return headerRule("quantiser step %zu of band %zu is %g (above 1e-6 and below 1e6)",
                              i % (3u * levels + 1u), i / (3u * levels + 1u), double(s));
        steps[i] = s;
    }
    return {};
}

}  // namespace ecw
