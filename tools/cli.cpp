// The commands of `ecw`. Each prepares the host's records exactly as the
// host toolkit does (records zeroed, file names in UTF-16, bitmaps from the
// host kernel), calls the plug-in's entry points and turns every result into
// one line of text and an exit status.
#include "cli.h"

#include "host_kernel.h"
#include "imageio.h"
#include "platform.h"
#include "plugin.h"
#include "progress.h"
#include "text.h"

#include "ecw_codec.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

namespace ecwtool {
namespace {

// ---- Usage texts ----

struct Command {
    const char *name;
    const char *synopsis;
    const char *details;
    std::set<std::string> valueOptions; // options that take a value
    std::set<std::string> flagOptions;  // options without one
    std::size_t positionals;
};

const char kPluginOptionHelp[] = "  --plugin PATH   the plug-in library to load (default: the one beside ecw)\n"
                                 "  --help          show this text\n";

const Command kCommands[] = {
    {"info", "ecw info FILE.ecw [--plugin PATH]",
     "Shows what the plug-in reports of an ECW file (fltInfo and fltEnumDimensions)\n"
     "and what the codec says of it: bands, wavelet levels, compression ratio.\n",
     {"--plugin"},
     {},
     1},
    {"encode", "ecw encode IN OUT.ecw [--ratio N] [--plugin PATH]",
     "Compresses a PNG, PPM/PGM, TIFF or JPEG image to ECW through the plug-in's\n"
     "fltSave, as a 24-bit bitmap (grey images as equal red, green and blue).\n"
     "  --ratio N       target compression ratio, 1 to 100 (default 20)\n",
     {"--plugin", "--ratio"},
     {},
     2},
    {"decode", "ecw decode IN.ecw OUT [--size WxH | --scale 1/K] [--plugin PATH]",
     "Decompresses an ECW file through the plug-in's fltInfo and fltLoad and writes\n"
     "it as PNG, PPM, PGM (grey) or TIFF, chosen by OUT's extension.\n"
     "  --size WxH      at most W x H pixels: each side is the smaller of the\n"
     "                  file's and the one asked for\n"
     "  --scale 1/K     reduced by K in each direction (sides rounded up)\n",
     {"--plugin", "--size", "--scale"},
     {},
     2},
    {"compare", "ecw compare REFERENCE IMAGE [--fit] [--min DB]",
     "Prints the PSNR of IMAGE against REFERENCE over red, green and blue.\n"
     "  --fit           first downscale REFERENCE by area averaging to IMAGE's size\n"
     "  --min DB        fail (exit status 1) when the PSNR is below DB\n"
     "  --help          show this text\n",
     {"--min"},
     {"--fit"},
     2},
};

const char kMainUsage[] =
    "usage: ecw COMMAND [ARGUMENTS]\n"
    "\n"
    "Drives the ECW plug-in the way the host toolkit does: loads the plug-in\n"
    "library at run time and calls its entry points.\n"
    "\n"
    "commands:\n"
    "  info FILE.ecw                      what the plug-in and the codec report\n"
    "  encode IN OUT.ecw [--ratio N]      compress a PNG, PPM/PGM, TIFF or JPEG image\n"
    "  decode IN.ecw OUT [--size WxH | --scale 1/K]\n"
    "                                     decompress to PNG, PPM/PGM or TIFF\n"
    "  compare REFERENCE IMAGE [--fit] [--min DB]\n"
    "                                     PSNR of an image against a reference\n"
    "  help [COMMAND]                     this text, or a command's\n"
    "\n"
    "The commands that use the plug-in take --plugin PATH (default: the plug-in\n"
    "library in the folder of ecw). Exit status: 0 success, 1 failure, 2 bad\n"
    "arguments.\n";

const Command *findCommand(const std::string &name) {
    for (const Command &command : kCommands)
        if (name == command.name)
            return &command;
    return nullptr;
}

void printHelp(const Command &command, std::ostream &out) {
    out << "usage: " << command.synopsis << "\n\n" << command.details;
    if (command.valueOptions.count("--plugin"))
        out << kPluginOptionHelp;
}

// ---- Arguments ----

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    bool help = false;

