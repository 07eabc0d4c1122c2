// The codec's worker threads (threads/workers.h): the thread count (ECW_THREADS or
// the process's affinity), the process-wide budget of workers, the task
// queue and runAll.
#include "threads/workers.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#endif

namespace ecw {

namespace {

// Workers started by every queue of the process and not yet joined. Plain
// atomics with constant initialisation: nothing runs at load or unload.
std::atomic<uint32_t> gLive{0};
std::atomic<uint32_t> gPeak{0};

// Takes one worker slot of the budget `limit`, or returns false when the
// queues of the process already hold that many.
bool reserveWorker(uint32_t limit) {
    uint32_t live = gLive.load();
    do {
        if (live >= limit) return false;
    } while (!gLive.compare_exchange_weak(live, live + 1));
    uint32_t peak = gPeak.load();
    while (live + 1 > peak && !gPeak.compare_exchange_weak(peak, live + 1)) {
    }
    return true;
}

void releaseWorkers(uint32_t n) { gLive.fetch_sub(n); }

#if !defined(_WIN32)
// Blocks every signal on the calling thread for its lifetime, so that a
// thread started meanwhile inherits the full mask: the process's signals
// (Ctrl-C, a timer) then reach the application's own threads, and interrupt
// their blocking calls, as they would without workers.
class AllSignalsBlocked {
public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        blocked_ = pthread_sigmask(SIG_BLOCK, &all, &old_) == 0;
    }
    ~AllSignalsBlocked() {
        if (blocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    AllSignalsBlocked(const AllSignalsBlocked &) = delete;
    AllSignalsBlocked &operator=(const AllSignalsBlocked &) = delete;

private:
    sigset_t old_;
    bool blocked_ = false;
};
#endif

uint32_t clampThreads(uint64_t n) { return uint32_t(std::clamp<uint64_t>(n, 1, kMaxThreads)); }

}  // namespace

uint32_t availableThreads() {
#if defined(_WIN32)
    // The process affinity mask covers one processor group; a process whose
    // threads span several groups gets zero masks, and then every active
    // processor is ours (GetActiveProcessorCount, looked up at run time as
    // systems before Windows 7 lack it).
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        uint32_t n = 0;
        for (; process != 0; process &= process - 1) ++n;
        return clampThreads(n);
    }
    using ActiveCount = DWORD(WINAPI *)(WORD);
    if (HMODULE k32 = GetModuleHandleA("kernel32.dll")) {
        auto active = reinterpret_cast<ActiveCount>(
            reinterpret_cast<void *>(GetProcAddress(k32, "GetActiveProcessorCount")));
        if (active) {
            const DWORD n = active(0xffff);  // ALL_PROCESSOR_GROUPS
            if (n != 0) return clampThreads(n);
        }
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return clampThreads(info.dwNumberOfProcessors);
#else
    // The affinity mask respects taskset and container CPU sets, which
    // std::thread::hardware_concurrency() does not.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return clampThreads(uint64_t(n));
    }
    return clampThreads(std::thread::hardware_concurrency());
#endif
}

uint32_t threadsFromText(const char *text) {
    if (!text || !*text) return 0;
    uint64_t n = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + uint64_t(*p - '0');
        if (n > kMaxThreads) n = kMaxThreads;  // stays small whatever the length
    }
    return uint32_t(n);
}

uint32_t threadCount() {
    const uint32_t fromEnv = threadsFromText(std::getenv("ECW_THREADS"));
    return fromEnv != 0 ? fromEnv : availableThreads();
}

uint32_t workersRunning() { return gLive.load(); }
uint32_t workersPeak() { return gPeak.load(); }
void resetWorkersPeak() { gPeak.store(gLive.load()); }

TaskQueue::TaskQueue(uint32_t maxWorkers) : budget_(threadCount() - 1), limit_(std::min(maxWorkers, budget_)) {}

TaskQueue::~TaskQueue() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (const auto &entry : ready_) jobs_.erase(entry.second);
        ready_.clear();
        threads.swap(threads_);
    }
    work_.notify_all();
    for (std::thread &t : threads) t.join();
    releaseWorkers(uint32_t(threads.size()));
}

uint32_t TaskQueue::workers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uint32_t(threads_.size());
}

Status TaskQueue::runTask(Task &task) { return guarded("in a task", task); }

void TaskQueue::maybeStartWorker() {
    if (cannotStart_ || stopping_ || ready_.size() <= idle_ || threads_.size() >= limit_) return;
    // Against the process's budget, not this queue's limit: a queue of one
    // worker must get it while others hold fewer than the budget.
    if (!reserveWorker(budget_)) return;  // other queues hold the budget
    try {
        if (threads_.capacity() == 0) threads_.reserve(limit_);
#if !defined(_WIN32)
        const AllSignalsBlocked noSignals;
#endif
        threads_.emplace_back([this] { workerLoop(); });
    } catch (...) {
        // No memory or no thread from the system: the tasks still run, on the
        // thread that waits for them.
        releaseWorkers(1);
        cannotStart_ = true;
    }
}

