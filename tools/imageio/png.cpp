// PNG through libpng's simplified interface, which converts every colour
// type and bit depth to 8-bit grey or RGB and reports errors as results.
#include "formats.h"

#include <png.h>

#include <cstring>

namespace imageio::detail {

static bool decodePng(const std::uint8_t *data, std::size_t size, Image &out, std::string &error) noexcept {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, data, size)) {
        error = std::string("damaged PNG file: ") + png.message;
        png_image_free(&png);
        return false;
    }
    // 16-bit samples are sRGB-encoded in practice; without this libpng takes
    // them as linear and brightens the picture when reducing them to 8 bits.
    png.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    const bool colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
    png.format = colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    if (!allocateImage(out, png.width, png.height, colour ? 3 : 1, error)) {
        png_image_free(&png);
        return false;
    }
    // Transparent pixels are shown over white, as a viewer shows them.
    const png_color white = {255, 255, 255};
    if (!png_image_finish_read(&png, &white, out.pixels.data(), png_int_32(out.rowBytes()), nullptr)) {
        error = std::string("damaged or truncated PNG file: ") + png.message;
        png_image_free(&png);
        out = Image();
        return false;
    }
    return true;
}

static bool encodePng(const Image &image, std::vector<std::uint8_t> &out, std::string &error) noexcept {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = image.channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    try {
        // libpng's own bound on the encoded size, so one pass suffices.
        out.resize(PNG_IMAGE_PNG_SIZE_MAX(png));
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        return false;
    }
    png_alloc_size_t size = out.size();
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), png_int_32(image.rowBytes()),
                                   nullptr)) {
        error = std::string("PNG encoding failed: ") + png.message;
        png_image_free(&png);
        out.clear();
        return false;
    }
    out.resize(size);
    return true;
}


std::unique_ptr<RowReader> openPngReader(std::unique_ptr<Input> input, std::string &error) {
    std::vector<std::uint8_t> bytes;
    if (!input->readRest(bytes, error))
        return nullptr;
    Image image;
    if (!decodePng(bytes.data(), bytes.size(), image, error))
        return nullptr;
    return heldImageReader(std::move(image), Format::Png, error);
}

std::unique_ptr<RowWriter> openPngWriter(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
    return collectingWriter(std::move(output), spec, encodePng, error);
}

} // namespace imageio::detail
