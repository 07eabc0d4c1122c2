// The codec's worker threads: how many, a process-wide budget, and a queue
// of tasks that a view or a compression runs on them.
//
// Promises:
// - threadCount() is the number of threads a view or a compression may use,
//   its calling thread included: ECW_THREADS when that is a whole number
//   from 1 (no worker threads at all), else the hardware threads this
//   process may run on. Read on every call, so a change of the variable
//   applies to the next view or compression.
// - All TaskQueues of the process together hold at most threadCount() - 1
//   worker threads (the budget). A queue that finds the budget spent starts
//   fewer workers or none and runs its tasks on the thread that waits for
//   them: the results are the same, only later.
// - A queue starts its workers when tasks come and stops and joins them in
//   its destructor; no thread outlives the queue, and nothing happens in a
//   static constructor or destructor (a DLL must not wait for threads while
//   it is loaded or unloaded).
// - Workers take no asynchronous signals (POSIX: they start with every
//   signal blocked), so the application's threads get them as before.
// - A task's failure, or an exception it throws (an allocation failure),
//   is that task's Status, given to whoever waits for it; it never ends the
//   process or blocks the queue.
//
// Threading: a TaskQueue belongs to the thread that calls the codec on a view
// or a client, which creates and destroys it. submit(), wait() and cancel()
// may be called from any thread, tasks included (a band's task queues its
// blocks); each ticket is waited for once, unless cancelled. Tasks run on
// the workers, or on a thread that waits for one no worker has taken.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "format/status.h"

namespace ecw {

// Most threads a view or a compression uses. The decoder's read-ahead and
// the compressor's pending codings hold buffers per thread, so memory grows
// with the count; 64 is one Windows processor group and well past the point
// where the work of one view divides further.
constexpr uint32_t kMaxThreads = 64;

// Hardware threads this process may run on (its affinity), 1 .. kMaxThreads.
uint32_t availableThreads();

// ECW_THREADS as a count: a whole number of 1 or more in decimal (clamped to
// kMaxThreads), or 0 when unset or anything else ("", "0", "-2", "4x").
uint32_t threadsFromText(const char *text);

// The thread count (see above): 1 .. kMaxThreads.
uint32_t threadCount();

// Worker threads started by all queues of the process and not yet joined,
// and the most there have been at once since the last resetWorkersPeak()
// (for tests and benchmarks).
uint32_t workersRunning();
uint32_t workersPeak();
void resetWorkersPeak();

class TaskQueue {
public:
    using Task = std::function<Status()>;
    using Ticket = uint64_t;

    // A queue that starts at most `maxWorkers` workers, and only as far as
    // the process budget (threadCount() - 1 at this moment) allows.
    explicit TaskQueue(uint32_t maxWorkers);
    // Drops the tasks no one has started, lets the running ones finish and
    // joins every worker.
    ~TaskQueue();
    TaskQueue(const TaskQueue &) = delete;
    TaskQueue &operator=(const TaskQueue &) = delete;

    // Queues a task; workers take the lowest `priority` first (ties in the
    // order queued). May start a worker. Throws std::bad_alloc when out of
    // memory (nothing queued then).
    Ticket submit(uint64_t priority, Task task);
    // The task's result, once it has run: on this thread if no worker has
    // taken it yet. Each ticket is waited for at most once.
    Status wait(Ticket ticket);
    // The same, but while the task runs on a worker this thread runs other
    // queued tasks (lowest priority first) instead of sleeping: for a thread
    // whose own work can wait, such as the compressor's, which then returns
    // at most one task's time later.
    // Only tasks of priority upTo or lower are run so: a caller whose own
    // work is urgent helps with the tasks it will soon wait for, not with
    // work far ahead. Nor below `from`: for a thread that must not be held
    // up by long tasks of its own kind (the compressor's reading thread,
    // which helps with blocks but not with a band's transform).
    Status waitHelping(Ticket ticket, uint64_t upTo = UINT64_MAX, uint64_t from = 0);
    // Drops a task that no thread has started yet and returns true: it never
    // runs and its ticket is not waited for. False when it has started (or
    // finished): it must still be waited for.
    bool cancel(Ticket ticket);
    // Whether the task has run: its wait() then returns at once.
    bool finished(Ticket ticket) const;

    // Workers started so far.
    uint32_t workers() const;
    // The most workers this queue may start (its maxWorkers, cut to the
    // budget as seen at construction).
    uint32_t capacity() const { return limit_; }

private:
    enum class State : uint8_t { Queued, Running, Done };
    struct Job {
        Task task;
        uint64_t priority = 0;
        State state = State::Queued;
        Status result;
    };
    void workerLoop();
    Status await(Ticket ticket, bool helping, uint64_t upTo, uint64_t from);  // wait and waitHelping
    // A ready task (ready_.begin() for a worker), here.
    void runOne(std::unique_lock<std::mutex> &lock, std::set<std::pair<uint64_t, Ticket>>::iterator at);
    void maybeStartWorker();  // with mutex_ held
    static Status runTask(Task &task);

    const uint32_t budget_;  // the process budget at construction: threadCount() - 1
    const uint32_t limit_;   // min(maxWorkers, budget_)
    mutable std::mutex mutex_;
    std::condition_variable work_;  // a task queued, or stopping
    std::condition_variable done_;  // a task finished
    std::map<Ticket, Job> jobs_;
    std::set<std::pair<uint64_t, Ticket>> ready_;  // (priority, ticket) of queued jobs
    std::vector<std::thread> threads_;
    uint32_t idle_ = 0;
    Ticket next_ = 0;
    bool stopping_ = false;
    bool cannotStart_ = false;  // the system refused a thread: no more tries
};

// Runs task(0) .. task(n - 1) on the queue's workers and the calling thread,
// started in that order, and returns the failure of the lowest-numbered task
// that failed, or success. Tasks numbered above a failed one may be skipped;
// as every task below it has started by then, the failure returned is the
// same whatever the thread count (for tasks that fail the same way every
// time). Every task has finished when it returns. Allocates little (one
// queued task per worker) and still runs everything, on the calling thread,
// if even that fails.
Status runAll(TaskQueue &queue, size_t n, const std::function<Status(size_t)> &task);

}  // namespace ecw
