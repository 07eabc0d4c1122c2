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
#include "enc/quantise.h"
#include "enc/pipeline.h"
#include "enc/rate_control.h"
#include "enc/rate_model.h"
#include "format/header.h"
#include "threads/free_list.h"
#include "threads/guess_ahead.h"
#include "threads/workers.h"

namespace ecw {

namespace {

// The rate controller's section of a subband: LL first, then the levels
// from the coarsest.
uint32_t sectionOf(uint32_t levels, uint32_t level, int sb) { return sb == LL ? 0 : levels + 1 - level; }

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
    Status goOn(uint64_t id);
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
    // A lossy block modelled but not yet among the rate controller's pending
    // blocks, which take them in the one-thread order (ordered()).
    struct Modelled {
        uint32_t section;
        ModelCurve curve;
    };

    uint32_t section(uint32_t level, int sb) const { return sectionOf(geo_.levels, level, sb); }

    NCSEcwCompressClient &client_;
    uint64_t shownDone_ = 0;  // blocks of the second pass counted in the process's progress
    Header hdr_;
    Geometry geo_;
    EcwFileWriter out_;
    Parking parking_;
    Phase phase_ = Phase::Open;
    Status failure_;  // of the failed run
    FreeList<Scratch> scratch_;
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

namespace {
// The blocks of every second pass running in the process: done and to do
// (ecwCodecSecondPass).
std::atomic<uint64_t> secondPassDone{0}, secondPassBlocks{0};
}  // namespace

void secondPassProgress(uint64_t &done, uint64_t &total) {
    total = secondPassBlocks.load(std::memory_order_relaxed);
    done = secondPassDone.load(std::memory_order_relaxed);
    if (done > total) done = total;  // read between the two updates of one pass's end
}

Status Compressor::passes() {
    // The workers of both passes; joined when this returns, whatever it returns.
    TaskQueue queue(threadCount() - 1);
    ECW_TRY(runPipeline(client_, hdr_, geo_, *this, queue));
    ECW_TRY(parking_.finishParking());
    // This pass's blocks in the process's count while it runs.
    secondPassBlocks.fetch_add(geo_.blockCount, std::memory_order_relaxed);
    struct Counted {
        const uint64_t blocks;
        uint64_t &done;
        ~Counted() {
            secondPassDone.fetch_sub(done, std::memory_order_relaxed);
            secondPassBlocks.fetch_sub(blocks, std::memory_order_relaxed);
        }
    } counted{geo_.blockCount, shownDone_};
    shownDone_ = 0;
    ECW_TRY(rc_ ? writeLossy(queue) : writeLossless());
    return out_.finish(hdr_);
}

// Pass 1, lossless: the block coded now, its bytes parked until pass 2.
Status Compressor::lossless(const BandBlock<int32_t> &b) {
    std::unique_ptr<Scratch> s = scratch_.take();
    encodeBlock(BlockCoding::Context, b.sb, b.level, b.c, b.rows, b.cols, b.stride, s->coded);  // straight from the band stripe
    ECW_TRY(parking_.parkCoded(b.id, {b.rows, b.cols, b.comp, b.level, b.sb}, s->coded));
    scratch_.give(std::move(s));
    return {};
}

// Pass 1, lossy: the block modelled, curve and coefficients parked; the
// curve waits for ordered() to join the rate controller's pending blocks.
Status Compressor::lossy(const BandBlock<float> &b) {
    std::unique_ptr<Scratch> s = scratch_.take();
    const float step = hdr_.step(b.comp, b.level, b.sb);
    s->stats.gather(b.c, b.rows, b.cols, b.stride, 1.0f / step);
    modelCurve(s->stats, hdr_.targetRatio, s->curve);
    ECW_TRY(parking_.parkLossy(b.id, {b.rows, b.cols, b.comp, b.level, b.sb}, s->curve, b.c, b.stride, step,
                               s->stats.peak(), s->coded));
    {
        std::lock_guard<std::mutex> lock(modelledMutex_);
        modelled_.emplace(b.id, Modelled{section(b.level, b.sb), s->curve});
    }
    scratch_.give(std::move(s));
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

// Pass 2 reads no input, so whether to stop is asked before each block
// instead (on this thread, as in pass 1): a stop is honoured within one
// block's coding.
Status Compressor::goOn(uint64_t id) {
    secondPassDone.fetch_add(id - shownDone_, std::memory_order_relaxed);
    shownDone_ = id;
    if (stopAsked(client_))
        return fail(Failure::Stopped, "cancelled at block %llu of %llu", static_cast<unsigned long long>(id),
                    static_cast<unsigned long long>(geo_.blockCount));
    return {};
}

// Pass 2, lossless: the parked bytes copied in index order.
Status Compressor::writeLossless() {
    uint32_t crc = 0;
    for (uint64_t id = 0; id < geo_.blockCount; ++id) {
        ECW_TRY(goOn(id));
        ECW_TRY(parking_.fetchCoded(id, coded_, crc));
        ECW_TRY(out_.addBlock(hdr_, coded_.data(), uint32_t(coded_.size()), crc, 0));
    }
    return {};
}

namespace {

// A block of pass 2 coded at one quantiser index, with its checksum.
struct CodedBlock {
    std::vector<uint8_t> bytes;
    uint32_t crc = 0;
};

// Pass 2's work on one block, for GuessAhead: the block fetched (its record
// and curve first; the coefficients, the bulk, by whichever coding needs
// them first), the indices the controller is expected to propose, and the
// block coded at an index.
class LossyBlocks {
public:
    struct Item {
        ParkedBlock pb;
        float baseStep = 0;
        std::mutex valuesMutex;
        bool valuesRead = false;
        Status values;
    };
    using Result = CodedBlock;
    static constexpr int kMaxKeys = RateController::kMaxGuesses;

    LossyBlocks(const Header &h, Parking &parking, RateController &rc) : h_(h), parking_(parking), rc_(rc) {}

    Status load(uint64_t id, Item &a) {
        ECW_TRY(parking_.fetchLossyCurve(id, h_.bands, h_.levels, a.pb));
        a.valuesRead = false;
        a.values = Status();
        const BlockPlace &p = a.pb.place();
        a.baseStep = h_.step(p.comp, p.level, p.sb);
        return {};
    }
    int predict(const Item &a, bool wide, int (&q)[kMaxKeys]) {
        const BlockPlace &p = a.pb.place();
        return rc_.predict(sectionOf(h_.levels, p.level, p.sb), a.pb.curve(), wide ? 1 : 0, q);
    }
    Status make(Item &a, int qi, CodedBlock &out) {
        {
            std::lock_guard<std::mutex> lock(a.valuesMutex);
            if (!a.valuesRead) {
                a.values = parking_.fetchLossyValues(a.pb);
                a.valuesRead = true;
            }
            ECW_TRY(a.values);
        }
        std::unique_ptr<Scratch> w = scratch_.take();
        const BlockPlace &p = a.pb.place();
        const float step = quantiserStep(a.baseStep, qi);
        a.pb.values(w->values);
        quantiseBlock(w->values.data(), p.rows, p.cols, step, kRdoSlopeShare * curveSlope(a.pb.curve(), qi), w->q);
        encodeBlock(BlockCoding::Context, p.sb, p.level, w->q.data(), p.rows, p.cols, p.cols, out.bytes);
        scratch_.give(std::move(w));
        out.crc = crc32(0, out.bytes.data(), out.bytes.size());
        return {};
    }

private:
    const Header &h_;
    Parking &parking_;
    RateController &rc_;
    // The values and quantised coefficients of the codings running (one each).
    struct Scratch {
        std::vector<float> values;
        std::vector<int32_t> q;
    };
    FreeList<Scratch> scratch_;
};

}  // namespace

// Pass 2, lossy: each block coded at the index the rate controller chooses
// (rarely more than once), in index order. The choices stay on this thread
// (each depends on the sizes before it); with workers the blocks ahead are
// coded at the indices the controller is expected to propose, and a block
// is the same whether its coding was guessed or made here.
Status Compressor::writeLossy(TaskQueue &queue) {
    LossyBlocks blocks(hdr_, parking_, *rc_);  // outlives `ahead`, whose tasks use it
    GuessAhead<LossyBlocks> ahead(queue, blocks, geo_.blockCount);
    ECW_TRY(ahead.start());
    CodedBlock kept, trial;
    for (uint64_t id = 0; id < geo_.blockCount; ++id) {
        ECW_TRY(goOn(id));
        const ParkedBlock &pb = ahead.item(id).pb;
        const BlockPlace &p = pb.place();
        BlockChoice choice = rc_->choose(section(p.level, p.sb), pb.curve());
        kept.bytes.clear();  // nothing kept until a version is: a block left so is dropped
        kept.crc = crc32(0, kept.bytes.data(), 0);
        int qi = 0;
        while (choice.next(qi)) {
            ECW_TRY(ahead.get(id, qi, trial));
            if (choice.coded(trial.bytes.size())) std::swap(kept, trial);
        }
        const uint32_t keptQ = choice.keptQ();
        ECW_TRY(ahead.next(id));
        ECW_TRY(out_.addBlock(hdr_, kept.bytes.data(), uint32_t(kept.bytes.size()), kept.crc, keptQ));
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
