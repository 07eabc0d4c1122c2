// The encoder's first stage: the client's lines in, through sample
// conversion, colour transform and the forward wavelet transform of every
// band, to blocks of subband coefficients out, each handed to a sink as soon
// as its stripe is complete. Memory is a few stripes per band, whatever the
// height.
//
// The pipeline calls the client's callbacks in this order for each line y:
// cancel (stops when it answers nonzero), read (stops when it answers 0),
// status (y + 1 lines done).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.h"
#include "ecw_codec.h"
#include "format.h"
#include "status.h"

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
class BlockSink {
public:
    virtual Status lossless(const BandBlock<int32_t> &b) = 0;  // LeGall 5/3 files
    virtual Status lossy(const BandBlock<float> &b) = 0;       // CDF 9/7 files
protected:
    ~BlockSink() = default;
};

// Reads every line of `client` and hands every block of the file `h`
// describes to `sink` (lossless or lossy by the header's wavelet).
Status runPipeline(NCSEcwCompressClient &client, const Header &h, const Geometry &geo, BlockSink &sink);

}  // namespace ecw
