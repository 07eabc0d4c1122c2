// The encoder's first stage (enc/pipeline.h). The calling thread reads the
// client's lines into batches; each component's lines of a batch are
// converted (colour transform included) and pushed through its forward
// transform in that component's lane (threads/lanes.h), one level at a
// time; each subband fills a stripe of rows and, when it is full or the
// subband ends, hands its blocks to the sink, each in a task of its own.
// The same code runs with or without workers; without, the tasks run on the
// calling thread.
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
#include "threads/lanes.h"

namespace ecw {

namespace {

// Task priorities (lowest first): the blocks a lane waits for; the lanes'
// transforms and the batches' preparing; the other blocks, as the lanes make
// them. The calling thread, waiting, takes only those blocks (short): a lane
// it took would stop the reading until it caught up.
constexpr uint64_t kUrgentPriority = 0;
constexpr uint64_t kLanePriority = 1;  // and 2 for the batches' preparing (Lanes)
constexpr uint64_t kBlockPriority = 3;

// A stripe of one subband's rows, where its blocks are read from. Each full
// stripe goes to its blocks' tasks, and the last of them gives it back to
// the subband.
template <class T>
struct Stripe {
    std::unique_ptr<T[]> buf;  // left unset: a block reads only the rows pushed into it
    std::atomic<uint32_t> users{0};
    Stripe *next = nullptr;  // in the band's free list
};

// A block handed to a task: its index position, the task, and the image
// line whose push completed its stripe (the height for the final flush).
struct Emitted {
    enum class State : uint8_t {
        Unqueued,  // the task was never queued (out of memory)
        Queued,    // to be waited for
        Done,      // waited for by the lane that made it, successfully
    };
    uint64_t id;
    TaskQueue::Ticket ticket;
    uint32_t line;
    State state;
};

// Bytes of stripes that the subbands may hold beyond one each: a stripe
// whose blocks are still in tasks when its subband's next row comes needs a
// second, and while there is budget the subband takes one and goes on;
// without, the lane waits (helping with blocks) for the stripe's blocks and
// refills the same one. Shared by the components of one compression.
class StripeBudget {
public:
    explicit StripeBudget(size_t bytes) : left_(bytes) {}
    bool take(size_t bytes) {
        size_t left = left_.load(std::memory_order_relaxed);
        while (left >= bytes)
            if (left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed)) return true;
        return false;
    }

private:
    std::atomic<size_t> left_;
};

// One component's forward transform: rows in, blocks out, each block in a
// task listed in the current batch's `emitted` in the order it was made.
template <class K>
class ComponentCoder {
public:
    using T = typename K::T;
    ComponentCoder(const Geometry &g, uint32_t comp, BlockSink &sink, TaskQueue &queue, StripeBudget &budget)
        : geo_(g), comp_(comp), sink_(sink), queue_(queue), budget_(budget) {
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
    // Where the blocks made from now on are listed.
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
    // A stripe to fill: one the tasks gave back, a new one within the
    // budget, or none.
    Stripe<T> *nextStripe(Band &b) {
        {
            std::lock_guard<std::mutex> lock(freeMutex_);
            if (Stripe<T> *s = b.free) {
                b.free = s->next;
                return s;
            }
        }
        if (!budget_.take(sizeof(T) * size_t(b.g.width) * std::min(kBlockHeight, b.g.height))) return nullptr;
        return newStripe(b);
    }
    // The blocks of the stripe just listed from `first` on, waited for here
    // (run here if no worker has started them): the stripe is then free.
    Status runListed(size_t first) {
        for (size_t i = first; i < emitted_->size(); ++i) {
            Emitted &e = (*emitted_)[i];
            if (e.state != Emitted::State::Queued) continue;
            e.state = Emitted::State::Unqueued;  // waited for once, here
            ECW_TRY(queue_.waitHelping(e.ticket, kUrgentPriority));
            e.state = Emitted::State::Done;
        }
        return {};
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
            // The stripe to fill next, if there is one to spare: else this
            // one, once its blocks have run, urgently, with the lane's help.
            Stripe<T> *next = b.rowsIn == b.g.height ? nullptr : nextStripe(b);
            const bool urgent = b.rowsIn < b.g.height && !next;
            s->users.store(b.g.blocksX);
            const size_t first = emitted_->size();
            for (uint32_t bx = 0; bx < b.g.blocksX; ++bx) {
                const uint32_t x0 = bx * kBlockWidth;
                const uint32_t cols = std::min(kBlockWidth, b.g.width - x0);
                const BandBlock<T> block{s->buf.get() + x0, rows, cols, b.g.width, comp_, b.level, b.sb,
                                         geo_.blockId(comp_, b.level, b.sb, stripe, bx)};
                // Listed before it is queued: a task is never left unwaited.
                emitted_->push_back({block.id, 0, line_, Emitted::State::Unqueued});
                try {
                    const uint64_t priority = urgent ? kUrgentPriority : kBlockPriority;
                    emitted_->back().ticket = queue_.submit(priority, [this, &b, s, block] {
                        Status result = handOut(block);
                        giveBack(b, s);
                        return result;
                    });
                } catch (...) {
                    for (; bx < b.g.blocksX; ++bx) giveBack(b, s);
                    throw;
                }
                emitted_->back().state = Emitted::State::Queued;
            }
            b.cur = next;  // null when the subband is complete
            if (urgent) {
                ECW_TRY(runListed(first));
                b.cur = nextStripe(b);  // the stripe the blocks gave back
                if (!b.cur) return fail(Failure::Sequence, "band %u, %s of level %u: stripe not given back", comp_,
                                        subbandName(b.sb), b.level);
            }
        }
        return {};
    }

