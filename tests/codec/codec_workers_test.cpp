// The worker threads: the thread count (ECW_THREADS, the affinity mask), the
// process-wide budget, the task queue's results and failures, runAll's
// choice of failure.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "codec_test_util.h"
#include "threads/workers.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#endif

using namespace ecw;
using codectest::ScopedThreads;

namespace {

TEST(ThreadCount, ParsesOnlyPlainPositiveNumbers) {
    struct Case {
        const char *text;
        uint32_t expected;
    };
    const Case cases[] = {
        {nullptr, 0}, {"", 0},   {"0", 0},    {"-2", 0},  {"4x", 0},  {" 4", 0},         {"+4", 0},
        {"1", 1},     {"4", 4},  {"064", 64}, {"64", 64}, {"65", 64}, {"99999999999999999999999", 64},
    };
    for (const Case &c : cases) EXPECT_EQ(threadsFromText(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(ThreadCount, VariableOverridesHardwareAndIsReadEachTime) {
    {
        ScopedThreads t("3");
        EXPECT_EQ(threadCount(), 3u);
    }
    {
        ScopedThreads t("1");
        EXPECT_EQ(threadCount(), 1u);
    }
    for (const char *ignored : {"0", "many"}) {
        ScopedThreads t(ignored);
        EXPECT_EQ(threadCount(), availableThreads()) << ignored;
    }
    ScopedThreads t(nullptr);
    EXPECT_EQ(threadCount(), availableThreads());
    EXPECT_GE(availableThreads(), 1u);
    EXPECT_LE(availableThreads(), kMaxThreads);
}

#if !defined(_WIN32)
// The count follows the affinity mask (as taskset and container CPU sets
// restrict it), not the machine's processor count.
TEST(ThreadCount, FollowsTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "only one processor available";
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    const uint32_t restricted = availableThreads();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(restricted, 2u);
    EXPECT_EQ(availableThreads(), uint32_t(std::min(CPU_COUNT(&saved), int(kMaxThreads))));
}
#endif

// Holds tasks until opened, so that a test knows which ones are running.
class Gate {
public:
    void waitOpen() {
        std::unique_lock<std::mutex> lock(m_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void waitForWaiting(int n) {
        std::unique_lock<std::mutex> lock(m_);
        changed_.wait(lock, [&] { return waiting_ >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

TEST(TaskQueue, OneThreadMeansNoWorkersAndTasksOnTheWaiter) {
    ScopedThreads t("1");
    TaskQueue q(8);
    EXPECT_EQ(q.capacity(), 0u);
    std::vector<TaskQueue::Ticket> tickets;
    std::vector<std::thread::id> ranOn(5);
    for (size_t i = 0; i < ranOn.size(); ++i)
        tickets.push_back(q.submit(0, [&ranOn, i] {
            ranOn[i] = std::this_thread::get_id();
            return Status();
        }));
    for (auto ticket : tickets) EXPECT_TRUE(q.wait(ticket).ok());
    EXPECT_EQ(q.workers(), 0u);
    for (auto id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(TaskQueue, ResultsAndFailuresReachTheirTicket) {
    ScopedThreads t("4");
    TaskQueue q(3);
    std::vector<TaskQueue::Ticket> tickets;
    for (int i = 0; i < 40; ++i)
        tickets.push_back(q.submit(uint64_t(i % 3), [i]() -> Status {
            if (i % 10 == 3) throw std::bad_alloc();
            if (i % 10 == 7) return fail(Failure::Block, "task %d", i);
            return {};
        }));
    for (int i = 0; i < 40; ++i) {
        const Status s = q.wait(tickets[size_t(i)]);
        if (i % 10 == 3) {
            EXPECT_EQ(s.failure(), Failure::Memory) << i;
        } else if (i % 10 == 7) {
            EXPECT_EQ(s.failure(), Failure::Block) << i;
            EXPECT_EQ(s.text(), "task " + std::to_string(i));
        } else {
            EXPECT_TRUE(s.ok()) << i << ": " << s.text();
        }
    }
    EXPECT_LE(q.workers(), 3u);
    EXPECT_EQ(q.wait(tickets[0]).failure(), Failure::Sequence);  // waited for already
}

// A task that holds a queue's worker until release(), queued and running
// once the constructor returns. Its wait is bounded, so that a test whose
// release never comes fails (timedOut) instead of hanging.
struct WorkerHeld {
    explicit WorkerHeld(TaskQueue &q) {
        ticket = q.submit(0, [this] {
            std::unique_lock<std::mutex> lock(m);
            running = true;
            cv.notify_all();
            timedOut = !cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
            return Status();
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return running; });  // on the worker
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    bool released = false, running = false, timedOut = false;
    TaskQueue::Ticket ticket = 0;
};

// A helping wait takes only tasks of its priority or above, and finished()
// tells a task that has run from one still running.
TEST(TaskQueue, HelpingWaitTakesOnlyItsPrioritiesAndFinishedTellsDone) {
    ScopedThreads t("2");  // one worker
    ecw::TaskQueue q(1);
    std::atomic<bool> lowOnWaiter{false};
    const std::thread::id waiter = std::this_thread::get_id();
    WorkerHeld blocked(q);  // the worker holds it
    const auto low = q.submit(0, [&] {
        if (std::this_thread::get_id() == waiter) lowOnWaiter = true;
        return ecw::Status{};
    });
    const auto releaser = q.submit(1, [&] {
        blocked.release();
        return ecw::Status{};
    });
    EXPECT_FALSE(q.finished(blocked.ticket));
    // Only the releaser qualifies: were the low task taken instead, the wait
    // would still end, but with lowOnWaiter set.
    ASSERT_TRUE(q.waitHelping(blocked.ticket, UINT64_MAX, 1).ok());
    EXPECT_FALSE(blocked.timedOut);
    EXPECT_TRUE(q.finished(releaser));
    EXPECT_FALSE(lowOnWaiter);
    EXPECT_TRUE(q.wait(releaser).ok());
    EXPECT_TRUE(q.wait(low).ok());
}

// Two queues at once hold no more workers than the budget; the one that
// finds it spent still gets its tasks done, on its own thread. Destroyed
// queues leave no worker behind.
TEST(TaskQueue, QueuesShareTheBudget) {
    ScopedThreads t("3");
    const uint32_t before = workersRunning();
    ASSERT_EQ(before, 0u);
    resetWorkersPeak();
    {
        Gate gate;
        TaskQueue a(8);
        std::vector<TaskQueue::Ticket> held;
        for (int i = 0; i < 4; ++i)
            held.push_back(a.submit(0, [&] {
                gate.waitOpen();
                return Status();
            }));
        gate.waitForWaiting(2);  // both of the budget's workers are busy in `a`
        EXPECT_EQ(a.workers(), 2u);
        {
            TaskQueue b(8);
            std::thread::id ranOn;
            const auto ticket = b.submit(0, [&] {
                ranOn = std::this_thread::get_id();
                return Status();
            });
            EXPECT_TRUE(b.wait(ticket).ok());
            EXPECT_EQ(b.workers(), 0u);
            EXPECT_EQ(ranOn, std::this_thread::get_id());
        }
        gate.open();
        for (auto ticket : held) EXPECT_TRUE(a.wait(ticket).ok());
    }
    EXPECT_EQ(workersRunning(), 0u);
    EXPECT_EQ(workersPeak(), 2u);
}

// The budget is the process's, not the first queue's: a small queue gets
// its worker while a larger one holds less than the whole budget.
TEST(TaskQueue, SmallQueueGetsAWorkerWithinTheBudget) {
    ScopedThreads t("4");
    ASSERT_EQ(workersRunning(), 0u);
    {
        Gate gate;
        TaskQueue a(2);
        std::vector<TaskQueue::Ticket> held;
        for (int i = 0; i < 2; ++i)
            held.push_back(a.submit(0, [&] {
                gate.waitOpen();
                return Status();
            }));
        gate.waitForWaiting(2);
        TaskQueue b(1);
        const auto small = b.submit(0, [] { return Status(); });
        EXPECT_EQ(b.workers(), 1u);  // started by the submit
        EXPECT_TRUE(b.wait(small).ok());
        EXPECT_EQ(workersRunning(), 3u);
        gate.open();
        for (auto ticket : held) EXPECT_TRUE(a.wait(ticket).ok());
    }
    EXPECT_EQ(workersRunning(), 0u);
}

// A queue destroyed with tasks still queued returns (the queued ones are
// dropped) and leaves no worker running.
TEST(TaskQueue, DestructionWithPendingTasksJoinsEveryWorker) {
    ScopedThreads t("4");
    std::atomic<int> ran{0};
    {
        Gate gate;
        TaskQueue q(3);
        for (int i = 0; i < 50; ++i)
            (void)q.submit(0, [&] {
                ++ran;
                gate.waitOpen();
                return Status();
            });
        gate.waitForWaiting(3);
        gate.open();
    }
    EXPECT_EQ(workersRunning(), 0u);
    EXPECT_GE(ran.load(), 3);
}

#if !defined(_WIN32)
// A worker takes no asynchronous signal: they go to the application's
// threads (and interrupt their blocking calls) as without workers.
TEST(TaskQueue, WorkersBlockSignals) {
    ScopedThreads t("2");
    Gate gate;
    TaskQueue q(1);
    bool onWorker = false, blocked = false;
    const auto ticket = q.submit(0, [&] {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
        onWorker = true;
        gate.waitOpen();
        return Status();
    });
    gate.waitForWaiting(1);  // running, and not on this thread, which is here
    gate.open();
    EXPECT_TRUE(q.wait(ticket).ok());
    EXPECT_TRUE(onWorker);
    EXPECT_TRUE(blocked);
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_EQ(sigismember(&mine, SIGINT), 0);  // the starting thread's mask is back
}
#endif

// While the awaited task runs on the worker, waitHelping runs the queued
// ones here: task b (queued behind a) runs on this thread and releases a.
TEST(TaskQueue, WaitHelpingRunsQueuedTasksMeanwhile) {
    ScopedThreads t("2");
    TaskQueue q(1);
    WorkerHeld a(q);
    std::thread::id bRanOn;
    const auto b = q.submit(1, [&] {
        bRanOn = std::this_thread::get_id();
        a.release();
        return Status();
    });
    EXPECT_TRUE(q.waitHelping(a.ticket).ok());
    EXPECT_FALSE(a.timedOut);
    EXPECT_EQ(bRanOn, std::this_thread::get_id());
    EXPECT_TRUE(q.waitHelping(b).ok());  // ran already: its result
    EXPECT_EQ(q.waitHelping(b).failure(), Failure::Sequence);
}

// A task no thread has started is dropped and never runs; one running on a
// worker, or already waited for, is not, and the running one still reaches
// its waiter.
TEST(TaskQueue, CancelDropsOnlyTasksNotStarted) {
    ScopedThreads t("2");
    TaskQueue q(1);
    WorkerHeld a(q);  // holds the only worker
    std::atomic<int> bRuns{0};
    const auto b = q.submit(1, [&] {
        ++bRuns;
        return Status();
    });
    EXPECT_TRUE(q.cancel(b));
    EXPECT_FALSE(q.cancel(b));  // gone already
    EXPECT_EQ(q.wait(b).failure(), Failure::Sequence);
    EXPECT_FALSE(q.cancel(a.ticket));  // running
    a.release();
    EXPECT_TRUE(q.wait(a.ticket).ok());
    EXPECT_FALSE(a.timedOut);
    EXPECT_FALSE(q.cancel(a.ticket));  // waited for
    EXPECT_EQ(bRuns.load(), 0);  // the worker, free again, did not find b
}

TEST(RunAll, EveryTaskOnceAndTheLowestFailureAtEveryThreadCount) {
    for (const char *threads : {"1", "2", "3", "8"}) {
        ScopedThreads t(threads);
        TaskQueue q(threadCount() - 1);
        std::vector<std::atomic<int>> runs(300);
        EXPECT_TRUE(runAll(q, runs.size(), [&](size_t i) {
                        ++runs[i];
                        return Status();
                    }).ok());
        for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << threads << " threads, task " << i;

        // Tasks 41 and 150 fail, 150 quickly; 41 is always the one reported,
        // and everything below it has run.
        std::vector<std::atomic<int>> ran(300);
        const Status s = runAll(q, ran.size(), [&](size_t i) -> Status {
            ++ran[i];
            if (i == 150) return fail(Failure::Block, "task 150");
            if (i == 41) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                throw std::bad_alloc();
            }
            return {};
        });
        EXPECT_EQ(s.failure(), Failure::Memory) << threads;
        for (size_t i = 0; i <= 41; ++i) EXPECT_EQ(ran[i].load(), 1) << threads << " threads, task " << i;
        EXPECT_EQ(workersRunning(), q.workers());
    }
    EXPECT_EQ(workersRunning(), 0u);
}

TEST(RunAll, NoTasksAndOneTask) {
    ScopedThreads t("4");
    TaskQueue q(3);
    EXPECT_TRUE(runAll(q, 0, [](size_t) { return fail(Failure::Block, "never"); }).ok());
    std::thread::id ranOn;
    EXPECT_EQ(runAll(q, 1,
                     [&](size_t) {
                         ranOn = std::this_thread::get_id();
                         return fail(Failure::Block, "one");
                     })
                  .text(),
              "one");
    EXPECT_EQ(ranOn, std::this_thread::get_id());  // one task: no worker involved
    EXPECT_EQ(q.workers(), 0u);
}

}  // namespace
