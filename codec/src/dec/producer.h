// Source rows of a view: every plane the view shows, one row at a time at
// the decoded resolution, after the inverse colour transform, in sample
// units (0 .. 255 before clamping).
//
// One producer serves every file: RGB files decode their three components
// and undo the colour transform (YCbCr for lossy files, the reversible one
// for lossless), grey and multi-band files decode each shown band on its
// own.
//
// The components' rows are made in batches (threads/row_batches.h): with
// worker threads (ProducerThreads) on the workers while the caller reads the
// batch before, their blocks decoded ahead on the same workers
// (threads/stripe_ring.h); without, a batch of one row made when it is asked
// for. The rows are the same.
//
// Threading: one thread at a time, with its DecFile; the queue it is given
// is destroyed before it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dec/band.h"
#include "dec/file.h"
#include "format/status.h"
#include "threads/row_batches.h"
#include "threads/workers.h"

namespace ecw {

class RowProducer {
public:
    virtual ~RowProducer() = default;
    // The next source row of every plane: planes[p] (all of one width, that
    // of the decoded resolution) gets file band planeBand[p].
    virtual Status next(std::vector<std::vector<float>> &planes) = 0;
    // The next source row's columns from .. from + n straight to 8-bit B,
    // G, R, with R, G, B from bands 0, 1, 2; only RGB files have this path
    // (Failure::Sequence otherwise).
    virtual Status nextBGR(uint8_t *bgr, uint32_t from, uint32_t n) = 0;
    // Every row will be taken through nextBGR(bgr, from, n) with these
    // columns: a producer with worker threads then converts the rows on
    // them. Before the first row; throws std::bad_alloc.
    virtual void linesBGR(uint32_t from, uint32_t n) = 0;
};

// Worker threads for a producer; the default is none (every row made when it
// is asked for, on the calling thread).
struct ProducerThreads {
    TaskQueue *queue = nullptr;  // the components' rows in batches, and blocks decoded ahead
    // Stripe slots per band, with a queue (ReadAhead): of the finest level
    // read, of the one above it, of the others.
    uint32_t finestSlots = 1, secondSlots = 1, stripeSlots = 1;
    RowBatches::Shape batches;   // one batch of one row without a queue
    // The finest level's synthesis split (ComponentDecoder::liftLow,
    // liftHigh) and finished on the workers: for views whose caller has
    // little to do per row, where each component's synthesis would set the
    // pace.
    bool split = false;
};

// The batches' components of `file` at resolution LL(res) for `components`
// decoded components, as a producer with `threads` makes them (for the
// view's memory bound).
std::vector<RowBatches::Component> batchComponents(const DecFile &file, uint32_t res, size_t components,
                                                   bool split);

// The producer of `file`'s rows at resolution LL(res) for planes showing
// file bands planeBand (each band at most once; the file outlives it), from
// row `first` of LL(res) to the last: nothing above it is decoded. Only
// columns colFrom .. colTo - 1 of the rows are exact (colTo of 0: up to the
// width), the others finite values of no meaning: the blocks beside them are
// not decoded.
// Throws std::bad_alloc.
std::unique_ptr<RowProducer> makeProducer(DecFile &file, uint32_t res, const std::vector<uint32_t> &planeBand,
                                          const ProducerThreads &threads = {}, uint32_t first = 0,
                                          uint32_t colFrom = 0, uint32_t colTo = 0);

}  // namespace ecw
