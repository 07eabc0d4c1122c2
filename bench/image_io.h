// Streaming image input and output for the benchmark driver.
//
// Every reader hands out one 8-bit RGB line at a time, top line first, so a
// benchmark phase never holds a whole image: what its peak memory shows is
// the codec's own working set plus a few lines.
#ifndef BENCH_IMAGE_IO_H
#define BENCH_IMAGE_IO_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// A top-to-bottom stream of 8-bit RGB lines.
class LineSource {
public:
    virtual ~LineSource() = default;
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // Fills rgb[0 .. width*3) with the next line; false on a read error or
    // past the last line.
    virtual bool next(uint8_t *rgb) = 0;

protected:
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

// Opens `source`: a .ppm (binary P6, maxval 255), .png or .jpg/.jpeg file, or
// "gen:WIDTHxHEIGHT:FILE.ppm", a generated image of any size that tiles the
// photograph in FILE.ppm, mirrored at every edge so that no seams appear,
// reading one line of the photograph at a time. Null with a message in
// `error` on failure.
std::unique_ptr<LineSource> openSource(const std::string &source, std::string &error);

// Reduces a source to outWidth x outHeight with an area (box) filter:
// each output pixel is the mean of the source area it covers, fractional
// coverage at the edges included. With `block` nonzero, output pixel (i, j)
// is instead the mean of the block-sized area centred on source pixel
// (i*block, j*block), cut at the image's edge: the reduced levels of codecs
// that keep every block-th sample and round sizes up (JPEG 2000). Lines are
// streamed: it keeps one source line and one output line.
class AreaReducer {
public:
    AreaReducer(LineSource &src, uint32_t outWidth, uint32_t outHeight, uint32_t block = 0);
    uint32_t width() const { return outWidth_; }
    uint32_t height() const { return outHeight_; }
    // Fills rgb[0 .. outWidth*3) with the next output line, unrounded.
    bool next(double *rgb);

private:
    struct Tap {
        uint32_t x;
        double weight;
    };
    bool reduceNextSourceLine();

    LineSource &src_;
    uint32_t outWidth_, outHeight_;
    std::vector<uint32_t> tapStart_; // per output column, into taps_; one extra at the end
    std::vector<Tap> taps_;
    std::vector<uint8_t> srcLine_;
    double scaleY_;
    bool centred_;
    std::vector<double> reduced_; // the last source line, reduced horizontally
    int64_t reducedY_ = -1;       // which source line reduced_ holds
    uint32_t nextOut_ = 0;
};

// Accumulates the squared error of 8-bit RGB lines against a reference.
// The reference is the source reduced to the test image's size by area
// averaging (identical to the source when the sizes agree).
class Comparer {
public:
    Comparer(LineSource &ref, uint32_t testWidth, uint32_t testHeight, uint32_t block = 0);
    bool add(const uint8_t *rgb);
    // PSNR in dB over all samples of the lines added so far (infinity when
    // they match exactly).
    double psnr() const;

private:
    LineSource &ref_;
    uint32_t width_;
    bool sameSize_;
    std::unique_ptr<AreaReducer> reducer_;
    std::vector<uint8_t> refLine_;
    std::vector<double> refReduced_;
    double sumSq_ = 0;
    uint64_t samples_ = 0;
};

// Writes a binary PPM one line at a time.
class PpmWriter {
public:
    PpmWriter() = default;
    ~PpmWriter();
    PpmWriter(const PpmWriter &) = delete;
    PpmWriter &operator=(const PpmWriter &) = delete;
    bool open(const std::string &path, uint32_t width, uint32_t height);
    bool write(const uint8_t *rgb);
    // Flushes and closes; false when any write failed.
    bool close();

private:
    std::FILE *file_ = nullptr;
    size_t lineBytes_ = 0;
    bool failed_ = false;
};

} // namespace bench

#endif
