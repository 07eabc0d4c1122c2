/*
 * Test support that drives the codec through its public C interface and holds the results against
 * reference pictures computed without it. A planar picture is made, cropped or loaded, then
 * compressed through client callbacks that pull its lines and log what the codec asked for and on
 * which thread. The written file is read back as interleaved RGB, which can be compared with the
 * source after the same band mapping and area reduction. Codec failures come back as codes or
 * empty results rather than test assertions, so each caller decides what counts as an error.
 */
#include "codec_test_util.h"

#include "imageio.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

namespace codectest {

namespace {
// Turns the interleaved pixels into planar bands. An unreadable file, or one without exactly three
// channels, gives an empty image with zero sizes, which callers can test for.
Image loadPpm(const char *path) {
    Image im;
    imageio::Image rgb;
    std::string error;
    if (!imageio::readImage(path, rgb, error) || rgb.channels != 3) return im;
    im.w = rgb.width;
    im.h = rgb.height;
    im.bands = 3;
    im.data.resize(rgb.pixels.size());
    for (uint32_t y = 0; y < im.h; ++y)
        for (uint32_t x = 0; x < im.w; ++x)
            for (uint32_t b = 0; b < 3; ++b) im.at(b, x, y) = rgb.pixels[(size_t(y) * im.w + x) * 3 + b];
    return im;
}

// Reaches the callbacks through the client's ClientData pointer. It borrows the image and the
// result, so both must outlive the client.
struct Ctx {
    const Image *im;
    CompressOptions opt;
    CompressResult *res;
    std::string parking;  // the temporary file's name (the first the codec tries)
};

// The flag is only ever raised, so one callback on a foreign thread marks the whole compression.
void noteThread(CompressResult &res) {
    if (std::this_thread::get_id() != res.caller) res.callbacksOffCaller = true;
}
// The line is logged before any refusal, so a line that fails on purpose is still the last entry
// in linesRead. Returning 0 reports the failure to the codec.
uint8_t readLine(NCSEcwCompressClient *c, uint32_t line, float **in) {
    Ctx *ctx = static_cast<Ctx *>(c->ClientData);
    noteThread(*ctx->res);
    ctx->res->linesRead.push_back(line);
    if (ctx->opt.failAtLine >= 0 && int64_t(line) == ctx->opt.failAtLine) return 0;
    const Image &im = *ctx->im;
    if (line >= im.h) return 0;
    for (uint32_t b = 0; b < im.bands; ++b)
        for (uint32_t x = 0; x < im.w; ++x) in[b][x] = float(im.at(b, x, line));
    return 1;
}
void status(NCSEcwCompressClient *c, uint32_t done) {
    noteThread(*static_cast<Ctx *>(c->ClientData)->res);
    static_cast<Ctx *>(c->ClientData)->res->statusLines.push_back(done);
}
uint8_t cancel(NCSEcwCompressClient *c) {
    Ctx *ctx = static_cast<Ctx *>(c->ClientData);
    noteThread(*ctx->res);
    // Measured only once as many reads as the image has lines were logged. The error_code overload
    // keeps a missing temporary file from throwing out of a callback, and the maximum is kept
    // because the size may differ between calls.
    if (ctx->res->linesRead.size() >= ctx->im->h) {
        std::error_code e;
        const uintmax_t size = std::filesystem::file_size(ctx->parking, e);
        if (!e) ctx->res->parkedBytes = std::max<uint64_t>(ctx->res->parkedBytes, uint64_t(size));
    }
    // With cancelAtLine 0 the first call already cancels; with 10 it cancels once ten lines were
    // requested. A negative value never does.
    return ctx->opt.cancelAtLine >= 0 && int64_t(ctx->res->linesRead.size()) >= ctx->opt.cancelAtLine;
}
}  // namespace

// Loaded on first use and shared by later calls, so a failed load also stays empty for the rest of
// the process.
const Image &photo() {
    static const Image im = loadPpm(ECW_TEST_PHOTO);
    return im;
}

// The rectangle is not checked: x0 + w and y0 + h must stay within the source.
Image crop(const Image &im, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    Image c;
    c.w = w;
    c.h = h;
    c.bands = im.bands;
    c.data.resize(size_t(w) * h * im.bands);
    for (uint32_t b = 0; b < im.bands; ++b)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) c.at(b, x, y) = im.at(b, x0 + x, y0 + y);
    return c;
}

