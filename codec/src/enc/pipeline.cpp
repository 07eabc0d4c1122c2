// The encoder's first stage (enc/pipeline.h): each line converted and
// colour transformed, then pushed through every band's forward transform,
// one level at a time; each subband keeps one stripe of rows and hands its
// blocks to the sink when the stripe is full or the band ends.
#include "enc/pipeline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "dsp/dwt.h"
#include "dsp/samples.h"

namespace ecw {

namespace {

// Task priorities: a band's preparing and transforming before blocks, as the
// bands' lanes make the blocks. The calling thread, waiting, takes only
// blocks (short): a lane it took would stop the reading until it caught up.
constexpr uint64_t kLanePriority = 0;
constexpr uint64_t kBlockPriority = 1;

// A stripe of one subband's rows, where its blocks are read from. On one
// thread a band keeps one and refills it; with workers each full stripe goes
// to its blocks' tasks, and the last of them gives it back to the band.
template <class T>
struct Stripe {
    std::unique_ptr<T[]> buf;  // left unset: a block reads only the rows pushed into it
    std::atomic<uint32_t> users{0};
    Stripe *next = nullptr;  // in the band's free list
};

// A block handed to a task: its index position, the task, and the image
// line whose push completed its stripe (the height for the final flush).
struct Emitted {
    uint64_t id;
    TaskQueue::Ticket ticket;
    uint32_t line;
    bool queued;  // false: the task was never queued (out of memory)
};

// One component's forward transform: rows in, blocks out. With a queue its
// blocks go to tasks, listed in `emitted` in the order they were made.
template <class K>
class ComponentCoder {
public:
    using T = typename K::T;
    ComponentCoder(const Geometry &g, uint32_t comp, BlockSink &sink, TaskQueue *queue)
        : geo_(g), comp_(comp), sink_(sink), queue_(queue) {
        levels_.resize(g.levels);
        for (uint32_t k = 1; k <= g.levels; ++k) {
            Level &lv = levels_[k - 1];
            lv.width = g.llW[k - 1];
            lv.lowWidth = g.llW[k];
            lv.v.init(lv.width, g.llH[k - 1]);
            for (int sb = HL; sb <= HH; ++sb) initBand(bands_[k][sb], k, sb);
        }
        initBand(bands_[g.levels][LL], g.levels, LL);
    }
    ComponentCoder(const ComponentCoder &) = delete;
    ComponentCoder &operator=(const ComponentCoder &) = delete;

