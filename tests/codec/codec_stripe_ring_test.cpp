// The ring of a subband's decoded stripes: every stripe whole, each column
// decoded once, the lowest failing column's failure, and no task left
// running once the ring is gone; without a queue and with one, at every
// depth.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec_test_util.h"
#include "threads/stripe_ring.h"
#include "threads/workers.h"

using namespace ecw;

namespace {

constexpr uint32_t kStripes = 9, kColumns = 3, kColumnWidth = 5, kRows = 4;
constexpr size_t kSamples = size_t(kColumns) * kColumnWidth * kRows;

int32_t sampleOf(uint32_t stripe, uint32_t column, size_t i) { return int32_t(stripe * 1000 + column * 100 + i); }

// A decode that writes sampleOf into its column and counts its calls; a
// failure at (failStripe, column >= failColumn), the column in its text.
struct FakeBand {
    std::atomic<uint32_t> calls[kStripes][kColumns] = {};
    std::atomic<int> running{0};
    uint32_t failStripe = UINT32_MAX, failColumn = 0;
    std::chrono::milliseconds delay{0};

    StripeRing::Decode decode() {
        return [this](uint32_t s, uint32_t c, StripeRing::Slot &slot) -> Status {
            ++running;
            calls[s][c].fetch_add(1);
            if (delay.count()) std::this_thread::sleep_for(delay);
            for (uint32_t r = 0; r < kRows; ++r)
                for (uint32_t x = 0; x < kColumnWidth; ++x)
                    slot.samples[r * kColumns * kColumnWidth + c * kColumnWidth + x] = sampleOf(s, c, r * kColumnWidth + x);
            --running;
            if (s == failStripe && c >= failColumn) return fail(Failure::Block, "column %u", c);
            return {};
        };
    }
};

bool stripeIs(const StripeRing::Slot &slot, uint32_t s) {
    for (uint32_t r = 0; r < kRows; ++r)
        for (uint32_t c = 0; c < kColumns; ++c)
            for (uint32_t x = 0; x < kColumnWidth; ++x)
                if (slot.samples[r * kColumns * kColumnWidth + c * kColumnWidth + x] != sampleOf(s, c, r * kColumnWidth + x))
                    return false;
    return true;
}

struct RingCase {
    uint32_t workers;  // 0: no queue
    uint32_t depth;
};

class StripeRingTest : public ::testing::TestWithParam<RingCase> {
protected:
    codectest::ScopedThreads threads_{"4"};
    std::unique_ptr<TaskQueue> queue_;
    StripeRing::Ahead ahead() {
        if (GetParam().workers) queue_ = std::make_unique<TaskQueue>(GetParam().workers);
        return {queue_.get(), 2, 6};
    }
};

// Every stripe read in order is whole, and each of its columns was decoded
// exactly once (ahead or here), whatever the queue and the depth.
TEST_P(StripeRingTest, EveryStripeWholeEachColumnOnce) {
    FakeBand band;
    auto ring = std::make_unique<StripeRing>();
    ring->init(kStripes, kColumns, GetParam().depth, kSamples, band.decode(), ahead());
    for (uint32_t s = 0; s < kStripes; ++s) {
        const StripeRing::Slot *slot = nullptr;
        ASSERT_TRUE(ring->acquire(s, slot).ok()) << "stripe " << s;
        EXPECT_TRUE(stripeIs(*slot, s)) << "stripe " << s;
    }
    ring.reset();
    for (uint32_t s = 0; s < kStripes; ++s)
        for (uint32_t c = 0; c < kColumns; ++c) EXPECT_EQ(band.calls[s][c].load(), 1u) << s << ", " << c;
}

// A stripe whose columns 1 and 2 fail gives column 1's failure, the stripes
// before it whole; the failure stays with the stripe when asked again, and
// an earlier stripe asked for after it is refused.
TEST_P(StripeRingTest, LowestFailingColumnIsTheStripesFailure) {
    FakeBand band;
    band.failStripe = 4;
    band.failColumn = 1;
    StripeRing ring;
    ring.init(kStripes, kColumns, GetParam().depth, kSamples, band.decode(), ahead());
    const StripeRing::Slot *slot = nullptr;
    for (uint32_t s = 0; s < 4; ++s) {
        ASSERT_TRUE(ring.acquire(s, slot).ok()) << "stripe " << s;
        EXPECT_TRUE(stripeIs(*slot, s));
    }
    for (int again = 0; again < 2; ++again) {
        const Status st = ring.acquire(4, slot);
        EXPECT_EQ(st.failure(), Failure::Block);
        EXPECT_EQ(st.text(), "column 1");
    }
    EXPECT_EQ(ring.acquire(3, slot).failure(), Failure::Sequence);
    EXPECT_EQ(ring.acquire(kStripes, slot).failure(), Failure::Sequence);
}

INSTANTIATE_TEST_SUITE_P(Depths, StripeRingTest,
                         ::testing::Values(RingCase{0, 1}, RingCase{0, 3}, RingCase{3, 1}, RingCase{3, 2},
                                           RingCase{3, 3}, RingCase{1, 5}),
                         [](const auto &p) {
                             return "workers" + std::to_string(p.param.workers) + "_depth" +
                                    std::to_string(p.param.depth);
                         });

// A ring destroyed with stripes still queued or being decoded leaves no task
// running and none to run later: the tasks write into its slots.
TEST(StripeRing, DestroyedWithTasksInFlightLeavesNoneBehind) {
    codectest::ScopedThreads threads("4");
    TaskQueue queue(2);
    FakeBand band;
    band.delay = std::chrono::milliseconds(5);
    {
        StripeRing ring;
        ring.init(kStripes, kColumns, 4, kSamples, band.decode(), {&queue, 0, 0});
        const StripeRing::Slot *slot = nullptr;
        ASSERT_TRUE(ring.acquire(0, slot).ok());
    }
    EXPECT_EQ(band.running.load(), 0);
    uint32_t before = 0;
    for (auto &s : band.calls)
        for (auto &c : s) before += c.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    uint32_t after = 0;
    for (auto &s : band.calls)
        for (auto &c : s) after += c.load();
    EXPECT_EQ(after, before) << "a task ran after the ring was destroyed";
}

}  // namespace
