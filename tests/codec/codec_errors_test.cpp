// Every refusal: bad view requests, bad compression requests, failing
// callbacks, and damaged or hostile files (each an error, never a crash).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "codec_test_util.h"
#include "format/common.h"
#include "format/status.h"

using namespace codectest;

namespace {

// 3065879 as "3,065,879", as the reasons write sizes.
std::string grouped(uint64_t v) {
    // A comma goes in before digit i when the digits left from i on make whole groups of three.
    // For 3065879 (seven digits) that is i = 1, with 6 left, and i = 4, with 3 left. The test on i
    // keeps a six-digit number from starting with a comma.
    const std::string d = std::to_string(v);
    std::string out;
    for (size_t i = 0; i < d.size(); ++i) {
        if (i && (d.size() - i) % 3 == 0) out += ',';
        out += d[i];
    }
    return out;
}

// The calling thread's last failure text, and whether it holds `part`.
std::string lastFailure() { return ecwCodecLastFailure(); }
// Returns an AssertionResult rather than a bool so that a failed EXPECT_TRUE prints the reason the
// codec really gave. It matches a substring, so a caller can pass only the part of a reason that
// is fixed. Call it on the thread that failed, before another open there resets the text.
testing::AssertionResult failedWith(const std::string &part) {
    const std::string text = lastFailure();
    if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the reason is \"" << text << "\", expected it to contain \"" << part
                                       << "\"";
}

// A freshly compressed 150 x 130 image of three bands in its own temporary folder. `dir` must stay
// declared before `path`, whose initialiser uses it. A constructor cannot use ASSERT_*, so the
// outcome is left in `ok`, and each test asserts it before touching the file.
struct SmallFile {
    TempDir dir;
    std::string path;
    Image im;
    SmallFile(float ratio = 10) : path(dir.file("small.ecw")), im(synthetic(150, 130, 3, 5)) {
        CompressOptions opt;
        opt.ratio = ratio;
        ok = compress(im, path, opt).ok();
    }
    bool ok = false;
};

// All the bad requests go to one open view, so this also shows that a refused request leaves the
// view usable: the good request after them must still work.
TEST(ViewErrors, EveryBadRequestRefused) {
    SmallFile f;
    ASSERT_TRUE(f.ok);
    NCSFileView *v = nullptr;
    ASSERT_EQ(NCScbmOpenFileView(f.path.c_str(), &v, nullptr), 0);
    NCSFileViewFileInfo *info = nullptr;
    ASSERT_EQ(NCScbmGetViewFileInfo(v, &info), 0);
    EXPECT_EQ(info->Width, 150u);
    EXPECT_EQ(info->Height, 130u);
    EXPECT_EQ(info->Bands, 3u);
    const uint32_t good[] = {0, 1, 2}, bad[] = {0, 3, 1};
    // Region edges are inclusive: columns 0 to 99 are 100 columns, so an output width of 101 is
    // refused where 100 would fit. The 4097-band case passes a list of only three entries, so the
    // count has to be refused before the list is read, or the read would run past the array.
    struct Case {
        const char *what;
        uint32_t count;
        const uint32_t *list;
        uint32_t tlx, tly, brx, bry, ow, oh;
        const char *reason;
    } cases[] = {
        {"no bands", 0, good, 0, 0, 149, 129, 150, 130, "set view: no bands"},
        {"too many bands", 4097, good, 0, 0, 149, 129, 150, 130, "set view: 4097 bands (at most 4096)"},
        {"null band list", 3, nullptr, 0, 0, 149, 129, 150, 130, "set view: no band list"},
        {"band the file lacks", 3, bad, 0, 0, 149, 129, 150, 130, "set view: band 3 (the file has 3)"},
        {"inverted x", 3, good, 10, 0, 9, 129, 1, 130, "set view: region columns 10 to 9 (inverted)"},
        {"inverted y", 3, good, 0, 10, 149, 9, 150, 1, "set view: region rows 10 to 9 (inverted)"},
        {"right edge past image", 3, good, 0, 0, 150, 129, 150, 130,
         "set view: region's right column 150 past the image's width 150"},
        {"bottom edge past image", 3, good, 0, 0, 149, 130, 150, 130,
         "set view: region's bottom row 130 past the image's height 130"},
        {"zero output width", 3, good, 0, 0, 149, 129, 0, 130, "set view: output size 0 x 130"},
        {"zero output height", 3, good, 0, 0, 149, 129, 150, 0, "set view: output size 150 x 0"},
        {"output wider than region", 3, good, 0, 0, 99, 129, 101, 130,
         "set view: output width 101 wider than the region's 100"},
        {"output taller than region", 3, good, 0, 0, 149, 49, 150, 51,
         "set view: output height 51 taller than the region's 50"},
    };
    for (const Case &c : cases) {
        EXPECT_NE(NCScbmSetFileView(v, c.count, c.list, c.tlx, c.tly, c.brx, c.bry, c.ow, c.oh), 0) << c.what;
        EXPECT_TRUE(failedWith(c.reason)) << c.what;
    }
    // No view set yet (every attempt failed): reading fails.
    std::vector<uint8_t> line(150 * 3 + 16, 0xAB);
    EXPECT_NE(NCScbmReadViewLineBGR(v, line.data()), 0);
    EXPECT_TRUE(failedWith("read line: no view set"));
    // A good view: exactly outWidth x 3 bytes written, then past the end fails.
    ASSERT_EQ(NCScbmSetFileView(v, 3, good, 0, 0, 149, 129, 37, 2), 0);
    // The 150 x 130 region is asked for at 37 x 2, so exactly two reads can succeed.
    EXPECT_EQ(NCScbmReadViewLineBGR(v, line.data()), 0);
    EXPECT_EQ(NCScbmReadViewLineBGR(v, line.data()), 0);
    // A line is 37 * 3 = 111 bytes, and the buffer holds 150 * 3 + 16 = 466. Bytes 111 to 465 must
    // still have the 0xAB fill after the refused read and both good ones.
    for (size_t i = 37 * 3; i < line.size(); ++i) ASSERT_EQ(line[i], 0xAB) << "written past the line at " << i;
    EXPECT_NE(NCScbmReadViewLineBGR(v, line.data()), 0);
    EXPECT_TRUE(failedWith("read line: line 2 of a view of 2 lines"));
    // The view is already past its last line here, so a null buffer is not the only ground for
    // refusal, and just the code is checked. LastFailure below checks the text for a null buffer.
    EXPECT_NE(NCScbmReadViewLineBGR(v, nullptr), 0);
    EXPECT_NE(NCScbmGetViewFileInfo(v, nullptr), 0);
    EXPECT_EQ(NCScbmCloseFileViewEx(v, 1), 0);
}

TEST(ViewErrors, OpenRefusals) {
    SmallFile f;
    ASSERT_TRUE(f.ok);
    // The view pointer starts as a non-null dummy, never dereferenced, so that the null check
    // after the first refusal proves that a failed open clears it.
    NCSFileView *v = reinterpret_cast<NCSFileView *>(&f);
    EXPECT_NE(NCScbmOpenFileView(nullptr, &v, nullptr), 0);
    EXPECT_EQ(v, nullptr);
    EXPECT_TRUE(failedWith("open: no file name"));
    EXPECT_NE(NCScbmOpenFileView(f.path.c_str(), nullptr, nullptr), 0);
    EXPECT_TRUE(failedWith("open: no place for the view"));
    // The system's refusal, with the name it refused (its words differ
    // between systems).
    const std::string missing = f.dir.file("missing.ecw");
    EXPECT_NE(NCScbmOpenFileView(missing.c_str(), &v, nullptr), 0);
    EXPECT_TRUE(failedWith("open '" + missing + "': "));
    // The prefix alone would satisfy the check above. The longer length shows that some system
    // text follows the file name.
    EXPECT_GT(lastFailure().size(), ("open '" + missing + "': ").size());
    EXPECT_NE(NCScbmOpenFileView(f.path.c_str(), &v, [](NCSFileView *) {}), 0);
    EXPECT_TRUE(failedWith("open: a refresh callback is not supported"));
    // The name has as many characters as NCS_MAX_PATH, so it is one byte too long once its
    // terminating zero is counted. The expected text spells the limit out as 260 and 259 and has
    // to change with the constant.
    const std::string longName(NCS_MAX_PATH, 'a');
    EXPECT_NE(NCScbmOpenFileView(longName.c_str(), &v, nullptr), 0);
    EXPECT_TRUE(failedWith("open: a file name of 260 bytes or more (at most 259)"));
    EXPECT_NE(NCScbmOpenFileView("", &v, nullptr), 0);
    EXPECT_TRUE(failedWith("open: an empty file name"));
    // Not an image file at all.
    const std::string text = f.dir.file("text.ecw");
    // 500 bytes are more than the 96-byte fixed header, so the refusal is about the content and
    // not about a short file.
    writeAll(text, std::vector<uint8_t>(500, 'x'));
    EXPECT_NE(NCScbmOpenFileView(text.c_str(), &v, nullptr), 0);
    EXPECT_TRUE(failedWith("not a file of this codec: wrong signature"));
    const std::string folder = f.dir.file("");
    EXPECT_NE(NCScbmOpenFileView(folder.c_str(), &v, nullptr), 0);  // a directory
    EXPECT_TRUE(failedWith("open '" + folder + "': "));
    EXPECT_NE(NCScbmCloseFileViewEx(nullptr, 1), 0);
}

// Opens, views and reads every line; the first failure's code, or 0.
NCSError readWholeFile(const std::string &path) {
    // Reading each line matters because damage in the index or the coded data shows up in the line
    // reads, not at open. The bands 0, 1 and 2 are fixed, so the file needs at least three.
    NCSFileView *v = nullptr;
    NCSError e = NCScbmOpenFileView(path.c_str(), &v, nullptr);
    if (e) return e;
    NCSFileViewFileInfo *info = nullptr;
    e = NCScbmGetViewFileInfo(v, &info);
    if (!e) {
        const uint32_t bands[] = {0, 1, 2};
        // The output has the size of the whole region, and the last column and row are Width - 1
        // and Height - 1 because the edges are inclusive.
        e = NCScbmSetFileView(v, 3, bands, 0, 0, info->Width - 1, info->Height - 1, info->Width, info->Height);
        std::vector<uint8_t> line(size_t(info->Width) * 3);
        for (uint32_t y = 0; y < info->Height && !e; ++y) e = NCScbmReadViewLineBGR(v, line.data());
    }
    // The view is closed on failure too, and the result of the close is dropped so that `e` keeps
    // the first failure. A close that succeeds leaves the last failure text alone, so callers can
    // still use failedWith() after this returns.
    NCScbmCloseFileViewEx(v, 1);
    return e;
}

// The expected reason depends on the length left. With 0 or 1 byte the signature cannot match,
// from 8 to 95 bytes the fixed header is incomplete, and from 96 on the header can be read and its
// stated file size disagrees with the real one.
TEST(DamagedFiles, TruncatedRefused) {
    SmallFile f;
    ASSERT_TRUE(f.ok);
    const std::vector<uint8_t> good = readAll(f.path);
    // The intact file has to read without error first, or the failures below would prove nothing
    // about the damage.
    ASSERT_EQ(readWholeFile(f.path), 0);
    const std::string bad = f.dir.file("bad.ecw");
    const std::string says = ", the header says " + grouped(good.size());
    // Builds the size mismatch text: the real size is `n`, while the header still states the size
    // of the full file. It serves for a file that is too long as well as for one that is too
    // short.
    auto cutTo = [&](size_t n) { return "header: file size " + grouped(n) + " bytes" + says; };
    const std::string shorter = "bytes, shorter than the 96-byte fixed header";
    const struct {
        size_t len;
        std::string reason;
    } cases[] = {
        {0, "not a file of this codec: wrong signature"},
        {1, "not a file of this codec: wrong signature"},
        {8, "header: file size 8 " + shorter},
        {95, "header: file size 95 " + shorter},
        {96, cutTo(96)},
        {200, cutTo(200)},
        {good.size() / 3, cutTo(good.size() / 3)},
        {good.size() / 2, cutTo(good.size() / 2)},
        {good.size() - 100, cutTo(good.size() - 100)},
        {good.size() - 1, cutTo(good.size() - 1)},
    };
    for (const auto &c : cases) {
        // Each length must lie within the good file, and the cases from 96 on expect the size
        // mismatch. A third of the file therefore has to be at least 96 bytes, which means a file
        // of 288 bytes or more.
        writeAll(bad, std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(c.len)));
        EXPECT_NE(readWholeFile(bad), 0) << "truncated to " << c.len;
        EXPECT_TRUE(failedWith(c.reason)) << "truncated to " << c.len;
    }
    // Extra bytes at the end are damage too.
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    writeAll(bad, longer);
    EXPECT_NE(readWholeFile(bad), 0);
    EXPECT_TRUE(failedWith(cutTo(good.size() + 1)));
}

