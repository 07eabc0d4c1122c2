// The commands of `ecw`, their usage texts and the parsing of the command line.
#include "options.h"
#include "platform.h"

#include "text.h"

#include <algorithm>
#include <cctype>

#ifndef ECW_VERSION
// Lets a build that defines no version compile; `ecw --version` text then starts with "ecw
// unknown".
#define ECW_VERSION "unknown"
#endif

namespace ecwtool {
namespace {

// Added by printHelp for commands that accept --quiet, so their own details need not repeat it.
const char kCommonOptionHelp[] = "  -q, --quiet     print nothing but errors (no notes, no progress)\n"
                                 "  -v, --verbose   also print the time taken by each step on standard error\n";

// Also carries the --help line, so a command without --plugin has to list --help in its own
// details, as compare does.
const char kPluginOptionHelp[] = "  --plugin PATH   the plug-in library to load (default: the one beside ecw)\n"
                                 "  --help          show this text\n";

#ifdef _WIN32
// Shown for commands that accept --no-clobber. The two platform versions are separate texts, so a
// change to the rules has to be made in both.
const char kOutputRules[] =
    "\n"
    "OUT may be '-' for standard output, and NUL to write nothing. An existing OUT\n"
    "is replaced in one step (a temporary file beside it takes its place) and\n"
    "keeps its attributes; devices are written in place. Refused before any work:\n"
    "OUT is the input (also through hard links), read-only, a folder, or exists\n"
    "and -n is given. A failure or an interruption (Ctrl-C: exit status 130;\n"
    "Ctrl-Break or closing the console: 143) leaves OUT as it was and no\n"
    "temporary file behind.\n";
#else
// The exit statuses are 128 plus the signal's number: SIGINT is 2 and gives 130, SIGTERM is 15 and
// gives 143.
const char kOutputRules[] =
    "\n"
    "OUT may be '-' for standard output. An existing OUT is replaced in one step\n"
    "(a temporary file beside it is renamed over it) and keeps its permissions; a\n"
    "symbolic link is written through to its target; devices and named pipes\n"
    "(/dev/null) are written in place. Refused before any work: OUT is the input\n"
    "(also through links), read-only, a folder, or exists and -n is given. A\n"
    "failure or an interruption (Ctrl-C: exit status 130, SIGTERM: 143) leaves\n"
    "OUT as it was and no temporary file behind.\n";
#endif

// Each entry holds the name, synopsis, details, options with a value, options without one, the
// least number of positional arguments, and whether more may follow. Without that last mark the
// number is exact, so compare takes two. encode and decode ask for one because `IN -o DIR` is
// enough, so parseArguments also lets a lone IN through. The option sets hold long names only, as
// short forms are translated before the lookup.
const Command kCommands[] = {
    {"info", "ecw info FILE.ecw... [--json] [--plugin PATH]",
     "Shows what the plug-in reports of ECW files (fltInfo and fltEnumDimensions)\n"
     "and what the codec says of them: bands, wavelet levels, compression ratio.\n"
     "A file that cannot be read is reported and the others are still shown;\n"
     "the exit status is then 1.\n"
     "  --json          one JSON object per file, each on a line of its own\n",
     {"--plugin"},
     {"--json"},
     1,
     true},
    {"encode", "ecw encode IN OUT.ecw | IN... -o DIR [--ratio N | --lossless] [--threads N] [-n] [-q | -v] [--plugin PATH]",
#ifdef _WIN32
     "Compresses a PNG, PPM/PGM, TIFF, JPEG or BMP image (recognised by its content;\n"
     "IN may be '-' for standard input) to ECW through the plug-in's fltSave, as a\n"
#else
     "Compresses a PNG, PPM/PGM, TIFF or JPEG image (recognised by its content; IN\n"
     "may be '-' for standard input) to ECW through the plug-in's fltSave, as a\n"
#endif
     "24-bit bitmap (grey images as equal red, green and blue). The image must be at\n"
     "least 128 x 128 pixels. While it works the codec keeps temporary files of about\n"
     "half the raw image (width x height x 3 bytes) in the temporary folder (TMPDIR),\n"
     "and the input's lines coded losslessly while the lossless file may still be the\n"
     "smaller; what a conversion changes or drops (alpha, deep samples, a TIFF's\n"
     "later pages, an EXIF orientation, an ICC profile) is said in a note.\n"
     "  --ratio N       target compression ratio, 1 to 100 (default 20); 1 is lossless;\n"
     "                  at any ratio the lossless file is written where it is the\n"
     "                  smaller, and the summary says so\n"
     "  --lossless      the same as --ratio 1\n"
     "  --threads N     threads the codec may use, 1 to 64 (default: ECW_THREADS, held\n"
     "                  to the same rule, or every hardware thread the process may\n"
     "                  run on); 1: no others\n"
     "  -o DIR          encode each IN into the folder DIR, as its name with .ecw in\n"
     "                  place of its extension; one line per file, a failure of one\n"
     "                  reported and the others still done (exit status 1)\n"
     "  -n, --no-clobber  refuse to replace an existing OUT\n",
     {"--plugin", "--ratio", "--threads", "--output-dir"},
     {"--lossless", "--no-clobber", "--quiet", "--verbose"},
     1,
     true},
    {"decode", "ecw decode IN.ecw OUT | IN.ecw... -o DIR [--region X,Y,W,H] [--size WxH[!] | --scale 1/K] [--format F] [--quality N] [--compression C] [--threads N] [-n] [-q | -v] [--plugin PATH]",
     "Decompresses an ECW file (IN.ecw may be '-': standard input, kept in a\n"
     "temporary file) through the plug-in's fltInfo and fltLoad and writes\n"
#ifdef _WIN32
     "it as PNG, PPM, PGM (grey), TIFF, JPEG or BMP, chosen by OUT's extension or\n"
     "--format.\n"
#else
     "it as PNG, PPM, PGM (grey) or TIFF, chosen by OUT's extension or --format.\n"
#endif
     "  --size WxH      fits inside W x H pixels keeping the aspect ratio (never\n"
     "                  larger than the file)\n"
     "  --size WxH!     exactly W x H pixels (each side at most the file's)\n"
     "  --size Wx, xH   W pixels wide, or H high, the other side following the\n"
     "                  file's aspect ratio (never larger than the file)\n"
     "  --scale 1/K     reduced by K in each direction (sides rounded up)\n"
     "  --region X,Y,W,H  only the window of W x H pixels whose top-left pixel is\n"
     "                  column X, row Y (from 0), read through the codec itself:\n"
     "                  at full resolution whatever the file's size; --size and\n"
     "                  --scale then apply to the window\n"
#ifdef _WIN32
     "  --format F      ppm, pgm, png, tiff, jpg or bmp (needed when OUT is '-')\n"
#else
     "  --format F      ppm, pgm, png or tiff (needed when OUT is '-')\n"
#endif
     "  --threads N     threads the codec and the PNG writer may use, 1 to 64\n"
     "                  (default: ECW_THREADS, or every hardware thread); 1: no others\n"
#ifdef _WIN32
     "  --quality N     JPEG output's quality, 1 to 100 (default 90)\n"
#else
     "  --quality N     JPEG output's quality, 1 to 100 (default 90; JPEG is written\n"
     "                  on Windows)\n"
#endif
     "  --compression C TIFF output's compression: none, lzw or deflate (default)\n"
     "  -o DIR          decode each IN into the folder DIR, as its name with the\n"
     "                  format's extension in place of its own (--format, default\n"
     "                  png); one line per file, a failure of one reported and the\n"
     "                  others still done (exit status 1)\n"
     "  -n, --no-clobber  refuse to replace an existing OUT\n",
     {"--plugin", "--size", "--scale", "--format", "--threads", "--region", "--output-dir", "--quality",
      "--compression"},
     {"--no-clobber", "--quiet", "--verbose"},
     1,
     true},
    {"verify", "ecw verify FILE.ecw... [--threads N] [-q | -v] [--plugin PATH]",
     "Checks ECW files without decoding them: the header, every index entry and\n"
     "every block's bytes against their checksums, on all threads. One line per\n"
     "file (with -q only those that are not sound); exit status 0 when every file\n"
     "is sound, 1 when any is not.\n"
     "  --threads N     threads the codec may use, 1 to 64 (default: ECW_THREADS, or\n"
     "                  every hardware thread the process may run on); 1: no others\n",
     {"--plugin", "--threads"},
     {"--quiet", "--verbose"},
     1,
     true},
    {"compare", "ecw compare REFERENCE IMAGE [--fit] [--min DB]",
     "Prints the PSNR of IMAGE against REFERENCE over red, green and blue. Either\n"
     "may be '-' for standard input (not both).\n"
     "  --fit           first downscale REFERENCE by area averaging to IMAGE's size\n"
     "  --min DB        fail (exit status 1) when the PSNR is below DB\n"
     "  --help          show this text\n",
     {"--min"},
     {"--fit"},
     2},
};

// Written by hand beside the synopses in kCommands, not built from them, so a new command or
// option has to be added in both places.
const char kMainUsage[] =
    "usage: ecw COMMAND [ARGUMENTS]\n"
    "       ecw --version [--plugin PATH]    ecw's, the plug-in's and the codec's versions\n"
    "\n"
    "Drives the ECW plug-in the way the host toolkit does: loads the plug-in\n"
    "library at run time and calls its entry points.\n"
    "\n"
    "commands:\n"
    "  info FILE.ecw... [--json]          what the plug-in and the codec report\n"
    "  verify FILE.ecw...                 check every block of ECW files\n"
    "  encode IN OUT.ecw [--ratio N]      compress a PNG, PPM/PGM, TIFF or JPEG image\n"
    "  encode IN... -o DIR                each of many into a folder\n"
    "  decode IN.ecw OUT [--size WxH | --scale 1/K] [--region X,Y,W,H]\n"
#ifdef _WIN32
    "                                     decompress to PNG, PPM/PGM, TIFF, JPEG or BMP\n"
#else
    "                                     decompress to PNG, PPM/PGM or TIFF\n"
#endif
    "  decode IN.ecw... -o DIR [--format F]  each of many into a folder\n"
    "  compare REFERENCE IMAGE [--fit] [--min DB]\n"
    "                                     PSNR of an image against a reference\n"
    "  help [COMMAND]                     this text, or a command's\n"
    "\n"
    "The commands that use the plug-in take --plugin PATH (default: the plug-in\n"
    "library in the folder of ecw); encode and decode take -q (quiet) and -v\n"
    "(timings). '-' is standard input or output. Exit status: 0 success,\n"
#ifdef _WIN32
    "1 failure, 2 bad arguments, 130 when interrupted by Ctrl-C, 143 by\n"
    "Ctrl-Break, closing the console, logging off or shutting down. ecw /? is\n"
    "ecw --help.\n"
    "\n"
    "Images to encode must be at least 128 x 128 pixels. While it encodes, the\n"
    "codec keeps temporary files of about half the raw image (width x height x 3\n"
    "bytes) in the temporary folder (TEMP), which ecw removes.\n";
#else
    "1 failure, 2 bad arguments, 128 + the signal's number when interrupted\n"
    "(130 Ctrl-C, 143 SIGTERM, 129 SIGHUP, 131 SIGQUIT).\n"
    "\n"
    "Images to encode must be at least 128 x 128 pixels. While it encodes, the\n"
    "codec keeps temporary files of about half the raw image (width x height x 3\n"
    "bytes) in the temporary folder (TMPDIR), which ecw removes.\n";
#endif

// Short forms and the long options they stand for.
const std::map<std::string, std::string> kShortOptions = {
    {"-q", "--quiet"}, {"-v", "--verbose"}, {"-n", "--no-clobber"}, {"-o", "--output-dir"}};

// The flags that may stand before the command name. They take no value, so commandFirst moves
// exactly one argument for each; -n and -o are not accepted there.
bool isLeadingOption(const std::string &arg) {
    return arg == "-q" || arg == "-v" || arg == "--quiet" || arg == "--verbose";
}

} // namespace

// The match is exact, case included. The result points into the static table, so it stays valid
// and must not be freed; an unknown name gives null.
const Command *findCommand(const std::string &name) {
    for (const Command &command : kCommands)
        if (name == command.name)
            return &command;
    return nullptr;
}

void printMainUsage(std::ostream &out) { out << kMainUsage; }

// The option sets decide which shared texts follow: verify gets the common and plug-in options but
// no output rules, and compare gets none of the three. Adding an option to a set can therefore
// change the help as well as the parsing.
void printHelp(const Command &command, std::ostream &out) {
    out << "usage: " << command.synopsis << "\n\n" << command.details;
    if (command.flagOptions.count("--quiet"))
        out << kCommonOptionHelp;
    if (command.valueOptions.count("--plugin"))
        out << kPluginOptionHelp;
    if (command.flagOptions.count("--no-clobber"))
        out << kOutputRules;
}

std::string versionText() { return std::string("ecw ") + ECW_VERSION + "\n"; }

// Moves options given before the command to just behind it, because parseArguments expects the
// command at index 0. For example `--plugin p.so -q info a.ecw` becomes `info --plugin p.so -q
// a.ecw`. Whether the command accepts them is left to parseArguments, so `-q compare` ends as an
// unknown option there.
std::vector<std::string> commandFirst(const std::vector<std::string> &given) {
    std::vector<std::string> args = given;
    std::vector<std::string> leading;
    // The rfind call with position 0 is a prefix test, for the form --plugin=PATH. After each
    // round the next argument has moved to index 0.
    while (!args.empty() &&
           (args[0] == "--plugin" || args[0].rfind("--plugin=", 0) == 0 || isLeadingOption(args[0]))) {
        // A separate path travels with its option. A --plugin that ends the line has no path and
        // is taken alone, which also keeps the erase within the vector.
        const std::size_t take = args[0] == "--plugin" && args.size() > 1 ? 2 : 1;
        leading.insert(leading.end(), args.begin(), args.begin() + std::ptrdiff_t(take));
        args.erase(args.begin(), args.begin() + std::ptrdiff_t(take));
    }
    // With no command left the result is empty and the leading options are lost, so callers have
    // to check for an empty list. Otherwise they keep their order and land before the command's
    // own arguments, where a second --plugin is still noticed.
    if (!args.empty())
        args.insert(args.begin() + 1, leading.begin(), leading.end());
    return args;
}

// Sorts the arguments into positionals, flags and values by the command's option sets. Values are
// stored as text; their form is checked by parseRatio, parseSize and the others. `parsed` should
// start empty, since an option already in it counts as given twice, and after a failure it holds
// whatever came before the error.
bool parseArguments(const Command &command, const std::vector<std::string> &args, Arguments &parsed,
                    std::string &error) {
    // Set by "--", after which arguments such as "-x.png" are taken as file names.
    bool optionsEnded = false;
    // Index 0 is the command's own name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // A lone "-" means standard input or output, so it is positional, and so is an empty
        // argument. Anything longer that starts with a dash is an option, negative numbers
        // included.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Parsing goes on after --help, so a wrong option later in the line is still an error;
        // only the count of positionals is waived.
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        // Without '=' this is npos, and substr then returns the whole argument. Short forms are
        // translated after the split, so "-o=DIR" works like "--output-dir=DIR". They cannot be
        // joined: "-qv" is looked up as it stands and refused.
        const std::size_t equals = arg.find('=');
        std::string name = arg.substr(0, equals);
        if (const auto shortForm = kShortOptions.find(name); shortForm != kShortOptions.end())
            name = shortForm->second;
        if (command.flagOptions.count(name)) {
            if (equals != std::string::npos) {
                error = "option " + name + " takes no value";
                return false;
            }
            // A set, so repeating a flag does no harm, unlike repeating an option with a value.
            parsed.flags.insert(name);
            continue;
        }
        // Tested after the flags, so what reaches this point is in neither set. The message quotes
        // the argument as typed, while the others give the long name.
        if (!command.valueOptions.count(name)) {
            error = "unknown option '" + arg + "'";
            return false;
        }
        // Works on the long name, so "-o a --output-dir b" is caught too.
        if (parsed.values.count(name)) {
            error = "option " + name + " given twice";
            return false;
        }
        // The split is at the first '=', so a value may contain more of them: "--plugin=a=b" gives
        // "a=b". "--size=" stores an empty value, which parseSize then refuses.
        if (equals != std::string::npos) {
            parsed.values[name] = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like: in "-o -q" the folder is "-q",
            // and no quiet flag is set. Advancing `i` keeps it from being read again as an
            // argument of its own.
            parsed.values[name] = args[++i];
        } else {
            error = "option " + name + " needs a value";
            return false;
        }
    }
    // `positionals` is always the minimum, and also the maximum unless the last argument may
    // repeat.
    if (!parsed.help && (parsed.positional.size() < command.positionals ||
                         (parsed.positional.size() > command.positionals && !command.repeatsLast))) {
        error = parsed.positional.size() < command.positionals ? "missing arguments" : "too many arguments";
        return false;
    }
    // Checked after the loop, so the order of the two does not matter and short forms count as
    // well.
    if (parsed.flag("--quiet") && parsed.flag("--verbose")) {
        error = "give -q or -v, not both";
        return false;
    }
    return true;
}

