// The compressor: the client's settings checked, then two passes over the
// image. Pass 1 (enc_pipeline) transforms the lines into blocks; each is
// coded (lossless) or modelled (lossy, enc_rate_model) and parked in the
// temporary file (enc_parking), and lossy blocks join the rate controller's
// pending set (enc_rate_control). Pass 2 fetches the blocks in index order,
// codes each lossy one at the index the controller chooses and writes the
// index and data (enc_file_writer); the header is written last.
//
// A lossy compression also keeps its input lines losslessly (enc_line_store)
// while the lossless file could still be the smaller: after pass 1, with the
// lossy size the rate controller plans, it writes the lossy file, the
// lossless one from those lines instead, or both and keeps the smaller.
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
#include "enc/line_store.h"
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

// The stored lines' coded size is the estimate of the lossless file's
// data, within a known factor of the lossless size (docs/codec-design.md
// has the factors measured on the bench's images). The store is dropped once the estimate passes this
// many times what the lossy file may take (the largest factor seen, with a
// margin): the lossless file is then the larger, as the lossy file keeps
// within its budget. After pass 1, with the lossy size the rate controller
// plans, the lossy file is written alone where the estimate passes this
// many times that plan too.
constexpr double kEstimateAtMost = 1.7;
// Where the estimate times this (the largest inverse factor seen, with a
// margin) is below the plan, the lossless file is likely the smaller: its
// pass 1 runs first, beside the lossy blocks, and its exact size decides.
// Otherwise the lossy file is written first and the lossless one made after
// it, kept where it is the smaller.
constexpr double kLosslessLikely = 1.35;
// The lossy file comes within this share of its planned size (with a
// margin over the error measured in docs/codec-design.md): a lossless file that much smaller than the plan is
// written alone, one that much larger is given up.
constexpr double kPlanError = 0.04;

// A lossless block coded (into a buffer from `scratch`) and parked; *bytes
// receives its coded size.
using Coding = std::vector<uint8_t>;
Status parkLossless(Parking &parking, FreeList<Coding> &scratch, const BandBlock<int32_t> &b, size_t *bytes = nullptr) {
    std::unique_ptr<Coding> coded = scratch.take();
    encodeBlock(BlockCoding::Context, b.sb, b.level, b.c, b.rows, b.cols, b.stride, *coded);  // straight from the band stripe
    ECW_TRY(parking.parkCoded(b.id, {b.rows, b.cols, b.comp, b.level, b.sb}, *coded));
    if (bytes) *bytes = coded->size();
    scratch.give(std::move(coded));
    return {};
}

// The stored lines' lossless file, pass 1: every block coded and parked,
// and the coded bytes summed; given up (a failure, over() true) once they
// pass `limit`.
class StoredLinesSink final : public BlockSink {
public:
    StoredLinesSink(Parking &parking, uint64_t limit) : parking_(parking), limit_(limit) {}
    Status lossless(const BandBlock<int32_t> &b) override {
        size_t n = 0;
        ECW_TRY(parkLossless(parking_, scratch_, b, &n));
        if (bytes_.fetch_add(n, std::memory_order_relaxed) + n > limit_) {
            over_.store(true);
            return fail(Failure::Stopped, "stored lines: the lossless file past %llu bytes",
                        (unsigned long long)limit_);
        }
        return {};
    }
    bool over() const { return over_.load(); }
    Status lossy(const BandBlock<float> &) override {
        return fail(Failure::Sequence, "stored lines: a lossy block in a lossless file");
    }
    void ordered(uint64_t) override {}
    uint64_t bytes() const { return bytes_.load(); }

private:
    Parking &parking_;
    const uint64_t limit_;
    FreeList<Coding> scratch_;
    std::atomic<uint64_t> bytes_{0};
    std::atomic<bool> over_{false};
};

// The client the stored lines' pipeline reads: the lines from the store, the
// cancel callback the compression's own.
struct StoredLinesClient {
    NCSEcwCompressClient client;
    NCSEcwCompressClient *outer;
    LineStore *store;
    Status failure;  // of the store's reading

    StoredLinesClient(NCSEcwCompressClient &outerClient, LineStore &lines) : client(outerClient), outer(&outerClient), store(&lines) {
        client.ReadCallback = &read;
        client.StatusCallback = nullptr;
        client.CancelCallback = &cancel;
        client.ClientData = this;
        client.Internal = nullptr;
    }
    static uint8_t read(NCSEcwCompressClient *c, uint32_t, float **rows) {
        auto *self = static_cast<StoredLinesClient *>(c->ClientData);
        self->failure = self->store->read(rows);
        return self->failure.ok() ? 1 : 0;
    }
    static uint8_t cancel(NCSEcwCompressClient *c) {
        NCSEcwCompressClient *o = static_cast<StoredLinesClient *>(c->ClientData)->outer;
        return o->CancelCallback ? o->CancelCallback(o) : 0;
    }
};

}  // namespace

