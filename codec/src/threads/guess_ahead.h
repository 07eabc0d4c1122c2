// Results made on the workers ahead of a consumer that needs them in order.
//
// The consumer works through items 0 .. count - 1 in order and asks for one
// or more results of each, each named by a small integer key (a block coded
// at a quantiser index). Which keys it asks for depends on what it has seen
// so far, so when an item enters the window the stage names the keys it
// expects (predict), and those are made on the workers; the consumer waits
// only for the result it asks for, and one not guessed is made on its own
// thread. A result depends only on its item and key, so the consumer gets
// the same results whether they were guessed or made on the spot, for any
// number of workers. With no workers nothing is guessed and each result is
// made when it is asked for.
//
// The stage:
//   using Item;    default-constructible; one is reused for later items
//   using Result;  default-constructible and swappable
//   static constexpr int kMaxKeys;  the most keys predict() names
//   Status load(uint64_t id, Item &item);  on the consumer's thread
//   int predict(const Item &item, bool wide, int (&keys)[kMaxKeys]);
//       on the consumer's thread: the keys it expects, the likeliest first;
//       `wide`: also the less likely ones (there are workers to spare)
//   Status make(Item &item, int key, Result &out);
//       on any thread, several at once for one item
// The stage outlives the scheduler. Threading: the scheduler's own calls are
// made on one thread, the consumer's.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "format/status.h"
#include "threads/workers.h"

namespace ecw {

template <class Stage>
class GuessAhead {
public:
    using Item = typename Stage::Item;
    using Result = typename Stage::Result;

    // From this many workers on, the less likely keys are guessed too: they
    // are queued behind every item's likeliest guess, so they mostly take
    // workers that would otherwise wait.
    static constexpr uint32_t kWideFromWorkers = 2;
    // With fewer workers than this, the consumer runs queued guesses while
    // the one it needs runs on a worker; from this many on, that would delay
    // the consumer about as much as it helps.
    static constexpr uint32_t kHelpBelowWorkers = 4;

    GuessAhead(TaskQueue &queue, Stage &stage, uint64_t count)
        : queue_(queue), stage_(stage), count_(count),
          ahead_(size_t(std::max<uint64_t>(1, std::min<uint64_t>(count, window(queue.capacity()))))),
          guessing_(queue.capacity() > 0), wide_(queue.capacity() >= kWideFromWorkers),
          help_(queue.capacity() < kHelpBelowWorkers), window_(ahead_, nullptr) {}
    // Every guess still queued is dropped and every running one waited for.
    ~GuessAhead() {
        for (auto &slot : slots_) settle(*slot);
    }
    GuessAhead(const GuessAhead &) = delete;
    GuessAhead &operator=(const GuessAhead &) = delete;

    // Items the window holds for `workers` workers: enough to keep every
    // worker busy when some of them make guesses not needed, few enough that
    // the guesses are made from recent knowledge and memory stays small.
    static uint64_t window(uint32_t workers) { return 2 * uint64_t(workers) + 3; }

