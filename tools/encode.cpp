// ecw encode: an image file (or standard input) to ECW through the plug-in's
// fltSave. The plug-in is given a bitmap of the kernel's whose rows are read
// from the input as the compressor asks for them, so ecw holds a row, not
// the image, wherever the input's reader streams. The plug-in saves to a
// temporary file of ours, which the output rules of output.h then put in
// place.
#include "commands.h"

#include "geo.h"
#include "host_kernel.h"
#include "imageio.h"
#include "output.h"
#include "platform.h"
#include "progress.h"
#include "scratch.h"

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ecwtool {
namespace {

// The progress bar's units of one save: the rows read (the codec's first
// pass, about 55% of a save's time), its second pass (about 40%), and the
// copy of its file and ours into place.
constexpr std::uint64_t kRowUnits = 550, kSecondPassUnits = 400, kSaveUnits = 1000;

// The rows of the input for the kernel's generated bitmap. The compressor
// asks for them top to bottom, each once; the row asked for last is kept,
// so asking for it again costs nothing, and any other order is a fault of
// the plug-in (the input is read once). An interruption, a read error or
// such a fault makes the fetch fail, so the plug-in takes its failure path.
struct RowFeed {
    imageio::RowReader *reader;
    std::uint32_t bytesPerLine;
    std::vector<std::uint8_t> row; // the input row last read (grey or RGB)
    std::int64_t rowNumber;        // which row `row` holds, -1 before the first
    std::uint64_t fetched; // rows fetched in all saves of the command
    double readSeconds; // spent in the reader, inside the plug-in's time
    Progress *progress;
    std::uint64_t progressBase; // the bar's units before this save
    std::ostream *err;
    std::string readError; // the reader's reason
    std::string problem;   // a fetch out of order
};

std::int32_t FLT_API fetchRow(void *context, std::int32_t row, std::uint8_t *dest) noexcept {
    auto *feed = static_cast<RowFeed *>(context);
    const imageio::SourceInfo &info = feed->reader->info();
    holdForTest(feed->fetched + 1, *feed->err);
    if (platform::interruption() || row < 0 || std::uint32_t(row) >= info.height)
        return 0;
    if (row == feed->rowNumber + 1) {
        const auto readStart = std::chrono::steady_clock::now();
        const bool read = feed->reader->readRow(feed->row.data(), feed->readError);
        feed->readSeconds += secondsSince(readStart);
        if (!read)
            return 0;
        feed->rowNumber = row;
    } else if (row != feed->rowNumber) {
        feed->problem = "the plug-in asked for row " + std::to_string(row) + " after row " +
                        std::to_string(feed->rowNumber) + "; the input is read once, top to bottom";
        return 0;
    }
    const std::uint8_t *pixel = feed->row.data();
    std::uint8_t *out = dest;
    for (std::uint32_t x = 0; x < info.width; ++x, out += 3) {
        if (info.channels == 1) {
            out[0] = out[1] = out[2] = pixel[x];
        } else {
            out[0] = pixel[3 * x + 2];
            out[1] = pixel[3 * x + 1];
            out[2] = pixel[3 * x];
        }
    }
    std::memset(out, 0, feed->bytesPerLine - std::size_t(info.width) * 3);
    ++feed->fetched;
    feed->progress->update(feed->progressBase + (std::uint64_t(row) + 1) * kRowUnits / info.height);
    // The test hook's point after the input: the last row is handed over
    // whatever comes, so that what stops the save is the codec's own check
    // in the passes that follow.
    if (std::uint32_t(row) + 1 == info.height)
        holdForTest(std::uint64_t(info.height) + 1, *feed->err);
    return 1;
}

std::unique_ptr<imageio::RowReader> openInput(const std::string &input, std::string &error) {
    return input == "-" ? imageio::openReader(platform::standardInput(), error) : imageio::openReader(input, error);
}

std::uintmax_t fileBytes(const std::string &name) {
    std::error_code code;
    const std::uintmax_t bytes = std::filesystem::file_size(
        std::filesystem::path(std::u8string(reinterpret_cast<const char8_t *>(name.data()), name.size())), code);
    return code ? 0 : bytes;
}

// What standard error is told of the input's conversions: every JPEG
// stores YCbCr, so its conversion to RGB is the format's own decoding and
// not worth a note; alpha, sample depths, other colour spaces and a reader
// that holds the whole image are.
std::string inputNote(imageio::SourceInfo info) {
    if (info.format == imageio::Format::Jpeg)
        info.conversions &= ~unsigned(imageio::kColourToRgb);
    return imageio::conversionNote(info);
}

// One fltSave of the input into `stage` at `ratio`.
struct Pass {
    FltResult result = FLT_SUCCESS;
    std::string readError, problem;
    std::string systemReason; // the system's reason when the plug-in could not write its file
    double seconds = 0, readSeconds = 0;
};

bool savePass(Plugin &plugin, imageio::RowReader &reader, const std::string &stage, std::int32_t ratio,
              Progress &progress, bool showProgress, std::uint64_t progressBase, std::uint64_t fetchedBefore,
              Pass &pass, std::ostream &err) {
    WideString name;
    if (!wideName(stage, name, err))
        return false;
    const imageio::SourceInfo &source = reader.info();
    RowFeed feed{&reader, 0, std::vector<std::uint8_t>(reader.rowBytes()), -1, fetchedBefore, 0.0, &progress,
                 progressBase, &err, {}, {}};
    FltBitmap bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    HostBitmapGenerated(&bitmap, source.width, source.height, 24, fetchRow, &feed);
    bitmap.Orientation = 1; // top row first
    bitmap.ColorOrder = 1;  // blue, green, red
    feed.bytesPerLine = bitmap.BytesPerLine;
    if (bitmap.BytesPerLine < std::uint64_t(source.width) * 3) {
        failure(err, "the host kernel made no bitmap for a " + std::to_string(source.width) + " x " +
                         std::to_string(source.height) + " image");
        return false;
    }
    FltSaveParams params;
    std::memset(&params, 0, sizeof params);
    params.FileName = name.c_str();
    params.Bitmap = &bitmap;
    params.BitsPerPixel = 24;
    params.QualityFactor = ratio;
    const LeakCheck leaks;
    const auto saveStart = std::chrono::steady_clock::now();
    // The codec's second pass reads no rows: while the bar is shown, a
    // thread of ours asks the codec how far it is, ten times a second.
    std::mutex waiting;
    std::condition_variable wake;
    bool saved = false;
    std::thread ticker;
    if (showProgress && plugin.hasSecondPassProgress())
        ticker = std::thread([&] {
            std::unique_lock<std::mutex> hold(waiting);
            while (!wake.wait_for(hold, std::chrono::milliseconds(100), [&] { return saved; })) {
                std::uint64_t done = 0, total = 0;
                plugin.secondPassProgress(done, total);
                if (total > 0)
                    progress.update(progressBase + kRowUnits + done * kSecondPassUnits / total);
            }
        });
    pass.result = plugin.fltSave(&params);
    const int fileFailure = pass.result == FLT_COPY_FAILED ? 1 : 0;
    const std::string systemReason = fileFailure ? platform::lastFileFailure() : std::string();
    if (ticker.joinable()) {
        {
            std::lock_guard<std::mutex> hold(waiting);
            saved = true;
        }
        wake.notify_all();
        ticker.join();
    }
    pass.systemReason = systemReason;
    progress.update(progressBase + kRowUnits + kSecondPassUnits);
    pass.seconds = secondsSince(saveStart);
    pass.readSeconds = feed.readSeconds;
    pass.readError = feed.readError;
    pass.problem = feed.problem;
    return leaks.passed(err, "fltSave");
}

// Whether the codec wrote the lossless file for a lossy ratio, where that
// was the smaller: its header says lossless and keeps the ratio asked.
// False when the codec cannot say (another plug-in's).
bool writtenLossless(CodecLibrary &codec, bool codecOpen, const Plugin &plugin, const std::string &file) {
    std::string error;
    if (!codecOpen && !codec.open(plugin.folder(), error))
        return false;
    CodecView view(codec);
    return view.open(file, error) && view.info().Reversible == 1 && view.info().TargetCompression > 1.0f;
}

// Encodes `input` into `output` at `ratio`; the exit status, once any
// message is out.
int encodeFile(const Context &context, std::int32_t ratio, const std::string &input, const std::string &output) {
    const Arguments &args = context.args;
    std::ostream &err = context.err;
    const std::string inputName = input == "-" ? "standard input" : inQuotes(input);
    const std::string outputName = output == "-" ? "standard output" : inQuotes(output);

    const auto start = std::chrono::steady_clock::now();
    std::string error;
    if (input == "-" && platform::standardInputIsTerminal())
        return failure(err, "cannot read standard input: it is a terminal; pipe an image into ecw, or name a file");
    if (input != "-" && !checkInputFile(input, false, error))
        return failure(err, "cannot read " + inputName + ": " + error);
    // The file is for the plug-in to read back, which takes names as text.
    if (WideString wide; output != "-" && !wideName(output, wide, err))
        return 1;
    Scratch scratch;
    if (!scratch.open(error))
        return failure(err, error);
    Output placed;
    if (!placed.plan(output, {input}, args.flag("--no-clobber"), error))
        return failure(err, "cannot write " + outputName + ": " + error);
    Plugin plugin;
    if (!openPlugin(plugin, args, err))
        return 1;

    std::unique_ptr<imageio::RowReader> reader = openInput(input, error);
    if (!reader) {
        if (const int signal = platform::interruption())
            return interrupted(err, signal);
        return failure(err, "cannot read " + inputName + ": " + error);
    }
    const imageio::SourceInfo info = reader->info();
    if (const std::string note = inputNote(info); !note.empty() && !context.quiet())
        err << "ecw: note: " << inputName << ": " << note << "\n";
    Georeference geo;
    std::string geoFrom;
    if (!readImageGeoreference(input, info.format, geo, geoFrom, error))
        return failure(err, "cannot read the georeferencing of " + inputName + ": " + error);
    if (!geo.present && info.format == imageio::Format::Tiff && !geoTiffSupported() && hasGeoTiffTags(input) &&
        !context.quiet())
        err << "ecw: note: " << inputName
            << " has GeoTIFF tags, which this build does not read (its TIFF reader has no GeoTIFF); the file is "
               "written without georeferencing: put a world file and .prj beside the input to keep it\n";
    CodecLibrary codec; // writes the georeferencing into the plug-in's file
    if (geo.present && !codec.open(plugin.folder(), error))
        return failure(err, error);
    double readSeconds = secondsSince(start);

    Progress progress(err, context.progress(), "encode", kSaveUnits,
                      context.progress() ? platform::terminalColumns() : 0);
    std::string stage;
    if (!placed.stageFile(stage, error))
        return failure(err, "cannot write " + outputName + ": " + error);
    Pass pass;
    if (!savePass(plugin, *reader, stage, ratio, progress, context.progress(), 0, 0, pass, err))
        return 1;
    readSeconds += pass.readSeconds;
    const double pluginSeconds = pass.seconds - pass.readSeconds, saveSeconds = pass.seconds;
    if (const int signal = platform::interruption())
        return interrupted(err, signal);
    if (!pass.readError.empty())
        return failure(err, "cannot read " + inputName + ": " + pass.readError);
    if (!pass.problem.empty())
        return failure(err, "cannot write " + outputName + ": " + pass.problem);
    if (pass.result == FLT_COPY_FAILED && !pass.systemReason.empty())
        return failure(err, "cannot write " + outputName + ": " + pass.systemReason + " (FLT_COPY_FAILED)");
    if (pass.result == FLT_COMPRESS_FAILED) {
        if (const std::string why = platform::codecTemporaryProblem(stage); !why.empty())
            return failure(err, "cannot write " + outputName + ": " + why + " (FLT_COMPRESS_FAILED)");
    }
    if (pass.result != FLT_SUCCESS)
        return failure(err, "cannot write " + outputName + ": " + pluginFailure(plugin, pass.result));
    if (geo.present && !writeFileGeoreference(codec, stage, geo, error))
        return failure(err, "cannot write the georeferencing into " + outputName + ": " + error);
    const std::uintmax_t bytes = fileBytes(stage);
    if (bytes == 0)
        return failure(err, "the plug-in reported success but left nothing in " + inQuotes(stage));
    // The codec writes the lossless file at a lossy ratio where that is the smaller.
    const bool keptLossless = ratio > 1 && writtenLossless(codec, geo.present, plugin, stage);

    const auto placeStart = std::chrono::steady_clock::now();
    if (!placed.commit(error))
        return failure(err, "cannot write " + outputName + ": " + error);
    const double placeSeconds = secondsSince(placeStart);
    progress.update(kSaveUnits);
    progress.finish();

    const double achieved = double(info.width) * info.height * 3 / double(bytes);
    std::ostream &summary = placed.toStandardOutput() ? err : context.out;
    if (!context.quiet()) {
        summary << (output == "-" ? "-" : output) << ": " << info.width << " x " << info.height << " from " << input
                << ", " << bytes << " bytes, ratio " << fixed(achieved, 2) << ":1 (asked " << ratio << ":1)";
        if (keptLossless)
            summary << ", lossless: no larger than the lossy file";
        if (geo.present)
            summary << ", georeferenced from the " << geoFrom;
        summary << ", saved in " << fixed(saveSeconds, 3) << " s\n";
    }
    if (context.verbose())
        err << "time: read " << fixed(readSeconds, 3) << " s, plug-in " << fixed(pluginSeconds, 3) << " s, write "
            << fixed(placeSeconds, 3) << " s, total " << fixed(secondsSince(start), 3) << " s\n";
    return 0;
}

} // namespace

int runEncode(const Context &context) {
    const Arguments &args = context.args;
    std::ostream &err = context.err;
    std::int32_t ratio = 20;
    if (const std::string *text = args.value("--ratio"); text && !parseRatio(*text, ratio))
        return usageError(context.command,
                          "--ratio needs a whole number from 1 (lossless) to 100, not " + inQuotes(*text), err);
    if (args.flag("--lossless")) {
        if (args.value("--ratio") && ratio != 1)
            return usageError(context.command, "--lossless is --ratio 1; give one of them", err);
        ratio = 1;
    }
    std::uint32_t threads = 0;
    if (std::string problem; !applyThreadsOption(args, threads, problem))
        return usageError(context.command, problem, err);
    std::vector<Job> jobs;
    if (std::string problem; !planJobs(args, ".ecw", jobs, problem))
        return usageError(context.command, problem, err);
    return runJobs(context, jobs, "encoded",
                   [&](const Job &job) { return encodeFile(context, ratio, job.input, job.output); });
}

} // namespace ecwtool
