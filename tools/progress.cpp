// The progress bar (progress.h): redrawn when the percentage changes, at
// most every kRedrawEvery until 100%.
#include "progress.h"

namespace ecwtool {

namespace {
constexpr int kBarWidth = 40;
}

void Progress::update(std::uint64_t done) {
    if (!enabled_)
        return;
    if (done > total_)
        done = total_;
    const int percent = int(done * 100 / total_);
    if (percent == shown_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (shown_ >= 0 && percent < 100 && now - drawn_ < kRedrawEvery)
        return;
    shown_ = percent;
    drawn_ = now;
    const int filled = percent * kBarWidth / 100;
    out_ << '\r' << label_ << " [" << std::string(std::size_t(filled), '#')
         << std::string(std::size_t(kBarWidth - filled), '.') << "] " << (percent < 10 ? "  " : percent < 100 ? " " : "")
         << percent << '%' << std::flush;
}

void Progress::finish() {
    if (!enabled_)
        return;
    if (shown_ >= 0)
        out_ << '\n' << std::flush;
    enabled_ = false;
}

} // namespace ecwtool
