// Batches worked on in lanes: each batch, when the caller has filled its
// slot of a ring, is prepared in a task of its own (batches side by side),
// and each lane then advances through the batches one at a time, in order
// (the encoder: a batch's lines converted, then each component's lines
// pushed through its transform). A lane is a chain, not a thread: a lane
// that waits for the batch just prepared, with no task advancing it, is
// started by that batch's preparing task (one lane there, the others in
// tasks of their own), and its task advances it over that batch and every
// batch prepared after it, and returns when it has caught up. So a lane
// never waits for the others.
//
// Promises:
// - Each lane's advance() calls run one at a time, in batch order, whatever
//   the queue: with no workers they run on the caller's thread, inside
//   finish().
// - finish(k) returns once every lane has advanced over batches 0 .. k, or
//   with the failure of the lowest lane that failed. After a failure the
//   lanes stop at their next batch.
// - The destructor (or stop()) drops or waits for every task it queued; the
//   queue and the work outlive the lanes.
//
// Threading: start(), finish() and stop() on one thread, the caller's;
// prepare() and advance() on any.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "format/status.h"
#include "threads/workers.h"

namespace ecw {

class LaneWork {
public:
    // Batch `batch` (in slot batch % slots) prepared; any thread, several
    // batches at once.
    virtual Status prepare(uint32_t batch) = 0;
    // Lane `lane` advanced over `batch`, which it has prepared; one at a
    // time per lane, in batch order.
    virtual Status advance(uint32_t batch, uint32_t lane) = 0;

protected:
    ~LaneWork() = default;
};

class Lanes {
public:
    // `batches` batches in a ring of `slots`. The lanes' tasks are queued at
    // `priority` and the preparing tasks at priority + 1, so that a lane a
    // batch started runs before later batches are prepared; a caller
    // waiting in finish() runs queued tasks of priority `helpFrom` or above
    // meanwhile (not the lanes' own, which are long).
    Lanes(TaskQueue &queue, LaneWork &work, uint32_t lanes, uint32_t batches, uint32_t slots, uint64_t priority,
          uint64_t helpFrom);
    ~Lanes() { stop(); }
    Lanes(const Lanes &) = delete;
    Lanes &operator=(const Lanes &) = delete;

    // The slot of `batch` is filled: its preparing task is queued. The slot
    // must be free: finish(batch - slots) returned success. Throws
    // std::bad_alloc when the task cannot be queued.
    void start(uint32_t batch);
    // Waits until every lane has advanced over batches 0 .. `batch`.
    Status finish(uint32_t batch);
    // The lanes stop at their next batch and every task queued has finished.
    void stop();

private:
    struct Task {
        TaskQueue::Ticket ticket = 0;
        bool queued = false;  // not waited for yet
    };
    struct Lane {
        uint32_t next = 0;    // the next batch it advances over (under mutex_)
        bool active = false;  // a task is advancing it (under mutex_)
    };
    Status prepare(uint32_t batch);
    Status chain(uint32_t lane);
    Status whyStopped(uint32_t lane, uint32_t batch);
    void settle(Task &t);
    size_t at(uint32_t batch, uint32_t lane) const { return size_t(batch % slots_) * lanes_.size() + lane; }

    TaskQueue &queue_;
    LaneWork &work_;
    const uint32_t batches_, slots_;
    const uint64_t priority_, helpFrom_;
    std::vector<Lane> lanes_;
    std::vector<Task> prepares_;      // per slot: its batch's preparing task
    std::vector<Task> chains_;        // per slot and lane: the lane's task its preparing task queued
    std::vector<uint8_t> starts_;     // per slot and lane: started by the slot's preparing task
    std::vector<uint32_t> prepared_;  // per slot: the batch prepared there (under mutex_)
    std::mutex mutex_;
    bool stop_ = false;  // a lane failed, or the run is over (under mutex_)
};

}  // namespace ecw
