/* Internal to the image library: the byte streams the formats read and
 * write, the one sample conversion all readers share, and the table of
 * formats (probe, open reader, open writer), one file per format. Same
 * promises as imageio.h: no exceptions, a reason in `error` on failure. */
#ifndef ECW_TOOLS_IMAGEIO_FORMATS_H
#define ECW_TOOLS_IMAGEIO_FORMATS_H

#include "imageio.h"

#include <memory>
#include <new>
#include <string>
#include <utility>

namespace imageio::detail {

/* Bytes to read: a file the input owns, a stream it does not, or memory.
 * A stream that cannot seek keeps the bytes peeked for the probe and hands
 * them out first. Offsets are relative to where the input started. */
class Input {
public:
    static std::unique_ptr<Input> openFile(const std::string &fileName, std::string &error) noexcept;
    static std::unique_ptr<Input> fromStream(std::FILE *stream) noexcept;
    static std::unique_ptr<Input> fromMemory(const std::uint8_t *data, std::size_t size) noexcept;
    ~Input();
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    /* Up to `size` bytes; fewer only at the end or on a read error
     * (failed() then tells which). */
    std::size_t read(void *data, std::size_t size) noexcept;
    /* Reads exactly `size` bytes, or false. */
    bool readExact(void *data, std::size_t size) noexcept { return read(data, size) == size; }
    /* The first bytes without consuming them (at most kSignatureBytes). */
    std::size_t peek(std::uint8_t *data, std::size_t size) noexcept;
    bool seekable() const noexcept { return seekable_; }
    bool seek(std::uint64_t offset) noexcept; /* seekable inputs only */
    std::uint64_t position() const noexcept { return position_; }
    std::uint64_t size() noexcept; /* seekable inputs only; 0 if unknown */
    bool failed() const noexcept { return errno_ != 0; }
    /* "read error: <system reason>" after a failure, else "truncated". */
    std::string shortReason(const char *what) const;
    /* Everything from the current position into `out`, within kMaxFileBytes. */
    bool readRest(std::vector<std::uint8_t> &out, std::string &error) noexcept;

private:
    Input() = default;
    std::FILE *file_ = nullptr;
    bool owned_ = false;
    const std::uint8_t *memory_ = nullptr;
    std::size_t memorySize_ = 0;
    bool seekable_ = false;
    std::int64_t base_ = 0;      /* the stream's position when the input began */
    std::uint64_t position_ = 0; /* relative to base_ */
    std::uint8_t peeked_[kSignatureBytes] = {};
    std::size_t peekedSize_ = 0, peekedUsed_ = 0; /* non-seekable streams only */
    int errno_ = 0;
};

/* Bytes to write: a file the output owns (removed unless finished), a stream
 * it does not, or memory. The first failure's reason is kept and every later
 * call fails. */
class Output {
public:
    static std::unique_ptr<Output> openFile(const std::string &fileName, std::string &error) noexcept;
    static std::unique_ptr<Output> fromStream(std::FILE *stream) noexcept;
    static std::unique_ptr<Output> toMemory(std::vector<std::uint8_t> &bytes) noexcept;
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    bool write(const void *data, std::size_t size) noexcept;
    bool seekable() const noexcept { return seekable_; }
    bool seek(std::uint64_t offset) noexcept;
    std::uint64_t position() const noexcept { return position_; }
    std::uint64_t size() const noexcept { return size_; }
    /* Reads back written bytes (libtiff rereads its directory). */
    std::size_t read(void *data, std::size_t size) noexcept;
    /* Flushes; closes an owned file. False with the reason of the first
     * failure of any call. */
    bool finish(std::string &error) noexcept;
    bool failed() const noexcept { return !reason_.empty(); }
    const std::string &reason() const noexcept { return reason_; }
    /* Records a failure found by a format's library. */
    void fail(const std::string &reason) noexcept;

private:
    Output() = default;
    void failWithErrno(const char *what) noexcept;
    std::FILE *file_ = nullptr;
    bool owned_ = false;
    std::string path_; /* an owned file, removed unless finished */
    bool finished_ = false;
    bool reading_ = false; /* the last call on the file was a read */
    std::vector<std::uint8_t> *memory_ = nullptr;
    bool seekable_ = false;
    std::int64_t base_ = 0;
    std::uint64_t position_ = 0, size_ = 0;
    std::string reason_;
};

/* The layout of the rows a format's decoder produces before the shared
 * conversion: `colours` (1 or 3) samples and, with alpha, one more per pixel,
 * each a byte (maxValue up to 255) or a native-order 16-bit word. */
struct SampleLayout {
    std::uint32_t colours = 3;
    bool alpha = false;
    std::uint32_t maxValue = 255; /* 1 to 65535 */
    bool wide() const { return maxValue > 255; }
    std::uint32_t samplesPerPixel() const { return colours + (alpha ? 1 : 0); }
    std::size_t bytesPerPixel() const { return samplesPerPixel() * (wide() ? 2u : 1u); }
};

/* Turns decoded rows into 8-bit grey or RGB by imageio.h's rules. The
 * plain loop is the definition; common layouts take faster paths that the
 * tests hold to it. */
class SampleConverter {
public:
    void setLayout(const SampleLayout &layout) noexcept { layout_ = layout; }
    const SampleLayout &layout() const noexcept { return layout_; }
    /* The Conversion bits this layout implies. */
    unsigned conversions() const noexcept;
    /* `in` holds `width` pixels in the layout; `out` gets width x colours. */
    void convert(const void *in, std::uint8_t *out, std::uint32_t width) const noexcept;
    void convertPlain(const void *in, std::uint8_t *out, std::uint32_t width) const noexcept;

private:
    SampleLayout layout_;
};

/* Checks a header's size for a streaming reader or writer. */
bool checkSize(std::uint64_t width, std::uint64_t height, std::string &error) noexcept;
/* Checks it for a path that holds the whole image at `bytesPerPixel`
 * (kMaxPixels, kMaxHeldBytes). */
bool checkWholeSize(std::uint64_t width, std::uint64_t height, std::string &error,
                    std::uint64_t bytesPerPixel = 3) noexcept;

/* Fills the common fields of a reader's info from a layout. */
void describeSource(SourceInfo &info, Format format, std::uint32_t width, std::uint32_t height,
                    const SampleConverter &converter, std::uint32_t bitsPerSample) noexcept;

/* What a format's writer gets: rows already in the file's channels. */
struct WriterSpec {
    std::uint32_t width = 0, height = 0, channels = 0;
    int jpegQuality = 90;
    TiffCompression tiffCompression = TiffCompression::Default;
    int threads = 0; /* WriteOptions::threads */
    bool (*tiffFields)(void *tiff, const void *context) = nullptr; /* WriteOptions::tiffFields */
    const void *tiffFieldsContext = nullptr;
};

/* One entry of the format table (imageio.cpp). A format whose library the
 * build lacks keeps its probe; its open functions fail with a reason. */
struct FormatHandler {
    Format format;
    const char *name;
    bool (*probe)(const std::uint8_t *data, std::size_t size);
    std::unique_ptr<RowReader> (*openReader)(std::unique_ptr<Input> input, std::string &error);
    std::unique_ptr<RowWriter> (*openWriter)(std::unique_ptr<Output> output, const WriterSpec &spec,
                                             std::string &error);
};

const FormatHandler *findHandler(Format format) noexcept;

/* Each format's functions, in a file of its own (png.cpp, pnm.cpp, tiff.cpp,
 * jpeg.cpp; without_libraries.cpp or a platform's own for builds without
 * libpng, libtiff and libjpeg). */
std::unique_ptr<RowReader> openPnmReader(std::unique_ptr<Input> input, std::string &error);
std::unique_ptr<RowWriter> openPnmWriter(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error);
std::unique_ptr<RowReader> openPngReader(std::unique_ptr<Input> input, std::string &error);
std::unique_ptr<RowWriter> openPngWriter(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error);
std::unique_ptr<RowReader> openTiffReader(std::unique_ptr<Input> input, std::string &error);
std::unique_ptr<RowWriter> openTiffWriter(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error);
std::unique_ptr<RowReader> openJpegReader(std::unique_ptr<Input> input, std::string &error);
std::unique_ptr<RowWriter> openJpegWriter(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error);

/* For a format a build can only decode or encode whole (a platform's own
 * codec): a reader over an image decoded whole, and a writer that collects
 * the rows and encodes them at finish(). Both say they do not stream. */
std::unique_ptr<RowReader> heldImageReader(Image image, Format format, std::string &error);
using WholeEncoder = bool (*)(const Image &image, std::vector<std::uint8_t> &out, std::string &error) noexcept;
std::unique_ptr<RowWriter> collectingWriter(std::unique_ptr<Output> output, const WriterSpec &spec,
                                            WholeEncoder encode, std::string &error);
/* Checks a header's size and gives `out` its geometry and zeroed pixels. */
bool allocateImage(Image &out, std::uint64_t width, std::uint64_t height, std::uint32_t channels,
                   std::string &error) noexcept;

/* "out of memory", set without throwing. */
void setOutOfMemory(std::string &error) noexcept;

/* Makes a reader or writer of type T and opens it: T::open(args..., error).
 * Null with the reason in `error` when it does not open or there is no
 * memory for it. */
template <class Base, class T, class... Args>
std::unique_ptr<Base> makeOpened(std::string &error, Args &&...args) {
    try {
        auto made = std::make_unique<T>();
        if (!made->open(std::forward<Args>(args)..., error))
            return nullptr;
        return made;
    } catch (const std::bad_alloc &) {
        setOutOfMemory(error);
        return nullptr;
    }
}

} // namespace imageio::detail

#endif
