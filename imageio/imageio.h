/* Image files for the command-line host, its tests and the benchmark: read
 * PNG, PNM (PPM/PGM), TIFF and JPEG, write PNG, PNM, TIFF and JPEG, a row at
 * a time (on Windows also BMP, all but PNM through the system's own codecs:
 * wic.h), and the two image measures every comparison uses (area reduction,
 * PSNR).
 *
 * Promises:
 * - No function throws; every failure is a false or null result with a
 *   one-line, human-readable reason in `error` (no trailing full stop, no
 *   file name: the caller adds the name).
 * - Input is untrusted: every size, count and offset read from a file is
 *   checked against the named limits below and against the bytes actually
 *   present, so a damaged or truncated file gives an error, never a crash or
 *   an unbounded allocation.
 * - Streaming: a reader hands out rows top to bottom, each once, and a writer
 *   takes them the same way; both hold a few rows (a strip or a tile row for
 *   TIFF) whatever the height. Only the paths that hold a whole image (the
 *   Image helpers, an interlaced PNG, a progressive JPEG, a TIFF read from a
 *   pipe or stored in an orientation other than top-left) are bound by
 *   kMaxPixels and kMaxFileBytes; a reader says when it holds the whole
 *   image (SourceInfo::streams), a writer when it holds every row
 *   (RowWriter::streams()).
 * - File names are UTF-8 on every platform.
 * - Threads: a reader or writer is used by one thread at a time; different
 *   objects and the free functions may be used from several threads at once.
 *   A PNG writer compresses on threads of its own (up to 8, each with a
 *   segment of about 1 MiB of rows, or one row when wider), all joined
 *   before its finish() or destructor returns.
 *
 * Input as people bring it is reduced to 8-bit grey or RGB by one set of rules,
 * the same for every format:
 * - Alpha is composited over black: each colour sample becomes v x a / max,
 *   so opaque pixels keep their value and transparent ones become black.
 *   Aerial and satellite mosaics mark the area outside their footprint as
 *   transparent and show it black (no data), and a transparent pixel's own
 *   colour is often left undefined by the tool that made it; compositing in
 *   the stored (gamma-encoded) values keeps opaque pixels bit for bit. A
 *   single transparent colour (PNG tRNS) and transparent palette entries
 *   count as alpha.
 * - Samples of more than 8 bits (16-bit PNG and TIFF, PNM with a maximum
 *   above 255) are rounded to the nearest 8-bit value, round(v x 255 / max),
 *   halves up; with alpha, round(v x a x 255 / max^2). Fewer than 8 bits
 *   (1, 2, 4-bit grey, a PNM maximum under 255) are scaled the same way.
 *   Samples above a PNM maximum are clamped to it.
 * - A palette becomes RGB; grey and grey with alpha stay grey (1 channel),
 *   so grey can be written as PGM, grey PNG or grey TIFF.
 * - Colour spaces the file stores otherwise (TIFF CMYK, YCbCr, Lab; JPEG
 *   YCbCr) are converted to RGB by the format's library; CMYK JPEG is refused.
 *   TIFF layouts other than interleaved 8- or 16-bit grey or RGB with an
 *   optional unassociated alpha (palettes, white-is-zero, separate planes,
 *   associated alpha, those colour spaces) are all converted by libtiff's
 *   RGBA interface, which takes the high byte of 16-bit samples instead of
 *   rounding them.
 * Each applied conversion sets a bit of SourceInfo::conversions, and
 * conversionNote() says them in one line for standard error.
 */
#ifndef ECW_TOOLS_IMAGEIO_H
#define ECW_TOOLS_IMAGEIO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace imageio {

/* Largest input file read into memory (the whole-image paths only): 1 GiB is
 * far beyond any image the 32-bit host can hold and keeps a mistaken
 * argument from exhausting memory. */
inline constexpr std::uint64_t kMaxFileBytes = 1ull << 30;

/* Largest image held whole: 2^28 pixels (16384 x 16384), 768 MiB as RGB.
 * Sizes read from headers are checked against this before anything is
 * allocated. Streaming readers and writers are not bound by it. */
inline constexpr std::uint64_t kMaxPixels = 1ull << 28;

