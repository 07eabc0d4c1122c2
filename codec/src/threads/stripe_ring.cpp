// A subband's ring of decoded stripes (threads/stripe_ring.h): the consumer's
// stripe decoded here or collected from its column tasks, and the stripes
// after it queued as their slots come free.
#include "threads/stripe_ring.h"

#include <algorithm>
#include <utility>

namespace ecw {

StripeRing::~StripeRing() { drop(); }

void StripeRing::drop() {
    // A task not started is dropped; one running is waited for, as it
    // writes into its slot.
    for (Entry &e : slots_) {
        if (!e.queued) continue;
        e.queued = false;
        for (uint32_t c = 0; c < columns_; ++c)
            if (e.inQueue[c] && !ahead_.queue->cancel(e.tickets[c])) (void)ahead_.queue->wait(e.tickets[c]);
    }
}

void StripeRing::init(uint32_t stripes, uint32_t columns, uint32_t depth, size_t samples, Decode decode,
                      Ahead ahead) {
    drop();
    slots_.clear();
    slots_.resize(ahead.queue ? std::max(depth, 1u) : 1u);
    for (Entry &e : slots_) {
        e.slot.samples.reset(new int32_t[samples]);
        e.slot.steps.assign(columns, 0.0f);
        e.slot.empty.assign(columns, 0);
        e.slot.bytes.resize(columns);
        e.tickets.assign(columns, 0);
        e.inQueue.assign(columns, 0);
        e.failure.resize(columns);
    }
    stripes_ = stripes;
    columns_ = columns;
    held_ = -1;
    queuedTo_ = 0;
    decode_ = std::move(decode);
    ahead_ = ahead;
}

void StripeRing::queue(uint32_t s) {
    Entry &e = slots_[s % slots_.size()];
    if (e.queued) collect(e);  // a stripe skipped over still has its tasks
    e.stripe = s;
    e.queued = true;
    const uint64_t priority = ahead_.base + (uint64_t(s) << ahead_.shift);
    for (uint32_t c = 0; c < columns_; ++c) {
        e.failure[c] = Status();
        e.inQueue[c] = 0;
        try {
            e.tickets[c] = ahead_.queue->submit(priority, [this, &e, s, c]() -> Status {
                e.failure[c] = decode_(s, c, e.slot);
                return {};
            });
            e.inQueue[c] = 1;
        } catch (...) {
            // No memory to queue it: collect decodes the column itself.
        }
    }
}

void StripeRing::collect(Entry &e) {
    e.queued = false;
    for (uint32_t c = 0; c < columns_; ++c) {
        if (!std::exchange(e.inQueue[c], 0)) {
            e.failure[c] = guarded("while decoding", [&] { return decode_(uint32_t(e.stripe), c, e.slot); });
            continue;
        }
        // The queue's own failure (an exception the task threw) when the
        // task recorded none.
        Status s = ahead_.queue->wait(e.tickets[c]);
        if (!s.ok() && e.failure[c].ok()) e.failure[c] = std::move(s);
    }
}

Status StripeRing::acquire(uint32_t s, const Slot *&slot) {
    if (int64_t(s) < held_)
        return fail(Failure::Sequence, "stripe %u asked for after stripe %lld", s, (long long)held_);
    if (s >= stripes_) return fail(Failure::Sequence, "stripe %u of %u", s, stripes_);
    held_ = s;
    Entry &e = slots_[s % slots_.size()];
    if (ahead_.queue) {
        // Stripe s and those after it whose slot the consumer no longer
        // needs: s .. s + depth - 1.
        const uint32_t to = uint32_t(std::min<uint64_t>(uint64_t(s) + slots_.size(), stripes_));
        for (uint32_t t = std::max(queuedTo_, s); t < to; ++t) queue(t);
        queuedTo_ = std::max(queuedTo_, to);
        if (e.queued) collect(e);
    } else if (e.stripe != int64_t(s)) {
        // Here, column after column, up to the first that fails.
        e.stripe = s;
        bool failed = false;
        for (uint32_t c = 0; c < columns_; ++c) {
            e.failure[c] = failed ? Status() : guarded("while decoding", [&] { return decode_(s, c, e.slot); });
            failed = failed || !e.failure[c].ok();
        }
    }
    for (const Status &f : e.failure)
        if (!f.ok()) return Status(f);
    slot = &e.slot;
    return {};
}

}  // namespace ecw
