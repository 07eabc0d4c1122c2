#include "decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common.h"
#include "samples.h"
#include "status.h"
#include "dwt.h"
#include "dec_file.h"
#include "dec_producer.h"
#include "read_ahead.h"
#include "workers.h"
#include "format.h"
#include "resample.h"

namespace ecw {


class View {
public:
    DecFile file;
    const Header &hdr = file.header();
    const Geometry &geo = file.geometry();
    NCSFileViewFileInfo info{};

    // View state.
    bool viewSet = false;
    Status broken;  // a read failed: every later read fails with its reason
    uint32_t res = 0;     // resolution levels skipped
    uint32_t outW = 0, outH = 0, nextLine = 0;
    uint32_t srcW = 0, srcH = 0;  // image size at the decoded resolution
    // Planes decoded per source row and which of them feed R, G, B.
    std::vector<uint32_t> planeBand;  // file band of each plane
    uint32_t rgbPlane[3] = {0, 0, 0};
    std::unique_ptr<RowProducer> producer;
    // Resampling (areaWeights): output pixel i covers image columns
    // [x0 + i * sx, x0 + (i + 1) * sx), output line l rows
    // [y0 + l * sy, y0 + (l + 1) * sy).
    SampleKernel kernel;
    double x0 = 0, sx = 1, y0 = 0, sy = 1;
    // Horizontal weights, computed once per view: output pixel i is the sum
    // of hWeight[i * hTaps + k] * source[hStart[i] + k] over k < hTaps (zero
    // padded, so every pixel has the same count).
    std::vector<uint32_t> hStart;
    std::vector<float> hWeight;
    uint32_t hTaps = 0;
    bool hIdentity = false;  // output column i is source column hStart[0] + i
    // Added to every resampled sample of each plane: takes out the bias of
    // the reversible transform's low band (see setView).
    std::vector<float> planeBias;
    std::vector<double> scratch;  // areaWeights' working space
    std::vector<std::vector<float>> planeRow;  // one decoded row per plane (srcW)
    // Decoded source rows, a ring of ringRows rows per plane (srcW each; a
    // new row is swapped in, not copied), as many as one output line's
    // weights can span (setView), at most kHRing: consecutive lines share
    // up to about seven source rows (the response reaches about three
    // samples either side of an area). Lines are summed vertically at the
    // source width first, where the loop runs over contiguous samples, and
    // then resampled horizontally once per output line.
    static constexpr uint32_t kHRing = 16;
    uint32_t ringRows = 1;
    std::vector<std::vector<float>> hRing;     // [slot * planes + plane]
    int64_t hRingIndex[kHRing];                // source row in each slot
    std::vector<std::vector<float>> wide;      // vertical sums per plane (srcW)
    std::vector<std::vector<float>> hOut;      // horizontalRow's rows per plane (outW)
    std::vector<int64_t> hOutIndex;            // source row in each hOut
    std::vector<std::vector<float>> acc;       // accumulateRow's output per plane (outW)
    // Vertical weights of the current output row (source rows v0 ..).
    std::vector<float> vWeight;
    uint32_t srcNext = 0;    // next source row the producer gives
    // Every output line is one whole source row (rows y0 .., columns
    // hStart[0] ..) of an RGB file shown as R, G, B from bands 0, 1, 2: the
    // producer converts each row straight to the output (nextBGR), with no
    // planes, ring or resampling between.
    bool direct = false;
    // The view's worker threads, when it has more than one thread: one per
    // component for the synthesis (so that a batch never waits behind block
    // decoding for a worker), the rest for decoding blocks ahead. Declared
    // after the producer, so that they are destroyed (their workers joined)
    // before the decoders their tasks use; setView drops them before it
    // makes a new producer.
    std::unique_ptr<TaskQueue> synthesis, readAhead;