    // Line `y` of the image (the tag of the blocks it completes).
    Status pushImageRow(uint32_t y, const T *row) {
        line_ = y;
        if (geo_.levels == 0) return pushBand(bands_[0][LL], row);
        return pushLevelRow(1, row);
    }
    Status finish() {
        line_ = geo_.height;
        for (uint32_t k = 1; k <= geo_.levels; ++k) {
            levels_[k - 1].v.finish();
            ECW_TRY(drain(k));
        }
        return {};
    }
    // Where the blocks made from now on are listed (with a queue).
    void listInto(std::vector<Emitted> *emitted) { emitted_ = emitted; }

private:
    struct Level {
        VerticalLift<K, true> v;
        uint32_t width = 0, lowWidth = 0;
    };
    struct Band {
        uint32_t level = 0;
        int sb = 0;
        BandGeom g;
        Stripe<T> *cur = nullptr;  // being filled
        uint32_t rowsIn = 0;
        std::vector<std::unique_ptr<Stripe<T>>> all;
        Stripe<T> *free = nullptr;  // given back by the tasks (under freeMutex_)
    };
    void initBand(Band &b, uint32_t level, int sb) {
        b.level = level;
        b.sb = sb;
        b.g = geo_.band[level][sb];
        b.rowsIn = 0;
        if (b.g.width != 0 && b.g.height != 0) b.cur = newStripe(b);
    }
    Stripe<T> *newStripe(Band &b) {
        auto s = std::make_unique<Stripe<T>>();
        s->buf.reset(new T[size_t(b.g.width) * std::min(kBlockHeight, b.g.height)]);
        b.all.push_back(std::move(s));
        return b.all.back().get();
    }
    // A stripe to fill: one the tasks gave back, or a new one.
    Stripe<T> *nextStripe(Band &b) {
        {
            std::lock_guard<std::mutex> lock(freeMutex_);
            if (Stripe<T> *s = b.free) {
                b.free = s->next;
                return s;
            }
        }
        return newStripe(b);
    }
    void giveBack(Band &b, Stripe<T> *s) {
        if (s->users.fetch_sub(1) != 1) return;
        std::lock_guard<std::mutex> lock(freeMutex_);
        s->next = b.free;
        b.free = s;
    }
    Status pushLevelRow(uint32_t k, const T *in) {
        Level &lv = levels_[k - 1];
        forwardRow<K>(in, lv.v.slot(), lv.width);  // straight into the lifting ring
        lv.v.commit();
        return drain(k);
    }
    Status drain(uint32_t k) {
        Level &lv = levels_[k - 1];
        uint32_t idx;
        const T *p;
        while (lv.v.take(idx, p)) {
            if ((idx & 1) == 0) {
                if (k < geo_.levels) {
                    ECW_TRY(pushLevelRow(k + 1, p));
                } else {
                    ECW_TRY(pushBand(bands_[k][LL], p));
                }
                ECW_TRY(pushBand(bands_[k][HL], p + lv.lowWidth));
            } else {
                ECW_TRY(pushBand(bands_[k][LH], p));
                ECW_TRY(pushBand(bands_[k][HH], p + lv.lowWidth));
            }
        }
        return {};
    }
    Status handOut(const BandBlock<T> &block) {
        if constexpr (std::is_same_v<T, int32_t>) {
            return sink_.lossless(block);
        } else {
            return sink_.lossy(block);
        }
    }
    Status pushBand(Band &b, const T *row) {
        if (b.g.width == 0 || b.g.height == 0) return {};
        if (b.rowsIn >= b.g.height)  // the transform and the geometry disagree
            return fail(Failure::Sequence, "band %u, %s of level %u: row %u past its %u rows", comp_,
                        subbandName(b.sb), b.level, b.rowsIn, b.g.height);
        const uint32_t r = b.rowsIn % kBlockHeight;
        std::copy(row, row + b.g.width, b.cur->buf.get() + size_t(r) * b.g.width);
        ++b.rowsIn;
        if (r + 1 == kBlockHeight || b.rowsIn == b.g.height) {
            const uint32_t stripe = (b.rowsIn - 1) / kBlockHeight;
            const uint32_t rows = r + 1;
            Stripe<T> *s = b.cur;
            if (queue_) s->users.store(b.g.blocksX);
            for (uint32_t bx = 0; bx < b.g.blocksX; ++bx) {
                const uint32_t x0 = bx * kBlockWidth;
                const uint32_t cols = std::min(kBlockWidth, b.g.width - x0);
                const BandBlock<T> block{s->buf.get() + x0, rows, cols, b.g.width, comp_, b.level, b.sb,
                                         geo_.blockId(comp_, b.level, b.sb, stripe, bx)};
                if (!queue_) {
                    ECW_TRY(handOut(block));
                    sink_.ordered(block.id);
                    continue;
                }
                // Listed before it is queued: a task is never left unwaited.
                emitted_->push_back({block.id, 0, line_, false});
                try {
                    emitted_->back().ticket = queue_->submit(kBlockPriority, [this, &b, s, block] {
                        Status result = handOut(block);
                        giveBack(b, s);
                        return result;
                    });
                } catch (...) {
                    for (; bx < b.g.blocksX; ++bx) giveBack(b, s);
                    throw;
                }
                emitted_->back().queued = true;
            }
            if (queue_) b.cur = nextStripe(b);
        }
        return {};
    }