/* Most bytes a reader holding a whole image keeps, whatever it holds: an
 * interlaced PNG as stored (up to 8 bytes a pixel), a TIFF through libtiff's
 * RGBA interface (4), a progressive JPEG's coefficients (2 a sample), an
 * Image (1 or 3). 768 MiB is kMaxPixels of RGB; layouts of more bytes a
 * pixel are held to fewer pixels, so that a few bytes of header cannot make
 * a reader reserve gigabytes. */
inline constexpr std::uint64_t kMaxHeldBytes = 768ull << 20;

/* Widest image read or written: 2^22 pixels. A row of 16-bit RGBA then takes
 * 32 MiB, so a reader's few rows stay small; the codec itself tops out well
 * below this width. */
inline constexpr std::uint32_t kMaxWidth = 1u << 22;

/* Tallest image: 2^31 - 1 rows, the most PNG and the host's signed row
 * numbers allow. */
inline constexpr std::uint32_t kMaxHeight = 0x7FFFFFFFu;

/* Most a streaming reader holds at once for one strip or tile row (TIFF):
 * 256 MiB is a 65,536-pixel-wide row of 512-line tiles at 8 bytes a pixel. */
inline constexpr std::uint64_t kMaxBufferBytes = 256ull << 20;

/* Bmp exists in Windows builds only: elsewhere no table entry has it. */
enum class Format { Unknown, Png, Pnm, Tiff, Jpeg, Bmp };

/* "PNG", "PNM", "TIFF", "JPEG", "BMP" or "unknown". */
const char *formatName(Format format) noexcept;

/* The format a file name's extension names (case-insensitive): .png, .ppm /
 * .pgm / .pnm, .tif / .tiff, .jpg / .jpeg, and .bmp where the build has
 * BMP. */
Format formatFromName(std::string_view fileName) noexcept;

/* The format the first bytes of a file announce (signature), or Unknown.
 * Sixteen bytes are enough for every format. */
Format formatFromSignature(const std::uint8_t *data, std::size_t size) noexcept;
inline constexpr std::size_t kSignatureBytes = 16;

/* Conversions a reader applies (SourceInfo::conversions), one bit each. */
enum Conversion : unsigned {
    kAlphaComposited = 1u << 0, /* alpha or transparency composited over black */
    kRoundedTo8Bits = 1u << 1,  /* samples of more than 8 bits rounded to 8 */
    kScaledTo8Bits = 1u << 2,   /* samples of fewer than 8 bits scaled to 8 */
    kColourToRgb = 1u << 3,     /* CMYK, YCbCr, Lab... converted to RGB by the library */
    kFirstPageOnly = 1u << 4,   /* a file of several images (TIFF pages): the first read */
    kOrientationKept = 1u << 5, /* an orientation the file asks for (JPEG's EXIF) not applied */
    kProfileDropped = 1u << 6,  /* an ICC colour profile not carried over */
};

/* What a reader found in the file and what it hands out. */
struct SourceInfo {
    Format format = Format::Unknown;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;      /* of the rows handed out: 1 grey, 3 RGB */
    std::uint32_t bitsPerSample = 8; /* as stored: 1 to 16 (PNM: the bits of its maximum) */
    bool alpha = false;              /* an alpha channel, transparent colour or palette entries */
    bool palette = false;
    bool streams = true;             /* false: the reader holds the whole image */
    unsigned conversions = 0;        /* Conversion bits */
    std::uint32_t pages = 1;         /* images in the file (kFirstPageOnly) */
    std::uint32_t orientation = 1;   /* the EXIF orientation asked for, 1 to 8 (kOrientationKept) */
};

/* The conversions and a whole-image read in one line without a full stop,
 * e.g. "alpha composited over black; 16-bit samples rounded to 8 bits", or
 * empty when the rows are the file's samples as they are. */
std::string conversionNote(const SourceInfo &info);

/* A source of rows, top to bottom, each once. Made by openReader (files) or
 * by a caller (generated images, images in memory): an implementation sets
 * info_ in its constructor or open step and implements readNext. */
class RowReader {
public:
    virtual ~RowReader() = default;
    RowReader(const RowReader &) = delete;
    RowReader &operator=(const RowReader &) = delete;

    const SourceInfo &info() const noexcept { return info_; }
    std::size_t rowBytes() const noexcept { return std::size_t(info_.width) * info_.channels; }
    std::uint32_t rowsRead() const noexcept { return rowsRead_; }

