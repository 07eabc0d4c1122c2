/* Image files for the command-line host: read PNG, PNM (PPM/PGM), TIFF and
 * JPEG into 8-bit RGB or grey pixels, write PNG, PPM/PGM and TIFF, and the two
 * image operations the tool needs for comparisons (area downscaling, PSNR).
 *
 * Promises:
 * - No function throws; every failure is a false result with a one-line,
 *   human-readable reason in `error` (no trailing full stop, no file name:
 *   the caller adds the name).
 * - Input is untrusted: every size read from a file is checked against the
 *   named limits below and against the bytes actually present, so a damaged
 *   or truncated file gives an error, never a crash or an unbounded
 *   allocation.
 * - File names are UTF-8 on every platform.
 * - Functions keep no state and may be called from several threads at once.
 */
#ifndef ECW_TOOLS_IMAGEIO_H
#define ECW_TOOLS_IMAGEIO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace imageio {

/* Largest input file read into memory: 1 GiB is far beyond any image the
 * 32-bit host can hold and keeps a mistaken argument from exhausting memory. */
inline constexpr std::uint64_t kMaxFileBytes = 1ull << 30;

/* Largest image accepted: 2^28 pixels (16384 x 16384), 768 MiB as RGB. Sizes
 * read from headers are checked against this before anything is allocated. */
inline constexpr std::uint64_t kMaxPixels = 1ull << 28;

/* Pixels top row first, rows tightly packed (width x channels bytes). */
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0; /* 1: grey, 3: red, green, blue */
    std::vector<std::uint8_t> pixels;

    std::size_t rowBytes() const { return std::size_t(width) * channels; }
};

enum class Format { Unknown, Png, Pnm, Tiff, Jpeg };

/* The format a file name's extension names (case-insensitive): .png, .ppm /
 * .pgm / .pnm, .tif / .tiff, .jpg / .jpeg. */
Format formatFromName(std::string_view fileName) noexcept;

/* The format the first bytes of a file announce (signature), or Unknown. */
Format formatFromSignature(const std::uint8_t *data, std::size_t size) noexcept;

/* Decodes an image held in memory; the format comes from its signature. */
bool decodeImage(const std::uint8_t *data, std::size_t size, Image &out, std::string &error) noexcept;

/* Reads a file of any supported format, recognised by its content. */
bool readImage(const std::string &fileName, Image &out, std::string &error) noexcept;

/* Encodes `image` as PNG, PNM (PGM for grey, PPM for RGB) or TIFF. JPEG is
 * read only. */
bool encodeImage(Format format, const Image &image, std::vector<std::uint8_t> &out,
                 std::string &error) noexcept;

/* Writes `image` in the format its file name's extension names. A .pgm name
 * writes grey (colour becomes its luma, 0.299 R + 0.587 G + 0.114 B,
 * rounded), a .ppm name colour; .pnm, .png and .tif keep the channels. */
bool writeImage(const std::string &fileName, const Image &image, std::string &error) noexcept;

/* Downscales by area averaging: each output pixel is the mean of the source
 * area it covers, partial source pixels weighted by their covered fraction.
 * `width` and `height` must be 1 up to the source's size. */
bool downscaleArea(const Image &source, std::uint32_t width, std::uint32_t height, Image &out,
                   std::string &error) noexcept;

/* Peak signal-to-noise ratio in dB over every sample of two images of the
 * same size (grey is compared as RGB). Identical images give +infinity. */
bool psnr(const Image &a, const Image &b, double &decibels, std::string &error) noexcept;

} // namespace imageio

#endif