    const Geometry &geo_;
    const uint32_t comp_;
    BlockSink &sink_;
    TaskQueue *const queue_;
    std::vector<Emitted> *emitted_ = nullptr;
    uint32_t line_ = 0;
    std::mutex freeMutex_;
    std::vector<Level> levels_;
    std::array<std::array<Band, 4>, kMaxLevels + 1> bands_{};
};

// One line of input into in[]: cancel, then read. On the calling thread.
inline Status readInput(NCSEcwCompressClient &cl, const Header &h, uint32_t y, std::vector<std::vector<float>> &in,
                        std::vector<float *> &ptrs) {
    if (stopAsked(cl))
        return fail(Failure::Stopped, "cancelled at line %u of %u", y, h.height);
    // The lines are not cleared between calls: samples a callback leaves
    // unwritten keep the line before's values (zeros before the first).
    for (uint32_t b = 0; b < h.bands; ++b) ptrs[b] = in[b].data();
    if (!cl.ReadCallback(&cl, y, ptrs.data()))
        return fail(Failure::Stopped, "read callback stopped at line %u of %u", y, h.height);
    return {};
}

// One line of input: read, then sample conversion and colour transform into
// comp[b].
template <class T>
Status readLine(NCSEcwCompressClient &cl, const Header &h, uint32_t y, std::vector<std::vector<float>> &in,
                std::vector<float *> &ptrs, T *const *comp) {
    const uint32_t w = h.width, nb = h.bands;
    ECW_TRY(readInput(cl, h, y, in, ptrs));
    // Samples are 8-bit: rounded, clamped, NaN taken as 0, centred on 0
    // (dsp/samples.h), and colour transformed in the same pass.
    if constexpr (std::is_same_v<T, float>) {
        if (h.colour == Colour::Ict) {
            forwardIct(in[0].data(), in[1].data(), in[2].data(), comp[0], comp[1], comp[2], w);
        } else {
            for (uint32_t b = 0; b < nb; ++b) centredSamples(in[b].data(), comp[b], w);
        }
    } else {
        if (h.colour == Colour::Rct) {
            forwardRct(in[0].data(), in[1].data(), in[2].data(), comp[0], comp[1], comp[2], w);
        } else {
            for (uint32_t b = 0; b < nb; ++b) centredSamples(in[b].data(), comp[b], w);
        }
    }
    return {};
}

template <class K>
Status runComponents(NCSEcwCompressClient &cl, const Header &h, const Geometry &geo, BlockSink &sink) {
    using T = typename K::T;
    const uint32_t w = h.width, nb = h.bands;
    std::vector<std::unique_ptr<ComponentCoder<K>>> pipes;
    for (uint32_t b = 0; b < nb; ++b) pipes.push_back(std::make_unique<ComponentCoder<K>>(geo, b, sink, nullptr));
    std::vector<std::vector<float>> in(nb, std::vector<float>(w, 0.0f));
    std::vector<float *> ptrs(nb);
    std::vector<std::vector<T>> comp(nb, std::vector<T>(w, T(0)));
    std::vector<T *> compRows(nb);
    for (uint32_t b = 0; b < nb; ++b) compRows[b] = comp[b].data();
    for (uint32_t y = 0; y < h.height; ++y) {
        ECW_TRY(readLine(cl, h, y, in, ptrs, compRows.data()));
        for (uint32_t b = 0; b < nb; ++b) ECW_TRY(pipes[b]->pushImageRow(y, comp[b].data()));
        if (cl.StatusCallback) cl.StatusCallback(&cl, y + 1);
    }
    for (uint32_t b = 0; b < nb; ++b) ECW_TRY(pipes[b]->finish());
    return {};
}

// A block's ordered() call comes once its task has finished and this many
// batches have been read after the batch that made it: long enough that
// most have run by then, so the calling thread rarely waits. It waits for
// one only when kBlockHoldBatches have been read since, which bounds the
// stripes held by blocks whose tasks have not run (the workers are behind).
// Measured on a 16-Mpixel mosaic at 20:1 and 8 threads, with the reading
// waiting from 6 batches on, it spent 0.015 to 0.025 s of its 0.08 s running
// blocks there instead of reading.
constexpr uint32_t kBlockLagBatches = 6;
constexpr uint32_t kBlockHoldBatches = 12;

// The same with workers. The calling thread only reads: each batch of lines
// goes as the client gave them into a ring of kSlots batches, and every band
// of it gets a task that converts the band's lines (colour transform
// included), the batches and bands side by side. A band's transform is one
// chain (a lane): the preparing task that finds its batch next in its band's order
// and no other task transforming the band goes on to transform it and every
// batch prepared after it, in order, and returns when it has caught up. So a
// band never waits for the others, and once every preparing task of a batch
// has returned, every band is past it (the batch before any one still
// unfinished has its own task to run the lane on). Then its blocks are listed
// in the one-thread order, and kBlockLagBatches later the calling thread
// waits for them in that order and gives each to the sink's ordered().
template <class K>
class ThreadedComponents {
public:
    using T = typename K::T;
    ThreadedComponents(NCSEcwCompressClient &cl, const Header &h, const Geometry &geo, BlockSink &sink,
                       TaskQueue &queue)
        : cl_(cl), h_(h), geo_(geo), sink_(sink), queue_(queue),
          batches_((h.height + kPipelineBatch - 1) / kPipelineBatch) {
        const uint32_t nb = h.bands;
        for (uint32_t b = 0; b < nb; ++b)
            pipes_.push_back(std::make_unique<ComponentCoder<K>>(geo, b, sink, &queue));
        lanes_.resize(nb);
        in_.assign(nb, std::vector<float>(h.width, 0.0f));
        ptrs_.resize(nb);
        for (Slot &s : slots_) {
            // Left unset: every sample is written before it is read.
            s.input.reset(new float[size_t(nb) * kPipelineBatch * h.width]);
            s.rows.reset(new T[size_t(nb) * kPipelineBatch * h.width]);
            s.emitted.resize(nb);
            s.prepared.assign(nb, UINT32_MAX);
            s.tasks.resize(nb);
        }
    }
    // Every task queued has finished (their results unused: a failure is
    // already on its way out).
    ~ThreadedComponents() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;  // tasks skip their work, lanes return at their next batch
        }
        for (Slot &s : slots_)
            for (Task &t : s.tasks)
                if (t.queued) (void)queue_.wait(t.ticket);
        for (Slot &s : slots_)
            for (auto &list : s.emitted)
                for (const Emitted &e : list)
                    if (e.queued) (void)queue_.wait(e.ticket);
        for (const Waiting &e : fifo_) (void)queue_.wait(e.ticket);
    }