// A single flipped bit anywhere (header, index, coded data) is found.
TEST(DamagedFiles, BitFlipsRefused) {
    for (float ratio : {10.0f, 1.0f}) {
        SmallFile f(ratio);
        ASSERT_TRUE(f.ok);
        const std::vector<uint8_t> good = readAll(f.path);
        const std::string bad = f.dir.file("bad.ecw");
        const size_t n = good.size();
        // The fixed positions are in or near the header, many of them at the start of a field that
        // HostileHeadersRefused also changes, such as 16 for the width and 88 for the file size.
        std::vector<size_t> positions = {0, 7, 8, 12, 16, 20, 24, 26, 27, 28, 29, 36, 40, 48, 56, 64, 72, 80, 88,
                                         100, 130};
        // Adds 39 evenly spaced positions, from n / 40 to 39 * n / 40, to reach the index and the
        // coded data whatever the file's size. A position that occurs twice does no harm, since
        // each flip starts from a fresh copy.
        for (size_t i = 1; i < 40; ++i) positions.push_back(i * n / 40);
        positions.push_back(n - 1);
        for (size_t pos : positions) {
            // Bits 0 and 5 give the masks 0x01 and 0x20, a small and a larger change of the same
            // byte.
            for (int bit : {0, 5}) {
                std::vector<uint8_t> d = good;
                d[pos] ^= uint8_t(1u << bit);
                writeAll(bad, d);
                // Only failure is required, because the reason depends on which part of the file
                // the byte belongs to.
                EXPECT_NE(readWholeFile(bad), 0) << "bit " << bit << " of byte " << pos << " of " << n;
            }
        }
    }
}

