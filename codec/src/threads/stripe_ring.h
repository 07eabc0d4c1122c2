// The decoded block stripes of one subband, in a ring of slots: the stripe
// the synthesis reads, and with a queue the stripes after it, decoded ahead
// by tasks while it reads.
//
// A stripe is decoded block column by block column through one work
// function, decode(stripe, column, slot), which writes only that column of
// the slot. Without a queue the consumer calls it for every column of the
// stripe it asks for; with one, each column is a task of its own, queued as
// soon as its slot is free, so that the blocks of one stripe spread across
// the workers. The work and its order per column are the same either way.
//
// Promises:
// - acquire(s) gives stripe s whole: every column task of it has run (on a
//   worker, or here when no worker had taken it) before it returns.
// - A failure is the failure of the stripe's lowest failing column, met
//   when the consumer asks for that stripe, whatever the thread count.
// - Every task queued is waited for (by acquire, or cancelled or waited for
//   by the destructor), so the queue keeps no record of it afterwards and
//   no task runs once the ring is gone. The queue outlives the ring.
// - The slots are allocated by init; the tasks allocate only what decode
//   does.
//
// Threading: one consumer (acquire) at a time; decode runs on any thread,
// one task per column of a slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "format/status.h"
#include "threads/workers.h"

namespace ecw {

class StripeRing {
public:
    struct Slot {
        std::unique_ptr<int32_t[]> samples;  // the stripe, rows `width` apart
        std::vector<float> steps;            // per block column (lossy)
        std::vector<uint8_t> empty;          // per block column: no bytes, all zero
        std::vector<std::vector<uint8_t>> bytes;  // per block column: its coded bytes while decoding
    };
    // Decodes block column `column` of stripe `stripe` into its part of slot.
    using Decode = std::function<Status(uint32_t stripe, uint32_t column, Slot &slot)>;
    // Where the tasks go: stripe s of the ring is queued at priority
    // base + (s << shift), so that the stripes nearest the output run first.
    struct Ahead {
        TaskQueue *queue = nullptr;
        uint64_t base = 0;
        uint32_t shift = 0;
    };

    StripeRing() = default;
    ~StripeRing();
    StripeRing(const StripeRing &) = delete;
    StripeRing &operator=(const StripeRing &) = delete;

    // `stripes` stripes of `columns` block columns, in `depth` slots of
    // `samples` samples (one slot without a queue). Throws std::bad_alloc.
    void init(uint32_t stripes, uint32_t columns, uint32_t depth, size_t samples, Decode decode, Ahead ahead);
    uint32_t depth() const { return uint32_t(slots_.size()); }

    // Stripe s, whole, in *slot until the next call; s is at least the
    // stripe asked for before. Queues the stripes after it that now have a
    // free slot.
    Status acquire(uint32_t s, const Slot *&slot);

private:
    struct Entry {
        Slot slot;
        int64_t stripe = -1;                  // the stripe in the slot, or queued into it
        std::vector<TaskQueue::Ticket> tickets;  // per column, where inQueue
        std::vector<uint8_t> inQueue;         // per column: its task queued, not yet waited for
        std::vector<Status> failure;          // per column
        bool queued = false;                  // its column tasks not yet waited for
    };
    // Queues the column tasks of stripe s into its slot.
    void queue(uint32_t s);
    // Waits for e's column tasks (each runs here if no worker took it).
    void collect(Entry &e);
    // Cancels, or waits for, every task still queued.
    void drop();

    std::vector<Entry> slots_;
    uint32_t stripes_ = 0, columns_ = 0;
    int64_t held_ = -1;     // the stripe the consumer holds
    uint32_t queuedTo_ = 0;  // stripes below this have been queued or decoded
    Decode decode_;
    Ahead ahead_;
};

}  // namespace ecw