    Status run() {
        for (uint32_t i = 0; i < batches_; ++i) {
            // The slot's previous batch must be transformed and listed.
            if (i >= kSlots) ECW_TRY(listUpTo(i - kSlots));
            Slot &s = slots_[i % kSlots];
            const uint32_t y0 = i * kPipelineBatch, n = std::min(kPipelineBatch, h_.height - y0);
            for (uint32_t y = 0; y < n; ++y) {
                ECW_TRY(readInput(cl_, h_, y0 + y, in_, ptrs_));
                for (uint32_t b = 0; b < h_.bands; ++b)
                    std::copy(in_[b].begin(), in_[b].end(), s.input.get() + offset(b, y));
                if (cl_.StatusCallback) cl_.StatusCallback(&cl_, y0 + y + 1);
            }
            s.n = n;
            for (uint32_t b = 0; b < h_.bands; ++b) {
                s.tasks[b].ticket = queue_.submit(kLanePriority, [this, i, b] { return prepare(i, b); });
                s.tasks[b].queued = true;
            }
            ECW_TRY(release(i + 1));
        }
        ECW_TRY(listUpTo(batches_ - 1));
        return release(UINT32_MAX);
    }

private:
    // Batches in the ring: the reading runs up to kSlots - 1 batches ahead of
    // the slowest band. Each slot holds a batch twice (the client's samples
    // and the converted rows), 8 bytes per sample: 2 MB per band at 8,192
    // samples a line. On the 16-Mpixel mosaic at 20:1 and 8 threads (best of
    // 7, a busy machine) 3 slots took 0.21 s against 0.12 to 0.14 s for 4 or
    // 6, which peaked at 68 and 76 MB.
    static constexpr uint32_t kSlots = 4;
    struct Task {
        TaskQueue::Ticket ticket = 0;
        bool queued = false;  // not waited for yet
    };
    struct Slot {
        std::unique_ptr<float[]> input;             // the client's samples, band by band
        std::unique_ptr<T[]> rows;                  // the converted rows, band by band
        std::vector<std::vector<Emitted>> emitted;  // per band
        std::vector<uint32_t> prepared;             // per band: the batch prepared here (under mutex_)
        std::vector<Task> tasks;                    // per band: its preparing task
        uint32_t n = 0;                             // lines
    };
    struct Lane {
        uint32_t next = 0;    // the next batch this band transforms (under mutex_)
        bool active = false;  // a task is transforming (under mutex_)
    };
    struct Waiting {
        uint64_t id;
        TaskQueue::Ticket ticket;
        uint32_t batch;
    };
    size_t offset(uint32_t band, uint32_t y) const { return (size_t(band) * kPipelineBatch + y) * h_.width; }

