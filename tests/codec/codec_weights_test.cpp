// The quantiser's base steps: each subband's step is 1 / (its synthesis norm
// x the norm its component's error has in R, G and B x the component's
// weight), so that equal quantiser indices mean equal weighted error in the
// image. The colour norms are held
// to the decoder's own inverse colour transform, from which they are derived
// here, so that a mistyped or squared constant fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "dsp/samples.h"
#include "ecw_codec.h"
#include "enc/file_writer.h"
#include "enc/weights.h"
#include "format/common.h"
#include "format/header.h"

namespace {

// The norm of component c's column of the decoder's inverse colour transform:
// an error of `a` in that component alone, through inverseIct to R, G and B.
// A large amplitude keeps the float rounding of the +128 offset small.
double derivedIctNorm(uint32_t c) {
    const float a = 100.0f;
    float in[3] = {0.0f, 0.0f, 0.0f};
    in[c] = a;
    double s = 0;
    for (uint32_t band = 0; band < 3; ++band) {
        float o = 0;
        ecw::inverseIct(band, &in[0], &in[1], &in[2], &o, 1);
        s += (double(o) - 128.0) * (double(o) - 128.0);
    }
    return std::sqrt(s) / a;
}

TEST(Weights, ColourNormsAreTheInverseTransformsColumns) {
    for (uint32_t c = 0; c < 3; ++c) EXPECT_NEAR(ecw::ictNorm(c), derivedIctNorm(c), 1e-5) << "component " << c;
    EXPECT_NEAR(ecw::ictNorm(0), std::sqrt(3.0), 1e-12);
}

// Every lossy step of a colour, grey and multi-band header against the norms
// and weights: step x synthesis norm x colour norm x weight is 1. Without the
// colour transform the colour norm is 1; under it Cb and Cr weigh `chroma`
// (0.7 up to ratio 20, 0.55 from ratio 100). Luma (and every band without
// the transform) weighs `lean` in the low band and the two coarsest detail
// levels, 1 in the finer ones: the lean is 1.5 up to ratio 20 and fades out
// by ratio 100.
TEST(Weights, LossyStepsAreTheInverseOfTheNormsAndWeights) {
    struct Case {
        uint16_t bands;
        uint8_t format;
        float ratio;
        double lean, chroma;
    };
    const Case cases[] = {
        {3, NCS_FORMAT_RGB, 10, 1.5, 0.7},    {3, NCS_FORMAT_RGB, 20, 1.5, 0.7},
        {3, NCS_FORMAT_RGB, 50, 1.215, 0.6145}, {3, NCS_FORMAT_RGB, 100, 1.0, 0.55},
        {3, NCS_FORMAT_RGB, 200, 1.0, 0.55},  {1, NCS_FORMAT_GREY, 20, 1.5, 1.0},
        {1, NCS_FORMAT_GREY, 100, 1.0, 1.0},  {4, NCS_FORMAT_MULTIBAND, 8, 1.5, 1.0},
    };
    for (const Case &k : cases) {
        ecw::FileSettings s;
        s.width = 700;
        s.height = 300;
        s.bands = k.bands;
        s.format = k.format;
        s.ratio = k.ratio;
        ecw::Header h;
        ecw::Geometry geo;
        ASSERT_TRUE(ecw::makeHeader(s, h, geo).ok());
        ASSERT_GE(h.levels, 3u);
        const bool ict = k.format == NCS_FORMAT_RGB;
        ASSERT_EQ(h.colour, ict ? ecw::Colour::Ict : ecw::Colour::None);
        for (uint32_t b = 0; b < h.bands; ++b) {
            const bool chroma = ict && b > 0;
            const double cn = ict ? derivedIctNorm(b) * (chroma ? k.chroma : 1.0) : 1.0;
            for (uint32_t lv = 1; lv <= h.levels; ++lv)
                for (int sb = ecw::HL; sb <= ecw::LL; ++sb) {
                    if (sb == ecw::LL && lv != h.levels) continue;
                    const bool coarse = lv + 1 >= h.levels;
                    const double w = !chroma && coarse ? k.lean : 1.0;
                    const double prod = double(h.step(b, lv, sb)) * ecw::synthesisNorm(lv, sb) * cn * w;
                    EXPECT_NEAR(prod, 1.0, 2e-5) << "format " << int(k.format) << " ratio " << k.ratio << " band "
                                                  << b << " level " << lv << " of " << int(h.levels) << " subband "
                                                  << sb;
                }
        }
    }
}

}  // namespace
