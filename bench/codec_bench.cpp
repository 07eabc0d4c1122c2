// codec_bench: speed, memory and quality of the ECW codec, measured against
// OpenJPEG and Grok in the same run.
//
// The codec is driven through its ten public functions only. Each phase
// (encode, full decode, 1/8 view, each peer tool) runs in a process of its
// own, so the peak memory reported for it is that phase's alone; inputs are
// streamed one line at a time and never held whole.
//
//   codec_bench prepare SRC OUT.ppm|OUT.png [--half]
//   codec_bench mosaic OUT.ppm COLUMNS SRC... [--cut WIDTHxHEIGHT]
//   codec_bench encode SRC OUT.ecw RATIO
//   codec_bench decode IN.ecw OUT.ppm|- [--eighth | --scale K] [--ref SRC]
//   codec_bench psnr REF TEST.ppm
//   codec_bench noop
//   codec_bench suite [options] NAME=IMAGE.ppm ...
//   codec_bench threads [--work DIR] [--ratios 10,20,50] [--threads 1,2,4,8]
//                       [--no-peers] [--wide MOSAIC.ppm]... IMAGE.ppm
//
// SRC is a .ppm, .png or .jpg file, or gen:WIDTHxHEIGHT:PHOTO.ppm, an image
// of any size made by mirroring a photograph, generated line by line.
// "encode", "decode" and "psnr" print key=value lines; "suite" and "threads"
// print tables. "threads" runs every phase, ours and the peers', at each
// thread count (ours through ECW_THREADS, the peers through their own flag).
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ecw_codec.h"
#include "imageio.h"
#include "process.h"
#include "sources.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Seconds elapsed since t on the steady clock, which does not jump when the system time is
// changed, so a difference of two readings can't go negative.
double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Reports on stderr, leaving stdout to the key=value lines that parent runs parse, and returns 1
// so that a command can write "return fail(...)" and hand the value straight to main as its exit
// status.
int fail(const std::string &message) {
    std::fprintf(stderr, "codec_bench: %s\n", message.c_str());
    return 1;
}

// Accepts a string only if strtod consumes all of it: "2.5" passes, while "2.5x" stops at the x
// and fails. Empty text, infinities and NaN are refused too. v is overwritten even when the result
// is false, so callers must test the result before using it.
bool parseDouble(const std::string &s, double &v) {
    char *end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return !s.empty() && *end == '\0' && std::isfinite(v);
}

