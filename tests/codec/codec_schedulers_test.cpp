// The schedulers that run the encoder's stages on the workers: the results,
// orders and failures they hand on are those of the work functions run in
// order on one thread, whatever the number of workers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "codec_test_util.h"
#include "threads/free_list.h"
#include "threads/guess_ahead.h"
#include "threads/lanes.h"
#include "threads/workers.h"

using namespace ecw;
using codectest::ScopedThreads;

namespace {

// A stage whose result of item `id` at key k is id * 100 + k, made at most
// once per (item, key) by a correct scheduler when it was guessed. It guesses
// keys id % 4 (and the next one when wide); one key of each item is one it
// did not guess. `failAt` makes that item's results fail (load or make).
struct CountingStage {
    struct Item {
        uint64_t id = 0;
    };
    struct Result {
        uint64_t value = 0;
    };
    static constexpr int kMaxKeys = 2;

    uint64_t failLoadAt = UINT64_MAX, failMakeAt = UINT64_MAX;
    std::mutex mutex;
    std::map<std::pair<uint64_t, int>, int> made;

    Status load(uint64_t id, Item &item) {
        if (id == failLoadAt) return fail(Failure::System, "load %llu", (unsigned long long)id);
        item.id = id;
        return {};
    }
    int predict(const Item &item, bool wide, int (&keys)[kMaxKeys]) {
        keys[0] = int(item.id % 4);
        keys[1] = keys[0] + 1;
        return wide ? 2 : 1;
    }
    Status make(Item &item, int key, Result &out) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++made[{item.id, key}];
        }
        if (item.id == failMakeAt) return fail(Failure::Block, "make %llu", (unsigned long long)item.id);
        out.value = item.id * 100 + uint64_t(key);
        return {};
    }
};

// The keys the consumer asks for of item id: the first guessed for most
// items, not for every seventh (the scheduler then guesses again), and a
// second key, never guessed, for every third.
std::vector<int> asked(uint64_t id) {
    std::vector<int> keys{id % 7 == 0 ? 9 : int(id % 4)};
    if (id % 3 == 0) keys.push_back(20);
    return keys;
}

// Consumes items 0 .. count - 1 (stopping at the first failure).
Status consume(GuessAhead<CountingStage> &ahead, uint64_t count, std::vector<uint64_t> &got) {
    ECW_TRY(ahead.start());
    CountingStage::Result r;
    for (uint64_t id = 0; id < count; ++id) {
        EXPECT_EQ(ahead.item(id).id, id);
        for (int key : asked(id)) {
            ECW_TRY(ahead.get(id, key, r));
            got.push_back(r.value);
        }
        ECW_TRY(ahead.next(id));
    }
    return {};
}

TEST(GuessAhead, SameResultsAndFailuresForAnyWorkerCount) {
    constexpr uint64_t kItems = 60;
    std::vector<uint64_t> expected;
    for (uint64_t id = 0; id < kItems; ++id)
        for (int key : asked(id)) expected.push_back(id * 100 + uint64_t(key));
    struct Case {
        uint64_t failLoadAt, failMakeAt;
        Failure failure;  // None: all consumed
        size_t results;   // how many the consumer got
        bool atMost;      // or at most so many: an item is loaded when it enters the window
    };
    // Item 21's first key is not guessed (made on the consumer's thread),
    // item 22's is: both fail the same way.
    const Case cases[] = {
        {UINT64_MAX, UINT64_MAX, Failure::None, expected.size(), false},
        {0, UINT64_MAX, Failure::System, 0, false},
        {30, UINT64_MAX, Failure::System, 40, true},
        {UINT64_MAX, 21, Failure::Block, 28, false},
        {UINT64_MAX, 22, Failure::Block, 30, false},
    };
    for (uint32_t workers : {0u, 1u, 3u, 8u}) {
        ScopedThreads threads(std::to_string(workers + 1).c_str());
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << workers << " workers, load fails at " << c.failLoadAt
                                            << ", make fails at " << c.failMakeAt);
            CountingStage stage;
            stage.failLoadAt = c.failLoadAt;
            stage.failMakeAt = c.failMakeAt;
            TaskQueue queue(workers);
            std::vector<uint64_t> got;
            Status s;
            {
                GuessAhead<CountingStage> ahead(queue, stage, kItems);
                s = consume(ahead, kItems, got);
            }  // a failure leaves guesses queued and running: all settled here
            EXPECT_EQ(s.failure(), c.failure) << s.text();
            if (c.atMost) {
                ASSERT_LE(got.size(), c.results);
            } else {
                ASSERT_EQ(got.size(), c.results);
            }
            EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
            if (c.failure != Failure::None) continue;
            // A key asked for was made once, guessed or not: the guess's
            // result was the one handed on.
            for (uint64_t id = 0; id < kItems; ++id)
                for (int key : asked(id)) EXPECT_EQ((stage.made[{id, key}]), 1) << id << " at " << key;
            if (workers == 0) {
                EXPECT_EQ(stage.made.size(), expected.size()) << "nothing guessed without workers";
            }
        }
    }
}

