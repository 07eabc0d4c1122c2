// A threaded view's two helpers (threads/read_ahead.h): StripeRing, the ring of a
// band's block stripes decoded ahead on workers, and RowBatches, the batch
// tasks that make each component's rows while the caller converts.
#include "threads/read_ahead.h"

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

namespace ecw {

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
        st = exceptionStatus(std::current_exception(), "while decoding");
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

namespace {
// The order in which workers take a view's tasks (lower first): a batch's
// finishing, which the caller waits for; then the next batch's lifting; then
// the stripes decoded ahead, nearest row first.
constexpr uint64_t kFinishPriority = 0, kLiftPriority = 1, kAheadPriority = 2;
}  // namespace

// What the caller runs while it waits for a batch: when the workers convert
// its lines it has nothing else to do and takes any task, the stripes ahead
// included; when it resamples the rows itself, its own work sets the pace,
// and it takes only the batches' tasks, which it would wait for anyway.
uint64_t RowBatches::helpUpTo() const { return convert_ ? UINT64_MAX : kLiftPriority; }

RowBatches::RowBatches(TaskQueue &queue, std::vector<Component> components, uint32_t rows)
    : queue_(queue), comps_(std::move(components)), rows_(rows) {
    if (comps_.size() > kMaxRowComponents) throw std::length_error("RowBatches: too many components");
    size_t tmpBytes = 0;
    for (const Component &c : comps_)
        if (c.liftLow) split_ = true, tmpBytes += c.tmpBytes;
    for (Batch &b : batch_) {
        for (const Component &c : comps_) {
            b.rows.emplace_back(new uint8_t[c.rowBytes * kBatchRows]);
            b.lifted.emplace_back(c.liftLow ? new uint8_t[c.rowBytes * kBatchRows] : nullptr);
        }
        b.made.assign(2 * comps_.size(), 0);
        b.failure.resize(2 * comps_.size());
        b.tickets.resize(2 * comps_.size());
        b.queued.assign(2 * comps_.size(), 0);
        b.rowsOf.assign(comps_.size(), 0);
        b.why.assign(comps_.size(), nullptr);
    }
    // As many finishing tasks as threads can take them, each of 8 rows or
    // more.
    parts_ = std::clamp(queue_.capacity() + 1, 1u, kMaxParts);
    if (split_)
        for (uint32_t p = 0; p < parts_; ++p) tmp_.emplace_back(new uint8_t[std::max<size_t>(tmpBytes, 1)]);
}

// The queues are destroyed first (their workers joined, their unstarted
// tasks dropped), so nothing here waits for a task.
RowBatches::~RowBatches() = default;

void RowBatches::convertTo(size_t lineBytes, Convert convert) {
    for (Batch &b : batch_) b.lines.reset(new uint8_t[lineBytes * kBatchRows]);
    lineBytes_ = lineBytes;
    convert_ = std::move(convert);
}

void RowBatches::launch(Batch &b, uint32_t first) {
    b.first = first;
    b.count = std::min(kBatchRows, rows_ - first);
    b.stage = Stage::Making;
    b.tasks = 0;
    b.ended.store(0, std::memory_order_relaxed);
    // Task t of component c makes rows into `dst` with `make`.
    const auto start = [this, &b](size_t t, uint8_t *dst, size_t rowBytes, const std::function<Status(void *)> &make) {
        b.made[t] = 0;
        b.failure[t] = Status();
        auto task = [&b, t, dst, rowBytes, &make]() -> Status {
            uint8_t *row = dst;
            for (uint32_t i = 0; i < b.count; ++i, row += rowBytes) {
                Status s = make(row);
                if (!s.ok()) {
                    b.failure[t] = std::move(s);
                    break;
                }
                b.made[t] = i + 1;
            }
            b.ended.fetch_add(1, std::memory_order_release);
            return {};
        };
        b.queued[t] = 0;
        ++b.tasks;
        try {
            b.tickets[t] = queue_.submit(kLiftPriority, task);
            b.queued[t] = 1;
        } catch (...) {
            // No memory to queue it: it runs here, now.
            try {
                (void)task();
            } catch (...) {
                b.failure[t] = exceptionStatus(std::current_exception(), "while decoding");
            }
        }
    };
    for (size_t c = 0; c < comps_.size(); ++c) {
        const Component &k = comps_[c];
        if (k.liftLow) {
            start(2 * c, b.lifted[c].get(), k.rowBytes, k.liftLow);
            start(2 * c + 1, b.lifted[c].get(), k.rowBytes, k.liftHigh);
        } else {
            start(2 * c, b.rows[c].get(), k.rowBytes, k.make);
        }
    }
}

void RowBatches::collect(Batch &b) {
    // Without read-ahead workers, the caller decodes stripes ahead while the
    // components make the batch (each such task runs here, as no worker
    // takes it).
    if (queue_.capacity() == 0) {
        while (b.ended.load(std::memory_order_acquire) < b.tasks && !pending_.empty()) {
            (void)queue_.wait(pending_.front().ticket);
            pending_.pop_front();
        }
    }
    // The last queued first: with fewer workers than tasks, the tasks no
    // worker has taken are the last ones, and waiting for them runs them
    // here at once instead of after the first ones end.
    for (size_t t = b.tickets.size(); t-- > 0;) {
        if (!b.queued[t]) continue;
        b.queued[t] = 0;
        Status s = queue_.waitHelping(b.tickets[t], helpUpTo());
        // The queue's own failure for the task (an exception it threw) when
        // the task recorded none.
        if (!s.ok() && b.failure[t].ok() && b.made[t] < b.count) b.failure[t] = std::move(s);
    }
    // A split component's row is whole when both halves are; one thread
    // meets the low half's failure first when both fail at one row.
    for (size_t c = 0; c < comps_.size(); ++c) {
        const size_t lo = 2 * c, hi = 2 * c + 1;
        b.rowsOf[c] = b.made[lo];
        b.why[c] = &b.failure[lo];
        if (comps_[c].liftLow && b.made[hi] < b.made[lo]) {
            b.rowsOf[c] = b.made[hi];
            b.why[c] = &b.failure[hi];
        }
    }
    startFinish(b);
    launchAfter(b);
}

void RowBatches::launchAfter(const Batch &b) {
    // Only after a whole batch: the rows after a failure are not made.
    for (uint32_t m : b.rowsOf)
        if (m != b.count) return;
    const uint32_t after = b.first + b.count;
    Batch &next = batch_[(after / kBatchRows) % kBatches];
    if (after >= rows_ || next.stage != Stage::Idle) return;
    readAhead();
    launch(next, after);
}

void RowBatches::startFinish(Batch &b) {
    b.stage = Stage::Ready;
    if (!split_ && !convert_) return;
    uint32_t whole = b.count;
    for (uint32_t m : b.rowsOf) whole = std::min(whole, m);
    const uint32_t parts = std::max(1u, std::min(parts_, whole / 8));
    // Rows from .. to of every component: the split ones' inverse, then the
    // conversion. One batch is finished at a time (the caller waits for a
    // batch's finishing before it reads it, and queues the next batch's
    // only then), so each part has its scratch to itself.
    const auto range = [this, &b](uint32_t part, uint32_t from, uint32_t to) {
        const void *rowPtrs[kMaxRowComponents];
        for (uint32_t r = from; r < to; ++r) {
            uint8_t *tmp = split_ ? tmp_[part].get() : nullptr;
            for (size_t c = 0; c < comps_.size(); ++c) {
                const Component &k = comps_[c];
                uint8_t *row = b.rows[c].get() + size_t(r) * k.rowBytes;
                if (k.liftLow) {
                    k.inverse(b.lifted[c].get() + size_t(r) * k.rowBytes, row, tmp);
                    tmp += k.tmpBytes;
                }
                rowPtrs[c] = row;
            }
            if (convert_) convert_(rowPtrs, b.lines.get() + size_t(r) * lineBytes_);
        }
    };
    for (uint32_t p = 0; p < parts; ++p) {
        const uint32_t from = whole * p / parts, to = whole * (p + 1) / parts;
        b.partQueued[p] = false;
        try {
            b.parts[p] = queue_.submit(kFinishPriority, [range, p, from, to]() -> Status {
                range(p, from, to);
                return {};
            });
            b.partQueued[p] = true;
        } catch (...) {
            range(p, from, to);  // no memory to queue it: here, now
        }
    }
    b.stage = Stage::Finishing;
}

void RowBatches::waitFinish(Batch &b) {
    // The last queued first, as in collect.
    for (uint32_t p = kMaxParts; p-- > 0;)
        if (b.partQueued[p]) {
            b.partQueued[p] = false;
            (void)queue_.waitHelping(b.parts[p], helpUpTo());
        }
    b.stage = Stage::Ready;
}

void RowBatches::reap() {
    while (!pending_.empty() && (pending_.front().done.load(std::memory_order_acquire) || pending_.size() > kMaxPending)) {
        // Each stripe's failure stays with its stripe; the task's result is
        // always a success.
        (void)queue_.wait(pending_.front().ticket);
        pending_.pop_front();
    }
}

void RowBatches::readAhead() {
    // The queue keeps every task's record until it is waited for: taking the
    // ended ones keeps that from growing with the image.
    reap();
    const auto submit = [this](uint64_t priority, TaskQueue::Task task) {
        Pending *p = nullptr;
        try {
            p = &pending_.emplace_back();
            // After every batch task (priority 0) on a shared queue.
            p->ticket = queue_.submit(priority + kAheadPriority, [p, task = std::move(task)]() -> Status {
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

Status RowBatches::advance(Batch *&b) {
    if (!started_) {
        started_ = true;
        readAhead();
        launch(batch_[0], 0);
    }
    b = &batch_[current_];
    if (b->stage == Stage::Ready && pos_ == b->count) {
        // The next batch was launched when this one's first stage ended,
        // unless this one was the last or a component failed in it.
        const uint32_t after = b->first + b->count;
        b->stage = Stage::Idle;
        current_ = (current_ + 1) % kBatches;
        pos_ = 0;
        b = &batch_[current_];
        if (b->stage == Stage::Idle) return fail(Failure::Sequence, "a row past the %u made", after);
    }
    if (b->stage == Stage::Making) collect(*b);
    if (b->stage == Stage::Finishing) waitFinish(*b);
    // The batch after this one: finished, and the one after it launched, as
    // soon as its first stage has ended.
    Batch &n = batch_[(current_ + 1) % kBatches];
    if (n.stage == Stage::Making && n.ended.load(std::memory_order_acquire) == n.tasks) collect(n);
    for (size_t c = 0; c < comps_.size(); ++c) {
        if (pos_ >= b->rowsOf[c]) {
            if (!b->why[c]->ok()) return Status(*b->why[c]);
            return fail(Failure::Sequence, "component %zu: row %u not made", c, b->first + pos_);
        }
    }
    return {};
}

Status RowBatches::next(const void **rows) {
    Batch *b = nullptr;
    ECW_TRY(advance(b));
    for (size_t c = 0; c < comps_.size(); ++c) rows[c] = b->rows[c].get() + size_t(pos_) * comps_[c].rowBytes;
    ++pos_;
    return {};
}

Status RowBatches::nextLine(const uint8_t *&line) {
    if (!convert_) return fail(Failure::Sequence, "no converted lines");
    Batch *b = nullptr;
    ECW_TRY(advance(b));
    line = b->lines.get() + size_t(pos_) * lineBytes_;
    ++pos_;
    return {};
}

}  // namespace ecw
