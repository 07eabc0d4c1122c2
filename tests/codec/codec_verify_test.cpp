// ecwCodecVerifyFile: sound files pass with every block counted; each kind
// of damage is found and named, the same way at every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "format/status.h"

using namespace codectest;

namespace {

uint64_t getLe(const std::vector<uint8_t> &d, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | d[at + size_t(i)];
    return v;
}

// The header's fields that place the index and the data.
struct Layout {
    uint64_t blocks, indexAt, dataAt, dataSize;
    explicit Layout(const std::vector<uint8_t> &d)
        : blocks(getLe(d, 48, 8)), indexAt(getLe(d, 56, 8)), dataAt(getLe(d, 72, 8)), dataSize(getLe(d, 80, 8)) {}
    size_t group(uint64_t g) const { return size_t(indexAt + g * (8 + 12 * 64 + 4)); }
    size_t entry(uint64_t id) const { return group(id / 64) + 8 + 12 * size_t(id % 64); }
    // Recomputes the checksum of the (full) group holding block `id`.
    void reseal(std::vector<uint8_t> &d, uint64_t id) const {
        const size_t at = group(id / 64), n = size_t(std::min<uint64_t>(64, blocks - id / 64 * 64));
        putLe(d, at + 8 + 12 * n, crcOf(d.data() + at, 8 + 12 * n), 4);
    }
};

struct Verified {
    NCSError result;
    uint64_t blocks, bytes;
    std::string reason;
};
Verified verify(const std::string &path) {
    Verified v{};
    v.result = ecwCodecVerifyFile(path.c_str(), &v.blocks, &v.bytes);
    v.reason = ecwCodecLastFailure();
    return v;
}

// A grey file tall enough for an index of many groups (and several runs of
// the check): 150 x 40,000.
struct TallFile {
    TempDir dir;
    std::string path = dir.file("tall.ecw");
    bool ok;
    TallFile(float ratio) {
        CompressOptions opt;
        opt.ratio = ratio;
        opt.format = NCS_FORMAT_GREY;
        ok = compress(synthetic(150, 40000, 1, 3), path, opt).ok();
    }
};

TEST(Verify, SoundFilesPassWithEveryBlock) {
    for (float ratio : {20.0f, 1.0f}) {
        TallFile f(ratio);
        ASSERT_TRUE(f.ok);
        const Layout l(readAll(f.path));
        ASSERT_GT(l.blocks, 16u * 64) << "the file should need more than one run";
        for (const char *threads : {"1", "8"}) {
            ScopedThreads t(threads);
            const Verified v = verify(f.path);
            EXPECT_EQ(v.result, 0) << v.reason;
            EXPECT_EQ(v.reason, "");
            EXPECT_EQ(v.blocks, l.blocks) << "ratio " << ratio << ", " << threads << " threads";
            EXPECT_EQ(v.bytes, l.dataSize) << "ratio " << ratio << ", " << threads << " threads";
        }
    }
    // An RGB file with a single index group.
    TempDir dir;
    const std::string small = dir.file("small.ecw");
    ASSERT_TRUE(compress(synthetic(150, 130, 3, 5), small).ok());
    const Verified v = verify(small);
    EXPECT_EQ(v.result, 0) << v.reason;
    EXPECT_EQ(v.blocks, Layout(readAll(small)).blocks);
}

TEST(Verify, DamageFoundAndNamed) {
    TallFile f(20);
    ASSERT_TRUE(f.ok);
    const std::vector<uint8_t> good = readAll(f.path);
    const Layout l(good);
    // Where a block starts.
    auto offsetOf = [&](uint64_t id) {
        uint64_t at = l.dataAt + getLe(good, l.group(id / 64), 8);
        for (uint64_t i = id / 64 * 64; i < id; ++i) at += getLe(good, l.entry(i), 4);
        return at;
    };
    ASSERT_GT(getLe(good, l.entry(63), 4), 0u);
    const uint64_t end63 = offsetOf(63) + getLe(good, l.entry(63), 4);
    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> damage;
        std::vector<std::string> reason; // every part must be in it
    } cases[] = {
        {"a flipped byte in a block", [&](auto &d) { d[size_t(l.dataAt + l.dataSize / 2)] ^= 0x10; },
         {"block ", " of level ", "checksum mismatch"}},
        {"a flipped byte in the last block", [&](auto &d) { d.back() ^= 1; },
         {"block ", " of level 1 (component 0, ", "checksum mismatch"}},
        {"a cut file", [&](auto &d) { d.resize(d.size() - 1000); }, {"header: file size ", "the header says "}},
        {"a byte too many", [&](auto &d) { d.push_back(0); }, {"header: file size ", "the header says "}},
        {"a flipped byte in the header", [&](auto &d) { d[100] ^= 4; }, {"header: checksum mismatch"}},
        {"not a file of ours", [&](auto &d) { d[1] = 'X'; }, {"not a file of this codec"}},
        {"an index entry changed", [&](auto &d) { d[l.entry(70)] ^= 1; },
         {"block 64 of level ", "index group 1: checksum mismatch"}},
        {"a block's size too large, resealed",
         [&](auto &d) {
             putLe(d, l.entry(5), 1u << 30, 4);
             l.reseal(d, 5);
         },
         {"block 5 of level ", "index: coded size 1,073,741,824 bytes"}},
        {"a block's checksum wrong, resealed",
         [&](auto &d) {
             putLe(d, l.entry(9) + 4, getLe(d, l.entry(9) + 4, 4) ^ 1, 4);
             l.reseal(d, 9);
         },
         {"block 9 of level ", "checksum mismatch"}},
        // An entry that says the block is empty, with its group's checksum
        // made to match: a decoder would read zeros there. The next group
        // then starts where this one no longer ends.
        {"the last block of a group emptied, resealed",
         [&](auto &d) {
             putLe(d, l.entry(63), 0, 4);
             l.reseal(d, 63);
         },
         {"block 64 of level ", "index: the block starts at " + ecw::thousands(end63)}},
    };
    const std::string bad = f.dir.file("bad.ecw");
    for (const Case &c : cases) {
        std::vector<uint8_t> d = good;
        c.damage(d);
        writeAll(bad, d);
        for (const char *threads : {"1", "8"}) {
            ScopedThreads t(threads);
            const Verified v = verify(bad);
            EXPECT_NE(v.result, 0) << c.what;
            for (const std::string &part : c.reason)
                EXPECT_NE(v.reason.find(part), std::string::npos)
                    << c.what << ", " << threads << " threads: \"" << v.reason << "\" lacks \"" << part << "\"";
        }
    }
    // Missing files and bad names.
    EXPECT_NE(verify(f.dir.file("missing.ecw")).result, 0);
    EXPECT_NE(ecwCodecVerifyFile(nullptr, nullptr, nullptr), 0);
    EXPECT_NE(ecwCodecVerifyFile("", nullptr, nullptr), 0);
    EXPECT_NE(ecwCodecVerifyFile(std::string(300, 'a').c_str(), nullptr, nullptr), 0);
}

