// The compressor: the client's settings checked, then two passes over the
// image. Pass 1 (enc_pipeline) transforms the lines into blocks; each is
// coded (lossless) or modelled (lossy, enc_rate_model) and parked in the
// temporary file (enc_parking), and lossy blocks join the rate controller's
// pending set (enc_rate_control). Pass 2 fetches the blocks in index order,
// codes each lossy one at the index the controller chooses and writes the
// index and data (enc_file_writer); the header is written last.
#include "enc/encoder.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "format/block_coder.h"
#include "format/common.h"
#include "enc/file_writer.h"
#include "enc/parking.h"
#include "enc/pipeline.h"
#include "enc/rate_control.h"
#include "enc/rate_model.h"
#include "format/header.h"
#include "threads/workers.h"

namespace ecw {

namespace {

Status checkSide(const char *side, uint32_t v) {
    if (v >= 1 && v <= kMaxDimension) return {};
    return fail(Failure::Argument, "client: %s %u, must be 1 to %s", side, v, thousands(kMaxDimension).c_str());
}

// The client's settings against the codec's limits, in this order: read
// callback, size, ratio, format and bands, output name.
Status checkClient(const NCSEcwCompressClient &c, size_t &nameLength) {
    if (!c.ReadCallback) return fail(Failure::Argument, "client: no read callback");
    ECW_TRY(checkSide("width", c.Width));
    ECW_TRY(checkSide("height", c.Height));
    if (!(c.TargetCompression >= 1.0f && c.TargetCompression <= kMaxTargetRatio))
        return fail(Failure::Argument, "client: target ratio %g, must be 1 to %s", double(c.TargetCompression),
                    thousands(uint64_t(kMaxTargetRatio)).c_str());
    switch (c.CompressFormat) {
    case NCS_FORMAT_GREY:
        if (c.InputBands != 1)
            return fail(Failure::Argument, "client: %u input bands, the grey format needs 1", unsigned(c.InputBands));
        break;
    case NCS_FORMAT_RGB:
        if (c.InputBands != 3)
            return fail(Failure::Argument, "client: %u input bands, the RGB format needs 3", unsigned(c.InputBands));
        break;
    case NCS_FORMAT_MULTIBAND:
        if (c.InputBands < 1 || c.InputBands > kMaxBands)
            return fail(Failure::Argument, "client: %u input bands, the multi-band format needs 1 to %u",
                        unsigned(c.InputBands), kMaxBands);
        break;
    default:
        return fail(Failure::Argument, "client: compression format %d, must be %d (grey), %d (multi-band) or %d (RGB)",
                    int(c.CompressFormat), NCS_FORMAT_GREY, NCS_FORMAT_MULTIBAND, NCS_FORMAT_RGB);
    }
    nameLength = strnlen(c.OutputFileName, NCS_MAX_PATH);
    if (nameLength == 0) return fail(Failure::Argument, "client: empty output file name");
    if (nameLength >= NCS_MAX_PATH)
        return fail(Failure::Argument, "client: output file name without its terminator in %d bytes", NCS_MAX_PATH);
    return {};
}

}  // namespace

class Compressor final : private BlockSink {
public:
    static Status open(NCSEcwCompressClient &client, std::unique_ptr<Compressor> &out);
    Status run();
    Status close();
    CompressorSummary summary() const;

private:
    enum class Phase { Open, Written, Failed, Closed };

    explicit Compressor(NCSEcwCompressClient &client) : client_(client) {}
    Status passes();
    Status writeLossless();
    Status writeLossy(TaskQueue &queue);
    Status writeLossyAhead(TaskQueue &queue);
    // The block coded at quantiser index `qi` (`q`: working memory).
    static void codeAt(const ParkedBlock &pb, float baseStep, int qi, std::vector<int32_t> &q,
                       std::vector<uint8_t> &coded);
    // Pass 1's sink (called from the pipeline's tasks).
    Status lossless(const BandBlock<int32_t> &b) override;
    Status lossy(const BandBlock<float> &b) override;
    void ordered(uint64_t id) override;

