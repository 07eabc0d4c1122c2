// The formats that need libpng, libtiff or libjpeg, in a build without those
// libraries (the Windows cross-build: Debian has no MinGW builds of them).
// Reading or writing such a file fails with a reason; PPM/PGM still work.
#include "formats.h"

namespace imageio::detail {
namespace {

bool unavailable(const char *format, std::string &error) noexcept {
    try {
        error = std::string(format) + " is not available in this build (use .ppm or .pgm)";
    } catch (...) {
    }
    return false;
}

} // namespace

bool decodePng(const std::uint8_t *, std::size_t, Image &, std::string &error) noexcept {
    return unavailable("PNG", error);
}
bool encodePng(const Image &, std::vector<std::uint8_t> &, std::string &error) noexcept {
    return unavailable("PNG", error);
}
bool decodeTiff(const std::uint8_t *, std::size_t, Image &, std::string &error) noexcept {
    return unavailable("TIFF", error);
}
bool encodeTiff(const Image &, std::vector<std::uint8_t> &, std::string &error) noexcept {
    return unavailable("TIFF", error);
}
bool decodeJpeg(const std::uint8_t *, std::size_t, Image &, std::string &error) noexcept {
    return unavailable("JPEG", error);
}

} // namespace imageio::detail