// One generator feeds the samples in band, row, column order, so changing the loop order or the
// number of draws changes the picture for a given seed.
Image synthetic(uint32_t w, uint32_t h, uint32_t bands, uint32_t seed) {
    Image im;
    im.w = w;
    im.h = h;
    im.bands = bands;
    im.data.resize(size_t(w) * h * bands);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-6, 6);
    for (uint32_t b = 0; b < bands; ++b)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                // The waves span 68 to 188; with the blocks, stripes and noise below, v stays
                // within about 37 to 234, so the clamp does not flatten the texture.
                double v = 128 + 60 * std::sin(0.031 * x + 0.7 * b) * std::cos(0.023 * y + 0.3 * b);
                if ((x / 37 + y / 29 + b) % 3 == 0) v += 40;              // blocks with hard edges
                // Stripes five pixels wide that shift two columns per row, in the right half only.
                if (((x + 2 * y) / 5) % 2 == 0 && x > w / 2) v -= 25;       // fine stripes
                v += noise(rng);
                im.at(b, x, y) = uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
            }
    return im;
}

namespace {
// Null removes the variable. The environment belongs to the whole process, so no other thread
// should be reading it during the change.
void setThreadsVariable(const char *value) {
#if defined(_WIN32)
    _putenv_s("ECW_THREADS", value ? value : "");  // "" removes it
#else
    if (value)
        setenv("ECW_THREADS", value, 1);
    else
        unsetenv("ECW_THREADS");
#endif
}
}  // namespace

ScopedThreads::ScopedThreads(const char *value) {
    // The old value is copied because the pointer from getenv may not survive the change that
    // follows.
    if (const char *old = std::getenv("ECW_THREADS")) {
        hadOld_ = true;
        old_ = old;
    }
    setThreadsVariable(value);
}

