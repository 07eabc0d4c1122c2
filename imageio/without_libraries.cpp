// The formats that need libpng, libtiff or libjpeg, in a build without those
// libraries (a 32-bit build without their 32-bit development files; Windows
// builds use the system's codecs, wic.cpp). Opening such a file fails with a
// reason; PPM/PGM still work.
#include "formats.h"

namespace imageio::detail {
namespace {

void unavailable(const char *format, std::string &error) noexcept {
    try {
        error = std::string(format) + " is not available in this build (use .ppm or .pgm)";
    } catch (...) {
    }
}

} // namespace

std::unique_ptr<RowReader> openPngReader(std::unique_ptr<Input>, std::string &error) {
    unavailable("PNG", error);
    return nullptr;
}
std::unique_ptr<RowWriter> openPngWriter(std::unique_ptr<Output>, const WriterSpec &, std::string &error) {
    unavailable("PNG", error);
    return nullptr;
}
std::unique_ptr<RowReader> openTiffReader(std::unique_ptr<Input>, std::string &error) {
    unavailable("TIFF", error);
    return nullptr;
}
std::unique_ptr<RowWriter> openTiffWriter(std::unique_ptr<Output>, const WriterSpec &, std::string &error) {
    unavailable("TIFF", error);
    return nullptr;
}
std::unique_ptr<RowReader> openJpegReader(std::unique_ptr<Input>, std::string &error) {
    unavailable("JPEG", error);
    return nullptr;
}
std::unique_ptr<RowWriter> openJpegWriter(std::unique_ptr<Output>, const WriterSpec &, std::string &error) {
    unavailable("JPEG", error);
    return nullptr;
}

} // namespace imageio::detail
