// TIFF through libtiff, over memory: reading takes every layout libtiff's
// RGBA interface knows (strips or tiles, 1 to 16 bits, palette, YCbCr...);
// writing gives 8-bit grey or RGB, deflate-compressed. Messages go to a
// per-file handler instead of standard error.
#include "formats.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace imageio::detail {
namespace {

// A file in memory: read from `data`, or written into `output`.
struct MemoryFile {
    // Read only when `output` is null. The bytes belong to the caller and must outlive the TIFF
    // handle.
    const std::uint8_t *data = nullptr;
    // End of the readable bytes. In writing it starts at 0 and grows with the furthest byte
    // written; SEEK_END and memorySize both answer from it.
    std::uint64_t size = 0;
    // Can lie beyond `size` while writing, because memorySeek lets a writer move past the end.
    std::uint64_t position = 0;
    // Being non-null is what makes the file writable. While writing, reads are served from this
    // vector as well.
    std::vector<std::uint8_t> *output = nullptr;
    // Set by memoryWrite, which can only hand libtiff a count of 0; encodeTiff reads it to tell
    // lack of memory from other failures.
    bool outOfMemory = false;
};

// Serves both modes, so libtiff can read back what it has written. A request across the end gets a
// short count: with size 100 and position 90, asking for 20 bytes gives 10, and the next call
// gives 0.
extern "C" tmsize_t memoryRead(thandle_t handle, void *buffer, tmsize_t count) {
    auto *file = static_cast<MemoryFile *>(handle);
    // The position test must come before the subtraction below, which would wrap if a seek had
    // left the position past the end.
    if (count <= 0 || file->position >= file->size)
        return 0;
    const std::uint64_t n = std::min<std::uint64_t>(std::uint64_t(count), file->size - file->position);
    const std::uint8_t *source = file->output ? file->output->data() : file->data;
    std::memcpy(buffer, source + std::size_t(file->position), std::size_t(n)); // n <= size, a size_t
    file->position += n;
    return tmsize_t(n);
}

extern "C" tmsize_t memoryWrite(thandle_t handle, void *buffer, tmsize_t count) {
    auto *file = static_cast<MemoryFile *>(handle);
    if (!file->output || count < 0)
        return 0;
    // A seek past the end leaves a gap that resize fills with zeros: 8 bytes held, position 16 and
    // count 4 give 20 bytes, of which 8 to 15 are zero.
    const std::uint64_t end = file->position + std::uint64_t(count);
    if (end > kMaxFileBytes) // no encoded image of ours comes near this
        return 0;
    // The exception has to stop here, since it must not travel through libtiff's C code.
    try {
        if (end > file->output->size())
            file->output->resize(std::size_t(end));
    } catch (const std::bad_alloc &) {
        file->outOfMemory = true;
        return 0;
    }
    std::memcpy(file->output->data() + std::size_t(file->position), buffer, std::size_t(count));
    file->position = end;
    // libtiff goes back to patch offsets in bytes already written, so a write that ends early must
    // not shrink the size.
    file->size = std::max(file->size, end);
    return count;
}

// The sum wraps modulo 2^64, which makes negative moves work: from position 100, an offset of 2^64
// - 10 lands on 90.
extern "C" toff_t memorySeek(thandle_t handle, toff_t offset, int whence) {
    auto *file = static_cast<MemoryFile *>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = file->position;
    else if (whence == SEEK_END)
        base = file->size;
    // toff_t is unsigned; libtiff passes negative moves as wrapped values.
    const std::uint64_t target = base + offset;
    // A reader may stop exactly at the end but not beyond it; this also catches a move to before
    // byte 0, which wraps to a huge value. A writer may go past the end, and memoryWrite then
    // fills the gap.
    if (!file->output && target > file->size)
        return toff_t(-1);
    file->position = target;
    return target;
}

// There is nothing to release: the bytes belong to whoever set up the MemoryFile.
extern "C" int memoryClose(thandle_t) { return 0; }
extern "C" toff_t memorySize(thandle_t handle) { return static_cast<MemoryFile *>(handle)->size; }
// Returning 0 says that no mapping exists, so libtiff goes through memoryRead.
extern "C" int memoryMap(thandle_t, void **, toff_t *) { return 0; }
extern "C" void memoryUnmap(thandle_t, void *, toff_t) {}

// Keeps the first error message; warnings are dropped.
struct Messages {
    // An empty string means that no error has been reported yet; keepError and reason both test
    // for that.
    char first[256] = {0};
};

// The message is formatted into a smaller buffer first, then joined to the module name. Both steps
// cut long text instead of overrunning, so a message keeps at most 199 characters.
extern "C" int keepError(TIFF *, void *userData, const char *module, const char *format, va_list args) {
    auto *messages = static_cast<Messages *>(userData);
    if (messages->first[0] == 0) {
        char text[200];
        std::vsnprintf(text, sizeof text, format, args);
        std::snprintf(messages->first, sizeof messages->first, "%s%s%s", module ? module : "", module ? ": " : "",
                      text);
    }
    return 1; // handled: nothing reaches standard error
}

extern "C" int dropWarning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// Closes the handle on every way out, exceptions included. Declare it after the MemoryFile and
// Messages it uses: it is then destroyed before them, and TIFFClose can still call back into both.
struct TiffCloser {
    TIFF *tiff;
    ~TiffCloser() {
        if (tiff)
            TIFFClose(tiff);
    }
};

// The handle keeps the addresses of `file` and `messages`, so both must outlive it. A null result
// means failure, with the cause in `messages` if libtiff gave one.
TIFF *openMemory(MemoryFile &file, const char *mode, Messages &messages) {
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, dropWarning, nullptr);
    // No single allocation beyond what the largest accepted image needs.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(std::min<std::uint64_t>(kMaxPixels * 4, kMaxFileBytes)));
    TIFF *tiff = TIFFClientOpenExt("memory", mode, &file, memoryRead, memoryWrite, memorySeek, memoryClose,
                                   memorySize, memoryMap, memoryUnmap, options);
    // libtiff copies the options while opening, so they can be freed at once, whether or not the
    // open succeeded.
    TIFFOpenOptionsFree(options);
    return tiff;
}