    Status produceRow();  // next source row into planeRow
    // Source row y of a plane resampled horizontally (outW), or null if the
    // ring no longer holds it; valid until the next call for that plane or
    // the ring's next row (an identity resampling hands out the ring's row
    // itself, without a copy).
    const float *horizontalRow(int64_t y, size_t plane);
    Status ensureRow(int64_t y);  // makes the ring hold source row y
    // The ring's row y of a plane, or null.
    const float *sourceRow(int64_t y, size_t plane) const {
        const uint32_t slot = uint32_t(y % ringRows);
        return hRingIndex[slot] == y ? hRing[slot * planeRow.size() + plane].data() : nullptr;
    }
    // Horizontal pass of one plane's row (srcW) into dst (outW).
    void resampleHorizontal(const float *src, size_t plane, float *dst) const {
        if (hIdentity) std::copy(src + hStart[0], src + hStart[0] + outW, dst);
        else resampleRow(src, hStart.data(), hWeight.data(), hTaps, planeBias[plane], dst, outW);
    }
    // Vertical weights of output line `line` into vWeight (rows start ..).
    void verticalWeights(uint32_t line, uint32_t &start) {
        areaWeights(kernel, y0 + line * sy, y0 + (line + 1) * sy, srcH, start, vWeight, scratch);
    }
};

Status View::produceRow() {
    if (srcNext >= srcH) return fail(Failure::Sequence, "a source row past the %u decoded", srcH);
    ECW_TRY(producer->next(planeRow));
    ++srcNext;
    return {};
}

Status View::ensureRow(int64_t y) {
    if (sourceRow(y, 0)) return {};
    // Rows are produced once, in order.
    if (y < int64_t(srcNext)) return fail(Failure::Sequence, "source row %lld is no longer held", (long long)y);
    const size_t np = planeRow.size();
    while (int64_t(srcNext) <= y) {
        const int64_t row = srcNext;
        ECW_TRY(produceRow());
        const uint32_t slot = uint32_t(row % ringRows);
        for (size_t p = 0; p < np; ++p) std::swap(planeRow[p], hRing[slot * np + p]);
        hRingIndex[slot] = row;
    }
    return {};
}

const float *View::horizontalRow(int64_t y, size_t plane) {
    if (hOutIndex[plane] == y) return hOut[plane].data();
    const float *src = sourceRow(y, plane);
    if (!src) return nullptr;
    if (hIdentity) return src + hStart[0];
    resampleHorizontal(src, plane, hOut[plane].data());
    hOutIndex[plane] = y;
    return hOut[plane].data();
}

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
    i.FormatVersion = kFormatVersion;
    i.FileSize = size;
    out = v.release();
    return {};
}

const NCSFileViewFileInfo *viewInfo(const View &v) { return &v.info; }

namespace {
// Largest working memory of one view (decoder rows, subband stripes and
// resampling rows), checked before any of it is allocated. A file of a few
// kilobytes can describe an image 2^24 samples wide with no decomposition
// level, whose every view would need gigabytes: the claim alone must not
// decide what the process allocates. A 32-bit host has 2 GiB of address space
// for everything, so a view past this could not be served there anyway; a
// full-resolution view of a 65536-sample-wide RGB file needs about 200 MiB.
constexpr uint64_t kMaxViewBytes = uint64_t(1) << 30;

// Most memory the worker threads' read-ahead may add to a view (the further
// stripe slots and the row batches); a view that would need more decodes on
// its calling thread alone. A 32-bit host shares its 2 GiB with everything
// else: the threads must not turn a view that fits into one that does not.
// A 16,384-pixel-wide RGB view adds about 40 MiB.
constexpr uint64_t kMaxReadAheadBytes = uint64_t(256) << 20;

// What setView and the decoders it makes will hold, in bytes: per decoded
// component, the row buffers and the vertical lifting ring of every level
// above the output's resolution and one block stripe of every subband read;
// per plane, a source row and the resampling rows; the resampling weights.
// With `slots` stripe slots per subband; past one, the view decodes on worker
// threads and also holds two batches of kBatchRows rows per component.
uint64_t viewBytes(const Geometry &g, uint32_t res, uint64_t components, uint64_t planes, uint64_t srcW,
                   uint64_t outW, uint64_t ringRows, uint64_t slots) {
    auto stripe = [slots](const BandGeom &b) { return slots * uint64_t(b.width) * std::min(kBlockHeight, b.height); };
    uint64_t perComponent = stripe(g.band[g.levels][LL]);
    for (uint32_t k = res + 1; k <= g.levels; ++k) {
        perComponent += uint64_t(g.llW[k - 1]) * (3 + VerticalLift<Cdf97, false>::kRing + 1);
        for (int sb = HL; sb <= HH; ++sb) perComponent += stripe(g.band[k][sb]);
    }
    perComponent += g.llW[res];  // the component's output row
    if (slots > 1) perComponent += 2 * uint64_t(kBatchRows) * g.llW[res];
    const uint64_t perPlane = srcW * (ringRows + 2) + outW * 2;
    // Horizontal weights (areaWeights, padded to a multiple of 4 taps): the
    // area's own samples plus about six for the response's reach.
    const uint64_t weights = srcW + outW * 14;
    return 4 * (perComponent * components + perPlane * planes + weights);
}
}  // namespace

