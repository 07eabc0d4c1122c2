// The commands of `ecw`. Each prepares the host's records exactly as the
// host toolkit does (records zeroed, file names in UTF-16, bitmaps from the
// host kernel), calls the plug-in's entry points and turns every result into
// one line of text and an exit status. This file holds the dispatch and the
// info and compare commands; encode.cpp and decode.cpp the others.
#include "cli.h"

#include "commands.h"
#include "imageio.h"
#include "platform.h"

#include "ecw_codec.h"

#include <charconv>
#include <cmath>
#include <new>
#include <system_error>

namespace ecwtool {
namespace {

// ---- info ----

// What the codec itself says of a file. The codec library is loaded at run
// time from the plug-in's folder rather than linked: a codec linked into
// this program would sit in the global symbol scope and take the place of
// the codec the plug-in was built against.
int codecInfo(const std::string &file, const std::string &pluginFolder, std::ostream &out, std::ostream &err) {
    // An empty plug-in folder yields the bare file name. Joining it regardless would give a path
    // that begins with the separator.
    const std::string path = pluginFolder.empty() ? std::string(platform::kCodecFileName)
                                                  : pluginFolder + platform::kPathSeparator + platform::kCodecFileName;
    std::string error;
    void *library = platform::loadLibrary(path, error);
    if (!library)
        return failure(err, "cannot load the codec " + inQuotes(path) + ": " + error);
    // Frees the library on every return below. The explicit close calls run before this
    // destructor, so the view is closed while the codec's code is still loaded.
    struct Release {
        void *library;
        ~Release() { platform::freeLibrary(library); }
    } release{library};
    using OpenFn = decltype(&NCScbmOpenFileView);
    using InfoFn = decltype(&NCScbmGetViewFileInfo);
    using CloseFn = decltype(&NCScbmCloseFileViewEx);
    // The function types come from the declarations in ecw_codec.h through decltype, which does
    // not evaluate its operand, so nothing here refers to the codec at link time. All three
    // lookups are made before the test, so no view is opened unless it can also be closed.
    const auto open = reinterpret_cast<OpenFn>(platform::librarySymbol(library, "NCScbmOpenFileView"));
    const auto getInfo = reinterpret_cast<InfoFn>(platform::librarySymbol(library, "NCScbmGetViewFileInfo"));
    const auto close = reinterpret_cast<CloseFn>(platform::librarySymbol(library, "NCScbmCloseFileViewEx"));
    if (!open || !getInfo || !close)
        return failure(err, inQuotes(path) + " is not the codec: its decoding functions are missing");

    NCSFileView *view = nullptr;
    // The length is tested first, so an overlong name never reaches open. A length equal to
    // NCS_MAX_PATH is refused too, because the terminator needs one more byte.
    const std::string codecName = platform::codecFileName(file);
    if (codecName.size() >= NCS_MAX_PATH || open(codecName.c_str(), &view, nullptr) != NCS_SUCCESS)
        return failure(err, "the codec cannot open " + inQuotes(file));
    NCSFileViewFileInfo *info = nullptr;
    // The view is open from here on, so each way out has to close it, and info is read only before
    // that happens.
    if (getInfo(view, &info) != NCS_SUCCESS || !info) {
        close(view, 1);
        return failure(err, "the codec cannot read the information of " + inQuotes(file));
    }
    out << "bands         " << info->Bands << "\n"
        << "levels        " << info->Levels << "\n"
        << "compression   " << fixed(info->CompressionRatio, 2) << ":1 achieved (" << fixed(info->TargetCompression, 0)
        << ":1 asked), " << info->FileSize << " bytes, " << (info->Reversible ? "lossless" : "lossy") << "\n";
    close(view, 1);
    return kExitSuccess;
}


} // namespace

// Gathers both plug-in answers before printing, so a plug-in failure leaves nothing on out. The
// codec is asked last: if that fails, the plug-in's lines are already printed and the exit status
// still reports the failure.
int runInfo(const Context &context) {
    const Arguments &args = context.args;
    std::ostream &out = context.out, &err = context.err;
    const std::string &file = args.positional[0];
    std::string reason;
    if (!checkInputFile(file, true, reason))
        return failure(err, "cannot read " + inQuotes(file) + ": " + reason);
    Plugin plugin;
    WideString name;
    // The name is converted only once the plug-in is loaded. Both helpers have put their reason on
    // err by the time they return false, so no message is added here.
    if (!openPlugin(plugin, args, err) || !wideName(file, name, err))
        return kExitFailure;

    FltFileInfo info;
    if (!askInfo(plugin, name, file, 0, 0, info, err))
        return kExitFailure;
    std::uint32_t sizes[2] = {0, 0}, count = 0;
    if (!askDimensions(plugin, name, file, sizes, count, err))
        return kExitFailure;

    // The size passed with FormatName is its capacity in UTF-16 units, not bytes, hence the
    // division.
    out << "file          " << file << "\n"
        << "format        " << utf16ToUtf8(info.FormatName, sizeof info.FormatName / sizeof info.FormatName[0])
        << " (format " << info.Format << ", " << info.BitsPerPixel << " bits per pixel)\n"
        << "size          " << info.Width << " x " << info.Height << " pixels\n"
        << "memory        " << info.SizeInBytes << " bytes as a bitmap\n"
        << "dimensions    " << count << " offered: " << sizes[0] << " x " << sizes[1] << "\n";

    return codecInfo(file, plugin.folder(), out, err);
}

// ---- compare ----

int runCompare(const Context &context) {
    // Works without the plug-in. The --min text is checked before either file is opened, so a bad
    // number ends as a usage error even when a file is missing too.
    const Arguments &args = context.args;
    std::ostream &out = context.out, &err = context.err;
    const Command &command = context.command;
    double minimum = 0;
    const std::string *minText = args.value("--min");
    if (minText) {
        const char *end = minText->data() + minText->size();
        const auto parsed = std::from_chars(minText->data(), end, minimum);
        // from_chars stops at the first character it cannot use, so "30dB" leaves parsed.ptr at
        // the "d" and is refused. It also accepts "inf" and "nan", which the isfinite test turns
        // away.
        if (minText->empty() || parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(minimum))
            return usageError(command, "--min needs a number of decibels, not " + inQuotes(*minText), err);
    }
    // Both files are read a row at a time; with --fit the reference is
    // area-reduced to the image's size, unrounded, as the benchmark measures.
    std::string error;
    const std::unique_ptr<imageio::RowReader> reference = imageio::openReader(args.positional[0], error);
    if (!reference)
        return failure(err, "cannot read " + inQuotes(args.positional[0]) + ": " + error);
    const std::unique_ptr<imageio::RowReader> image = imageio::openReader(args.positional[1], error);
    if (!image)
        return failure(err, "cannot read " + inQuotes(args.positional[1]) + ": " + error);
    // These refer to data reached through the two readers, which stay alive to the end of the
    // function.
    const imageio::SourceInfo &ref = reference->info(), &img = image->info();
    const bool fit = args.flags.count("--fit") != 0;
    std::string note;
    if (fit && (ref.width != img.width || ref.height != img.height)) {
        // Fitting only reduces, so one larger side is enough to refuse: a 1000 x 3100 image cannot
        // be matched by a 4000 x 3000 reference. Without --fit, differing sizes are not tested
        // here but go on to comparePsnr.
        if (img.width > ref.width || img.height > ref.height)
            return failure(err, "cannot fit the reference to the image: the image is larger");
        note = "; reference area-downscaled from " + std::to_string(ref.width) + " x " + std::to_string(ref.height);
    }
    double db = 0;
    if (!imageio::comparePsnr(*reference, *image, fit, db, error))
        return failure(err, "cannot compare: " + error + (fit ? "" : " (try --fit)"));
    // Identical images have no error, which makes their PSNR infinite; that case gets a fixed word
    // instead of a formatted number.
    const std::string shown = std::isinf(db) ? std::string("inf") : fixed(db, 2);
    out << "PSNR " << shown << " dB (" << img.width << " x " << img.height << note << ")\n";
    // Compares the measured value, not the two-decimal text. An equal value passes, and so does
    // infinity, since the minimum is finite. The PSNR line is already on out when this fails.
    if (minText && db < minimum)
        return failure(err, "PSNR " + shown + " dB is below the minimum of " + *minText + " dB");
    return kExitSuccess;
}

// Meant for failures: FLT_SUCCESS has no case and would be worded as a failure by the default
// branch, like any unlisted code.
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
    // Puts the command at args[0] even when --plugin PATH was typed before it.
    const std::vector<std::string> args = commandFirst(given);
    if (args.empty()) {
        // Usage printed because of a mistake goes to err with kExitUsage; usage that was asked for
        // goes to out with kExitSuccess.
        printMainUsage(err);
        return kExitUsage;
    }
    const std::string &name = args[0];
    if (name == "--version" && args.size() == 1) {
        out << versionText();
        return kExitSuccess;
    }
    if (name == "--help" || name == "-h" || name == "help") {
        // Only the word help looks at a second argument; after --help or -h the rest is ignored.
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
    // Commands index args.positional without checking its size, so they depend on a successful
    // parse having supplied enough names.
    if (!parseArguments(*command, args, parsed, problem))
        return usageError(*command, problem, err);
    if (parsed.help) {
        printHelp(*command, out);
        return kExitSuccess;
    }
    // Holds references to the locals here and to the caller's streams, so it must not outlive this
    // call.
    const Context context{*command, parsed, out, err, terminal};
    try {
        const std::string commandName = command->name;
        if (commandName == "info")
            return runInfo(context);
        if (commandName == "encode")
            return runEncode(context);
        if (commandName == "decode")
            return runDecode(context);
        // Compare is the fall-through: a command added to the table without its own test above
        // would run as compare.
        return runCompare(context);
    } catch (const std::bad_alloc &) {
        // Only memory exhaustion becomes a message and status here; other exceptions pass to the
        // caller.
        return failure(err, "out of memory");
    }
}

} // namespace ecwtool
