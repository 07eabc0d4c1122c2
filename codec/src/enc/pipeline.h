// The encoder's first stage: the client's lines in, through sample
// conversion, colour transform and the forward wavelet transform of every
// band, to blocks of subband coefficients out, each handed to a sink as soon
// as its stripe is complete. Memory is a few stripes per band, whatever the
// height.
//
// The pipeline calls the client's callbacks in this order for each line y:
// cancel (stops when it answers nonzero), read (stops when it answers 0),
// status (y + 1 lines done), always on the thread that called runPipeline.
//
// The work is spread over the queue's workers the same way whatever their
// number (none: everything on the calling thread): the calling thread reads
// the lines in batches, each component's lines of a batch are converted and
// transformed in that component's lane, and every block is handed to the
// sink in a task of its own. The blocks and what the sink makes of them are
// the same for every queue, and so is the order of the sink's ordered()
// calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/common.h"
#include "ecw_codec.h"
#include "format/header.h"
#include "format/status.h"
#include "threads/workers.h"

namespace ecw {

// One block of a subband: rows x cols coefficients `stride` apart, and where
// it goes in the index.
template <class T>
struct BandBlock {
    const T *c;
    uint32_t rows, cols;
    size_t stride;
    uint32_t comp, level;
    int sb;       // Subband
    uint64_t id;  // index position
};

// Takes the blocks as the pipeline completes them (in no particular order).
// A failure stops the pipeline and is its result.
//
// lossless() and lossy() may be called from several threads at once (a
// block's coefficients stay valid until its call returns). ordered(id) is
// called on the pipeline's calling thread once for every block whose call
// succeeded, after that call has returned, in the order one thread would
// have handed the blocks out: for whatever the sink must do in an order that
// does not depend on the thread count.
class BlockSink {
public:
    virtual Status lossless(const BandBlock<int32_t> &b) = 0;  // LeGall 5/3 files
    virtual Status lossy(const BandBlock<float> &b) = 0;       // CDF 9/7 files
    virtual void ordered(uint64_t id) = 0;
protected:
    ~BlockSink() = default;
};

// Sees every input line as the client gave it, after the read callback and
// before the line's status callback, on the calling thread. A failure stops
// the pipeline and is its result.
class LineTap {
public:
    virtual Status line(uint32_t y, const float *const *rows) = 0;
protected:
    ~LineTap() = default;
};

// Reads every line of `client` and hands every block of the file `h`
// describes to `sink` (lossless or lossy by the header's wavelet), the work
// spread over the queue's workers; every task it queued has finished when it
// returns. `tap`, when given, sees each line.
//
// Memory, besides the sink's: one stripe of kBlockHeight rows per subband
// (4 bytes a coefficient: about 770 bytes per component per pixel of the
// width), and with workers also a ring of at least four batches of lines at
// 8 bytes a sample (at most 4 MiB per component, whatever the width) and the
// stripes whose blocks are still in tasks, at most `stripeBudget` bytes of
// them (a lane that would need more waits for its stripe's blocks). None of
// it grows with the thread count or the height.
constexpr uint32_t kPipelineBatch = 32;
constexpr size_t kStripeBudgetBytes = size_t(10) << 20;
// The process's request to stop every compression (ecwCodecStop): asked
// with the client's cancel callback, before each input line and between the
// blocks of the second pass. One lock-free atomic, so it may be set from a
// signal handler.
void requestStop(bool stop);
bool stopRequested();

// The blocks of every compression's second pass now running: done, and in
// all (ecwCodecSecondPass). Defined with the compressor.
void secondPassProgress(uint64_t &done, uint64_t &total);

// Whether compression `client` is to stop now: the process's request or the
// client's cancel callback (called on the thread that called NCSEcwCompress).
bool stopAsked(NCSEcwCompressClient &client);

Status runPipeline(NCSEcwCompressClient &client, const Header &h, const Geometry &geo, BlockSink &sink,
                   TaskQueue &queue, LineTap *tap = nullptr, size_t stripeBudget = kStripeBudgetBytes);

}  // namespace ecw