    const std::string *value(const std::string &option) const {
        const auto it = values.find(option);
        return it == values.end() ? nullptr : &it->second;
    }
};

// Options may stand anywhere after the command, as "--name value" or
// "--name=value"; "--" ends them.
bool parseArguments(const Command &command, const std::vector<std::string> &args, Arguments &parsed,
                    std::string &error) {
    bool optionsEnded = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (command.flagOptions.count(name)) {
            if (equals != std::string::npos) {
                error = "option " + name + " takes no value";
                return false;
            }
            parsed.flags.insert(name);
            continue;
        }
        if (!command.valueOptions.count(name)) {
            error = "unknown option '" + arg + "'";
            return false;
        }
        if (parsed.values.count(name)) {
            error = "option " + name + " given twice";
            return false;
        }
        if (equals != std::string::npos) {
            parsed.values[name] = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            parsed.values[name] = args[++i];
        } else {
            error = "option " + name + " needs a value";
            return false;
        }
    }
    if (!parsed.help && parsed.positional.size() != command.positionals) {
        error = parsed.positional.size() < command.positionals ? "missing arguments" : "too many arguments";
        return false;
    }
    return true;
}

int usageError(const Command &command, const std::string &problem, std::ostream &err) {
    err << "ecw " << command.name << ": " << problem << "\nusage: " << command.synopsis << "\nTry 'ecw "
        << command.name << " --help' for more.\n";
    return kExitUsage;
}

// ---- Reporting ----

std::string quoted(const std::string &name) { return "'" + name + "'"; }

int failure(std::ostream &err, const std::string &message) {
    err << "ecw: " << message << "\n";
    return kExitFailure;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::filesystem::path pathFromUtf8(const std::string &name) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t *>(name.data()), name.size()));
}

// A file the plug-in is asked to read: missing files and folders are named
// as such rather than left to the plug-in's general "cannot open".
bool checkInputFile(const std::string &name, std::string &reason) {
    std::error_code code;
    const auto status = std::filesystem::status(pathFromUtf8(name), code);
    if (!std::filesystem::exists(status)) {
        reason = "no such file";
        return false;
    }
    if (std::filesystem::is_directory(status)) {
        reason = "is a directory";
        return false;
    }
    return true;
}

// The plug-in must release every tracked block it allocates before a call
// returns; the host checks the kernel's count of live blocks around each call.
class LeakCheck {
public:
    LeakCheck() : before_(HostLiveBlocks()) {}
    // True when the call left no block behind; otherwise says so on `err`.
    bool passed(std::ostream &err, const char *entryPoint) const {
        const std::uint32_t after = HostLiveBlocks();
        if (after <= before_)
            return true;
        char report[1024];
        HostLiveReport(report, sizeof report);
        err << "ecw: the plug-in's " << entryPoint << " left " << (after - before_)
            << " memory blocks allocated:\n"
            << report;
        return false;
    }

private:
    std::uint32_t before_;
};

bool openPlugin(Plugin &plugin, const Arguments &args, std::ostream &err) {
    const std::string *given = args.value("--plugin");
    const std::string path = given ? *given : defaultPluginPath();
    std::string error;
    if (plugin.open(path, error))
        return true;
    failure(err, "cannot load the plug-in " + quoted(path) + ": " + error);
    return false;
}

bool wideName(const std::string &name, WideString &wide, std::ostream &err) {
    if (utf8ToUtf16(name, wide))
        return true;
    failure(err, "file name " + quoted(name) + " is not valid UTF-8");
    return false;
}

// Readies a file for the plug-in to read: checks the file exists, loads the
// plug-in and converts the name. False once the reason is on `err`.
bool openInput(const std::string &file, const Arguments &args, Plugin &plugin, WideString &name, std::ostream &err) {
    std::string reason;
    if (!checkInputFile(file, reason)) {
        failure(err, "cannot read " + quoted(file) + ": " + reason);
        return false;
    }
    return openPlugin(plugin, args, err) && wideName(file, name, err);
}

// The plug-in's fltInfo for `file` at the size asked for (0 x 0: its own).
// False once the reason, a failure or a leak, is on `err`.
bool askInfo(Plugin &plugin, const WideString &name, const std::string &file, std::uint32_t requestedWidth,
             std::uint32_t requestedHeight, FltFileInfo &info, std::ostream &err) {
    std::memset(&info, 0, sizeof info);
    FltInfoParams infoParams;
    std::memset(&infoParams, 0, sizeof infoParams);
    infoParams.FileName = name.c_str();
    infoParams.Info = &info;
    infoParams.RequestedWidth = requestedWidth;
    infoParams.RequestedHeight = requestedHeight;
    const LeakCheck infoLeaks;
    const FltResult infoResult = plugin.fltInfo(&infoParams);
    if (!infoLeaks.passed(err, "fltInfo"))
        return false;
    if (infoResult != FLT_SUCCESS) {
        failure(err, "cannot read " + quoted(file) + ": " + describeResult(infoResult));
        return false;
    }
    return true;
}