// Headers that lie about the image, with a correct checksum, are refused at
// open without allocating by the claim.
TEST(DamagedFiles, HostileHeadersRefused) {
    SmallFile f;
    ASSERT_TRUE(f.ok);
    const std::vector<uint8_t> good = readAll(f.path);
    // The header size is a little-endian 32-bit field at byte 12. The top byte is widened to
    // uint32_t before the shift, since as an int a value of 128 or more would be shifted into the
    // sign bit.
    const uint32_t headerSize = uint32_t(good[12] | (good[13] << 8) | (good[14] << 16) | (uint32_t(good[15]) << 24));
    // The checksum is later written at headerSize - 4, so the header has to end inside the file.
    ASSERT_LT(headerSize, good.size());
    const std::string size = grouped(good.size());
    // Each case overwrites `bytes` bytes at offset `at` with `value`, low byte first. A reason
    // that would go on with numbers depending on the compressed file stops before them, which
    // works because failedWith() looks for a substring. The value 0x3F800000 is the bit pattern of
    // the float 1.0, the first one outside the range 0 to below 1.
    struct Case {
        const char *what;
        size_t at;
        uint64_t value;
        int bytes;
        std::string reason;
    } cases[] = {
        {"huge width", 16, 0xFFFFFFFFu, 4, "header: width 4,294,967,295 (1 to 16,777,216)"},
        {"huge height", 20, 0x7FFFFFFFu, 4, "header: height 2,147,483,647 (1 to 16,777,216)"},
        {"width one past 2^24", 16, (1u << 24) + 1, 4, "header: width 16,777,217 (1 to 16,777,216)"},
        {"zero width", 16, 0, 4, "header: width 0 (1 to 16,777,216)"},
        {"zero height", 20, 0, 4, "header: height 0 (1 to 16,777,216)"},
        // The largest width is allowed; the block count then no longer
        // matches the geometry.
        {"width 2^24", 16, 1u << 24, 4, "header: block count "},
        {"zero bands", 24, 0, 2, "header: 0 bands (1 to 256)"},
        {"65535 bands", 24, 65535, 2, "header: 65535 bands (1 to 256)"},
        {"RGB with 2 bands", 24, 2, 2, "header: RGB format with 2 bands (3)"},
        {"unknown format", 26, 9, 1, "header: format 9 (1 grey, 3 multi-band or 4 RGB)"},
        {"unknown colour transform", 27, 5, 1, "header: colour transform 5 (0, 1 or 2)"},
        {"RGB without colour transform", 27, 0, 1, "header: RGB with colour transform 0 and wavelet 0"},
        {"unknown wavelet", 28, 7, 1, "header: wavelet 7 (0 or 1)"},
        {"too many levels", 29, 40, 1, "header: 40 levels (at most 8)"},
        {"reserved field", 10, 1, 2, "header: reserved field at byte 10 is 1, not 0"},
        {"header size", 12, 100, 4, "header: header size 100 bytes"},
        {"block width", 32, 2048, 2, "header: block width 2048 (4096)"},
        {"reconstruction offset 1", 40, 0x3F800000u, 4, "header: reconstruction offset 1 (0 to below 1)"},
        {"block count", 48, 1u << 30, 8, "header: block count 1,073,741,824, the image's geometry gives "},
        {"index past end", 56, 1ull << 40, 8, "header: index offset 1,099,511,627,776, the header ends at "},
        {"index size", 64, 12, 8, "header: index size 12 bytes, "},
        {"data backwards", 72, 10, 8, "header: data offset 10, the index ends at "},
        {"file size lies", 88, 1ull << 33, 8, "header: file size " + size + " bytes, the header says 8,589,934,592"},
        {"data size lies", 80, 1, 8, "header: data size 1, the file holds "},
        {"zero quantiser step", 96, 0, 4, "header: quantiser step 0 of band 0 is 0"},
        {"version 1 (older block coding)", 8, 1, 2, "not a file of this codec: format version 1 (this reader reads 2 to 4)"},
        {"version 5", 8, 5, 2, "not a file of this codec: format version 5"},
        {"version 3 without its trailer", 8, 3, 2, "header: trailer size 0 bytes (1 to 1,048,576)"},
    };
    const std::string bad = f.dir.file("hostile.ecw");
    for (const Case &c : cases) {
        std::vector<uint8_t> d = good;
        putLe(d, c.at, c.value, c.bytes);
        // The header's last four bytes hold the CRC of all the header bytes before them, so it is
        // computed after the field is changed. Otherwise a case could be refused for its checksum
        // instead of its lie. The place comes from the good file's header size, even in the case
        // that changes that field.
        putLe(d, headerSize - 4, crcOf(d.data(), headerSize - 4), 4);
        writeAll(bad, d);
        NCSFileView *v = nullptr;
        EXPECT_NE(NCScbmOpenFileView(bad.c_str(), &v, nullptr), 0) << c.what;
        EXPECT_TRUE(failedWith(c.reason)) << c.what;
        // Closes the view in case an open wrongly succeeded, so that one failed expectation
        // doesn't leave a file open for the cases that follow.
        if (v) NCScbmCloseFileViewEx(v, 1);
    }
    // A changed step without its checksum.
    std::vector<uint8_t> d = good;
    // Byte 100 comes right after the four bytes of quantiser step 0 at 96. The header's checksum
    // is not renewed here, so the mismatch itself must be reported.
    d[100] ^= 1;
    writeAll(bad, d);
    NCSFileView *v = nullptr;
    EXPECT_NE(NCScbmOpenFileView(bad.c_str(), &v, nullptr), 0);
    EXPECT_TRUE(failedWith("header: checksum mismatch"));
    if (v) NCScbmCloseFileViewEx(v, 1);
}

