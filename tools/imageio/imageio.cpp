// Format dispatch, whole-file reading and writing, and the image operations.
#include "imageio.h"

#include "formats.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

namespace imageio {
namespace {

// Moves images between files and memory, and scales and compares them there. Reading loads the
// whole file and picks the decoder from its leading bytes; writing picks the encoder from the
// name's extension and finishes encoding before it opens the file, so a failed encode leaves an
// existing file alone. allocateImage gives images their size and pixels, and validImage confirms
// that the two agree before loops index the pixels unchecked. File names are UTF-8 and pass
// through char8_t, because a plain char path would be read in the local code page on Windows.
std::filesystem::path pathFromUtf8(const std::string &name) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t *>(name.data()), name.size()));
}

// A dot counts only after the last separator: "in/Photo.TIF" gives "tif", while "a.b/photo" gives
// an empty string. Both separators are recognised on every platform.
std::string lowerExtension(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    std::string ext(name.substr(dot + 1));
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return ext;
}

// Relies on the caller having set errno to 0 before the open, since a stream need not set it on
// failure. A remaining 0 gives the plain "cannot open".
std::string systemReason() {
    const int code = errno;
    return code ? std::generic_category().message(code) : std::string("cannot open");
}

} // namespace

namespace detail {

// `out` is emptied first, so after a failure it holds no earlier image. Sizes arrive as 64-bit
// values so that large header numbers are tested before they are narrowed. `channels` is taken as
// given.
bool allocateImage(Image &out, std::uint64_t width, std::uint64_t height, std::uint32_t channels,
                   std::string &error) noexcept {
    out = Image();
    if (width == 0 || height == 0) {
        error = "image has no pixels (" + std::to_string(width) + " x " + std::to_string(height) + ")";
        return false;
    }
    // Each side is tested alone before the product, because 2^32 x 2^32 would wrap to 0 in 64 bits
    // and pass.
    if (width > kMaxPixels || height > kMaxPixels || width * height > kMaxPixels) {
        error = "image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels is larger than " +
                std::to_string(kMaxPixels) + " pixels";
        return false;
    }
    try {
        out.pixels.assign(std::size_t(width * height * channels), 0);
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        return false;
    }
    // The geometry is set only once the pixels exist, so a failed allocation cannot leave a size
    // without data.
    out.width = std::uint32_t(width);
    out.height = std::uint32_t(height);
    out.channels = channels;
    return true;
}

// The pixel count must match exactly, with no padding between rows: a 4 x 2 RGB image has 24
// bytes.
bool validImage(const Image &image, std::string &error) noexcept {
    if (image.width == 0 || image.height == 0 || (image.channels != 1 && image.channels != 3) ||
        std::uint64_t(image.width) * image.height > kMaxPixels ||
        image.pixels.size() != std::size_t(image.width) * image.height * image.channels) {
        error = "invalid image";
        return false;
    }
    return true;
}

} // namespace detail

// Looks at the extension alone, so the file need not exist. Running out of memory while copying
// the extension also ends in Unknown.
Format formatFromName(std::string_view fileName) noexcept {
    try {
        const std::string ext = lowerExtension(fileName);
        if (ext == "png")
            return Format::Png;
        if (ext == "ppm" || ext == "pgm" || ext == "pnm")
            return Format::Pnm;
        if (ext == "tif" || ext == "tiff")
            return Format::Tiff;
        if (ext == "jpg" || ext == "jpeg")
            return Format::Jpeg;
    } catch (const std::bad_alloc &) {
    }
    return Format::Unknown;
}