// Gives 0 both for a file that can't be examined and for an empty one. Callers rely on this and
// treat 0 as "the tool produced no output".
uint64_t fileSize(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// A binary PPM written a row at a time by the image library.
std::unique_ptr<imageio::RowWriter> openPpm(const std::string &path, uint32_t width, uint32_t height,
                                            std::string &error) {
    // The size has to be known before the first row, because a PPM header comes ahead of the
    // pixels. The caller then supplies height rows of width * 3 interleaved RGB bytes and ends
    // with finish().
    imageio::WriteOptions options;
    options.format = imageio::Format::Pnm;
    options.width = width;
    options.height = height;
    options.channels = 3;
    return imageio::openWriter(path, options, error);
}

// An RGB file written a row at a time in the format its extension names
// (PNG, TIFF...), PPM for any other name.
std::unique_ptr<imageio::RowWriter> openRgb(const std::string &path, uint32_t width, uint32_t height,
                                            std::string &error) {
    imageio::WriteOptions options;
    options.format = imageio::formatFromName(path);
    if (options.format == imageio::Format::Unknown) options.format = imageio::Format::Pnm;
    options.width = width;
    options.height = height;
    options.channels = 3;
    return imageio::openWriter(path, options, error);
}

// --- prepare --------------------------------------------------------------

int cmdPrepare(const std::vector<std::string> &args) {
    // The third argument may only be --half; any other word there gives the usage text instead of
    // being ignored.
    if (args.size() < 2 || args.size() > 3 || (args.size() == 3 && args[2] != "--half"))
        return fail("usage: prepare SRC OUT.ppm|OUT.png [--half]");
    std::string error;
    auto src = openSource(args[0], error);
    if (!src) return fail(error);
    bool half = args.size() == 3;
    // Halving rounds down but stops at one pixel: a width of 5473 becomes 2736, and a width of 1
    // would become 0 without the max. Zero-sized output is thus avoided for very thin images.
    uint32_t w = half ? std::max(1u, src->info().width / 2) : src->info().width;
    uint32_t h = half ? std::max(1u, src->info().height / 2) : src->info().height;
    auto out = openRgb(args[1], w, h, error);
    if (!out) return fail("cannot create " + args[1] + ": " + error);
    // The reducer pulls rows from the source itself, as many as each output row needs, so this
    // loop counts output rows only. Without --half the target equals the source size and the same
    // path serves as a plain format conversion.
    imageio::AreaReducer reducer(*src, w, h);
    std::vector<uint8_t> rgb(size_t{w} * 3);
    for (uint32_t y = 0; y < h; ++y) {
        if (!reducer.nextRounded(rgb.data(), error)) return fail("cannot read " + args[0] + ": " + error);
        if (!out->writeRow(rgb.data(), error)) return fail("cannot write " + args[1] + ": " + error);
    }
    // A failure reported on closing the file must fail the command as well, since the rows alone
    // do not make a complete file.
    if (!out->finish(error)) return fail("cannot write " + args[1] + ": " + error);
    std::printf("width=%u\nheight=%u\n", w, h);
    return 0;
}

// --- mosaic ---------------------------------------------------------------

// Tiles photographs COLUMNS to a row, each cut to the smallest width and
// height among them (top-left corner kept): a large image made of real
// photographs rather than of one mirrored. With --cut the mosaic is cut to
// at most that size, keeping its top-left corner (nine photographs of one
// size, three to a row, cut to 5472 x 3648, give the PNG benchmark's
// mosaic). Reads one line of each tile of the current row at a time.
int cmdMosaic(std::vector<std::string> args) {
    // Without --cut the limits stay at the largest 32-bit value, so the minimum taken further down
    // leaves the natural width as it is.
    uint64_t cutW = UINT32_MAX, cutH = UINT32_MAX;
    // --cut is recognised only as the last two arguments. Anywhere else it would be taken for a
    // source name.
    if (args.size() >= 2 && args[args.size() - 2] == "--cut") {
        const std::string &size = args.back();
        const size_t x = size.find('x');
        // For "5472x3648" the x is at index 4: the first conversion stops there and gives 5472,
        // the second starts behind it and gives 3648. A missing x sets both to 0, which the check
        // below refuses along with real zeros and values beyond 32 bits.
        cutW = x == std::string::npos ? 0 : std::strtoull(size.c_str(), nullptr, 10);
        cutH = x == std::string::npos ? 0 : std::strtoull(size.c_str() + x + 1, nullptr, 10);
        if (cutW == 0 || cutH == 0 || cutW > UINT32_MAX || cutH > UINT32_MAX) return fail("bad --cut " + size);
        // Dropping the pair leaves just OUT, COLUMNS and the sources, which the count check and
        // the source list below depend on. This is why the arguments are taken by value.
        args.resize(args.size() - 2);
    }
    // atol yields 0 for text that isn't a number, and the test for columns < 1 then rejects it.
    // That test also stands before the remainder, so the division by zero can't happen.
    const long columns = args.size() >= 2 ? std::atol(args[1].c_str()) : 0;
    if (args.size() < 3 || columns < 1 || (args.size() - 2) % size_t(columns) != 0)
        return fail("usage: mosaic OUT.ppm COLUMNS SRC... [--cut WIDTHxHEIGHT] (a whole number of rows of COLUMNS "
                    "images)");
    const std::vector<std::string> sources(args.begin() + 2, args.end());
    // A first pass over the sources finds the common tile size, because the output size must be
    // fixed before the first row is written. Each image is closed again at the end of its turn and
    // reopened when its row of tiles is reached.
    uint32_t tw = UINT32_MAX, th = UINT32_MAX;
    for (const std::string &s : sources) {
        std::string error;
        auto src = openSource(s, error);
        if (!src) return fail(error);
        tw = std::min(tw, src->info().width);
        th = std::min(th, src->info().height);
    }
    // Nine sources in three columns give three rows. With tiles 4000 wide, fullW is 12000 and a
    // cut of 5472 makes w 5472, so the second tile is used in part and the third not at all.
    const size_t cols = size_t(columns), rows = sources.size() / cols;
    const uint64_t fullW = uint64_t(tw) * cols;
    const uint64_t w = std::min(fullW, cutW), h = std::min(uint64_t(th) * rows, cutH);
    if (fullW > UINT32_MAX || h > UINT32_MAX) return fail("mosaic too large");
    std::string error;
    auto out = openPpm(args[0], uint32_t(w), uint32_t(h), error);
    if (!out) return fail("cannot create " + args[0] + ": " + error);
    // The line holds every column; the writer takes its first w pixels.
    std::vector<uint8_t> line(size_t(fullW) * 3), tile;
    // Counts output lines across all rows of tiles. Both loops test it against h, so a cut may end
    // the mosaic in the middle of a tile, and rows of tiles below the cut are not opened.
    uint64_t written = 0;
    for (size_t r = 0; r < rows && written < h; ++r) {
        // Holds the readers of the current row of tiles only. They are released when the iteration
        // ends, which keeps at most COLUMNS images open at a time.
        std::vector<std::unique_ptr<imageio::RowReader>> row;
        for (size_t c = 0; c < cols; ++c) {
            row.push_back(openSource(sources[r * cols + c], error));
            if (!row.back()) return fail(error);
        }
        for (uint32_t y = 0; y < th && written < h; ++y, ++written) {
            for (size_t c = 0; c < cols; ++c) {
                // A reader delivers its image's full width, which may exceed the tile width, so
                // the buffer is sized for the image and not for the tile. It is resized for each
                // column because the widths can differ.
                tile.resize(size_t(row[c]->info().width) * 3);
                if (!row[c]->readRow(tile.data(), error))
                    return fail("cannot read " + sources[r * cols + c] + ": " + error);
                // Only the first tw pixels are kept. Column c starts at byte c * tw * 3: with
                // tiles 100 pixels wide, column 2 begins at byte 600.
                std::copy(tile.begin(), tile.begin() + std::ptrdiff_t(tw) * 3,
                          line.begin() + std::ptrdiff_t(c * tw * 3));
            }
            if (!out->writeRow(line.data(), error)) return fail("cannot write " + args[0] + ": " + error);
        }
    }
    if (!out->finish(error)) return fail("cannot write " + args[0] + ": " + error);
    std::printf("width=%" PRIu64 "\nheight=%" PRIu64 "\n", w, h);
    return 0;
}

// --- encode ---------------------------------------------------------------

struct EncodeInput {
    // Not owned: cmdEncode holds the reader and keeps it alive until the compressor has finished.
    imageio::RowReader *source = nullptr;
    std::string error; // why the source failed
    // One interleaved RGB row. It must be sized to width * 3 before the codec makes its first
    // call, as the callback writes into it without a check.
    std::vector<uint8_t> line;
    // The line the codec has to ask for next, counted from 0. After a good run it equals the
    // number of lines delivered, which cmdEncode compares with the image height.
    uint32_t expectedLine = 0;
    bool outOfOrder = false;
    bool readFailed = false;
    double sourceSeconds = 0; // time spent producing input lines
};

// The codec calls this for each input line and finds the state through ClientData. It returns 1
// when the three bands are filled and 0 on trouble; the flags set before a 0 let cmdEncode name
// the real cause instead of the codec's resulting error.
uint8_t readCallback(NCSEcwCompressClient *client, uint32_t nextLine, float **bands) {
    auto *in = static_cast<EncodeInput *>(client->ClientData);
    // The source reads forwards only, so a repeated or skipped request would receive the wrong
    // pixels without any sign of it. Refusing it turns a silent mismatch into an error.
    if (nextLine != in->expectedLine) {
        in->outOfOrder = true;
        return 0;
    }
    ++in->expectedLine;
    // The clock covers both reading the row and spreading it into floats. Both are the benchmark's
    // own work, and the tables that show codec time subtract the sum. A failed read adds nothing,
    // as the run is void then anyway.
    auto t = Clock::now();
    if (!in->source->readRow(in->line.data(), in->error)) {
        in->readFailed = true;
        return 0;
    }
    const uint8_t *p = in->line.data();
    // The row comes as RGBRGB... and the codec wants one float array per band. Values keep their 0
    // to 255 range; nothing is scaled.
    float *r = bands[0], *g = bands[1], *b = bands[2];
    for (uint32_t x = 0, w = in->source->info().width; x < w; ++x, p += 3) {
        r[x] = p[0];
        g[x] = p[1];
        b[x] = p[2];
    }
    in->sourceSeconds += secondsSince(t);
    return 1;
}

// Encodes one image and prints its figures. The codec drives the loop: NCSEcwCompress calls
// readCallback for the lines, and this function only sets up the client, closes it and judges the
// outcome.
int cmdEncode(const std::vector<std::string> &args) {
    double ratio = 0;
    if (args.size() != 3 || !parseDouble(args[2], ratio)) return fail("usage: encode SRC OUT.ecw RATIO");
    const std::string &outPath = args[1];
    // The copy into the client takes size + 1 bytes with the terminating zero, so the longest path
    // accepted is NCS_MAX_PATH - 1 characters.
    if (outPath.size() >= NCS_MAX_PATH) return fail("output path too long");
    std::string error;
    auto src = openSource(args[0], error);
    if (!src) return fail(error);

    EncodeInput input;
    input.source = src.get();
    input.line.resize(size_t{src->info().width} * 3);
    std::remove(outPath.c_str()); // the codec creates its output exclusively

    // Started after the source is open and the old output is gone, so neither counts. Reading the
    // rows does fall inside, which is why source_seconds is reported next to seconds.
    auto start = Clock::now();
    NCSEcwCompressClient *client = NCSEcwCompressAllocClient();
    if (!client) return fail("NCSEcwCompressAllocClient failed");
    std::memcpy(client->OutputFileName, outPath.c_str(), outPath.size() + 1);
    client->TargetCompression = static_cast<float>(ratio);
    client->CompressFormat = NCS_FORMAT_RGB;
    client->Width = src->info().width;
    client->Height = src->info().height;
    client->InputBands = 3;
    client->ReadCallback = readCallback;
    // Points at a local variable, which is sound because compressing, closing and freeing all
    // finish before this function returns.
    client->ClientData = &input;
    NCSError open = NCSEcwCompressOpen(client, 0);
    // The steps are chained so that a failed open skips compressing and closing, while the client
    // is freed in either case. Results are only collected here and judged afterwards, so an early
    // return can't leave the client behind.
    NCSError run = open == NCS_SUCCESS ? NCSEcwCompress(client) : open;
    NCSError close = open == NCS_SUCCESS ? NCSEcwCompressClose(client) : NCS_SUCCESS;
    NCSError freed = NCSEcwCompressFreeClient(client);
    double seconds = secondsSince(start);

    // The input flags are examined before the codec's own status: a callback that returned 0 may
    // well make the codec fail too, and its error number would hide the true reason.
    if (input.outOfOrder) return fail("the codec asked for lines out of order");
    if (input.readFailed) return fail("cannot read " + args[0]);
    if (open != NCS_SUCCESS) return fail("NCSEcwCompressOpen failed: " + std::to_string(open));
    if (run != NCS_SUCCESS) return fail("NCSEcwCompress failed: " + std::to_string(run));
    if (close != NCS_SUCCESS) return fail("NCSEcwCompressClose failed: " + std::to_string(close));
    if (freed != NCS_SUCCESS) return fail("NCSEcwCompressFreeClient failed: " + std::to_string(freed));
    // Catches a codec that reports success after reading only part of the image, whose speed and
    // ratio would look better than they are.
    if (input.expectedLine != src->info().height) return fail("the codec did not read every line");

    uint64_t bytes = fileSize(outPath);
    if (bytes == 0) return fail("no output file " + outPath);
    // Raw size is three bytes per pixel. A 1000 x 1000 image is 3,000,000 bytes, so a file of
    // 150,000 bytes prints ratio=20.0000. This is the ratio achieved, not the one asked for.
    double raw = double(src->info().width) * double(src->info().height) * 3.0;
    std::printf("width=%u\nheight=%u\nbytes=%" PRIu64 "\nratio=%.4f\nseconds=%.6f\nsource_seconds=%.6f\npeak_kb=%ld\n",
                src->info().width, src->info().height, bytes, raw / double(bytes), seconds, input.sourceSeconds,
                peakRssKb());
    return 0;
}

// --- decode ---------------------------------------------------------------

int cmdDecode(const std::vector<std::string> &args) {
    // Decodes the whole image or a reduced view line by line, and can write it, compare it with a
    // reference, do both, or with "-" and no reference only decode.
    if (args.size() < 2) return fail("usage: decode IN.ecw OUT.ppm|- [--eighth | --scale K] [--ref SRC]");
    uint32_t scale = 1;  // the view is 1/scale of the image each way
    std::string refSpec;
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--eighth") {
            scale = 8;
        } else if (args[i] == "--scale" && i + 1 < args.size()) {
            // Text that isn't a number converts to 0 and is refused with a real 0, which would
            // otherwise divide by zero when the view size is worked out.
            scale = uint32_t(std::strtoul(args[++i].c_str(), nullptr, 10));
            if (scale == 0) return fail("bad --scale " + args[i]);
        } else if (args[i] == "--ref" && i + 1 < args.size()) {
            refSpec = args[++i];
        } else {
            return fail("unknown option " + args[i]);
        }
    }
    std::unique_ptr<imageio::RowReader> ref;
    std::string error;
    if (!refSpec.empty()) {
        // Opened before the clock starts, so that only the comparison itself has to be taken out
        // of the measured time.
        ref = openSource(refSpec, error);
        if (!ref) return fail(error);
    }

    auto start = Clock::now();
    NCSFileView *view = nullptr;
    if (NCScbmOpenFileView(args[0].c_str(), &view, nullptr) != NCS_SUCCESS)
        return fail("NCScbmOpenFileView failed on " + args[0]);
    // Closes the view on every path out of this function.
    struct ViewCloser {
        // Set to null just before the view is closed by hand at the end, so that the destructor
        // does not close it a second time.
        NCSFileView *v;
        ~ViewCloser() {
            if (v) NCScbmCloseFileViewEx(v, 1);
        }
    } closer{view};
    NCSFileViewFileInfo *info = nullptr;
    if (NCScbmGetViewFileInfo(view, &info) != NCS_SUCCESS || !info)
        return fail("NCScbmGetViewFileInfo failed");
    // Copied out of info because both are printed after the view has been closed.
    const uint32_t w = info->Width, h = info->Height;
    // Rounds down, with one pixel as the least: 5472 x 3648 at scale 8 gives 684 x 456, a width of
    // 1003 gives 125, and a width of 5 gives 1 instead of 0.
    const uint32_t ow = std::max(1u, w / scale), oh = std::max(1u, h / scale);
    std::vector<uint32_t> bands(info->Bands);
    // Asks for every band in its stored order: three bands give the list 0, 1, 2.
    for (uint32_t b = 0; b < bands.size(); ++b) bands[b] = b;
    // The corners are inclusive pixel positions, hence w - 1 and h - 1. The last two numbers are
    // the output size, and the codec does the reduction from one to the other.
    if (NCScbmSetFileView(view, info->Bands, bands.data(), 0, 0, w - 1, h - 1, ow, oh) != NCS_SUCCESS)
        return fail("NCScbmSetFileView failed");

    std::unique_ptr<imageio::RowComparer> comparer;
    if (ref) {
        // The reference may be larger than the view, in which case the comparer reduces it to ow x
        // oh, but it can't be enlarged to match a bigger view.
        if (ref->info().width < ow || ref->info().height < oh) return fail("reference smaller than the view");
        comparer = std::make_unique<imageio::RowComparer>(*ref, ow, oh);
    }
    std::unique_ptr<imageio::RowWriter> out;
    const bool write = args[1] != "-";
    if (write && !(out = openPpm(args[1], ow, oh, error))) return fail("cannot create " + args[1] + ": " + error);
    // Two buffers, because the codec delivers blue first while the writer and the comparer both
    // take red first.
    std::vector<uint8_t> bgr(size_t{ow} * 3), rgb(size_t{ow} * 3);
    double refSeconds = 0;
    for (uint32_t y = 0; y < oh; ++y) {
        if (NCScbmReadViewLineBGR(view, bgr.data()) != NCS_SUCCESS)
            return fail("NCScbmReadViewLineBGR failed at line " + std::to_string(y));
        // Into "-" the lines are only decoded: the codec's time alone.
        if (!write && !comparer) continue;
        for (size_t k = 0; k < rgb.size(); k += 3) {
            rgb[k] = bgr[k + 2];
            rgb[k + 1] = bgr[k + 1];
            rgb[k + 2] = bgr[k];
        }
        if (write && !out->writeRow(rgb.data(), error)) return fail("cannot write " + args[1] + ": " + error);
        if (comparer) {
            // The time for reading and reducing the reference is kept apart, so a caller can
            // subtract ref_seconds from seconds and get the decoder's share.
            auto t = Clock::now();
            if (!comparer->add(rgb.data(), 3, error)) return fail("cannot read the reference " + refSpec + ": " + error);
            refSeconds += secondsSince(t);
        }
    }
    // Disarming the closer comes first, then the explicit close. Closing here rather than in the
    // destructor makes the status available and puts the cost of closing inside the measured time.
    closer.v = nullptr;
    NCSError closed = NCScbmCloseFileViewEx(view, 1);
    // The output file is completed before the clock is read, so seconds covers the whole job when
    // a file is written.
    if (write && !out->finish(error)) return fail("cannot write " + args[1] + ": " + error);
    double seconds = secondsSince(start);
    if (closed != NCS_SUCCESS) return fail("NCScbmCloseFileViewEx failed");
    std::printf("width=%u\nheight=%u\nout_width=%u\nout_height=%u\nseconds=%.6f\nref_seconds=%.6f\npeak_kb=%ld\n",
                w, h, ow, oh, seconds, refSeconds, peakRssKb());
    if (comparer) std::printf("psnr=%.4f\n", comparer->decibels());
    return 0;
}