    /* Fills row[0 .. rowBytes()) with the next row. False with a reason on a
     * damaged or truncated file, a read error (the system's reason), or
     * past the last row; after a failure every later call fails too. */
    bool readRow(std::uint8_t *row, std::string &error) noexcept;

protected:
    RowReader() = default;
    /* Reads row rowsRead() (always below the height, never after a failure). */
    virtual bool readNext(std::uint8_t *row, std::string &error) noexcept = 0;
    SourceInfo info_;

private:
    std::uint32_t rowsRead_ = 0;
    bool failed_ = false;
};

/* Opens a file for reading. The format is recognised by the file's first
 * bytes unless `format` names one. The reader owns the file. */
std::unique_ptr<RowReader> openReader(const std::string &fileName, std::string &error,
                                      Format format = Format::Unknown) noexcept;

/* Reads from an open stream, e.g. standard input (binary mode on Windows is
 * the caller's business), from its current position. The stream is not
 * closed and must outlive the reader. A stream that cannot seek is read
 * once, front to back; TIFF, which needs to seek, is then read whole into
 * memory (kMaxFileBytes). */
std::unique_ptr<RowReader> openReader(std::FILE *stream, std::string &error,
                                      Format format = Format::Unknown) noexcept;

/* How a TIFF writer stores its samples. Default is deflate, except where the
 * writer cannot compress (Windows, images past 256 MB of samples: see
 * wic.h), where it is none; the others are what they say or a refusal. */
enum class TiffCompression { Default, None, Lzw, Deflate };

/* What a writer is given. */
struct WriteOptions {
    Format format = Format::Unknown; /* for a file name: Unknown means by its extension */
    std::uint32_t width = 0;         /* 1 to kMaxWidth */
    std::uint32_t height = 0;        /* 1 to kMaxHeight */
    std::uint32_t channels = 0;      /* of the rows given: 1 grey, 3 RGB */
    int jpegQuality = 90;            /* 1 to 100 */
    TiffCompression tiffCompression = TiffCompression::Default;
    int threads = 0;                 /* PNG compression threads: 0 as many as the machine has, at most 8 */
    /* TIFF through libtiff only: called with the open TIFF (a TIFF *) after
     * the image's own fields and before the first row, to set more fields
     * (GeoTIFF tags); `tiffFieldsContext` is passed on. Ignored by the other
     * formats and by the Windows build, whose TIFF writer is the system's. */
    bool (*tiffFields)(void *tiff, const void *context) = nullptr;
    const void *tiffFieldsContext = nullptr;
};

/* A sink of rows, top to bottom, each once. PNG is written with a fast
 * compression (zlib level 1, run-length matches, the Sub filter), in
 * segments compressed on several threads (WriteOptions::threads; the file
 * is the same for every count): 20 Mpixel of photographs in about 0.15 s on
 * 8 threads, half the raw size (docs/imageio.md);
 * TIFF deflate-compressed with the horizontal predictor, in strips; JPEG at
 * the options' quality, 4:2:0. */
class RowWriter {
public:
    virtual ~RowWriter() = default;
    RowWriter(const RowWriter &) = delete;
    RowWriter &operator=(const RowWriter &) = delete;

    /* Takes row[0 .. width x channels) as the next row. False with a reason
     * on a write error (the system's, e.g. "No space left on device"); after
     * a failure every later call fails too, finish() included. */
    bool writeRow(const std::uint8_t *row, std::string &error) noexcept;

    /* After the last row: completes the file and flushes it; closes a file
     * opened by name. False with the system's reason when any write, the
     * flush or the close failed, or when rows are missing. A writer destroyed
     * without a successful finish() removes a file it opened by name. */
    bool finish(std::string &error) noexcept;

    /* False when the writer holds every row and encodes the file at
     * finish() (a format without a row interface in this build): the
     * image is then bound by kMaxPixels. */
    bool streams() const noexcept { return streams_; }
    std::uint32_t rowsWritten() const noexcept { return rowsWritten_; }

protected:
    RowWriter() = default;
    virtual bool writeNext(const std::uint8_t *row, std::string &error) noexcept = 0;
    virtual bool finishFile(std::string &error) noexcept = 0;
    std::uint32_t height_ = 0;
    bool streams_ = true;

private:
    std::uint32_t rowsWritten_ = 0;
    bool failed_ = false;
    bool finished_ = false;
};

