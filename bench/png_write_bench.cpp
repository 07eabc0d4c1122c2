// How fast PNG can be written, and whether it keeps pace with the decoder:
// a 20-Mpixel RGB mosaic of photographs (at their own resolution, so the
// data compresses as camera pictures do) is encoded to PNG by each
// candidate, libpng at several zlib levels, filters and strategies and
// libspng, row by row into memory, best of three runs each; then by the
// image library's own writer into a file at several thread counts. In the same run our codec encodes
// the mosaic (ratio 20) and decodes it whole, and each PNG time is printed
// over that decode time.
//
//   png_write_bench WORK_DIR PHOTO.jpg...   (bench/run.sh png)
#include "imageio.h"

#include "ecw_codec.h"

#include <png.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never runs backwards, so a change of the system time cannot distort a
// measurement.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// 5472 x 3648: a 20-Mpixel camera's frame.
constexpr std::uint32_t kWidth = 5472, kHeight = 3648;
// The repeat count used by best(), which keeps the fastest run because other load on the machine
// can only slow a run down.
constexpr int kRuns = 3;

// Tiles the photographs left to right, top to bottom, each at its own size,
// cut at the mosaic's edges.
bool makeMosaic(const std::vector<std::string> &photos, imageio::Image &mosaic) {
    mosaic.width = kWidth;
    mosaic.height = kHeight;
    mosaic.channels = 3;
    // 5472 x 3648 x 3 is 59,885,568 bytes. The zero fill matters: where a photograph is shorter
    // than its neighbours in the same row of tiles, the gap below it stays black.
    mosaic.pixels.assign(std::size_t(kWidth) * kHeight * 3, 0);
    std::size_t next = 0;
    std::uint32_t tileHeight = 0;
    for (std::uint32_t y0 = 0; y0 < kHeight; y0 += tileHeight) {
        tileHeight = 0;
        for (std::uint32_t x0 = 0; x0 < kWidth;) {
            imageio::Image photo;
            std::string error;
            // The photographs are taken in turn and start over when the list runs out, each being
            // read from disk again. The list must not be empty, or the modulo divides by zero;
            // main() makes sure of that with its argument check.
            const std::string &name = photos[next++ % photos.size()];
            if (!imageio::readImage(name, photo, error)) {
                std::fprintf(stderr, "cannot read %s: %s\n", name.c_str(), error.c_str());
                return false;
            }
            // Grey photographs are widened to three equal samples. The pixels and the channel
            // count change together, because the copy below moves three bytes per pixel.
            if (photo.channels == 1) {
                std::vector<std::uint8_t> rgb(photo.pixels.size() * 3);
                for (std::size_t i = 0; i < photo.pixels.size(); ++i)
                    rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = photo.pixels[i];
                photo.pixels = std::move(rgb);
                photo.channels = 3;
            }
            // Only the part that still fits is copied. Of two photographs 4000 pixels wide, the
            // first takes columns 0 to 3999 and the second is cut to the remaining 1472. This also
            // keeps the memcpy inside the mosaic's row.
            const std::uint32_t w = std::min(photo.width, kWidth - x0), h = std::min(photo.height, kHeight - y0);
            for (std::uint32_t y = 0; y < h; ++y)
                std::memcpy(&mosaic.pixels[(std::size_t(y0 + y) * kWidth + x0) * 3], &photo.pixels[y * photo.rowBytes()],
                            std::size_t(w) * 3);
            x0 += w;
            tileHeight = std::max(tileHeight, h);
        }
    }
    return true;
}

// ---- libpng ----

extern "C" void appendBytes(png_structp png, png_bytep data, size_t size) {
    // The I/O pointer is the vector that writeLibpng() registered. libpng hands over its output in
    // pieces and in order, so appending them yields the complete file.
    auto *out = static_cast<std::vector<std::uint8_t> *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}
// Memory needs no flushing, but the function must exist: given a null flush function, libpng falls
// back to its own, which treats the I/O pointer as a FILE.
extern "C" void noFlush(png_structp) {}