// Records what the lanes did: each batch prepared once, each lane's advances
// in batch order, one at a time, each after its batch was prepared.
struct RecordingLanes : ecw::LaneWork {
    static constexpr uint32_t kLanes = 3;
    uint32_t failPrepareAt = UINT32_MAX, failAdvanceAt = UINT32_MAX, failLane = 0;
    std::mutex mutex;
    std::vector<int> prepared;                  // per batch: times prepared
    std::vector<std::vector<uint32_t>> order;   // per lane: batches advanced over
    std::atomic<int> inLane[kLanes] = {};
    bool overlap = false, early = false;

    explicit RecordingLanes(uint32_t batches) : prepared(batches, 0), order(kLanes) {}
    Status prepare(uint32_t batch) override {
        if (batch == failPrepareAt) return fail(Failure::System, "prepare %u", batch);
        std::lock_guard<std::mutex> lock(mutex);
        ++prepared[batch];
        return {};
    }
    Status advance(uint32_t batch, uint32_t lane) override {
        if (inLane[lane].fetch_add(1) != 0) overlap = true;
        Status st;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (prepared[batch] != 1) early = true;
            order[lane].push_back(batch);
        }
        if (batch == failAdvanceAt && lane == failLane) st = fail(Failure::Block, "advance %u", batch);
        inLane[lane].fetch_sub(1);
        return st;
    }
};

// The caller's loop, as the encoder's: batch i filled once batch i - slots
// is finished, then every batch finished in order.
Status driveLanes(ecw::Lanes &lanes, uint32_t batches, uint32_t slots) {
    for (uint32_t i = 0; i < batches; ++i) {
        if (i >= slots) ECW_TRY(lanes.finish(i - slots));
        lanes.start(i);
    }
    for (uint32_t i = batches > slots ? batches - slots : 0; i < batches; ++i) ECW_TRY(lanes.finish(i));
    return {};
}

TEST(Lanes, EachLaneAdvancesInOrderAfterItsBatchAndFailuresComeBack) {
    constexpr uint32_t kBatches = 40;
    struct Case {
        uint32_t failPrepareAt, failAdvanceAt, failLane;
        Failure failure;
    };
    const Case cases[] = {
        {UINT32_MAX, UINT32_MAX, 0, Failure::None},
        {0, UINT32_MAX, 0, Failure::System},
        {17, UINT32_MAX, 0, Failure::System},
        {UINT32_MAX, 0, 0, Failure::Block},
        {UINT32_MAX, 23, 2, Failure::Block},
        {UINT32_MAX, kBatches - 1, 1, Failure::Block},
    };
    for (uint32_t workers : {0u, 1u, 3u, 8u})
        for (uint32_t slots : {1u, 4u})
            for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << workers << " workers, " << slots << " slots, prepare fails at "
                                                << c.failPrepareAt << ", advance at " << c.failAdvanceAt);
                ScopedThreads threads(std::to_string(workers + 1).c_str());
                TaskQueue queue(workers);
                RecordingLanes work(kBatches);
                work.failPrepareAt = c.failPrepareAt;
                work.failAdvanceAt = c.failAdvanceAt;
                work.failLane = c.failLane;
                Status s;
                {
                    ecw::Lanes lanes(queue, work, RecordingLanes::kLanes, kBatches, slots, 0, 1);
                    s = driveLanes(lanes, kBatches, slots);
                }  // every task settled here
                EXPECT_EQ(s.failure(), c.failure) << s.text();
                EXPECT_FALSE(work.overlap) << "a lane advanced by two tasks at once";
                EXPECT_FALSE(work.early) << "a lane advanced over a batch not prepared";
                for (uint32_t l = 0; l < RecordingLanes::kLanes; ++l) {
                    const std::vector<uint32_t> &o = work.order[l];
                    for (size_t k = 0; k < o.size(); ++k) ASSERT_EQ(o[k], k) << "lane " << l;
                    if (c.failure == Failure::None) {
                        EXPECT_EQ(o.size(), kBatches) << "lane " << l;
                    }
                    if (c.failPrepareAt != UINT32_MAX) {
                        EXPECT_LE(o.size(), c.failPrepareAt) << "lane " << l;
                    }
                }
            }
}

TEST(FreeList, GivesBackWhatWasPutBackAndMakesNewOtherwise) {
    FreeList<std::vector<int>> list;
    std::unique_ptr<std::vector<int>> a = list.take(), b = list.take();
    ASSERT_NE(a.get(), b.get());
    a->assign(1000, 7);
    std::vector<int> *kept = a.get();
    list.give(std::move(a));
    std::unique_ptr<std::vector<int>> c = list.take();
    EXPECT_EQ(c.get(), kept);
    EXPECT_EQ(c->size(), 1000u);  // its memory kept
    std::unique_ptr<std::vector<int>> d = list.take();
    EXPECT_NE(d.get(), c.get());
    EXPECT_NE(d.get(), b.get());
}

}  // namespace
