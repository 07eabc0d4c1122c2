// The compressor: the client's settings checked, then two passes over the
// image. Pass 1 (enc_pipeline) transforms the lines into blocks; each is
// coded (lossless) or modelled (lossy, enc_rate_model) and parked in the
// temporary file (enc_parking), and lossy blocks join the rate controller's
// pending set (enc_rate_control). Pass 2 fetches the blocks in index order,
// codes each lossy one at the index the controller chooses and writes the
// index and data (enc_file_writer); the header is written last.
#include "encoder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "block_coder.h"
#include "common.h"
#include "enc_file_writer.h"
#include "enc_parking.h"
#include "enc_pipeline.h"
#include "enc_rate_control.h"
#include "enc_rate_model.h"
#include "format.h"
#include "workers.h"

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
    const float step = baseStep * std::exp2(float(qi) / float(kQPerOctave));
    pb.quantise(1.0f / step, q);
    encodeBlock(q.data(), p.rows, p.cols, p.cols, coded);
}

namespace {

// Workers from which pass 2 codes each block at the neighbouring thresholds'
// proposals too (measured on 4096 x 4096 photographs at 8 threads: the
// blocks coded on the calling thread fall from 8-27% of the coefficients to
// 3-16%, for about 45% more codings on the workers).
constexpr uint32_t kSpreadFromWorkers = 3;

// A block of pass 2 being worked on ahead of the rate controller: fetched,
// and coded at the indices the controller is expected to propose.
struct AheadBlock {
    ParkedBlock pb;
    float baseStep = 0;
    int guesses = 0;  // coded at q[i] into coded[i], crc[i]
    int q[RateController::kMaxGuesses] = {};
    std::vector<uint8_t> coded[RateController::kMaxGuesses];
    uint32_t crc[RateController::kMaxGuesses] = {};
    std::vector<int32_t> qbuf;
    TaskQueue::Ticket ticket = 0;
    bool queued = false;
};

}  // namespace

// Pass 2 with workers: the controller's choices stay on this thread and in
// index order (each depends on the sizes before it); the workers fetch the
// blocks a few places ahead and code each at the index the controller is
// expected to propose. A block whose proposal differs (or a second version)
// is coded here. The file is the same as from writeLossy on one thread: a
// block's coding depends only on the block and the index.
Status Compressor::writeLossyAhead(TaskQueue &queue) {
    // Enough blocks ahead to keep every worker busy, few enough that the
    // guesses are made with a recent threshold and memory stays small.
    const size_t ahead = size_t(std::min<uint64_t>(geo_.blockCount, uint64_t(queue.capacity()) + 3));
    // A guess costs a worker one coding and saves this thread one when it
    // is right: the thresholds beside the solved one (right for about one
    // block in ten, see predict) pay off from a few workers on.
    const int spread = queue.capacity() >= kSpreadFromWorkers ? 1 : 0;
    std::vector<std::unique_ptr<AheadBlock>> ring(ahead);
    for (auto &slot : ring) slot = std::make_unique<AheadBlock>();
    // Every queued task has finished before the ring goes, whatever happens.
    struct Drain {
        TaskQueue &queue;
        std::vector<std::unique_ptr<AheadBlock>> &ring;
        ~Drain() {
            for (auto &slot : ring)
                if (slot->queued) (void)queue.wait(slot->ticket);
        }
    } drain{queue, ring};

    const auto launch = [&](uint64_t id) -> Status {
        AheadBlock &a = *ring[size_t(id % ahead)];
        ECW_TRY(parking_.fetchLossyCurve(id, hdr_.bands, hdr_.levels, a.pb));
        const BlockPlace &p = a.pb.place();
        a.baseStep = hdr_.step(p.comp, p.level, p.sb);
        a.guesses = rc_->predict(section(p.level, p.sb), a.pb.curve(), spread, a.q);
        a.ticket = queue.submit(1, [this, &a]() -> Status {
            ECW_TRY(parking_.fetchLossyValues(a.pb));
            for (int g = 0; g < a.guesses; ++g) {
                codeAt(a.pb, a.baseStep, a.q[g], a.qbuf, a.coded[g]);
                a.crc[g] = crc32(0, a.coded[g].data(), a.coded[g].size());
            }
            return {};
        });
        a.queued = true;
        return {};
    };

    std::vector<int32_t> q;
    std::vector<uint8_t> trial;
    for (uint64_t id = 0; id < ahead; ++id) ECW_TRY(launch(id));
    for (uint64_t id = 0; id < geo_.blockCount; ++id) {
        AheadBlock &a = *ring[size_t(id % ahead)];
        a.queued = false;
        ECW_TRY(queue.waitHelping(a.ticket));
        const BlockPlace &p = a.pb.place();
        BlockChoice choice = rc_->choose(section(p.level, p.sb), a.pb.curve());
        coded_.clear();  // nothing kept until a version is: a block left so is dropped
        int keptGuess = -1;
        int qi = 0;
        while (choice.next(qi)) {
            const int hit = int(std::find(a.q, a.q + a.guesses, qi) - a.q);
            if (hit < a.guesses) {
                trial.swap(a.coded[hit]);
                a.q[hit] = INT32_MIN;  // used
            } else {
                codeAt(a.pb, a.baseStep, qi, q, trial);
            }
            if (choice.coded(trial.size())) {
                coded_.swap(trial);
                keptGuess = hit < a.guesses ? hit : -1;
            }
        }
        const uint32_t length = uint32_t(coded_.size());
        const uint32_t crc = keptGuess >= 0 ? a.crc[keptGuess] : crc32(0, coded_.data(), coded_.size());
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
