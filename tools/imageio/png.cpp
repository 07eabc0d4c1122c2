// PNG through libpng's row interface: rows are read and written one at a
// time. libpng reports fatal errors by longjmp to the setjmp of the call that
// hit them; every libpng call is made from a small function holding only
// plain C objects, so the jump skips no destructor. Rows come out of libpng
// as stored (palettes expanded, transparent colours made alpha) and go
// through the one shared sample conversion.
#include "formats.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <new>

namespace imageio::detail {
namespace {

// libpng's own bound on one ancillary chunk (text, ICC profile...): 8 MiB is
// far more than any real one needs, and keeps a hostile length from being
// allocated.
constexpr png_alloc_size_t kMaxChunkBytes = 8u << 20;

// Compressed bytes per IDAT chunk written.
constexpr png_size_t kIdatBytes = 128u << 10;

// What libpng's callbacks reach: the bytes and the first error message.
struct PngIo {
    Input *input = nullptr;
    Output *output = nullptr;
    char message[200] = {0}; // the first error
};

extern "C" void pngError(png_structp png, png_const_charp message) {
    auto *io = static_cast<PngIo *>(png_get_error_ptr(png));
    if (io && !io->message[0])
        std::snprintf(io->message, sizeof io->message, "%s", message ? message : "error");
    png_longjmp(png, 1);
}

extern "C" void pngWarning(png_structp, png_const_charp) {} // dropped: nothing reaches standard error

extern "C" void pngRead(png_structp png, png_bytep data, size_t size) {
    auto *io = static_cast<PngIo *>(png_get_io_ptr(png));
    if (io->input->read(data, size) != size)
        png_error(png, io->input->failed() ? "read error" : "unexpected end of file");
}

extern "C" void pngWrite(png_structp png, png_bytep data, size_t size) {
    auto *io = static_cast<PngIo *>(png_get_io_ptr(png));
    if (!io->output->write(data, size))
        png_error(png, "write error");
}

extern "C" void pngFlush(png_structp) {}

bool littleEndian() {
    const std::uint16_t one = 1;
    std::uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// What the header says, read by readHeader.
struct PngHeader {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0, interlace = 0, passes = 1;
    bool transparentColour = false;
};

bool readHeader(png_structp png, png_infop info, PngHeader &header) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    png_get_IHDR(png, info, &header.width, &header.height, &header.bitDepth, &header.colourType, &header.interlace,
                 nullptr, nullptr);
    header.transparentColour = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // Every colour type becomes bytes or native 16-bit words of grey or RGB
    // with an optional alpha, as stored otherwise.
    if (header.colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (header.transparentColour)
        png_set_tRNS_to_alpha(png); // also expands grey of 1, 2 or 4 bits to 8
    else if (header.bitDepth < 8)
        png_set_packing(png); // one byte a sample, 0 to 2^bits - 1
    if (header.bitDepth == 16 && littleEndian())
        png_set_swap(png);
    header.passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

bool readRows(png_structp png, png_bytep row, png_uint_32 count) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    for (png_uint_32 i = 0; i < count; ++i)
        png_read_row(png, row, nullptr);
    return true;
}

bool readEnd(png_structp png) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_end(png, nullptr);
    return true;
}

class PngReader final : public RowReader {
public:
    ~PngReader() override {
        if (png_)
            png_destroy_read_struct(&png_, &info_png_, nullptr);
    }

    bool open(std::unique_ptr<Input> input, std::string &error) {
        input_ = std::move(input);
        io_.input = input_.get();
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io_, pngError, pngWarning);
        if (png_)
            info_png_ = png_create_info_struct(png_);
        if (!png_ || !info_png_) {
            setOutOfMemory(error);
            return false;
        }
        png_set_read_fn(png_, &io_, pngRead);
        png_set_user_limits(png_, kMaxWidth, kMaxHeight);
        png_set_chunk_malloc_max(png_, kMaxChunkBytes);
        PngHeader header;
        if (!readHeader(png_, info_png_, header)) {
            error = failure("damaged PNG file");
            return false;
        }
        if (!checkSize(header.width, header.height, error))
            return false;
        SampleLayout layout;
        layout.colours = (header.colourType & PNG_COLOR_MASK_COLOR) ? 3 : 1;
        layout.alpha = (header.colourType & PNG_COLOR_MASK_ALPHA) || header.transparentColour;
        const bool palette = header.colourType == PNG_COLOR_TYPE_PALETTE;
        const bool expanded = header.transparentColour || palette; // libpng made the samples 8 bits
        layout.maxValue = header.bitDepth == 16 ? 65535u : expanded ? 255u : (1u << header.bitDepth) - 1u;
        converter_.setLayout(layout);
        info_.palette = palette;
        describeSource(info_, Format::Png, header.width, header.height, converter_, std::uint32_t(header.bitDepth));
        if (header.bitDepth < 8 && !palette && header.transparentColour)
            info_.conversions |= kScaledTo8Bits; // libpng's expansion is round(v x 255 / max) exactly
        if (png_get_rowbytes(png_, info_png_) != std::size_t(header.width) * layout.bytesPerPixel()) {
            error = "unexpected PNG row layout";
            return false;
        }
        raw_.resize(std::size_t(header.width) * layout.bytesPerPixel());
        if (header.interlace != PNG_INTERLACE_NONE) {
            // Interlaced rows arrive in seven passes over the whole image, so
            // it is held whole, as stored.
            info_.streams = false;
            if (!checkWholeSize(header.width, header.height, error))
                return false;
            whole_.resize(raw_.size() * header.height);
            std::vector<png_bytep> rows(header.height);
            for (png_uint_32 y = 0; y < header.height; ++y)
                rows[y] = whole_.data() + raw_.size() * y;
            if (!readPasses(rows.data(), header.passes, header.height) || !readEnd(png_)) {
                error = failure("damaged or truncated PNG file");
                return false;
            }
        }
        return true;
    }

private:
    bool readPasses(png_bytepp rows, int passes, png_uint_32 height) {
        for (int pass = 0; pass < passes; ++pass)
            if (!readRowsInto(png_, rows, height))
                return false;
        return true;
    }