    // Band b of batch i: its lines converted; then the band's lane, if this
    // batch is the one it waits for.
    Status prepare(uint32_t i, uint32_t b) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return {};
        }
        Slot &s = slots_[i % kSlots];
        for (uint32_t y = 0; y < s.n; ++y) convert(s, b, y, s.rows.get() + offset(b, y));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            s.prepared[b] = i;
            Lane &lane = lanes_[b];
            if (stop_ || lane.active || lane.next != i) return {};
            lane.active = true;
        }
        return transform(b);
    }
    // Line y of band b in slot s as readLine converts it.
    void convert(const Slot &s, uint32_t b, uint32_t y, T *out) const {
        const uint32_t w = h_.width;
        const float *const r = s.input.get() + offset(0, y);
        if constexpr (std::is_same_v<T, float>) {
            if (h_.colour == Colour::Ict) {
                forwardIctComponent(b, r, r + size_t(kPipelineBatch) * w, r + 2 * size_t(kPipelineBatch) * w, out, w);
                return;
            }
        } else {
            if (h_.colour == Colour::Rct) {
                forwardRctComponent(b, r, r + size_t(kPipelineBatch) * w, r + 2 * size_t(kPipelineBatch) * w, out, w);
                return;
            }
        }
        centredSamples(s.input.get() + offset(b, y), out, w);
    }
    // A band's lane: every batch converted and not yet transformed, in order.
    Status transform(uint32_t b) {
        Lane &lane = lanes_[b];
        ComponentCoder<K> &pipe = *pipes_[b];
        for (;;) {
            uint32_t k;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_ || lane.next >= batches_ || slots_[lane.next % kSlots].prepared[b] != lane.next) {
                    lane.active = false;
                    return {};
                }
                k = lane.next;
            }
            Slot &s = slots_[k % kSlots];
            pipe.listInto(&s.emitted[b]);
            Status st;
            for (uint32_t y = 0; y < s.n && st.ok(); ++y)
                st = pipe.pushImageRow(k * kPipelineBatch + y, s.rows.get() + offset(b, y));
            if (st.ok() && k + 1 == batches_) st = pipe.finish();
            std::lock_guard<std::mutex> lock(mutex_);
            if (!st.ok()) {
                stop_ = true;
                lane.active = false;
                return st;
            }
            lane.next = k + 1;
        }
    }
    // Lists the blocks of batches up to `batch` (each once), waiting for the
    // batch's preparing tasks: when they have returned, so have those of the
    // batches before it, and every band is past it.
    Status listUpTo(uint32_t batch) {
        for (; listed_ <= batch; ++listed_) {
            Slot &s = slots_[listed_ % kSlots];
            for (uint32_t b = 0; b < h_.bands; ++b) {
                if (s.tasks[b].queued) {
                    s.tasks[b].queued = false;
                    ECW_TRY(queue_.waitHelping(s.tasks[b].ticket, UINT64_MAX, kBlockPriority));
                }
                bool stopped;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    stopped = lanes_[b].next <= listed_;
                }
                if (stopped) return whyStopped(b);
            }
            ECW_TRY(collect(s, listed_));
        }
        return {};
    }
    // A band stopped short because another failed: that band's failure.
    Status whyStopped(uint32_t band) {
        for (Slot &s : slots_)
            for (Task &t : s.tasks) {
                if (!t.queued) continue;
                t.queued = false;
                ECW_TRY(queue_.wait(t.ticket));
            }
        return fail(Failure::Sequence, "band %u stopped before batch %u", band, listed_);
    }
    // The blocks of one transformed batch in the one-thread order: by line,
    // then by band, then as each band made them.
    Status collect(Slot &s, uint32_t batch) {
        const uint32_t nb = h_.bands;
        std::vector<size_t> at(nb, 0);
        for (;;) {
            uint32_t best = nb;
            for (uint32_t b = 0; b < nb; ++b)
                if (at[b] < s.emitted[b].size() &&
                    (best == nb || s.emitted[b][at[b]].line < s.emitted[best][at[best]].line))
                    best = b;
            if (best == nb) break;
            Emitted &e = s.emitted[best][at[best]++];
            if (!e.queued) continue;
            fifo_.push_back({e.id, e.ticket, batch});
            e.queued = false;  // the list's entry is the fifo's now
        }
        for (auto &list : s.emitted) list.clear();
        return {};
    }
    // With `read` batches read (UINT32_MAX: all, and every block is waited
    // for), the listed blocks due for ordered(), in order: while they have
    // finished, or must have.
    Status release(uint32_t read) {
        while (!fifo_.empty()) {
            const Waiting e = fifo_.front();
            if (read != UINT32_MAX) {
                if (read - e.batch <= kBlockLagBatches) break;
                if (read - e.batch <= kBlockHoldBatches && !queue_.finished(e.ticket)) break;
            }
            fifo_.pop_front();
            ECW_TRY(queue_.waitHelping(e.ticket, UINT64_MAX, kBlockPriority));
            sink_.ordered(e.id);
        }
        return {};
    }

    NCSEcwCompressClient &cl_;
    const Header &h_;
    const Geometry &geo_;
    BlockSink &sink_;
    TaskQueue &queue_;
    const uint32_t batches_;
    std::vector<std::unique_ptr<ComponentCoder<K>>> pipes_;
    std::vector<Lane> lanes_;
    std::vector<std::vector<float>> in_;
    std::vector<float *> ptrs_;
    Slot slots_[kSlots];
    std::deque<Waiting> fifo_;
    uint32_t listed_ = 0;  // batches listed so far
    std::mutex mutex_;
    bool stop_ = false;  // a band failed, or the run is over (under mutex_)
};

}  // namespace

static std::atomic<bool> stopFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "ecwCodecStop is called from signal handlers");

void requestStop(bool stop) { stopFlag.store(stop, std::memory_order_relaxed); }
bool stopRequested() { return stopFlag.load(std::memory_order_relaxed); }
bool stopAsked(NCSEcwCompressClient &client) {
    return stopRequested() || (client.CancelCallback && client.CancelCallback(&client));
}

Status runPipeline(NCSEcwCompressClient &client, const Header &h, const Geometry &geo, BlockSink &sink,
                   TaskQueue *queue) {
    if (queue && queue->capacity() > 0) {
        if (h.wavelet == Wavelet::LeGall53) return ThreadedComponents<LeGall53>(client, h, geo, sink, *queue).run();
        return ThreadedComponents<Cdf97>(client, h, geo, sink, *queue).run();
    }
    if (h.wavelet == Wavelet::LeGall53) return runComponents<LeGall53>(client, h, geo, sink);
    return runComponents<Cdf97>(client, h, geo, sink);
}

}  // namespace ecw
