// Views (dec/decoder.h): a file opened with its header checked (DecFile), and
// per setView the request checked, the level to decode chosen, the view's
// working memory bounded, the row producer and the resampler made; each
// line is then the resampler's.
#include "dec/decoder.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "format/common.h"
#include "dec/file.h"
#include "dec/producer.h"
#include "dec/resampler.h"
#include "dsp/dwt.h"
#include "format/header.h"
#include "threads/row_batches.h"
#include "dsp/resample.h"
#include "format/status.h"
#include "threads/workers.h"

namespace ecw {

class View {
public:
    DecFile file;
    const Header &hdr = file.header();
    const Geometry &geo = file.geometry();
    NCSFileViewFileInfo info{};
    EcwGeoInfo geoInfo{};  // Wkt points into the file's trailer record

    bool viewSet = false;
    Status broken;  // a read failed: every later read fails with its reason
    uint32_t outH = 0, nextLine = 0;
    // The view's worker threads, when it has more than one thread: one
    // queue for the batches' synthesis tasks and, after them, the blocks
    // decoded ahead. Declared before the producer, which cancels or waits
    // for its tasks as it goes, so that it outlives them.
    std::unique_ptr<TaskQueue> workers;
    std::unique_ptr<RowProducer> producer;
    Resampler resampler;
};

Status openView(const char *name, View *&out) {
    out = nullptr;
    if (!name) return fail(Failure::Argument, "open: no file name");
    const size_t len = strnlen(name, NCS_MAX_PATH);
    if (len == 0) return fail(Failure::Argument, "open: an empty file name");
    if (len >= NCS_MAX_PATH)
        return fail(Failure::Argument, "open: a file name of %u bytes or more (at most %u)", unsigned(NCS_MAX_PATH),
                    unsigned(NCS_MAX_PATH - 1));
    auto v = std::make_unique<View>();
    ECW_TRY(v->file.open(std::string(name, len)));
    const uint64_t size = v->file.size();
    NCSFileViewFileInfo &i = v->info;
    i.Width = v->hdr.width;
    i.Height = v->hdr.height;
    i.Bands = v->hdr.bands;
    i.Levels = v->hdr.levels;
    i.CompressionRatio = float(double(i.Width) * i.Height * i.Bands / double(size));
    i.TargetCompression = v->hdr.targetRatio;
    i.CompressFormat = v->hdr.format;
    i.Reversible = v->hdr.wavelet == Wavelet::LeGall53 ? 1u : 0u;
    i.FormatVersion = v->hdr.version;
    if (v->file.trailer().hasGeo) {
        const GeoRecord &g = v->file.trailer().geo;
        for (int k = 0; k < 6; ++k) v->geoInfo.Transform[k] = g.transform[k];
        v->geoInfo.Epsg = g.epsg;
        v->geoInfo.Units = g.units;
        v->geoInfo.Wkt = g.wkt.c_str();
    }
    i.FileSize = size;
    out = v.release();
    return {};
}

const NCSFileViewFileInfo *viewInfo(const View &v) { return &v.info; }

const EcwGeoInfo *viewGeo(const View &v) { return v.file.trailer().hasGeo ? &v.geoInfo : nullptr; }

namespace {
// Largest working memory of one view (decoder rows, subband stripes and
// resampling rows), checked before any of it is allocated. A file of a few
// kilobytes can describe an image 2^24 samples wide with no decomposition
// level, whose every view would need gigabytes: the claim alone must not
// decide what the process allocates. A 32-bit host has 2 GiB of address space
// for everything, so a view past this could not be served there anyway.
constexpr uint64_t kMaxViewBytes = uint64_t(1) << 30;

// Most memory the worker threads may add to a view (the further stripe
// slots and the row batches): the larger of kMinThreadBytes and two fifths
// of what the view needs on one thread, and never past kMaxThreadBytes. A
// 32-bit host shares its 2 GiB with everything else: the threads must not
// turn a view that fits into one that does not. A view whose preferred shape
// would need more takes a smaller one (fewer slots, shorter batches), never
// fewer threads. The public header states this bound; a test holds it.
constexpr uint64_t kMinThreadBytes = uint64_t(40) << 20;
constexpr uint64_t kMaxThreadBytes = uint64_t(256) << 20;
uint64_t threadBytesBound(uint64_t oneThread) {
    return std::min(kMaxThreadBytes, std::max(kMinThreadBytes, oneThread / 5 * 2));
}

// How a threaded view holds its work, in order of preference: stripe slots
// per band (the one read and those decoded ahead) of the finest level read,
// of the one above it and of the others, and the row batches (rows, batches
// in memory: the one read, the one finished, the one made). Where memory is
// short, the coarser levels keep their stripe ahead longest: they feed the
// chain of each component's low half, whose waits hold up its rows (see
// docs/codec-design.md). The last always fits: it holds 8 rows of the width
// per component.
struct ThreadShape {
    uint32_t finest, second, slots;
    RowBatches::Shape batches;
};
constexpr ThreadShape kThreadShapes[] = {
    {3, 3, 3, {64, 3}}, {3, 3, 3, {32, 3}}, {2, 2, 2, {32, 3}}, {2, 2, 2, {16, 3}}, {1, 2, 2, {16, 3}},
    {1, 1, 2, {16, 3}}, {1, 1, 1, {32, 3}}, {1, 1, 1, {16, 3}}, {1, 1, 1, {8, 3}},  {1, 1, 1, {4, 2}},
};

// What setView and the decoders it makes will hold, in bytes, besides the
// row batches: per decoded component, the row buffers and the vertical
// lifting ring of every level above the output's resolution and the block
// stripes of every subband read (`ahead` says how many); per plane, a source row and the
// resampling rows; the resampling weights.
uint64_t viewBytes(const Geometry &g, uint32_t res, uint64_t components, uint64_t planes, uint64_t srcW,
                   uint64_t outW, uint64_t ringRows, const ReadAhead &ahead) {
    auto stripe = [&](const BandGeom &b, uint32_t level) {
        return ahead.slotsAt(level, res) * uint64_t(b.width) * std::min(kBlockHeight, b.height);
    };
    uint64_t perComponent = stripe(g.band[g.levels][LL], g.levels);
    for (uint32_t k = res + 1; k <= g.levels; ++k) {
        perComponent += uint64_t(g.llW[k - 1]) * (3 + VerticalLift<Cdf97, false>::kRing + 1);
        for (int sb = HL; sb <= HH; ++sb) perComponent += stripe(g.band[k][sb], k);
    }
    const uint64_t perPlane = srcW * (ringRows + 2) + outW * 2;
    // Horizontal weights (areaWeights, padded to a multiple of 4 taps): the
    // area's own samples plus about six for the response's reach.
    const uint64_t weights = srcW + outW * 14;
    return 4 * (perComponent * components + perPlane * planes + weights);
}
}  // namespace

namespace {
// The request's rule it breaks, if any: bands the file has, a region inside
// the image, an output no larger than the region.
Status checkRequest(const Header &h, uint32_t bandCount, const uint32_t *bandList, uint32_t tlx, uint32_t tly,
                    uint32_t brx, uint32_t bry, uint32_t outWidth, uint32_t outHeight) {
    if (bandCount == 0) return fail(Failure::Argument, "no bands");
    if (bandCount > kMaxBands * 16)
        return fail(Failure::Argument, "%u bands (at most %u)", bandCount, kMaxBands * 16);
    if (!bandList) return fail(Failure::Argument, "no band list");
    for (uint32_t i = 0; i < bandCount; ++i)
        if (bandList[i] >= h.bands)
            return fail(Failure::Argument, "band %u (the file has %u)", bandList[i], unsigned(h.bands));
    if (tlx > brx) return fail(Failure::Argument, "region columns %u to %u (inverted)", tlx, brx);
    if (tly > bry) return fail(Failure::Argument, "region rows %u to %u (inverted)", tly, bry);
    if (brx >= h.width)
        return fail(Failure::Argument, "region's right column %u past the image's width %u", brx, h.width);
    if (bry >= h.height)
        return fail(Failure::Argument, "region's bottom row %u past the image's height %u", bry, h.height);
    const uint32_t rw = brx - tlx + 1, rh = bry - tly + 1;
    if (outWidth == 0 || outHeight == 0) return fail(Failure::Argument, "output size %u x %u", outWidth, outHeight);
    if (outWidth > rw) return fail(Failure::Argument, "output width %u wider than the region's %u", outWidth, rw);
    if (outHeight > rh) return fail(Failure::Argument, "output height %u taller than the region's %u", outHeight, rh);
    return {};
}

// The planes of a view (the distinct bands feeding R, G, B) into
// q.planeBand, and the plane of each of R, G, B into q.rgbPlane: one band
// shows as grey, two as R and G + B.
void choosePlanes(uint32_t bandCount, const uint32_t *bandList, ResampleRequest &q) {
    uint32_t src[3];
    if (bandCount == 1) src[0] = src[1] = src[2] = bandList[0];
    else if (bandCount == 2) src[0] = bandList[0], src[1] = src[2] = bandList[1];
    else src[0] = bandList[0], src[1] = bandList[1], src[2] = bandList[2];
    q.planeBand.clear();
    for (int c = 0; c < 3; ++c) {
        auto it = std::find(q.planeBand.begin(), q.planeBand.end(), src[c]);
        if (it == q.planeBand.end()) {
            q.rgbPlane[c] = uint32_t(q.planeBand.size());
            q.planeBand.push_back(src[c]);
        } else {
            q.rgbPlane[c] = uint32_t(it - q.planeBand.begin());
        }
    }
}

// Worker threads when there are any to have: one queue, the batches' tasks
// first, the blocks decoded ahead whenever a worker has no batch task to
// run; in the first shape whose memory beyond `oneThread` fits.
ProducerThreads startThreads(View &v, uint64_t oneThread, const std::function<uint64_t(const ThreadShape &)> &bytes,
                             bool split) {
    ProducerThreads threads;
    const uint32_t threadsToUse = threadCount();
    if (threadsToUse <= 1) return threads;
    const ThreadShape *shape = &kThreadShapes[std::size(kThreadShapes) - 1];
    for (const ThreadShape &t : kThreadShapes)
        if (bytes(t) <= oneThread + threadBytesBound(oneThread)) {
            shape = &t;
            break;
        }
    v.workers = std::make_unique<TaskQueue>(threadsToUse - 1);
    threads.queue = v.workers.get();
    threads.finestSlots = shape->finest;
    threads.secondSlots = shape->second;
    threads.stripeSlots = shape->slots;
    threads.batches = shape->batches;
    threads.split = split;
    return threads;
}
}  // namespace

Status setView(View &v, uint32_t bandCount, const uint32_t *bandList, uint32_t tlx, uint32_t tly, uint32_t brx,
               uint32_t bry, uint32_t outWidth, uint32_t outHeight) {
    v.viewSet = false;
    v.broken = Status();
    v.producer.reset();  // its tasks cancelled or waited for
    v.workers.reset();
    const Header &h = v.hdr;
    ECW_TRY(checkRequest(h, bandCount, bandList, tlx, tly, brx, bry, outWidth, outHeight));

    ResampleRequest q;
    q.tlx = tlx;
    q.tly = tly;
    q.rw = brx - tlx + 1;
    q.rh = bry - tly + 1;
    q.outW = outWidth;
    q.outH = outHeight;
    // The coarsest level with at least 1.8 samples per output pixel both ways
    // (viewLevel says why and what it costs): a 1/8 view decodes LL(2), and so
    // does one a few pixels larger.
    q.res = viewLevel(h.levels, q.rw, q.rh, outWidth, outHeight);
    q.srcW = v.geo.llW[q.res];
    q.srcH = v.geo.llH[q.res];
    q.lossless = h.wavelet == Wavelet::LeGall53;
    q.rgbFile = h.format == NCS_FORMAT_RGB;
    choosePlanes(bandCount, bandList, q);
    v.resampler.plan(q);
    // RGB files decode all three components whichever planes are shown
    // (dec/producer.h).
    const uint64_t components = q.rgbFile ? 3 : q.planeBand.size();
    const uint64_t planes = q.planeBand.size(), ring = v.resampler.ringRows();
    // A full-resolution view shown as it is asks little of the caller per
    // row (an RGB file's rows are even converted on the workers): each
    // component's synthesis would set the pace, so it splits. A reduced
    // view's resampling on the caller sets it instead, and the split's
    // finishing tasks would only delay its rows.
    const bool asItIs = q.res == 0 && outWidth == q.rw && outHeight == q.rh;
    const size_t lineBytes = q.rgbFile ? size_t(outWidth) * 3 : 0;
    const auto bytes = [&](const ReadAhead &ahead, RowBatches::Shape shape, bool split) {
        return viewBytes(v.geo, q.res, components, planes, q.srcW, outWidth, ring, ahead) +
               RowBatches::bytes(batchComponents(v.file, q.res, size_t(components), split), lineBytes, shape);
    };
    const uint64_t need = bytes({}, {}, false);
    if (need > kMaxViewBytes)
        return fail(Failure::Limit, "the view needs %s bytes of working memory (at most %s)", thousands(need).c_str(),
                    thousands(kMaxViewBytes).c_str());
    const auto threaded = [&](const ThreadShape &t) {
        return bytes({nullptr, t.finest, t.second, t.slots, 0}, t.batches, asItIs);
    };
    v.resampler.findSource();
    v.producer = makeProducer(v.file, q.res, q.planeBand, startThreads(v, need, threaded, asItIs),
                              v.resampler.firstRow(), v.resampler.columnFrom(), v.resampler.columnTo());
    v.resampler.prepare(*v.producer);
    v.outH = outHeight;
    v.nextLine = 0;
    v.viewSet = true;
    return {};
}

Status readLineBGR(View &v, uint8_t *bgr) {
    if (!v.viewSet) return fail(Failure::Sequence, "no view set");
    if (!v.broken.ok()) return Status(v.broken.failure(), "an earlier line failed: " + v.broken.text());
    if (v.nextLine >= v.outH) return fail(Failure::Sequence, "line %u of a view of %u lines", v.nextLine, v.outH);
    Status s = v.resampler.line(v.nextLine, bgr);
    if (!s.ok()) {
        v.broken = s;
        return s;
    }
    ++v.nextLine;
    return {};
}

void closeView(View *v) { delete v; }

}  // namespace ecw
