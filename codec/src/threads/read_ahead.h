// Decoding ahead of the synthesis on worker threads: a band's block stripes
// decoded before the inverse transform reaches them (StripeRing), and the
// rows of a view's components made in batches on the workers, each
// component's in one task or, split, in two, then finished (the split rows'
// horizontal inverse, an RGB file's lines) in tasks of a range of rows each,
// while the caller reads the batch before (RowBatches).
//
// Promises:
// - The decoded samples are the same whatever the thread count: the workers
//   only do the same work earlier, each into buffers of its own.
// - A failure is reported where a single-threaded read meets it: a stripe's
//   failure when the synthesis asks for that stripe, a component's failure at
//   the row where that component failed, the lowest component first.
// - Nothing waits for work no one is doing: a stripe is marked as being
//   decoded only by the thread decoding it, and a batch is waited for on the
//   queue, which runs it on the waiting thread if no worker has taken it.
// - Every buffer is allocated at init; tasks allocate only a block's coded
//   bytes. An allocation failure in a task is that stripe's failure.
//
// Threading: a StripeRing has one consumer (the synthesis of its component,
// on one thread at a time) and any number of tasks prefetching into it.
// RowBatches belongs to the thread reading the view; the TaskQueues it is
// given are destroyed (their workers joined, their unstarted tasks dropped)
// before it and before the decoders their tasks use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "format/status.h"
#include "threads/workers.h"

namespace ecw {

// Stripes of a band decoded ahead (besides the one being read) when a view
// has worker threads: two stripes ahead keep every worker of a 16-thread
// machine busy on a photograph's finest level (3 components x 3 bands x 2
// stripes of independent blocks), and each slot costs a band-wide stripe.
constexpr uint32_t kReadAheadSlots = 3;

// Rows of each component made per batch task: enough to make a task's cost
// (about a millisecond on a 5,000-pixel-wide image) large against handing it
// to a worker. Measured on a 16-Mpixel photograph against 32 rows: 2 threads
// 0.197 -> 0.179 s, 4 threads 0.158 -> 0.135 s, 8 and 15 the same; 128 rows
// gained little more and doubled the batches' memory (two batches of all
// components: 64 x 5,120 x 4 bytes x 3 x 2 = 7.9 MB on that image).
constexpr uint32_t kBatchRows = 64;

// The decoded stripes of one band, in `depth` slots: stripe s lives in slot
// s % depth. The consumer asks for stripes in increasing order; a stripe up to
// depth - 1 ahead of the one it holds may be decoded by a task meanwhile.
class StripeRing {
public:
    struct Slot {
        std::unique_ptr<int32_t[]> samples;  // the stripe, rows `width` apart
        std::vector<float> steps;            // per block column (lossy)
        std::vector<uint8_t> empty;          // per block column: no bytes, all zero
        std::vector<uint8_t> bytes;          // one block's coded bytes while decoding
    };
    // Decodes stripe s into a slot.
    using Decode = std::function<Status(uint32_t stripe, Slot &slot)>;

    // `depth` slots of `samples` samples and `columns` block columns each.
    // Throws std::bad_alloc.
    void init(uint32_t depth, size_t samples, uint32_t columns, Decode decode);
    uint32_t depth() const { return uint32_t(slots_.size()); }

    // The consumer: stripe s, decoded (here, when no task has it), in *slot
    // until the next call. s is at least the stripe asked for before.
    Status acquire(uint32_t s, const Slot *&slot);

    // A task: decodes stripe s into its slot if s is ahead of the stripe the
    // consumer holds, within the ring, and not decoded or being decoded
    // already; else does nothing. A failure stays with the stripe for the
    // consumer to meet.
    void prefetch(uint32_t s);

    // The stripe the consumer holds (-1 before the first), and the range of
    // stripes prefetch may decode now: (held, held + depth), or [0, depth)
    // before the first.
    int64_t held() const;

private:
    enum class State : uint8_t { Empty, Decoding, Ready, Failed };
    struct Entry {
        Slot slot;
        State state = State::Empty;
        int64_t stripe = -1;
        Status failure;
    };
    // Decodes stripe s into e (claimed: state Decoding) and publishes it.
    void decodeClaimed(Entry &e, uint32_t s, std::unique_lock<std::mutex> &lock);

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Entry> slots_;
    int64_t held_ = -1;
    Decode decode_;
};

// The rows of several components made in batches of kBatchRows on a queue
// while the caller takes the rows of the batches before. Three batches are
// in memory: the one being read, the one after it being finished and the one
// after that being made.
//
// A batch is made in two stages. First, per component, one task makes its
// rows one after another (make), or, for a component whose synthesis splits
// (liftLow and liftHigh), two tasks lift the low and the high columns of its
// rows apart. Then finishing tasks, a range of rows each, take the split
// components' lifted rows through their horizontal inverse (inverse) and,
// when the caller asked for lines (convertTo), convert every component's row
// into the line. As soon as a batch's first stage has ended (the caller
// looks at every row), its finishing is queued and the next batch's first
// stage launched, so that each component's first stage runs batch after
// batch while the finishing and the reading follow.
class RowBatches {
public:
    // Components of a view at most (three planes, or an RGB file's three).
    static constexpr size_t kMaxRowComponents = 3;
    // Batches in memory: the one read, the one finished, the one made.
    static constexpr uint32_t kBatches = 3;
    struct Component {
        size_t rowBytes = 0;
        // Writes the component's next row into dst (rowBytes bytes).
        std::function<Status(void *dst)> make;
        // Or, split: each writes its own columns of the next lifted row
        // (rowBytes bytes); inverse turns a lifted row into the row, with
        // tmpBytes bytes of scratch.
        std::function<Status(void *lifted)> liftLow, liftHigh;
        std::function<void(const void *lifted, void *dst, void *tmp)> inverse;
        size_t tmpBytes = 0;
        // Queues read-ahead for the rows after the ones made so far (called
        // between batches, when no task of the component runs); `submit`
        // queues one task at a priority (lower runs first).
        std::function<void(const std::function<void(uint64_t, TaskQueue::Task)> &submit)> readAhead;
    };
    // Converts one row of every component (rows[c]) into a line of lineBytes.
    using Convert = std::function<void(const void *const *rows, uint8_t *line)>;