// With two damaged blocks the lower one is named at every thread count.
TEST(Verify, LowestFaultNamedAtEveryThreadCount) {
    TallFile f(20);
    ASSERT_TRUE(f.ok);
    std::vector<uint8_t> d = readAll(f.path);
    const Layout l(d);
    d[size_t(l.dataAt + l.dataSize / 4)] ^= 1;
    const std::string one = f.dir.file("one.ecw"), two = f.dir.file("two.ecw");
    writeAll(one, d);
    d[size_t(l.dataAt + l.dataSize * 3 / 4)] ^= 1;
    writeAll(two, d);
    const std::string expected = verify(one).reason;
    ASSERT_NE(expected.find("checksum mismatch"), std::string::npos) << expected;
    for (const char *threads : {"1", "2", "8"}) {
        ScopedThreads t(threads);
        EXPECT_EQ(verify(two).reason, expected) << threads << " threads";
    }
}

// The georeferencing block after the blocks is checked too: a file that has
// one is sound, and a flipped byte in it is found.
TEST(Verify, GeoreferencingBlockChecked) {
    TempDir dir;
    const std::string path = dir.file("geo.ecw");
    ASSERT_TRUE(compress(synthetic(150, 130, 3, 5), path).ok());
    const EcwGeoInfo geo{{500000, 0.5, 0, 4100000, 0, -0.5}, 32633, ECW_UNITS_METRE, ""};
    ASSERT_EQ(ecwSetFileGeoInfo(path.c_str(), &geo), NCS_SUCCESS) << ecwCodecLastFailure();
    Verified v = verify(path);
    EXPECT_EQ(v.result, 0) << v.reason;
    std::vector<uint8_t> d = readAll(path);
    const Layout l(d);
    ASSERT_GT(d.size(), l.dataAt + l.dataSize) << "no block after the data";
    d[size_t(l.dataAt + l.dataSize) + 2] ^= 1;
    writeAll(path, d);
    v = verify(path);
    EXPECT_NE(v.result, 0);
    EXPECT_NE(v.reason.find("trailer: "), std::string::npos) << v.reason;
}

}  // namespace