    // A pass-1 task's working memory, kept for the next task.
    struct Scratch {
        BlockStats stats;
        ModelCurve curve;
        std::vector<uint8_t> coded;  // lossless: the block coded; lossy: the block as parked
    };
    std::unique_ptr<Scratch> takeScratch();
    void giveScratch(std::unique_ptr<Scratch> s);
    // A lossy block modelled but not yet among the rate controller's pending
    // blocks, which take them in the one-thread order (ordered()).
    struct Modelled {
        uint32_t section;
        ModelCurve curve;
    };

    uint32_t section(uint32_t level, int sb) const { return sb == LL ? 0 : geo_.levels + 1 - level; }

    NCSEcwCompressClient &client_;
    Header hdr_;
    Geometry geo_;
    EcwFileWriter out_;
    Parking parking_;
    Phase phase_ = Phase::Open;
    Status failure_;  // of the failed run
    std::mutex scratchMutex_;
    std::vector<std::unique_ptr<Scratch>> scratch_;
    // Lossy files only.
    std::unique_ptr<RateController> rc_;
    std::mutex modelledMutex_;
    std::map<uint64_t, Modelled> modelled_;  // by block id
    std::vector<uint8_t> coded_;
};

Status Compressor::open(NCSEcwCompressClient &client, std::unique_ptr<Compressor> &out) {
    size_t nameLength = 0;
    ECW_TRY(checkClient(client, nameLength));
    std::unique_ptr<Compressor> c(new Compressor(client));
    const FileSettings settings{client.Width, client.Height, client.InputBands, uint8_t(client.CompressFormat),
                                client.TargetCompression};
    ECW_TRY(makeHeader(settings, c->hdr_, c->geo_));
    const Header &h = c->hdr_;
    if (!settings.lossless()) {
        c->rc_ = std::make_unique<RateController>(
            h.levels + 1u, dataBudget(uint64_t(h.width) * h.height * h.bands, double(client.TargetCompression),
                                      h.dataOffset));
    }
    ECW_TRY(c->out_.create(std::string(client.OutputFileName, nameLength)));
    ECW_TRY(c->parking_.create(c->out_.name(), c->geo_.blockCount));  // the output is removed on failure
    out = std::move(c);
    return {};
}

Status Compressor::run() {
    switch (phase_) {
    case Phase::Open: break;
    case Phase::Written: return fail(Failure::Sequence, "compress: the file is already written");
    case Phase::Failed: return fail(Failure::Sequence, "compress: an earlier run failed (%s)", failure_.text().c_str());
    case Phase::Closed: return fail(Failure::Sequence, "compress: already closed");
    }
    Status s = passes();
    if (s.ok()) {
        phase_ = Phase::Written;
    } else {
        phase_ = Phase::Failed;
        failure_ = s;
    }
    return s;
}

Status Compressor::passes() {
    // The workers of both passes; joined when this returns, whatever it returns.
    TaskQueue queue(threadCount() - 1);
    ECW_TRY(runPipeline(client_, hdr_, geo_, *this, &queue));
    ECW_TRY(parking_.finishParking());
    ECW_TRY(rc_ ? writeLossy(queue) : writeLossless());
    return out_.finish(hdr_);
}

std::unique_ptr<Compressor::Scratch> Compressor::takeScratch() {
    {
        std::lock_guard<std::mutex> lock(scratchMutex_);
        if (!scratch_.empty()) {
            std::unique_ptr<Scratch> s = std::move(scratch_.back());
            scratch_.pop_back();
            return s;
        }
    }
    return std::make_unique<Scratch>();
}

void Compressor::giveScratch(std::unique_ptr<Scratch> s) {
    std::lock_guard<std::mutex> lock(scratchMutex_);
    try {
        scratch_.push_back(std::move(s));
    } catch (...) {
        // No room to keep it: a later task makes its own.
    }
}

// Pass 1, lossless: the block coded now, its bytes parked until pass 2.
Status Compressor::lossless(const BandBlock<int32_t> &b) {
    std::unique_ptr<Scratch> s = takeScratch();
    encodeBlock(b.c, b.rows, b.cols, b.stride, s->coded);  // straight from the band stripe
    ECW_TRY(parking_.parkCoded(b.id, {b.rows, b.cols, b.comp, b.level, b.sb}, s->coded));
    giveScratch(std::move(s));
    return {};
}

// Pass 1, lossy: the block modelled, curve and coefficients parked; the
// curve waits for ordered() to join the rate controller's pending blocks.
Status Compressor::lossy(const BandBlock<float> &b) {
    std::unique_ptr<Scratch> s = takeScratch();
    const float step = hdr_.step(b.comp, b.level, b.sb);
    s->stats.gather(b.c, b.rows, b.cols, b.stride, 1.0f / step);
    modelCurve(s->stats, hdr_.targetRatio, s->curve);
    ECW_TRY(parking_.parkLossy(b.id, {b.rows, b.cols, b.comp, b.level, b.sb}, s->curve, b.c, b.stride, step,
                               s->stats.peak(), s->coded));
    {
        std::lock_guard<std::mutex> lock(modelledMutex_);
        modelled_.emplace(b.id, Modelled{section(b.level, b.sb), s->curve});
    }
    giveScratch(std::move(s));
    return {};
}

// The rate controller's pending sums depend on the order they are added in
// (floating point), so they are added in the one-thread order.
void Compressor::ordered(uint64_t id) {
    if (!rc_) return;
    Modelled m;
    {
        std::lock_guard<std::mutex> lock(modelledMutex_);
        auto it = modelled_.find(id);
        if (it == modelled_.end()) return;  // cannot happen: lossy() listed it
        m = std::move(it->second);
        modelled_.erase(it);
    }
    rc_->addPending(m.section, m.curve);
}

// Pass 2, lossless: the parked bytes copied in index order.
Status Compressor::writeLossless() {
    uint32_t crc = 0;
    for (uint64_t id = 0; id < geo_.blockCount; ++id) {
        ECW_TRY(parking_.fetchCoded(id, coded_, crc));
        ECW_TRY(out_.addBlock(hdr_, coded_.data(), uint32_t(coded_.size()), crc, 0));
    }
    return {};
}

// Pass 2, lossy: each block coded at the index the rate controller chooses
// (rarely more than once), in index order.
Status Compressor::writeLossy(TaskQueue &queue) {
    if (queue.capacity() > 0) return writeLossyAhead(queue);
    ParkedBlock pb;
    std::vector<int32_t> q;
    std::vector<uint8_t> trial;
    for (uint64_t id = 0; id < geo_.blockCount; ++id) {
        ECW_TRY(parking_.fetchLossy(id, hdr_.bands, hdr_.levels, pb));
        const BlockPlace &p = pb.place();
        const float baseStep = hdr_.step(p.comp, p.level, p.sb);
        BlockChoice choice = rc_->choose(section(p.level, p.sb), pb.curve());
        coded_.clear();  // nothing kept until a version is: a block left so is dropped
        int qi = 0;
        while (choice.next(qi)) {
            codeAt(pb, baseStep, qi, q, trial);
            if (choice.coded(trial.size())) coded_.swap(trial);
        }
        const uint32_t length = uint32_t(coded_.size());
        const uint32_t crc = crc32(0, coded_.data(), coded_.size());
        ECW_TRY(out_.addBlock(hdr_, coded_.data(), length, crc, choice.keptQ()));
    }
    return {};
}

void Compressor::codeAt(const ParkedBlock &pb, float baseStep, int qi, std::vector<int32_t> &q,
                        std::vector<uint8_t> &coded) {
    const BlockPlace &p = pb.place();
    const float step = quantiserStep(baseStep, qi);
    pb.quantise(1.0f / step, q);
    encodeBlock(q.data(), p.rows, p.cols, p.cols, coded);
}

namespace {

// Workers from which pass 2 also codes each block at the neighbouring
// thresholds' proposals. Those codings are queued behind every block's first
// guess, so they mostly take workers that would otherwise wait (mosaic at
// 20:1, 8 threads: the calling thread codes 4% of the coefficients itself
// instead of 8%, for 1.3 codings of each coefficient on the workers instead
// of 1.1).
constexpr uint32_t kSpreadFromWorkers = 2;
// With fewer workers than this, the calling thread codes queued blocks while
// the coding it needs runs on a worker; from this many on, it would delay
// the controller about as much as it helps. Pass 2 of the mosaic at 20:1,
// without and with: 2 threads 186-250 / 140 ms, 4 threads 89 / 82 ms,
// 8 threads 50-55 / 54-55 ms.
constexpr uint32_t kHelpBelowWorkers = 4;

// One guess of a block of pass 2: the block coded at index q on a worker.
struct Guess {
    int q = 0;
    bool queued = false;  // submitted, and neither waited for nor cancelled
    std::atomic<bool> finished{false};  // the task has returned
    TaskQueue::Ticket ticket = 0;
    std::vector<uint8_t> coded;
    uint32_t crc = 0;
};

// A block of pass 2 being worked on ahead of the rate controller: fetched,
// and coded at the indices the controller is expected to propose, each guess
// a task of its own.
struct AheadBlock {
    ParkedBlock pb;
    float baseStep = 0;
    // The guesses made when the block was launched, then those of guessing
    // again (see writeLossyAhead) while there is room.
    static constexpr int kGuessSlots = 2 * RateController::kMaxGuesses;
    int guesses = 0;
    Guess guess[kGuessSlots];
    // The coefficients, read once by whichever of the block's codings comes
    // first.
    std::mutex valuesMutex;
    bool valuesRead = false;
    Status values;

