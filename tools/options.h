// The command line of `ecw`, apart from what the commands do: the commands
// and their options, the usage texts, and strict parsing of option values.
// Every problem found here is a usage error (exit status 2) reported before
// any file is touched.
#ifndef ECW_TOOLS_OPTIONS_H
#define ECW_TOOLS_OPTIONS_H

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace ecwtool {

struct Command {
    const char *name;
    const char *synopsis;
    const char *details;
    std::set<std::string> valueOptions; // options that take a value, by long name
    std::set<std::string> flagOptions;  // options without one
    std::size_t positionals;
    bool repeatsLast = false; // the last positional may be given any number of times
};

// The command named `name`, or null.
const Command *findCommand(const std::string &name);

// The program's usage (ecw --help) and a command's (ecw COMMAND --help).
void printMainUsage(std::ostream &out);
void printHelp(const Command &command, std::ostream &out);

// The version line of `ecw --version`.
std::string versionText();

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    bool help = false;

    const std::string *value(const std::string &option) const {
        const auto it = values.find(option);
        return it == values.end() ? nullptr : &it->second;
    }
    bool flag(const std::string &option) const { return flags.count(option) != 0; }
};

// Moves the options that may stand before the command (--plugin PATH, -q,
// -v and their long forms) behind it, so that the command's parser sees them.
std::vector<std::string> commandFirst(const std::vector<std::string> &args);

// Parses what follows the command (args[0]). Options may stand anywhere, as
// "--name value" or "--name=value"; -q, -v and -n are --quiet, --verbose and
// --no-clobber; "-" is a file name (standard input or output); "--" ends the
// options. False with the problem in `error`.
bool parseArguments(const Command &command, const std::vector<std::string> &args, Arguments &parsed,
                    std::string &error);

// Prints the problem and the command's synopsis; returns exit status 2.
int usageError(const Command &command, const std::string &problem, std::ostream &err);

// ---- Option values ----

// A compression ratio: a whole number from 1 (lossless) to 100.
bool parseRatio(const std::string &text, std::int32_t &ratio);

// A thread count for --threads: a whole number from 1 (no threads beside the
// calling one) to kMaxThreadsOption, the most the codec uses.
constexpr std::uint32_t kMaxThreadsOption = 64;
bool parseThreads(const std::string &text, std::uint32_t &threads);

// "WxH", "Wx" or "xH" (each number 1 up to 2^30); a side left out is 0 and
// follows the aspect ratio. "WxH!" (`exact`) asks for that size; "WxH" for
// the image fitted inside the box.
bool parseSize(const std::string &text, std::uint32_t &width, std::uint32_t &height, bool &exact);

// "X,Y,W,H": a window's left and top column and row (whole numbers from 0)
// and its width and height (from 1), each below 2^31. Whether it lies
// inside an image is for the caller, who knows the image.
struct Region {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};
bool parseRegion(const std::string &text, Region &region);

// "1/K", K a whole number from 1 up to 2^30.
bool parseScale(const std::string &text, std::uint32_t &divisor);

// The output formats of decode, by name (ppm, pgm, png, tif or tiff; on
// Windows also jpg, jpeg and bmp, which the system's codecs write there) or
// by a file name's extension.
enum class OutputFormat { Unknown, Ppm, Pgm, Png, Tiff, Jpeg, Bmp };
// Their names and extensions as messages list them: "ppm, pgm, png or tiff",
// ".png, .ppm, .pgm or .tif" (more on Windows).
extern const char kOutputFormatNames[];
extern const char kOutputExtensions[];
OutputFormat parseFormat(const std::string &name);
OutputFormat formatOfFileName(const std::string &fileName);

} // namespace ecwtool

#endif
