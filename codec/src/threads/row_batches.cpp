// A view's rows in batches (threads/row_batches.h): each batch's first stage
// (the components' rows, or their halves) and its finishing, queued or run
// here, and the caller's reading of the batch before.
#include "threads/row_batches.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace ecw {

uint64_t RowBatches::bytes(const std::vector<Component> &components, size_t lineBytes, Shape shape) {
    uint64_t perRow = lineBytes;
    for (const Component &c : components) perRow += c.rowBytes;
    return perRow * shape.rows * shape.count;
}

RowBatches::RowBatches(TaskQueue *queue, Work &work, std::vector<Component> components, uint32_t rows,
                       Shape shape)
    : queue_(queue), work_(work), comps_(std::move(components)), rows_(rows), shape_(shape) {
    if (comps_.size() > kMaxComponents) throw std::length_error("RowBatches: too many components");
    shape_.rows = std::max(shape_.rows, 1u);
    shape_.count = std::max(shape_.count, 1u);
    size_t tmpBytes = 0;
    for (const Component &c : comps_)
        if (c.split) split_ = true, tmpBytes += c.tmpBytes;
    for (uint32_t &s : stoppedAt_) s = UINT32_MAX;
    batch_ = std::make_unique<Batch[]>(shape_.count);
    for (uint32_t i = 0; i < shape_.count; ++i) {
        Batch &b = batch_[i];
        for (const Component &c : comps_) b.rows.emplace_back(new uint8_t[c.rowBytes * shape_.rows]);
    }
    // As many finishing tasks as threads can take them, each of 8 rows or
    // more.
    parts_ = queue_ ? std::clamp(queue_->capacity() + 1, 1u, kMaxParts) : 1u;
    if (split_)
        for (uint32_t p = 0; p < parts_; ++p) tmp_.emplace_back(new uint8_t[std::max<size_t>(tmpBytes, 1)]);
}

void RowBatches::drop(Batch &b) {
    for (size_t t = 0; t < 2 * kMaxComponents; ++t) {
        if (!std::exchange(b.queued[t], false)) continue;
        // A task dropped stops those after it, which may be waiting for it.
        if (queue_->cancel(b.tickets[t])) ended(t, b.seq, false);
        else (void)queue_->wait(b.tickets[t]);
    }
    for (uint32_t p = 0; p < kMaxParts; ++p)
        if (std::exchange(b.partQueued[p], false) && !queue_->cancel(b.parts[p])) (void)queue_->wait(b.parts[p]);
}

RowBatches::~RowBatches() {
    if (!queue_) return;
    // The batches in the order launched, from the oldest one the caller
    // holds: a later batch's tasks wait for the earlier ones'.
    for (uint32_t k = 0; k < shape_.count; ++k) drop(batch_[(current_ + k) % shape_.count]);
}

void RowBatches::ended(size_t t, uint32_t seq, bool whole) {
    {
        std::lock_guard<std::mutex> lock(endMutex_);
        endedTo_[t] = std::max(endedTo_[t], seq + 1);
        if (!whole) stoppedAt_[t] = std::min(stoppedAt_[t], seq);
    }
    endCv_.notify_all();
}

void RowBatches::convertTo(size_t lineBytes) {
    for (uint32_t i = 0; i < shape_.count; ++i) batch_[i].lines.reset(new uint8_t[lineBytes * shape_.rows]);
    lineBytes_ = lineBytes;
}

// The order in which the caller helps with queued tasks while it waits: when
// the batches convert its lines it has nothing else to do and takes any
// task, the stripes ahead included; when it resamples the rows itself, its
// own work sets the pace, and it takes only the batches' tasks, which it
// would wait for anyway.
uint64_t RowBatches::helpUpTo() const { return lineBytes_ ? UINT64_MAX : kMakePriority; }

Status RowBatches::makeRows(Batch &b, size_t t, uint8_t *dst, size_t c, uint32_t half) {
    // After this task of the batch before, and not after one that stopped.
    bool go = true;
    {
        std::unique_lock<std::mutex> lock(endMutex_);
        endCv_.wait(lock, [&] { return endedTo_[t] >= b.seq; });
        go = stoppedAt_[t] >= b.seq;
    }
    const size_t rowBytes = comps_[c].rowBytes;
    for (uint32_t i = 0; go && i < b.count; ++i, dst += rowBytes) {
        Status s = guarded("while decoding", [&] { return work_.make(c, half, dst); });
        if (!s.ok()) {
            b.failure[t] = std::move(s);
            break;
        }
        b.made[t] = i + 1;
    }
    ended(t, b.seq, b.made[t] == b.count);
    b.ended.fetch_add(1, std::memory_order_release);
    return {};
}

void RowBatches::launch(Batch &b, uint32_t first) {
    b.first = first;
    b.count = std::min(shape_.rows, rows_ - first);
    b.seq = first / shape_.rows;
    b.stage = Stage::Making;
    b.tasks = 0;
    b.ended.store(0, std::memory_order_relaxed);
    const auto start = [this, &b](size_t t, uint8_t *dst, size_t c, uint32_t half) {
        b.made[t] = 0;
        b.failure[t] = Status();
        b.queued[t] = false;
        ++b.tasks;
        if (queue_) {
            try {
                b.tickets[t] = queue_->submit(kMakePriority, [this, &b, t, dst, c, half] {
                    return makeRows(b, t, dst, c, half);
                });
                b.queued[t] = true;
            } catch (...) {
                // No memory to queue it: its rows fail as out of memory. Run
                // here, it could wait for ever for the batch before's task,
                // which only this thread may be left to run.
                b.failure[t] = exceptionStatus(std::current_exception(), "while queueing a batch");
                ended(t, b.seq, false);
                b.ended.fetch_add(1, std::memory_order_release);
            }
            return;
        }
        (void)makeRows(b, t, dst, c, half);
    };
    for (size_t c = 0; c < comps_.size(); ++c) {
        start(2 * c, b.rows[c].get(), c, 0);
        if (comps_[c].split) start(2 * c + 1, b.rows[c].get(), c, 1);
    }
    launched_ = first + b.count;
    last_ = &b;
}