// The plug-in's fltEnumDimensions for `file`. False once the reason, a
// failure or a leak, is on `err`.
bool askDimensions(Plugin &plugin, const WideString &name, const std::string &file, std::uint32_t (&sizes)[2],
                   std::uint32_t &count, std::ostream &err) {
    FltEnumDimensionsParams enumParams;
    std::memset(&enumParams, 0, sizeof enumParams);
    enumParams.FileName = name.c_str();
    enumParams.Sizes = sizes;
    enumParams.Count = &count;
    const LeakCheck enumLeaks;
    const FltResult enumResult = plugin.fltEnumDimensions(&enumParams);
    if (!enumLeaks.passed(err, "fltEnumDimensions"))
        return false;
    if (enumResult != FLT_SUCCESS) {
        failure(err, "cannot read " + quoted(file) + ": " + describeResult(enumResult));
        return false;
    }
    return true;
}

// ---- info ----

// What the codec itself says of a file. The codec library is loaded at run
// time from the plug-in's folder rather than linked: a codec linked into
// this program would sit in the global symbol scope and take the place of
// the codec the plug-in was built against.
int codecInfo(const std::string &file, const std::string &pluginFolder, std::ostream &out, std::ostream &err) {
    const std::string path = pluginFolder.empty() ? std::string(platform::kCodecFileName)
                                                  : pluginFolder + platform::kPathSeparator + platform::kCodecFileName;
    std::string error;
    void *library = platform::loadLibrary(path, error);
    if (!library)
        return failure(err, "cannot load the codec " + quoted(path) + ": " + error);
    struct Release {
        void *library;
        ~Release() { platform::freeLibrary(library); }
    } release{library};
    using OpenFn = decltype(&NCScbmOpenFileView);
    using InfoFn = decltype(&NCScbmGetViewFileInfo);
    using CloseFn = decltype(&NCScbmCloseFileViewEx);
    const auto open = reinterpret_cast<OpenFn>(platform::librarySymbol(library, "NCScbmOpenFileView"));
    const auto getInfo = reinterpret_cast<InfoFn>(platform::librarySymbol(library, "NCScbmGetViewFileInfo"));
    const auto close = reinterpret_cast<CloseFn>(platform::librarySymbol(library, "NCScbmCloseFileViewEx"));
    if (!open || !getInfo || !close)
        return failure(err, quoted(path) + " is not the codec: its decoding functions are missing");

    NCSFileView *view = nullptr;
    const std::string codecName = platform::codecFileName(file);
    if (codecName.size() >= NCS_MAX_PATH || open(codecName.c_str(), &view, nullptr) != NCS_SUCCESS)
        return failure(err, "the codec cannot open " + quoted(file));
    NCSFileViewFileInfo *info = nullptr;
    if (getInfo(view, &info) != NCS_SUCCESS || !info) {
        close(view, 1);
        return failure(err, "the codec cannot read the information of " + quoted(file));
    }
    out << "bands         " << info->Bands << "\n"
        << "levels        " << info->Levels << "\n"
        << "compression   " << fixed(info->CompressionRatio, 2) << ":1 achieved (" << fixed(info->TargetCompression, 0)
        << ":1 asked), " << info->FileSize << " bytes, " << (info->Reversible ? "lossless" : "lossy") << "\n";
    close(view, 1);
    return kExitSuccess;
}


int runInfo(const Arguments &args, std::ostream &out, std::ostream &err) {
    const std::string &file = args.positional[0];
    Plugin plugin;
    WideString name;
    if (!openInput(file, args, plugin, name, err))
        return kExitFailure;

    FltFileInfo info;
    if (!askInfo(plugin, name, file, 0, 0, info, err))
        return kExitFailure;
    std::uint32_t sizes[2] = {0, 0}, count = 0;
    if (!askDimensions(plugin, name, file, sizes, count, err))
        return kExitFailure;

    out << "file          " << file << "\n"
        << "format        " << utf16ToUtf8(info.FormatName, sizeof info.FormatName / sizeof info.FormatName[0])
        << " (format " << info.Format << ", " << info.BitsPerPixel << " bits per pixel)\n"
        << "size          " << info.Width << " x " << info.Height << " pixels\n"
        << "memory        " << info.SizeInBytes << " bytes as a bitmap\n"
        << "dimensions    " << count << " offered: " << sizes[0] << " x " << sizes[1] << "\n";

    return codecInfo(file, plugin.folder(), out, err);
}