class Compressor final : private BlockSink, private LineTap {
public:
    static Status open(NCSEcwCompressClient &client, std::unique_ptr<Compressor> &out);
    Status run();
    Status close();
    CompressorSummary summary() const;

private:
    enum class Phase { Open, Written, Failed, Closed };

    explicit Compressor(NCSEcwCompressClient &client) : client_(client) {}
    Status passes();
    // Pass 2 of a lossless file: the blocks parked in `parking` copied into
    // the output in index order.
    Status writeCoded(Parking &parking, const Header &h, uint64_t blockCount);
    Status writeLossy(TaskQueue &queue);
    // The lossless file of the stored lines (which are then removed): its
    // header, geometry and blocks parked in `ll`, and its size in *bytes;
    // given up (*bytes 0, nothing parked) where that passes `limit`.
    struct Stored {
        Header h;
        Geometry geo;
        Parking parking;
        uint64_t bytes = 0;
    };
    Status codeStored(TaskQueue &queue, uint64_t limit, Stored &ll);
    // That file written into the output, in place of anything there.
    Status writeStored(Stored &ll);
    Status goOn(uint64_t id);
    void restartProgress();
    Status line(uint32_t y, const float *const *rows) override;
    // Pass 1's sink (called from the pipeline's tasks).
    Status lossless(const BandBlock<int32_t> &b) override;
    Status lossy(const BandBlock<float> &b) override;
    void ordered(uint64_t id) override;

