// Internal to `ecw`: the commands (info and compare in cli.cpp, encode.cpp,
// decode.cpp) and what they share in host.cpp: messages, the checks of an
// input before the plug-in sees it, and the plug-in calls every command
// makes the same way (leak check around each, the codec's reason on a
// failure).
#ifndef ECW_TOOLS_COMMANDS_H
#define ECW_TOOLS_COMMANDS_H

#include "flt_host.h"
#include "options.h"
#include "plugin.h"
#include "text.h"

#include <chrono>
#include <functional>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace ecwtool {

// One run of one command.
struct Context {
    const Command &command;
    const Arguments &args;
    std::ostream &out;
    std::ostream &err;
    bool terminal; // standard error is a terminal: progress may be drawn
    bool quiet() const { return args.flag("--quiet"); }
    bool verbose() const { return args.flag("--verbose"); }
    bool progress() const { return terminal && !quiet(); }
};

int runInfo(const Context &context);
int runEncode(const Context &context);
int runDecode(const Context &context);
int runCompare(const Context &context);
int runVerify(const Context &context);

// ---- Messages ----

std::string inQuotes(const std::string &name);

// Prints "ecw: MESSAGE" and returns exit status 1.
int failure(std::ostream &err, const std::string &message);

// Exit status and message after an interruption: 130 for SIGINT, 143 for
// SIGTERM, 129 for SIGHUP, 131 for SIGQUIT (128 + the signal's number). With
// `incomplete` (the output's name), part of the output went out already, to
// a pipe, a device or standard output, and the message says so.
int interrupted(std::ostream &err, int signal, const std::string &incomplete = {});

std::string fixed(double value, int decimals);
// A count with its thousands grouped by commas: "1,234,567".
std::string grouped(std::uint64_t count);
double secondsSince(std::chrono::steady_clock::time_point start);

// The plug-in's result as the message's end: the codec's own reason when it
// gave one, else the result's meaning, then the result's name:
// "block 12 of level 3: checksum mismatch (FLT_ECW_ERROR)".
std::string pluginFailure(const Plugin &plugin, FltResult result);

// ---- Before the plug-in ----

// Checks a file a command reads, so that the message says what is wrong:
// missing, a folder, not readable; with `codecName`, also a name whose 8-bit
// form with its terminator does not fit the codec's 260 bytes. False with
// the reason.
bool checkInputFile(const std::string &name, bool codecName, std::string &reason);

// --threads N: checks it (false, with the problem in `problem`, for a usage
// error) and gives it to the codec through ECW_THREADS, which the codec reads
// at each load and save; `threads` is 0 when the option is not given.
bool applyThreadsOption(const Arguments &args, std::uint32_t &threads, std::string &problem);

// Loads the plug-in (--plugin or the default). False once the reason is on `err`.
bool openPlugin(Plugin &plugin, const Arguments &args, std::ostream &err);

// The folder of the plug-in that --plugin names (or the default one), where
// the codec library sits beside it; empty when it is found by the system's
// search.
std::string pluginFolder(const Arguments &args);

// The UTF-16 form of a file name. False once the reason is on `err`.
bool wideName(const std::string &name, WideString &wide, std::ostream &err);

// ---- Many files ----

// One input and the output it is written to.
struct Job {
    std::string input, output;
};

// The files of encode or decode: IN OUT, or with -o DIR any number of
// inputs, each written into DIR under its own name with `extension` (".ecw")
// in place of its own. False with the problem, a usage error: a wrong count,
// standard input with -o, two inputs that would share an output.
bool planJobs(const Arguments &args, const std::string &extension, std::vector<Job> &jobs, std::string &problem);

// Runs `one` for each job, which reports its own success or failure on one
// line. With -o, DIR must be a folder; a failure of one job is reported and
// the rest are done, and `what` ("encoded") ends the line "N of M files
// encoded" when there were several. Returns 0, 1 when any failed, or the
// status of an interruption, which stops at once; for a single job, its own
// status.
int runJobs(const Context &context, const std::vector<Job> &jobs, const char *what,
            const std::function<int(const Job &)> &one);

// ---- Plug-in calls ----

// The plug-in must release every tracked block it allocates before a call
// returns; the host checks the kernel's count of live blocks around each call.
class LeakCheck {
public:
    LeakCheck();
    // True when the call left no block behind; otherwise says so on `err`.
    bool passed(std::ostream &err, const char *entryPoint) const;

private:
    std::uint32_t before_;
};

// fltInfo for `file` at the size asked for (0 x 0: its own). False once the
// reason, a failure or a leak, is on `err`.
bool askInfo(Plugin &plugin, const WideString &name, const std::string &file, std::uint32_t requestedWidth,
             std::uint32_t requestedHeight, FltFileInfo &info, std::ostream &err);

// fltEnumDimensions for `file`: its own size. False once the reason is on `err`.
bool askDimensions(Plugin &plugin, const WideString &name, const std::string &file, std::uint32_t (&sizes)[2],
                   std::uint32_t &count, std::ostream &err);

// A test hook: with ECW_TEST_HOLD_AT=N in the environment, the N-th row
// fetched or line delivered (counting from 1) says "ecw: holding at N" on
// `err` and waits (at most a minute) for an interruption, so that a test can
// interrupt the program at a known point without racing it. For encode, N =
// the height + 1 is the point after the last row, before the codec's own
// work on it.
void holdForTest(std::uint64_t count, std::ostream &err);

} // namespace ecwtool

#endif