// Encodes the image as 8-bit RGB and appends the file to out, which the caller must have emptied.
// The filters argument is a mask of PNG_FILTER_ bits from which libpng may choose for each row,
// while level and strategy go to zlib.
bool writeLibpng(const imageio::Image &image, int level, int filters, int strategy, std::vector<std::uint8_t> &out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point with a non-zero value. The two
    // pointers are not changed after setjmp(), so they are still valid to destroy here, and no
    // object with a destructor is created further down, as the jump would skip it.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, appendBytes, noFlush);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Level, strategy and filters have to be set before the first row, because the compressed
    // stream takes its settings when it begins.
    png_set_compression_level(png, level);
    png_set_compression_strategy(png, strategy);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
    png_write_info(png, info);
    // Without interlacing one pass from top to bottom is enough, and each row goes straight from
    // the image without a copy.
    for (std::uint32_t y = 0; y < image.height; ++y)
        png_write_row(png, &image.pixels[y * image.rowBytes()]);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// ---- libspng ----

extern "C" int appendSpng(spng_ctx *, void *user, void *data, size_t size) {
    // The user pointer is the vector given to spng_set_png_stream(). Returning 0 tells libspng
    // that all the bytes were taken.
    auto *out = static_cast<std::vector<std::uint8_t> *>(user);
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    out->insert(out->end(), bytes, bytes + size);
    return 0;
}

// level < 0: libspng's defaults.
bool writeSpng(const imageio::Image &image, int level, int filterChoice, int strategy, std::vector<std::uint8_t> &out) {
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    if (!ctx)
        return false;
    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    bool ok = spng_set_png_stream(ctx, appendSpng, &out) == 0 && spng_set_ihdr(ctx, &ihdr) == 0;
    // A negative level skips all three options, so filterChoice and strategy are ignored as well.
    // Otherwise the first option refused stops the chain and the encode fails, so no time is
    // printed for settings that did not apply.
    if (ok && level >= 0)
        ok = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level) == 0 &&
             spng_set_option(ctx, SPNG_FILTER_CHOICE, filterChoice) == 0 &&
             spng_set_option(ctx, SPNG_IMG_COMPRESSION_STRATEGY, strategy) == 0;
    // With the progressive flag this call only starts the encoding, hence the null image and zero
    // length; the rows follow one by one. The finalize flag has libspng complete the file after
    // the last row, so no closing call is needed.
    ok = ok && spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) == 0;
    for (std::uint32_t y = 0; ok && y < image.height; ++y) {
        const int status = spng_encode_row(ctx, &image.pixels[y * image.rowBytes()], image.rowBytes());
        // The last row is answered with SPNG_EOI and not with 0. The same status on an earlier row
        // means that the row count disagrees with the header, and it counts as a failure.
        ok = status == 0 || (status == SPNG_EOI && y + 1 == image.height);
    }
    // Reached after success and failure alike, as errors above only clear ok and do not return.
    spng_ctx_free(ctx);
    return ok;
}

// ---- our decoder, the pace to keep ----

struct CodecInput {
    const imageio::Image *image;
};

// The codec calls this for each line it wants. It finds the image through ClientData and splits
// the interleaved RGB bytes into three separate float bands, keeping the 0 to 255 scale. It reads
// from memory and has no failure to report, so it returns 1 every time.
std::uint8_t readLine(NCSEcwCompressClient *client, std::uint32_t line, float **bands) {
    const auto *image = static_cast<CodecInput *>(client->ClientData)->image;
    const std::uint8_t *p = &image->pixels[std::size_t(line) * image->rowBytes()];
    for (std::uint32_t x = 0; x < image->width; ++x, p += 3) {
        bands[0][x] = p[0];
        bands[1][x] = p[1];
        bands[2][x] = p[2];
    }
    return 1;
}

bool encodeEcw(const imageio::Image &image, const std::string &file) {
    std::remove(file.c_str()); // the codec creates its output exclusively
    // The client keeps only a pointer to this local, which is enough because the compression runs
    // and ends within this function.
    CodecInput input{&image};
    NCSEcwCompressClient *client = NCSEcwCompressAllocClient();
    // The name must be shorter than the field: the copy below takes size() + 1 bytes to include
    // the terminating zero.
    if (!client || file.size() >= sizeof client->OutputFileName)
        return false;
    std::memcpy(client->OutputFileName, file.c_str(), file.size() + 1);
    client->TargetCompression = 20;
    client->CompressFormat = NCS_FORMAT_RGB;
    client->Width = image.width;
    client->Height = image.height;
    client->InputBands = 3;
    client->ReadCallback = readLine;
    client->ClientData = &input;
    const bool ok = NCSEcwCompressOpen(client, 0) == NCS_SUCCESS && NCSEcwCompress(client) == NCS_SUCCESS &&
                    NCSEcwCompressClose(client) == NCS_SUCCESS;
    NCSEcwCompressFreeClient(client);
    return ok;
}

