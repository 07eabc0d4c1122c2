// Writes the fuzz targets' seed corpus: one small file of every kind the codec
// writes (grey, RGB, multi-band, lossy and lossless, 1 x 1, 2 x 3, wide and
// tall), compressed from a synthetic picture with edges and texture.
// Usage: make_seeds DIR   (DIR must exist; the files are made anew)
#include "ecw_codec.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

struct Seed {
    const char *name;
    uint32_t width, height;
    int32_t format;
    uint16_t bands;
    float ratio;
    bool georeferenced = false;  // a georeferencing block after the data
};

constexpr Seed kSeeds[] = {
    {"rgb_lossy.ecw", 64, 48, NCS_FORMAT_RGB, 3, 10},
    {"rgb_ratio40.ecw", 40, 70, NCS_FORMAT_RGB, 3, 40},
    {"rgb_lossless.ecw", 33, 29, NCS_FORMAT_RGB, 3, 1},
    {"grey_lossy.ecw", 50, 50, NCS_FORMAT_GREY, 1, 8},
    {"grey_lossless.ecw", 31, 17, NCS_FORMAT_GREY, 1, 1},
    {"multiband2.ecw", 24, 20, NCS_FORMAT_MULTIBAND, 2, 5},
    {"multiband5_lossless.ecw", 9, 12, NCS_FORMAT_MULTIBAND, 5, 1},
    {"tiny_1x1.ecw", 1, 1, NCS_FORMAT_RGB, 3, 1},
    {"tiny_2x3.ecw", 2, 3, NCS_FORMAT_RGB, 3, 2},
    {"tiny_grey_3x2.ecw", 3, 2, NCS_FORMAT_GREY, 1, 1},
    {"wide_4200x3.ecw", 4200, 3, NCS_FORMAT_RGB, 3, 60},
    {"wide_300x1.ecw", 300, 1, NCS_FORMAT_GREY, 1, 4},
    {"tall_2x300.ecw", 2, 300, NCS_FORMAT_RGB, 3, 6},
    {"geo_rgb.ecw", 40, 30, NCS_FORMAT_RGB, 3, 10, true},
    {"geo_grey_lossless.ecw", 17, 9, NCS_FORMAT_GREY, 1, 1, true},
};

// The georeferencing the seeds marked so carry: a projected system with its
// code and text.
constexpr EcwGeoInfo kSeedGeo = {{431000.0, 0.5, 0.0, 5412000.0, 0.0, -0.5}, 25832, ECW_UNITS_METRE,
                                 "PROJCS[\"ETRS89 / UTM zone 32N\",UNIT[\"metre\",1]]"};


// Sums two waves and a checkerboard of 7 x 5 pixel tiles, whose integer divisions give the hard
// edges. `band` shifts both waves, so the bands differ. The terms can reach 128 + 70 + 40 + 25 =
// 263 or 128 - 135 = -7, so the value is clamped to 0 .. 255 before the narrowing cast, which
// would otherwise wrap 263 to 7.
uint8_t sample(uint32_t x, uint32_t y, uint32_t band) {
    const double v = 128 + 70 * std::sin(x * 0.21 + band) + 40 * std::cos(y * 0.13 - band * 0.7) +
                     ((x / 7 + y / 5) % 2 ? 25 : -25);
    return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
}

// Computes each line from its number alone and keeps no state between calls. The loops take their
// bounds from the client, so `write` sets the size and band count before it opens the client.
uint8_t readLine(NCSEcwCompressClient *client, uint32_t line, float **bands) {
    for (uint16_t b = 0; b < client->InputBands; ++b)
        for (uint32_t x = 0; x < client->Width; ++x) bands[b][x] = float(sample(x, line, b));
    return 1;
}

bool write(const Seed &seed, const std::string &path) {
    std::remove(path.c_str()); // the codec creates its output exclusively
    NCSEcwCompressClient *c = NCSEcwCompressAllocClient();
    if (c == nullptr) return false;
    std::snprintf(c->OutputFileName, sizeof c->OutputFileName, "%s", path.c_str());
    c->Width = seed.width;
    c->Height = seed.height;
    c->CompressFormat = seed.format;
    c->InputBands = seed.bands;
    c->TargetCompression = seed.ratio;
    c->ReadCallback = readLine;
    bool ok = NCSEcwCompressOpen(c, 0) == NCS_SUCCESS;
    ok = ok && NCSEcwCompress(c) == NCS_SUCCESS;
    ok = NCSEcwCompressClose(c) == NCS_SUCCESS && ok;
    ok = NCSEcwCompressFreeClient(c) == NCS_SUCCESS && ok;
    if (ok && seed.georeferenced) ok = ecwSetFileGeoInfo(path.c_str(), &kSeedGeo) == NCS_SUCCESS;
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    int failed = 0;
    for (const Seed &seed : kSeeds) {
        const std::string path = std::string(argv[1]) + "/" + seed.name;
        if (!write(seed, path)) {
            std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
            // A failed seed doesn't stop the rest; it only makes the exit status 1.
            ++failed;
        }
    }
    return failed == 0 ? 0 : 1;
}