    const Geometry &geo_;
    const uint32_t comp_;
    BlockSink &sink_;
    TaskQueue &queue_;
    StripeBudget &budget_;
    std::vector<Emitted> *emitted_ = nullptr;
    uint32_t line_ = 0;
    std::mutex freeMutex_;
    std::vector<Level> levels_;
    std::array<std::array<Band, 4>, kMaxLevels + 1> bands_{};
};

// Line y of the input into rows[b] (band b): cancel, then read. On the
// calling thread.
inline Status readInput(NCSEcwCompressClient &cl, const Header &h, uint32_t y, float **rows) {
    if (stopAsked(cl))
        return fail(Failure::Stopped, "cancelled at line %u of %u", y, h.height);
    if (!cl.ReadCallback(&cl, y, rows))
        return fail(Failure::Stopped, "read callback stopped at line %u of %u", y, h.height);
    return {};
}

// How the lines are batched and how far blocks may lag, from the workers
// there are and the width.
struct PipelineShape {
    uint32_t batchLines;  // lines per batch
    uint32_t slots;       // batches in the ring: the reading runs up to slots - 1 ahead of the slowest component
    uint32_t lagBatches;  // a block's ordered() waits this many batches once its task has finished
    uint32_t holdBatches; // and the calling thread waits for it this many batches on
    size_t stripeBudget;  // StripeBudget's bytes
};

// A batch's samples per component, at most: enough work for a task, and a
// ring whose size does not grow with the width (32 lines up to 2,048 wide).
constexpr uint32_t kBatchSamples = 65536;
constexpr uint32_t kBlockLagLines = 6 * kPipelineBatch, kBlockHoldLines = 12 * kPipelineBatch;
// A ring of 16 lines, at most 4 MiB per component at 8 bytes a sample (8
// lines at 65,536 wide).
constexpr uint32_t kRingLines = 16;
constexpr uint64_t kRingBytes = uint64_t(4) << 20;

PipelineShape shapeFor(uint32_t workers, uint32_t width, size_t stripeBudget) {
    // No workers: one line at a time, and a stripe's blocks run as soon as
    // it is full, so one stripe per subband is all there is.
    if (workers == 0) return {1, 1, 0, 0, 0};
    // Batches of at most kBatchSamples samples per component, four in the
    // ring; a block's ordered() kBlockLagLines on, by
    // when most have run, so the reading seldom waits; waited for
    // kBlockHoldLines on (the stripe budget bounds the stripes they hold).
    // The ring at least kRingLines deep where kRingBytes per component
    // allow, so that the reading goes on while a lane waits for its blocks.
    const uint32_t lines = std::clamp<uint32_t>(kBatchSamples / width, 1, kPipelineBatch);
    const uint32_t deep = uint32_t(std::min<uint64_t>(kRingLines, kRingBytes / (8 * uint64_t(width))));
    const uint32_t slots = std::max<uint32_t>(4, deep / lines);
    return {lines, slots, kBlockLagLines / lines, kBlockHoldLines / lines, stripeBudget};
}

// The pipeline: the calling thread reads each batch of lines into its slot
// of the ring as the client gives them; every component of it is converted
// and transformed in its lane; once every lane is past a batch, its blocks
// are listed in the one-thread order, and lagBatches later the calling
// thread waits for them in that order and gives each to the sink's
// ordered().
template <class K>
class Pipeline final : private LaneWork {
public:
    using T = typename K::T;
    Pipeline(NCSEcwCompressClient &cl, const Header &h, const Geometry &geo, BlockSink &sink, TaskQueue &queue,
             LineTap *tap, size_t stripeBudget)
        : cl_(cl), h_(h), sink_(sink), tap_(tap), queue_(queue), shape_(shapeFor(queue.capacity(), h.width, stripeBudget)),
          batches_((h.height + shape_.batchLines - 1) / shape_.batchLines), budget_(shape_.stripeBudget),
          lanes_(queue, *this, h.bands, batches_, shape_.slots, kLanePriority, kBlockPriority) {
        const uint32_t nb = h.bands;
        for (uint32_t b = 0; b < nb; ++b)
            pipes_.push_back(std::make_unique<ComponentCoder<K>>(geo, b, sink, queue, budget_));
        ptrs_.resize(nb);
        last_.assign(nb, nullptr);
        slots_.resize(shape_.slots);
        for (Slot &s : slots_) {
            // Left unset: every sample is written before it is read.
            s.input.reset(new float[size_t(nb) * shape_.batchLines * h.width]);
            s.rows.reset(new T[size_t(nb) * shape_.batchLines * h.width]);
            s.emitted.resize(nb);
        }
    }
    // Every task queued has finished (their results unused: a failure is
    // already on its way out): the lanes first, which queue the blocks.
    ~Pipeline() {
        lanes_.stop();
        for (Slot &s : slots_)
            for (auto &list : s.emitted)
                for (const Emitted &e : list)
                    if (e.state == Emitted::State::Queued) (void)queue_.wait(e.ticket);
        for (const Waiting &e : fifo_)
            if (e.queued) (void)queue_.wait(e.ticket);
    }

