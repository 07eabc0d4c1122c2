// Helpers for the codec tests: images in memory, compressing them through
// the client, decoding views, PSNR and an area-downscaled reference.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ecw_codec.h"

namespace codectest {

// Planar 8-bit image: band b, row y, column x at data[(b * h + y) * w + x].
struct Image {
    uint32_t w = 0, h = 0, bands = 0;
    std::vector<uint8_t> data;
    uint8_t at(uint32_t b, uint32_t x, uint32_t y) const { return data[(size_t(b) * h + y) * w + x]; }
    uint8_t &at(uint32_t b, uint32_t x, uint32_t y) { return data[(size_t(b) * h + y) * w + x]; }
};

// Interleaved RGB as the line reader delivers it (after BGR -> RGB).
struct Rgb {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> px;  // r, g, b per pixel
};

// ECW_THREADS set to `value` (or removed, with null) for the life of a
// scope, then restored. The codec reads it at each view and compression.
class ScopedThreads {
public:
    explicit ScopedThreads(const char *value);
    ~ScopedThreads();
    ScopedThreads(const ScopedThreads &) = delete;
    ScopedThreads &operator=(const ScopedThreads &) = delete;

private:
    bool hadOld_ = false;
    std::string old_;
};

// The test photograph (RGB), or an empty image if it is not installed.
const Image &photo();
Image crop(const Image &im, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h);
// A deterministic synthetic picture: gradients, edges and texture.
Image synthetic(uint32_t w, uint32_t h, uint32_t bands, uint32_t seed = 1);

// A fresh, empty folder removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

struct CompressOptions {
    float ratio = 20.0f;
    int32_t format = NCS_FORMAT_RGB;
    int64_t failAtLine = -1;    // read callback returns 0 there
    int64_t cancelAtLine = -1;  // cancel callback answers 1 once this many lines are in
};
struct CompressResult {
    NCSError open = -1, compress = -1, close = -1, freeClient = -1;
    std::vector<uint32_t> linesRead;    // every line the read callback was asked for
    std::vector<uint32_t> statusLines;  // every status report
    std::thread::id caller;             // the thread that called the codec
    bool callbacksOffCaller = false;    // a callback ran on another thread
    // The temporary file's size in the second pass (the largest the cancel
    // callback saw once every line was read; 0 if it saw none).
    uint64_t parkedBytes = 0;
    bool ok() const { return open == 0 && compress == 0 && close == 0 && freeClient == 0; }
};
CompressResult compress(const Image &im, const std::string &path, const CompressOptions &opt = {});

// Decodes a view into `out`. Returns the first nonzero code of open, set
// view or any line read, or 0.
NCSError decode(const std::string &path, const std::vector<uint32_t> &bands, uint32_t tlx, uint32_t tly,
                uint32_t brx, uint32_t bry, uint32_t ow, uint32_t oh, Rgb &out);
// The whole image at full size, bands 0 .. n-1.
NCSError decodeAll(const std::string &path, Rgb &out);

// R, G, B of an Image as the line reader would give them for a band list.
Rgb toRgb(const Image &im, const std::vector<uint32_t> &bands);
// The area reduction of a region of `src` to ow x oh, rounded to 8 bits
// (the image library's, as the decoder's reduced views are 8-bit too: a
// lossless view can then match it exactly). Empty if the sizes cannot be
// reduced.
Rgb areaReduce(const Rgb &src, uint32_t tlx, uint32_t tly, uint32_t brx, uint32_t bry, uint32_t ow, uint32_t oh);
// The image library's PSNR; 999 when identical, -1 when the sizes differ.
double psnr(const Rgb &a, const Rgb &b);
uint64_t fileSize(const std::string &path);
// A file's bytes (empty when it cannot be read), and a file made of `bytes`.
std::vector<uint8_t> readAll(const std::string &path);
void writeAll(const std::string &path, const std::vector<uint8_t> &bytes);
// Writes the low `bytes` bytes of v little-endian at d[at].
void putLe(std::vector<uint8_t> &d, size_t at, uint64_t v, int bytes);
// CRC-32 as the format defines it (zlib's), written out independently of
// the codec's, for tests that damage a file and make its checksums match.
uint32_t crcOf(const uint8_t *p, size_t n);

}  // namespace codectest