    static bool readRowsInto(png_structp png, png_bytepp rows, png_uint_32 height) {
        if (setjmp(png_jmpbuf(png)))
            return false;
        png_read_rows(png, rows, nullptr, height);
        return true;
    }

    bool readNext(std::uint8_t *row, std::string &error) noexcept override {
        try {
            if (!whole_.empty()) {
                converter_.convert(whole_.data() + raw_.size() * rowsRead(), row, info_.width);
                return true;
            }
            if (!readRows(png_, raw_.data(), 1) || (rowsRead() + 1 == info_.height && !readEnd(png_))) {
                error = failure("damaged or truncated PNG file");
                return false;
            }
            converter_.convert(raw_.data(), row, info_.width);
            return true;
        } catch (const std::bad_alloc &) {
            setOutOfMemory(error);
            return false;
        }
    }

    std::string failure(const char *what) const {
        if (input_->failed())
            return input_->shortReason("PNG file");
        return std::string(what) + ": " + (io_.message[0] ? io_.message : "unknown error");
    }

    std::unique_ptr<Input> input_;
    PngIo io_;
    png_structp png_ = nullptr;
    png_infop info_png_ = nullptr;
    SampleConverter converter_;
    std::vector<std::uint8_t> raw_;   /* one row as libpng gives it */
    std::vector<std::uint8_t> whole_; /* an interlaced image, as libpng gives it */
};

bool writeHeader(png_structp png, png_infop info, const WriterSpec &spec) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, spec.width, spec.height, 8, spec.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Fast: zlib level 1 with run-length matches only, on rows filtered by
    // the pixel to the left. Measured on photographs (docs/imageio.md): as
    // fast as the Up filter within the runs' spread, with files 3% smaller;
    // a quarter faster than zlib's default strategy; libpng's defaults take
    // about seven times as long for a file 13% smaller. IDAT chunks of
    // 128 KiB instead of 8 KiB cut the writes.
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_RLE);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_buffer_size(png, kIdatBytes);
    png_write_info(png, info);
    return true;
}

bool writeOneRow(png_structp png, const std::uint8_t *row) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_write_row(png, row);
    return true;
}

bool writeEnd(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_write_end(png, info);
    return true;
}

class PngWriter final : public RowWriter {
public:
    ~PngWriter() override {
        if (png_)
            png_destroy_write_struct(&png_, &info_png_);
    }

    bool open(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
        output_ = std::move(output);
        io_.output = output_.get();
        height_ = spec.height;
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io_, pngError, pngWarning);
        if (png_)
            info_png_ = png_create_info_struct(png_);
        if (!png_ || !info_png_) {
            setOutOfMemory(error);
            return false;
        }
        png_set_write_fn(png_, &io_, pngWrite, pngFlush);
        if (!writeHeader(png_, info_png_, spec)) {
            error = failure();
            return false;
        }
        return true;
    }

private:
    bool writeNext(const std::uint8_t *row, std::string &error) noexcept override {
        if (!writeOneRow(png_, row)) {
            error = failure();
            return false;
        }
        return true;
    }

    bool finishFile(std::string &error) noexcept override {
        if (!writeEnd(png_, info_png_)) {
            error = failure();
            return false;
        }
        return output_->finish(error);
    }

    std::string failure() const {
        try {
            if (output_->failed())
                return output_->reason();
            return std::string("PNG encoding failed: ") + (io_.message[0] ? io_.message : "unknown error");
        } catch (...) {
            return {};
        }
    }

    std::unique_ptr<Output> output_;
    PngIo io_;
    png_structp png_ = nullptr;
    png_infop info_png_ = nullptr;
};

} // namespace

std::unique_ptr<RowReader> openPngReader(std::unique_ptr<Input> input, std::string &error) {
    try {
        auto reader = std::make_unique<PngReader>();
        if (!reader->open(std::move(input), error))
            return nullptr;
        return reader;
    } catch (const std::bad_alloc &) {
        setOutOfMemory(error);
        return nullptr;
    }
}

std::unique_ptr<RowWriter> openPngWriter(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
    try {
        auto writer = std::make_unique<PngWriter>();
        if (!writer->open(std::move(output), spec, error))
            return nullptr;
        return writer;
    } catch (const std::bad_alloc &) {
        setOutOfMemory(error);
        return nullptr;
    }
}

} // namespace imageio::detail
