// The command-line host `ecw`: drives the ECW plug-in the way the host
// toolkit does. main() only gathers the command line and calls run(), so
// that tests can run every command in-process.
#ifndef ECW_TOOLS_CLI_H
#define ECW_TOOLS_CLI_H

#include "flt_host.h"

#include <ostream>
#include <string>
#include <vector>

namespace ecwtool {

// Exit statuses.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1; // the plug-in, the codec or a file failed
inline constexpr int kExitUsage = 2;   // bad arguments, found before any work
// Interrupted by a signal: 128 + its number (130 for SIGINT, 143 for SIGTERM).

// Runs one command. `args` are the arguments after the program name (UTF-8);
// --plugin PATH may stand before the command as well as after it.
// Results go to `out`; errors, one line each, notes, timings and the progress
// bar (only when `terminal` is set: standard error is a terminal) go to
// `err`. Image data for the output "-" goes to the process's standard output,
// and the summary line of such a run to `err`.
int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err, bool terminal);

// What a result code of the plug-in means, for messages: a short phrase and
// the code's name, e.g. "not a valid ECW file or unreadable (FLT_ECW_ERROR)".
std::string describeResult(FltResult result);

} // namespace ecwtool

#endif