/* Creates (or replaces) a file. The format is the options' or the name's
 * extension's. The file's channels are the rows' except that a .pgm name
 * writes grey (colour becomes its luma, 0.299 R + 0.587 G + 0.114 B,
 * rounded) and a .ppm name colour (grey repeated). */
std::unique_ptr<RowWriter> openWriter(const std::string &fileName, const WriteOptions &options,
                                      std::string &error) noexcept;

/* Writes to an open stream (a temporary file, standard output), from its
 * current position; options.format must name the format. The stream is not
 * closed; finish() flushes it, and the caller still checks its close. TIFF
 * needs a stream that can seek. */
std::unique_ptr<RowWriter> openWriter(std::FILE *stream, const WriteOptions &options, std::string &error) noexcept;

/* ---- Measures ---- */

/* Area reduction of a row source to width x height, streaming: it keeps one
 * source row and one output row's sums. Each output sample is the mean of
 * the source area the output pixel covers, partial source pixels weighted by
 * the fraction covered (computed exactly in integers: a source pixel is
 * `width` units wide and an output pixel the source's width). With equal
 * sizes the output is the source.
 *
 * With `block` (1 or more), output pixel (i, j) is instead the mean of the
 * block x block area centred on source pixel (i x block, j x block), cut at
 * the image's edges: the reduced levels of codecs that keep every block-th
 * sample and round sizes up (JPEG 2000). Every output pixel's centre must
 * then lie in the source: (width - 1) x block below the source's width, and
 * the same for the height. */
class AreaReducer {
public:
    /* `source` must outlive the reducer and is read by it alone. Sizes that
     * cannot be reduced (0, or larger than the source) make every next()
     * fail with the reason. */
    AreaReducer(RowReader &source, std::uint32_t width, std::uint32_t height) noexcept;
    AreaReducer(RowReader &source, std::uint32_t width, std::uint32_t height, std::uint32_t block) noexcept;
    std::uint32_t width() const noexcept { return width_; }
    std::uint32_t height() const noexcept { return height_; }
    std::uint32_t channels() const noexcept { return channels_; }
    /* Fills row[0 .. width x channels) with the next output row, 0 to 255,
     * unrounded. */
    bool next(double *row, std::string &error) noexcept;
    /* The same rounded to the nearest 8-bit value, halves up. */
    bool nextRounded(std::uint8_t *row, std::string &error) noexcept;

private:
    struct Tap {
        std::uint32_t x;      /* source column */
        std::uint32_t weight; /* units of it covered */
    };
    /* Output pixel `o`'s interval [lo, hi) along an axis of `size` source
     * pixels, in units where a source pixel is unit(output pixels) long. */
    void span(std::uint64_t o, std::uint64_t size, std::uint64_t &lo, std::uint64_t &hi) const noexcept;
    std::uint64_t unit(std::uint64_t outputs) const noexcept { return block_ ? 2 : outputs; }
    bool nextSums(std::string &error) noexcept;
    bool reduceNextSourceRow(std::string &error) noexcept;

    RowReader &source_;
    std::uint32_t width_, height_, channels_ = 0;
    std::uint32_t block_ = 0;
    std::uint64_t rowArea_ = 1; /* units the output row being made covers vertically */
    std::string invalid_;
    std::vector<std::uint32_t> tapStart_;  /* per output column into taps_, one extra at the end */
    std::vector<Tap> taps_;
    std::vector<std::uint64_t> columnArea_; /* units each output column covers horizontally */
    std::vector<std::uint8_t> sourceRow_;
    std::vector<std::uint64_t> reduced_; /* the last source row, reduced horizontally */
    std::vector<std::uint64_t> sums_;    /* the output row being made */
    std::int64_t reducedY_ = -1;         /* which source row reduced_ holds */
    std::uint32_t nextOut_ = 0;
};

/* PSNR over 8-bit samples: 10 log10(255^2 / mean squared error) over every
 * sample, grey counted as three equal samples so that grey and colour images
 * compare. The reference may be unrounded (an area reduction): it is the
 * ideal the image is measured against, and is not rounded to 8 bits first,
 * so the figure belongs to the image alone and a reference's own rounding
 * neither helps nor hurts it. Identical samples give +infinity. */