// --- psnr -----------------------------------------------------------------

int cmdPsnr(const std::vector<std::string> &args) {
    // 0 stands for "no block given". A third argument other than --block, or a size that reads as
    // 0, leaves it at 0, and the four-argument form is then refused below.
    uint32_t block = 0;
    if (args.size() == 4 && args[2] == "--block") block = static_cast<uint32_t>(std::atoi(args[3].c_str()));
    if ((args.size() != 2 && args.size() != 4) || (args.size() == 4 && block == 0))
        return fail("usage: psnr REF TEST.ppm [--block N]");
    std::string error;
    auto ref = openSource(args[0], error);
    if (!ref) return fail(error);
    auto test = openSource(args[1], error);
    if (!test) return fail(error);
    if (test->info().width > ref->info().width || test->info().height > ref->info().height)
        return fail("the test image is larger than the reference");
    // With blocks the sizes must agree after rounding up: a reference 1003 wide and a block of 8
    // need a test image (1003 + 7) / 8 = 126 wide. Our own 1/8 view rounds down to 125 and is
    // compared without a block.
    if (block && (test->info().width != (ref->info().width + block - 1) / block ||
                  test->info().height != (ref->info().height + block - 1) / block))
        return fail("the test image is not the reference's size divided by the block, rounded up");
    // The comparer reads the reference by itself as test rows are added, so the two images advance
    // together and neither is held whole.
    imageio::RowComparer comparer(*ref, test->info().width, test->info().height, block);
    std::vector<uint8_t> line(size_t{test->info().width} * 3);
    for (uint32_t y = 0; y < test->info().height; ++y)
        if (!test->readRow(line.data(), error) || !comparer.add(line.data(), 3, error))
            return fail("read error: " + error);
    std::printf("width=%u\nheight=%u\npsnr=%.4f\n", test->info().width, test->info().height,
                comparer.decibels());
    return 0;
}

// --- suite ----------------------------------------------------------------

struct Options {
    std::string work = "bench-work";
    std::vector<double> ratios{10, 20, 50};
    // When off, the comparison rows and the goals against the peers are left out as well, since
    // both need the peers' figures.
    bool peers = true;
    // Adds the very tall and very wide generated images to the memory table. It has an effect only
    // if a photograph for generated images is given.
    bool big = true;
    bool huge = false;
    double hugeRatio = 1;
    std::string flatSource; // photograph for the generated images
    // Pairs of the name shown in the table and the path of the image, measured in the order given.
    std::vector<std::pair<std::string, std::string>> images;
};

// One codec's figures for one image at one ratio. NaN: not measured.
struct Figures {
    // True only if the encode, the full decode and the 1/8 view all succeeded. Figures of the
    // phases that did work are filled in even when this is false.
    bool ok = false;
    double ratio = NAN, psnr = NAN;
    double encSeconds = NAN, decSeconds = NAN, viewSeconds = NAN, viewPsnr = NAN;
    double encMb = NAN, decMb = NAN, viewMb = NAN;
    uint32_t viewWidth = 0, viewHeight = 0;
    double matchedRatio = NAN, matchedPsnr = NAN; // re-encoded to our achieved ratio
    double decInside = NAN, viewInside = NAN;     // ours: timed inside the process
};

// How to start one rival codec. The two program names become the first word of a child's command
// line, and threadFlag is the option that goes in front of the thread count, as the two tools name
// it differently.
struct Peer {
    const char *name;
    const char *compress;
    const char *decompress;
    const char *threadFlag;
};
// The order matters: the threads table picks Grok as kPeers[1] and OpenJPEG as kPeers[0].
// Reordering or inserting entries means changing those places too.
constexpr Peer kPeers[] = {
    {"opj", "opj_compress", "opj_decompress", "-threads"},
    {"grk", "grk_compress", "grk_decompress", "-H"},
};

// Runs phases as child processes with their output and log in a work folder.
class Runner {
public:
    Runner(std::string work, std::string self) : work_(std::move(work)), self_(std::move(self)) {}

protected:
    // Every child uses the same two files, which works because the children run strictly one after
    // another.
    ChildRun child(const std::vector<std::string> &argv) {
        return runChild(argv, work_ + "/child.out", work_ + "/child.log");
    }
    // A timed phase. Runs that short are dominated by noise, so they are
    // repeated and the fastest kept (memory: the largest peak).
    ChildRun timed(const std::vector<std::string> &argv) {
        // A first run of 0.5 s or longer is taken as it stands. A shorter one leads to four more,
        // five in all, because the best time can only fall and so stays under the limit. A repeat
        // that fails makes the whole phase fail.
        ChildRun best = child(argv);
        for (int i = 1; i < kShortRepeats && best.ok && best.wallSeconds < kShortRun; ++i) {
            ChildRun again = child(argv);
            if (!again.ok) return again;
            // The larger peak is carried along whichever run is kept: 0.30 s with 40 MB followed
            // by 0.28 s with 38 MB gives 0.28 s with 40 MB. The output text stays that of the
            // fastest run.
            again.maxRssKb = std::max(again.maxRssKb, best.maxRssKb);
            if (again.wallSeconds < best.wallSeconds) best = again;
            else best.maxRssKb = again.maxRssKb;
        }
        return best;
    }
    std::string path(const std::string &name) const { return work_ + "/" + name; }
    static constexpr double kShortRun = 0.5; // seconds
    // Total number of runs, the first one included.
    static constexpr int kShortRepeats = 5;

