// The progress bar (progress.h): redrawn when the percentage goes up, at
// most every kRedrawEvery until 100%.
#include "progress.h"

namespace ecwtool {

namespace {
constexpr unsigned kBarWidth = 40;
// Below this many '#' places the bar says too little to be worth its room.
constexpr unsigned kNarrowestBar = 10;
// What surrounds the bar: " [", "] ", "100%", and the last column, which is
// left empty so that a terminal that wraps at its edge does not.
constexpr unsigned kAroundBar = 2 + 2 + 4 + 1;
} // namespace

void Progress::update(std::uint64_t done) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!enabled_)
        return;
    if (done > total_)
        done = total_;
    const int percent = int(done * 100 / total_);
    if (percent <= shown_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (shown_ >= 0 && percent < 100 && now - drawn_ < kRedrawEvery)
        return;
    shown_ = percent;
    drawn_ = now;
    const unsigned columns = columns_ == 0 ? 80 : columns_;
    const unsigned room = columns > label_.size() + kAroundBar ? columns - unsigned(label_.size()) - kAroundBar : 0;
    const unsigned width = room < kBarWidth ? room : kBarWidth;
    const char *pad = percent < 10 ? "  " : percent < 100 ? " " : "";
    out_ << '\r' << label_;
    if (width >= kNarrowestBar) {
        const unsigned filled = unsigned(percent) * width / 100;
        out_ << " [" << std::string(filled, '#') << std::string(width - filled, '.') << "] ";
    } else {
        out_ << ' ';
    }
    out_ << pad << percent << '%' << std::flush;
}

void Progress::finish() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!enabled_)
        return;
    if (shown_ >= 0)
        out_ << '\n' << std::flush;
    enabled_ = false;
}

} // namespace ecwtool