// Index entries that lie (sizes past the end, offsets past the end or
// wrapping, reserved bits, quantiser out of range) with a correct group
// checksum: every read that needs them fails, none crashes.
TEST(DamagedFiles, HostileIndexEntriesRefused) {
    SmallFile f;
    ASSERT_TRUE(f.ok);
    const std::vector<uint8_t> good = readAll(f.path);
    // Only the low three bytes of the 64-bit index offset are read, which is enough for a file
    // below 16 MiB. In the same way the low two bytes of the block count below are enough for
    // fewer than 65,536 blocks.
    const size_t indexAt = size_t(good[56]) | (size_t(good[57]) << 8) | (size_t(good[58]) << 16);
    const uint64_t blocks = uint64_t(good[48]) | (uint64_t(good[49]) << 8);
    // One case changes the entry of block 1 and needs a later block to be read after it.
    ASSERT_GT(blocks, 2u);
    // An index group covers at most 64 blocks, and only the first group is changed here.
    const size_t n = size_t(std::min<uint64_t>(blocks, 64));
    // A group is an 8-byte data offset, 12 bytes for each block and a 4-byte checksum, so a full
    // group of 64 blocks takes 8 + 768 + 4 = 780 bytes.
    const size_t groupLen = 8 + 12 * n + 4;
    // The first block read is the low band of component 0, block 0 of the
    // index; block 1 is component 1's, read after component 0's level 2.
    const std::string first = "read line: block 0 of level 2 (component 0, LL): ";
    // Offsets are within the group. Block 0's entry starts at 8 with its coded size, followed by
    // its checksum at 12, its quantiser index at 16 and a reserved field at 18, so 8 + 12 is the
    // size of block 1. That case alone leaves out `first`, because block 0 is intact and the
    // failure comes with a later block.
    struct Case {
        const char *what;
        size_t at;  // within the group
        uint64_t value;
        int bytes;
        std::string reason;
    } cases[] = {
        {"group offset past the end", 0, 1ull << 40, 8,
         first + "index group 0: its blocks start at 1,099,511,627,776, past the data's "},
        {"group offset wraps", 0, ~0ull - 5, 8, first + "index group 0: its blocks start at 18,446,744,073,709,551,610"},
        {"block size past the end", 8, 1000000, 4, first + "index: 1,000,000 bytes at 0 pass the data's end"},
        {"block size huge", 8, 0xFFFFFFFFu, 4, first + "index: coded size 4,294,967,295 bytes (at most 2,097,216)"},
        {"an earlier block runs past the end", 8 + 12, 0xFFFFFFFFu, 4,
         "index group 0: block 1 ends past the data's "},
        {"quantiser out of range", 16, 0x7FFF, 2, first + "index: quantiser index 32767 (-256 to 256)"},
        {"reserved bits", 18, 1, 2, first + "index: reserved field 1, not 0"},
        {"block checksum", 12, 0x12345678u, 4, first + "checksum mismatch"},
    };
    const std::string bad = f.dir.file("index.ecw");
    for (const Case &c : cases) {
        std::vector<uint8_t> d = good;
        putLe(d, indexAt + c.at, c.value, c.bytes);
        // Renews the group's checksum after the change, over everything in the group but its own
        // four bytes, so that the check of the entry itself is what refuses it.
        putLe(d, indexAt + groupLen - 4, crcOf(d.data() + indexAt, groupLen - 4), 4);
        writeAll(bad, d);
        EXPECT_NE(readWholeFile(bad), 0) << c.what;
        EXPECT_TRUE(failedWith(c.reason)) << c.what;
    }
    // A changed entry without its group's checksum.
    std::vector<uint8_t> d = good;
    // Flips the low bit of block 0's coded size. The group checksum must catch this even though
    // the new size may be plausible.
    d[indexAt + 8] ^= 1;
    writeAll(bad, d);
    EXPECT_NE(readWholeFile(bad), 0);
    EXPECT_TRUE(failedWith(first + "index group 0: checksum mismatch"));
}