    // Batches and read-ahead on `queue`, the batches' tasks first; the
    // caller runs queued tasks while it waits for a batch. A queue without
    // workers (capacity 0) has the read-ahead run by the caller while it
    // waits for a batch. Throws std::bad_alloc.
    RowBatches(TaskQueue &queue, std::vector<Component> components, uint32_t rows);
    ~RowBatches();
    RowBatches(const RowBatches &) = delete;
    RowBatches &operator=(const RowBatches &) = delete;

    // Has the finishing tasks convert each row into a line of lineBytes
    // (nextLine); before the first row is asked for. Throws std::bad_alloc.
    void convertTo(size_t lineBytes, Convert convert);

    // The next row of every component (rows[c]), valid until the next call.
    Status next(const void **rows);
    // The next row as converted (convertTo), valid until the next call.
    Status nextLine(const uint8_t *&line);

private:
    enum class Stage : uint8_t { Idle, Making, Finishing, Ready };
    // Finishing tasks of a batch at most: a batch's rows in ranges of 8 or
    // more (a range costs a few tens of microseconds on a 5,000-pixel-wide
    // image, against a few for handing it out).
    static constexpr uint32_t kMaxParts = 8;
    struct Batch {
        std::vector<std::unique_ptr<uint8_t[]>> rows;    // per component, kBatchRows rows
        std::vector<std::unique_ptr<uint8_t[]>> lifted;  // per split component, kBatchRows lifted rows
        std::unique_ptr<uint8_t[]> lines;                // kBatchRows converted lines
        // Per first-stage task (component c: 2c, and 2c + 1 for the high
        // half): rows made, the failure after them, the ticket to wait for.
        std::vector<uint32_t> made;
        std::vector<Status> failure;
        std::vector<TaskQueue::Ticket> tickets;
        std::vector<uint8_t> queued;
        std::vector<uint32_t> rowsOf;       // per component: rows whole
        std::vector<const Status *> why;    // per component: its failure after them
        std::atomic<uint32_t> ended{0};     // first-stage tasks that have ended
        uint32_t first = 0, count = 0;      // rows first .. first + count
        uint32_t tasks = 0;                 // first-stage tasks launched
        TaskQueue::Ticket parts[kMaxParts] = {};
        bool partQueued[kMaxParts] = {};
        Stage stage = Stage::Idle;
    };
    void launch(Batch &b, uint32_t first);
    uint64_t helpUpTo() const;
    // Waits for b's first stage, queues its finishing (Finishing, or Ready
    // when there is none) and launches the batch after it.
    void collect(Batch &b);
    void startFinish(Batch &b);
    void waitFinish(Batch &b);
    void launchAfter(const Batch &b);
    void readAhead();
    // Takes the results of the oldest read-ahead tasks that have ended, and
    // of the oldest past kMaxPending whether or not they have.
    void reap();
    // Moves to the next row; the batch holding it in b.
    Status advance(Batch *&b);

    // A read-ahead task queued: done is set by the task as it ends, so that
    // the caller can take its result without waiting for it.
    struct Pending {
        TaskQueue::Ticket ticket = 0;
        std::atomic<bool> done{false};
    };

    TaskQueue &queue_;
    std::vector<Component> comps_;
    uint32_t rows_;
    bool split_ = false;       // some component splits
    size_t lineBytes_ = 0;     // converted lines, when convert_
    Convert convert_;
    // Finishing tasks per batch, and their scratch (one region each, every
    // split component's tmpBytes).
    uint32_t parts_ = 1;
    std::vector<std::unique_ptr<uint8_t[]>> tmp_;
    Batch batch_[kBatches];
    uint32_t current_ = 0;  // batch being read
    uint32_t pos_ = 0;      // next row in it
    bool started_ = false;
    // Read-ahead tasks queued and not yet waited for, oldest first (a deque:
    // the tasks hold the address of their entry).
    std::deque<Pending> pending_;
    // Read-ahead tasks that may wait for their result at once: far more than
    // are ever in flight (stripes within reach of every band), so the caller
    // blocks on one only if a worker has left it behind for a long time.
    static constexpr size_t kMaxPending = 1024;
};

}  // namespace ecw
