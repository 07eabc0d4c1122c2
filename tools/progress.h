// A one-line progress bar on standard error ("encode [#####.....]  50%"),
// redrawn only when the percentage changes, never going back, and never
// wider than the terminal: the bar is 40 characters where there is room,
// narrower in a narrow terminal, and left out (only "encode  50%") where
// not even a short one fits. A disabled bar prints nothing, so callers
// update it unconditionally; updates may come from several threads. It is
// redrawn at most every kRedrawEvery except for 100% (a console redraw
// costs more than a small image's whole save).
#ifndef ECW_TOOLS_PROGRESS_H
#define ECW_TOOLS_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

namespace ecwtool {

class Progress {
public:
    // `columns`: the terminal's width, 0 when unknown (taken as 80).
    Progress(std::ostream &out, bool enabled, std::string label, std::uint64_t total, unsigned columns = 0)
        : out_(out), enabled_(enabled && total > 0), label_(std::move(label)), total_(total), columns_(columns) {}
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    ~Progress() { finish(); }

    // `done` of `total` units finished (clamped to the total; less than
    // shown already changes nothing).
    void update(std::uint64_t done);

    // Ends the bar's line; further updates print nothing.
    void finish();

private:
    std::mutex mutex_;
    std::ostream &out_;
    bool enabled_;
    std::string label_;
    std::uint64_t total_;
    unsigned columns_;
    int shown_ = -1; // percentage on screen, -1 before the first draw
    std::chrono::steady_clock::time_point drawn_{};
};

// At most five redraws a second.
inline constexpr std::chrono::milliseconds kRedrawEvery{200};

} // namespace ecwtool

#endif