    // No guess still running (those queued are dropped, not run).
    bool idle() const {
        for (int g = 0; g < guesses; ++g)
            if (guess[g].queued && !guess[g].finished.load(std::memory_order_acquire)) return false;
        return true;
    }
};

// Working memory for the quantised coefficients of one coding, shared by
// the threads of pass 2 (there are never more in use than codings running).
class QuantPool {
public:
    std::unique_ptr<std::vector<int32_t>> take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<std::vector<int32_t>> v = std::move(free_.back());
                free_.pop_back();
                return v;
            }
        }
        return std::make_unique<std::vector<int32_t>>();
    }
    void give(std::unique_ptr<std::vector<int32_t>> v) {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            free_.push_back(std::move(v));
        } catch (...) {
            // No room to keep it: the next coding allocates its own.
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::vector<int32_t>>> free_;
};

}  // namespace

// Pass 2 with workers: the controller's choices stay on this thread and in
// index order (each depends on the sizes before it); the workers fetch the
// blocks a few places ahead and code each at the index the controller is
// expected to propose, and, when they would otherwise wait, at the indices
// of the neighbouring thresholds. This thread waits only for the coding it
// needs; a block whose proposal was not guessed (or a second version) is
// coded here, and the guesses not needed are dropped before they start. The
// file is the same as from writeLossy on one thread: a block's coding
// depends only on the block and the index.
Status Compressor::writeLossyAhead(TaskQueue &queue) {
    // Enough blocks ahead to keep every worker busy when some of them code
    // guesses not needed, few enough that the guesses are made with a recent
    // threshold and memory stays small (mosaic at 20:1, 8 threads: pass 2
    // took 55 ms with one block per worker ahead, 50 ms with two, 53 with
    // three or four).
    const size_t ahead = size_t(std::min<uint64_t>(geo_.blockCount, 2 * uint64_t(queue.capacity()) + 3));
    const int spread = queue.capacity() >= kSpreadFromWorkers ? 1 : 0;
    const bool help = queue.capacity() < kHelpBelowWorkers;
    // The neighbours' guesses go after every first guess queued (lower runs first).
    const uint64_t extraPriority = geo_.blockCount;
    // The blocks ahead, by id % ahead, and the blocks done whose guesses not
    // needed may still be running (their slots are used again once those
    // have finished, so that this thread never waits for a coding it does
    // not need).
    std::vector<std::unique_ptr<AheadBlock>> slots;
    std::vector<AheadBlock *> window(ahead, nullptr), spare;
    QuantPool pool;
    // A slot's guesses still queued are dropped and the running ones waited for.
    const auto settle = [&queue](AheadBlock &a) {
        for (int g = 0; g < a.guesses; ++g) {
            Guess &gs = a.guess[g];
            if (gs.queued && !queue.cancel(gs.ticket)) (void)queue.wait(gs.ticket);
            gs.queued = false;
        }
    };
    const auto takeSlot = [&]() -> AheadBlock * {
        for (size_t i = 0; i < spare.size(); ++i) {
            if (!spare[i]->idle()) continue;
            AheadBlock *a = spare[i];
            spare.erase(spare.begin() + std::ptrdiff_t(i));
            settle(*a);  // only finished tasks left: no wait
            return a;
        }
        slots.push_back(std::make_unique<AheadBlock>());
        return slots.back().get();
    };

    const auto valuesOf = [this](AheadBlock &a) -> Status {
        std::lock_guard<std::mutex> lock(a.valuesMutex);
        if (!a.valuesRead) {
            a.values = parking_.fetchLossyValues(a.pb);
            a.valuesRead = true;
        }
        return a.values;
    };
    const auto code = [&](AheadBlock &a, int qi, std::vector<uint8_t> &coded) {
        std::unique_ptr<std::vector<int32_t>> qbuf = pool.take();
        codeAt(a.pb, a.baseStep, qi, *qbuf, coded);
        pool.give(std::move(qbuf));
    };
    // Every queued task has finished before the slots go, whatever happens,
    // and before what the tasks use (valuesOf, code and the pool above it):
    // declared after them, it is destroyed first.
    struct Drain {
        std::vector<std::unique_ptr<AheadBlock>> &slots;
        const decltype(settle) &settleSlot;
        ~Drain() {
            for (auto &slot : slots) settleSlot(*slot);
        }
    } drain{slots, settle};
    // Block `id` coded on the workers at the indices predicted now that are
    // not queued for it already: the first at the block's own priority, the
    // neighbours' behind every first guess.
    const auto guess = [&](AheadBlock &a, uint64_t id) {
        const BlockPlace &p = a.pb.place();
        int q[RateController::kMaxGuesses];
        const int n = rc_->predict(section(p.level, p.sb), a.pb.curve(), spread, q);
        for (int k = 0; k < n && a.guesses < AheadBlock::kGuessSlots; ++k) {
            bool queued = false;
            for (int g = 0; g < a.guesses; ++g) queued = queued || (a.guess[g].queued && a.guess[g].q == q[k]);
            if (queued) continue;
            Guess &gs = a.guess[a.guesses];
            gs.q = q[k];
            gs.finished.store(false, std::memory_order_relaxed);
            gs.ticket = queue.submit(k == 0 ? id : id + extraPriority, [&a, &gs, &valuesOf, &code]() -> Status {
                struct Finished {
                    std::atomic<bool> &flag;
                    ~Finished() { flag.store(true, std::memory_order_release); }
                } finished{gs.finished};
                ECW_TRY(valuesOf(a));
                code(a, gs.q, gs.coded);
                gs.crc = crc32(0, gs.coded.data(), gs.coded.size());
                return {};
            });
            gs.queued = true;
            ++a.guesses;
        }
    };
    const auto launch = [&](uint64_t id) -> Status {
        spare.reserve(slots.size() + 1);  // room for this slot when its block is done
        AheadBlock &a = *takeSlot();
        window[size_t(id % ahead)] = &a;
        ECW_TRY(parking_.fetchLossyCurve(id, hdr_.bands, hdr_.levels, a.pb));
        a.valuesRead = false;
        a.values = Status();
        const BlockPlace &p = a.pb.place();
        a.baseStep = hdr_.step(p.comp, p.level, p.sb);
        a.guesses = 0;
        guess(a, id);
        return {};
    };

    std::vector<uint8_t> trial;
    for (uint64_t id = 0; id < ahead; ++id) ECW_TRY(launch(id));
    for (uint64_t id = 0; id < geo_.blockCount; ++id) {
        AheadBlock &a = *window[size_t(id % ahead)];
        const BlockPlace &p = a.pb.place();
        BlockChoice choice = rc_->choose(section(p.level, p.sb), a.pb.curve());
        coded_.clear();  // nothing kept until a version is: a block left so is dropped
        const Guess *kept = nullptr;
        bool firstMissed = false;
        int qi = 0;
        while (choice.next(qi)) {
            Guess *hit = nullptr;
            for (int g = 0; g < a.guesses; ++g)
                if (a.guess[g].queued && a.guess[g].q == qi) hit = &a.guess[g];
            if (!hit && choice.attempt() == 0) firstMissed = true;
            if (hit) {
                // Runs here if no worker has started it.
                hit->queued = false;
                ECW_TRY(help ? queue.waitHelping(hit->ticket) : queue.wait(hit->ticket));
                trial.swap(hit->coded);
            } else {
                ECW_TRY(valuesOf(a));
                code(a, qi, trial);
            }
            if (choice.coded(trial.size())) {
                coded_.swap(trial);
                kept = hit;
            }
        }
        // The guesses not needed: dropped now if not started.
        for (int g = 0; g < a.guesses; ++g)
            if (a.guess[g].queued && queue.cancel(a.guess[g].ticket)) a.guess[g].queued = false;
        // A block not guessed means the threshold has moved since the blocks
        // ahead were guessed (a level's first blocks move it most): they are
        // guessed again from here.
        if (firstMissed)
            for (uint64_t j = id + 1; j < id + ahead && j < geo_.blockCount; ++j)
                guess(*window[size_t(j % ahead)], j);
        const uint32_t length = uint32_t(coded_.size());
        const uint32_t crc = kept ? kept->crc : crc32(0, coded_.data(), coded_.size());
        spare.push_back(&a);  // reserved in launch
        ECW_TRY(out_.addBlock(hdr_, coded_.data(), length, crc, choice.keptQ()));
        if (id + ahead < geo_.blockCount) ECW_TRY(launch(id + ahead));
    }
    return {};
}