    std::string work_;
    // Path of this very program, started again for each of our phases. It is empty if the path
    // couldn't be found, and run() has to check that before any child starts.
    std::string self_;
};

// Prints the single-thread tables: for each image and ratio our figures, the peers' and their
// comparison, then memory against height on generated images. The driver itself measures nothing
// in its own process; it starts children, parses their output and does the arithmetic.
class Suite : Runner {
public:
    // The base is constructed before opt_, so the work folder is copied out of o before o is moved
    // from.
    explicit Suite(Options o) : Runner(o.work, selfPath()), opt_(std::move(o)) {}
    int run();

private:
    // Compares two images in a child run of the psnr command, after and apart from the timed
    // phases. A failed comparison gives NaN, which the tables show as a dash. An infinite PSNR
    // survives the trip through text, since atof understands "inf".
    double psnr(const std::string &ref, const std::string &test, const char *block = nullptr) {
        std::vector<std::string> argv{self_, "psnr", ref, test};
        if (block) argv.insert(argv.end(), {"--block", block});
        ChildRun r = child(argv);
        if (!r.ok) return NAN;
        return std::atof(parseKeyValues(r.output)["psnr"].c_str());
    }
    Figures measureOurs(const std::string &image, double ratio);
    Figures measurePeer(const Peer &p, const std::string &image, double ratio, double matchRatio);
    void runImage(const std::string &name, const std::string &image);
    void runFlat();

    Options opt_;
    // Set by runImage before it measures anything. measurePeer needs it to turn a file size into a
    // ratio.
    double pixels_ = 0; // of the current image
};

double mb(long kb) { return double(kb) / 1024.0; }