// ---- encode ----

// The image to save, handed to the kernel as a generated bitmap: each row
// the plug-in fetches is converted to blue, green, red on demand, which also
// lets the host count the fetches for its progress bar.
struct EncodeSource {
    const imageio::Image *image;
    std::uint32_t bytesPerLine;
    std::uint64_t fetched;
    Progress *progress;
};

std::int32_t FLT_API encodeRow(void *context, std::int32_t row, std::uint8_t *dest) noexcept {
    auto *source = static_cast<EncodeSource *>(context);
    const imageio::Image &image = *source->image;
    if (row < 0 || std::uint32_t(row) >= image.height)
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

int runEncode(const Arguments &args, std::ostream &out, std::ostream &err, bool showProgress,
              const Command &command) {
    const std::string &input = args.positional[0];
    const std::string &output = args.positional[1];
    std::int32_t ratio = 20;
    if (const std::string *text = args.value("--ratio"); text && !parseInt32(*text, ratio))
        return usageError(command, "--ratio needs a whole number, not " + quoted(*text), err);

    Plugin plugin;
    WideString name;
    if (!openPlugin(plugin, args, err) || !wideName(output, name, err))
        return kExitFailure;
    imageio::Image image;
    std::string error;
    if (!imageio::readImage(input, image, error))
        return failure(err, "cannot read " + quoted(input) + ": " + error);

    Progress progress(err, showProgress, "encode", image.height);
    EncodeSource source{&image, 0, 0, &progress};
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
    const auto start = std::chrono::steady_clock::now();
    const FltResult result = plugin.fltSave(&params);
    const double seconds = secondsSince(start);
    progress.finish();
    if (!leaks.passed(err, "fltSave"))
        return kExitFailure;
    if (result != FLT_SUCCESS)
        return failure(err, "cannot write " + quoted(output) + ": " + describeResult(result));

    std::error_code code;
    const std::uintmax_t bytes = std::filesystem::file_size(pathFromUtf8(output), code);
    if (code || bytes == 0)
        return failure(err, "the plug-in reported success but " + quoted(output) + " is missing or empty");
    const double achieved = double(image.width) * image.height * 3 / double(bytes);
    out << output << ": " << image.width << " x " << image.height << " from " << input << ", " << bytes
        << " bytes, ratio " << fixed(achieved, 2) << ":1 (asked " << ratio << ":1), saved in " << fixed(seconds, 3)
        << " s\n";
    return kExitSuccess;
}

// ---- decode ----

// Receives the plug-in's lines into a bitmap from the host kernel.
struct DecodeTarget {
    FltBitmap *bitmap;
    std::uint32_t width;
    std::uint64_t delivered;
    Progress *progress;
    std::string problem; // set when the callback stops the load
};

FltResult FLT_API storeLine(FltFileInfo *, FltBitmap *bitmap, std::uint8_t *line, std::uint32_t, std::int32_t row,
                            std::int32_t lines, void *userData) noexcept {
    auto *target = static_cast<DecodeTarget *>(userData);
    std::uint8_t *dest = HostBitmapRow(target->bitmap, row);
    if (bitmap != target->bitmap || lines != 1 || !dest) {
        target->problem = "the plug-in delivered line " + std::to_string(row) + " outside the bitmap";
        return 0; // stops the load
    }
    std::memcpy(dest, line, std::size_t(target->width) * 3);
    target->progress->update(++target->delivered);
    return FLT_SUCCESS;
}

// "WxH", each 1 up to the largest image the tools handle.
bool parseSize(const std::string &text, std::uint32_t &width, std::uint32_t &height) {
    const std::size_t x = text.find_first_of("xX");
    return x != std::string::npos && parsePositive(std::string_view(text).substr(0, x), 1u << 30, width) &&
           parsePositive(std::string_view(text).substr(x + 1), 1u << 30, height);
}

bool parseScale(const std::string &text, std::uint32_t &divisor) {
    return text.size() > 2 && text.compare(0, 2, "1/") == 0 &&
           parsePositive(std::string_view(text).substr(2), 1u << 30, divisor);
}

int runDecode(const Arguments &args, std::ostream &out, std::ostream &err, bool showProgress,
              const Command &command) {
    const std::string &input = args.positional[0];
    const std::string &output = args.positional[1];
    const std::string *sizeText = args.value("--size");
    const std::string *scaleText = args.value("--scale");
    std::uint32_t wantWidth = 0, wantHeight = 0, divisor = 1;
    if (sizeText && scaleText)
        return usageError(command, "give --size or --scale, not both", err);
    if (sizeText && !parseSize(*sizeText, wantWidth, wantHeight))
        return usageError(command, "--size needs WxH with two whole numbers from 1, not " + quoted(*sizeText), err);
    if (scaleText && !parseScale(*scaleText, divisor))
        return usageError(command, "--scale needs 1/K with a whole number K from 1, not " + quoted(*scaleText), err);
    const imageio::Format format = imageio::formatFromName(output);
    if (format != imageio::Format::Png && format != imageio::Format::Pnm && format != imageio::Format::Tiff)
        return usageError(command, "cannot tell the format of " + quoted(output) + ": name it .png, .ppm, .pgm or .tif",
                          err);

    Plugin plugin;
    WideString name;
    if (!openInput(input, args, plugin, name, err))
        return kExitFailure;

    // The file's own size, to compute a reduction.
    std::uint32_t sizes[2] = {0, 0}, count = 0;
    if (scaleText) {
        if (!askDimensions(plugin, name, input, sizes, count, err))
            return kExitFailure;
        wantWidth = sizes[0] / divisor + (sizes[0] % divisor != 0);
        wantHeight = sizes[1] / divisor + (sizes[1] % divisor != 0);
    }

    FltFileInfo info;
    if (!askInfo(plugin, name, input, wantWidth, wantHeight, info, err))
        return kExitFailure;
    if (std::uint64_t(info.Width) * info.Height > imageio::kMaxPixels)
        return failure(err, "cannot decode " + quoted(input) + ": " + std::to_string(info.Width) + " x " +
                                std::to_string(info.Height) + " is larger than the tools handle; use --size or --scale");

    FltBitmap bitmap;
    if (!HostBitmapAlloc(&bitmap, info.Width, info.Height, 24))
        return failure(err, "out of memory for a " + std::to_string(info.Width) + " x " +
                                std::to_string(info.Height) + " bitmap");
    struct BitmapRelease {
        FltBitmap *bitmap;
        ~BitmapRelease() { HostBitmapFree(bitmap); }
    } release{&bitmap};

    Progress progress(err, showProgress, "decode", info.Height);
    DecodeTarget target{&bitmap, info.Width, 0, &progress, {}};
    FltLoadParams loadParams;
    std::memset(&loadParams, 0, sizeof loadParams);
    loadParams.FileName = name.c_str();
    loadParams.Bitmap = &bitmap;
    loadParams.Callback = storeLine;
    loadParams.UserData = &target;
    loadParams.Info = &info;
    const LeakCheck loadLeaks;
    const auto start = std::chrono::steady_clock::now();
    const FltResult loadResult = plugin.fltLoad(&loadParams);
    const double seconds = secondsSince(start);
    progress.finish();
    if (!loadLeaks.passed(err, "fltLoad"))
        return kExitFailure;
    if (!target.problem.empty())
        return failure(err, "cannot read " + quoted(input) + ": " + target.problem);
    if (loadResult != FLT_SUCCESS)
        return failure(err, "cannot read " + quoted(input) + ": " + describeResult(loadResult));
    if (target.delivered != info.Height)
        return failure(err, "cannot read " + quoted(input) + ": the plug-in delivered " +
                                std::to_string(target.delivered) + " of " + std::to_string(info.Height) + " lines");
    if (bitmap.Orientation != 1)
        return failure(err, "cannot read " + quoted(input) + ": the plug-in left the bitmap's row order at " +
                                std::to_string(bitmap.Orientation));

    imageio::Image image;
    image.width = info.Width;
    image.height = info.Height;
    image.channels = 3;
    image.pixels.resize(std::size_t(info.Width) * info.Height * 3);
    for (std::uint32_t y = 0; y < info.Height; ++y) {
        const std::uint8_t *row = HostBitmapRow(&bitmap, std::int32_t(y));
        std::uint8_t *dest = image.pixels.data() + std::size_t(y) * image.rowBytes();
        for (std::uint32_t x = 0; x < info.Width; ++x) {
            dest[3 * x] = row[3 * x + 2];
            dest[3 * x + 1] = row[3 * x + 1];
            dest[3 * x + 2] = row[3 * x];
        }
    }
    std::string error;
    if (!imageio::writeImage(output, image, error))
        return failure(err, "cannot write " + quoted(output) + ": " + error);
    out << output << ": " << info.Width << " x " << info.Height << " from " << input << ", loaded in "
        << fixed(seconds, 3) << " s\n";
    return kExitSuccess;
}

// ---- compare ----

int runCompare(const Arguments &args, std::ostream &out, std::ostream &err, const Command &command) {
    double minimum = 0;
    const std::string *minText = args.value("--min");
    if (minText) {
        const char *end = minText->data() + minText->size();
        const auto parsed = std::from_chars(minText->data(), end, minimum);
        if (minText->empty() || parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(minimum))
            return usageError(command, "--min needs a number of decibels, not " + quoted(*minText), err);
    }
    imageio::Image reference, image;
    std::string error;
    if (!imageio::readImage(args.positional[0], reference, error))
        return failure(err, "cannot read " + quoted(args.positional[0]) + ": " + error);
    if (!imageio::readImage(args.positional[1], image, error))
        return failure(err, "cannot read " + quoted(args.positional[1]) + ": " + error);
    std::string note;
    if (args.flags.count("--fit") && (reference.width != image.width || reference.height != image.height)) {
        imageio::Image scaled;
        if (!imageio::downscaleArea(reference, image.width, image.height, scaled, error))
            return failure(err, "cannot fit the reference to the image: " + error);
        note = "; reference area-downscaled from " + std::to_string(reference.width) + " x " +
               std::to_string(reference.height);
        reference = std::move(scaled);
    }
    double db = 0;
    if (!imageio::psnr(reference, image, db, error))
        return failure(err, "cannot compare: " + error + (args.flags.count("--fit") ? "" : " (try --fit)"));
    const std::string shown = std::isinf(db) ? std::string("inf") : fixed(db, 2);
    out << "PSNR " << shown << " dB (" << image.width << " x " << image.height << note << ")\n";
    if (minText && db < minimum)
        return failure(err, "PSNR " + shown + " dB is below the minimum of " + *minText + " dB");
    return kExitSuccess;
}

} // namespace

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

