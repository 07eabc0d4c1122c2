// The codec's exact output, pinned: for each row of kCases below, a small
// image generated here (integer arithmetic only, so every platform builds the
// same pixels) is encoded through the public compression functions, and the
// CRC-32 of the file's bytes and of the decoded BGR lines of three views (the
// whole image at full size, the whole image at about 1/2 and a region at about
// 1/3, both reductions of odd size) must equal the row's. A refactoring of the
// encoder or decoder proves "same output" by passing this test in every
// preset (dev, asan, m32, and mingw under Wine).
//
// Files an earlier encoder wrote (tests/codec/data/earlier, a few of the
// table's images as that encoder coded them) must decode as they did: the
// rows of kEarlier give their bytes' and the three views' CRCs. They are not
// regenerated; an encoder change leaves them as they are.
//
// When the output changes on purpose: a mismatching row's failure message
// prints the row as measured, in this table's own source form, with the full
// view's PSNR; paste it over the old row. The commit that does so says why the
// output changed and gives the measured quality change (these PSNRs, and
// bench/check-identical.sh / the benchmark on the photographs).
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "format/common.h"  // ecw::crc32

using namespace codectest;

namespace {

enum class Pattern { Gradient, Noise, Edges, Mix };

struct GoldenCase {
    const char *name;
    uint32_t w, h, bands;
    int32_t format;  // NCS_FORMAT_*
    Pattern pattern;
    float ratio;     // 1: lossless
    uint32_t bytes;  // the file's size
    uint32_t fileCrc, fullCrc, halfCrc, regionCrc;
};

// clang-format off
const GoldenCase kCases[] = {
    // name, w, h, bands, format, pattern, ratio, bytes, CRC of file, full view, half view, region view
    {"grey_1x1_mix_r1", 1, 1, 1, NCS_FORMAT_GREY, Pattern::Mix, 1, 131, 0xce6053b6, 0xe7aaf76f, 0xe7aaf76f, 0xe7aaf76f},
    {"grey_1x1_mix_r8", 1, 1, 1, NCS_FORMAT_GREY, Pattern::Mix, 8, 128, 0x02f562d5, 0xc84fd9f9, 0xc84fd9f9, 0xc84fd9f9},
    {"rgb_2x3_noise_r1", 2, 3, 3, NCS_FORMAT_RGB, Pattern::Noise, 1, 194, 0x58bba327, 0x52e81ba8, 0x7a445af2, 0x7a445af2},
    {"rgb_2x3_noise_r8", 2, 3, 3, NCS_FORMAT_RGB, Pattern::Noise, 8, 160, 0x1fe76339, 0x7bc51b1d, 0xc84fd9f9, 0xc84fd9f9},
    {"grey_17x5_edges_r1", 17, 5, 1, NCS_FORMAT_GREY, Pattern::Edges, 1, 159, 0xa957dab9, 0x849c971c, 0xfe7dbcbf, 0xa40b61f5},
    {"grey_17x5_edges_r8", 17, 5, 1, NCS_FORMAT_GREY, Pattern::Edges, 8, 128, 0x02f562d5, 0x613c861d, 0x216c9f86, 0x2e706953},
    {"rgb_67x45_mix_r1", 67, 45, 3, NCS_FORMAT_RGB, Pattern::Mix, 1, 6144, 0xc05431b3, 0xcf0f1a48, 0x1fcbab14, 0x8908c2ad},
    {"rgb_67x45_mix_r8", 67, 45, 3, NCS_FORMAT_RGB, Pattern::Mix, 8, 1156, 0x4b5afa43, 0x1ade0499, 0xe3c8dc1f, 0x4b177ee2},
    {"rgb_67x45_mix_r20", 67, 45, 3, NCS_FORMAT_RGB, Pattern::Mix, 20, 411, 0xfc8a9c33, 0x0f5129ae, 0x7bf4becd, 0xa1d563e7},
    {"rgb_130x97_mix_r1", 130, 97, 3, NCS_FORMAT_RGB, Pattern::Mix, 1, 24941, 0x9b55fe5e, 0x30fd7576, 0x2f30046a, 0xfa21e9d1},
    {"rgb_130x97_mix_r8", 130, 97, 3, NCS_FORMAT_RGB, Pattern::Mix, 8, 4710, 0x16195706, 0xee47f353, 0x0c81e893, 0x3a8cb2c5},
    {"rgb_130x97_mix_r20", 130, 97, 3, NCS_FORMAT_RGB, Pattern::Mix, 20, 1874, 0xa7d79ebc, 0x1aa6e6de, 0x9f697dda, 0xfe7b9d26},
    {"rgb_130x97_mix_r50", 130, 97, 3, NCS_FORMAT_RGB, Pattern::Mix, 50, 762, 0x0002271b, 0x9df07e60, 0x60a154d0, 0x47f8088f},
    {"grey_130x97_noise_r1", 130, 97, 1, NCS_FORMAT_GREY, Pattern::Noise, 1, 13704, 0xf80cabac, 0x39caa5b8, 0x4fd3e7e7, 0x24c5a15d},
    {"grey_130x97_noise_r8", 130, 97, 1, NCS_FORMAT_GREY, Pattern::Noise, 8, 1521, 0x479e535f, 0x359dcfc7, 0x03547eb7, 0x08322498},
    {"grey_130x97_noise_r20", 130, 97, 1, NCS_FORMAT_GREY, Pattern::Noise, 20, 588, 0x07e04ccf, 0xe64b4d96, 0x11c36cf8, 0x6b1a80b6},
    {"grey_130x97_noise_r50", 130, 97, 1, NCS_FORMAT_GREY, Pattern::Noise, 50, 194, 0x2649b092, 0x296154d8, 0x73f9cd10, 0xd32e3321},
    {"rgb_96x80_edges_r1", 96, 80, 3, NCS_FORMAT_RGB, Pattern::Edges, 1, 8936, 0x5e9b52df, 0x306314c8, 0xa6df692a, 0x10282767},
    {"rgb_96x80_edges_r8", 96, 80, 3, NCS_FORMAT_RGB, Pattern::Edges, 8, 2880, 0x64468861, 0xec29bfac, 0xa6c9c44b, 0x02b366e6},
    {"rgb_96x80_edges_r20", 96, 80, 3, NCS_FORMAT_RGB, Pattern::Edges, 20, 1127, 0x779c8408, 0x7bd7187b, 0x63fc30cd, 0x3297be28},
    {"rgb_96x80_edges_r50", 96, 80, 3, NCS_FORMAT_RGB, Pattern::Edges, 50, 395, 0xc48a2d42, 0x574c9a59, 0x4259fe9a, 0x2ff7d60f},
    {"rgb_257x193_mix_r1", 257, 193, 3, NCS_FORMAT_RGB, Pattern::Mix, 1, 97652, 0x4c6b8c79, 0xb443b4e4, 0x26c69353, 0xc1bdd4ed},
    {"rgb_257x193_mix_r8", 257, 193, 3, NCS_FORMAT_RGB, Pattern::Mix, 8, 18506, 0x9ab2113b, 0xc13d22dd, 0xd6ffca8f, 0xa360cecc},
    {"rgb_257x193_mix_r20", 257, 193, 3, NCS_FORMAT_RGB, Pattern::Mix, 20, 7410, 0x568cc712, 0x5db5bdd6, 0x517509bd, 0x67cc9c4d},
    {"rgb_257x193_mix_r50", 257, 193, 3, NCS_FORMAT_RGB, Pattern::Mix, 50, 2979, 0x216a4e79, 0x5366793e, 0x3fb9ea58, 0xe877fb7d},
    {"rgb_300x7_gradient_r1", 300, 7, 3, NCS_FORMAT_RGB, Pattern::Gradient, 1, 409, 0x1c123fb6, 0x5cf28631, 0x1830408c, 0x02ab28ab},
    {"rgb_300x7_gradient_r8", 300, 7, 3, NCS_FORMAT_RGB, Pattern::Gradient, 8, 782, 0x7cc1a961, 0x95020f3d, 0x488bb968, 0x75b5c2a3},
    {"rgb_300x7_gradient_r20", 300, 7, 3, NCS_FORMAT_RGB, Pattern::Gradient, 20, 301, 0x3f65dec6, 0x16f85a95, 0x1b9afffa, 0x56c85970},
    {"rgb_9x300_edges_r1", 9, 300, 3, NCS_FORMAT_RGB, Pattern::Edges, 1, 1188, 0x50f99735, 0xf756401a, 0xb3fa57ba, 0xf7879670},
    {"rgb_9x300_edges_r8", 9, 300, 3, NCS_FORMAT_RGB, Pattern::Edges, 8, 1016, 0x4fa70488, 0x4a15858e, 0x902b9a20, 0x59233a7f},
    {"rgb_9x300_edges_r20", 9, 300, 3, NCS_FORMAT_RGB, Pattern::Edges, 20, 404, 0xee2d0110, 0x4aa9e83e, 0x539f5b6b, 0xcf3d00e4},
    {"mb2_67x45_gradient_r1", 67, 45, 2, NCS_FORMAT_MULTIBAND, Pattern::Gradient, 1, 444, 0x63dd9bfa, 0x4dced953, 0x528029ce, 0xd7aeb45c},
    {"mb2_67x45_gradient_r8", 67, 45, 2, NCS_FORMAT_MULTIBAND, Pattern::Gradient, 8, 596, 0xec3ed63c, 0xe8cd2710, 0x5d529f42, 0x28cf6147},
    {"mb2_67x45_gradient_r20", 67, 45, 2, NCS_FORMAT_MULTIBAND, Pattern::Gradient, 20, 293, 0x75ab7966, 0xa25bcc04, 0xa18acd84, 0xcceee537},
    {"mb5_41x33_mix_r1", 41, 33, 5, NCS_FORMAT_MULTIBAND, Pattern::Mix, 1, 5143, 0xf93a9b9b, 0x9dcde1b1, 0x782aa7ee, 0x89c72440},
    {"mb5_41x33_mix_r8", 41, 33, 5, NCS_FORMAT_MULTIBAND, Pattern::Mix, 8, 808, 0xfac08d6d, 0x3f97f8a6, 0x4bb1452e, 0xca4719f1},
    {"mb5_41x33_mix_r20", 41, 33, 5, NCS_FORMAT_MULTIBAND, Pattern::Mix, 20, 338, 0x87fb31c6, 0x54f65fa3, 0xe56b397d, 0x81fa49c6},
};
// clang-format on

// Files earlier encoders wrote, all format version 2 (the first block
// coder): the first ten before the colour steps were weighed by the inverse
// colour transform's column norms (the Cb and Cr steps then came from the
// squared norms), the last five by the encoder just before the contextual
// coder (version 4) replaced it. Name (the file in tests/codec/data/earlier
// and its kCases image), CRC of the file, full view, half view, region view.
struct EarlierFile {
    const char *name;
    uint32_t w, h, bands;
    uint32_t fileCrc, fullCrc, halfCrc, regionCrc;
};

// clang-format off
const EarlierFile kEarlier[] = {
    {"rgb_2x3_noise_r8", 2, 3, 3, 0x1fe76339, 0x7bc51b1d, 0xc84fd9f9, 0xc84fd9f9},
    {"rgb_67x45_mix_r8", 67, 45, 3, 0x543b662a, 0xc566cc6d, 0x978d48cb, 0xda410c09},
    {"rgb_130x97_mix_r20", 130, 97, 3, 0xdebd32ca, 0x349db800, 0x582608fa, 0x772ece2e},
    {"rgb_130x97_mix_r50", 130, 97, 3, 0x38113659, 0xb6224072, 0x9f867108, 0xbeb36aea},
    {"grey_130x97_noise_r8", 130, 97, 1, 0x3fd167de, 0x886e6efa, 0xd11cbd36, 0xa20fc622},
    {"rgb_96x80_edges_r20", 96, 80, 3, 0x724246da, 0x78beb346, 0x76428e4b, 0x53657cac},
    {"rgb_300x7_gradient_r8", 300, 7, 3, 0xb3e8ae69, 0x3a4c4b94, 0x34e98226, 0x326c087b},
    {"rgb_9x300_edges_r8", 9, 300, 3, 0x715d487e, 0x1b378177, 0x3223ba18, 0xb46637f1},
    {"mb2_67x45_gradient_r8", 67, 45, 2, 0x2154165c, 0xebf80799, 0xd2236d22, 0xc69eea62},
    {"mb5_41x33_mix_r8", 41, 33, 5, 0x0fee385d, 0xaa1952e7, 0xb6bf4daa, 0xfa71abeb},
    {"rgb_67x45_mix_r20", 67, 45, 3, 0xf92b9225, 0x36fed07b, 0x7033dc9e, 0x4c3e99db},
    {"grey_130x97_noise_r20", 130, 97, 1, 0xd35d70aa, 0xc3e1f674, 0xd20d5ef8, 0xce42d4eb},
    {"rgb_96x80_edges_r50", 96, 80, 3, 0x7b1a7009, 0xe5f9b40c, 0x763c5d0d, 0x92045424},
    {"grey_17x5_edges_r1", 17, 5, 1, 0x20d3debd, 0x849c971c, 0xfe7dbcbf, 0xa40b61f5},
    {"mb2_67x45_gradient_r20", 67, 45, 2, 0x08fd0f0c, 0xafb0ee30, 0xfc03e031, 0xc8ad4612},
};
// clang-format on

// SplitMix64: a fixed integer sequence on every platform (std::
// distributions are implementation-defined).
struct SplitMix {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

uint8_t clamp8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Integer-only pictures. Gradient: smooth ramps in both directions, a
// different slope per band. Noise: uniform bytes. Edges: a checkerboard of
// uneven cells with a diagonal line and a one-pixel grid. Mix: a gradient with
// mild noise, hard-edged rectangles and fine stripes on the right half.
Image generate(uint32_t w, uint32_t h, uint32_t bands, Pattern p, uint64_t seed) {
    Image im;
    im.w = w;
    im.h = h;
    im.bands = bands;
    im.data.resize(size_t(w) * h * bands);
    SplitMix rng{seed};
    const int wd = int(w > 1 ? w - 1 : 1), hd = int(h > 1 ? h - 1 : 1);
    for (uint32_t b = 0; b < bands; ++b)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const int xi = int(x), yi = int(y), bi = int(b);
                int v = 0;
                switch (p) {
                case Pattern::Gradient:
                    v = 20 + xi * (150 + 20 * bi) / wd + yi * (80 - 15 * bi) / hd;
                    break;
                case Pattern::Noise:
                    v = int(rng.next() >> 56);
                    break;
                case Pattern::Edges:
                    v = ((xi / 7 + yi / 5 + bi) & 1) ? 215 : 35;
                    if (xi - yi == bi * 3) v = 255 - v;
                    if (xi % 16 == 11 || yi % 16 == 11) v = 128;
                    break;
                case Pattern::Mix: {
                    v = 60 + xi * 120 / wd + yi * (50 + 10 * bi) / hd;
                    if (((xi / 19 + yi / 13 + bi) % 3) == 0) v += 45;
                    if (xi > int(w / 2) && ((xi + 2 * yi) / 3) % 2 == 0) v -= 30;
                    v += int(rng.next() >> 60) - 8;
                    break;
                }
                }
                im.at(b, x, y) = clamp8(v);
            }
    return im;
}

// The largest odd number not above n (at least 1): reduced views of odd size
// catch rounding of the output grid.
uint32_t oddAtMost(uint32_t n) { return n <= 1 ? 1 : (n % 2 ? n : n - 1); }

struct View {
    uint32_t tlx, tly, brx, bry, ow, oh;
};

// CRC-32 of the BGR lines of a view, over the bands in groups of three
// ({0,1,2}, {3,4}, ...) so that every band of a multi-band file counts.
// Sets `failed` when a codec call fails.
uint32_t viewCrc(const std::string &path, uint32_t bands, const View &v, std::string &failed) {
    uint32_t crc = 0;
    for (uint32_t first = 0; first < bands; first += 3) {
        std::vector<uint32_t> list;
        for (uint32_t b = first; b < bands && b < first + 3; ++b) list.push_back(b);
        NCSFileView *view = nullptr;
        if (NCScbmOpenFileView(path.c_str(), &view, nullptr) != NCS_SUCCESS) {
            failed = std::string("open: ") + ecwCodecLastFailure();
            return 0;
        }
        if (NCScbmSetFileView(view, uint32_t(list.size()), list.data(), v.tlx, v.tly, v.brx, v.bry, v.ow, v.oh) !=
            NCS_SUCCESS) {
            failed = std::string("set view: ") + ecwCodecLastFailure();
            NCScbmCloseFileViewEx(view, 1);
            return 0;
        }
        std::vector<uint8_t> line(size_t(v.ow) * 3);
        for (uint32_t y = 0; y < v.oh; ++y) {
            if (NCScbmReadViewLineBGR(view, line.data()) != NCS_SUCCESS) {
                failed = "line " + std::to_string(y) + ": " + ecwCodecLastFailure();
                NCScbmCloseFileViewEx(view, 1);
                return 0;
            }
            crc = ecw::crc32(crc, line.data(), line.size());
        }
        NCScbmCloseFileViewEx(view, 1);
    }
    return crc;
}

// The CRCs of the three views of a w x h file: the whole image at full size,
// at about 1/2, and a region off every edge (as far as the size allows) at
// about 1/3. Sets `failed` to the view and reason when a codec call fails.
void viewCrcs(const std::string &path, uint32_t w, uint32_t h, uint32_t bands, uint32_t &fullCrc,
              uint32_t &halfCrc, uint32_t &regionCrc, std::string &failed) {
    const View full{0, 0, w - 1, h - 1, w, h};
    const View half{0, 0, w - 1, h - 1, oddAtMost((w + 1) / 2), oddAtMost((h + 1) / 2)};
    const uint32_t tlx = w / 5, tly = h / 7, brx = w - 1 - w / 6, bry = h - 1 - h / 8;
    const View region{tlx, tly, brx, bry, oddAtMost((brx - tlx + 1 + 2) / 3), oddAtMost((bry - tly + 1 + 2) / 3)};
    fullCrc = viewCrc(path, bands, full, failed);
    if (!failed.empty()) {
        failed = "full view: " + failed;
        return;
    }
    halfCrc = viewCrc(path, bands, half, failed);
    if (!failed.empty()) {
        failed = "half view: " + failed;
        return;
    }
    regionCrc = viewCrc(path, bands, region, failed);
    if (!failed.empty()) failed = "region view: " + failed;
}

const char *formatName(int32_t f) {
    switch (f) {
    case NCS_FORMAT_GREY: return "NCS_FORMAT_GREY";
    case NCS_FORMAT_RGB: return "NCS_FORMAT_RGB";
    case NCS_FORMAT_MULTIBAND: return "NCS_FORMAT_MULTIBAND";
    }
    return "?";
}
const char *patternName(Pattern p) {
    switch (p) {
    case Pattern::Gradient: return "Pattern::Gradient";
    case Pattern::Noise: return "Pattern::Noise";
    case Pattern::Edges: return "Pattern::Edges";
    case Pattern::Mix: return "Pattern::Mix";
    }
    return "?";
}

std::string sourceRow(const GoldenCase &c) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "    {\"%s\", %" PRIu32 ", %" PRIu32 ", %" PRIu32 ", %s, %s, %g, %" PRIu32
                  ", 0x%08" PRIx32 ", 0x%08" PRIx32 ", 0x%08" PRIx32 ", 0x%08" PRIx32 "},",
                  c.name, c.w, c.h, c.bands, formatName(c.format), patternName(c.pattern), double(c.ratio),
                  c.bytes, c.fileCrc, c.fullCrc, c.halfCrc, c.regionCrc);
    return buf;
}