// Turns NaN into a dash. Since NaN passes through every division and subtraction, callers can
// compute with missing figures freely and only the printed cell shows that something was not
// measured.
std::string num(const char *format, double v) {
    if (std::isnan(v)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Serves both as a table label and as a command-line value. %g drops needless zeros, 20 giving
// "20" and 2.5 giving "2.5", and keeps six significant digits, so 23.157894 is passed on as
// "23.1579".
std::string fmtRatio(double r) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", r);
    return buf;
}

// Runs encode, decode and 1/8 view as three timed children that hand over through files in the
// work folder. If the encode fails there is nothing to decode and the figures come back as NaN
// with ok false.
Figures Suite::measureOurs(const std::string &image, double ratio) {
    Figures f;
    const std::string file = path("ecw.ecw"), full = path("ecw-full.ppm"), view = path("ecw-8.ppm");
    ChildRun e = timed({self_, "encode", image, file, fmtRatio(ratio)});
    if (!e.ok) return f;
    auto ekv = parseKeyValues(e.output);
    f.ratio = std::atof(ekv["ratio"].c_str());
    // Wall time of the whole process, start-up included, so that it is measured the same way as
    // the peers' tools. The in-process time read from the decode output is kept only for the goal
    // on the 1/8 view.
    f.encSeconds = e.wallSeconds;
    f.encMb = mb(e.maxRssKb);
    ChildRun d = timed({self_, "decode", file, full});
    if (d.ok) {
        f.decSeconds = d.wallSeconds;
        f.decInside = std::atof(parseKeyValues(d.output)["seconds"].c_str());
        f.decMb = mb(d.maxRssKb);
        f.psnr = psnr(image, full);
    }
    // Attempted even if the full decode failed, because it needs only the encoded file.
    ChildRun v = timed({self_, "decode", file, view, "--eighth"});
    if (v.ok) {
        auto vkv = parseKeyValues(v.output);
        f.viewInside = std::atof(vkv["seconds"].c_str());
        f.viewSeconds = v.wallSeconds;
        f.viewMb = mb(v.maxRssKb);
        f.viewWidth = static_cast<uint32_t>(std::atol(vkv["out_width"].c_str()));
        f.viewHeight = static_cast<uint32_t>(std::atol(vkv["out_height"].c_str()));
        f.viewPsnr = psnr(image, view);
    }
    f.ok = d.ok && v.ok;
    std::remove(full.c_str());
    std::remove(view.c_str());
    return f;
}

// Measures a peer the way measureOurs measures ours, on one thread. matchRatio is the ratio our
// file reached; NaN, when our encode failed, leaves out the second encode at matched size.
Figures Suite::measurePeer(const Peer &p, const std::string &image, double ratio, double matchRatio) {
    Figures f;
    const std::string j2k = path(std::string(p.name) + ".j2k"), full = path(std::string(p.name) + "-full.ppm"),
                      view = path(std::string(p.name) + "-8.ppm");
    // A file left from the previous ratio could otherwise pass for the output of an encode that
    // wrote nothing.
    std::remove(j2k.c_str());
    // For the compressors -r is the compression ratio and -I selects the lossy wavelet.
    ChildRun e = timed({p.compress, "-i", image, "-o", j2k, "-I", "-r", fmtRatio(ratio), p.threadFlag, "1"});
    uint64_t bytes = fileSize(j2k);
    if (!e.ok || bytes == 0) return f;
    f.ratio = pixels_ * 3.0 / double(bytes);
    f.encSeconds = e.wallSeconds;
    f.encMb = mb(e.maxRssKb);
    ChildRun d = timed({p.decompress, "-i", j2k, "-o", full, p.threadFlag, "1"});
    if (d.ok) {
        f.decSeconds = d.wallSeconds;
        f.decMb = mb(d.maxRssKb);
        f.psnr = psnr(image, full);
    }
    // For the decompressors -r is the number of resolution levels to drop. Each one halves both
    // sides, so 3 gives the 1/8 view.
    ChildRun v = timed({p.decompress, "-i", j2k, "-o", view, "-r", "3", p.threadFlag, "1"});
    if (v.ok) {
        std::string error;
        // The peers print no size to parse, so the view's size is read from the image they wrote.
        // If it can't be opened the size stays 0 x 0.
        auto out = openSource(view, error);
        if (out) {
            f.viewWidth = out->info().width;
            f.viewHeight = out->info().height;
        }
        f.viewSeconds = v.wallSeconds;
        f.viewMb = mb(v.maxRssKb);
        // The peers' reduced image has its own rounding and sample positions, so it is compared by
        // blocks of 8 rather than by plain reduction to the view's size.
        f.viewPsnr = psnr(image, view, "8");
    }
    f.ok = d.ok && v.ok;
    // Quality at the same file size: encode again, aiming at our achieved
    // ratio through the peer's own rate-to-size behaviour on this image.
    if (!std::isnan(matchRatio) && f.ratio > 0) {
        // Scales the request by how far the peer missed our ratio. If 20 was asked for, the peer
        // reached 19 and we reached 22, the new request is 20 * 22 / 19 = 23.16. One correction is
        // made, so matchedRatio comes close to ours but need not equal it.
        double target = ratio * matchRatio / f.ratio;
        // Not timed, as only size and quality are wanted here. It overwrites the peer's file and
        // full image, so it must come after the decodes and comparisons above have used them.
        ChildRun m = child({p.compress, "-i", image, "-o", j2k, "-I", "-r", fmtRatio(target), p.threadFlag, "1"});
        uint64_t mbytes = fileSize(j2k);
        if (m.ok && mbytes > 0 && child({p.decompress, "-i", j2k, "-o", full, p.threadFlag, "1"}).ok) {
            f.matchedRatio = pixels_ * 3.0 / double(mbytes);
            f.matchedPsnr = psnr(image, full);
        }
    }
    std::remove(j2k.c_str());
    std::remove(full.c_str());
    std::remove(view.c_str());
    return f;
}

// Speeds are megapixels over seconds. The view has two of them: one by the pixels it puts out, one
// by the pixels of the full image. For 20 Mpixel viewed in 0.1 s that is about 3.1 and 200
// Mpixel/s.
void printRow(const std::string &r, const std::string &codec, const Figures &f, double pixels) {
    double viewOut = double(f.viewWidth) * double(f.viewHeight);
    std::printf("%4s  %-8s %7s %6s %8s %8s %8s %8s %8s %7s %7s %7s\n", r.c_str(), codec.c_str(),
                num("%.2f", f.ratio).c_str(), num("%.2f", f.psnr).c_str(),
                num("%.2f", pixels / 1e6 / f.encSeconds).c_str(), num("%.2f", pixels / 1e6 / f.decSeconds).c_str(),
                num("%.2f", viewOut / 1e6 / f.viewSeconds).c_str(),
                num("%.1f", pixels / 1e6 / f.viewSeconds).c_str(), num("%.2f", f.viewPsnr).c_str(),
                num("%.1f", f.encMb).c_str(), num("%.1f", f.decMb).c_str(), num("%.1f", f.viewMb).c_str());
}

// Ours against a peer: ratios of speeds (higher is faster for us) and of
// memory (lower is less for us); PSNR as a difference in dB, at matched
// file size where the peer could be matched.
void printCompare(const std::string &name, const Figures &o, const Figures &p) {
    // Falls back to the PSNR at the requested ratio if the second encode did not work out.
    double psnrPeer = std::isnan(p.matchedPsnr) ? p.psnr : p.matchedPsnr;
    // Output pixels per second, so that a difference in view size is accounted for: ours rounds
    // down, the peers' rounds up. The column after it compares the bare times.
    double viewOutO = double(o.viewWidth) * double(o.viewHeight) / o.viewSeconds;
    double viewOutP = double(p.viewWidth) * double(p.viewHeight) / p.viewSeconds;
    std::printf("%4s  %-8s %7s %6s %8s %8s %8s %8s %8s %7s %7s %7s\n", "", name.c_str(),
                num("%.3f", o.ratio / p.ratio).c_str(), num("%+.2f", o.psnr - psnrPeer).c_str(),
                num("%.2f", p.encSeconds / o.encSeconds).c_str(), num("%.2f", p.decSeconds / o.decSeconds).c_str(),
                num("%.2f", viewOutO / viewOutP).c_str(), num("%.2f", p.viewSeconds / o.viewSeconds).c_str(),
                num("%+.2f", o.viewPsnr - p.viewPsnr).c_str(), num("%.2f", o.encMb / p.encMb).c_str(),
                num("%.2f", o.decMb / p.decMb).c_str(), num("%.2f", o.viewMb / p.viewMb).c_str());
}

void Suite::runImage(const std::string &name, const std::string &image) {
    std::string error;
    auto src = openSource(image, error);
    if (!src) {
        std::printf("%s: %s\n", name.c_str(), error.c_str());
        return;
    }
    pixels_ = double(src->info().width) * double(src->info().height);
    std::printf("\n== %s  %u x %u = %.2f Mpixel\n", name.c_str(), src->info().width, src->info().height, pixels_ / 1e6);
    // Only the size was needed; the image is closed before the children begin to use it.
    src.reset();
    std::printf("%4s  %-8s %7s %6s %8s %8s %8s %8s %8s %7s %7s %7s\n", "R", "codec", "ratio", "PSNR", "enc",
                "dec", "1/8 out", "1/8 full", "1/8 PSNR", "enc MB", "dec MB", "1/8 MB");
    for (double r : opt_.ratios) {
        if (r != opt_.ratios.front()) std::printf("\n");
        // Ours has to go first, because the ratio it achieves is what the peers are re-encoded to.
        Figures ours = measureOurs(image, r);
        const std::string rs = fmtRatio(r);
        printRow(rs, "ecw", ours, pixels_);
        if (!ours.ok) std::printf("%4s  ecw failed: see %s\n", "", path("child.log").c_str());
        std::vector<std::pair<const Peer *, Figures>> peers;
        if (opt_.peers) {
            for (const Peer &p : kPeers) {
                Figures f = measurePeer(p, image, r, ours.ratio);
                printRow("", p.name, f, pixels_);
                if (!std::isnan(f.matchedRatio))
                    std::printf("%4s  %-8s %7.2f %6.2f   (re-encoded to ecw's achieved ratio)\n", "",
                                (std::string(p.name) + "@ecw").c_str(), f.matchedRatio, f.matchedPsnr);
                // Kept until both peers are done, so the comparison rows follow the measured ones.
                // The pointer stays valid because kPeers is static.
                peers.emplace_back(&p, f);
            }
            // Starting from NaN, the first peer is always taken. A later NaN never wins, as
            // comparing with it is false, and an earlier NaN is replaced by the next figure. A
            // peer that failed therefore doesn't hide one that worked.
            double fastestEnc = NAN, fastestDec = NAN;
            for (auto &[p, f] : peers) {
                printCompare(std::string("ecw/") + p->name, ours, f);
                if (std::isnan(fastestEnc) || f.encSeconds < fastestEnc) fastestEnc = f.encSeconds;
                if (std::isnan(fastestDec) || f.decSeconds < fastestDec) fastestDec = f.decSeconds;
            }
            std::printf("%4s  goals: enc %s x and dec %s x the faster peer (goal 3)\n", "",
                        num("%.2f", fastestEnc / ours.encSeconds).c_str(),
                        num("%.2f", fastestDec / ours.decSeconds).c_str());
        }
        // Timed inside the process too: a 1/8 view takes milliseconds, and
        // starting a process is a fair part of that.
        std::printf("%4s  goal: ecw's 1/8 view %s x as fast as its full decode (in-process %s x; goal 20)\n", "",
                    num("%.1f", ours.decSeconds / ours.viewSeconds).c_str(),
                    num("%.1f", ours.decInside / ours.viewInside).c_str());
        // Makes finished rows visible at once even if the output goes to a file, since the next
        // ratio may take long.
        std::fflush(stdout);
    }
}

// Shows whether memory grows with height, using generated images too large to keep as files.
// Speeds here are the codec's time alone, since the children also spend time generating and
// comparing lines.
void Suite::runFlat() {
    std::string error;
    auto src = openSource(opt_.flatSource, error);
    if (!src) {
        std::printf("flat: %s\n", error.c_str());
        return;
    }
    const uint32_t sw = src->info().width;
    src.reset();
    struct Case {
        uint32_t w, h;
        double ratio;
    };
    // Same width, sixteen times the height: a codec that works line by line should show nearly the
    // same peak for both.
    std::vector<Case> cases{{sw, 1000, 20}, {sw, 16000, 20}};
    if (opt_.big) {
        // The narrow pair differs a hundredfold in height, up to 102.4 Mpixel; the last case turns
        // the shape round, 65536 wide and only 512 high.
        cases.push_back({512, 2000, 20});
        cases.push_back({512, 200000, 20});
        cases.push_back({65536, 512, 20});
    }
    // Lossless by default: the file then passes 4 GiB (about 4.8 GB for this
    // photograph) at the codec's fastest setting.
    if (opt_.huge) cases.push_back({16384, 320000, opt_.hugeRatio});

    std::printf("\n== memory against height: images mirrored from %s, generated line by line\n",
                opt_.flatSource.c_str());
    std::printf("%7s %7s %8s %5s %7s %6s %8s %8s %7s %7s %9s\n", "width", "height", "Mpixel", "R", "ratio", "PSNR",
                "enc", "dec", "enc MB", "dec MB", "file MB");
    for (const Case &c : cases) {
        // For example "gen:512x2000:photo.ppm". The same text names the encoder's input and the
        // decoder's reference, so the generator has to produce the same lines both times.
        const std::string source =
            "gen:" + std::to_string(c.w) + "x" + std::to_string(c.h) + ":" + opt_.flatSource;
        const std::string file = path("flat.ecw");
        double px = double(c.w) * double(c.h);
        ChildRun e = child({self_, "encode", source, file, fmtRatio(c.ratio)});
        auto ekv = parseKeyValues(e.output);
        // Stays at its default when the encode failed. The tests of d.ok below depend on a default
        // ChildRun counting as not ok.
        ChildRun d;
        // Compares while decoding and writes no image. For the 16384 x 320000 case a PPM would
        // take about 15.7 GB of disk.
        if (e.ok) d = child({self_, "decode", file, "-", "--ref", source});
        auto dkv = parseKeyValues(d.output);
        // Codec time only: the generator's and the comparison's share is
        // measured inside the child and taken out.
        double encS = e.ok ? std::atof(ekv["seconds"].c_str()) - std::atof(ekv["source_seconds"].c_str()) : NAN;
        // A run of 3.2 s of which 1.2 s went to the reference counts as 2.0 s of decoding.
        double decS = d.ok ? std::atof(dkv["seconds"].c_str()) - std::atof(dkv["ref_seconds"].c_str()) : NAN;
        std::printf("%7u %7u %8.2f %5s %7s %6s %8s %8s %7s %7s %9s\n", c.w, c.h, px / 1e6,
                    fmtRatio(c.ratio).c_str(), e.ok ? num("%.2f", std::atof(ekv["ratio"].c_str())).c_str() : "-",
                    d.ok ? num("%.2f", std::atof(dkv["psnr"].c_str())).c_str() : "-",
                    num("%.2f", px / 1e6 / encS).c_str(), num("%.2f", px / 1e6 / decS).c_str(),
                    e.ok ? num("%.1f", mb(std::atol(ekv["peak_kb"].c_str()))).c_str() : "fail",
                    d.ok ? num("%.1f", mb(std::atol(dkv["peak_kb"].c_str()))).c_str() : "fail",
                    e.ok ? num("%.1f", double(fileSize(file)) / 1048576.0).c_str() : "-");
        uint64_t bytes = fileSize(file);
        // The extra line appears above 4,294,967,296 bytes, where 32-bit file offsets no longer
        // reach. An infinite PSNR means no difference was found, hence "decodes exactly".
        if (bytes > (uint64_t{1} << 32))
            std::printf("%7s %7s   the file above is past 4 GiB (%" PRIu64 " bytes)%s\n", "", "", bytes,
                        d.ok && std::isinf(std::atof(dkv["psnr"].c_str())) ? " and decodes exactly" : "");
        std::fflush(stdout);
        std::remove(file.c_str());
    }
}

int Suite::run() {
    if (self_.empty()) return fail("cannot find the program's own path");
    ::mkdir(opt_.work.c_str(), 0755);
    // Starts with a fresh log, so that what it holds at the end belongs to this run.
    std::remove(path("child.log").c_str());
    // A child that does nothing shows how much memory the program takes by itself, the floor
    // against which our peaks are to be read.
    ChildRun base = child({self_, "noop"});
    std::printf("single thread; speeds in Mpixel/s of the full image (\"1/8 out\": of the 1/8 view's own pixels);\n"
                "times are wall times of the whole tool run, PPM in and out; MB = peak resident set of that\n"
                "run (this driver alone: %.1f MB); ecw/peer rows: speed ratios (above 1: ecw faster), memory\n"
                "ratios (below 1: ecw smaller), PSNR differences in dB (full-size PSNR at matched file size).\n"
                "1/8 PSNR: against the original reduced to the view's size by area averaging (for the peers,\n"
                "whose reduced levels sit on every 8th pixel, by 8 x 8 areas centred there). Runs shorter\n"
                "than %.1f s are repeated up to %d times and the fastest kept.\n",
                mb(base.maxRssKb), kShortRun, kShortRepeats);
    for (auto &[name, image] : opt_.images) runImage(name, image);
    if (!opt_.flatSource.empty()) {
        std::printf("\nspeeds: codec time only (generator and comparison taken out); MB = peak resident set\n"
                    "(VmHWM) of the run, this driver alone: %s MB; PSNR against the generated image\n",
                    num("%.1f", mb(std::atol(parseKeyValues(base.output)["peak_kb"].c_str()))).c_str());
        runFlat();
    }
    std::printf("\nchild log: %s\n", path("child.log").c_str());
    // Says that the tables were printed. Phases that failed show up in them as dashes or "fail"
    // and don't change the exit status.
    return 0;
}

// --- threads ----------------------------------------------------------------

// CPUs this process may run on: what "all threads" means for every codec.
unsigned cpusAvailable() {
    // The affinity mask counts first: a process confined to 4 CPUs of a 16-CPU machine gets 4. If
    // the mask can't be read, as when the machine has more CPUs than cpu_set_t holds, the number
    // online is used, and 1 if that is unknown too.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? unsigned(n) : 1u;
}

// "1,2.5,3" into numbers of at least `least`.
bool parseList(const std::string &list, double least, std::vector<double> &out) {
    // For "1,2.5,3" p goes 0, 2, 6 and then 7, the end. Where no comma is left, q is npos and
    // substr takes the rest. An empty item such as in "1,,2" fails to parse. After a false result
    // out may hold the items read so far, so it must not be used.
    out.clear();
    for (size_t p = 0; p < list.size();) {
        size_t q = list.find(',', p);
        double v = 0;
        if (!parseDouble(list.substr(p, q == std::string::npos ? q : q - p), v) || v < least) return false;
        out.push_back(v);
        p = q == std::string::npos ? list.size() : q + 1;
    }
    return !out.empty();
}

struct ThreadOptions {
    std::string work = "bench-work";
    std::vector<double> ratios{10, 20, 50};
    std::vector<unsigned> threads{1, 2, 4, 8}; // and all, added in run()
    bool peers = true;
    // The photograph to measure, which also serves as the pattern for the generated images of the
    // memory table.
    std::string image;
    // Wide mosaics (--wide, repeated): ours and Grok's tiled files at all
    // threads, full decode and reduced views beside the encode.
    std::vector<std::string> wide;
};

// One codec at one ratio and thread count: whole-process wall times and peak
// resident sets. NaN: not measured or failed.
struct ThreadFigures {
    double enc = NAN, dec = NAN, view = NAN;
    double encMb = NAN, decMb = NAN, viewMb = NAN;
    // Ours: the encode (the photograph's reading left out), the full decode
    // and the 1/8 view alone, timed inside the process with no output
    // written; the fastest of kInsideRuns runs.
    double encInside = NAN, inside = NAN, viewInside = NAN;
};

// Runs of each in-process figure: on a machine whose speed drifts, the
// fastest of several is the codec's own time.
constexpr int kInsideRuns = 5;

// Repeats the phases at several thread counts and sets them against the peers at the same count,
// then adds memory and wide-image tables. No quality is measured here, only time and memory.
class ThreadTable : Runner {
public:
    explicit ThreadTable(ThreadOptions o) : Runner(o.work, selfPath()), opt_(std::move(o)) {}
    int run();

private:
    // Our phases with ECW_THREADS=n, which the children inherit.
    ThreadFigures ours(double ratio, unsigned n) {
        ThreadFigures f;
        // The count goes into the environment for all children started below and is taken out
        // before returning, so it doesn't reach the peers' processes.
        const std::string count = std::to_string(n);
        ::setenv("ECW_THREADS", count.c_str(), 1);
        const std::string file = path("t-ecw.ecw"), out = path("t-ecw.ppm");
        ChildRun e = timed({self_, "encode", opt_.image, file, fmtRatio(ratio)});
        // The fastest of a few runs of `argv`: `figure` of its key=value lines.
        using Figure = double (*)(std::map<std::string, std::string> &);
        // One failed run makes the figure NaN, not just that attempt. The cast in double(NAN) is
        // needed because NAN is a float and a lambda's return statements must all have the same
        // type.
        const auto fastest = [this](const std::vector<std::string> &argv, Figure figure) {
            double best = NAN;
            for (int i = 0; i < kInsideRuns; ++i) {
                ChildRun c = child(argv);
                if (!c.ok) return double(NAN);
                auto kv = parseKeyValues(c.output);
                const double v = figure(kv);
                if (std::isnan(best) || v < best) best = v;
            }
            return best;
        };
        const auto seconds = [](std::map<std::string, std::string> &kv) { return std::atof(kv["seconds"].c_str()); };
        if (e.ok) {
            // Lambdas without captures convert to the plain function pointer type Figure, so
            // fastest can take either rule for reading a time.
            const Figure codecSeconds = [](std::map<std::string, std::string> &kv) {
                return std::atof(kv["seconds"].c_str()) - std::atof(kv["source_seconds"].c_str());
            };
            // Encodes again into the same file with the same settings, so the decodes below still
            // find a file of that ratio.
            f.encInside = fastest({self_, "encode", opt_.image, file, fmtRatio(ratio)}, codecSeconds);
            f.enc = e.wallSeconds;
            f.encMb = mb(e.maxRssKb);
            ChildRun d = timed({self_, "decode", file, out});
            if (d.ok) f.dec = d.wallSeconds, f.decMb = mb(d.maxRssKb);
            ChildRun v = timed({self_, "decode", file, out, "--eighth"});
            if (v.ok) f.view = v.wallSeconds, f.viewMb = mb(v.maxRssKb);
            // With "-" as output no image is written, so this is decoding alone, unlike the timed
            // runs above that include writing the PPM.
            f.inside = fastest({self_, "decode", file, "-"}, seconds);
            f.viewInside = fastest({self_, "decode", file, "-", "--eighth"}, seconds);
        }
        ::unsetenv("ECW_THREADS");
        std::remove(file.c_str());
        std::remove(out.c_str());
        return f;
    }
    // The same three phases for a peer with n threads passed by its own flag. The in-process
    // fields stay NaN, because a foreign tool can only be timed from outside.
    ThreadFigures peer(const Peer &p, double ratio, unsigned n) {
        ThreadFigures f;
        const std::string count = std::to_string(n);
        const std::string j2k = path(std::string("t-") + p.name + ".j2k"), out = path(std::string("t-") + p.name + ".ppm");
        std::remove(j2k.c_str());
        ChildRun e = timed({p.compress, "-i", opt_.image, "-o", j2k, "-I", "-r", fmtRatio(ratio), p.threadFlag, count});
        if (e.ok && fileSize(j2k) > 0) {
            f.enc = e.wallSeconds;
            f.encMb = mb(e.maxRssKb);
            ChildRun d = timed({p.decompress, "-i", j2k, "-o", out, p.threadFlag, count});
            if (d.ok) f.dec = d.wallSeconds, f.decMb = mb(d.maxRssKb);
            // Three dropped levels give the 1/8 view. It overwrites the full image, which was
            // written only so that its cost counted.
            ChildRun v = timed({p.decompress, "-i", j2k, "-o", out, "-r", "3", p.threadFlag, count});
            if (v.ok) f.view = v.wallSeconds, f.viewMb = mb(v.maxRssKb);
        }
        std::remove(j2k.c_str());
        std::remove(out.c_str());
        return f;
    }
    void memoryTable(uint32_t width, const std::vector<uint32_t> &heights, unsigned all);
    void wideTable(const std::string &image, unsigned all);

    ThreadOptions opt_;
};

// Also prints the ecw/peer row, where the same fields hold ratios instead of seconds and
// megabytes. Fields left at NaN come out as dashes.
void printThreadRow(const char *r, const std::string &threads, const char *codec, const ThreadFigures &f) {
    std::printf("%4s %7s  %-9s %7s %7s %7s %8s %8s %8s %8s %8s %8s\n", r, threads.c_str(), codec, num("%.3f", f.enc).c_str(),
                num("%.3f", f.dec).c_str(), num("%.3f", f.view).c_str(), num("%.1f", f.encMb).c_str(),
                num("%.1f", f.decMb).c_str(), num("%.1f", f.viewMb).c_str(), num("%.3f", f.encInside).c_str(),
                num("%.3f", f.inside).c_str(), num("%.4f", f.viewInside).c_str());
}

// The smaller time, ignoring one that is missing; NaN only if both are.
double fasterOf(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }

int ThreadTable::run() {
    if (self_.empty()) return fail("cannot find the program's own path");
    ::mkdir(opt_.work.c_str(), 0755);
    std::remove(path("child.log").c_str());
    std::string error;
    auto src = openSource(opt_.image, error);
    if (!src) return fail(error);
    const uint32_t width = src->info().width, height = src->info().height;
    src.reset();
    const unsigned all = cpusAvailable();
    // Requested counts below the CPU count, then the CPU count itself. The default 1, 2, 4, 8
    // becomes 1, 2, 4 on four CPUs and 1, 2, 4, 8, 16 on sixteen, so the full count is there once
    // and nothing runs with more threads than CPUs.
    std::vector<unsigned> counts;
    for (unsigned n : opt_.threads)
        if (n < all) counts.push_back(n);
    counts.push_back(all);
    std::printf("threads: %s, %u x %u = %.2f Mpixel; %u CPUs available (\"all\")\n", opt_.image.c_str(), width, height,
                double(width) * height / 1e6, all);
    std::printf("times in seconds: wall time of the whole tool run, PPM in and out (1/8: ecw's 1/8 view, the\n"
                "peers' -r 3); MB: peak resident set of that run; \"enc in\", \"dec in\", \"1/8 in\": ecw's encode\n"
                "(the photograph's reading left out), decode and view alone, timed inside the process with no\n"
                "output written, the fastest of %d runs. ecw/peer rows: the faster peer's time over ours at the\n"
                "same thread count, phase by phase (above 1: ecw faster), and our memory over that peer's.\n"
                "Runs shorter than %.1f s are repeated up to %d times and the fastest kept.\n\n",
                kInsideRuns, kShortRun, kShortRepeats);
    std::printf("%4s %7s  %-9s %7s %7s %7s %8s %8s %8s %8s %8s %8s\n", "R", "threads", "codec", "enc s", "dec s", "1/8 s",
                "enc MB", "dec MB", "1/8 MB", "enc in", "dec in", "1/8 in");
    // The scaling goal's thread count: 8, or all where there are fewer.
    const unsigned scaleAt = std::min(8u, all);
    // Figures set aside for the summary of one ratio: everybody's at all threads, and ours at one
    // thread and at scaleAt. A count that was not among those run leaves its entry at NaN and the
    // goals that need it print as dashes.
    struct Goal {
        double ratio;
        ThreadFigures oursAll, grkAll, opjAll;
        ThreadFigures ours1, oursN;
    };
    std::vector<Goal> goals;
    for (double r : opt_.ratios) {
        Goal g{r, {}, {}, {}, {}, {}};
        const std::string rs = fmtRatio(r);
        for (unsigned n : counts) {
            const std::string label = n == all ? "all " + std::to_string(n) : std::to_string(n);
            ThreadFigures o = ours(r, n);
            printThreadRow(rs.c_str(), label, "ecw", o);
            // These tests are not exclusive: on a single CPU one measurement fills all three.
            if (n == 1) g.ours1 = o;
            if (n == scaleAt) g.oursN = o;
            if (n == all) g.oursAll = o;
            if (opt_.peers) {
                ThreadFigures grk = peer(kPeers[1], r, n), opj = peer(kPeers[0], r, n);
                printThreadRow("", "", "grk", grk);
                printThreadRow("", "", "opj", opj);
                if (n == all) g.grkAll = grk, g.opjAll = opj;
                ThreadFigures cmp;
                // Times are peer over ours, so above 1 we are faster: 2.5 s against our 1.0 s
                // gives 2.50.
                cmp.enc = fasterOf(grk.enc, opj.enc) / o.enc;
                cmp.dec = fasterOf(grk.dec, opj.dec) / o.dec;
                cmp.view = fasterOf(grk.view, opj.view) / o.view;
                // Memory is compared with the peer that was faster in this phase, not with the
                // leaner one. If Grok's time is missing the comparison is false and OpenJPEG's
                // memory is used; if OpenJPEG's is missing, Grok's is.
                cmp.encMb = o.encMb / (grk.enc <= opj.enc || std::isnan(opj.enc) ? grk.encMb : opj.encMb);
                cmp.decMb = o.decMb / (grk.dec <= opj.dec || std::isnan(opj.dec) ? grk.decMb : opj.decMb);
                cmp.viewMb = o.viewMb / (grk.view <= opj.view || std::isnan(opj.view) ? grk.viewMb : opj.viewMb);
                printThreadRow("", "", "ecw/peer", cmp);
            }
            std::fflush(stdout);
        }
        goals.push_back(g);
        std::printf("\n");
    }
    std::printf("goals at all %u threads (above 1: met)\n", all);
    // Three quarters of ideal scaling: 6 times as fast on 8 threads, 3 times on 4. The printed
    // goal is the speed-up divided by this, so 6.6 on 8 threads shows as 1.10.
    const double scaleGoal = 0.75 * scaleAt;
    for (const Goal &g : goals) {
        const double enc = fasterOf(g.grkAll.enc, g.opjAll.enc) / g.oursAll.enc;
        const double dec = fasterOf(g.grkAll.dec, g.opjAll.dec) / g.oursAll.dec;
        // Set against Grok alone, unlike encode and decode, which face the faster of the two
        // peers.
        const double view = g.grkAll.view / g.oursAll.view;
        // Uses the in-process times: starting a process takes the same time at any thread count
        // and would make the scaling look worse than it is.
        const double encScale = g.ours1.encInside / g.oursN.encInside, decScale = g.ours1.inside / g.oursN.inside;
        std::printf("  R %-3s encode %s x the faster peer (goal 3: %s); full decode %s x (goal 3: %s);\n"
                    "        1/8 view %s x grk -r 3 (goal 2: %s);\n"
                    "        ecw alone, 1 thread over %u: encode %s, decode %s (goal %.2f: %s, %s); 1/8 view %s\n",
                    fmtRatio(g.ratio).c_str(), num("%.2f", enc).c_str(), num("%.2f", enc / 3).c_str(),
                    num("%.2f", dec).c_str(), num("%.2f", dec / 3).c_str(), num("%.2f", view).c_str(),
                    num("%.2f", view / 2).c_str(), scaleAt, num("%.2f", encScale).c_str(),
                    num("%.2f", decScale).c_str(), scaleGoal, num("%.2f", encScale / scaleGoal).c_str(),
                    num("%.2f", decScale / scaleGoal).c_str(),
                    num("%.2f", g.ours1.viewInside / g.oursN.viewInside).c_str());
    }
    memoryTable(width, {1000u, 16000u}, all);
    for (const std::string &w : opt_.wide) wideTable(w, all);
    // Repeats the memory test at a width of 65536 only when wide images are being looked at; its
    // taller case already has 262 Mpixel.
    if (!opt_.wide.empty()) memoryTable(65536, {1000u, 4000u}, all);
    std::printf("\nchild log: %s\n", path("child.log").c_str());
    return 0;
}

// Peak memory against height at one width, at 1 and all threads: images
// generated line by line from the photograph, codec in process.
void ThreadTable::memoryTable(uint32_t width, const std::vector<uint32_t> &heights, unsigned all) {
    std::printf("\nmemory against height and threads (R 20, images of width %u mirrored from the photograph,\n"
                "generated line by line; MB: peak resident set of the run; s: codec time alone)\n", width);
    std::printf("%7s %7s %7s %8s %8s %8s %8s\n", "width", "height", "threads", "enc s", "dec s", "enc MB", "dec MB");
    for (uint32_t h : heights) {
        // One thread and all of them at each height, so growth with height and growth with threads
        // can be told apart.
        for (unsigned n : {1u, all}) {
            const std::string source = "gen:" + std::to_string(width) + "x" + std::to_string(h) + ":" + opt_.image;
            const std::string file = path("t-flat.ecw");
            const std::string count = std::to_string(n);
            ::setenv("ECW_THREADS", count.c_str(), 1);
            ChildRun e = child({self_, "encode", source, file, "20"});
            // As in the suite's table, a default ChildRun has to count as failed for the cells
            // below to read "fail".
            ChildRun d;
            if (e.ok) d = child({self_, "decode", file, "-"});
            ::unsetenv("ECW_THREADS");
            auto ekv = parseKeyValues(e.output), dkv = parseKeyValues(d.output);
            const double encS = e.ok ? std::atof(ekv["seconds"].c_str()) - std::atof(ekv["source_seconds"].c_str()) : NAN;
            // Nothing to subtract here: without a reference and without output, the measured time
            // is the decoder's own.
            const double decS = d.ok ? std::atof(dkv["seconds"].c_str()) : NAN;
            std::printf("%7u %7u %7u %8s %8s %8s %8s\n", width, h, n, num("%.3f", encS).c_str(),
                        num("%.3f", decS).c_str(), e.ok ? num("%.1f", mb(std::atol(ekv["peak_kb"].c_str()))).c_str() : "fail",
                        d.ok ? num("%.1f", mb(std::atol(dkv["peak_kb"].c_str()))).c_str() : "fail");
            std::fflush(stdout);
            std::remove(file.c_str());
        }
    }
}

// One wide mosaic at ratio 20 on all threads: ours (whole processes, PPM in
// and out: encode, full decode, 1/8 and 1/32 views; then the full decode
// alone, in process, on one thread and on all) against Grok on a file tiled
// 1024 x 1024 (-r 3 and -r 5 for the views), with the goals' ratios.
void ThreadTable::wideTable(const std::string &image, unsigned all) {
    std::string error;
    auto src = openSource(image, error);
    if (!src) {
        std::printf("\nwide mosaic %s: %s\n", image.c_str(), error.c_str());
        return;
    }
    const uint32_t width = src->info().width, height = src->info().height;
    src.reset();
    const std::string count = std::to_string(all);
    // The decoded image has one name for every view and both codecs. Each run overwrites it, as
    // only the time and memory of writing it matter.
    const std::string file = path("w-ecw.ecw"), out = path("w-out.ppm"), j2k = path("w-grk.j2k");
    std::printf("\nwide mosaic %s, %u x %u = %.1f Mpixel, R 20, all %u threads (s: wall time of the whole run,\n"
                "PPM in and out; MB: its peak resident set; grk: a file tiled 1024 x 1024, views -r 3 and -r 5)\n",
                image.c_str(), width, height, double(width) * height / 1e6, all);
    std::printf("%-5s %8s %8s %8s %8s %8s %8s %8s %8s\n", "codec", "enc s", "dec s", "1/8 s", "1/32 s", "enc MB", "dec MB",
                "1/8 MB", "1/32 MB");
    // Phases that are not reached keep a default ChildRun, which must count as not ok so that they
    // print "fail" and give NaN in the goals.
    struct Row {
        ChildRun enc, dec, view8, view32;
    };
    const auto print = [](const char *codec, const Row &r) {
        const auto s = [](const ChildRun &c) { return c.ok ? num("%.3f", c.wallSeconds) : std::string("fail"); };
        const auto m = [](const ChildRun &c) { return c.ok ? num("%.1f", mb(c.maxRssKb)) : std::string("fail"); };
        std::printf("%-5s %8s %8s %8s %8s %8s %8s %8s %8s\n", codec, s(r.enc).c_str(), s(r.dec).c_str(),
                    s(r.view8).c_str(), s(r.view32).c_str(), m(r.enc).c_str(), m(r.dec).c_str(), m(r.view8).c_str(),
                    m(r.view32).c_str());
        std::fflush(stdout);
    };
    Row ours, grk;
    ::setenv("ECW_THREADS", count.c_str(), 1);
    ours.enc = timed({self_, "encode", image, file, "20"});
    if (ours.enc.ok) {
        ours.dec = timed({self_, "decode", file, out});
        ours.view8 = timed({self_, "decode", file, out, "--scale", "8"});
        ours.view32 = timed({self_, "decode", file, out, "--scale", "32"});
    }
    print("ecw", ours);
    // The decode alone, on all threads and on one: the codec's own scaling.
    double inAll = NAN, inOne = NAN;
    if (ours.enc.ok) {
        // Runs while ECW_THREADS still holds the full count from above; the variable is changed to
        // 1 only for the child after it and then removed. Moving either call would change what it
        // measures.
        ChildRun a = child({self_, "decode", file, "-"});
        ::setenv("ECW_THREADS", "1", 1);
        ChildRun one = child({self_, "decode", file, "-"});
        if (a.ok) inAll = std::atof(parseKeyValues(a.output)["seconds"].c_str());
        if (one.ok) inOne = std::atof(parseKeyValues(one.output)["seconds"].c_str());
    }
    ::unsetenv("ECW_THREADS");
    std::remove(file.c_str());
    if (opt_.peers) {
        // Grok, by its place in kPeers. OpenJPEG is not part of this table.
        const Peer &p = kPeers[1];
        std::remove(j2k.c_str());
        grk.enc = timed({p.compress, "-i", image, "-o", j2k, "-I", "-r", "20", "-t", "1024,1024", p.threadFlag, count});
        if (grk.enc.ok && fileSize(j2k) > 0) {
            grk.dec = timed({p.decompress, "-i", j2k, "-o", out, p.threadFlag, count});
            grk.view8 = timed({p.decompress, "-i", j2k, "-o", out, "-r", "3", p.threadFlag, count});
            // Five dropped levels divide each side by 2 to the power 5, which is 32, to match our
            // --scale 32.
            grk.view32 = timed({p.decompress, "-i", j2k, "-o", out, "-r", "5", p.threadFlag, count});
        }
        print("grk", grk);
        std::remove(j2k.c_str());
    }
    std::remove(out.c_str());
    // The peer's time over ours, or NaN unless both runs worked. With --no-peers Grok's row stays
    // at its defaults, so these goals come out as dashes.
    const auto over = [](const ChildRun &peer, const ChildRun &ecw) {
        return peer.ok && ecw.ok ? peer.wallSeconds / ecw.wallSeconds : double(NAN);
    };
    // Each goal is the ratio divided by its target: an encode 12.5 times as fast against a goal of
    // 5 shows 2.50, and anything above 1 is met.
    std::printf("goals (above 1: met): encode %s x grk (goal 5: %s); full decode %s x (goal 3: %s); 1/8 view %s x;\n"
                "  1/32 view %s x (goal 2: %s); ecw's decode alone %.3f s on all threads, %.3f s on one: %s x\n"
                "  (goal 3: %s); ecw's decode peak %s MB\n",
                num("%.2f", over(grk.enc, ours.enc)).c_str(), num("%.2f", over(grk.enc, ours.enc) / 5).c_str(),
                num("%.2f", over(grk.dec, ours.dec)).c_str(), num("%.2f", over(grk.dec, ours.dec) / 3).c_str(),
                num("%.2f", over(grk.view8, ours.view8)).c_str(), num("%.2f", over(grk.view32, ours.view32)).c_str(),
                num("%.2f", over(grk.view32, ours.view32) / 2).c_str(), inAll, inOne, num("%.2f", inOne / inAll).c_str(),
                num("%.2f", inOne / inAll / 3).c_str(), ours.dec.ok ? num("%.1f", mb(ours.dec.maxRssKb)).c_str() : "fail");
}

int cmdThreads(const std::vector<std::string> &args) {
    ThreadOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Takes the next argument and moves i past it, or gives an empty string at the end of the
        // list. The options must therefore cope with empty text: the list parser refuses it,
        // --wide checks for it, and an empty --work is caught after the loop.
        auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
        if (a == "--work") {
            o.work = value();
        } else if (a == "--ratios") {
            if (!parseList(value(), 1, o.ratios)) return fail("bad --ratios");
        } else if (a == "--threads") {
            std::vector<double> t;
            if (!parseList(value(), 1, t)) return fail("bad --threads");
            o.threads.clear();
            // The list is parsed as decimal numbers and cut to whole ones, 2.5 becoming 2. The
            // minimum of 1 set above ensures that 0 threads can't result.
            for (double v : t) o.threads.push_back(unsigned(v));
        } else if (a == "--no-peers") {
            o.peers = false;
        } else if (a == "--wide") {
            o.wide.push_back(value());
            if (o.wide.back().empty()) return fail("--wide needs an image");
        } else if (o.image.empty() && a[0] != '-') {
            // Only one image is taken. A second plain word falls through to the error below.
            o.image = a;
        } else {
            return fail("unknown threads argument " + a);
        }
    }
    if (o.work.empty() || o.image.empty()) return fail("usage: threads [options] IMAGE.ppm");
    return ThreadTable(std::move(o)).run();
}