int run(const std::vector<std::string> &given, std::ostream &out, std::ostream &err, bool progress) {
    // "--plugin PATH" may also come before the command: it moves behind it.
    std::vector<std::string> args = given;
    std::vector<std::string> leading;
    while (!args.empty() && (args[0] == "--plugin" || args[0].rfind("--plugin=", 0) == 0)) {
        const std::size_t take = args[0] == "--plugin" && args.size() > 1 ? 2 : 1;
        leading.insert(leading.end(), args.begin(), args.begin() + std::ptrdiff_t(take));
        args.erase(args.begin(), args.begin() + std::ptrdiff_t(take));
    }
    if (!args.empty())
        args.insert(args.begin() + 1, leading.begin(), leading.end());
    if (args.empty()) {
        err << kMainUsage;
        return kExitUsage;
    }
    const std::string &name = args[0];
    if (name == "--help" || name == "-h" || name == "help") {
        if (name == "help" && args.size() > 1) {
            const Command *command = findCommand(args[1]);
            if (!command) {
                err << "ecw: unknown command '" << args[1] << "'\n" << kMainUsage;
                return kExitUsage;
            }
            printHelp(*command, out);
        } else {
            out << kMainUsage;
        }
        return kExitSuccess;
    }
    const Command *command = findCommand(name);
    if (!command) {
        err << "ecw: unknown command '" << name << "'\n" << kMainUsage;
        return kExitUsage;
    }
    Arguments parsed;
    std::string problem;
    if (!parseArguments(*command, args, parsed, problem))
        return usageError(*command, problem, err);
    if (parsed.help) {
        printHelp(*command, out);
        return kExitSuccess;
    }
    try {
        const std::string commandName = command->name;
        if (commandName == "info")
            return runInfo(parsed, out, err);
        if (commandName == "encode")
            return runEncode(parsed, out, err, progress, *command);
        if (commandName == "decode")
            return runDecode(parsed, out, err, progress, *command);
        return runCompare(parsed, out, err, *command);
    } catch (const std::bad_alloc &) {
        return failure(err, "out of memory");
    }
}

} // namespace ecwtool