Status Compressor::close() {
    parking_.remove();
    const Phase was = phase_;
    phase_ = Phase::Closed;
    switch (was) {
    case Phase::Written: return {};
    case Phase::Failed:
        out_.discard();
        return fail(failure_.failure(), "no complete file written (%s)", failure_.text().c_str());
    case Phase::Open:
        out_.discard();
        return fail(Failure::Sequence, "no complete file written (NCSEcwCompress was not called)");
    case Phase::Closed: break;
    }
    return fail(Failure::Sequence, "already closed");
}

CompressorSummary Compressor::summary() const {
    CompressorSummary s;
    if (rc_) s.rate = rc_->summary();
    s.parkedBytes = parking_.bytes();
    return s;
}

Status openCompressor(NCSEcwCompressClient *client, Compressor **out) {
    *out = nullptr;
    if (!client) return fail(Failure::Argument, "client: none");
    std::unique_ptr<Compressor> c;
    ECW_TRY(Compressor::open(*client, c));
    *out = c.release();
    return {};
}

Status runCompressor(Compressor &c) { return c.run(); }
Status closeCompressor(Compressor &c) { return c.close(); }
CompressorSummary compressorSummary(const Compressor &c) { return c.summary(); }

void destroyCompressor(Compressor *c) {
    if (!c) return;
    (void)c->close();
    delete c;
}

}  // namespace ecw