// Returns the exit status for bad arguments, so that a caller can report the problem and return in
// one statement.
int usageError(const Command &command, const std::string &problem, std::ostream &err) {
    err << "ecw " << command.name << ": " << problem << "\nusage: " << command.synopsis << "\nTry 'ecw "
        << command.name << " --help' for more.\n";
    return 2;
}

// Parsed into a temporary, so `ratio` keeps its value when the text is refused. The limit of 100
// means the conversion to a signed number cannot overflow.
bool parseRatio(const std::string &text, std::int32_t &ratio) {
    std::uint32_t value = 0;
    if (!parsePositive(text, 100, value))
        return false;
    ratio = std::int32_t(value);
    return true;
}

// The help texts spell this limit out as 64, so they have to follow any change of
// kMaxThreadsOption.
bool parseThreads(const std::string &text, std::uint32_t &threads) {
    return parsePositive(text, kMaxThreadsOption, threads);
}

// A side that is left out comes back as 0, so callers must read 0 as "follow the aspect ratio" and
// not as a size. "800x600" gives 800, 600; "800x" gives 800, 0; "x600" gives 0, 600; "800x600!"
// gives 800, 600 with `exact` set. The outputs are meaningful only when the result is true.
bool parseSize(const std::string &text, std::uint32_t &width, std::uint32_t &height, bool &exact) {
    exact = !text.empty() && text.back() == '!';
    // A view without the closing '!', so the right-hand number is parsed from digits alone.
    const std::string_view given = std::string_view(text).substr(0, text.size() - (exact ? 1 : 0));
    const std::size_t x = given.find_first_of("xX");
    if (x == std::string::npos)
        return false;
    const std::string_view left = given.substr(0, x), right = given.substr(x + 1);
    if (left.empty() && right.empty())
        return false;
    if (exact && (left.empty() || right.empty()))
        return false; // '!' is for a box, both sides given
    // Cleared before parsing because an empty side skips parsePositive and would otherwise keep
    // the caller's old value.
    width = height = 0;
    return (left.empty() || parsePositive(left, 1u << 30, width)) &&
           (right.empty() || parsePositive(right, 1u << 30, height));
}

