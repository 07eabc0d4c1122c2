// A threaded view's two helpers (read_ahead.h): StripeRing, the ring of a
// band's block stripes decoded ahead on workers, and RowBatches, the batch
// tasks that make each component's rows while the caller converts.
#include "read_ahead.h"

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

namespace ecw {

namespace {

// A failure for an exception met while decoding: the codec throws only
// allocation failures. Made without formatting, and without text if even
// that allocation fails, so it cannot throw itself.
Status exceptionFailure(const std::exception_ptr &e) noexcept {
    Failure kind = Failure::Memory;
    const char *text = "out of memory";
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    } catch (...) {
        kind = Failure::System;
        text = "unexpected exception while decoding";
    }
    try {
        return Status(kind, text);
    } catch (...) {
        return Status(kind, std::string());
    }
}

}  // namespace

// ---- StripeRing ----

void StripeRing::init(uint32_t depth, size_t samples, uint32_t columns, Decode decode) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.clear();
    slots_.resize(std::max(depth, 1u));
    for (Entry &e : slots_) {
        e.slot.samples.reset(new int32_t[samples]);
        e.slot.steps.assign(columns, 0.0f);
        e.slot.empty.assign(columns, 0);
    }
    held_ = -1;
    decode_ = std::move(decode);
}

int64_t StripeRing::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

void StripeRing::decodeClaimed(Entry &e, uint32_t s, std::unique_lock<std::mutex> &lock) {
    lock.unlock();
    Status st;
    try {
        st = decode_(s, e.slot);
    } catch (...) {
        st = exceptionFailure(std::current_exception());
    }
    lock.lock();
    e.state = st.ok() ? State::Ready : State::Failed;
    e.failure = std::move(st);
    ready_.notify_all();
}

Status StripeRing::acquire(uint32_t s, const Slot *&slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (int64_t(s) < held_)
        return fail(Failure::Sequence, "stripe %u asked for after stripe %lld", s, (long long)held_);
    held_ = s;
    Entry &e = slots_[s % slots_.size()];
    // A task decoding into this slot holds stripe s (no other stripe of the
    // slot is within a task's reach now); its result is s's.
    ready_.wait(lock, [&] { return e.state != State::Decoding; });
    if (e.stripe != int64_t(s) || e.state == State::Empty) {
        e.state = State::Decoding;
        e.stripe = s;
        decodeClaimed(e, s, lock);
    }
    if (e.state == State::Failed) return Status(e.failure);
    slot = &e.slot;
    return {};
}

void StripeRing::prefetch(uint32_t s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only stripes the consumer has yet to reach and whose slot it no longer
    // needs: (held, held + depth), or [0, depth) before its first.
    const int64_t from = held_ < 0 ? 0 : held_ + 1;
    const int64_t to = (held_ < 0 ? 0 : held_) + int64_t(slots_.size());
    if (int64_t(s) < from || int64_t(s) >= to) return;
    Entry &e = slots_[s % slots_.size()];
    if (e.state == State::Decoding || e.stripe == int64_t(s)) return;
    e.state = State::Decoding;
    e.stripe = s;
    decodeClaimed(e, s, lock);
}

// ---- RowBatches ----

RowBatches::RowBatches(TaskQueue &queue, TaskQueue *ahead, std::vector<Component> components, uint32_t rows)
    : queue_(queue), ahead_(ahead), comps_(std::move(components)), rows_(rows) {
    for (Batch &b : batch_) {
        for (const Component &c : comps_) b.rows.emplace_back(new uint8_t[c.rowBytes * kBatchRows]);
        b.made.assign(comps_.size(), 0);
        b.failure.resize(comps_.size());
        b.tickets.resize(comps_.size());
        b.queued.assign(comps_.size(), 0);
    }
}

// The queues are destroyed first (their workers joined, their unstarted
// tasks dropped), so nothing here waits for a task.
RowBatches::~RowBatches() = default;