Status setView(View &v, uint32_t bandCount, const uint32_t *bandList, uint32_t tlx, uint32_t tly, uint32_t brx,
               uint32_t bry, uint32_t outWidth, uint32_t outHeight) {
    v.viewSet = false;
    v.broken = Status();
    v.synthesis.reset();  // joins the workers before their decoders go
    v.readAhead.reset();
    v.producer.reset();
    const Header &h = v.hdr;
    const auto refuse = [](const char *format, auto... args) {
        return fail(Failure::Argument, format, args...);
    };
    if (bandCount == 0) return refuse("no bands");
    if (bandCount > kMaxBands * 16) return refuse("%u bands (at most %u)", bandCount, kMaxBands * 16);
    if (!bandList) return refuse("no band list");
    for (uint32_t i = 0; i < bandCount; ++i)
        if (bandList[i] >= h.bands) return refuse("band %u (the file has %u)", bandList[i], unsigned(h.bands));
    if (tlx > brx) return refuse("region columns %u to %u (inverted)", tlx, brx);
    if (tly > bry) return refuse("region rows %u to %u (inverted)", tly, bry);
    if (brx >= h.width) return refuse("region's right column %u past the image's width %u", brx, h.width);
    if (bry >= h.height) return refuse("region's bottom row %u past the image's height %u", bry, h.height);
    const uint32_t rw = brx - tlx + 1, rh = bry - tly + 1;
    if (outWidth == 0 || outHeight == 0) return refuse("output size %u x %u", outWidth, outHeight);
    if (outWidth > rw) return refuse("output width %u wider than the region's %u", outWidth, rw);
    if (outHeight > rh) return refuse("output height %u taller than the region's %u", outHeight, rh);

    // The coarsest level with at least 1.8 samples per output pixel both ways
    // (viewLevel says why and what it costs): a 1/8 view decodes LL(2), and so
    // does one a few pixels larger.
    const uint32_t r = viewLevel(h.levels, rw, rh, outWidth, outHeight);
    v.res = r;
    v.srcW = v.geo.llW[r];
    v.srcH = v.geo.llH[r];
    v.outW = outWidth;
    v.outH = outHeight;
    v.nextLine = 0;

    // Planes: the distinct bands feeding R, G, B.
    uint32_t src[3];
    if (bandCount == 1) src[0] = src[1] = src[2] = bandList[0];
    else if (bandCount == 2) src[0] = bandList[0], src[1] = src[2] = bandList[1];
    else src[0] = bandList[0], src[1] = bandList[1], src[2] = bandList[2];
    v.planeBand.clear();
    for (int c = 0; c < 3; ++c) {
        auto it = std::find(v.planeBand.begin(), v.planeBand.end(), src[c]);
        if (it == v.planeBand.end()) {
            v.rgbPlane[c] = uint32_t(v.planeBand.size());
            v.planeBand.push_back(src[c]);
        } else {
            v.rgbPlane[c] = uint32_t(it - v.planeBand.begin());
        }
    }
    // RGB files decode all three components whichever planes are shown
    // (dec_producer.h).
    const uint64_t components = h.format == NCS_FORMAT_RGB ? 3 : v.planeBand.size();
    const bool lossless = h.wavelet == Wavelet::LeGall53;
    // Area weights (areaWeights): the response of one sample of level r;
    // output pixel i covers image columns [x0 + i sx, x0 + (i + 1) sx), line
    // l rows [y0 + l sy, y0 + (l + 1) sy). A line's weights span at most the
    // rows its area covers plus the response's reach, which bounds the ring
    // (3 rows for a full-resolution view).
    v.kernel.init(r, lossless);
    v.x0 = tlx;
    v.sx = double(rw) / outWidth;
    v.y0 = tly;
    v.sy = double(rh) / outHeight;
    {
        const double s = double(v.kernel.scale());
        const double span = std::ceil(v.sy / s) + std::ceil(double(v.kernel.hi() - v.kernel.lo()) / s) + 2;
        v.ringRows = uint32_t(std::clamp(span, 1.0, double(View::kHRing)));
    }
    const uint64_t need = viewBytes(v.geo, r, components, v.planeBand.size(), v.srcW, outWidth, v.ringRows, 1);
    if (need > kMaxViewBytes)
        return fail(Failure::Limit, "the view needs %s bytes of working memory (at most %s)", thousands(need).c_str(),
                    thousands(kMaxViewBytes).c_str());

    // Worker threads when there are any to have and their buffers fit: the
    // synthesis of each component on a worker of its own, and blocks decoded
    // ahead on what is left (none with fewer threads than components plus
    // two: the synthesis tasks then decode their own blocks).
    ProducerThreads threads;
    const uint32_t threadsToUse = threadCount();
    if (threadsToUse > 1 &&
        viewBytes(v.geo, r, components, v.planeBand.size(), v.srcW, outWidth, v.ringRows, kReadAheadSlots) - need <=
            kMaxReadAheadBytes) {
        const uint32_t forSynthesis = std::min(uint32_t(components), threadsToUse - 1);
        v.synthesis = std::make_unique<TaskQueue>(forSynthesis);
        threads.synthesis = v.synthesis.get();
        if (threadsToUse - 1 > forSynthesis) {
            v.readAhead = std::make_unique<TaskQueue>(threadsToUse - 1 - forSynthesis);
            threads.readAhead = v.readAhead.get();
            threads.stripeSlots = kReadAheadSlots;
        }
    }
    v.producer = makeProducer(v.file, r, v.planeBand, threads);
    const size_t np = v.planeBand.size();
    // The reversible transform rounds down, so its low bands come out too
    // bright on average: a lifting pass's prediction floor adds 1/4 to the
    // details, of which the update passes 2 x 1/4 x 1/4 = 1/8 on to the low
    // band, and the update's own rounding adds another 1/8; two passes a
    // level make 0.5 r grey levels in every component of a low band r levels
    // down. Through the reversible colour transform (G = Y - floor((Cb + Cr)
    // / 4), R = Cr + G, B = Cb + G) that is 0.75 r in red and blue and
    // 0.25 r in green. Measured on three photographs, 1/4 to 1/32 views of
    // lossless files: red and blue 0.55 .. 2.87 too bright, green 0.24 ..
    // 1.13; after this correction -0.42 .. -0.08 and -0.01 .. 0.13. The full
    // resolution is exact and gets nothing.
    v.planeBias.assign(np, 0.0f);
    if (lossless)
        for (size_t p = 0; p < np; ++p) {
            const float perLevel = h.format != NCS_FORMAT_RGB ? 0.5f : (v.planeBand[p] == 1 ? 0.25f : 0.75f);
            v.planeBias[p] = -perLevel * float(r);
        }
    v.planeRow.assign(np, std::vector<float>(v.srcW, 0.0f));
    v.hRing.assign(size_t(v.ringRows) * np, std::vector<float>(v.srcW, 0.0f));
    for (auto &i : v.hRingIndex) i = -1;
    v.wide.assign(np, std::vector<float>(v.srcW, 0.0f));
    v.hOut.assign(np, std::vector<float>(outWidth, 0.0f));
    v.hOutIndex.assign(np, -1);
    v.acc.assign(np, std::vector<float>(outWidth, 0.0f));
    v.srcNext = 0;

    // The horizontal weights of every output column, padded to one tap
    // count (a multiple of 4 past 2, for resampleRow): each column's weights
    // are computed once into hWeight as they come, then spread out to the
    // padded layout from the last column back (a column never moves to an
    // earlier place, so nothing is overwritten before it is moved).
    std::vector<float> w;
    std::vector<uint32_t> count(outWidth);
    uint32_t start = 0, taps = 1;
    v.hIdentity = true;
    v.hStart.resize(outWidth);
    v.hWeight.clear();
    for (uint32_t i = 0; i < outWidth; ++i) {
        areaWeights(v.kernel, v.x0 + i * v.sx, v.x0 + (i + 1) * v.sx, v.srcW, start, w, v.scratch);
        taps = std::max(taps, uint32_t(w.size()));
        v.hIdentity = v.hIdentity && w.size() == 1 && w[0] == 1.0f && start == tlx + i;
        v.hStart[i] = start;
        count[i] = uint32_t(w.size());
        v.hWeight.insert(v.hWeight.end(), w.begin(), w.end());
    }
    if (taps > 2) taps = (taps + 3) / 4 * 4;
    taps = std::min(taps, v.srcW);
    v.hTaps = taps;
    size_t from = v.hWeight.size();
    v.hWeight.resize(size_t(outWidth) * taps, 0.0f);
    for (uint32_t i = outWidth; i-- > 0;) {
        from -= count[i];
        // Near the right edge the window starts early; the weights keep
        // their columns.
        const uint32_t s = std::min(v.hStart[i], v.srcW - taps);
        const size_t to = size_t(i) * taps + (v.hStart[i] - s);
        std::copy_backward(v.hWeight.begin() + std::ptrdiff_t(from), v.hWeight.begin() + std::ptrdiff_t(from + count[i]),
                           v.hWeight.begin() + std::ptrdiff_t(to + count[i]));
        std::fill(v.hWeight.begin() + std::ptrdiff_t(size_t(i) * taps), v.hWeight.begin() + std::ptrdiff_t(to), 0.0f);
        std::fill(v.hWeight.begin() + std::ptrdiff_t(to + count[i]), v.hWeight.begin() + std::ptrdiff_t(size_t(i + 1) * taps), 0.0f);
        v.hStart[i] = s;
    }
    v.direct = false;
    if (v.hIdentity && h.format == NCS_FORMAT_RGB && v.planeBand == std::vector<uint32_t>{0, 1, 2} &&
        v.rgbPlane[0] == 0 && v.rgbPlane[1] == 1 && v.rgbPlane[2] == 2 && outHeight == rh) {
        // The vertical weights as readLineBGR would take them, line by line.
        v.direct = true;
        for (uint32_t l = 0; l < outHeight && v.direct; ++l) {
            uint32_t first = 0;
            v.verticalWeights(l, first);
            v.direct = first == tly + l && v.vWeight.size() == 1 && v.vWeight[0] == 1.0f;
        }
        for (float b : v.planeBias) v.direct = v.direct && b == 0.0f;
    }
    v.viewSet = true;
    return {};
}

