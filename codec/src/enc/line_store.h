// The input lines of a lossy compression kept losslessly beside it, so that
// the lossless file can be written instead when it is the smaller one: the
// read callback gives each line once, and pass 1's lossy coefficients cannot
// rebuild the pixels.
//
// Each line is taken as the encoder takes its samples (rounded, clamped to
// 0..255, NaN as 0), colour transformed reversibly for RGB, predicted from
// its causal neighbours (the median edge predictor) and the residuals range
// coded with adaptive frequencies per component and local activity, into a
// temporary file "<output>.tmpN" of its own. The coded size so far is also
// the estimate of the lossless file's size (docs/codec-design.md has how it
// compares). Once that passes what the lossy file may take, the lines cannot
// matter: drop() stops the storing and deletes the file.
//
// One per compression, on one thread: add() for lines 0, 1, ... while
// storing(), then finish(), then read() for the same lines in order.
// Memory: two lines per band (4 bytes a sample) and a 64 KiB buffer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/file_io.h"
#include "format/status.h"

namespace ecw {

class LineStore {
public:
    // `rct`: the three bands are red, green and blue (reversible colour
    // transform before the prediction).
    LineStore(uint32_t width, uint32_t bands, bool rct);
    ~LineStore();  // removes the file
    LineStore(const LineStore &) = delete;
    LineStore &operator=(const LineStore &) = delete;

    // Creates the file beside `outputName` (the first free ".tmpN").
    Status create(const std::string &outputName);
    bool storing() const { return storing_; }
    // The next line: rows[b][0 .. width-1] for each band b. Only while
    // storing().
    Status add(const float *const *rows);
    // Stops storing and deletes the file.
    void drop();
    // After the last add(): writes out what the coder holds.
    Status finish();
    // The lines again, in order, into rows[b] as whole numbers 0..255 (the
    // samples the encoder took); the first call starts at line 0.
    Status read(float *const *rows);
    // Deletes the file (also done by drop() and the destructor).
    void remove();

    // Coded bytes of the lines added so far (the estimate), and the file's
    // size so far.
    uint64_t codedBytes() const { return written_ + out_.size() + 4; }
    uint64_t fileBytes() const { return written_ + out_.size(); }
    uint32_t linesAdded() const { return added_; }

    // The adaptive model and coder: public for their tests.
    struct Model;

private:
    struct Coder;
    Status flushOut();
    Status fill();
    uint8_t nextByte();

    const uint32_t width_, bands_;
    const bool rct_;
    bool storing_ = true, created_ = false, finished_ = false;
    File file_;
    std::string name_;
    uint32_t added_ = 0, readLines_ = 0;
    uint64_t written_ = 0;       // bytes written to the file
    std::vector<uint8_t> out_;   // bytes not yet written
    std::vector<uint8_t> in_;    // bytes read back, from inPos_
    size_t inPos_ = 0;
    uint64_t readOffset_ = 0;
    std::vector<int32_t> prev_, cur_;  // per band: width + 2 (a copy of each end's sample beyond it)
    std::unique_ptr<Model> model_;
    std::unique_ptr<Coder> coder_;
    bool decoding_ = false;
};

}  // namespace ecw
