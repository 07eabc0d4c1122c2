// The input lines of a lossy compression kept losslessly beside it, so that
// the lossless file can be written instead when it is the smaller one: the
// read callback gives each line once, and pass 1's lossy coefficients cannot
// rebuild the pixels.
//
// Each line is taken as the encoder takes its samples (rounded, clamped to
// 0..255, NaN as 0), colour transformed reversibly for RGB, predicted from
// its causal neighbours (the median edge predictor) and the residuals
// packed in groups of eight at the bit width the largest of each needs,
// into a temporary file "<output>.tmpN" of its own: a coding cheap enough
// to run beside every lossy compression, within a quarter to a half above
// the lossless file's size on photographs. The coded size so far is also
// the estimate of the lossless file's size (docs/codec-design.md has how it
// compares). Once that passes what the lossy file may take, the lines cannot
// matter: drop() stops the storing and deletes the file.
//
// One per compression, on one thread: add() for lines 0, 1, ... while
// storing(), then finish(), then read() for the same lines in order.
// Memory: two lines per band (2 bytes a sample), a line's residuals (2
// bytes a sample) and a buffer of 64 KiB and a line's coded bytes.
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
    uint64_t codedBytes() const { return written_ + outPos_ + 5; }
    uint64_t fileBytes() const { return written_ + outPos_; }
    uint32_t linesAdded() const { return added_; }

    // The adaptive model and coder: public for their tests.
    struct Model;

private:
    struct Coder;
    Status flushOut();
    size_t lineRoom() const;  // the most bytes one line codes to, and a word
    Status fill();
    uint8_t nextByte();

    const uint32_t width_, bands_;
    const bool rct_;
    bool storing_ = true, created_ = false, finished_ = false;
    File file_;
    std::string name_;
    uint32_t added_ = 0, readLines_ = 0;
    uint64_t written_ = 0;       // bytes written to the file
    std::vector<uint8_t> out_;   // bytes not yet written: outPos_ of them
    size_t outPos_ = 0;
    std::vector<uint16_t> resid_;  // a band's line of residuals
    std::vector<uint8_t> in_;    // bytes read back, from inPos_
    size_t inPos_ = 0;
    uint64_t readOffset_ = 0;
    std::vector<int16_t> prev_, cur_;  // per band: width + 2 (a copy of each end's sample beyond it)
    std::unique_ptr<Model> model_;
    std::unique_ptr<Coder> coder_;
    bool decoding_ = false;
};

// The per-line steps of add(), plain (ref) and as fast as the build allows
// (dsp/simd.h), with identical results: `n` samples to 0..255 as the
// encoder takes them (NaN as 0); the reversible colour transform in place
// (red, green, blue to luma and the two differences); and from a line and
// the one above it (each readable one sample to the left) each sample's
// residual to the median edge predictor (zigzag: 0, -1, 1, -2 as 0, 1, 2, 3);
// for read(), the colour transform's inverse and a band's samples as floats.
namespace linestore {
namespace ref {
void takeSamples(const float *in, int16_t *out, uint32_t n);
void forwardRct(int16_t *r, int16_t *g, int16_t *b, uint32_t n);
void residuals(const int16_t *cur, const int16_t *prev, uint16_t *u, uint32_t n);
void inverseRct(const int16_t *y, const int16_t *cb, const int16_t *cr, float *r, float *g, float *b, uint32_t n);
void toFloats(const int16_t *in, float *out, uint32_t n);
}  // namespace ref
void takeSamples(const float *in, int16_t *out, uint32_t n);
void forwardRct(int16_t *r, int16_t *g, int16_t *b, uint32_t n);
void residuals(const int16_t *cur, const int16_t *prev, uint16_t *u, uint32_t n);
void inverseRct(const int16_t *y, const int16_t *cb, const int16_t *cr, float *r, float *g, float *b, uint32_t n);
void toFloats(const int16_t *in, float *out, uint32_t n);
}  // namespace linestore

}  // namespace ecw