static Status accumulateRow(View &v, uint32_t start);

static Status nextLine(View &v, uint8_t *bgr) {
    if (v.direct) {
        // Rows above the view are decoded and dropped.
        const uint32_t y = uint32_t(v.y0) + v.nextLine;
        while (v.srcNext < y) ECW_TRY(v.produceRow());
        if (v.srcNext >= v.srcH) return fail(Failure::Sequence, "a source row past the %u decoded", v.srcH);
        ECW_TRY(v.producer->nextBGR(bgr, v.hStart[0], v.outW));
        ++v.srcNext;
        return {};
    }
    uint32_t start = 0;
    v.verticalWeights(v.nextLine, start);
    const float *planes[3] = {nullptr, nullptr, nullptr};
    if (v.vWeight.size() == 1 && v.vWeight[0] == 1.0f) {
        // One source row with full weight: use it as it is.
        ECW_TRY(v.ensureRow(start));
        for (int c = 0; c < 3; ++c) {
            planes[c] = v.horizontalRow(start, v.rgbPlane[c]);
            if (!planes[c]) return fail(Failure::Sequence, "source row %u is no longer held", start);
        }
    } else {
        ECW_TRY(accumulateRow(v, start));
        for (int c = 0; c < 3; ++c) planes[c] = v.acc[v.rgbPlane[c]].data();
    }
    toBGR8(planes[0], planes[1], planes[2], bgr, v.outW);
    return {};
}

