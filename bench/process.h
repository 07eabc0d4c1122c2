// Runs one benchmark phase as a child process and measures it (Linux).
//
// Each phase gets a fresh process so that its peak memory is its own: the
// kernel's high-water mark of the child's resident set, read by wait4().
#ifndef BENCH_PROCESS_H
#define BENCH_PROCESS_H

#include <map>
#include <string>
#include <vector>

namespace bench {

struct ChildRun {
    bool ok = false;          // started and exited with status 0
    double wallSeconds = 0;   // from spawn to exit
    long maxRssKb = 0;        // peak resident set of the child
    std::string output;       // what it wrote to its standard output
};

// Runs argv[0] (looked up in PATH) with its standard output captured through
// `outPath` and its standard error appended to `logPath`.
ChildRun runChild(const std::vector<std::string> &argv, const std::string &outPath,
                  const std::string &logPath);

// "key=value" lines of a child's output.
std::map<std::string, std::string> parseKeyValues(const std::string &text);

// The running program's own path, for running it again as a child.
std::string selfPath();

// This process's peak resident set in KiB (VmHWM), 0 when unknown.
long peakRssKb();

} // namespace bench

#endif