// gtest names the row in failure messages instead of dumping its bytes.
void PrintTo(const GoldenCase &c, std::ostream *os) { *os << c.name; }

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, FileAndViewsMatchTable) {
    const GoldenCase &want = GetParam();
    // The seed depends on the row's geometry, not its ratio: the ratios of one
    // image code the same pixels.
    const Image im = generate(want.w, want.h, want.bands, want.pattern,
                              uint64_t(want.w) << 32 ^ uint64_t(want.h) << 8 ^ want.bands);
    TempDir dir;
    const std::string path = dir.file("golden.ecw");
    CompressOptions opt;
    opt.ratio = want.ratio;
    opt.format = want.format;
    const CompressResult res = compress(im, path, opt);
    ASSERT_TRUE(res.ok()) << "compress failed: " << ecwCodecLastFailure();

    std::ifstream f(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(bytes.empty());

    GoldenCase got = want;
    got.bytes = uint32_t(bytes.size());
    got.fileCrc = ecw::crc32(0, bytes.data(), bytes.size());

    const uint32_t w = want.w, h = want.h;
    std::string failed;
    viewCrcs(path, w, h, want.bands, got.fullCrc, got.halfCrc, got.regionCrc, failed);
    ASSERT_EQ(failed, "");

    if (got.bytes != want.bytes || got.fileCrc != want.fileCrc || got.fullCrc != want.fullCrc ||
        got.halfCrc != want.halfCrc || got.regionCrc != want.regionCrc) {
        // The full view's quality (bands 0 to 2; 999 when exact), for the
        // commit message of a deliberate change.
        double db = 0;
        Rgb dec;
        std::vector<uint32_t> first3;
        for (uint32_t b = 0; b < want.bands && b < 3; ++b) first3.push_back(b);
        if (decode(path, first3, 0, 0, w - 1, h - 1, w, h, dec) == NCS_SUCCESS) db = psnr(toRgb(im, first3), dec);
        char psnrText[32];
        std::snprintf(psnrText, sizeof psnrText, "%.2f", db);
        ADD_FAILURE() << "output differs from the table (file " << (got.fileCrc == want.fileCrc ? "same" : "differs")
                      << ", full " << (got.fullCrc == want.fullCrc ? "same" : "differs") << ", half "
                      << (got.halfCrc == want.halfCrc ? "same" : "differs") << ", region "
                      << (got.regionCrc == want.regionCrc ? "same" : "differs") << "); full view PSNR now "
                      << psnrText << " dB; measured row:\n"
                      << sourceRow(got);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Golden, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GoldenCase> &i) { return std::string(i.param.name); });

void PrintTo(const EarlierFile &c, std::ostream *os) { *os << c.name; }

class Earlier : public ::testing::TestWithParam<EarlierFile> {};

TEST_P(Earlier, FileDecodesAsBefore) {
    const EarlierFile &want = GetParam();
    const std::string path = std::string(ECW_TEST_DATA "/earlier/") + want.name + ".ecw";
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f) << path;
    const std::vector<char> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    ASSERT_EQ(ecw::crc32(0, bytes.data(), bytes.size()), want.fileCrc) << path << " is not the file it was";
    uint32_t full = 0, half = 0, region = 0;
    std::string failed;
    viewCrcs(path, want.w, want.h, want.bands, full, half, region, failed);
    ASSERT_EQ(failed, "");
    EXPECT_EQ(full, want.fullCrc) << "full view";
    EXPECT_EQ(half, want.halfCrc) << "half view";
    EXPECT_EQ(region, want.regionCrc) << "region view";
}

INSTANTIATE_TEST_SUITE_P(Files, Earlier, ::testing::ValuesIn(kEarlier),
                         [](const ::testing::TestParamInfo<EarlierFile> &i) { return std::string(i.param.name); });

}  // namespace