// Opens the file, asks for all of it at full size, reads each line and closes it again. The pixels
// are thrown away, since only the time matters, and opening and closing are part of that time.
bool decodeEcw(const std::string &file) {
    NCSFileView *view = nullptr;
    if (NCScbmOpenFileView(file.c_str(), &view, nullptr) != NCS_SUCCESS)
        return false;
    NCSFileViewFileInfo *info = nullptr;
    bool ok = NCScbmGetViewFileInfo(view, &info) == NCS_SUCCESS && info;
    const std::uint32_t bands[3] = {0, 1, 2};
    // The corners are inclusive, so a width of 5472 ends at column 5471. The output size equals
    // the region's size, so nothing is scaled and every pixel is decoded.
    ok = ok && NCScbmSetFileView(view, 3, bands, 0, 0, info->Width - 1, info->Height - 1, info->Width,
                                 info->Height) == NCS_SUCCESS;
    // One line's buffer, overwritten by each read. If the file information could not be had, info
    // may be null, so the size is then taken as 0 without looking at it.
    std::vector<std::uint8_t> bgr(ok ? std::size_t(info->Width) * 3 : 0);
    for (std::uint32_t y = 0; ok && y < info->Height; ++y)
        ok = NCScbmReadViewLineBGR(view, bgr.data()) == NCS_SUCCESS;
    // The close stands first so that it runs even when ok is already false; a failing close also
    // makes the decode count as failed.
    return NCScbmCloseFileViewEx(view, 1) == NCS_SUCCESS && ok;
}

// Returns the fastest of kRuns runs in seconds, or -1 as soon as one fails. Callers must test for
// a negative value before they use it as a time.
double best(const std::function<bool()> &run) {
    double fastest = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        if (!run())
            return -1;
        fastest = std::min(fastest, secondsSince(start));
    }
    return fastest;
}

} // namespace