// Reads exactly four numbers: "10,0,640,480" gives column 10, row 0 and a window of 640 x 480.
// `region` is written only after all four have passed, so a refused text leaves it unchanged.
bool parseRegion(const std::string &text, Region &region) {
    std::uint32_t values[4] = {};
    std::string_view rest = text;
    for (int i = 0; i < 4; ++i) {
        // The first three fields end at a comma and the last takes all that remains. Too few
        // fields are therefore noticed as a missing comma, while a fifth stays inside the last
        // number's text.
        const std::size_t comma = i < 3 ? rest.find(',') : rest.size();
        if (comma == std::string_view::npos)
            return false;
        const std::string_view part = rest.substr(0, comma);
        // Column and row count from 0, so zero is let through for those two only, and only as a
        // plain "0". The limit is 2^31 - 1, so a corner plus a side is at most 4294967294 and
        // still fits 32 unsigned bits.
        if (i < 2 && part == "0")
            values[i] = 0;
        else if (!parsePositive(part, 0x7FFFFFFFu, values[i]))
            return false;
        // On the last round `comma` is the length of the text, and substr from one past it would
        // throw.
        rest = i < 3 ? rest.substr(comma + 1) : std::string_view();
    }
    region = {values[0], values[1], values[2], values[3]};
    return true;
}