    Status run() {
        const uint32_t nb = h_.bands;
        for (uint32_t i = 0; i < batches_; ++i) {
            // The slot's previous batch must be transformed and listed.
            if (i >= shape_.slots) ECW_TRY(listUpTo(i - shape_.slots));
            Slot &s = slots_[i % shape_.slots];
            const uint32_t y0 = i * shape_.batchLines, n = std::min(shape_.batchLines, h_.height - y0);
            for (uint32_t y = 0; y < n; ++y) {
                // Read in place. The lines are not cleared between calls:
                // samples a callback leaves unwritten keep the line before's
                // values (zeros before the first), copied in unless the ring
                // holds a single line.
                for (uint32_t b = 0; b < nb; ++b) {
                    float *row = s.input.get() + offset(b, y);
                    if (!last_[b]) {
                        std::fill(row, row + h_.width, 0.0f);
                    } else if (last_[b] != row) {
                        std::copy(last_[b], last_[b] + h_.width, row);
                    }
                    ptrs_[b] = last_[b] = row;
                }
                ECW_TRY(readInput(cl_, h_, y0 + y, ptrs_.data()));
                if (tap_) ECW_TRY(tap_->line(y0 + y, ptrs_.data()));
                if (cl_.StatusCallback) cl_.StatusCallback(&cl_, y0 + y + 1);
            }
            s.n = n;
            lanes_.start(i);
            ECW_TRY(release(i + 1));
        }
        ECW_TRY(listUpTo(batches_ - 1));
        return release(UINT32_MAX);
    }

private:
    struct Slot {
        std::unique_ptr<float[]> input;             // the client's samples, band by band, read in place
        std::unique_ptr<T[]> rows;                  // the converted rows, component by component
        std::vector<std::vector<Emitted>> emitted;  // per component
        uint32_t n = 0;                             // lines
    };
    struct Waiting {
        uint64_t id;
        TaskQueue::Ticket ticket;
        uint32_t batch;
        bool queued;  // still to be waited for
    };
    size_t offset(uint32_t band, uint32_t y) const { return (size_t(band) * shape_.batchLines + y) * h_.width; }

