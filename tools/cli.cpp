// The commands of `ecw`. Each prepares the host's records exactly as the
// host toolkit does (records zeroed, file names in UTF-16, bitmaps from the
// host kernel), calls the plug-in's entry points and turns every result into
// one line of text and an exit status. This file holds the dispatch and the
// info and compare commands; encode.cpp and decode.cpp the others.
#include "cli.h"

#include "codec.h"
#include "commands.h"
#include "geo.h"
#include "imageio.h"
#include "platform.h"

#include "ecw_codec.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <new>
#include <sstream>
#include <system_error>

namespace ecwtool {
namespace {

// ---- info ----

// What info shows of one file: the plug-in's answers and the codec's own.
struct FileReport {
    // Without a default value; the report may be printed only after describeFile has returned
    // true.
    FltFileInfo plugin;
    // One width and height pair, and how many dimensions the plug-in offered.
    std::uint32_t sizes[2] = {0, 0}, sizeCount = 0;
    NCSFileViewFileInfo codec;
    Georeference geo;
};

// Fills `report` for `file`; false once the reason is on `err`.
bool describeFile(Plugin &plugin, const CodecLibrary &codec, const std::string &file, FileReport &report,
                  std::ostream &err) {
    // The steps run from cheap to costly and stop at the first failure: the file itself, then the
    // plug-in's answers, then the codec's. A file that only one of the two can open is therefore
    // reported as a failure.
    std::string reason;
    if (!checkInputFile(file, true, reason)) {
        failure(err, "cannot read " + inQuotes(file) + ": " + reason);
        return false;
    }
    // These helpers get `err` and write their own message, so nothing is added here.
    WideString name;
    if (!wideName(file, name, err) || !askInfo(plugin, name, file, 0, 0, report.plugin, err) ||
        !askDimensions(plugin, name, file, report.sizes, report.sizeCount, err))
        return false;
    CodecView view(codec);
    if (!view.open(file, reason)) {
        failure(err, "the codec cannot open " + inQuotes(file) + ": " + reason);
        return false;
    }
    // Stored in the report because the view is local and closes on return; the georeference is
    // likewise read while the view is open.
    report.codec = view.info();
    report.geo = fileGeoreference(codec, view);
    return true;
}

void printText(const std::string &file, const FileReport &report, std::ostream &out) {
    // The first lines come from the plug-in's record and those from "bands" on from the codec's.
    // The name is a fixed array, so its capacity in characters goes along with it.
    const FltFileInfo &info = report.plugin;
    const NCSFileViewFileInfo &codec = report.codec;
    out << "file          " << file << "\n"
        << "format        " << utf16ToUtf8(info.FormatName, sizeof info.FormatName / sizeof info.FormatName[0])
        << " (format " << info.Format << ", " << info.BitsPerPixel << " bits per pixel)\n"
        << "size          " << info.Width << " x " << info.Height << " pixels\n"
        << "memory        " << info.SizeInBytes << " bytes as a bitmap\n"
        << "dimensions    " << report.sizeCount << " offered: " << report.sizes[0] << " x " << report.sizes[1] << "\n"
        << "bands         " << codec.Bands << "\n"
        << "levels        " << codec.Levels << "\n"
        << "compression   " << fixed(codec.CompressionRatio, 2) << ":1 achieved (" << fixed(codec.TargetCompression, 0)
        << ":1 asked), " << codec.FileSize << " bytes, " << (codec.Reversible ? "lossless" : "lossy") << "\n"
        << describeGeoreference(report.geo);
}

// A JSON string: quotes, backslashes and control characters escaped, other
// UTF-8 as it is.
std::string jsonString(const std::string &text) {
    std::string quoted = "\"";
    for (const char c : text) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // pass the test for control characters; as unsigned values they are 0x80 or more and are
        // copied unchanged.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// A number exactly as a double holds it (17 significant digits).
std::string jsonNumber(double v) {
    // The longest finite result has 24 characters: a sign, 17 digits, the point and an exponent
    // such as e-308.
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// One JSON object on one line, with what the text form shows.
void printJson(const std::string &file, const FileReport &report, std::ostream &out) {
    const FltFileInfo &info = report.plugin;
    const NCSFileViewFileInfo &codec = report.codec;
    out << "{\"file\":" << jsonString(file) << ",\"format\":{\"name\":"
        << jsonString(utf16ToUtf8(info.FormatName, sizeof info.FormatName / sizeof info.FormatName[0]))
        << ",\"code\":" << info.Format << ",\"bitsPerPixel\":" << info.BitsPerPixel << "},\"width\":" << info.Width
        << ",\"height\":" << info.Height << ",\"bitmapBytes\":" << info.SizeInBytes << ",\"dimensions\":[";
    // `sizes` has room for one pair, so at most one is written whatever the count says; a count of
    // 0 gives an empty array.
    for (std::uint32_t i = 0; i < report.sizeCount && i < 1; ++i)
        out << "[" << report.sizes[0] << "," << report.sizes[1] << "]";
    out << "],\"bands\":" << codec.Bands << ",\"levels\":" << codec.Levels
        << ",\"ratio\":" << fixed(codec.CompressionRatio, 2) << ",\"targetRatio\":" << fixed(codec.TargetCompression, 0)
        << ",\"fileBytes\":" << codec.FileSize << ",\"lossless\":" << (codec.Reversible ? "true" : "false")
        << ",\"georeferencing\":";
    const Georeference &geo = report.geo;
    // The key is written in either case, with null for a file without georeferencing, so a reader
    // of the JSON can rely on its being there.
    if (!geo.present) {
        out << "null}\n";
        return;
    }
    out << "{\"transform\":[";
    for (int i = 0; i < 6; ++i)
        out << (i ? "," : "") << jsonNumber(geo.transform[i]);
    out << "],\"epsg\":" << geo.epsg << ",\"units\":" << jsonString(unitsName(geo.units))
        << ",\"wkt\":" << jsonString(geo.wkt) << "}}\n";
}

} // namespace

int runInfo(const Context &context) {
    const Arguments &args = context.args;
    std::ostream &out = context.out, &err = context.err;
    Plugin plugin;
    if (!openPlugin(plugin, args, err))
        return kExitFailure;
    CodecLibrary codec;
    std::string error;
    // The codec is taken from the plug-in's own folder, so with --plugin both come from the same
    // place.
    if (!codec.open(plugin.folder(), error))
        return failure(err, error);
    const bool json = args.flag("--json");
    // A failing file does not stop the loop; `failed` remembers it and the exit status is 1 even
    // if the files after it succeed.
    bool failed = false, first = true;
    for (const std::string &file : args.positional) {
        // Checked between files, so lines already written stay complete when a signal ends the
        // run.
        if (const int signal = platform::interruption())
            return interrupted(err, signal);
        // Made anew for each file, so nothing of the previous one can show up in the next.
        FileReport report;
        // With --json a file that cannot be read has its line too, the
        // reason as its "error"; the message goes to the error stream as
        // always.
        std::ostringstream problem;
        if (!describeFile(plugin, codec, file, report, problem)) {
            failed = true;
            err << problem.str();
            if (json) {
                std::string reason = problem.str();
                // The JSON value carries the bare reason: the "ecw: " prefix, five characters, and
                // the line ends belong to the message on the error stream.
                if (reason.rfind("ecw: ", 0) == 0)
                    reason.erase(0, 5);
                while (!reason.empty() && reason.back() == '\n')
                    reason.pop_back();
                out << "{\"file\":" << jsonString(file) << ",\"error\":" << jsonString(reason) << "}\n";
            }
            continue;
        }
        if (json) {
            printJson(file, report, out);
        } else {
            // An empty line separates text reports. `first` is cleared only after a report was
            // printed, so failures at the start do not put an empty line at the top.
            if (!first)
                out << "\n";
            printText(file, report, out);
        }
        first = false;
    }
    return failed ? kExitFailure : kExitSuccess;
}

// ---- compare ----

int runCompare(const Context &context) {
    const Arguments &args = context.args;
    std::ostream &out = context.out, &err = context.err;
    const Command &command = context.command;
    // Stays 0 without --min; the check at the end looks at minText, not at this value.
    double minimum = 0;
    const std::string *minText = args.value("--min");
    if (minText) {
        const char *end = minText->data() + minText->size();
        // The whole text has to be a finite number: "38.5" passes, "38dB" stops before its end,
        // and "inf" is parsed but then refused. from_chars ignores the locale, so the decimal sign
        // is always a point.
        const auto parsed = std::from_chars(minText->data(), end, minimum);
        if (minText->empty() || parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(minimum))
            return usageError(command, "--min needs a number of decibels, not " + inQuotes(*minText), err);
    }
    // Both files are read a row at a time; with --fit the reference is
    // area-reduced to the image's size, unrounded, as the benchmark measures.
    // Either file may be "-", standard input (not both: it is read once).
    if (args.positional[0] == "-" && args.positional[1] == "-")
        return usageError(command, "only one of REFERENCE and IMAGE can be '-' (standard input)", err);
    const auto named = [](const std::string &name) { return name == "-" ? std::string("standard input") : inQuotes(name); };
    std::string error;
    // Returns null with the reason in `error`, which both calls share; each result is therefore
    // checked before the next call.
    const auto open = [&](const std::string &name) -> std::unique_ptr<imageio::RowReader> {
        if (name != "-")
            return imageio::openReader(name, error);
        // Without this test the command would sit waiting for typed input.
        if (platform::standardInputIsTerminal()) {
            error = "it is a terminal; pipe an image into ecw, or name a file";
            return nullptr;
        }
        return imageio::openReader(platform::standardInput(), error);
    };
    const std::unique_ptr<imageio::RowReader> reference = open(args.positional[0]);
    if (!reference)
        return failure(err, "cannot read " + named(args.positional[0]) + ": " + error);
    const std::unique_ptr<imageio::RowReader> image = open(args.positional[1]);
    if (!image)
        return failure(err, "cannot read " + named(args.positional[1]) + ": " + error);
    const imageio::SourceInfo &ref = reference->info(), &img = image->info();
    const bool fit = args.flags.count("--fit") != 0;
    std::string note;
    // Sizes that differ without --fit are left to comparePsnr, whose error then gets the hint to
    // try --fit.
    if (fit && (ref.width != img.width || ref.height != img.height)) {
        // Fitting only reduces, and one larger side is enough to refuse: an image of 1000 x 800
        // does not fit a reference of 900 x 900.
        if (img.width > ref.width || img.height > ref.height)
            return failure(err, "cannot fit the reference to the image: the image is larger");
        note = "; reference area-downscaled from " + std::to_string(ref.width) + " x " + std::to_string(ref.height);
    }
    double db = 0;
    if (!imageio::comparePsnr(*reference, *image, fit, db, error))
        return failure(err, "cannot compare: " + error + (fit ? "" : " (try --fit)"));
    // Identical pixels have no error to measure, which makes the PSNR infinite; such a result
    // meets any --min.
    const std::string shown = std::isinf(db) ? std::string("inf") : fixed(db, 2);
    out << "PSNR " << shown << " dB (" << img.width << " x " << img.height << note << ")\n";
    // Tests the measured value, not the two-decimal text. The result line is already out by now,
    // so it is there for a failed minimum too.
    if (minText && db < minimum)
        return failure(err, "PSNR " + shown + " dB is below the minimum of " + *minText + " dB");
    return kExitSuccess;
}

namespace {

// ecw --version [--plugin PATH]: the tool's version, then the plug-in's
// (with the file it is, links resolved) and its codec's, so that a user sees
// which are loaded. Status 1 when the plug-in cannot be loaded.
int runVersion(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    // Points to `value` once --plugin was seen, which tells an empty path from none at all. A
    // second --plugin, or one with nothing after it, falls through to the usage error.
    const std::string *given = nullptr;
    std::string value;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--plugin" && i + 1 < args.size() && !given) {
            value = args[++i];
            given = &value;
        } else if (args[i].rfind("--plugin=", 0) == 0 && !given) {
            // 9 is the length of "--plugin=".
            value = args[i].substr(9);
            given = &value;
        } else {
            err << "ecw: --version takes only --plugin PATH, not " << inQuotes(args[i]) << "\n";
            printMainUsage(err);
            return kExitUsage;
        }
    }
    // Printed before anything is loaded, so the tool's version appears even if the plug-in cannot
    // be opened.
    out << versionText();
    const std::string path = given ? *given : defaultPluginPath();
    Plugin plugin;
    std::string error;
    if (!plugin.open(path, error))
        return failure(err, "cannot load the plug-in " + inQuotes(path) + ": " + error);
    std::string file = path, ignored;
    // If the links cannot be resolved the path is shown as given; that is no reason to fail here.
    if (!platform::resolveLinks(path, file, ignored))
        file = path;
    const std::string pluginVersion = platform::libraryVersion(file);
    const std::string codecVersion = plugin.codecVersion();
    out << "plug-in " << (pluginVersion.empty() ? "(no version in its file)" : pluginVersion) << " "
        << printable(file) << "\n"
        << "codec " << (codecVersion.empty() ? "(says no version)" : codecVersion) << "\n";
    return kExitSuccess;
}

} // namespace

// The default case puts the number in the text, so a code without a phrase here can still be told
// apart in a message.
std::string describeResult(FltResult result) {
    switch (result) {
    case FLT_NO_MEMORY:
        return "out of memory (FLT_NO_MEMORY)";
    case FLT_COPY_FAILED:
        return "cannot create the file; does its folder exist and is it writable? (FLT_COPY_FAILED)";
    case FLT_NO_FILE_NAME:
        return "no file name (FLT_NO_FILE_NAME)";
    case FLT_ECW_ERROR:
        return "not a valid ECW file or unreadable (FLT_ECW_ERROR)";
    case FLT_IMAGE_TOO_SMALL:
        return "the image is smaller than 128 x 128 pixels (FLT_IMAGE_TOO_SMALL)";
    case FLT_BAD_QUALITY:
        return "the compression ratio must be 1 to 100 (FLT_BAD_QUALITY)";
    case FLT_BAD_BITS_PER_PIXEL:
        return "not a 24-bit image (FLT_BAD_BITS_PER_PIXEL)";
    case FLT_COMPRESS_FAILED:
        return "compression failed (FLT_COMPRESS_FAILED)";
    default:
        return "the plug-in failed with code " + std::to_string(result);
    }
}

int run(const std::vector<std::string> &given, std::ostream &out, std::ostream &err, bool terminal) {
    // From here on the command is args[0], even if --plugin PATH was typed before it.
    const std::vector<std::string> args = commandFirst(given);
    if (args.empty()) {
        // Usage goes to the error stream with status 2 when it answers a mistake, and to `out`
        // with status 0 when it was asked for.
        printMainUsage(err);
        return kExitUsage;
    }
    const std::string &name = args[0];
    if (name == "--version")
        return runVersion(args, out, err);
    if (name == "--help" || name == "-h" || name == "help") {
        // Only the word "help" takes a command name; after --help or -h further arguments are
        // ignored.
        if (name == "help" && args.size() > 1) {
            const Command *command = findCommand(args[1]);
            if (!command) {
                err << "ecw: unknown command '" << args[1] << "'\n";
                printMainUsage(err);
                return kExitUsage;
            }
            printHelp(*command, out);
        } else {
            printMainUsage(out);
        }
        return kExitSuccess;
    }
    const Command *command = findCommand(name);
    if (!command) {
        err << "ecw: unknown command '" << name << "'\n";
        printMainUsage(err);
        return kExitUsage;
    }
    Arguments parsed;
    std::string problem;
    if (!parseArguments(*command, args, parsed, problem))
        return usageError(*command, problem, err);
    // Comes after parsing, so help is shown only if parseArguments accepted the rest of the line.
    if (parsed.help) {
        printHelp(*command, out);
        return kExitSuccess;
    }
    const Context context{*command, parsed, out, err, terminal};
    // Catches running out of memory and nothing else; other exceptions reach the caller of run().
    try {
        const std::string commandName = command->name;
        if (commandName == "info")
            return runInfo(context);
        if (commandName == "encode")
            return runEncode(context);
        if (commandName == "decode")
            return runDecode(context);
        if (commandName == "verify")
            return runVerify(context);
        // Takes every command not named above, so a new entry in the command table needs its own
        // test before this line.
        return runCompare(context);
    } catch (const std::bad_alloc &) {
        return failure(err, "out of memory");
    }
}

} // namespace ecwtool
