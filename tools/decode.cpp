// ecw decode: an ECW file to PNG, PPM, PGM or TIFF (on Windows also JPEG
// and BMP) through the plug-in's fltInfo and fltLoad. Each line the plug-in
// hands over goes straight to the image writer (the bitmap the plug-in is
// given has no storage of its own), so ecw holds a line, not the image,
// wherever the writer streams; the output is placed by the rules of
// output.h.
#include "codec.h"
#include "commands.h"

#include "geo.h"
#include "host_kernel.h"
#include "imageio.h"
#include "output.h"
#include "platform.h"
#include "progress.h"
#include "scratch.h"

#include <cstring>
#include <memory>
#include <vector>

namespace ecwtool {
namespace {

// Passes the plug-in's lines (blue, green, red) to the writer as red, green,
// blue, or as grey for PGM. An interruption or a failed write stops the load
// at the next line.
struct DecodeTarget {
    FltBitmap *bitmap;
    imageio::RowWriter *writer;
    std::uint32_t width, height, channels;
    std::vector<std::uint8_t> row;
    std::uint64_t delivered;
    double writeSeconds; // spent in the writer, inside the plug-in's time
    Progress *progress;
    std::ostream *err;
    std::string problem;    // set when the callback stops the load for a fault of the plug-in
    std::string writeError; // set when the writer failed
};

FltResult FLT_API storeLine(FltFileInfo *, FltBitmap *bitmap, std::uint8_t *line, std::uint32_t, std::int32_t row,
                            std::int32_t lines, void *userData) noexcept {
    auto *target = static_cast<DecodeTarget *>(userData);
    holdForTest(target->delivered + 1, *target->err);
    if (platform::interruption())
        return 0; // stops the load
    if (bitmap != target->bitmap || lines != 1 || row < 0 || std::uint32_t(row) >= target->height ||
        std::uint64_t(row) != target->delivered) {
        target->problem = "the plug-in delivered line " + std::to_string(row) + " out of order or outside the image";
        return 0;
    }
    std::uint8_t *dest = target->row.data();
    if (target->channels == 1) {
        // Luma as PGM files hold it: 0.299 R + 0.587 G + 0.114 B, rounded.
        for (std::uint32_t x = 0; x < target->width; ++x)
            dest[x] = std::uint8_t((299 * line[3 * x + 2] + 587 * line[3 * x + 1] + 114 * line[3 * x] + 500) / 1000);
    } else {
        for (std::uint32_t x = 0; x < target->width; ++x) {
            dest[3 * x] = line[3 * x + 2];
            dest[3 * x + 1] = line[3 * x + 1];
            dest[3 * x + 2] = line[3 * x];
        }
    }
    const auto writeStart = std::chrono::steady_clock::now();
    const bool written = target->writer->writeRow(dest, target->writeError);
    target->writeSeconds += secondsSince(writeStart);
    if (!written)
        return 0;
    target->progress->update(++target->delivered);
    return FLT_SUCCESS;
}

// The plug-in only asks the bitmap for its geometry when it loads.
std::int32_t FLT_API noRows(void *, std::int32_t, std::uint8_t *) noexcept { return 0; }

// The writer's reason after "cannot write NAME: ", which says it already.
std::string writeReason(const std::string &reason) {
    const std::string prefix = "write error: ";
    return reason.rfind(prefix, 0) == 0 ? reason.substr(prefix.size()) : reason;
}

imageio::Format libraryFormat(OutputFormat format) {
    switch (format) {
    case OutputFormat::Png:
        return imageio::Format::Png;
    case OutputFormat::Tiff:
        return imageio::Format::Tiff;
    case OutputFormat::Jpeg:
        return imageio::Format::Jpeg;
    case OutputFormat::Bmp:
        return imageio::Format::Bmp;
    case OutputFormat::Ppm:
    case OutputFormat::Pgm:
        return imageio::Format::Pnm;
    case OutputFormat::Unknown:
        break;
    }
    return imageio::Format::Unknown;
}

// The size asked for by --size or --scale, given the file's own.
void requestedSize(std::uint32_t fileWidth, std::uint32_t fileHeight, std::uint32_t width, std::uint32_t height,
                   bool exact, std::uint32_t divisor, std::uint32_t &wantWidth, std::uint32_t &wantHeight) {
    if (divisor > 1) {
        wantWidth = fileWidth / divisor + (fileWidth % divisor != 0);
        wantHeight = fileHeight / divisor + (fileHeight % divisor != 0);
        return;
    }
    wantWidth = width;
    wantHeight = height;
    if ((width == 0 && height == 0) || (exact && width != 0 && height != 0) || fileWidth == 0 || fileHeight == 0)
        return; // neither given, or the exact size (each side clamped by the plug-in)
    // A box: the side that bounds it more is kept, the other follows.
    if (width != 0 && height != 0) {
        if (std::uint64_t(width) * fileHeight <= std::uint64_t(height) * fileWidth)
            height = 0;
        else
            width = 0;
    }
    // One side given: the other follows the file's aspect ratio, rounded,
    // and neither exceeds the file's.
    if (width != 0) {
        wantWidth = width < fileWidth ? width : fileWidth;
        const std::uint64_t h = (std::uint64_t(fileHeight) * wantWidth * 2 + fileWidth) / (2 * std::uint64_t(fileWidth));
        wantHeight = std::uint32_t(h < 1 ? 1 : h);
    } else {
        wantHeight = height < fileHeight ? height : fileHeight;
        const std::uint64_t w = (std::uint64_t(fileWidth) * wantHeight * 2 + fileHeight) / (2 * std::uint64_t(fileHeight));
        wantWidth = std::uint32_t(w < 1 ? 1 : w);
    }
}

// The extension of an output written as `format` into a folder.
std::string extensionOf(OutputFormat format) {
    switch (format) {
    case OutputFormat::Ppm:
        return ".ppm";
    case OutputFormat::Pgm:
        return ".pgm";
    case OutputFormat::Tiff:
        return ".tif";
    case OutputFormat::Jpeg:
        return ".jpg";
    case OutputFormat::Bmp:
        return ".bmp";
    case OutputFormat::Png:
    case OutputFormat::Unknown:
        break;
    }
    return ".png";
}

// What one decode asks for, from the command line: checked before any file is
// touched, the same for every input.
struct DecodeRequest {
    std::uint32_t width = 0, height = 0, divisor = 1; // --size, --scale
    bool exact = false;                                // --size WxH!
    bool hasRegion = false;
    Region region;
    std::uint32_t threads = 0; // --threads, 0 when not given
    int jpegQuality = 90;      // --quality
    imageio::TiffCompression tiffCompression = imageio::TiffCompression::Default; // --compression
};

// The output size for a window of regionWidth x regionHeight: as
// requestedSize gives it, each side at most the window's (the plug-in's own
// rule for a whole file, where it clamps).
void regionOutputSize(const DecodeRequest &request, std::uint32_t regionWidth, std::uint32_t regionHeight,
                      std::uint32_t &outWidth, std::uint32_t &outHeight) {
    requestedSize(regionWidth, regionHeight, request.width, request.height, request.exact, request.divisor, outWidth,
                  outHeight);
    if (outWidth == 0 || outWidth > regionWidth)
        outWidth = regionWidth;
    if (outHeight == 0 || outHeight > regionHeight)
        outHeight = regionHeight;
}

// "10,20,300,400" as the region was given.
std::string regionText(const Region &r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height);
}

// Decodes `input` into `output` as `format`. The whole file goes through the
// plug-in (fltInfo, fltLoad); a region goes through the codec's own views,
// since the plug-in has none. Returns the exit status, once any message is
// on the error stream.
int decodeFile(const Context &context, const DecodeRequest &request, OutputFormat format, const std::string &input,
               const std::string &output) {
    // The file read: the one named, or for "-" a copy of standard input in
    // the command's temporary folder (the codec opens files by name).
    std::string source = input;
    const std::string inputName = input == "-" ? std::string("standard input") : inQuotes(input);
    const Arguments &args = context.args;
    std::ostream &err = context.err;
    const std::string outputName = output == "-" ? "standard output" : inQuotes(output);
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    // A decode needs the temporary folder only for standard input and for a
    // file that seeks back (TIFF) on its way to a pipe or standard output,
    // which then say why they cannot have one: a temporary folder that
    // cannot be made is no reason to refuse any other.
    Scratch scratch;
    std::string scratchError;
    const bool haveScratch = scratch.open(scratchError);
    if (input == "-") {
        if (platform::standardInputIsTerminal())
            return failure(err, "cannot read standard input: it is a terminal; pipe an ECW file into ecw, or name it");
        if (!haveScratch)
            return failure(err, "cannot read standard input: " + scratchError);
        if (!scratch.keepStandardInput(source, error)) {
            if (const int signal = platform::interruption())
                return interrupted(err, signal);
            return failure(err, "cannot read standard input: " + error);
        }
    }
    if (!checkInputFile(source, true, error))
        return failure(err, "cannot read " + inputName + ": " + error);
    Output placed;
    if (!placed.plan(output, {source}, args.flag("--no-clobber"), error))
        return failure(err, "cannot write " + outputName + ": " + error);

    Plugin plugin;
    WideString name;
    CodecLibrary codec;
    std::unique_ptr<CodecView> view;
    FltFileInfo info;
    std::memset(&info, 0, sizeof info);
    if (request.hasRegion) {
        const Region &r = request.region;
        view = std::make_unique<CodecView>(codec);
        if (!codec.open(pluginFolder(args), error))
            return failure(err, error);
        if (!view->open(source, error))
            return failure(err, "cannot read " + inputName + ": " + error);
        const NCSFileViewFileInfo &file = view->info();
        if (r.x >= file.Width || r.y >= file.Height || r.width > file.Width - r.x || r.height > file.Height - r.y)
            return usageError(context.command,
                              "--region " + regionText(r) + " is not inside " + inputName + ", which is " +
                                  std::to_string(file.Width) + " x " + std::to_string(file.Height) +
                                  " pixels (X + W at most the width, Y + H at most the height)",
                              err);
        regionOutputSize(request, r.width, r.height, info.Width, info.Height);
        std::vector<std::uint32_t> bands(file.Bands);
        for (std::uint32_t b = 0; b < file.Bands; ++b)
            bands[b] = b;
        if (codec.setView(view->get(), file.Bands, bands.data(), r.x, r.y, r.x + r.width - 1, r.y + r.height - 1,
                          info.Width, info.Height) != NCS_SUCCESS)
            return failure(err, "cannot read " + inputName + ": " + codec.lastFailure());
    } else {
        if (!openPlugin(plugin, args, err) || !wideName(source, name, err))
            return 1;
        // The file's own size, to compute a reduction or the other side, and
        // to tell when the plug-in gives less than was asked.
        std::uint32_t sizes[2] = {0, 0}, count = 0;
        if (!askDimensions(plugin, name, input, sizes, count, err))
            return 1;
        std::uint32_t wantWidth = 0, wantHeight = 0;
        requestedSize(sizes[0], sizes[1], request.width, request.height, request.exact, request.divisor, wantWidth,
                      wantHeight);
        if (!askInfo(plugin, name, input, wantWidth, wantHeight, info, err))
            return 1;
        // The plug-in keeps a bitmap below 4 GiB by shrinking both sides.
        const std::uint32_t expectWidth = wantWidth == 0 || wantWidth > sizes[0] ? sizes[0] : wantWidth;
        const std::uint32_t expectHeight = wantHeight == 0 || wantHeight > sizes[1] ? sizes[1] : wantHeight;
        if ((info.Width < expectWidth || info.Height < expectHeight) && !context.quiet())
            err << "ecw: note: the plug-in decodes " << inputName << " (" << sizes[0] << " x " << sizes[1]
                << ") at " << info.Width << " x " << info.Height << ", not " << expectWidth << " x " << expectHeight
                << ": its bitmaps stay below 4 GiB; for full resolution read through the codec with --region 0,0,"
                << sizes[0] << "," << sizes[1] << " (the whole image) or a window X,Y,W,H, or choose a smaller "
                << "size with --size\n";
    }

    // The georeferencing of what is written: the region or the whole file,
    // at the output's size. A file the codec beside the plug-in cannot open
    // is one the plug-in, which reads it through that codec, refuses below
    // with its own reason; only a plug-in on another codec (the tests'
    // stand-in) reads it anyway, and then without georeferencing.
    Georeference geo;
    if (view) {
        const Region &r = request.region;
        geo = viewGeoreference(fileGeoreference(codec, *view), r.x, r.y, r.width, r.height, info.Width, info.Height);
    } else if (std::string geoError; codec.open(plugin.folder(), geoError)) {
        CodecView fileView(codec);
        if (fileView.open(source, geoError))
            geo = viewGeoreference(fileGeoreference(codec, fileView), 0, 0, fileView.info().Width,
                                   fileView.info().Height, info.Width, info.Height);
    }
    const bool tiff = format == OutputFormat::Tiff;
    const bool besideFiles = format == OutputFormat::Png || format == OutputFormat::Jpeg;
    std::string dropped; // why the georeferencing is not written, if it is not
    if (geo.present) {
        if (placed.toStandardOutput())
            dropped = "standard output cannot carry it beside the image";
        else if (tiff && !geoTiffSupported())
            dropped = "this build writes TIFF without GeoTIFF tags";
        else if (!tiff && !besideFiles)
            dropped = std::string(imageio::formatName(libraryFormat(format))) + " output cannot carry it";
    }
    Output worldFile, prjFile;
    const std::string prj = geo.present ? prjText(geo) : std::string();
    const bool sideFiles = geo.present && dropped.empty() && besideFiles;
    if (sideFiles &&
        (!worldFile.plan(worldFileName(output), {source}, args.flag("--no-clobber"), error) ||
         (!prj.empty() && !prjFile.plan(prjFileName(output), {source}, args.flag("--no-clobber"), error))))
        return failure(err, "cannot write the georeferencing beside " + outputName + ": " + error);

    // The writer first, so that an output it cannot make fails before the
    // load; TIFF seeks back and gets a temporary file when the output is a
    // device, a pipe or standard output.
    std::FILE *stream = nullptr;
    if (!placed.openStream(stream, format == OutputFormat::Tiff, error))
        return failure(err, "cannot write " + outputName + ": " + error);
    imageio::WriteOptions options;
    options.format = libraryFormat(format);
    options.width = info.Width;
    options.height = info.Height;
    options.channels = format == OutputFormat::Pgm ? 1 : 3;
    options.threads = int(request.threads); // 0, the default, is the machine's count
    options.jpegQuality = request.jpegQuality;
    options.tiffCompression = request.tiffCompression;
    const GeoTiffFields geoFields{&geo, false};
    if (geo.present && tiff && dropped.empty()) {
        registerGeoTiffTags();
        options.tiffFields = setGeoTiffFields;
        options.tiffFieldsContext = &geoFields;
    }
    const std::unique_ptr<imageio::RowWriter> writer = imageio::openWriter(stream, options, error);
    if (!writer)
        return failure(err, "cannot write " + outputName + ": " + error);

    FltBitmap bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    HostBitmapGenerated(&bitmap, info.Width, info.Height, 24, noRows, nullptr);
    // The lines, then a twentieth more for completing the file and putting it
    // in place (where a writer that holds the image writes all of it).
    Progress progress(err, context.progress(), "decode", std::uint64_t(info.Height) + info.Height / 20 + 1,
                      context.progress() ? platform::terminalColumns() : 0);
    DecodeTarget target{&bitmap, writer.get(), info.Width, info.Height, options.channels,
                        std::vector<std::uint8_t>(std::size_t(info.Width) * options.channels), 0, 0.0, &progress, &err,
                        {}, {}};
    FltResult loadResult = FLT_SUCCESS;
    std::string codecError; // a region's read failure, in the codec's words
    const auto loadStart = std::chrono::steady_clock::now();
    if (view) {
        // The codec's lines are handed on as the plug-in hands on its own.
        std::vector<std::uint8_t> line(std::size_t(info.Width) * 3);
        for (std::uint32_t row = 0; row < info.Height; ++row) {
            if (codec.readLine(view->get(), line.data()) != NCS_SUCCESS) {
                codecError = codec.lastFailure();
                if (codecError.empty())
                    codecError = "the codec failed at line " + std::to_string(row);
                break;
            }
            if (storeLine(nullptr, &bitmap, line.data(), 0, std::int32_t(row), 1, &target) != FLT_SUCCESS)
                break;
        }
        bitmap.Orientation = 1;
    } else {
        FltLoadParams loadParams;
        std::memset(&loadParams, 0, sizeof loadParams);
        loadParams.FileName = name.c_str();
        loadParams.Bitmap = &bitmap;
        loadParams.Callback = storeLine;
        loadParams.UserData = &target;
        loadParams.Info = &info;
        const LeakCheck loadLeaks;
        loadResult = plugin.fltLoad(&loadParams);
        if (!loadLeaks.passed(err, "fltLoad"))
            return 1;
    }
    const double loadSeconds = secondsSince(loadStart);
    const std::string partly = placed.writesInPlace() && target.delivered > 0 ? outputName : std::string();
    if (const int signal = platform::interruption())
        return interrupted(err, signal, partly);
    if (!target.writeError.empty())
        return failure(err, "cannot write " + outputName + ": " + writeReason(target.writeError));
    if (!target.problem.empty())
        return failure(err, "cannot read " + inputName + ": " + target.problem);
    if (!codecError.empty())
        return failure(err, "cannot read " + inputName + ": " + codecError);
    if (loadResult != FLT_SUCCESS)
        return failure(err, "cannot read " + inputName + ": " + pluginFailure(plugin, loadResult));
    if (target.delivered != info.Height)
        return failure(err, "cannot read " + inputName + ": the plug-in delivered " +
                                std::to_string(target.delivered) + " of " + std::to_string(info.Height) + " lines");
    if (bitmap.Orientation != 1)
        return failure(err, "cannot read " + inputName + ": the plug-in left the bitmap's row order at " +
                                std::to_string(bitmap.Orientation));

    // Completing the file and putting it in place; for a writer that holds
    // the whole image this is where its bytes are written.
    const auto writeStart = std::chrono::steady_clock::now();
    if (!writer->finish(error))
        return failure(err, "cannot write " + outputName + ": " + writeReason(error));
    if (const int signal = platform::interruption())
        return interrupted(err, signal, partly);
    if (!placed.commit(error))
        return failure(err, "cannot write " + outputName + ": " + error);
    if (sideFiles) {
        const struct {
            Output *output;
            std::string name, text;
        } sides[2] = {{&worldFile, worldFileName(output), worldFileText(geo)}, {&prjFile, prjFileName(output), prj}};
        for (const auto &side : sides) {
            if (side.text.empty())
                continue;
            std::FILE *sideStream = nullptr;
            if (!side.output->openStream(sideStream, false, error) ||
                std::fwrite(side.text.data(), 1, side.text.size(), sideStream) != side.text.size() ||
                !side.output->commit(error))
                return failure(err, "cannot write " + inQuotes(side.name) + ": " +
                                        (error.empty() ? platform::lastError() : error));
        }
    }
    progress.update(std::uint64_t(info.Height) + info.Height / 20 + 1);
    progress.finish();
    const double writeSeconds = secondsSince(writeStart);
    if (!context.quiet()) {
        if (!dropped.empty())
            err << "ecw: note: the georeferencing of " << inputName << " is dropped: " << dropped << "\n";
        else if (tiff && geo.present && !geoFields.described)
            err << "ecw: note: the coordinate system of " << inputName
                << " has no GeoTIFF keys; only the transform is written\n";
        else if (sideFiles && prj.empty())
            err << "ecw: note: " << inputName << " names no coordinate system; only the world file is written\n";
    }

    std::ostream &summary = placed.toStandardOutput() ? err : context.out;
    if (!context.quiet()) {
        summary << output << ": " << info.Width << " x " << info.Height << " from " << input;
        if (request.hasRegion)
            summary << " (region " << regionText(request.region) << ")";
        summary << ", " << (view ? "read" : "loaded") << " in " << fixed(loadSeconds, 3) << " s\n";
    }
    if (context.verbose())
        err << "time: open " << fixed(secondsSince(start) - loadSeconds - writeSeconds, 3) << " s, "
            << (view ? "codec " : "plug-in ") << fixed(loadSeconds - target.writeSeconds, 3) << " s, write "
            << fixed(writeSeconds + target.writeSeconds, 3) << " s, total " << fixed(secondsSince(start), 3) << " s\n";
    return 0;
}

} // namespace