// Only a numerator of 1 is taken: "1/4" gives 4, "2/4" is refused. The length test comes first and
// rejects "1/" with nothing after it.
bool parseScale(const std::string &text, std::uint32_t &divisor) {
    return text.size() > 2 && text.compare(0, 2, "1/") == 0 &&
           parsePositive(std::string_view(text).substr(2), 1u << 30, divisor);
}

#ifdef _WIN32
// Lists for messages, kept by hand: they must name what parseFormat accepts on the same platform.
// The spellings pnm, tif and jpeg are accepted as well but not listed.
const char kOutputFormatNames[] = "ppm, pgm, png, tiff, jpg or bmp";
const char kOutputExtensions[] = ".png, .ppm, .pgm, .tif, .jpg or .bmp";
#else
// Without the Windows branch of parseFormat, jpg and bmp give Unknown, so they are absent here.
const char kOutputFormatNames[] = "ppm, pgm, png or tiff";
const char kOutputExtensions[] = ".png, .ppm, .pgm or .tif";
#endif

// Takes a name without a dot, in any case: "TIFF" and "tif" give the same format. Anything else,
// an empty name included, gives Unknown, which callers have to handle.
OutputFormat parseFormat(const std::string &given) {
    std::string name = given;
    // The lambda takes an unsigned char because tolower is undefined for negative values, which
    // bytes of UTF-8 names can be where char is signed.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (name == "ppm" || name == "pnm")
        return OutputFormat::Ppm;
    if (name == "pgm")
        return OutputFormat::Pgm;
    if (name == "png")
        return OutputFormat::Png;
    if (name == "tif" || name == "tiff")
        return OutputFormat::Tiff;
#ifdef _WIN32
    if (name == "jpg" || name == "jpeg")
        return OutputFormat::Jpeg;
    if (name == "bmp")
        return OutputFormat::Bmp;
#endif
    return OutputFormat::Unknown;
}

// Goes by the name alone and never opens the file. The null device has to be tested first, since
// its name has no extension and would end as Unknown. So does "-", which is why --format is needed
// for standard output.
OutputFormat formatOfFileName(const std::string &fileName) {
    // Nothing is kept: the cheapest format to write.
    if (platform::isNullDevice(fileName))
        return OutputFormat::Ppm;
    // Only the last extension counts: "a.tar.png" is a PNG. A dot before the last slash belongs to
    // a folder, so "out.d/image", with its dot at 3 and slash at 5, has no extension.
    const std::size_t dot = fileName.find_last_of('.');
    // Both kinds of slash end a folder name on every platform.
    const std::size_t slash = fileName.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return OutputFormat::Unknown;
    return parseFormat(fileName.substr(dot + 1));
}

} // namespace ecwtool