// Every comparison first checks `size`, so short or empty data is not read past its end.
Format formatFromSignature(const std::uint8_t *data, std::size_t size) noexcept {
    static const std::uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size >= 8 && std::memcmp(data, png, 8) == 0)
        return Format::Png;
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
        return Format::Jpeg;
    // "II" marks little-endian and "MM" big-endian files, which is why the number's two bytes swap
    // places. 42 is classic TIFF and 43 is BigTIFF.
    if (size >= 4 && ((data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0) ||
                      (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43))))
        return Format::Tiff;
    // P1 to P6 are the PBM, PGM and PPM variants and P7 is PAM; decodePnm gets them all and has
    // the last word.
    if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7')
        return Format::Pnm;
    return Format::Unknown;
}

// The content decides, not the name: a PNG file called "a.jpg" is decoded as PNG.
bool decodeImage(const std::uint8_t *data, std::size_t size, Image &out, std::string &error) noexcept {
    switch (formatFromSignature(data, size)) {
    case Format::Png:
        return detail::decodePng(data, size, out, error);
    case Format::Pnm:
        return detail::decodePnm(data, size, out, error);
    case Format::Tiff:
        return detail::decodeTiff(data, size, out, error);
    case Format::Jpeg:
        return detail::decodeJpeg(data, size, out, error);
    case Format::Unknown:
        break;
    }
    error = size == 0 ? "empty file" : "not a PNG, PPM/PGM, TIFF or JPEG file";
    return false;
}

bool readImage(const std::string &fileName, Image &out, std::string &error) noexcept {
    try {
        const std::filesystem::path path = pathFromUtf8(fileName);
        std::error_code code;
        // The error_code overload reports a missing file through the status instead of throwing.
        const auto status = std::filesystem::status(path, code);
        if (!std::filesystem::exists(status)) {
            error = "no such file";
            return false;
        }
        // Tested before opening because some systems open a directory as a stream and fail only on
        // the first read.
        if (std::filesystem::is_directory(status)) {
            error = "is a directory";
            return false;
        }
        // Cleared so that systemReason does not report an error left by an earlier call.
        errno = 0;
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            error = systemReason();
            return false;
        }
        file.seekg(0, std::ios::end);
        const std::streamoff length = file.tellg();
        // tellg gives -1 on failure. This test must come before the unsigned cast below, which
        // would turn -1 into a huge size and give the wrong reason.
        if (length < 0) {
            error = "cannot determine the file's size";
            return false;
        }
        if (std::uint64_t(length) > kMaxFileBytes) {
            error = "file is larger than " + std::to_string(kMaxFileBytes) + " bytes";
            return false;
        }
        file.seekg(0, std::ios::beg);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
        // An empty file skips the read and reaches decodeImage with size 0, which names it as
        // empty. A file that shrank since it was measured ends here as a read error.
        if (!bytes.empty() && !file.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(length))) {
            error = "read error";
            return false;
        }
        return decodeImage(bytes.data(), bytes.size(), out, error);
    } catch (const std::exception &) {
        error = "out of memory";
        return false;
    }
}

bool encodeImage(Format format, const Image &image, std::vector<std::uint8_t> &out, std::string &error) noexcept {
    switch (format) {
    case Format::Png:
        return detail::encodePng(image, out, error);
    case Format::Pnm:
        return detail::encodePnm(image, out, error);
    case Format::Tiff:
        return detail::encodeTiff(image, out, error);
    // JPEG is recognised but only read, so it gets its own message instead of "unknown output
    // format".
    case Format::Jpeg:
        error = "writing JPEG is not supported (use .png, .ppm or .tif)";
        return false;
    case Format::Unknown:
        break;
    }
    error = "unknown output format (use .png, .ppm, .pgm or .tif)";
    return false;
}