// Each client is valid until spoil() runs, so a refusal can only come from the one thing the case
// breaks.
TEST(CompressErrors, BadClientsRefusedAndNothingLeftBehind) {
    TempDir dir;
    const std::string path = dir.file("out.ecw");
    struct Case {
        const char *what;
        void (*spoil)(NCSEcwCompressClient *);
    } cases[] = {
        {"no read callback", [](NCSEcwCompressClient *c) { c->ReadCallback = nullptr; }},
        {"zero width", [](NCSEcwCompressClient *c) { c->Width = 0; }},
        {"zero height", [](NCSEcwCompressClient *c) { c->Height = 0; }},
        {"ratio below 1", [](NCSEcwCompressClient *c) { c->TargetCompression = 0.5f; }},
        {"ratio NaN", [](NCSEcwCompressClient *c) { c->TargetCompression = std::nanf(""); }},
        {"RGB with 1 band", [](NCSEcwCompressClient *c) { c->InputBands = 1; }},
        {"grey with 3 bands", [](NCSEcwCompressClient *c) { c->CompressFormat = NCS_FORMAT_GREY; }},
        {"unknown format", [](NCSEcwCompressClient *c) { c->CompressFormat = 2; }},
        {"multiband with 0 bands",
         [](NCSEcwCompressClient *c) {
             c->CompressFormat = NCS_FORMAT_MULTIBAND;
             c->InputBands = 0;
         }},
        {"empty name", [](NCSEcwCompressClient *c) { c->OutputFileName[0] = 0; }},
        {"unterminated name", [](NCSEcwCompressClient *c) { std::memset(c->OutputFileName, 'a', NCS_MAX_PATH); }},
    };
    for (const Case &c : cases) {
        // The band count, format and ratio keep the values the allocation gives them. Cases such
        // as "RGB with 1 band" and "grey with 3 bands" change just one of these fields and so rely
        // on the defaults being RGB with three bands.
        NCSEcwCompressClient *cl = NCSEcwCompressAllocClient();
        ASSERT_NE(cl, nullptr);
        std::snprintf(cl->OutputFileName, sizeof cl->OutputFileName, "%s", path.c_str());
        cl->Width = 64;
        cl->Height = 64;
        cl->ReadCallback = [](NCSEcwCompressClient *, uint32_t, float **) -> uint8_t { return 1; };
        c.spoil(cl);
        EXPECT_NE(NCSEcwCompressOpen(cl, 0), 0) << c.what;
        // Compress has to refuse a client whose Open failed, and Free must still succeed on it, as
        // the client is released that way in every case.
        EXPECT_NE(NCSEcwCompress(cl), 0) << c.what;
        EXPECT_EQ(NCSEcwCompressFreeClient(cl), 0);
        EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    }
    // Looks at the whole folder, so a temporary file under another name would be found too.
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(path).parent_path()));
    // sizesOnly must be 0.
    NCSEcwCompressClient *cl = NCSEcwCompressAllocClient();
    std::snprintf(cl->OutputFileName, sizeof cl->OutputFileName, "%s", path.c_str());
    cl->Width = cl->Height = 64;
    cl->ReadCallback = [](NCSEcwCompressClient *, uint32_t, float **) -> uint8_t { return 1; };
    EXPECT_NE(NCSEcwCompressOpen(cl, 1), 0);
    EXPECT_EQ(NCSEcwCompressFreeClient(cl), 0);
}