void RowBatches::launchNext() {
    if (launched_ >= rows_) return;
    // None after a failure met (the tasks of a batch launched meanwhile
    // see it themselves).
    if (last_ && last_->stage != Stage::Making)
        for (size_t c = 0; c < comps_.size(); ++c)
            if (last_->rowsOf[c] != last_->count) return;
    Batch &b = batch_[(launched_ / shape_.rows) % shape_.count];
    if (b.stage == Stage::Idle) launch(b, launched_);
}

void RowBatches::collect(Batch &b) {
    // The last queued first: with fewer workers than tasks, the tasks no
    // worker has taken are the last ones, and waiting for them runs them
    // here at once instead of after the first ones end.
    for (size_t t = 2 * kMaxComponents; t-- > 0;) {
        if (!std::exchange(b.queued[t], false)) continue;
        Status s = queue_->waitHelping(b.tickets[t], helpUpTo());
        // The queue's own failure for the task when the task recorded none.
        if (!s.ok() && b.failure[t].ok() && b.made[t] < b.count) b.failure[t] = std::move(s);
    }
    // A split component's row is whole when both halves are; one thread
    // meets the low half's failure first when both fail at one row.
    for (size_t c = 0; c < comps_.size(); ++c) {
        const size_t lo = 2 * c, hi = 2 * c + 1;
        b.rowsOf[c] = b.made[lo];
        b.why[c] = &b.failure[lo];
        if (comps_[c].split && b.made[hi] < b.made[lo]) {
            b.rowsOf[c] = b.made[hi];
            b.why[c] = &b.failure[hi];
        }
    }
    startFinish(b);
    launchNext();
}

void RowBatches::finishRows(Batch &b, uint32_t part, uint32_t from, uint32_t to) {
    const void *rowPtrs[kMaxComponents];
    for (uint32_t r = from; r < to; ++r) {
        uint8_t *tmp = split_ ? tmp_[part].get() : nullptr;
        for (size_t c = 0; c < comps_.size(); ++c) {
            const Component &k = comps_[c];
            uint8_t *row = b.rows[c].get() + size_t(r) * k.rowBytes;
            if (k.split) {
                work_.finish(c, row, tmp);
                tmp += k.tmpBytes;
            }
            rowPtrs[c] = row;
        }
        if (lineBytes_) work_.convert(rowPtrs, b.lines.get() + size_t(r) * lineBytes_);
    }
}

void RowBatches::startFinish(Batch &b) {
    b.stage = Stage::Ready;
    if (!split_ && !lineBytes_) return;
    uint32_t whole = b.count;
    for (size_t c = 0; c < comps_.size(); ++c) whole = std::min(whole, b.rowsOf[c]);
    const uint32_t parts = std::max(1u, std::min(parts_, whole / 8));
    // One batch is finished at a time (the caller waits for a batch's
    // finishing before it reads it, and queues the next batch's only then),
    // so each part has its scratch to itself.
    for (uint32_t p = 0; p < parts; ++p) {
        const uint32_t from = whole * p / parts, to = whole * (p + 1) / parts;
        b.partQueued[p] = false;
        if (queue_ && parts > 1) {
            try {
                b.parts[p] = queue_->submit(kFinishPriority, [this, &b, p, from, to]() -> Status {
                    finishRows(b, p, from, to);
                    return {};
                });
                b.partQueued[p] = true;
                continue;
            } catch (...) {
                // No memory to queue it: here, now.
            }
        }
        finishRows(b, p, from, to);
    }
    b.stage = Stage::Finishing;
}

void RowBatches::waitFinish(Batch &b) {
    // The last queued first, as in collect.
    for (uint32_t p = kMaxParts; p-- > 0;)
        if (std::exchange(b.partQueued[p], false)) (void)queue_->waitHelping(b.parts[p], helpUpTo());
    b.stage = Stage::Ready;
}

Status RowBatches::advance(Batch *&b) {
    if (!last_) launchNext();
    b = &batch_[current_];
    if (b->stage == Stage::Ready && pos_ == b->count) {
        b->stage = Stage::Idle;
        current_ = (current_ + 1) % shape_.count;
        pos_ = 0;
        launchNext();
        b = &batch_[current_];
        if (b->stage == Stage::Idle) return fail(Failure::Sequence, "a row past the %u made", rows_);
    }
    if (b->stage == Stage::Making) collect(*b);
    if (b->stage == Stage::Finishing) waitFinish(*b);
    // The batch after this one: finished, and the one after it launched, as
    // soon as its first stage has ended.
    Batch &n = batch_[(current_ + 1) % shape_.count];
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
    if (!lineBytes_) return fail(Failure::Sequence, "no converted lines");
    Batch *b = nullptr;
    ECW_TRY(advance(b));
    line = b->lines.get() + size_t(pos_) * lineBytes_;
    ++pos_;
    return {};
}

}  // namespace ecw