    // Loads (and guesses) the first items.
    Status start() {
        for (uint64_t id = 0; id < ahead_ && id < count_; ++id) ECW_TRY(launch(id));
        return {};
    }
    // Item `id`, the consumer's current one, as load() left it.
    Item &item(uint64_t id) { return slotOf(id).item; }
    // The result of item `id` at `key`: a guess's (waited for, or run here
    // if no worker has started it), or made here.
    Status get(uint64_t id, int key, Result &out) {
        Slot &s = slotOf(id);
        Guess *hit = nullptr;
        for (int g = 0; g < s.guesses; ++g)
            if (s.guess[g].queued && s.guess[g].key == key) hit = &s.guess[g];
        if (!s.asked && guessing_ && !hit) s.missed = true;
        s.asked = true;
        if (!hit) return stage_.make(s.item, key, out);
        hit->queued = false;
        ECW_TRY(help_ ? queue_.waitHelping(hit->ticket) : queue_.wait(hit->ticket));
        using std::swap;
        swap(out, hit->result);
        return {};
    }
    // The consumer is done with `id`: its guesses not needed are dropped if
    // not started, the next item enters the window, and if the first result
    // asked for was not guessed (what the consumer has seen since has moved
    // its choices), the items ahead are guessed again.
    Status next(uint64_t id) {
        Slot &s = slotOf(id);
        for (int g = 0; g < s.guesses; ++g)
            if (s.guess[g].queued && queue_.cancel(s.guess[g].ticket)) s.guess[g].queued = false;
        if (s.missed)
            for (uint64_t j = id + 1; j < id + ahead_ && j < count_; ++j) guess(slotOf(j), j);
        spare_.push_back(&s);  // room reserved in launch
        if (id + ahead_ < count_) ECW_TRY(launch(id + ahead_));
        return {};
    }

private:
    static constexpr int kGuessSlots = 2 * Stage::kMaxKeys;
    struct Guess {
        int key = 0;
        bool queued = false;  // submitted, and neither waited for nor cancelled
        std::atomic<bool> finished{false};  // the task has returned
        TaskQueue::Ticket ticket = 0;
        Result result;
    };
    struct Slot {
        Item item;
        // The guesses made when the item entered the window, then those of
        // guessing again while there is room.
        int guesses = 0;
        Guess guess[kGuessSlots];
        bool asked = false;   // a result has been asked for
        bool missed = false;  // the first one asked for was not guessed
        // No guess still running (those queued are dropped, not run).
        bool idle() const {
            for (int g = 0; g < guesses; ++g)
                if (guess[g].queued && !guess[g].finished.load(std::memory_order_acquire)) return false;
            return true;
        }
    };

    Slot &slotOf(uint64_t id) { return *window_[size_t(id % ahead_)]; }

    // The slot's guesses still queued are dropped and the running ones waited for.
    void settle(Slot &s) {
        for (int g = 0; g < s.guesses; ++g) {
            Guess &gs = s.guess[g];
            if (gs.queued && !queue_.cancel(gs.ticket)) (void)queue_.wait(gs.ticket);
            gs.queued = false;
        }
    }
    // A slot for the next item: one whose item is done and whose guesses have
    // all finished (so that the consumer never waits for a guess it does not
    // need), or a new one.
    Slot *takeSlot() {
        for (size_t i = 0; i < spare_.size(); ++i) {
            if (!spare_[i]->idle()) continue;
            Slot *s = spare_[i];
            spare_.erase(spare_.begin() + std::ptrdiff_t(i));
            settle(*s);  // only finished tasks left: no wait
            return s;
        }
        slots_.push_back(std::make_unique<Slot>());
        return slots_.back().get();
    }
    Status launch(uint64_t id) {
        spare_.reserve(slots_.size() + 1);  // room for this slot when its item is done
        Slot &s = *takeSlot();
        window_[size_t(id % ahead_)] = &s;
        s.guesses = 0;
        s.asked = s.missed = false;
        ECW_TRY(stage_.load(id, s.item));
        if (guessing_) guess(s, id);
        return {};
    }
    // Item `id` made on the workers at the keys expected now that are not
    // queued for it already: the likeliest at the item's own priority, the
    // others behind every item's likeliest.
    void guess(Slot &s, uint64_t id) {
        int keys[Stage::kMaxKeys];
        const int n = stage_.predict(s.item, wide_, keys);
        for (int k = 0; k < n && s.guesses < kGuessSlots; ++k) {
            bool queued = false;
            for (int g = 0; g < s.guesses; ++g) queued = queued || (s.guess[g].queued && s.guess[g].key == keys[k]);
            if (queued) continue;
            Guess &gs = s.guess[s.guesses];
            gs.key = keys[k];
            gs.finished.store(false, std::memory_order_relaxed);
            gs.ticket = queue_.submit(k == 0 ? id : id + count_, [this, &s, &gs]() -> Status {
                struct Finished {
                    std::atomic<bool> &flag;
                    ~Finished() { flag.store(true, std::memory_order_release); }
                } finished{gs.finished};
                return stage_.make(s.item, gs.key, gs.result);
            });
            gs.queued = true;
            ++s.guesses;
        }
    }

    TaskQueue &queue_;
    Stage &stage_;
    const uint64_t count_;
    const size_t ahead_;
    const bool guessing_, wide_, help_;
    // The items in the window, by id % ahead_, and the slots whose items are
    // done and whose guesses not needed may still be running (used again
    // once those have finished).
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<Slot *> window_, spare_;
};

}  // namespace ecw
