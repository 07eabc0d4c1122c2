// Batches worked on in lanes (threads/lanes.h).
#include "threads/lanes.h"

namespace ecw {

Lanes::Lanes(TaskQueue &queue, LaneWork &work, uint32_t lanes, uint32_t batches, uint32_t slots, uint64_t priority,
             uint64_t helpFrom)
    : queue_(queue), work_(work), batches_(batches), slots_(slots), priority_(priority), helpFrom_(helpFrom),
      lanes_(lanes), prepares_(slots), chains_(size_t(slots) * lanes), starts_(size_t(slots) * lanes, 0),
      prepared_(slots, UINT32_MAX) {}

void Lanes::start(uint32_t batch) {
    Task &t = prepares_[batch % slots_];
    t.ticket = queue_.submit(priority_ + 1, [this, batch] { return prepare(batch); });
    t.queued = true;
}

// The batch prepared; then the lanes that wait for it started, the first
// one here.
Status Lanes::prepare(uint32_t batch) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return {};
    }
    const Status st = guarded("preparing a batch", [&] { return work_.prepare(batch); });
    uint32_t first = UINT32_MAX;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!st.ok()) {
            stop_ = true;
            return st;
        }
        prepared_[batch % slots_] = batch;
        for (uint32_t l = 0; l < lanes_.size(); ++l) {
            Lane &ln = lanes_[l];
            starts_[at(batch, l)] = !stop_ && !ln.active && ln.next == batch;
            if (!starts_[at(batch, l)]) continue;
            ln.active = true;
            if (first == UINT32_MAX) first = l;
        }
    }
    for (uint32_t l = first + 1; first != UINT32_MAX && l < lanes_.size(); ++l) {
        if (!starts_[at(batch, l)]) continue;
        Task &t = chains_[at(batch, l)];
        try {
            t.ticket = queue_.submit(priority_, [this, l] { return chain(l); });
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;  // the lanes not started stay active: the run fails with this task
            throw;
        }
        t.queued = true;
    }
    return first == UINT32_MAX ? Status() : chain(first);
}

// The lane advanced over every batch prepared and not yet advanced over, in
// order; a failure stops every lane.
Status Lanes::chain(uint32_t lane) {
    Lane &ln = lanes_[lane];
    for (;;) {
        uint32_t k;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_ || ln.next >= batches_ || prepared_[ln.next % slots_] != ln.next) {
                ln.active = false;
                return {};
            }
            k = ln.next;
        }
        const Status st = guarded("advancing a lane", [&] { return work_.advance(k, lane); });
        std::lock_guard<std::mutex> lock(mutex_);
        if (!st.ok()) {
            stop_ = true;
            ln.active = false;
            return st;
        }
        ln.next = k + 1;
    }
}

// Called for every batch in order. When the batch's preparing task and the
// lane tasks it queued have returned, every lane is past it unless one
// failed: a lane advancing when the batch was prepared was in a task queued
// for an earlier batch, already waited for, which found this batch
// prepared; any other lane waiting for it was started by this batch's task.
Status Lanes::finish(uint32_t batch) {
    Task &p = prepares_[batch % slots_];
    if (p.queued) {
        p.queued = false;
        ECW_TRY(queue_.waitHelping(p.ticket, UINT64_MAX, helpFrom_));
    }
    for (uint32_t l = 0; l < lanes_.size(); ++l) {
        Task &t = chains_[at(batch, l)];
        if (t.queued) {
            t.queued = false;
            ECW_TRY(queue_.waitHelping(t.ticket, UINT64_MAX, helpFrom_));
        }
    }
    for (uint32_t l = 0; l < lanes_.size(); ++l) {
        bool behind;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            behind = lanes_[l].next <= batch;
        }
        if (behind) return whyStopped(l, batch);
    }
    return {};
}

// A lane stopped short because another failed: that one's failure.
Status Lanes::whyStopped(uint32_t lane, uint32_t batch) {
    for (Task &t : prepares_) {
        if (!t.queued) continue;
        t.queued = false;
        ECW_TRY(queue_.wait(t.ticket));
    }
    for (Task &t : chains_) {
        if (!t.queued) continue;
        t.queued = false;
        ECW_TRY(queue_.wait(t.ticket));
    }
    return fail(Failure::Sequence, "lane %u stopped before batch %u", lane, batch);
}

void Lanes::settle(Task &t) {
    if (!t.queued) return;
    t.queued = false;
    if (!queue_.cancel(t.ticket)) (void)queue_.wait(t.ticket);
}

void Lanes::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;  // tasks skip their work, lanes return at their next batch
    }
    // The preparing tasks first: they queue the lanes' tasks.
    for (Task &t : prepares_) settle(t);
    for (Task &t : chains_) settle(t);
}

}  // namespace ecw
