// Runs a piece of a test in a child process under a resource limit (a file
// size limit for a full disk; an address-space cap a fixed amount above what
// the process already maps, so that an allocation sized by a hostile file's
// claim fails inside the child instead of being served by overcommit). The
// child reports failed checks as text. Also the count of open descriptors,
// to see a file left open.
//
// AddressSanitizer reserves terabytes of address space for its shadow memory
// at start-up, so no address-space cap can be set under it: there the piece
// runs in-process and without a cap (kBudgetApplies is false).
#ifndef BUDGET_H
#define BUDGET_H

#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define RELIABILITY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RELIABILITY_ASAN 1
#endif
#endif

namespace budget {

#ifdef RELIABILITY_ASAN
constexpr bool kBudgetApplies = false;
#else
constexpr bool kBudgetApplies = true;
#endif
constexpr const char *kNoBudgetReason =
    "no address-space cap under AddressSanitizer (its shadow memory alone exceeds any cap)";

// Bytes of address space the process maps now.
inline uint64_t mappedBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// Entries in the process's descriptor list now (the open files, plus the
// list's own entries): a call that leaves a file open raises it.
inline int openDescriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// Runs `body` in a child process after `limit` has set it up (false: the
// set-up failed); returns what `body` returned ("" when all its checks
// passed), or how the child died.
inline std::string inChild(const std::function<bool()> &limit, const std::function<std::string()> &body) {
    std::fflush(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        close(fds[0]);
        std::string report = limit() ? body() : "the child's limit could not be set";
        ssize_t written = write(fds[1], report.data(), report.size());
        (void)written;
        close(fds[1]);
        _exit(report.empty() ? 0 : 1);
    }
    close(fds[1]);
    std::string report;
    char chunk[512];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) report.append(chunk, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) report += "\nchild killed by signal " + std::to_string(WTERMSIG(status));
    else if (WEXITSTATUS(status) != 0 && report.empty()) report = "child exited with " + std::to_string(WEXITSTATUS(status));
    return report;
}

// Runs `body` with at most `extra` bytes of address space beyond the current
// mapping (in a child), or in-process where no cap applies.
inline std::string run(uint64_t extra, const std::function<std::string()> &body) {
    if (!kBudgetApplies) return body();
    return inChild(
        [extra] {
            const auto bytes = static_cast<rlim_t>(mappedBytes() + extra);
            const rlimit cap{bytes, bytes};
            return setrlimit(RLIMIT_AS, &cap) == 0;
        },
        body);
}

} // namespace budget

#endif
