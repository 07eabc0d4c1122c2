// JPEG reading through libjpeg(-turbo). The library reports fatal errors by
// calling error_exit, which must not return: it jumps back to decodeJpeg's
// setjmp. Only plain C objects live in that function's frame, so the jump
// skips no destructor.
#include "formats.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace imageio::detail {
namespace {

// State shared by the error callbacks and the wrappers around libjpeg. message is filled by a
// warning or a fatal error, the latter replacing the former; warned stays set for the life of the
// object.
struct JpegErrors {
    jpeg_error_mgr manager; // first, so libjpeg's pointer is ours too
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool warned;
};

// Jumps to the latest setjmp on errors->jump. That function must still be running, which is why
// every wrapper calls setjmp again before its libjpeg call.
extern "C" void jpegErrorExit(j_common_ptr info) {
    auto *errors = reinterpret_cast<JpegErrors *>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// Warnings mean corrupt data (a truncated file among them: libjpeg then pads
// the image with grey). The first is kept and turns the read into a failure.
extern "C" void jpegEmitMessage(j_common_ptr info, int level) {
    auto *errors = reinterpret_cast<JpegErrors *>(info->err);
    // Negative levels are warnings; levels from 0 up are trace messages and are dropped. Unlike
    // jpegErrorExit this returns, so libjpeg carries on and the callers have to test warned
    // themselves.
    if (level < 0 && !errors->warned) {
        errors->warned = true;
        (*info->err->format_message)(info, errors->message);
    }
}

} // namespace

static bool decodeJpeg(const std::uint8_t *data, std::size_t size, Image &out, std::string &error) noexcept {
    if (size > 0xFFFFFFFFu) { // libjpeg's memory source takes an unsigned long
        error = "JPEG file too large";
        return false;
    }
    jpeg_decompress_struct info;
    JpegErrors errors;
    std::memset(&errors, 0, sizeof errors);
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegErrorExit;
    errors.manager.emit_message = jpegEmitMessage;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        error = std::string("damaged JPEG file: ") + errors.message;
        out = Image();
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
        jpeg_destroy_decompress(&info);
        error = "CMYK JPEG files are not supported";
        return false;
    }
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    if (!allocateImage(out, info.image_width, info.image_height, info.num_components == 1 ? 1 : 3, error)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.pixels.data() + std::size_t(info.output_scanline) * out.rowBytes();
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    if (errors.warned) {
        error = std::string("damaged or truncated JPEG file: ") + errors.message;
        out = Image();
        return false;
    }
    return true;
}


std::unique_ptr<RowReader> openJpegReader(std::unique_ptr<Input> input, std::string &error) {
    std::vector<std::uint8_t> bytes;
    if (!input->readRest(bytes, error))
        return nullptr;
    Image image;
    if (!decodeJpeg(bytes.data(), bytes.size(), image, error))
        return nullptr;
    return heldImageReader(std::move(image), Format::Jpeg, error);
}

std::unique_ptr<RowWriter> openJpegWriter(std::unique_ptr<Output>, const WriterSpec &, std::string &error) {
    error = "writing JPEG is not supported (use .png, .ppm or .tif)";
    return nullptr;
}

} // namespace imageio::detail
