// The benchmark's measuring tools: if the area reduction or the PSNR is
// wrong, every quality figure the benchmark prints is wrong with it.
#include "image_io.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace bench {
namespace {

// A grey image in memory (r = g = b = value).
class GreySource final : public LineSource {
public:
    // The size fields belong to the base class, so they are assigned in the body; an initializer
    // list cannot name inherited members. The vector must hold w x h values, because next()
    // indexes it without checking.
    GreySource(uint32_t w, uint32_t h, std::vector<uint8_t> v) : values_(std::move(v)) {
        width_ = w;
        height_ = h;
    }
    // Writes width_ x 3 bytes from row line_ and advances. Once height_ rows have been handed out
    // it returns false and leaves the buffer as it was; there is no way to rewind, so a second
    // pass needs a new source.
    bool next(uint8_t *rgb) override {
        if (line_ >= height_) return false;
        for (uint32_t x = 0; x < width_; ++x)
            for (int c = 0; c < 3; ++c) rgb[x * 3 + c] = values_[line_ * width_ + x];
        ++line_;
        return true;
    }

private:
    std::vector<uint8_t> values_;
    uint32_t line_ = 0;
};

// One reduction: a w x h grey image, the output size, the block size and the outW x outH expected
// means. A single expected value serves all three channels, since the source is grey.
struct ReduceCase {
    const char *name;
    uint32_t w, h;
    std::vector<uint8_t> pixels;
    uint32_t outW, outH, block;
    std::vector<double> expected; // grey, row by row
};
// GoogleTest finds this by argument-dependent lookup, so a failing case is reported by its name
// and not as a dump of the struct's bytes.
void PrintTo(const ReduceCase &c, std::ostream *os) { *os << c.name; }

class Reduce : public ::testing::TestWithParam<ReduceCase> {};

TEST_P(Reduce, MatchesHandComputedMeans) {
    const ReduceCase &c = GetParam();
    GreySource src(c.w, c.h, c.pixels);
    AreaReducer reducer(src, c.outW, c.outH, c.block);
    std::vector<double> line(c.outW * 3);
    for (uint32_t y = 0; y < c.outH; ++y) {
        // A missing line ends the test here; going on would compare the values left over from the
        // line before.
        ASSERT_TRUE(reducer.next(line.data())) << "line " << y;
        for (uint32_t x = 0; x < c.outW; ++x)
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(line[x * 3 + ch], c.expected[y * c.outW + x], 1e-9) << "x " << x << " y " << y;
    }
    EXPECT_FALSE(reducer.next(line.data())) << "no line past the last";
}

// The "half" case averages 2 x 2 pixels: (0 + 8 + 4 + 12) / 4 = 6 and (16 + 32 + 20 + 36) / 4 =
// 26. In "fractional rows" the middle line gives half its weight to each side: (30 + 30) / 1.5 =
// 40 and (30 + 90) / 1.5 = 80.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reduce,
    ::testing::Values(
        ReduceCase{"identity", 3, 2, {1, 2, 3, 4, 5, 6}, 3, 2, 0, {1, 2, 3, 4, 5, 6}},
        ReduceCase{"half", 4, 2, {0, 8, 16, 32, 4, 12, 20, 36}, 2, 1, 0, {6, 26}},
        // 3 -> 2: each output pixel covers 1.5 source pixels.
        ReduceCase{"fractional", 3, 1, {30, 60, 90}, 2, 1, 0, {(30 + 0.5 * 60) / 1.5, (0.5 * 60 + 90) / 1.5}},
        // 3 lines -> 2: the middle line straddles both output lines.
        ReduceCase{"fractional rows", 1, 3, {30, 60, 90}, 1, 2, 0, {40, 80}},
        // Centred 2 x 2 blocks: output 0 sits on pixel 0 and covers [-0.5, 1.5)
        // cut to [0, 1.5); output 1 sits on pixel 2 and covers [1.5, 3.5).
        ReduceCase{"centred block", 4, 1, {10, 40, 70, 100}, 2, 1, 2,
                   {(10 + 0.5 * 40) / 1.5, (0.5 * 40 + 70 + 0.5 * 100) / 2}},
        // Odd size, rounded up: the last block is cut at the edge, [3.5, 5).
        ReduceCase{"centred block at the edge", 5, 1, {10, 40, 70, 100, 130}, 3, 1, 2,
                   {(10 + 0.5 * 40) / 1.5, (0.5 * 40 + 70 + 0.5 * 100) / 2, (0.5 * 100 + 130) / 1.5}}),
    [](const ::testing::TestParamInfo<ReduceCase> &i) {
        // GoogleTest rejects spaces in parameter names, so "centred block" is registered as
        // "centred_block". The results must stay unique within the suite.
        std::string n = i.param.name;
        for (char &ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

TEST(Compare, PsnrOfKnownErrors) {
    std::vector<uint8_t> ref(4 * 2, 100);
    {
        // Each scope builds its own source, since comparing uses up the reference's lines. The
        // source takes its vector by value, so ref stays intact for the next scope.
        GreySource r(4, 2, ref);
        Comparer cmp(r, 4, 2);
        std::vector<uint8_t> same(4 * 3, 100);
        ASSERT_TRUE(cmp.add(same.data()));
        ASSERT_TRUE(cmp.add(same.data()));
        // Identical images have an MSE of 0, and the expected result is infinity, not a large
        // finite number.
        EXPECT_TRUE(std::isinf(cmp.psnr()));
    }
    {
        // Every sample off by 2: MSE 4.
        GreySource r(4, 2, ref);
        Comparer cmp(r, 4, 2);
        std::vector<uint8_t> off(4 * 3, 102);
        ASSERT_TRUE(cmp.add(off.data()));
        ASSERT_TRUE(cmp.add(off.data()));
        // With a peak of 255 this is 10 log10(65025 / 4), about 42.11 dB.
        EXPECT_NEAR(cmp.psnr(), 10 * std::log10(255.0 * 255.0 / 4), 1e-9);
        EXPECT_FALSE(cmp.add(off.data())) << "the reference has no third line";
    }
    {
        // Against the reduced reference: 2 x 1 of means 100.
        GreySource r(4, 2, ref);
        // Asking for 2 x 1 from a 4 x 2 reference makes each compared pixel stand for a 2 x 2
        // block. The samples are 99 against a mean of 100, so the MSE is 1 and the PSNR about
        // 48.13 dB.
        Comparer cmp(r, 2, 1);
        std::vector<uint8_t> off(2 * 3, 99);
        ASSERT_TRUE(cmp.add(off.data()));
        EXPECT_NEAR(cmp.psnr(), 10 * std::log10(255.0 * 255.0), 1e-9);
    }
}

class TempPpm {
public:
    explicit TempPpm(const std::string &contents) {
        // mkstemp() replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/bench_io_XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) {
            path_ = name;
            ::close(fd);
            // The unnamed stream is destroyed at the end of this statement, which flushes and
            // closes the file before a test opens it by path.
            std::ofstream(path_, std::ios::binary) << contents;
        }
    }
    ~TempPpm() {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

std::string ppm2x2() {
    // A header with a comment, as OpenJPEG and Grok write them; pixels
    // (r, g, b) = (1, 2, 3), (4, 5, 6) / (7, 8, 9), (10, 11, 12).
    std::string s = "P6\n# written by a peer\n2 2\n255\n";
    for (char v = 1; v <= 12; ++v) s += v;
    return s;
}

TEST(Sources, PpmReadsPastCommentsAndRefusesBadHeaders) {
    TempPpm good(ppm2x2());
    std::string error;
    auto src = openSource(good.path(), error);
    ASSERT_NE(src, nullptr) << error;
    EXPECT_EQ(src->width(), 2u);
    EXPECT_EQ(src->height(), 2u);
    uint8_t line[6];
    ASSERT_TRUE(src->next(line));
    ASSERT_TRUE(src->next(line));
    // The second call has overwritten the first row, so only 7 to 12 are left to check.
    EXPECT_EQ(std::vector<uint8_t>(line, line + 6), (std::vector<uint8_t>{7, 8, 9, 10, 11, 12}));
    EXPECT_FALSE(src->next(line));

    // In turn: the magic number of a grey file, a maximum that needs two bytes per sample, a width
    // of zero, and a header that ends before the height.
    for (const char *bad : {"P5\n2 2\n255\n", "P6\n2 2\n65535\n", "P6\n0 2\n255\n", "P6\n2"}) {
        TempPpm f(bad);
        EXPECT_EQ(openSource(f.path(), error), nullptr) << bad;
    }
    // Dropping three bytes removes the last pixel. The header and first row are still whole, so
    // opening succeeds and the failure shows only at the second row.
    TempPpm truncated(ppm2x2().substr(0, ppm2x2().size() - 3));
    auto t = openSource(truncated.path(), error);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->next(line));
    EXPECT_FALSE(t->next(line)) << "the second line is cut short";
}

TEST(Sources, GeneratorMirrorsAtEveryEdge) {
    TempPpm photo(ppm2x2());
    std::string error;
    auto gen = openSource("gen:5x3:" + photo.path(), error);
    ASSERT_NE(gen, nullptr) << error;
    ASSERT_EQ(gen->width(), 5u);
    ASSERT_EQ(gen->height(), 3u);
    // Columns map 0 1 1 0 0, lines 0 1 1; the red sample names the pixel.
    const uint8_t red[2][2] = {{1, 4}, {7, 10}};
    // With a 2-pixel side, positions 2 and 3 run backwards (1, 0) and position 4 starts forwards
    // again at 0.
    const int col[5] = {0, 1, 1, 0, 0}, row[3] = {0, 1, 1};
    uint8_t line[15];
    for (int y = 0; y < 3; ++y) {
        ASSERT_TRUE(gen->next(line));
        for (int x = 0; x < 5; ++x) EXPECT_EQ(line[x * 3], red[row[y]][col[x]]) << x << "," << y;
    }
    EXPECT_FALSE(gen->next(line));
    // Entries that end in a colon get a valid photograph appended, so the size is their only
    // error; "gen:5x3" stays without its second colon.
    for (const char *bad : {"gen:0x3:", "gen:5x:", "gen:5x3", "gen:axb:"}) {
        EXPECT_EQ(openSource(bad + (std::string(bad).back() == ':' ? photo.path() : ""), error), nullptr) << bad;
    }
}

} // namespace
} // namespace bench