void RowBatches::launch(Batch &b, uint32_t first) {
    b.first = first;
    b.count = std::min(kBatchRows, rows_ - first);
    b.inFlight = true;
    b.ended.store(0, std::memory_order_relaxed);
    for (size_t c = 0; c < comps_.size(); ++c) {
        b.made[c] = 0;
        b.failure[c] = Status();
        auto task = [this, &b, c]() -> Status {
            uint8_t *dst = b.rows[c].get();
            const size_t rowBytes = comps_[c].rowBytes;
            for (uint32_t i = 0; i < b.count; ++i, dst += rowBytes) {
                Status s = comps_[c].make(dst);
                if (!s.ok()) {
                    b.failure[c] = std::move(s);
                    break;
                }
                b.made[c] = i + 1;
            }
            b.ended.fetch_add(1, std::memory_order_release);
            return {};
        };
        b.queued[c] = 0;
        try {
            b.tickets[c] = queue_.submit(0, task);
            b.queued[c] = 1;
        } catch (...) {
            // No memory to queue it: it runs here, now.
            try {
                (void)task();
            } catch (...) {
                b.failure[c] = exceptionFailure(std::current_exception());
            }
        }
    }
}

void RowBatches::collect(Batch &b) {
    // Without read-ahead workers, the caller decodes stripes ahead while the
    // components make the batch (each such task runs here, as no worker
    // takes it).
    if (ahead_ && ahead_->capacity() == 0) {
        while (b.ended.load(std::memory_order_acquire) < comps_.size() && !pending_.empty()) {
            (void)ahead_->wait(pending_.front().ticket);
            pending_.pop_front();
        }
    }
    // The last queued first: with fewer workers than components, the tasks
    // no worker has taken are the last ones, and waiting for them runs them
    // here at once instead of after the first ones end.
    for (size_t c = comps_.size(); c-- > 0;) {
        if (!b.queued[c]) continue;
        b.queued[c] = 0;
        Status s = queue_.wait(b.tickets[c]);
        // The queue's own failure for the task (an exception it threw) when
        // the task recorded none.
        if (!s.ok() && b.failure[c].ok() && b.made[c] < b.count) b.failure[c] = std::move(s);
    }
    b.inFlight = false;
}

void RowBatches::reap() {
    while (!pending_.empty() && (pending_.front().done.load(std::memory_order_acquire) || pending_.size() > kMaxPending)) {
        // Each stripe's failure stays with its stripe; the task's result is
        // always a success.
        (void)ahead_->wait(pending_.front().ticket);
        pending_.pop_front();
    }
}

void RowBatches::readAhead() {
    // The queue keeps every task's record until it is waited for: taking the
    // ended ones keeps that from growing with the image.
    if (!ahead_) return;
    reap();
    const auto submit = [this](uint64_t priority, TaskQueue::Task task) {
        Pending *p = nullptr;
        try {
            p = &pending_.emplace_back();
            p->ticket = ahead_->submit(priority, [p, task = std::move(task)]() -> Status {
                Status s = task();
                p->done.store(true, std::memory_order_release);
                return s;
            });
        } catch (...) {
            // No memory to queue it: no read-ahead for that stripe (the
            // synthesis decodes it when it gets there).
            if (p) pending_.pop_back();
        }
    };
    for (const Component &c : comps_)
        if (c.readAhead) c.readAhead(submit);
}

Status RowBatches::next(const void **rows) {
    if (!started_) {
        started_ = true;
        readAhead();
        launch(batch_[0], 0);
    }
    Batch *b = &batch_[current_];
    if (pos_ == b->count && !b->inFlight) {
        // The next batch was launched when this one was collected, unless
        // this one was the last or a component failed in it.
        if (!batch_[current_ ^ 1u].inFlight) return fail(Failure::Sequence, "a row past the %u made", b->first + b->count);
        current_ ^= 1u;
        pos_ = 0;
        b = &batch_[current_];
    }
    if (b->inFlight) {
        collect(*b);
        // The next batch is made while this one is read.
        bool whole = true;
        for (uint32_t m : b->made) whole = whole && m == b->count;
        const uint32_t after = b->first + b->count;
        if (whole && after < rows_) {
            readAhead();
            launch(batch_[current_ ^ 1u], after);
        }
    }
    for (size_t c = 0; c < comps_.size(); ++c) {
        if (pos_ >= b->made[c]) {
            if (!b->failure[c].ok()) return Status(b->failure[c]);
            return fail(Failure::Sequence, "component %zu: row %u not made", c, b->first + pos_);
        }
        rows[c] = b->rows[c].get() + size_t(pos_) * comps_[c].rowBytes;
    }
    ++pos_;
    return {};
}

}  // namespace ecw