int runDecode(const Context &context) {
    const Arguments &args = context.args;
    std::ostream &err = context.err;
    const Command &command = context.command;
    const std::string *sizeText = args.value("--size");
    const std::string *scaleText = args.value("--scale");
    const std::string *formatText = args.value("--format");
    const std::string *regionText = args.value("--region");
    DecodeRequest request;
    if (std::string problem; !applyThreadsOption(args, request.threads, problem))
        return usageError(command, problem, err);
    if (sizeText && scaleText)
        return usageError(command, "give --size or --scale, not both", err);
    if (sizeText && !parseSize(*sizeText, request.width, request.height, request.exact))
        return usageError(command,
                          "--size needs WxH, WxH!, Wx or xH with whole numbers from 1, not " + inQuotes(*sizeText), err);
    if (scaleText && !parseScale(*scaleText, request.divisor))
        return usageError(command, "--scale needs 1/K with a whole number K from 1, not " + inQuotes(*scaleText), err);
    if (regionText) {
        if (!parseRegion(*regionText, request.region))
            return usageError(command,
                              "--region needs X,Y,W,H: the left column and top row from 0, the width and height "
                              "from 1, not " +
                                  inQuotes(*regionText),
                              err);
        request.hasRegion = true;
    }
    OutputFormat format = OutputFormat::Unknown;
    if (formatText) {
        format = parseFormat(*formatText);
        if (format == OutputFormat::Unknown)
            return usageError(
                command, std::string("--format needs ") + kOutputFormatNames + ", not " + inQuotes(*formatText), err);
    } else if (args.value("--output-dir")) {
        format = OutputFormat::Png;
    }
    const std::string *qualityText = args.value("--quality");
    const std::string *compressionText = args.value("--compression");
    if (qualityText) {
        std::uint32_t quality = 0;
        if (!parsePositive(*qualityText, 100, quality))
            return usageError(command, "--quality needs a whole number from 1 to 100, not " + inQuotes(*qualityText),
                              err);
        request.jpegQuality = int(quality);
    }
    if (compressionText) {
        const std::string &c = *compressionText;
        if (c == "none")
            request.tiffCompression = imageio::TiffCompression::None;
        else if (c == "lzw")
            request.tiffCompression = imageio::TiffCompression::Lzw;
        else if (c == "deflate")
            request.tiffCompression = imageio::TiffCompression::Deflate;
        else
            return usageError(command, "--compression needs none, lzw or deflate, not " + inQuotes(c), err);
    }
    std::vector<Job> jobs;
    if (std::string problem; !planJobs(args, extensionOf(format), jobs, problem))
        return usageError(command, problem, err);
    // Each option belongs to one output format: given for another, it would
    // be ignored without a word.
    for (const Job &job : jobs) {
        const OutputFormat jobFormat = format != OutputFormat::Unknown ? format : formatOfFileName(job.output);
        if (qualityText && jobFormat != OutputFormat::Unknown && jobFormat != OutputFormat::Jpeg)
            return usageError(command, "--quality is for JPEG output, not " + inQuotes(job.output), err);
        if (compressionText && jobFormat != OutputFormat::Unknown && jobFormat != OutputFormat::Tiff)
            return usageError(command, "--compression is for TIFF output, not " + inQuotes(job.output), err);
    }
    for (const Job &job : jobs) {
        if (format != OutputFormat::Unknown)
            continue;
        if (job.output == "-")
            return usageError(command, std::string("writing to standard output needs --format ") + kOutputFormatNames,
                              err);
        if (formatOfFileName(job.output) == OutputFormat::Unknown)
            return usageError(command,
                              "cannot tell the format of " + inQuotes(job.output) + ": name it " + kOutputExtensions +
                                  ", or give --format",
                              err);
    }
    return runJobs(context, jobs, "decoded", [&](const Job &job) {
        return decodeFile(context, request, format != OutputFormat::Unknown ? format : formatOfFileName(job.output),
                          job.input, job.output);
    });
}

} // namespace ecwtool
