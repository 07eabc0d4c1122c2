// What the commands of `ecw` share: messages, input checks and the plug-in
// calls made the same way by several commands.
#include "cli.h"
#include "commands.h"

#include "host_kernel.h"
#include "platform.h"

#include "ecw_codec.h"

#include <cstdio>
#include <cstring>
#include <map>

namespace ecwtool {

// Supplies the steps the commands string together: arguments become input/output pairs, work runs
// on each pair, the plug-in is loaded and queried, and failures become a prefixed message and an
// exit status. planJobs fills the job list that runJobs later walks, so it must have returned true
// first. The plug-in queries wrap their call in a LeakCheck and read the result only once that has
// passed. Some helpers hand back false with a reason for the caller to print, while those taking
// an error stream print the message themselves. One effect outlasts its call: applyThreadsOption
// changes the process environment.
std::string inQuotes(const std::string &name) { return "'" + printable(name) + "'"; }

// The status comes back from the same call that prints the message, so a command can end with
// `return failure(...)`. Helpers that return bool drop the value.
int failure(std::ostream &err, const std::string &message) {
    err << "ecw: " << message << "\n";
    return 1;
}

// Follows the shell convention for a process ended by a signal: SIGINT, which is 2, gives 130.
// runJobs depends on this being above the ordinary statuses. `incomplete` is printed as it stands,
// so a caller that wants quotes adds them.
int interrupted(std::ostream &err, int signal, const std::string &incomplete) {
    if (incomplete.empty())
        err << "ecw: interrupted; nothing was written\n";
    else
        err << "ecw: interrupted; what went to " << incomplete << " is incomplete\n";
    return 128 + signal;
}

// snprintf cuts the text to 63 characters and a terminator, so a very large value cannot run past
// the buffer. fixed(3.14159, 2) gives "3.14".
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string grouped(std::uint64_t count) {
    const std::string digits = std::to_string(count);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in when the digits still to come, this one included, are a multiple of
        // three. For 1234567 that is at i = 1 (six left) and i = 4 (three left), giving
        // "1,234,567". The test for i = 0 keeps 123456 from starting with a comma.
        if (i != 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

// The steady clock does not follow changes to the system time, so an elapsed time cannot turn
// negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string describeResult(FltResult result);

namespace {

// Cuts the result's name off the end of its description: text ending in " (FLT_ECW_ERROR)" gives
// "(FLT_ECW_ERROR)", without the leading space. Empty when the description holds no such name.
std::string resultName(FltResult result) {
    const std::string text = describeResult(result);
    const std::size_t open = text.rfind(" (FLT_");
    return open == std::string::npos ? std::string() : text.substr(open + 1);
}

} // namespace

// Joins the codec's own reason with the result's name. Call it right after the failing call,
// before another codec call can replace the reason.
std::string pluginFailure(const Plugin &plugin, FltResult result) {
    // Only these two results come from a failing codec call; the plug-in
    // gives the others before it calls the codec, when the codec's last
    // failure would be an older one.
    if (result != FLT_ECW_ERROR && result != FLT_COMPRESS_FAILED)
        return describeResult(result);
    const std::string reason = plugin.codecFailure();
    const std::string name = resultName(result);
    // With either half missing the joined text would be only a reason or only a name, so the
    // general description stands in.
    if (reason.empty() || name.empty())
        return describeResult(result);
    return reason + " " + name;
}

// Goes from existence to kind to access, so `reason` names the first obstacle met. `codecName`
// adds the limits on names the codec itself opens; other inputs skip them.
bool checkInputFile(const std::string &name, bool codecName, std::string &reason) {
    platform::FileStatus status;
    if (!platform::fileStatus(name, status, reason))
        return false;
    if (status.kind == platform::FileKind::Missing) {
        reason = platform::missingFileReason(name);
        return false;
    }
    if (status.kind == platform::FileKind::Directory) {
        reason = "is a directory";
        return false;
    }
    if (!platform::canRead(name, reason))
        return false;
    if (codecName) {
        reason = platform::codecNameProblem(name);
        if (!reason.empty())
            return false;
        // Measured on the name in the form codecFileName gives it, which may differ in length from
        // `name`. With the terminator counted, NCS_MAX_PATH - 1 bytes is the longest name
        // accepted.
        const std::size_t bytes = platform::codecFileName(name).size() + 1;
        if (bytes > NCS_MAX_PATH) {
            reason = "the name takes " + std::to_string(bytes) + " bytes with its terminator; the codec opens names of at most " +
                     std::to_string(NCS_MAX_PATH);
            return false;
        }
    }
    return true;
}

namespace {

// The name of `path` without its folder and its last extension:
// "in/photo.tif" gives "photo", "a.b.png" gives "a.b", ".png" gives ".png".
std::string stemOf(const std::string &path) {
    // A backslash separates folders only where the platform says so. Elsewhere it is an ordinary
    // character in a name and stays in the stem.
    const std::size_t separator = path.find_last_of(platform::kPathSeparator == '/' ? "/" : "/\\");
    const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
    const std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Outputs that would be one file: the same name, ignoring ASCII case where
// the system does.
std::string sameFileKey(const std::string &name) {
    // The key serves only for comparison; the job keeps the output name with its case unchanged.
    std::string key = name;
    if (platform::kPathSeparator == '\\')
        for (char &c : key)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
    return key;
}

} // namespace

// Without --output-dir exactly two names make one job; with it every name is an input. On false,
// `jobs` may already hold the inputs before the bad one, so discard it.
bool planJobs(const Arguments &args, const std::string &extension, std::vector<Job> &jobs, std::string &problem) {
    jobs.clear();
    const std::vector<std::string> &files = args.positional;
    const std::string *folder = args.value("--output-dir");
    if (!folder) {
        if (files.size() != 2) {
            problem = files.size() < 2 ? "missing arguments"
                                       : "too many arguments (give -o DIR to write each input into a folder)";
            return false;
        }
        jobs.push_back({files[0], files[1]});
        return true;
    }
    if (folder->empty()) {
        problem = "-o needs a folder";
        return false;
    }
    std::map<std::string, std::string> taken; // output key -> the input that has it
    // A slash is accepted on every platform beside the native separator, so "out" and "out/" lead
    // to the same place.
    const bool endsInSeparator = folder->back() == '/' || folder->back() == platform::kPathSeparator;
    const std::string prefix = endsInSeparator ? *folder : *folder + platform::kPathSeparator;
    for (const std::string &input : files) {
        if (input == "-") {
            problem = "with -o the inputs must be files: standard input has no name to give its output";
            return false;
        }
        const std::string stem = stemOf(input);
        // A path that ends in a separator, such as "in/", leaves nothing to build a name from.
        if (stem.empty()) {
            problem = inQuotes(input) + " names no file to name its output after";
            return false;
        }
        // Nothing puts a dot between the two parts, so `extension` has to bring its own.
        const std::string output = prefix + stem + extension;
        // emplace keeps the entry already there, so on a clash `at` still names the earlier input.
        // "a/x.tif" and "b/x.png" clash because both reduce to "x".
        const auto [at, added] = taken.emplace(sameFileKey(output), input);
        if (!added) {
            problem = inQuotes(at->second) + " and " + inQuotes(input) + " would both be written to " +
                      inQuotes(output);
            return false;
        }
        jobs.push_back({input, output});
    }
    return true;
}

// Checks the folder once before any work, and does not create it. In a batch a failed job is
// counted and the next one still runs.
int runJobs(const Context &context, const std::vector<Job> &jobs, const char *what,
            const std::function<int(const Job &)> &one) {
    if (const std::string *folder = context.args.value("--output-dir")) {
        platform::FileStatus status;
        std::string error;
        if (!platform::fileStatus(*folder, status, error))
            return failure(context.err, "cannot write into " + inQuotes(*folder) + ": " + error);
        if (status.kind != platform::FileKind::Directory)
            return failure(context.err, "cannot write into " + inQuotes(*folder) + ": " +
                                            (status.kind == platform::FileKind::Missing ? "no such folder"
                                                                                        : "not a folder"));
    }
    if (jobs.size() == 1)
        return one(jobs[0]); // its own status, a usage error included
    std::size_t failed = 0;
    for (const Job &job : jobs) {
        // Looked at between jobs so that a signal stops the batch before another file is begun.
        if (const int signal = platform::interruption())
            return interrupted(context.err, signal);
        const int status = one(job);
        // A job interrupted by SIGINT returns 130 and ends the batch without a summary; lower
        // failures only add to the count.
        if (status > kExitUsage) // interrupted
            return status;
        if (status != kExitSuccess)
            ++failed;
    }
    if (jobs.size() > 1 && !context.quiet())
        context.out << jobs.size() - failed << " of " << jobs.size() << " files " << what << "\n";
    // In a batch, usage errors and other failures merge into one status.
    return failed ? kExitFailure : kExitSuccess;
}

// The count is taken at construction, so create the object directly before the plug-in call and
// ask passed() directly after it. Host blocks allocated in between would be counted against the
// plug-in.
LeakCheck::LeakCheck() : before_(HostLiveBlocks()) {}

bool LeakCheck::passed(std::ostream &err, const char *entryPoint) const {
    const std::uint32_t after = HostLiveBlocks();
    // Only growth fails: 5 blocks before and 7 after reports 2, while a call that frees older
    // blocks passes.
    if (after <= before_)
        return true;
    char report[1024];
    HostLiveReport(report, sizeof report);
    err << "ecw: the plug-in's " << entryPoint << " left " << (after - before_) << " memory blocks allocated:\n"
        << report;
    return false;
}

// `threads` stays 0 when the option is absent, even if the variable sets a count. A given option
// overwrites the variable for this process, so apply it before the codec reads it.
bool applyThreadsOption(const Arguments &args, std::uint32_t &threads, std::string &problem) {
    threads = 0;
    const std::string *text = args.value("--threads");
    if (!text) {
        // The variable sets the count the same way, so it is held to the same
        // rule: a value the option would refuse is a usage error, not
        // silently every hardware thread (empty is unset).
        const std::string variable = platform::environment("ECW_THREADS");
        // Parsed only to validate it; the number is dropped because the variable is already in
        // place.
        std::uint32_t ignored = 0;
        if (!variable.empty() && !parseThreads(variable, ignored)) {
            problem = "ECW_THREADS needs a whole number from 1 to " + std::to_string(kMaxThreadsOption) +
                      ", as --threads does, not " + inQuotes(variable);
            return false;
        }
        return true;
    }
    if (!parseThreads(*text, threads)) {
        problem = "--threads needs a whole number from 1 to " + std::to_string(kMaxThreadsOption) + ", not " +
                  inQuotes(*text);
        return false;
    }
    if (!platform::setEnvironment("ECW_THREADS", std::to_string(threads))) {
        problem = "cannot set ECW_THREADS for the codec";
        return false;
    }
    return true;
}

bool openPlugin(Plugin &plugin, const Arguments &args, std::ostream &err) {
    const std::string *given = args.value("--plugin");
    const std::string path = given ? *given : defaultPluginPath();
    std::string error;
    if (plugin.open(path, error))
        return true;
    failure(err, "cannot load the plug-in " + inQuotes(path) + ": " + error);
    return false;
}

// Chooses the path by the same rule as openPlugin, so the two must change together. A bare file
// name gives an empty string.
std::string pluginFolder(const Arguments &args) {
    const std::string *given = args.value("--plugin");
    const std::string path = given ? *given : defaultPluginPath();
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? std::string() : path.substr(0, separator);
}

// Prints the reason itself, so on false the caller only has to stop.
bool wideName(const std::string &name, WideString &wide, std::ostream &err) {
    if (utf8ToUtf16(name, wide))
        return true;
    failure(err, "file name " + inQuotes(name) +
                     " is not valid UTF-8: ecw reads and writes names as UTF-8, whatever the locale says");
    return false;
}

// The plug-in opens `name`; `file` serves only for messages, where "-" becomes "standard input".
bool askInfo(Plugin &plugin, const WideString &name, const std::string &file, std::uint32_t requestedWidth,
             std::uint32_t requestedHeight, FltFileInfo &info, std::ostream &err) {
    // Both structures are cleared so that fields not set here reach the plug-in as zero and `info`
    // carries nothing over from an earlier call.
    std::memset(&info, 0, sizeof info);
    FltInfoParams infoParams;
    std::memset(&infoParams, 0, sizeof infoParams);
    infoParams.FileName = name.c_str();
    infoParams.Info = &info;
    infoParams.RequestedWidth = requestedWidth;
    infoParams.RequestedHeight = requestedHeight;
    const LeakCheck infoLeaks;
    const FltResult infoResult = plugin.fltInfo(&infoParams);
    // Tested before the result, so a call that succeeded but left blocks behind still fails. If
    // both went wrong, only the leak is reported.
    if (!infoLeaks.passed(err, "fltInfo"))
        return false;
    if (infoResult != FLT_SUCCESS) {
        failure(err, "cannot read " + (file == "-" ? std::string("standard input") : inQuotes(file)) + ": " + pluginFailure(plugin, infoResult));
        return false;
    }
    return true;
}

// `sizes` is a reference to an array of exactly two, so a buffer of another length does not
// compile. `count` goes to the plug-in by address with the value the caller gave it.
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
        failure(err, "cannot read " + (file == "-" ? std::string("standard input") : inQuotes(file)) + ": " + pluginFailure(plugin, enumResult));
        return false;
    }
    return true;
}

void holdForTest(std::uint64_t count, std::ostream &err) {
    // Read once per process; later changes to the variable have no effect.
    static const std::string hold = platform::environment("ECW_TEST_HOLD_AT");
    if (hold.empty() || hold != std::to_string(count))
        return;
    // endl flushes, so a test watching the stream sees the line before the wait begins.
    err << "ecw: holding at " << count << std::endl;
    // The wait ends after 6000 sleeps at the latest, or sooner on a signal.
    for (int waited = 0; waited < 6000 && !platform::interruption(); ++waited)
        platform::sleepFor(10);
}

} // namespace ecwtool