std::string reason(const char *what, const Messages &messages) {
    std::string text = what;
    if (messages.first[0]) {
        text += ": ";
        text += messages.first;
    }
    return text;
}

} // namespace

static bool decodeTiff(const std::uint8_t *data, std::size_t size, Image &out, std::string &error) noexcept {
    try {
        MemoryFile file;
        file.data = data;
        file.size = size;
        Messages messages;
        // The "m" turns off memory mapping, in line with memoryMap.
        TiffCloser tiff{openMemory(file, "rm", messages)};
        if (!tiff.tiff) {
            error = reason("damaged TIFF file", messages);
            return false;
        }
        std::uint32_t width = 0, height = 0;
        // TIFFGetField leaves its variable alone when a tag is absent, so these starting values
        // act as defaults: a file that names no photometric is decoded to three channels.
        std::uint16_t samples = 1, photometric = PHOTOMETRIC_RGB;
        TIFFGetField(tiff.tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff.tiff, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tiff.tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetField(tiff.tiff, TIFFTAG_PHOTOMETRIC, &photometric);
        // Two samples are grey plus one extra, such as alpha. Palette images are not counted as
        // grey and give three channels, even if their colours are all greys.
        const bool grey = (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
                          samples <= 2;
        char why[1024] = {0};
        if (!TIFFRGBAImageOK(tiff.tiff, why)) {
            error = std::string("unsupported TIFF layout: ") + why;
            return false;
        }
        // The sides come from the file, so they must pass allocateImage before the raster is sized
        // from them.
        if (!allocateImage(out, width, height, grey ? 1 : 3, error))
            return false;
        // The RGBA interface produces 4 bytes per pixel; alpha is dropped.
        std::vector<std::uint32_t> raster(std::size_t(width) * height);
        // The last argument makes libtiff stop at the first error, so a damaged strip fails the
        // whole read. The top-left orientation puts the top row first, the order in which the loop
        // below fills `out`.
        if (!TIFFReadRGBAImageOriented(tiff.tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 1)) {
            error = reason("damaged or truncated TIFF file", messages);
            out = Image();
            return false;
        }
        std::uint8_t *dst = out.pixels.data();
        for (std::uint32_t pixel : raster) {
            // libtiff expands grey to equal red, green and blue, so red alone carries the value;
            // white-is-zero files are already inverted by then.
            if (grey) {
                *dst++ = std::uint8_t(TIFFGetR(pixel));
            } else {
                *dst++ = std::uint8_t(TIFFGetR(pixel));
                *dst++ = std::uint8_t(TIFFGetG(pixel));
                *dst++ = std::uint8_t(TIFFGetB(pixel));
            }
        }
        return true;
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        out = Image();
        return false;
    }
}

static bool encodeTiff(const Image &image, std::vector<std::uint8_t> &out, std::string &error) noexcept {
    try {
        // Must be empty, because `file.size` starts at 0 and has to agree with the vector.
        out.clear();
        MemoryFile file;
        file.output = &out;
        Messages messages;
        TiffCloser tiff{openMemory(file, "w", messages)};
        if (!tiff.tiff) {
            error = reason("TIFF encoding failed", messages);
            return false;
        }
        TIFFSetField(tiff.tiff, TIFFTAG_IMAGEWIDTH, image.width);
        TIFFSetField(tiff.tiff, TIFFTAG_IMAGELENGTH, image.height);
        TIFFSetField(tiff.tiff, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(image.channels));
        TIFFSetField(tiff.tiff, TIFFTAG_BITSPERSAMPLE, std::uint16_t(8));
        TIFFSetField(tiff.tiff, TIFFTAG_PHOTOMETRIC,
                     image.channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        TIFFSetField(tiff.tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff.tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        // The compression has to be set before the predictor, a tag that libtiff knows only once
        // the deflate codec is chosen. The strip size comes last because it is worked out from the
        // width, samples and bits set above.
        TIFFSetField(tiff.tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tiff.tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        TIFFSetField(tiff.tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff.tiff, 0));
        // libtiff may change the row it encodes (the predictor works in
        // place), so each row goes through a scratch copy.
        std::vector<std::uint8_t> row(image.rowBytes());
        // Rows go in from top to bottom, as libtiff cannot write the lines of a compressed strip
        // out of order.
        for (std::uint32_t y = 0; y < image.height; ++y) {
            std::memcpy(row.data(), image.pixels.data() + std::size_t(y) * row.size(), row.size());
            if (TIFFWriteScanline(tiff.tiff, row.data(), y, 0) != 1) {
                error = file.outOfMemory ? std::string("out of memory") : reason("TIFF encoding failed", messages);
                return false;
            }
        }
        // TIFFClose returns nothing, so the flush is what reveals a failure to write the last
        // strip or the directory.
        const int flushed = TIFFFlush(tiff.tiff);
        TIFFClose(tiff.tiff);
        // Keeps TiffCloser from closing the handle a second time.
        tiff.tiff = nullptr;
        // The memory flag is tested after the close, which may itself still write.
        if (!flushed || file.outOfMemory) {
            error = file.outOfMemory ? std::string("out of memory") : reason("TIFF encoding failed", messages);
            out.clear();
            return false;
        }
        return true;
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        return false;
    }
}


// The whole file is loaded and decoded before a reader is returned, so damage anywhere in the
// image shows up here and not at a later row. The file's bytes are dropped on return; only the
// decoded image is handed on.
std::unique_ptr<RowReader> openTiffReader(std::unique_ptr<Input> input, std::string &error) {
    std::vector<std::uint8_t> bytes;
    if (!input->readRest(bytes, error))
        return nullptr;
    Image image;
    if (!decodeTiff(bytes.data(), bytes.size(), image, error))
        return nullptr;
    return heldImageReader(std::move(image), Format::Tiff, error);
}

// encodeTiff needs a complete image, so it is passed as a callback for collectingWriter instead of
// being fed row by row.
std::unique_ptr<RowWriter> openTiffWriter(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
    return collectingWriter(std::move(output), spec, encodeTiff, error);
}

} // namespace imageio::detail