    // Batch i's lines converted, every component.
    Status prepare(uint32_t i) override {
        Slot &s = slots_[i % shape_.slots];
        for (uint32_t y = 0; y < s.n; ++y) convertLine(s.input.get() + offset(0, y), s.rows.get() + offset(0, y));
        return {};
    }
    // One line of every band into every component, band b's samples (and
    // component b's) shape_.batchLines lines apart: rounded, clamped, NaN
    // taken as 0 and centred on 0 (dsp/samples.h), colour transformed for an
    // RGB file.
    void convertLine(const float *in, T *out) const {
        const uint32_t w = h_.width;
        const size_t b1 = offset(1, 0), b2 = offset(2, 0);
        if constexpr (std::is_same_v<T, float>) {
            if (h_.colour == Colour::Ict) return forwardIct(in, in + b1, in + b2, out, out + b1, out + b2, w);
        } else {
            if (h_.colour == Colour::Rct) return forwardRct(in, in + b1, in + b2, out, out + b1, out + b2, w);
        }
        for (uint32_t b = 0; b < h_.bands; ++b) centredSamples(in + offset(b, 0), out + offset(b, 0), w);
    }
    // Component c's batch i through its transform.
    Status advance(uint32_t i, uint32_t c) override {
        Slot &s = slots_[i % shape_.slots];
        ComponentCoder<K> &pipe = *pipes_[c];
        pipe.listInto(&s.emitted[c]);
        for (uint32_t y = 0; y < s.n; ++y)
            ECW_TRY(pipe.pushImageRow(i * shape_.batchLines + y, s.rows.get() + offset(c, y)));
        if (i + 1 == batches_) ECW_TRY(pipe.finish());
        return {};
    }
    // Lists the blocks of batches up to `batch` (each once), once every lane
    // is past it.
    Status listUpTo(uint32_t batch) {
        for (; listed_ <= batch; ++listed_) {
            ECW_TRY(lanes_.finish(listed_));
            collect(slots_[listed_ % shape_.slots], listed_);
        }
        return {};
    }
    // The blocks of one transformed batch in the one-thread order: by line,
    // then by component, then as each component made them.
    void collect(Slot &s, uint32_t batch) {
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
            if (e.state == Emitted::State::Unqueued) continue;
            fifo_.push_back({e.id, e.ticket, batch, e.state == Emitted::State::Queued});
            e.state = Emitted::State::Unqueued;  // the list's entry is the fifo's now
        }
        for (auto &list : s.emitted) list.clear();
    }
    // With `read` batches read (UINT32_MAX: all, and every block is waited
    // for), the listed blocks due for ordered(), in order: while they have
    // finished, or must have.
    Status release(uint32_t read) {
        while (!fifo_.empty()) {
            Waiting &e = fifo_.front();
            if (read != UINT32_MAX && e.queued) {
                if (read - e.batch <= shape_.lagBatches) break;
                if (read - e.batch <= shape_.holdBatches && !queue_.finished(e.ticket)) break;
            }
            const Waiting w = e;
            fifo_.pop_front();
            if (w.queued) ECW_TRY(queue_.waitHelping(w.ticket, UINT64_MAX, kBlockPriority));
            sink_.ordered(w.id);
        }
        return {};
    }

    NCSEcwCompressClient &cl_;
    const Header &h_;
    BlockSink &sink_;
    LineTap *const tap_;
    TaskQueue &queue_;
    const PipelineShape shape_;
    const uint32_t batches_;
    StripeBudget budget_;
    std::vector<std::unique_ptr<ComponentCoder<K>>> pipes_;
    std::vector<float *> ptrs_;  // the read callback's
    std::vector<float *> last_;  // band by band, the line read last (null: none yet)
    std::vector<Slot> slots_;
    std::deque<Waiting> fifo_;
    uint32_t listed_ = 0;  // batches listed so far
    Lanes lanes_;  // last: stopped first, before what its tasks use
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
                   TaskQueue &queue, LineTap *tap, size_t stripeBudget) {
    if (h.wavelet == Wavelet::LeGall53)
        return Pipeline<LeGall53>(client, h, geo, sink, queue, tap, stripeBudget).run();
    return Pipeline<Cdf97>(client, h, geo, sink, queue, tap, stripeBudget).run();
}

}  // namespace ecw
