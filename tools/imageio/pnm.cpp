// Binary PNM: P5 (grey) and P6 (RGB), 8 or 16 bits per sample.
#include "formats.h"

#include <cstring>

namespace imageio::detail {
namespace {

// Header numbers above this are refused before any arithmetic on them: no
// image within kMaxPixels has a side this long, and it keeps the parser's
// arithmetic far from overflow.
constexpr std::uint64_t kMaxHeaderNumber = 1u << 30;

class HeaderReader {
public:
    HeaderReader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    // Skips whitespace and comments, then reads a decimal number.
    bool number(std::uint64_t &value) {
        skipSpaceAndComments();
        if (pos_ >= size_ || data_[pos_] < '0' || data_[pos_] > '9')
            return false;
        value = 0;
        while (pos_ < size_ && data_[pos_] >= '0' && data_[pos_] <= '9') {
            value = value * 10 + std::uint64_t(data_[pos_] - '0');
            if (value > kMaxHeaderNumber)
                return false;
            ++pos_;
        }
        return true;
    }

    // After the last header number exactly one whitespace byte precedes the
    // samples.
    bool singleSpace() {
        if (pos_ >= size_ || !isSpace(data_[pos_]))
            return false;
        ++pos_;
        return true;
    }

    std::size_t position() const { return pos_; }

private:
    static bool isSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

    void skipSpaceAndComments() {
        while (pos_ < size_) {
            if (isSpace(data_[pos_])) {
                ++pos_;
            } else if (data_[pos_] == '#') {
                while (pos_ < size_ && data_[pos_] != '\n' && data_[pos_] != '\r')
                    ++pos_;
            } else {
                break;
            }
        }
    }

    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 2; // after the magic number
};

} // namespace

bool decodePnm(const std::uint8_t *data, std::size_t size, Image &out, std::string &error) noexcept {
    if (size < 2 || data[0] != 'P') {
        error = "not a PNM file";
        return false;
    }
    std::uint32_t channels = 0;
    if (data[1] == '5') {
        channels = 1;
    } else if (data[1] == '6') {
        channels = 3;
    } else {
        error = "unsupported PNM variant P" + std::string(1, char(data[1])) + " (only binary P5 and P6 are read)";
        return false;
    }
    HeaderReader header(data, size);
    std::uint64_t width = 0, height = 0, maxValue = 0;
    if (!header.number(width) || !header.number(height) || !header.number(maxValue) || !header.singleSpace()) {
        error = "damaged or truncated PNM header";
        return false;
    }
    if (maxValue < 1 || maxValue > 65535) {
        error = "PNM maximum sample value " + std::to_string(maxValue) + " is outside 1 to 65535";
        return false;
    }
    if (!allocateImage(out, width, height, channels, error))
        return false;
    const std::uint64_t bytesPerSample = maxValue > 255 ? 2 : 1;
    const std::uint64_t samples = width * height * channels;
    const std::size_t start = header.position();
    if (size - start < samples * bytesPerSample) {
        error = "truncated PNM file: " + std::to_string(size - start) + " of " +
                std::to_string(samples * bytesPerSample) + " sample bytes present";
        out = Image();
        return false;
    }
    const std::uint8_t *src = data + start;
    std::uint8_t *dst = out.pixels.data();
    if (maxValue == 255) {
        std::memcpy(dst, src, std::size_t(samples));
        return true;
    }
    // Rescale to 0..255, rounding to nearest; samples above the maximum are
    // clamped rather than refused, as most readers do.
    for (std::uint64_t i = 0; i < samples; ++i) {
        std::uint64_t v = bytesPerSample == 2 ? (std::uint64_t(src[2 * i]) << 8) | src[2 * i + 1] : src[i];
        if (v > maxValue)
            v = maxValue;
        dst[i] = std::uint8_t((v * 255 + maxValue / 2) / maxValue);
    }
    return true;
}

bool encodePnm(const Image &image, std::vector<std::uint8_t> &out, std::string &error) noexcept {
    if (!validImage(image, error))
        return false;
    try {
        const std::string header = std::string(image.channels == 1 ? "P5\n" : "P6\n") + std::to_string(image.width) +
                                   " " + std::to_string(image.height) + "\n255\n";
        out.assign(header.begin(), header.end());
        out.insert(out.end(), image.pixels.begin(), image.pixels.end());
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        return false;
    }
    return true;
}

} // namespace imageio::detail