// Builds the mosaic, encodes it once untimed and times its decoding, which is the yardstick for
// all later rows. Up to there a failure ends the program; a PNG writer that fails only loses its
// row in the table.
int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: png_write_bench WORK_DIR PHOTO.jpg...\n");
        return 2;
    }
    const std::string work = argv[1];
    imageio::Image mosaic;
    if (!makeMosaic(std::vector<std::string>(argv + 2, argv + argc), mosaic))
        return 1;
    const double raw = double(mosaic.pixels.size());
    std::printf("image: %u x %u RGB (%.1f Mpixel, %.1f MB raw), mosaic of %d photographs\n", mosaic.width,
                mosaic.height, double(mosaic.width) * mosaic.height / 1e6, raw / 1e6, argc - 2);

    const std::string ecw = work + "/png_bench.ecw";
    if (!encodeEcw(mosaic, ecw)) {
        std::fprintf(stderr, "cannot encode %s: %s\n", ecw.c_str(), ecwCodecLastFailure());
        return 1;
    }
    // The decode time becomes the divisor of the last column, so it must be known before a PNG
    // writer is measured.
    const double decode = best([&] { return decodeEcw(ecw); });
    if (decode < 0) {
        std::fprintf(stderr, "cannot decode %s\n", ecw.c_str());
        return 1;
    }
    // Read here only to be printed beside the time, so that results from different settings can be
    // told apart.
    const char *threads = std::getenv("ECW_THREADS");
    std::printf("our full decode (ratio 20, ECW_THREADS=%s): %.3f s\n\n", threads ? threads : "unset (all)", decode);

    // Wrapping each call in a std::function gives both libraries one signature, so a single loop
    // can time and print them all.
    struct Candidate {
        const char *name;
        std::function<bool(std::vector<std::uint8_t> &)> write;
    };
    const imageio::Image &image = mosaic;
    // The lambdas hold the image by reference, so the mosaic must outlive this table. For the
    // libspng defaults entry the level of -1 makes the two zeros after it meaningless.
    const Candidate candidates[] = {
        {"libpng level 6, all filters (its defaults)",
         [&](auto &out) { return writeLibpng(image, 6, PNG_ALL_FILTERS, Z_DEFAULT_STRATEGY, out); }},
        {"libpng level 1, none", [&](auto &out) { return writeLibpng(image, 1, PNG_FILTER_NONE, Z_DEFAULT_STRATEGY, out); }},
        {"libpng level 1, sub", [&](auto &out) { return writeLibpng(image, 1, PNG_FILTER_SUB, Z_DEFAULT_STRATEGY, out); }},
        {"libpng level 1, up", [&](auto &out) { return writeLibpng(image, 1, PNG_FILTER_UP, Z_DEFAULT_STRATEGY, out); }},
        {"libpng level 1, paeth",
         [&](auto &out) { return writeLibpng(image, 1, PNG_FILTER_PAETH, Z_DEFAULT_STRATEGY, out); }},
        {"libpng level 1, sub, Z_RLE", [&](auto &out) { return writeLibpng(image, 1, PNG_FILTER_SUB, Z_RLE, out); }},
        {"libpng level 1, up, Z_RLE", [&](auto &out) { return writeLibpng(image, 1, PNG_FILTER_UP, Z_RLE, out); }},
        {"libpng level 1, up, Huffman only",
         [&](auto &out) { return writeLibpng(image, 1, PNG_FILTER_UP, Z_HUFFMAN_ONLY, out); }},
        {"libpng level 1, sub, Huffman only",
         [&](auto &out) { return writeLibpng(image, 1, PNG_FILTER_SUB, Z_HUFFMAN_ONLY, out); }},
        {"libpng level 2, sub", [&](auto &out) { return writeLibpng(image, 2, PNG_FILTER_SUB, Z_DEFAULT_STRATEGY, out); }},
        {"libpng level 2, up", [&](auto &out) { return writeLibpng(image, 2, PNG_FILTER_UP, Z_DEFAULT_STRATEGY, out); }},
        {"libpng level 3, up", [&](auto &out) { return writeLibpng(image, 3, PNG_FILTER_UP, Z_DEFAULT_STRATEGY, out); }},
        {"libspng, its defaults", [&](auto &out) { return writeSpng(image, -1, 0, 0, out); }},
        {"libspng level 1, up", [&](auto &out) { return writeSpng(image, 1, SPNG_FILTER_CHOICE_UP, Z_DEFAULT_STRATEGY, out); }},
        {"libspng level 1, sub", [&](auto &out) { return writeSpng(image, 1, SPNG_FILTER_CHOICE_SUB, Z_DEFAULT_STRATEGY, out); }},
        {"libspng level 1, up, Z_RLE",
         [&](auto &out) { return writeSpng(image, 1, SPNG_FILTER_CHOICE_UP, Z_RLE, out); }},
        {"libspng level 2, up", [&](auto &out) { return writeSpng(image, 2, SPNG_FILTER_CHOICE_UP, Z_DEFAULT_STRATEGY, out); }},
    };
    std::printf("%-48s %8s %9s %8s %12s\n", "PNG writer (into memory, row by row)", "seconds", "MB", "% raw",
                "over decode");
    // One buffer serves all candidates. Reserving 1.1 times the raw size, about 66 MB, keeps
    // reallocation out of the timings as long as the output stays below that.
    std::vector<std::uint8_t> out;
    out.reserve(std::size_t(raw * 1.1));
    for (const Candidate &c : candidates) {
        const double seconds = best([&] {
            // Keeps the capacity but drops the previous run's bytes; otherwise the size printed
            // below would add up over the runs.
            out.clear();
            return c.write(out);
        });
        if (seconds < 0) {
            std::printf("%-48s failed\n", c.name);
            continue;
        }
        // The size is that of the last run. A final column of 1.00 means that writing takes
        // exactly as long as decoding: 0.75 s against a decode of 0.50 s prints 1.50.
        std::printf("%-48s %8.3f %9.1f %8.1f %12.2f\n", c.name, seconds, double(out.size()) / 1e6,
                    100.0 * double(out.size()) / raw, seconds / decode);
    }

    // The library's own writer, at 1, 2, 4 and its default (all, at most 8)
    // compression threads, into a file as `ecw decode` uses it.
    const std::string file = work + "/png_bench.png";
    for (int count : {1, 2, 4, 0}) {
        // Lives outside the lambda so that the size found by the last run is still there for the
        // table.
        std::uint64_t size = 0;
        const double seconds = best([&] {
            imageio::WriteOptions options;
            options.format = imageio::Format::Png;
            options.width = image.width;
            options.height = image.height;
            options.channels = 3;
            options.threads = count;
            std::string error;
            std::unique_ptr<imageio::RowWriter> writer = imageio::openWriter(file, options, error);
            // A failed row destroys the writer, which ends the loop and leads into the error
            // branch below with the message still in error.
            for (std::uint32_t y = 0; writer && y < image.height; ++y)
                if (!writer->writeRow(&image.pixels[y * image.rowBytes()], error))
                    writer.reset();
            if (!writer || !writer->finish(error)) {
                std::fprintf(stderr, "%s: %s\n", file.c_str(), error.c_str());
                return false;
            }
            // The size can be taken only after finish(). Seeking to the end makes ftell() return
            // the length in bytes; this short lookup is inside the timed part.
            std::FILE *f = std::fopen(file.c_str(), "rb");
            if (!f)
                return false;
            std::fseek(f, 0, SEEK_END);
            size = std::uint64_t(std::ftell(f));
            std::fclose(f);
            return true;
        });
        char name[64];
        // The temporary string lives until the end of this full statement, so its c_str() is still
        // valid while snprintf() copies it.
        std::snprintf(name, sizeof name, "imageio's writer, %s, into a file",
                      count ? (std::to_string(count) + (count == 1 ? " thread" : " threads")).c_str()
                              : "default threads");
        // A failure has already been reported on the error stream by the lambda, so here its row
        // is just left out.
        if (seconds >= 0)
            std::printf("%-48s %8.3f %9.1f %8.1f %12.2f\n", name, seconds, double(size) / 1e6,
                        100.0 * double(size) / raw, seconds / decode);
    }
    std::remove(file.c_str());
    std::remove(ecw.c_str());
    return 0;
}
