// The one sample conversion every reader applies (imageio.h's rules): alpha
// over black, more or fewer than 8 bits rounded to the nearest 8-bit value.
#include "formats.h"

#include <cstring>

namespace imageio::detail {
namespace {

// round(v x 255 / max), halves up, v clamped to max.
inline std::uint8_t scale(std::uint64_t v, std::uint64_t max) {
    // Without the clamp an oversized sample would wrap when narrowed to a byte: with max 15, v =
    // 16 gives 272, which is stored as 16, nearly black.
    if (v > max)
        v = max;
    // Doubling both sides lets half a step be added in whole numbers. With max 1023, v = 512 gives
    // (261120 + 1023) / 2046 = 128; the exact value is 127.6.
    return std::uint8_t((2 * 255 * v + max) / (2 * max));
}

// round(v x a x 255 / max^2), halves up, v and a clamped to max.
inline std::uint8_t scaleAlpha(std::uint64_t v, std::uint64_t a, std::uint64_t max) {
    if (v > max)
        v = max;
    if (a > max)
        a = max;
    const std::uint64_t square = max * max;
    // Colour and alpha are multiplied before the single division, so rounding happens once. With
    // max 255, v = 200 and a = 128 give 13121025 / 130050 = 100. At max 65535 the numerator stays
    // below 2^42, well within 64 bits.
    return std::uint8_t((2 * 255 * v * a + square) / (2 * square));
}

// The same with the maximum known at compile time, so that the divisions
// become multiplications; the results are those of the plain functions.
template <std::uint64_t Max, typename Sample>
void convertFixed(const Sample *in, std::uint8_t *out, std::uint32_t width, std::uint32_t colours, bool alpha) {
    // No clamp is needed here: convert() pairs Max 255 with bytes and 65535 with 16-bit words, so
    // a sample cannot exceed Max. A new instantiation with a smaller Max for its type would need
    // one.
    if (!alpha) {
        const std::size_t n = std::size_t(width) * colours;
        for (std::size_t i = 0; i < n; ++i)
            out[i] = std::uint8_t((2 * 255 * std::uint64_t(in[i]) + Max) / (2 * Max));
        return;
    }
    // The input steps over the alpha sample that follows the colours, while the output has no
    // place for it.
    for (std::uint32_t x = 0; x < width; ++x, in += colours + 1, out += colours) {
        const std::uint64_t a = in[colours];
        for (std::uint32_t c = 0; c < colours; ++c)
            out[c] = std::uint8_t((2 * 255 * std::uint64_t(in[c]) * a + Max * Max) / (2 * Max * Max));
    }
}

} // namespace

unsigned SampleConverter::conversions() const noexcept {
    unsigned bits = 0;
    if (layout_.alpha)
        bits |= kAlphaComposited;
    // The two depth bits exclude each other, and a maximum of exactly 255 sets neither.
    if (layout_.maxValue > 255)
        bits |= kRoundedTo8Bits;
    else if (layout_.maxValue < 255)
        bits |= kScaledTo8Bits;
    return bits;
}

void SampleConverter::convertPlain(const void *in, std::uint8_t *out, std::uint32_t width) const noexcept {
    const std::uint32_t colours = layout_.colours, samples = layout_.samplesPerPixel();
    const std::uint64_t max = layout_.maxValue;
    const auto *bytes = static_cast<const std::uint8_t *>(in);
    // Both views of the row are made, but only the one that wide() selects is read. A wide row
    // must therefore be aligned for 16-bit access.
    const auto *words = static_cast<const std::uint16_t *>(in);
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::size_t at = std::size_t(x) * samples;
        for (std::uint32_t c = 0; c < colours; ++c) {
            // A sample can exceed maxValue here, such as 2000 in a 16-bit word with maximum 1023;
            // scale() and scaleAlpha() clamp it.
            const std::uint64_t v = layout_.wide() ? words[at + c] : bytes[at + c];
            if (layout_.alpha) {
                const std::uint64_t a = layout_.wide() ? words[at + colours] : bytes[at + colours];
                out[std::size_t(x) * colours + c] = scaleAlpha(v, a, max);
            } else {
                out[std::size_t(x) * colours + c] = scale(v, max);
            }
        }
    }
}

void SampleConverter::convert(const void *in, std::uint8_t *out, std::uint32_t width) const noexcept {
    const std::uint32_t colours = layout_.colours;
    // Bytes that already span 0 to 255 without alpha are copied unchanged, so `in` and `out` must
    // not overlap.
    if (layout_.maxValue == 255) {
        if (!layout_.alpha)
            std::memcpy(out, in, std::size_t(width) * colours);
        else
            convertFixed<255>(static_cast<const std::uint8_t *>(in), out, width, colours, true);
        return;
    }
    if (layout_.maxValue == 65535) {
        convertFixed<65535>(static_cast<const std::uint16_t *>(in), out, width, colours, layout_.alpha);
        return;
    }
    // Every other maximum, such as 1, 15 or 1023, takes the general loop.
    convertPlain(in, out, width);
}

bool checkSize(std::uint64_t width, std::uint64_t height, std::string &error) noexcept {
    // Building the message can throw, which must not escape a noexcept function; the size is still
    // refused, with the out-of-memory reason instead.
    try {
        if (width == 0 || height == 0) {
            error = "image has no pixels (" + std::to_string(width) + " x " + std::to_string(height) + ")";
            return false;
        }
        if (width > kMaxWidth) {
            error = "image is " + std::to_string(width) + " pixels wide, more than the " + std::to_string(kMaxWidth) +
                    " the tools handle";
            return false;
        }
        if (height > kMaxHeight) {
            error = "image is " + std::to_string(height) + " pixels high, more than the " +
                    std::to_string(kMaxHeight) + " the tools handle";
            return false;
        }
    } catch (...) {
        setOutOfMemory(error);
        return false;
    }
    return true;
}

bool checkWholeSize(std::uint64_t width, std::uint64_t height, std::string &error,
                    std::uint64_t bytesPerPixel) noexcept {
    if (!checkSize(width, height, error))
        return false;
    // The byte limit is tested only for images within the pixel limit, so one that breaks both is
    // reported by its pixel count below.
    if (width * height <= kMaxPixels && width * height * bytesPerPixel > kMaxHeldBytes) {
        try {
            error = "image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels would hold " +
                    std::to_string(width * height * bytesPerPixel) + " bytes whole, more than " +
                    std::to_string(kMaxHeldBytes);
        } catch (...) {
            setOutOfMemory(error);
        }
        return false;
    }
    if (width * height > kMaxPixels) {
        try {
            error = "image of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels is larger than " + std::to_string(kMaxPixels) + " pixels held whole";
        } catch (...) {
            setOutOfMemory(error);
        }
        return false;
    }
    return true;
}

void describeSource(SourceInfo &info, Format format, std::uint32_t width, std::uint32_t height,
                    const SampleConverter &converter, std::uint32_t bitsPerSample) noexcept {
    info.format = format;
    info.width = width;
    info.height = height;
    // Alpha is not counted, because the converter blends it into the colours.
    info.channels = converter.layout().colours;
    info.bitsPerSample = bitsPerSample;
    // Alpha and conversions add to what the caller has already set in `info`, while the other
    // fields are overwritten.
    info.alpha = info.alpha || converter.layout().alpha;
    info.conversions |= converter.conversions();
}

} // namespace imageio::detail