class PsnrAccumulator {
public:
    /* One row of `width` pixels; each side has 1 or 3 channels. */
    void add(const std::uint8_t *reference, std::uint32_t referenceChannels, const std::uint8_t *image,
             std::uint32_t imageChannels, std::uint32_t width) noexcept;
    void add(const double *reference, std::uint32_t referenceChannels, const std::uint8_t *image,
             std::uint32_t imageChannels, std::uint32_t width) noexcept;
    double decibels() const noexcept; /* NaN before any sample */
    double meanSquaredError() const noexcept;

private:
    std::uint64_t integerSquares_ = 0; /* exact, from 8-bit references */
    double squares_ = 0;               /* from unrounded references */
    std::uint64_t samples_ = 0;
};

/* PSNR of rows given one at a time (a decoder's output) against a reference
 * reader: against the reference itself when the sizes agree and no block is
 * given, else against its area reduction to width x height (AreaReducer,
 * unrounded; `block` as there). */
class RowComparer {
public:
    RowComparer(RowReader &reference, std::uint32_t width, std::uint32_t height, std::uint32_t block = 0) noexcept;
    /* The next row of `width` pixels of 1 or 3 channels. False with the
     * reason when the reference cannot give its next row. */
    bool add(const std::uint8_t *row, std::uint32_t channels, std::string &error) noexcept;
    std::uint32_t rowsAdded() const noexcept { return rows_; }
    double decibels() const noexcept { return accumulator_.decibels(); }
    double meanSquaredError() const noexcept { return accumulator_.meanSquaredError(); }

private:
    RowReader &reference_;
    std::uint32_t width_, height_;
    std::unique_ptr<AreaReducer> reducer_; /* null when the sizes agree */
    std::string invalid_;
    std::vector<std::uint8_t> referenceRow_;
    std::vector<double> reducedRow_;
    PsnrAccumulator accumulator_;
    std::uint32_t rows_ = 0;
};

/* PSNR of `image` (a reader) against `reference` (a reader): when the sizes
 * differ and `fit` is set, against the reference's area reduction to the
 * image's size (unrounded); otherwise the sizes must agree. Reads both to
 * the end. */
bool comparePsnr(RowReader &reference, RowReader &image, bool fit, double &decibels, std::string &error) noexcept;

/* ---- Whole images (tests and small tools) ---- */

/* Pixels top row first, rows tightly packed (width x channels bytes). */
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0; /* 1: grey, 3: red, green, blue */
    std::vector<std::uint8_t> pixels;

    std::size_t rowBytes() const { return std::size_t(width) * channels; }
};

/* A reader over an image in memory; `image` must outlive it. */
std::unique_ptr<RowReader> imageReader(const Image &image) noexcept;

/* Reads every row of `reader` into `out` (within kMaxPixels). */
bool readAll(RowReader &reader, Image &out, std::string &error) noexcept;

/* Decodes an image held in memory; the format comes from its signature.
 * `info`, when given, receives what the reader reported. */
bool decodeImage(const std::uint8_t *data, std::size_t size, Image &out, std::string &error,
                 SourceInfo *info = nullptr) noexcept;

/* Reads a file of any supported format, recognised by its content. */
bool readImage(const std::string &fileName, Image &out, std::string &error, SourceInfo *info = nullptr) noexcept;

/* Encodes `image` in `format` into memory (JPEG at quality 90). */
bool encodeImage(Format format, const Image &image, std::vector<std::uint8_t> &out,
                 std::string &error) noexcept;

/* Writes `image` in the format its file name's extension names, with
 * openWriter's channel rules. */
bool writeImage(const std::string &fileName, const Image &image, std::string &error) noexcept;

/* Area reduction rounded to 8 bits (nearest, halves up): the image one would
 * look at. `width` and `height` must be 1 up to the source's size. */
bool downscaleArea(const Image &source, std::uint32_t width, std::uint32_t height, Image &out,
                   std::string &error) noexcept;

/* PSNR of two images of the same size (PsnrAccumulator's definition). */
bool psnr(const Image &a, const Image &b, double &decibels, std::string &error) noexcept;

/* PSNR of `image` against `reference` reduced to its size by area, unrounded
 * (comparePsnr with fit). */
bool psnrFit(const Image &reference, const Image &image, double &decibels, std::string &error) noexcept;

} // namespace imageio

#endif