// The output is created exclusively: an existing file or a planted link at
// the name makes Open fail and stays untouched.
TEST(CompressErrors, ExistingOutputOrLinkRefused) {
    TempDir dir;
    const Image im = synthetic(64, 64, 3);
    const std::string path = dir.file("exists.ecw");
    writeAll(path, {1, 2, 3});
    // The existing file must be refused at Open, before anything could be written over it, and its
    // three bytes are compared afterwards.
    EXPECT_NE(compress(im, path).open, 0);
    EXPECT_EQ(readAll(path), (std::vector<uint8_t>{1, 2, 3}));
#ifndef _WIN32
    const std::string target = dir.file("target.txt"), link = dir.file("link.ecw");
    writeAll(target, {9});
    std::filesystem::create_symlink(target, link);
    EXPECT_NE(compress(im, link).open, 0);
    EXPECT_EQ(readAll(target), (std::vector<uint8_t>{9}));
    const std::string dangling = dir.file("dangling.ecw");
    // The link's target does not exist, so a create that followed the link would make nowhere.txt.
    // That name is checked directly, and it must still be absent.
    std::filesystem::create_symlink(dir.file("nowhere.txt"), dangling);
    EXPECT_NE(compress(im, dangling).open, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere.txt")));
#endif
}

// A read callback answering 0, or a cancel callback answering 1, fails the
// compression; so does the process's stop request (ecwCodecStop). The
// second pass reads no lines and still asks: a cancel that comes once every
// line is read stops it, lossy or lossless. Close then removes the partial
// output, and no temporary file is left; with the request withdrawn the next
// compression runs.
TEST(CompressErrors, CallbackFailureAndCancelRemoveOutput) {
    const Image im = synthetic(80, 200, 3);
    struct Case {
        int64_t failAt, cancelAt;
        bool stop;
        float ratio;
        size_t linesBefore;
    } cases[] = {{5, -1, false, 20, 6},    {0, -1, false, 20, 1},   {199, -1, false, 20, 200},
                 {-1, 10, false, 20, 10},  {-1, 0, false, 20, 0},   {-1, 200, false, 20, 200},
                 {-1, 200, false, 1, 200}, {-1, -1, true, 20, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "fail at " << c.failAt << ", cancel at " << c.cancelAt << ", stop "
                                        << c.stop << ", ratio " << c.ratio);
        TempDir dir;
        const std::string path = dir.file("fail.ecw");
        CompressOptions opt;
        opt.failAtLine = c.failAt;
        opt.cancelAtLine = c.cancelAt;
        opt.ratio = c.ratio;
        // The stop request holds for the whole process, so it is withdrawn straight after the
        // compression, before any check. Left set, it would fail the compressions of later cases
        // and tests.
        ecwCodecStop(c.stop ? 1 : 0);
        const CompressResult r = compress(im, path, opt);
        ecwCodecStop(0);
        // Open succeeds even while the stop is requested; it is Compress that has to fail.
        EXPECT_EQ(r.open, 0);
        EXPECT_NE(r.compress, 0);
        EXPECT_EQ(r.linesRead.size(), c.linesBefore);
        EXPECT_EQ(r.freeClient, 0);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(path).parent_path()));
    }
    TempDir dir;
    const CompressResult after = compress(im, dir.file("after.ecw"), CompressOptions());
    EXPECT_EQ(after.compress, 0);
    EXPECT_EQ(after.close, 0);
}