int cmdSuite(const std::vector<std::string> &args) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
        if (a == "--work") {
            o.work = value();
        } else if (a == "--ratios") {
            const std::string list = value();
            if (!parseList(list, 1, o.ratios)) return fail("bad --ratios " + list);
        } else if (a == "--no-peers") {
            o.peers = false;
        } else if (a == "--no-big") {
            o.big = false;
        } else if (a == "--huge") {
            o.huge = true;
        } else if (a == "--huge-ratio") {
            // A missing value arrives as empty text, which parseDouble refuses, so no separate
            // check is needed.
            if (!parseDouble(value(), o.hugeRatio) || o.hugeRatio < 1) return fail("bad --huge-ratio");
        } else if (a == "--flat") {
            o.flatSource = value();
        } else if (a.find('=') != std::string::npos && a[0] != '-') {
            // Split at the first equals sign, so the path may contain more of them: "a=b=c" is the
            // image "b=c" shown as "a".
            o.images.emplace_back(a.substr(0, a.find('=')), a.substr(a.find('=') + 1));
        } else {
            return fail("unknown suite argument " + a);
        }
    }
    // Images are not required, since the suite may be run with --flat alone for the memory table.
    if (o.work.empty()) return fail("--work needs a folder");
    return Suite(std::move(o)).run();
}

} // namespace
} // namespace bench

// Picks the command by the first argument and returns its status. A missing or unknown mode gives
// 2, while a command that fails gives 1, so the two can be told apart.
int main(int argc, char **argv) {
    using namespace bench;
    if (argc < 2) {
        std::fprintf(stderr, "usage: codec_bench prepare|mosaic|encode|decode|psnr|suite|threads|noop ...\n");
        return 2;
    }
    std::string mode = argv[1];
    // argc is at least 2 here, so the range is valid and simply empty when the mode stands alone.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (mode == "prepare") return cmdPrepare(args);
    if (mode == "mosaic") return cmdMosaic(args);
    if (mode == "threads") return cmdThreads(args);
    if (mode == "encode") return cmdEncode(args);
    if (mode == "decode") return cmdDecode(args);
    if (mode == "psnr") return cmdPsnr(args);
    if (mode == "suite") return cmdSuite(args);
    // Does nothing but report its own peak memory. The suite runs it as a child to learn the
    // baseline it prints in its headings.
    if (mode == "noop") {
        std::printf("peak_kb=%ld\n", peakRssKb());
        return 0;
    }
    std::fprintf(stderr, "codec_bench: unknown mode %s\n", mode.c_str());
    return 2;
}
