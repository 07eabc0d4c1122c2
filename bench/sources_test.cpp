// The benchmark's generated images: a fault in the mirroring would make
// every large-image figure measure something other than a photograph.
#include "sources.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace bench {
namespace {

class TempFile {
public:
    explicit TempFile(const std::string &contents) {
        char name[] = "/tmp/bench_sources_XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            path_ = name;
            ::close(fd);
            std::ofstream(path_, std::ios::binary) << contents;
        }
    }
    ~TempFile() {
        if (!path_.empty())
            std::remove(path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Pixels (r, g, b) = (1, 2, 3), (4, 5, 6) / (7, 8, 9), (10, 11, 12), after a
// header with a comment, as OpenJPEG and Grok write them.
std::string ppm2x2() {
    std::string s = "P6\n# written by a peer\n2 2\n255\n";
    for (char v = 1; v <= 12; ++v)
        s += v;
    return s;
}

TEST(Sources, GeneratorMirrorsAtEveryEdge) {
    TempFile photo(ppm2x2());
    std::string error;
    auto gen = openSource("gen:5x3:" + photo.path(), error);
    ASSERT_NE(gen, nullptr) << error;
    ASSERT_EQ(gen->info().width, 5u);
    ASSERT_EQ(gen->info().height, 3u);
    // Columns map 0 1 1 0 0, rows 0 1 1; the red sample names the pixel.
    const std::uint8_t red[2][2] = {{1, 4}, {7, 10}};
    const int column[5] = {0, 1, 1, 0, 0}, row[3] = {0, 1, 1};
    std::uint8_t line[15];
    for (int y = 0; y < 3; ++y) {
        ASSERT_TRUE(gen->readRow(line, error)) << error;
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(line[x * 3], red[row[y]][column[x]]) << x << "," << y;
    }
    EXPECT_FALSE(gen->readRow(line, error));
    for (const char *bad : {"gen:0x3:", "gen:5x:", "gen:5x3", "gen:axb:"})
        EXPECT_EQ(openSource(bad + (std::string(bad).back() == ':' ? photo.path() : ""), error), nullptr) << bad;
    TempFile grey("P5\n2 2\n255\n\x01\x02\x03\x04");
    EXPECT_EQ(openSource("gen:5x3:" + grey.path(), error), nullptr);
    EXPECT_NE(error.find("8-bit binary RGB PPM"), std::string::npos) << error;
}

TEST(Sources, GreyFilesAreReadAsRgb) {
    TempFile grey("P5\n2 1\n255\n\x10\x20");
    std::string error;
    auto source = openSource(grey.path(), error);
    ASSERT_NE(source, nullptr) << error;
    EXPECT_EQ(source->info().channels, 3u);
    std::uint8_t line[6];
    ASSERT_TRUE(source->readRow(line, error)) << error;
    EXPECT_EQ(std::vector<std::uint8_t>(line, line + 6), (std::vector<std::uint8_t>{16, 16, 16, 32, 32, 32}));
}

} // namespace
} // namespace bench