    // A lossy pass-1 task's working memory, kept for the next task.
    struct Scratch {
        BlockStats stats;
        ModelCurve curve;
        ParkScratch park;  // the block as parked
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
    FreeList<Coding> coding_;
    // Lossy files only.
    std::unique_ptr<RateController> rc_;
    std::unique_ptr<LineStore> store_;
    double lossyLimit_ = 0;  // the bytes the lossy file may take in all
    uint64_t storedPeak_ = 0;
    bool lossyCoded_ = false, storedCoded_ = false;  // pass 2 done; the stored lines' file coded
    bool storedWritten_ = false;  // the lossless file from the stored lines was written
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
    if (c->rc_) {
        c->store_ = std::make_unique<LineStore>(h.width, h.bands, h.format == NCS_FORMAT_RGB);
        ECW_TRY(c->store_->create(c->out_.name()));
        c->lossyLimit_ = double(h.width) * h.height * h.bands / double(client.TargetCompression);
    }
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
    ECW_TRY(runPipeline(client_, hdr_, geo_, *this, queue, store_ ? this : nullptr));
    ECW_TRY(parking_.finishParking());
    // The lossy file alone unless the stored lines may make a smaller
    // lossless one.
    bool candidate = false;
    Stored ll;
    double planned = 0;
    if (store_ && store_->storing()) {
        ECW_TRY(store_->finish());
        storedPeak_ = std::max(storedPeak_, store_->fileBytes());
        planned = rc_->predictedBytes() + double(hdr_.dataOffset);
        const double estimate = double(store_->codedBytes()) + double(hdr_.dataOffset);
        if (estimate >= kEstimateAtMost * planned) {
            store_->drop();
        } else {
            candidate = true;
            if (estimate * kLosslessLikely < planned) {
                ECW_TRY(codeStored(queue, uint64_t(planned * (1 + kPlanError)), ll));
                candidate = ll.bytes > 0;
            }
        }
    }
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
    if (ll.bytes > 0 && double(ll.bytes) <= (1 - kPlanError) * planned) {
        parking_.remove();  // the lossy blocks are not needed
        return writeStored(ll);
    }
    ECW_TRY(rc_ ? writeLossy(queue) : writeCoded(parking_, hdr_, geo_.blockCount));
    ECW_TRY(out_.finish(hdr_));
    lossyCoded_ = rc_ != nullptr;
    if (candidate) {
        parking_.remove();
        if (ll.bytes == 0) ECW_TRY(codeStored(queue, hdr_.fileSize, ll));
        if (ll.bytes > 0 && ll.bytes < hdr_.fileSize) {
            restartProgress();
            ECW_TRY(writeStored(ll));
        }
    }
    return {};
}

Status Compressor::line(uint32_t, const float *const *rows) {
    if (!store_->storing()) return {};
    ECW_TRY(store_->add(rows));
    if (double(store_->codedBytes()) > kEstimateAtMost * lossyLimit_) {
        storedPeak_ = std::max(storedPeak_, store_->fileBytes());
        store_->drop();
    }
    return {};
}

void Compressor::restartProgress() {
    secondPassDone.fetch_sub(shownDone_, std::memory_order_relaxed);
    shownDone_ = 0;
}

Status Compressor::codeStored(TaskQueue &queue, uint64_t limit, Stored &ll) {
    const FileSettings settings{hdr_.width, hdr_.height, hdr_.bands, hdr_.format, 1.0f};
    ECW_TRY(makeHeader(settings, ll.h, ll.geo));
    ll.h.targetRatio = hdr_.targetRatio;  // a lossless file written for this ratio
    if (ll.geo.blockCount != geo_.blockCount)  // the same levels, so the same blocks
        return fail(Failure::Sequence, "stored lines: %llu blocks lossless, %llu lossy",
                    (unsigned long long)ll.geo.blockCount, (unsigned long long)geo_.blockCount);
    ECW_TRY(ll.parking.create(out_.name(), ll.geo.blockCount));
    const uint64_t overhead = ll.h.dataOffset;
    StoredLinesSink sink(ll.parking, limit > overhead ? limit - overhead : 0);
    StoredLinesClient lines(client_, *store_);
    const Status read = runPipeline(lines.client, ll.h, ll.geo, sink, queue);
    store_->remove();
    if (sink.over()) {
        ll.parking.remove();
        ll.bytes = 0;
        return {};
    }
    if (!read.ok()) return lines.failure.ok() ? read : lines.failure;
    ECW_TRY(ll.parking.finishParking());
    ll.bytes = overhead + sink.bytes();
    storedCoded_ = true;
    return {};
}

Status Compressor::writeStored(Stored &ll) {
    ECW_TRY(out_.restart());
    ECW_TRY(writeCoded(ll.parking, ll.h, ll.geo.blockCount));
    ECW_TRY(out_.finish(ll.h));
    ll.parking.remove();
    storedWritten_ = true;
    return {};
}

// Pass 1, lossless: the block coded now, its bytes parked until pass 2.
Status Compressor::lossless(const BandBlock<int32_t> &b) { return parkLossless(parking_, coding_, b); }

// Pass 1, lossy: the block modelled, curve and coefficients parked; the
// curve waits for ordered() to join the rate controller's pending blocks.
Status Compressor::lossy(const BandBlock<float> &b) {
    std::unique_ptr<Scratch> s = scratch_.take();
    const float step = hdr_.step(b.comp, b.level, b.sb);
    s->stats.gather(b.c, b.rows, b.cols, b.stride, 1.0f / step);
    modelCurve(s->stats, hdr_.targetRatio, s->curve);
    ECW_TRY(parking_.parkLossy(b.id, {b.rows, b.cols, b.comp, b.level, b.sb}, s->curve, b.c, b.stride, step,
                               s->park));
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

Status Compressor::writeCoded(Parking &parking, const Header &h, uint64_t blockCount) {
    uint32_t crc = 0;
    for (uint64_t id = 0; id < blockCount; ++id) {
        ECW_TRY(goOn(id));
        ECW_TRY(parking.fetchCoded(id, coded_, crc));
        ECW_TRY(out_.addBlock(h, coded_.data(), uint32_t(coded_.size()), crc, 0));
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
        std::unique_ptr<std::vector<int32_t>> q = quant_.take();
        const BlockPlace &p = a.pb.place();
        const float step = quantiserStep(a.baseStep, qi);
        quantiseBlock(a.pb.values(), p.rows, p.cols, step, kRdoSlopeShare * curveSlope(a.pb.curve(), qi), *q);
        encodeBlock(BlockCoding::Context, p.sb, p.level, q->data(), p.rows, p.cols, p.cols, out.bytes);
        quant_.give(std::move(q));
        out.crc = crc32(0, out.bytes.data(), out.bytes.size());
        return {};
    }

private:
    const Header &h_;
    Parking &parking_;
    RateController &rc_;
    // The quantised coefficients of the codings running (one each).
    FreeList<std::vector<int32_t>> quant_;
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
    if (store_) store_->remove();
    const Phase was = phase_;
    phase_ = Phase::Closed;
    switch (was) {
    case Phase::Written: return {};
    case Phase::Failed:
        out_.remove();  // also a lossy file finished before the lossless one failed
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
    s.storedBytes = storedPeak_;
    s.lossyCoded = lossyCoded_;
    s.losslessCoded = storedCoded_;
    s.losslessInstead = storedWritten_;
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
