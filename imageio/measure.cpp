// The two measures every comparison uses: area reduction and PSNR.
#include "imageio.h"

#include "formats.h"

#include <cmath>
#include <limits>
#include <new>

namespace imageio {

// ---- Area reduction ----
//
// Coordinates are scaled so that every overlap is an integer. Plain
// reduction: a source pixel is `outSize` units long and an output pixel
// `inSize` units, so the overlaps of one output pixel add up to `inSize`.
// Centred blocks: a source pixel is 2 units long (block centres fall on
// pixel centres, halfway through a pixel) and an output pixel 2 x block,
// cut at the edges. Sums stay exact: at most 255 x (2 x source width) x
// (2 x source height), below 2^63 within kMaxWidth and kMaxHeight.

AreaReducer::AreaReducer(RowReader &source, std::uint32_t width, std::uint32_t height) noexcept
    : AreaReducer(source, width, height, 0) {}

// Builds the horizontal weights once, since they are the same for every row; vertical weights are
// worked out in nextSums. A block of 0 selects plain reduction, any other value centred blocks. A
// constructor that is noexcept cannot report failure, so the message is kept in invalid_ and
// handed out by nextSums.
AreaReducer::AreaReducer(RowReader &source, std::uint32_t width, std::uint32_t height, std::uint32_t block) noexcept
    : source_(source), width_(width), height_(height), block_(block) {
    const SourceInfo &in = source.info();
    try {
        // In block mode only the centre pixel of the last block has to lie inside the source. With
        // blocks of 8 and a source 17 wide, width 3 passes (2 x 8 = 16 < 17) and width 4 does not
        // (24). A zero width or height wraps around here, but the next test rejects it whatever
        // fits says.
        const bool fits = block == 0 ? width <= in.width && height <= in.height
                                     : std::uint64_t(width - 1) * block < in.width &&
                                           std::uint64_t(height - 1) * block < in.height;
        if (width < 1 || height < 1 || !fits || (in.channels != 1 && in.channels != 3)) {
            invalid_ = "cannot reduce " + std::to_string(in.width) + " x " + std::to_string(in.height) + " to " +
                       std::to_string(width) + " x " + std::to_string(height) +
                       (block ? " in blocks of " + std::to_string(block) : std::string());
            return;
        }
        // Set only once the request is accepted, so nextSums can also take a zero here as a
        // refusal.
        channels_ = in.channels;
        const std::uint64_t unitX = unit(width);
        tapStart_.reserve(std::size_t(width) + 1);
        columnArea_.reserve(width);
        // Lists the source pixels each output pixel touches, with their overlaps. Reducing 3
        // pixels to 2 gives units of 2 and spans 0..3 and 3..6: output 0 takes pixel 0 with weight
        // 2 and pixel 1 with weight 1, output 1 takes pixel 1 with weight 1 and pixel 2 with
        // weight 2.
        for (std::uint32_t o = 0; o < width; ++o) {
            tapStart_.push_back(std::uint32_t(taps_.size()));
            std::uint64_t start = 0, end = 0;
            span(o, in.width, start, end);
            columnArea_.push_back(end - start);
            for (std::uint64_t i = start / unitX; i * unitX < end; ++i) {
                const std::uint64_t lo = std::max(start, i * unitX), hi = std::min(end, (i + 1) * unitX);
                taps_.push_back({std::uint32_t(i), std::uint32_t(hi - lo)});
            }
        }
        // One extra entry closes the list, so the taps of output o run from tapStart_[o] to
        // tapStart_[o + 1] for the last pixel too.
        tapStart_.push_back(std::uint32_t(taps_.size()));
        sourceRow_.resize(source.rowBytes());
        reduced_.resize(std::size_t(width) * channels_);
        sums_.resize(reduced_.size());
    } catch (const std::bad_alloc &) {
        detail::setOutOfMemory(invalid_);
    }
}

// Gives the half-open range, in scaled units, that output pixel o covers along an axis of `size`
// source pixels. It serves both columns and rows.
void AreaReducer::span(std::uint64_t o, std::uint64_t size, std::uint64_t &lo, std::uint64_t &hi) const noexcept {
    if (block_ == 0) {
        lo = o * size;
        hi = lo + size;
        return;
    }
    // With blocks of 8, o = 0 has its centre at 1 and covers 0..9 after the cut at the left edge;
    // o = 1 has its centre at 17 and covers 9..25. Neighbouring blocks meet without gap or
    // overlap. The comparison before subtracting keeps the unsigned value from wrapping below
    // zero.
    const std::uint64_t centre = 2 * o * block_ + 1;
    lo = centre > block_ ? centre - block_ : 0;
    hi = std::min(centre + block_, 2 * size);
}

// Reads one source row and reduces it horizontally into reduced_, replacing the row before. The
// sums stay undivided so that the only division comes after the vertical pass.
bool AreaReducer::reduceNextSourceRow(std::string &error) noexcept {
    if (!source_.readRow(sourceRow_.data(), error))
        return false;
    ++reducedY_;
    const std::uint32_t c = channels_;
    for (std::uint32_t o = 0; o < width_; ++o) {
        std::uint64_t sum[3] = {0, 0, 0};
        for (std::uint32_t t = tapStart_[o]; t < tapStart_[o + 1]; ++t) {
            const std::uint8_t *p = sourceRow_.data() + std::size_t(taps_[t].x) * c;
            for (std::uint32_t k = 0; k < c; ++k)
                sum[k] += std::uint64_t(p[k]) * taps_[t].weight;
        }
        for (std::uint32_t k = 0; k < c; ++k)
            reduced_[std::size_t(o) * c + k] = sum[k];
    }
    return true;
}

// Computes the undivided sums of the next output row into sums_ and its height in units into
// rowArea_, for next and nextRounded to divide. Both advance the same position, so each output row
// can be had once, from one or the other.
bool AreaReducer::nextSums(std::string &error) noexcept {
    if (!invalid_.empty() || channels_ == 0) {
        error = invalid_.empty() ? std::string("cannot reduce") : invalid_;
        return false;
    }
    if (nextOut_ >= height_) {
        error = "read past the last reduced row";
        return false;
    }
    const std::uint64_t unitY = unit(height_);
    std::uint64_t start = 0, end = 0;
    span(nextOut_, source_.info().height, start, end);
    rowArea_ = end - start;
    ++nextOut_;
    std::fill(sums_.begin(), sums_.end(), 0);
    // Going from 3 rows to 2, output row 0 adds source row 0 with weight 2 and row 1 with weight
    // 1; output row 1 adds the row 1 still held, with weight 1, then reads row 2.
    for (std::uint64_t i = start / unitY; i * unitY < end; ++i) {
        const std::uint64_t lo = std::max(start, i * unitY), hi = std::min(end, (i + 1) * unitY);
        // Rows come in order; a row that straddles two output rows is still
        // in reduced_ for the second.
        while (reducedY_ < std::int64_t(i))
            if (!reduceNextSourceRow(error))
                return false;
        const std::uint64_t weight = hi - lo;
        for (std::size_t k = 0; k < sums_.size(); ++k)
            sums_[k] += reduced_[k] * weight;
    }
    return true;
}

bool AreaReducer::next(double *row, std::string &error) noexcept {
    if (!nextSums(error))
        return false;
    for (std::uint32_t o = 0; o < width_; ++o) {
        // Blocks cut at an edge cover less, so the divisor is taken per pixel rather than as one
        // constant.
        const double area = double(columnArea_[o] * rowArea_);
        for (std::uint32_t k = 0; k < channels_; ++k) {
            const std::size_t at = std::size_t(o) * channels_ + k;
            row[at] = double(sums_[at]) / area;
        }
    }
    return true;
}

// Same as next, but rounded to bytes in integer arithmetic.
bool AreaReducer::nextRounded(std::uint8_t *row, std::string &error) noexcept {
    if (!nextSums(error))
        return false;
    for (std::uint32_t o = 0; o < width_; ++o) {
        const std::uint64_t area = columnArea_[o] * rowArea_;
        for (std::uint32_t k = 0; k < channels_; ++k) {
            const std::size_t at = std::size_t(o) * channels_ + k;
            // Adding half the area rounds to nearest, halves upwards: a sum of 5 over an area of 2
            // gives (5 + 1) / 2 = 3. A sum is at most 255 x area, so the result fits a byte.
            row[at] = std::uint8_t((sums_[at] + area / 2) / area);
        }
    }
    return true;
}

// ---- PSNR ----

void PsnrAccumulator::add(const std::uint8_t *reference, std::uint32_t referenceChannels, const std::uint8_t *image,
                          std::uint32_t imageChannels, std::uint32_t width) noexcept {
    std::uint64_t sum = 0;
    if (referenceChannels == imageChannels) {
        const std::size_t n = std::size_t(width) * imageChannels;
        for (std::size_t i = 0; i < n; ++i) {
            const int d = int(reference[i]) - int(image[i]);
            sum += std::uint64_t(d * d);
        }
        // Grey counts as three equal channels, matching the three samples a pixel adds below. A
        // single grey pixel off by 2 adds 12 over 3 samples, a mean of 4, just as it would stored
        // as RGB.
        if (imageChannels == 1)
            sum *= 3;
    } else {
        // One side is grey and the other RGB: the grey sample is compared with each of the three
        // colours.
        for (std::uint32_t x = 0; x < width; ++x)
            for (std::uint32_t k = 0; k < 3; ++k) {
                const int d = int(reference[std::size_t(x) * referenceChannels + (referenceChannels == 1 ? 0 : k)]) -
                              int(image[std::size_t(x) * imageChannels + (imageChannels == 1 ? 0 : k)]);
                sum += std::uint64_t(d * d);
            }
    }
    integerSquares_ += sum;
    samples_ += std::uint64_t(width) * 3;
}

// Takes unrounded reference rows, as AreaReducer::next yields them, so rounding the reference adds
// no error of its own. These squares are kept apart from the exact integer ones until the mean is
// taken.
void PsnrAccumulator::add(const double *reference, std::uint32_t referenceChannels, const std::uint8_t *image,
                          std::uint32_t imageChannels, std::uint32_t width) noexcept {
    double sum = 0;
    for (std::uint32_t x = 0; x < width; ++x)
        for (std::uint32_t k = 0; k < 3; ++k) {
            const double d = reference[std::size_t(x) * referenceChannels + (referenceChannels == 1 ? 0 : k)] -
                             double(image[std::size_t(x) * imageChannels + (imageChannels == 1 ? 0 : k)]);
            sum += d * d;
        }
    squares_ += sum;
    samples_ += std::uint64_t(width) * 3;
}

// Not a number when nothing was added, which decibels passes on.
double PsnrAccumulator::meanSquaredError() const noexcept {
    if (samples_ == 0)
        return std::numeric_limits<double>::quiet_NaN();
    return (double(integerSquares_) + squares_) / double(samples_);
}

double PsnrAccumulator::decibels() const noexcept {
    const double mse = meanSquaredError();
    if (std::isnan(mse))
        return mse;
    // Identical images give infinity, without dividing by zero. Otherwise a mean squared error of
    // 1, for instance, gives about 48.13 dB.
    if (mse == 0)
        return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

RowComparer::RowComparer(RowReader &reference, std::uint32_t width, std::uint32_t height, std::uint32_t block) noexcept
    : reference_(reference), width_(width), height_(height) {
    const SourceInfo &ref = reference.info();
    try {
        // At equal size the stored bytes are compared directly, in integers. A nonzero block goes
        // through the reducer even then.
        if (block == 0 && ref.width == width && ref.height == height) {
            referenceRow_.resize(reference.rowBytes());
            return;
        }
        reducer_ = block ? std::make_unique<AreaReducer>(reference, width, height, block)
                         : std::make_unique<AreaReducer>(reference, width, height);
        reducedRow_.resize(std::size_t(width) * ref.channels);
    } catch (const std::bad_alloc &) {
        detail::setOutOfMemory(invalid_);
    }
}

// Compares the caller's next row with the matching reference row, so rows must be given from the
// top, one call each. With a reducer one call may read several reference rows. A size the reducer
// refused surfaces here, through its next.
bool RowComparer::add(const std::uint8_t *row, std::uint32_t channels, std::string &error) noexcept {
    if (!invalid_.empty()) {
        error = invalid_;
        return false;
    }
    if (channels != 1 && channels != 3) {
        error = "rows must have 1 or 3 channels";
        return false;
    }
    if (rows_ >= height_) {
        error = "more rows than the image's height";
        return false;
    }
    const std::uint32_t refChannels = reference_.info().channels;
    if (!reducer_) {
        if (!reference_.readRow(referenceRow_.data(), error))
            return false;
        accumulator_.add(referenceRow_.data(), refChannels, row, channels, width_);
    } else {
        if (!reducer_->next(reducedRow_.data(), error))
            return false;
        accumulator_.add(reducedRow_.data(), refChannels, row, channels, width_);
    }
    ++rows_;
    return true;
}

// Reads both images side by side and consumes the readers. With fit, the reference is reduced to
// the size of the image, never the other way round; decibels is written only on success.
bool comparePsnr(RowReader &reference, RowReader &image, bool fit, double &decibels, std::string &error) noexcept {
    try {
        const SourceInfo &ref = reference.info(), &img = image.info();
        const bool same = ref.width == img.width && ref.height == img.height;
        if (!same && !fit) {
            error = "images differ in size: " + std::to_string(ref.width) + " x " + std::to_string(ref.height) +
                    " and " + std::to_string(img.width) + " x " + std::to_string(img.height);
            return false;
        }
        RowComparer comparer(reference, img.width, img.height);
        std::vector<std::uint8_t> row(image.rowBytes());
        for (std::uint32_t y = 0; y < img.height; ++y)
            if (!image.readRow(row.data(), error) || !comparer.add(row.data(), img.channels, error))
                return false;
        decibels = comparer.decibels();
        return true;
    } catch (const std::bad_alloc &) {
        detail::setOutOfMemory(error);
        return false;
    }
}

// ---- Whole images ----

bool downscaleArea(const Image &source, std::uint32_t width, std::uint32_t height, Image &out,
                   std::string &error) noexcept {
    try {
        // Cleared first and filled only at the end, so a failure leaves no partial image. For the
        // same reason source and out must be different objects.
        out = Image();
        std::unique_ptr<RowReader> reader = imageReader(source);
        if (!reader) {
            error = "invalid image";
            return false;
        }
        AreaReducer reducer(*reader, width, height);
        Image result;
        result.width = width;
        result.height = height;
        result.channels = source.channels;
        result.pixels.resize(std::size_t(width) * height * source.channels);
        for (std::uint32_t y = 0; y < height; ++y)
            if (!reducer.nextRounded(result.pixels.data() + std::size_t(y) * result.rowBytes(), error))
                return false;
        out = std::move(result);
        return true;
    } catch (const std::bad_alloc &) {
        detail::setOutOfMemory(error);
        return false;
    }
}

namespace {

bool compareImages(const Image &reference, const Image &image, bool fit, double &decibels, std::string &error) {
    std::unique_ptr<RowReader> a = imageReader(reference), b = imageReader(image);
    if (!a || !b) {
        error = "invalid image";
        return false;
    }
    return comparePsnr(*a, *b, fit, decibels, error);
}

} // namespace

// Requires equal sizes, and swapping a and b gives the same result.
bool psnr(const Image &a, const Image &b, double &decibels, std::string &error) noexcept {
    return compareImages(a, b, false, decibels, error);
}

// The order matters here: the first image is the one reduced, so it must be at least as large as
// the second in both directions.
bool psnrFit(const Image &reference, const Image &image, double &decibels, std::string &error) noexcept {
    return compareImages(reference, image, true, decibels, error);
}

} // namespace imageio
