// Source rows of a view: every plane the view shows, one row at a time at
// the decoded resolution, after the inverse colour transform, in sample
// units (0 .. 255 before clamping).
//
// One producer serves every file: RGB files decode their three components
// and undo the colour transform (YCbCr for lossy files, the reversible one
// for lossless), grey and multi-band files decode each shown band on its
// own.
//
// Threading: one thread at a time, with its DecFile.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dec_file.h"
#include "status.h"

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
};

// The producer of `file`'s rows at resolution LL(res) for planes showing
// file bands planeBand (each band at most once; the file outlives it).
std::unique_ptr<RowProducer> makeProducer(DecFile &file, uint32_t res, const std::vector<uint32_t> &planeBand);

}  // namespace ecw
