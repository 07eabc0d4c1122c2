// The rows of a view's components, made in batches: with a queue, on its
// workers while the caller reads the batch before; without one, here, when
// the caller asks for the row. The same work functions make the same rows
// either way; only when they run differs.
//
// A batch is made in two stages. First, per component, one task makes its
// rows one after another (Work::make with half 0), or, for a component that
// splits, two tasks make the low and the high columns of its lifted rows
// apart (halves 0 and 1). Then finishing tasks, a range of rows each, turn
// the split components' lifted rows into rows where they lie (Work::finish)
// and, when the
// caller asked for lines (convertTo), every component's row into a line
// (Work::convert). As soon as a batch's first stage has ended, its finishing
// is queued, and a batch's first stage is launched as soon as it has a free
// batch: its task of a component (or half) waits for that component's task
// of the batch before, so that each runs batch after batch at its own pace
// while the finishing and the reading follow.
//
// Promises:
// - The rows and lines are the same for every queue and shape: each
//   component's (or half's) make calls run in row order, one at a time,
//   and none after one that failed.
// - A failure is met at the row where the component failed, the lowest
//   component first, and the half that stopped at the earlier row (the low
//   one at the same row): where one thread making the rows in order meets
//   it. The rows before it are delivered.
// - Every buffer is allocated by the constructor and convertTo.
// - The destructor cancels or waits for every task still queued; the
//   queue and the work outlive the batches.
//
// Threading: belongs to the thread reading the rows; the work's functions
// run on any thread, each component's half on one at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "format/status.h"
#include "threads/workers.h"

namespace ecw {

class RowBatches {
public:
    // Priorities on the view's queue, lower first: a batch's finishing,
    // which the caller waits for; then the next batch's rows; then other
    // work queued beside them (the stripes decoded ahead) from kAfter on.
    static constexpr uint64_t kFinishPriority = 0, kMakePriority = 1, kAfter = 2;
    // Components at most (three planes, or an RGB file's three).
    static constexpr size_t kMaxComponents = 3;

    struct Component {
        size_t rowBytes = 0;
        // Made in halves that finish() joins, tmpBytes of scratch each.
        bool split = false;
        size_t tmpBytes = 0;
    };
    // The stages' work.
    class Work {
    public:
        // The next row of component c into row (rowBytes bytes); or, split,
        // half 0 or 1 writes its own columns of the next lifted row.
        virtual Status make(size_t c, uint32_t half, void *row) = 0;
        // A split component's lifted row into its row, in place.
        virtual void finish(size_t c, void *row, void *tmp) = 0;
        // One row of every component (rows[c]) into a line (convertTo).
        virtual void convert(const void *const *rows, uint8_t *line) = 0;

    protected:
        ~Work() = default;
    };
    // Batches of `rows` rows each, `count` of them in memory.
    struct Shape {
        uint32_t rows = 1;
        uint32_t count = 1;
    };

    // `rows` rows of `components` made by `work`; with `queue` (null: none)
    // the tasks go to it and the caller runs queued tasks while it waits for
    // a batch. Throws std::bad_alloc, std::length_error for more than
    // kMaxComponents.
    RowBatches(TaskQueue *queue, Work &work, std::vector<Component> components, uint32_t rows, Shape shape);
    ~RowBatches();
    RowBatches(const RowBatches &) = delete;
    RowBatches &operator=(const RowBatches &) = delete;

    // Has the finishing convert each row into a line of lineBytes
    // (nextLine); before the first row is asked for. Throws std::bad_alloc.
    void convertTo(size_t lineBytes);

    // The next row of every component (rows[c]), valid until the next call.
    Status next(const void **rows);
    // The next row as converted (convertTo), valid until the next call.
    Status nextLine(const uint8_t *&line);

    // Bytes a batch of `shape` holds for these components and lines.
    static uint64_t bytes(const std::vector<Component> &components, size_t lineBytes, Shape shape);

private:
    enum class Stage : uint8_t { Idle, Making, Finishing, Ready };
    // Finishing tasks of a batch at most: a batch's rows in ranges of 8 or
    // more, each long against the cost of handing it out.
    static constexpr uint32_t kMaxParts = 8;
    struct Batch {
        std::vector<std::unique_ptr<uint8_t[]>> rows;    // per component (lifted, then finished, when split)
        std::unique_ptr<uint8_t[]> lines;                // converted lines
        // Per first-stage task (component c: 2c, and 2c + 1 for the high
        // half): rows made, the failure after them, its ticket.
        uint32_t made[2 * kMaxComponents] = {};
        Status failure[2 * kMaxComponents];
        TaskQueue::Ticket tickets[2 * kMaxComponents] = {};
        bool queued[2 * kMaxComponents] = {};
        uint32_t rowsOf[kMaxComponents] = {};       // per component: rows whole
        const Status *why[kMaxComponents] = {};     // per component: its failure after them
        std::atomic<uint32_t> ended{0};             // first-stage tasks that have ended
        uint32_t tasks = 0;                         // first-stage tasks launched
        uint32_t first = 0, count = 0;              // rows first .. first + count
        uint32_t seq = 0;                           // the batch's number: first / rows
        TaskQueue::Ticket parts[kMaxParts] = {};
        bool partQueued[kMaxParts] = {};
        Stage stage = Stage::Idle;
    };
    // First-stage task t: rows into dst, one after another.
    Status makeRows(Batch &b, size_t t, uint8_t *dst, size_t c, uint32_t half);
    // Finishing: rows from .. to of b, with part's scratch.
    void finishRows(Batch &b, uint32_t part, uint32_t from, uint32_t to);
    void launch(Batch &b, uint32_t first);
    // Launches the batch after the last one launched, if its slot is free
    // and the last one has not been collected with a failure.
    void launchNext();
    // Waits for b's first stage and queues its finishing (Finishing, or
    // Ready when there is none).
    void collect(Batch &b);
    void startFinish(Batch &b);
    void waitFinish(Batch &b);
    uint64_t helpUpTo() const;
    // Moves to the next row; the batch holding it in b.
    Status advance(Batch *&b);
    // Cancels or waits for b's tasks.
    void drop(Batch &b);
    // Task t of batch number seq has ended (or will not run), having made
    // every row or not.
    void ended(size_t t, uint32_t seq, bool whole);

    TaskQueue *queue_;
    Work &work_;
    std::vector<Component> comps_;
    uint32_t rows_;
    Shape shape_;
    bool split_ = false;    // some component splits
    size_t lineBytes_ = 0;  // converted lines, when convertTo was called
    // Finishing tasks per batch, and their scratch (one region each, every
    // split component's tmpBytes).
    uint32_t parts_ = 1;
    std::vector<std::unique_ptr<uint8_t[]>> tmp_;
    std::unique_ptr<Batch[]> batch_;
    uint32_t current_ = 0;   // batch being read
    uint32_t pos_ = 0;       // next row in it
    uint32_t launched_ = 0;  // rows launched so far
    Batch *last_ = nullptr;  // the batch launched last
    // Per first-stage task: batches it has ended (0 .. endedTo - 1), and the
    // first it stopped in (a failure, or not run): no later one makes rows.
    std::mutex endMutex_;
    std::condition_variable endCv_;
    uint32_t endedTo_[2 * kMaxComponents] = {};
    uint32_t stoppedAt_[2 * kMaxComponents];
};

}  // namespace ecw
