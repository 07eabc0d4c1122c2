// The two measures every comparison uses: area reduction and PSNR.
#include "imageio.h"

#include "formats.h"

#include <cmath>
#include <limits>
#include <new>

namespace imageio {

// ---- Area reduction ----
//
// Coordinates are scaled so that a source pixel is `outSize` units long and
// an output pixel `inSize` units: every overlap is then an integer, and the
// overlaps of one output pixel add up to `inSize`. Sums stay exact: at most
// 255 x source width x source height, below 2^61 within kMaxWidth and
// kMaxHeight.

AreaReducer::AreaReducer(RowReader &source, std::uint32_t width, std::uint32_t height) noexcept
    : source_(source), width_(width), height_(height) {
    // Builds the horizontal half of the reduction once, as taps_ (source pixel and weight) with
    // tapStart_ marking where each output pixel's taps begin. No source row is read here. A
    // constructor has no false to return, so a refusal is kept in invalid_ and handed out by
    // nextSums.
    const SourceInfo &in = source.info();
    try {
        // Zero sizes would make the divisions below divide by zero, and more than 3 channels would
        // overrun the sum array in reduceNextSourceRow. Enlarging is refused as well.
        if (width < 1 || height < 1 || width > in.width || height > in.height || (in.channels != 1 && in.channels != 3)) {
            invalid_ = "cannot reduce " + std::to_string(in.width) + " x " + std::to_string(in.height) + " to " +
                       std::to_string(width) + " x " + std::to_string(height);
            return;
        }
        channels_ = in.channels;
        // The weights of one output pixel add up to the source width across and the source height
        // down, so this product is the divisor that turns a weighted sum into a mean.
        area_ = std::uint64_t(in.width) * in.height;
        tapStart_.reserve(std::size_t(width) + 1);
        for (std::uint32_t o = 0; o < width; ++o) {
            tapStart_.push_back(std::uint32_t(taps_.size()));
            // Reducing 5 pixels to 2, output 0 covers units 0 to 5 and takes pixels 0, 1 and 2
            // with weights 2, 2 and 1. Output 1 covers 5 to 10 and takes pixels 2, 3 and 4 with
            // weights 1, 2 and 2. Pixel 2 is shared, and each set adds up to 5.
            const std::uint64_t start = std::uint64_t(o) * in.width, end = start + in.width;
            for (std::uint64_t i = start / width; i * width < end; ++i) {
                const std::uint64_t lo = std::max(start, i * width), hi = std::min(end, (i + 1) * width);
                taps_.push_back({std::uint32_t(i), std::uint32_t(hi - lo)});
            }
        }
        // One closing entry, so that tapStart_[o + 1] also ends the last output pixel's taps.
        tapStart_.push_back(std::uint32_t(taps_.size()));
        sourceRow_.resize(source.rowBytes());
        reduced_.resize(std::size_t(width) * channels_);
        sums_.resize(reduced_.size());
    } catch (const std::bad_alloc &) {
        // The constructor is noexcept, so an exception leaving it would end the program.
        detail::setOutOfMemory(invalid_);
    }
}

// Reads the next source row and shrinks it across only, leaving undivided weighted sums in
// reduced_. nextSums adds the vertical weights.
bool AreaReducer::reduceNextSourceRow(std::string &error) noexcept {
    if (!source_.readRow(sourceRow_.data(), error))
        return false;
    // Advanced only after a successful read, so that it stays the index of the source row held in
    // reduced_.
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

// Adds up one output row in sums_, still multiplied by area_; next and nextRounded differ only in
// how they divide. Source rows are pulled as needed and cannot be revisited, so output rows come
// strictly from top to bottom.
bool AreaReducer::nextSums(std::string &error) noexcept {
    if (!invalid_.empty() || channels_ == 0) {
        error = invalid_.empty() ? std::string("cannot reduce") : invalid_;
        return false;
    }
    if (nextOut_ >= height_) {
        error = "read past the last reduced row";
        return false;
    }
    const std::uint64_t inHeight = source_.info().height;
    // The same overlap arithmetic as across, now for rows. Reducing 3 rows to 2, output row 0
    // takes source rows 0 and 1 with weights 2 and 1, and output row 1 takes rows 1 and 2 with
    // weights 1 and 2.
    const std::uint64_t start = std::uint64_t(nextOut_) * inHeight, end = start + inHeight;
    // Counted before any reading, so a failed call uses up its row too. The callers here stop at
    // the first failure.
    ++nextOut_;
    std::fill(sums_.begin(), sums_.end(), 0);
    for (std::uint64_t i = start / height_; i * height_ < end; ++i) {
        const std::uint64_t lo = std::max(start, i * height_), hi = std::min(end, (i + 1) * height_);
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

// Gives the unrounded means, so that a comparison does not count rounding of the reference as
// error.
bool AreaReducer::next(double *row, std::string &error) noexcept {
    if (!nextSums(error))
        return false;
    const double area = double(area_);
    for (std::size_t k = 0; k < sums_.size(); ++k)
        row[k] = double(sums_[k]) / area;
    return true;
}

bool AreaReducer::nextRounded(std::uint8_t *row, std::string &error) noexcept {
    if (!nextSums(error))
        return false;
    // Adding half the divisor rounds to nearest, halves upward: samples 10 and 11 reduced to one
    // pixel give (21 + 1) / 2 = 11. The mean cannot exceed 255, so the cast loses nothing.
    for (std::size_t k = 0; k < sums_.size(); ++k)
        row[k] = std::uint8_t((sums_[k] + area_ / 2) / area_);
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
        // A grey sample stands for three equal colour samples, so its square counts three times,
        // matching the width x 3 samples added below.
        if (imageChannels == 1)
            sum *= 3;
    } else {
        for (std::uint32_t x = 0; x < width; ++x)
            for (std::uint32_t k = 0; k < 3; ++k) {
                // A grey side offers its single sample for each of the three colours.
                const int d = int(reference[std::size_t(x) * referenceChannels + (referenceChannels == 1 ? 0 : k)]) -
                              int(image[std::size_t(x) * imageChannels + (imageChannels == 1 ? 0 : k)]);
                sum += std::uint64_t(d * d);
            }
    }
    integerSquares_ += sum;
    samples_ += std::uint64_t(width) * 3;
}

// The variant for reduced references, whose samples have fractions. Its squares go into squares_,
// apart from the exact integer total; meanSquaredError joins the two.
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

double PsnrAccumulator::meanSquaredError() const noexcept {
    // With nothing compared there is no mean; NaN keeps this apart from the 0 of identical images,
    // and decibels passes it on.
    if (samples_ == 0)
        return std::numeric_limits<double>::quiet_NaN();
    return (double(integerSquares_) + squares_) / double(samples_);
}

double PsnrAccumulator::decibels() const noexcept {
    const double mse = meanSquaredError();
    if (std::isnan(mse))
        return mse;
    if (mse == 0)
        return std::numeric_limits<double>::infinity();
    // A mean squared error of 65.025 gives 65025 / 65.025 = 1000, which is 30 dB.
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Reads both images in step, one row at a time, so both readers must still be at their first row.
// With fit, a reference of another size is reduced to the image's size; decibels is written only
// on success.
bool comparePsnr(RowReader &reference, RowReader &image, bool fit, double &decibels, std::string &error) noexcept {
    try {
        const SourceInfo &ref = reference.info(), &img = image.info();
        const bool same = ref.width == img.width && ref.height == img.height;
        if (!same && !fit) {
            error = "images differ in size: " + std::to_string(ref.width) + " x " + std::to_string(ref.height) +
                    " and " + std::to_string(img.width) + " x " + std::to_string(img.height);
            return false;
        }
        PsnrAccumulator accumulator;
        std::vector<std::uint8_t> row(image.rowBytes());
        if (same) {
            std::vector<std::uint8_t> refRow(reference.rowBytes());
            for (std::uint32_t y = 0; y < img.height; ++y) {
                if (!reference.readRow(refRow.data(), error) || !image.readRow(row.data(), error))
                    return false;
                accumulator.add(refRow.data(), ref.channels, row.data(), img.channels, img.width);
            }
        } else {
            // A reference smaller than the image in either direction is refused by the reducer,
            // and that reason arrives through the first call of next.
            AreaReducer reducer(reference, img.width, img.height);
            std::vector<double> refRow(std::size_t(img.width) * ref.channels);
            for (std::uint32_t y = 0; y < img.height; ++y) {
                if (!reducer.next(refRow.data(), error) || !image.readRow(row.data(), error))
                    return false;
                accumulator.add(refRow.data(), ref.channels, row.data(), img.channels, img.width);
            }
        }
        decibels = accumulator.decibels();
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
        // Emptied first so that a failure leaves no old picture behind. This means out must not be
        // the same object as source.
        out = Image();
        std::unique_ptr<RowReader> reader = imageReader(source);
        if (!reader) {
            error = "invalid image";
            return false;
        }
        // The reducer keeps a reference to the reader, which therefore has to outlive it.
        AreaReducer reducer(*reader, width, height);
        Image result;
        result.width = width;
        result.height = height;
        result.channels = source.channels;
        result.pixels.resize(std::size_t(width) * height * source.channels);
        for (std::uint32_t y = 0; y < height; ++y)
            if (!reducer.nextRounded(result.pixels.data() + std::size_t(y) * result.rowBytes(), error))
                return false;
        // Handed over only when all rows are done, so out never holds a partly reduced image.
        out = std::move(result);
        return true;
    } catch (const std::bad_alloc &) {
        detail::setOutOfMemory(error);
        return false;
    }
}

namespace {

// Wraps both images as row readers, so that images in memory go through the same comparison as
// streamed ones.
bool compareImages(const Image &reference, const Image &image, bool fit, double &decibels, std::string &error) {
    std::unique_ptr<RowReader> a = imageReader(reference), b = imageReader(image);
    if (!a || !b) {
        error = "invalid image";
        return false;
    }
    return comparePsnr(*a, *b, fit, decibels, error);
}

} // namespace

bool psnr(const Image &a, const Image &b, double &decibels, std::string &error) noexcept {
    return compareImages(a, b, false, decibels, error);
}

// Not symmetric: only the reference is ever reduced, and the image is compared as it is.
bool psnrFit(const Image &reference, const Image &image, double &decibels, std::string &error) noexcept {
    return compareImages(reference, image, true, decibels, error);
}

} // namespace imageio