ScopedThreads::~ScopedThreads() { setThreadsVariable(hadOld_ ? old_.c_str() : nullptr); }

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("ecwcodec-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(counter++));
    // Clears leftovers should the random name already exist, so the folder starts empty.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}
TempDir::~TempDir() {
    // With an error_code a failed removal is ignored instead of throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

CompressResult compress(const Image &im, const std::string &path, const CompressOptions &opt) {
    CompressResult res;
    res.caller = std::this_thread::get_id();
    Ctx ctx{&im, opt, &res, path + ".tmp0"};
    NCSEcwCompressClient *c = NCSEcwCompressAllocClient();
    if (!c) return res;
    std::snprintf(c->OutputFileName, sizeof c->OutputFileName, "%s", path.c_str());
    c->TargetCompression = opt.ratio;
    c->CompressFormat = opt.format;
    c->Width = im.w;
    c->Height = im.h;
    c->InputBands = uint16_t(im.bands);
    c->ReadCallback = readLine;
    c->StatusCallback = status;
    c->CancelCallback = cancel;
    c->ClientData = &ctx;
    res.open = NCSEcwCompressOpen(c, 0);
    // When the open fails, compress and close keep their initial -1, so ok() is false. After a
    // successful open the close runs even if the compression failed, and the client is freed
    // either way.
    if (res.open == 0) {
        res.compress = NCSEcwCompress(c);
        res.close = NCSEcwCompressClose(c);
    }
    res.freeClient = NCSEcwCompressFreeClient(c);
    return res;
}

// The corners are inclusive. If the open or the view setup fails, `out` is left untouched; if a
// line fails, its row and the later ones stay zero.
NCSError decode(const std::string &path, const std::vector<uint32_t> &bands, uint32_t tlx, uint32_t tly,
                uint32_t brx, uint32_t bry, uint32_t ow, uint32_t oh, Rgb &out) {
    NCSFileView *v = nullptr;
    NCSError e = NCScbmOpenFileView(path.c_str(), &v, nullptr);
    if (e) return e;
    e = NCScbmSetFileView(v, uint32_t(bands.size()), bands.data(), tlx, tly, brx, bry, ow, oh);
    if (!e) {
        out.w = ow;
        out.h = oh;
        out.px.assign(size_t(ow) * oh * 3, 0);
        std::vector<uint8_t> line(size_t(ow) * 3);
        for (uint32_t y = 0; y < oh && !e; ++y) {
            e = NCScbmReadViewLineBGR(v, line.data());
            // Testing e here skips the copy of a line that failed. Index 2 - c swaps BGR to RGB:
            // for x = 1, red comes from line[5] and blue from line[3].
            for (uint32_t x = 0; x < ow && !e; ++x)
                for (int c = 0; c < 3; ++c) out.px[(size_t(y) * ow + x) * 3 + c] = line[3 * x + 2 - c];
        }
    }
    NCScbmCloseFileViewEx(v, 1);
    return e;
}

NCSError decodeAll(const std::string &path, Rgb &out) {
    NCSFileView *v = nullptr;
    NCSError e = NCScbmOpenFileView(path.c_str(), &v, nullptr);
    if (e) return e;
    NCSFileViewFileInfo *info = nullptr;
    e = NCScbmGetViewFileInfo(v, &info);
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> bands;
    if (!e) {
        w = info->Width;
        h = info->Height;
        for (uint32_t b = 0; b < info->Bands; ++b) bands.push_back(b);
    }
    // This view serves only to learn the size and band count, copied out before the close; decode
    // opens its own.
    NCScbmCloseFileViewEx(v, 1);
    if (e) return e;
    return decode(path, bands, 0, 0, w - 1, h - 1, w, h, out);
}

// One band fills all three channels; with two, the second gives both green and blue, so {3, 1}
// maps to 3, 1, 1. Entries past the third are ignored, and the list must not be empty.
Rgb toRgb(const Image &im, const std::vector<uint32_t> &bands) {
    uint32_t src[3];
    if (bands.size() == 1) src[0] = src[1] = src[2] = bands[0];
    else if (bands.size() == 2) src[0] = bands[0], src[1] = src[2] = bands[1];
    else src[0] = bands[0], src[1] = bands[1], src[2] = bands[2];
    Rgb r;
    r.w = im.w;
    r.h = im.h;
    r.px.resize(size_t(im.w) * im.h * 3);
    for (uint32_t y = 0; y < im.h; ++y)
        for (uint32_t x = 0; x < im.w; ++x)
            for (int c = 0; c < 3; ++c) r.px[(size_t(y) * im.w + x) * 3 + c] = im.at(src[c], x, y);
    return r;
}

namespace {
imageio::Image asImage(const Rgb &rgb) {
    imageio::Image image;
    image.width = rgb.w;
    image.height = rgb.h;
    image.channels = 3;
    image.pixels = rgb.px;
    return image;
}
}  // namespace

Rgb areaReduce(const Rgb &src, uint32_t tlx, uint32_t tly, uint32_t brx, uint32_t bry, uint32_t ow, uint32_t oh) {
    imageio::Image region;
    // Inclusive corners: columns 13 to 516 make a region 504 wide.
    region.width = brx - tlx + 1;
    region.height = bry - tly + 1;
    region.channels = 3;
    region.pixels.resize(size_t(region.width) * region.height * 3);
    for (uint32_t y = 0; y < region.height; ++y)
        std::memcpy(&region.pixels[size_t(y) * region.rowBytes()], &src.px[(size_t(tly + y) * src.w + tlx) * 3],
                    region.rowBytes());
    imageio::Image reduced;
    std::string error;
    Rgb out;
    if (!imageio::downscaleArea(region, ow, oh, reduced, error)) return out;
    out.w = reduced.width;
    out.h = reduced.height;
    out.px = std::move(reduced.pixels);
    return out;
}

double psnr(const Rgb &a, const Rgb &b) {
    double db = 0;
    std::string error;
    // An empty first picture also gives -1, so a failed decode or reduction cannot pass as a
    // match.
    if (a.px.empty() || !imageio::psnr(asImage(a), asImage(b), db, error)) return -1;
    return std::isinf(db) ? 999 : db;
}

// Gives 0 for a file that cannot be examined as well as for an empty one.
uint64_t fileSize(const std::string &path) {
    std::error_code ec;
    const auto s = std::filesystem::file_size(path, ec);
    return ec ? 0 : uint64_t(s);
}

std::vector<uint8_t> readAll(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// Overwrites in place, so at + bytes must not exceed d.size(), and bytes is at most 8. Writing
// 0x1234 in two bytes stores 0x34, then 0x12.
void putLe(std::vector<uint8_t> &d, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) d[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Bitwise and table-free, taking the lowest bit first with the reflected polynomial. Zero bytes of
// input give 0, as the initial all-ones value is inverted at the end.
uint32_t crcOf(const uint8_t *p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

}  // namespace codectest
