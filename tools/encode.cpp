// ecw encode: an image file (or standard input) to ECW through the plug-in's
// fltSave. The plug-in saves to a temporary file of ours, which the output
// rules of output.h then put in place.
#include "commands.h"

#include "host_kernel.h"
#include "imageio.h"
#include "output.h"
#include "platform.h"
#include "progress.h"

#include <cstring>
#include <filesystem>

namespace ecwtool {
namespace {

// The image to save, handed to the kernel as a generated bitmap: each row
// the plug-in fetches is converted to blue, green, red on demand, which also
// lets the host count the fetches for its progress bar. An interruption
// makes the next fetch fail, so the plug-in takes its failure path.
struct EncodeSource {
    const imageio::Image *image;
    std::uint32_t bytesPerLine;
    std::uint64_t fetched;
    Progress *progress;
    std::ostream *err;
};

std::int32_t FLT_API encodeRow(void *context, std::int32_t row, std::uint8_t *dest) noexcept {
    auto *source = static_cast<EncodeSource *>(context);
    const imageio::Image &image = *source->image;
    holdForTest(source->fetched + 1, *source->err);
    if (platform::interruption() || row < 0 || std::uint32_t(row) >= image.height)
        return 0;
    const std::uint8_t *pixel = image.pixels.data() + std::size_t(row) * image.rowBytes();
    std::uint8_t *out = dest;
    for (std::uint32_t x = 0; x < image.width; ++x, out += 3) {
        if (image.channels == 1) {
            out[0] = out[1] = out[2] = pixel[x];
        } else {
            out[0] = pixel[3 * x + 2];
            out[1] = pixel[3 * x + 1];
            out[2] = pixel[3 * x];
        }
    }
    std::memset(out, 0, source->bytesPerLine - std::size_t(image.width) * 3);
    source->progress->update(++source->fetched);
    return 1;
}

bool readInput(const std::string &input, imageio::Image &image, std::string &error) {
    const std::unique_ptr<imageio::RowReader> reader =
        input == "-" ? imageio::openReader(platform::standardInput(), error) : imageio::openReader(input, error);
    return reader && imageio::readAll(*reader, image, error);
}

} // namespace

int runEncode(const Context &context) {
    const Arguments &args = context.args;
    std::ostream &err = context.err;
    const std::string &input = args.positional[0];
    const std::string &output = args.positional[1];
    const std::string inputName = input == "-" ? "standard input" : inQuotes(input);
    const std::string outputName = output == "-" ? "standard output" : inQuotes(output);
    std::int32_t ratio = 20;
    if (const std::string *text = args.value("--ratio"); text && !parseRatio(*text, ratio))
        return usageError(context.command,
                          "--ratio needs a whole number from 1 (lossless) to 100, not " + inQuotes(*text), err);
    if (args.flag("--lossless")) {
        if (args.value("--ratio") && ratio != 1)
            return usageError(context.command, "--lossless is --ratio 1; give one of them", err);
        ratio = 1;
    }

    const auto start = std::chrono::steady_clock::now();
    std::string error;
    if (input != "-" && !checkInputFile(input, false, error))
        return failure(err, "cannot read " + inputName + ": " + error);
    Output placed;
    if (!placed.plan(output, {input}, args.flag("--no-clobber"), error))
        return failure(err, "cannot write " + outputName + ": " + error);
    Plugin plugin;
    if (!openPlugin(plugin, args, err))
        return 1;

    imageio::Image image;
    if (!readInput(input, image, error)) {
        if (const int signal = platform::interruption())
            return interrupted(err, signal);
        return failure(err, "cannot read " + inputName + ": " + error);
    }
    const double readSeconds = secondsSince(start);

    std::string stage;
    WideString name;
    if (!placed.stageFile(stage, error))
        return failure(err, "cannot write " + outputName + ": " + error);
    if (!wideName(stage, name, err))
        return 1;

    Progress progress(err, context.progress(), "encode", image.height);
    EncodeSource source{&image, 0, 0, &progress, &err};
    FltBitmap bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    HostBitmapGenerated(&bitmap, image.width, image.height, 24, encodeRow, &source);
    bitmap.Orientation = 1; // top row first
    bitmap.ColorOrder = 1;  // blue, green, red
    source.bytesPerLine = bitmap.BytesPerLine;
    if (bitmap.BytesPerLine < std::uint64_t(image.width) * 3)
        return failure(err, "the host kernel made no bitmap for a " + std::to_string(image.width) + " x " +
                                std::to_string(image.height) + " image");

    FltSaveParams params;
    std::memset(&params, 0, sizeof params);
    params.FileName = name.c_str();
    params.Bitmap = &bitmap;
    params.BitsPerPixel = 24;
    params.QualityFactor = ratio;
    const LeakCheck leaks;
    const auto saveStart = std::chrono::steady_clock::now();
    const FltResult result = plugin.fltSave(&params);
    const double saveSeconds = secondsSince(saveStart);
    progress.finish();
    if (!leaks.passed(err, "fltSave"))
        return 1;
    if (const int signal = platform::interruption())
        return interrupted(err, signal);
    if (result != FLT_SUCCESS)
        return failure(err, "cannot write " + outputName + ": " + pluginFailure(plugin, result));

    std::error_code code;
    const std::uintmax_t bytes = std::filesystem::file_size(
        std::filesystem::path(std::u8string(reinterpret_cast<const char8_t *>(stage.data()), stage.size())), code);
    if (code || bytes == 0)
        return failure(err, "the plug-in reported success but left nothing in " + inQuotes(stage));
    const auto placeStart = std::chrono::steady_clock::now();
    if (!placed.commit(error))
        return failure(err, "cannot write " + outputName + ": " + error);
    const double placeSeconds = secondsSince(placeStart);

    const double achieved = double(image.width) * image.height * 3 / double(bytes);
    std::ostream &summary = placed.toStandardOutput() ? err : context.out;
    if (!context.quiet())
        summary << (output == "-" ? "-" : output) << ": " << image.width << " x " << image.height << " from "
                << input << ", " << bytes << " bytes, ratio " << fixed(achieved, 2) << ":1 (asked " << ratio
                << ":1), saved in " << fixed(saveSeconds, 3) << " s\n";
    if (context.verbose())
        err << "time: read " << fixed(readSeconds, 3) << " s, plug-in " << fixed(saveSeconds, 3) << " s, write "
            << fixed(placeSeconds, 3) << " s, total " << fixed(secondsSince(start), 3) << " s\n";
    return 0;
}

} // namespace ecwtool