// Free without Close (after Open, and after Compress) releases everything
// and leaves no temporary file; a finished file stays.
TEST(CompressErrors, FreeWithoutClose) {
    const Image im = synthetic(70, 70, 3);
    for (bool run : {false, true}) {
        TempDir dir;
        const std::string path = dir.file("noclose.ecw");
        NCSEcwCompressClient *cl = NCSEcwCompressAllocClient();
        std::snprintf(cl->OutputFileName, sizeof cl->OutputFileName, "%s", path.c_str());
        cl->Width = im.w;
        cl->Height = im.h;
        // The callback reports success without filling in samples, so the pixel values don't
        // matter here, only which files exist and whether the result can be read.
        cl->ReadCallback = [](NCSEcwCompressClient *, uint32_t, float **) -> uint8_t { return 1; };
        ASSERT_EQ(NCSEcwCompressOpen(cl, 0), 0);
        if (run) {
            ASSERT_EQ(NCSEcwCompress(cl), 0);
            // The refused second call must not disturb the finished output, which is counted and
            // read back below.
            EXPECT_NE(NCSEcwCompress(cl), 0);  // only once
        }
        EXPECT_EQ(NCSEcwCompressFreeClient(cl), 0);
        // Counts everything in the folder, so a leftover temporary file shows as well. Without
        // Compress, Free has to leave nothing, and after Compress exactly the output remains.
        size_t files = 0;
        for (auto &e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
            (void)e;
            ++files;
        }
        EXPECT_EQ(files, run ? 1u : 0u);
        if (run) {
            EXPECT_EQ(readWholeFile(path), 0);
        }
    }
}