TaskQueue::Ticket TaskQueue::submit(uint64_t priority, Task task) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Ticket ticket = next_++;
    auto placed = jobs_.emplace(ticket, Job{});
    try {
        ready_.emplace(priority, ticket);
    } catch (...) {
        jobs_.erase(placed.first);
        throw;
    }
    Job &job = placed.first->second;
    job.task = std::move(task);
    job.priority = priority;
    maybeStartWorker();
    lock.unlock();
    work_.notify_one();
    return ticket;
}

Status TaskQueue::wait(Ticket ticket) { return await(ticket, false, 0, 0); }

Status TaskQueue::waitHelping(Ticket ticket, uint64_t upTo, uint64_t from) { return await(ticket, true, upTo, from); }

bool TaskQueue::finished(Ticket ticket) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(ticket);
    return it != jobs_.end() && it->second.state == State::Done;
}

Status TaskQueue::await(Ticket ticket, bool helping, uint64_t upTo, uint64_t from) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = jobs_.find(ticket);
    if (it == jobs_.end()) return fail(Failure::Sequence, "task %llu: not queued or already waited for",
                                       (unsigned long long)ticket);
    Job &job = it->second;
    for (;;) {
        if (job.state == State::Done) break;
        if (job.state == State::Queued) {
            // No worker has taken it: it runs here.
            ready_.erase({job.priority, ticket});
            job.state = State::Running;
            lock.unlock();
            Status result = runTask(job.task);
            lock.lock();
            jobs_.erase(it);
            return result;
        }
        const auto next = helping ? ready_.lower_bound({from, 0}) : ready_.end();
        if (next == ready_.end() || next->first > upTo) {
            // Sleep until a task finishes (this one, or one whose end may
            // let more be queued for a helping wait).
            done_.wait(lock);
            continue;
        }
        runOne(lock, next);
    }
    Status result = std::move(job.result);
    jobs_.erase(it);
    return result;
}

bool TaskQueue::cancel(Ticket ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(ticket);
    if (it == jobs_.end() || it->second.state != State::Queued) return false;
    ready_.erase({it->second.priority, ticket});
    jobs_.erase(it);
    return true;
}

void TaskQueue::runOne(std::unique_lock<std::mutex> &lock, std::set<std::pair<uint64_t, Ticket>>::iterator at) {
    const Ticket ticket = at->second;
    ready_.erase(at);
    Job &job = jobs_.find(ticket)->second;  // stays put: only a wait erases it, once Done
    job.state = State::Running;
    lock.unlock();
    Status result = runTask(job.task);
    Task finished = std::move(job.task);
    finished = nullptr;  // what the task holds is released off the lock
    lock.lock();
    job.result = std::move(result);
    job.state = State::Done;
    done_.notify_all();
}

void TaskQueue::workerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (!stopping_ && ready_.empty()) {
            ++idle_;
            work_.wait(lock);
            --idle_;
        }
        if (stopping_) return;
        runOne(lock, ready_.begin());
    }
}

Status runAll(TaskQueue &queue, size_t n, const std::function<Status(size_t)> &task) {
    if (n == 0) return {};
    struct Shared {
        std::atomic<size_t> next{0};
        std::atomic<size_t> firstFailed{SIZE_MAX};
        std::mutex mutex;
        Status failure;  // of task firstFailed
    } shared;
    const auto drain = [&]() -> Status {
        for (;;) {
            const size_t i = shared.next.fetch_add(1);
            // Tasks are handed out in order, so every one below a failed one
            // has started: skipping those above cannot change which is lowest.
            if (i >= n || i > shared.firstFailed.load()) return {};
            Status s = guarded("in a task", [&] { return task(i); });
            if (!s.ok()) {
                std::lock_guard<std::mutex> lock(shared.mutex);
                if (i < shared.firstFailed.load()) {
                    shared.firstFailed.store(i);
                    shared.failure = std::move(s);
                }
            }
        }
    };
    // One queued helper per worker the queue may start, each draining the
    // same counter; a helper that finds the counter spent returns at once.
    TaskQueue::Ticket tickets[kMaxThreads];
    size_t helpers = 0;
    const size_t wanted = std::min<size_t>(queue.capacity(), n - 1);
    try {
        for (; helpers < wanted; ++helpers) tickets[helpers] = queue.submit(0, drain);
    } catch (...) {
        // Out of memory for a queued helper: fewer helpers, same work.
    }
    // The helpers report through `shared`; their own results are successes.
    (void)drain();
    // A helper that no worker took runs here and finds nothing left.
    for (size_t h = 0; h < helpers; ++h) (void)queue.wait(tickets[h]);
    std::lock_guard<std::mutex> lock(shared.mutex);
    return std::move(shared.failure);
}

}  // namespace ecw