namespace {

// Converts only between 1 and 3 channels, and `channels` must differ from the image's own: a grey
// source treated as RGB would be read past its end.
Image withChannels(const Image &image, std::uint32_t channels) {
    Image out;
    out.width = image.width;
    out.height = image.height;
    out.channels = channels;
    const std::size_t pixels = std::size_t(image.width) * image.height;
    out.pixels.resize(pixels * channels);
    for (std::size_t p = 0; p < pixels; ++p) {
        if (channels == 3) {
            out.pixels[3 * p] = out.pixels[3 * p + 1] = out.pixels[3 * p + 2] = image.pixels[p];
        } else {
            const std::uint8_t *rgb = &image.pixels[3 * p];
            // The weights add up to 1000, so equal red, green and blue keep their value, and 500
            // rounds to nearest. Pure red gives (76245 + 500) / 1000 = 76; white gives 255, so the
            // result fits a byte.
            out.pixels[p] = std::uint8_t((299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u);
        }
    }
    return out;
}

} // namespace

bool writeImage(const std::string &fileName, const Image &image, std::string &error) noexcept {
    try {
        if (!detail::validImage(image, error))
            return false;
        const std::string ext = lowerExtension(fileName);
        // "pgm" and "ppm" fix the channel count, so colour becomes grey or grey is tripled. Other
        // names, "pnm" included, keep the image's channels.
        const std::uint32_t channels = ext == "pgm" ? 1 : ext == "ppm" ? 3 : image.channels;
        std::vector<std::uint8_t> bytes;
        if (!encodeImage(formatFromName(fileName), channels == image.channels ? image : withChannels(image, channels),
                         bytes, error))
            return false;
        const std::filesystem::path path = pathFromUtf8(fileName);
        errno = 0;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!file) {
            error = systemReason();
            return false;
        }
        file.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        // Closed by hand so that buffered bytes are flushed and a full disk shows in the test
        // below; the destructor would hide that error.
        file.close();
        if (!file) {
            error = "write error";
            std::error_code ignored;
            // Removes the partial file. A failed removal is ignored so that the write error stays
            // the one reported.
            std::filesystem::remove(path, ignored);
            return false;
        }
        return true;
    } catch (const std::exception &) {
        error = "out of memory";
        return false;
    }
}

namespace {

// One output pixel's share of the source along one axis. Coordinates are
// scaled so that a source pixel is `outSize` units long and an output pixel
// `inSize` units: every overlap is then an integer, and the overlaps of one
// output pixel add up to `inSize`.
struct Span {
    // Entry i of `overlaps` belongs to source index `first` + i.
    std::uint32_t first;                 // first source index
    std::vector<std::uint32_t> overlaps; // units of each source index from `first`
};

// For 5 source pixels and 2 outputs, a source pixel is 2 units long and an output pixel 5. Output
// 0 covers units 0 to 5, with overlaps 2, 2, 1 from index 0; output 1 covers 5 to 10, with 1, 2, 2
// from index 2. The middle pixel is thus shared equally.
std::vector<Span> spans(std::uint32_t inSize, std::uint32_t outSize) {
    std::vector<Span> result(outSize);
    for (std::uint32_t o = 0; o < outSize; ++o) {
        // Widened before multiplying, since the product of two 32-bit sizes can exceed 32 bits.
        const std::uint64_t start = std::uint64_t(o) * inSize, end = start + inSize;
        Span &span = result[o];
        span.first = std::uint32_t(start / outSize);
        for (std::uint64_t i = span.first; i * outSize < end; ++i) {
            const std::uint64_t lo = std::max(start, i * outSize), hi = std::min(end, (i + 1) * outSize);
            span.overlaps.push_back(std::uint32_t(hi - lo));
        }
    }
    return result;
}

} // namespace