// The block and index checksum (CRC-32, reflected, polynomial 0xEDB88320)
// against the plain bit-at-a-time definition: every length around the
// eight-byte steps at every alignment, continued in pieces, and the check
// value of "123456789".
TEST(Checksum, MatchesBitwiseDefinition) {
    // The register is inverted on entry and on exit, so zero bytes from a start of 0 give 0, and a
    // returned value can be passed back in to continue with the next piece. Each byte is taken low
    // bit first, as the reflected form requires.
    auto bitwise = [](uint32_t crc, const uint8_t *p, size_t n) {
        uint32_t c = ~crc;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    std::vector<uint8_t> data(300);
    // The sum wraps to a byte. The i >> 3 term changes once in eight bytes, so neighbouring
    // eight-byte groups don't differ by the first term alone.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + (i >> 3) * 7 + 1);
    // Offsets 0 to 7 give every alignment within eight bytes. The length runs from 0 to 40 at
    // offset 0 and to 33 at offset 7, so leading bytes, whole steps and leftover bytes are all
    // met.
    for (size_t off = 0; off < 8; ++off)
        for (size_t n = 0; n + off <= 40; ++n)
            ASSERT_EQ(ecw::crc32(0, data.data() + off, n), bitwise(0, data.data() + off, n)) << off << " + " << n;
    const uint32_t whole = ecw::crc32(0, data.data(), data.size());
    EXPECT_EQ(whole, bitwise(0, data.data(), data.size()));
    // Cuts at 8 and 64 fall between eight-byte steps and the others inside one, while 299 leaves a
    // single byte for the second call.
    for (size_t cut : {1, 7, 8, 13, 64, 299})
        EXPECT_EQ(ecw::crc32(ecw::crc32(0, data.data(), cut), data.data() + cut, data.size() - cut), whole) << cut;
    EXPECT_EQ(ecw::crc32(0, "123456789", 9), 0xCBF43926u);
}

}  // namespace

// The codec keeps the reason of the calling thread's last failure; a new
// open starts afresh, and another thread's failure is not seen here.
TEST(LastFailure, KeptPerThreadAndClearedByOpen) {
    SmallFile f;
    ASSERT_TRUE(f.ok);
    NCSFileView *v = nullptr;
    ASSERT_EQ(NCScbmOpenFileView(f.path.c_str(), &v, nullptr), 0);
    EXPECT_STREQ(ecwCodecLastFailure(), "");
    EXPECT_NE(NCScbmReadViewLineBGR(v, nullptr), 0);
    // Copied into a string so that the comparisons below use the text as it was at this point.
    const std::string reason = ecwCodecLastFailure();
    EXPECT_NE(reason.find("no line buffer"), std::string::npos) << reason;
    // The new thread must start with an empty text although this one has just failed, and then
    // gets a reason of its own. The join makes sure that failure has happened before this thread's
    // text is compared again.
    std::thread([] {
        EXPECT_STREQ(ecwCodecLastFailure(), "");
        EXPECT_NE(NCScbmOpenFileView(nullptr, nullptr, nullptr), 0);
        EXPECT_STRNE(ecwCodecLastFailure(), "");
    }).join();
    EXPECT_EQ(ecwCodecLastFailure(), reason);
    EXPECT_EQ(NCScbmCloseFileViewEx(v, 1), 0);
    EXPECT_EQ(ecwCodecLastFailure(), reason);  // a success keeps it
    NCSFileView *again = nullptr;
    ASSERT_EQ(NCScbmOpenFileView(f.path.c_str(), &again, nullptr), 0);
    EXPECT_STREQ(ecwCodecLastFailure(), "");
    EXPECT_EQ(NCScbmCloseFileViewEx(again, 1), 0);
}

// An exception inside the codec becomes a failure that says what it was:
// allocation failures are memory, anything else is not called memory.
TEST(ExceptionStatus, AllocationFailuresAreMemoryOthersAreNot) {
    // The cases include an int, which is not a std::exception, so the conversion may not assume
    // that what() exists. A std::length_error counts as memory because the standard containers
    // throw it for a size beyond their maximum.
    struct Case {
        std::exception_ptr e;
        ecw::Failure kind;
        const char *text;
    };
    const Case cases[] = {
        {std::make_exception_ptr(std::bad_alloc()), ecw::Failure::Memory, "out of memory"},
        {std::make_exception_ptr(std::length_error("vector")), ecw::Failure::Memory, "out of memory"},
        {std::make_exception_ptr(std::runtime_error("x")), ecw::Failure::System, "unexpected exception in a task"},
        {std::make_exception_ptr(42), ecw::Failure::System, "unexpected exception in a task"},
    };
    for (const Case &c : cases) {
        // The second argument says where the exception happened. It ends the text of an unexpected
        // exception but is left out of "out of memory".
        const ecw::Status s = ecw::exceptionStatus(c.e, "in a task");
        EXPECT_EQ(s.failure(), c.kind) << c.text;
        EXPECT_EQ(s.text(), c.text);
    }
    // The lambda's return type is written out because a body that only throws would be deduced as
    // void. The exception must come back as a status and not leave guarded(), while a normal
    // return, as in the last check, is passed through.
    const ecw::Status thrown = ecw::guarded("in a task", []() -> ecw::Status { throw std::bad_alloc(); });
    EXPECT_EQ(thrown.failure(), ecw::Failure::Memory);
    EXPECT_TRUE(ecw::guarded("in a task", [] { return ecw::Status(); }).ok());
}
