/*
 * Computes the checksums and sizes that a forged or repaired ECW file must carry, and fills in the
 * records that a plug-in call takes. The block count of an image goes into indexBytes, which turns
 * it into the length of the index. The records keep the caller's pointers as given.
 */
#include "test_support.h"

#include <array>

namespace testsupport {

std::uint32_t crc32(const std::uint8_t *data, std::size_t size) {
    // Built by the first call and shared by later ones; the language guards this initialisation
    // against concurrent first calls.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::uint64_t blockCount(std::uint64_t width, std::uint64_t height, std::uint64_t bands, std::uint32_t levels) {
    auto blocks = [](std::uint64_t w, std::uint64_t h) {
        return w == 0 || h == 0 ? 0 : ((h + 63) / 64) * ((w + 4095) / 4096);
    };
    std::uint64_t w = width, h = height, perBand = 0;
    for (std::uint32_t k = 1; k <= levels; ++k) {
        // The low half takes the odd column or row: width 5 gives 3 low and 2 high.
        const std::uint64_t lw = (w + 1) / 2, lh = (h + 1) / 2;
        perBand += blocks(w / 2, lh) + blocks(lw, h / 2) + blocks(w / 2, h / 2);
        w = lw;
        h = lh;
    }
    return (perBand + blocks(w, h)) * bands;
}

std::uint64_t indexBytes(std::uint64_t blocks) {
    const std::uint64_t full = blocks / kGroupEntries, rest = blocks % kGroupEntries;
    // A last, partly filled group still has its offset and checksum: 65 blocks take 780 + 8 + 12 +
    // 4 = 804 bytes.
    return full * kFullGroupBytes + (rest != 0 ? 8 + kEntryBytes * rest + 4 : 0);
}

FltLoadParams loadParams(const FltWChar *fileName, FltBitmap *bitmap, FltLineCallback callback, void *userData,
                         FltFileInfo *info) {
    FltLoadParams params{};
    params.FileName = fileName;
    params.Bitmap = bitmap;
    params.Callback = callback;
    params.UserData = userData;
    params.Info = info;
    return params;
}

FltSaveParams saveParams(const FltWChar *fileName, FltBitmap *bitmap, std::int32_t bitsPerPixel,
                         std::int32_t quality) {
    FltSaveParams params{};
    params.FileName = fileName;
    params.Bitmap = bitmap;
    params.BitsPerPixel = bitsPerPixel;
    params.QualityFactor = quality;
    return params;
}

} // namespace testsupport