// Gives each output pixel the average of the source area it covers, with partly covered pixels
// weighted by their share. `out` must not be the same object as `source`, because allocateImage
// clears it before the source is read.
bool downscaleArea(const Image &source, std::uint32_t width, std::uint32_t height, Image &out,
                   std::string &error) noexcept {
    if (!detail::validImage(source, error))
        return false;
    // Equal sizes are allowed and reproduce the source exactly; enlarging is refused.
    if (width < 1 || height < 1 || width > source.width || height > source.height) {
        error = "cannot downscale " + std::to_string(source.width) + " x " + std::to_string(source.height) +
                " to " + std::to_string(width) + " x " + std::to_string(height);
        return false;
    }
    try {
        if (!detail::allocateImage(out, width, height, source.channels, error))
            return false;
        const std::vector<Span> columns = spans(source.width, width), rows = spans(source.height, height);
        const std::uint32_t c = source.channels;
        // Sums stay exact: at most 255 x source width x source height, far
        // below 2^64 within kMaxPixels.
        const std::uint64_t area = std::uint64_t(source.width) * source.height;
        // `rowSums` holds one source row summed across, and `sums` adds up those rows for one
        // output row. Both are allocated once and zeroed for each use.
        std::vector<std::uint64_t> rowSums(std::size_t(width) * c), sums(std::size_t(width) * c);
        for (std::uint32_t y = 0; y < height; ++y) {
            std::fill(sums.begin(), sums.end(), 0);
            for (std::size_t r = 0; r < rows[y].overlaps.size(); ++r) {
                const std::uint8_t *line = source.pixels.data() + std::size_t(rows[y].first + r) * source.rowBytes();
                std::fill(rowSums.begin(), rowSums.end(), 0);
                for (std::uint32_t x = 0; x < width; ++x)
                    for (std::size_t i = 0; i < columns[x].overlaps.size(); ++i)
                        for (std::uint32_t k = 0; k < c; ++k)
                            rowSums[x * c + k] +=
                                std::uint64_t(line[(columns[x].first + i) * c + k]) * columns[x].overlaps[i];
                // The vertical weight is applied to finished row sums, so it costs one
                // multiplication per output sample instead of one per source pixel.
                for (std::size_t j = 0; j < sums.size(); ++j)
                    sums[j] += rowSums[j] * rows[y].overlaps[r];
            }
            std::uint8_t *dst = out.pixels.data() + std::size_t(y) * out.rowBytes();
            // The weights of one output pixel add up to `area`, and half of it rounds to nearest.
            // Grey 10, 20, 40 in one row scaled to two pixels gives sums 40 and 100 over an area
            // of 3, so 13 and 33.
            for (std::size_t j = 0; j < sums.size(); ++j)
                dst[j] = std::uint8_t((sums[j] + area / 2) / area);
        }
        return true;
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        // Drops the partly filled result so that a failure does not leave something that looks
        // like an image.
        out = Image();
        return false;
    }
}

// Compares three channels throughout, reading a grey sample as equal red, green and blue, so grey
// and colour images can be compared. For two grey images each error counts three times, which the
// division by three cancels.
bool psnr(const Image &a, const Image &b, double &decibels, std::string &error) noexcept {
    if (!detail::validImage(a, error) || !detail::validImage(b, error))
        return false;
    if (a.width != b.width || a.height != b.height) {
        error = "images differ in size: " + std::to_string(a.width) + " x " + std::to_string(a.height) + " and " +
                std::to_string(b.width) + " x " + std::to_string(b.height);
        return false;
    }
    const std::size_t pixels = std::size_t(a.width) * a.height;
    std::uint64_t squares = 0;
    for (std::size_t p = 0; p < pixels; ++p) {
        for (std::uint32_t k = 0; k < 3; ++k) {
            const int va = a.pixels[p * a.channels + (a.channels == 1 ? 0 : k)];
            const int vb = b.pixels[p * b.channels + (b.channels == 1 ? 0 : k)];
            squares += std::uint64_t((va - vb) * (va - vb));
        }
    }
    // Identical images have no error to divide by; they succeed with infinity, which callers must
    // be ready to print.
    if (squares == 0) {
        decibels = std::numeric_limits<double>::infinity();
        return true;
    }
    // The mean is per sample, and 255 is the peak value. A difference of 1 in every sample gives a
    // mean of 1 and about 48.13 dB.
    const double mse = double(squares) / (double(pixels) * 3.0);
    decibels = 10.0 * std::log10(255.0 * 255.0 / mse);
    return true;
}

} // namespace imageio
