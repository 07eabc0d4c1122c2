/* Internal: one decoder and encoder per file format, called by imageio.cpp
 * after the format is known. Same promises as imageio.h: no exceptions, a
 * reason in `error` on failure. Decoders check the header's size against
 * kMaxPixels before allocating. */
#ifndef ECW_TOOLS_IMAGEIO_FORMATS_H
#define ECW_TOOLS_IMAGEIO_FORMATS_H

#include "imageio.h"

namespace imageio::detail {

bool decodePng(const std::uint8_t *data, std::size_t size, Image &out, std::string &error) noexcept;
bool encodePng(const Image &image, std::vector<std::uint8_t> &out, std::string &error) noexcept;

bool decodePnm(const std::uint8_t *data, std::size_t size, Image &out, std::string &error) noexcept;
bool encodePnm(const Image &image, std::vector<std::uint8_t> &out, std::string &error) noexcept;

bool decodeTiff(const std::uint8_t *data, std::size_t size, Image &out, std::string &error) noexcept;
bool encodeTiff(const Image &image, std::vector<std::uint8_t> &out, std::string &error) noexcept;

bool decodeJpeg(const std::uint8_t *data, std::size_t size, Image &out, std::string &error) noexcept;

/* Checks a header's size and gives `out` its geometry and zeroed pixels.
 * False (with `error` set) for an empty or oversized image or when memory
 * runs out. */
bool allocateImage(Image &out, std::uint64_t width, std::uint64_t height, std::uint32_t channels,
                   std::string &error) noexcept;

/* Checks that an image handed to an encoder is consistent. */
bool validImage(const Image &image, std::string &error) noexcept;

} // namespace imageio::detail

#endif