Status readLineBGR(View &v, uint8_t *bgr) {
    if (!v.viewSet) return fail(Failure::Sequence, "no view set");
    if (!v.broken.ok()) return Status(v.broken.failure(), "an earlier line failed: " + v.broken.text());
    if (v.nextLine >= v.outH) return fail(Failure::Sequence, "line %u of a view of %u lines", v.nextLine, v.outH);
    Status s = nextLine(v, bgr);
    if (!s.ok()) {
        v.broken = s;
        return s;
    }
    ++v.nextLine;
    return {};
}

// Weighted sum of the source rows of the current output line, resampled
// horizontally into acc.
static Status accumulateRow(View &v, uint32_t start) {
    // Rows arrive in order; they are added as soon as they are there, up to
    // four at a time (accumulateRows), so the ring only has to keep the few
    // rows consecutive output lines share.
    const uint32_t taps = uint32_t(v.vWeight.size());
    const uint32_t chunk = std::min(4u, v.ringRows);
    const float *rows[4];
    for (uint32_t k = 0; k < taps;) {
        const uint32_t c = std::min(chunk, taps - k);
        const int64_t j = int64_t(start) + int64_t(k);
        ECW_TRY(v.ensureRow(j + c - 1));
        for (size_t p = 0; p < v.wide.size(); ++p) {
            for (uint32_t i = 0; i < c; ++i)
                if (!(rows[i] = v.sourceRow(j + i, p)))
                    return fail(Failure::Sequence, "source row %lld is no longer held", (long long)(j + i));
            accumulateRows(rows, v.vWeight.data() + k, c, k == 0, v.wide[p].data(), v.srcW);
        }
        k += c;
    }
    for (size_t p = 0; p < v.wide.size(); ++p) v.resampleHorizontal(v.wide[p].data(), p, v.acc[p].data());
    return {};
}

void closeView(View *v) { delete v; }

}  // namespace ecw
