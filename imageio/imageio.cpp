// The format table, opening readers and writers, the row bookkeeping every
// reader and writer shares, and the whole-image helpers on top.
#include "imageio.h"

#include "formats.h"
#ifdef _WIN32
#include "wic.h"
#endif

#include <cstring>
#include <new>

namespace imageio {
namespace detail {
namespace {

// The length test comes first, so memcmp is not reached with fewer than the 8 bytes it compares.
bool probePng(const std::uint8_t *data, std::size_t size) {
    static const std::uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return size >= 8 && std::memcmp(data, png, 8) == 0;
}

// Three bytes settle it: the start-of-image marker FF D8 and the FF that opens the next marker,
// whichever marker that is.
bool probeJpeg(const std::uint8_t *data, std::size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

bool probeTiff(const std::uint8_t *data, std::size_t size) {
    // The letters give the byte order and the version number follows in that order: II is
    // little-endian, so 42 is stored as 42, 0, while MM stores it as 0, 42. 43 in place of 42
    // marks BigTIFF.
    return size >= 4 && ((data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0) ||
                         (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43)));
}

#ifdef _WIN32
// "BM", then the size of the header that follows the file header (at byte
// 14): one of the sizes the BMP versions define, so that two letters alone
// do not make a file a BMP.
bool probeBmp(const std::uint8_t *data, std::size_t size) {
    if (size < 16 || data[0] != 'B' || data[1] != 'M')
        return false;
    // Only the low 16 bits of the little-endian size are assembled, so bytes 40, 0 give 40. The
    // minimum of 16 bytes tested above is what makes data[15] readable.
    const unsigned header = data[14] | unsigned(data[15]) << 8;
    return header == 12 || header == 40 || header == 52 || header == 56 || header == 64 || header == 108 ||
           header == 124;
}
#endif

// Two bytes are the whole test, which makes this the weakest signature in the table: any text that
// begins with P and a digit from 1 to 7 matches.
bool probePnm(const std::uint8_t *data, std::size_t size) {
    return size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7';
}

// Probed in this order; the signatures do not overlap.
const FormatHandler kHandlers[] = {
    {Format::Png, "PNG", probePng, openPngReader, openPngWriter},
    {Format::Jpeg, "JPEG", probeJpeg, openJpegReader, openJpegWriter},
    {Format::Tiff, "TIFF", probeTiff, openTiffReader, openTiffWriter},
    {Format::Pnm, "PNM", probePnm, openPnmReader, openPnmWriter},
#ifdef _WIN32
    {Format::Bmp, "BMP", probeBmp, openBmpReader, openBmpWriter},
#endif
};

#ifdef _WIN32
// These texts are not built from kHandlers, so adding a format to the table means extending the
// matching messages in both branches by hand.
const char *const kReadableFormats = "not a PNG, PPM/PGM, TIFF, JPEG or BMP file";
const char *const kUnknownOutput = "unknown output format (use .png, .ppm, .pgm, .tif, .jpg or .bmp)";
#else
const char *const kReadableFormats = "not a PNG, PPM/PGM, TIFF or JPEG file";
const char *const kUnknownOutput = "unknown output format (use .png, .ppm, .pgm, .tif or .jpg)";
#endif

} // namespace

// The result points into the static table, so it stays valid and nobody frees it. Null also serves
// as the test for "this build lacks the format": it comes back for Unknown, and for Bmp outside
// Windows.
const FormatHandler *findHandler(Format format) noexcept {
    for (const FormatHandler &handler : kHandlers)
        if (handler.format == format)
            return &handler;
    return nullptr;
}

} // namespace detail

namespace {

// Gives the part after the last dot without the dot, so "Map.TIFF" becomes "tiff". A name without
// an extension, or one ending in a dot, gives an empty string.
std::string lowerExtension(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    const std::size_t dot = name.find_last_of('.');
    // A dot before the last separator belongs to a directory: in "v1.2/scan" the dot is at 2 and
    // the slash at 4, so there is no extension. Both kinds of slash count on every platform.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    std::string ext(name.substr(dot + 1));
    // Only ASCII letters change, independent of the locale. The bytes of multi-byte UTF-8
    // characters lie outside A to Z and pass through as they are.
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return ext;
}

// The common end of opening a file, a stream or a memory block: settles the format, then hands the
// input and its ownership to that format's reader. A format named by the caller skips the
// signature test, so a mismatch is left for the reader to find.
std::unique_ptr<RowReader> openFromInput(std::unique_ptr<detail::Input> input, Format format, std::string &error) {
    if (!input) {
        detail::setOutOfMemory(error);
        return nullptr;
    }
    if (format == Format::Unknown) {
        std::uint8_t head[kSignatureBytes];
        // Nothing rewinds the input before the reader gets it, so this depends on peek leaving the
        // bytes to be read again. n may be less than the buffer for a short file.
        const std::size_t n = input->peek(head, sizeof head);
        // Tested before the signature, so that a read error is reported as such and not as an
        // empty or unrecognised file.
        if (input->failed()) {
            error = input->shortReason("file");
            return nullptr;
        }
        format = formatFromSignature(head, n);
        if (format == Format::Unknown) {
            error = n == 0 ? "empty file" : detail::kReadableFormats;
            return nullptr;
        }
    }
    const detail::FormatHandler *handler = detail::findHandler(format);
    // Reached only with a format the caller named, since formatFromSignature returns formats from
    // the table or Unknown. Asking for Bmp outside Windows ends here.
    if (!handler) {
        error = "unknown input format";
        return nullptr;
    }
    return handler->openReader(std::move(input), error);
}

// Converts the caller's rows to the file's channels: luma for grey from
// colour, repetition for colour from grey.
class ChannelAdapter final : public RowWriter {
public:
    // `to` is the file's channels, the other count the caller's.
    ChannelAdapter(std::unique_ptr<RowWriter> inner, std::uint32_t width, std::uint32_t height, std::uint32_t to)
        : inner_(std::move(inner)), width_(width), to_(to), row_(std::size_t(width) * to) {
        // The base class counts rows against height_, so it must equal the inner writer's height.
        // streams_ is copied so that callers learn whether the writer underneath holds the whole
        // image.
        height_ = height;
        streams_ = inner_->streams();
    }

private:
    bool writeNext(const std::uint8_t *row, std::string &error) noexcept override {
        std::uint8_t *out = row_.data();
        for (std::uint32_t x = 0; x < width_; ++x) {
            // The adapter is made only when the two counts differ and each is 1 or 3, so 3 file
            // channels imply grey rows from the caller, and otherwise the rows are RGB.
            if (to_ == 3) {
                out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = row[x];
            } else {
                const std::uint8_t *rgb = row + 3 * std::size_t(x);
                // The weights sum to 1000 and the added 500 rounds to nearest. Pure red gives (299
                // x 255 + 500) / 1000 = 76745 / 1000 = 76; white gives 255500 / 1000 = 255, so the
                // cast cannot overflow.
                out[x] = std::uint8_t((299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u);
            }
        }
        // Goes through the public writeRow, not writeNext, so that the inner writer's own row
        // count advances; its finish() would otherwise report missing rows.
        return inner_->writeRow(out, error);
    }
    bool finishFile(std::string &error) noexcept override { return inner_->finish(error); }

    std::unique_ptr<RowWriter> inner_;
    std::uint32_t width_, to_;
    // One converted row, allocated once in the constructor. writeNext is noexcept and so must not
    // need to allocate.
    std::vector<std::uint8_t> row_;
};

// Checks the options, fills the spec for the format's writer and adds a ChannelAdapter when the
// rows differ from the file. options.channels describes the caller's rows, fileChannels what is
// stored; the spec gets the latter.
std::unique_ptr<RowWriter> openToOutput(std::unique_ptr<detail::Output> output, const WriteOptions &options,
                                        std::uint32_t fileChannels, std::string &error) {
    if (!output) {
        detail::setOutOfMemory(error);
        return nullptr;
    }
    if (options.channels != 1 && options.channels != 3) {
        error = "rows must have 1 or 3 channels, not " + std::to_string(options.channels);
        return nullptr;
    }
    if (!detail::checkSize(options.width, options.height, error))
        return nullptr;
    if (options.jpegQuality < 1 || options.jpegQuality > 100) {
        error = "JPEG quality must be 1 to 100";
        return nullptr;
    }
    const detail::FormatHandler *handler = detail::findHandler(options.format);
    if (!handler) {
        error = detail::kUnknownOutput;
        return nullptr;
    }
    detail::WriterSpec spec;
    spec.width = options.width;
    spec.height = options.height;
    spec.channels = fileChannels;
    spec.jpegQuality = options.jpegQuality;
    spec.tiffCompression = options.tiffCompression;
    spec.threads = options.threads;
    spec.tiffFields = options.tiffFields;
    spec.tiffFieldsContext = options.tiffFieldsContext;
    std::unique_ptr<RowWriter> writer = handler->openWriter(std::move(output), spec, error);
    // A null writer is returned as it is, with the reason the format's openWriter left in error.
    if (!writer || fileChannels == options.channels)
        return writer;
    // If this allocation throws, the writer is destroyed during unwinding and the public openers
    // turn the exception into an error text.
    return std::make_unique<ChannelAdapter>(std::move(writer), options.width, options.height, fileChannels);
}

} // namespace

const char *formatName(Format format) noexcept {
    const detail::FormatHandler *handler = detail::findHandler(format);
    return handler ? handler->name : "unknown";
}

Format formatFromName(std::string_view fileName) noexcept {
    // lowerExtension builds a string and may throw, which must not leave a noexcept function;
    // running out of memory therefore reads as Unknown.
    try {
        const std::string ext = lowerExtension(fileName);
        if (ext == "png")
            return Format::Png;
        if (ext == "ppm" || ext == "pgm" || ext == "pnm")
            return Format::Pnm;
        if (ext == "tif" || ext == "tiff")
            return Format::Tiff;
        if (ext == "jpg" || ext == "jpeg")
            return Format::Jpeg;
        // The table lookup keeps .bmp from naming a format that the build cannot open.
        if (ext == "bmp" && detail::findHandler(Format::Bmp))
            return Format::Bmp;
    } catch (const std::bad_alloc &) {
    }
    return Format::Unknown;
}

// The first match in table order wins. Fewer than kSignatureBytes may be passed, because each
// probe checks the length it needs itself.
Format formatFromSignature(const std::uint8_t *data, std::size_t size) noexcept {
    for (const detail::FormatHandler &handler : detail::kHandlers)
        if (handler.probe(data, size))
            return handler.format;
    return Format::Unknown;
}

std::string conversionNote(const SourceInfo &info) {
    std::string note;
    // Puts the separator before each part except the first, so the order of the tests below is the
    // order of the text.
    const auto add = [&note](const std::string &part) {
        if (!note.empty())
            note += "; ";
        note += part;
    };
    if (info.conversions & kColourToRgb)
        add("colours converted to RGB");
    if (info.conversions & kAlphaComposited)
        add("alpha composited over black");
    if (info.conversions & kRoundedTo8Bits)
        add(std::to_string(info.bitsPerSample) + "-bit samples rounded to 8 bits");
    if (info.conversions & kScaledTo8Bits)
        add(std::to_string(info.bitsPerSample) + "-bit samples scaled to 8 bits");
    if (info.conversions & kFirstPageOnly)
        add("the first of " + std::to_string(info.pages) + " pages only");
    if (info.conversions & kOrientationKept)
        add("its EXIF orientation " + std::to_string(info.orientation) +
            " not applied: the rows are kept as stored, so the image may show rotated or mirrored");
    if (info.conversions & kProfileDropped)
        add("its ICC colour profile dropped: the samples are kept as they are");
    // Holding the whole image is not a Conversion bit, so the note can be non-empty even when
    // conversions is 0.
    if (!info.streams)
        add("read whole, not row by row");
    return note;
}

// Wraps readNext with the checks shared by all readers. Failure is sticky: once failed_ is set,
// readNext is not called again, so implementations need no recovery from a half-read row.
bool RowReader::readRow(std::uint8_t *row, std::string &error) noexcept {
    if (failed_) {
        error = "an earlier read failed";
        return false;
    }
    // Asking for one row too many also marks the reader as failed, though all its rows were
    // delivered. For an image of height 0 the first call already ends here.
    if (rowsRead_ >= info_.height) {
        error = "read past the last row";
        failed_ = true;
        return false;
    }
    if (!readNext(row, error)) {
        failed_ = true;
        return false;
    }
    // Counted only after success, so that inside readNext rowsRead() is the zero-based index of
    // the row wanted.
    ++rowsRead_;
    return true;
}

// The counterpart of readRow for writers. A write after a successful finish() is refused without
// setting failed_, since the file is already complete.
bool RowWriter::writeRow(const std::uint8_t *row, std::string &error) noexcept {
    if (failed_ || finished_) {
        error = finished_ ? "write after finish" : "an earlier write failed";
        return false;
    }
    // A surplus row spoils the file: failed_ is set, so a later finish() fails even though the
    // right number of rows came before.
    if (rowsWritten_ >= height_) {
        error = "more rows than the image's height";
        failed_ = true;
        return false;
    }
    if (!writeNext(row, error)) {
        failed_ = true;
        return false;
    }
    ++rowsWritten_;
    return true;
}

// Of the outcomes, only a successful finishFile sets finished_; the failures below set failed_.
// Either flag blocks a second attempt, so finishFile runs at most once per writer.
bool RowWriter::finish(std::string &error) noexcept {
    if (finished_) {
        error = "finished twice";
        return false;
    }
    if (failed_) {
        error = "an earlier write failed";
        return false;
    }
    // Finishing early is final: with 90 of 100 rows written, the writer is marked failed and the
    // other 10 can no longer be added.
    if (rowsWritten_ != height_) {
        failed_ = true;
        error = "only " + std::to_string(rowsWritten_) + " of " + std::to_string(height_) + " rows written";
        return false;
    }
    if (!finishFile(error)) {
        failed_ = true;
        return false;
    }
    finished_ = true;
    return true;
}

std::unique_ptr<RowReader> openReader(const std::string &fileName, std::string &error, Format format) noexcept {
    try {
        std::unique_ptr<detail::Input> input = detail::Input::openFile(fileName, error);
        // Returns here to keep openFile's reason; openFromInput would replace it with the
        // out-of-memory text for a null input.
        if (!input)
            return nullptr;
        return openFromInput(std::move(input), format, error);
    } catch (const std::bad_alloc &) {
        detail::setOutOfMemory(error);
        return nullptr;
    }
}

std::unique_ptr<RowReader> openReader(std::FILE *stream, std::string &error, Format format) noexcept {
    try {
        return openFromInput(detail::Input::fromStream(stream), format, error);
    } catch (const std::bad_alloc &) {
        detail::setOutOfMemory(error);
        return nullptr;
    }
}

std::unique_ptr<RowWriter> openWriter(const std::string &fileName, const WriteOptions &options,
                                      std::string &error) noexcept {
    try {
        // The caller's options are const, so the format found from the name goes into a copy.
        WriteOptions named = options;
        if (named.format == Format::Unknown)
            named.format = formatFromName(fileName);
        // Must precede Output::openFile, or an unsupported name would already have created or
        // replaced a file.
        if (!detail::findHandler(named.format)) {
            error = detail::kUnknownOutput;
            return nullptr;
        }
        const std::string ext = lowerExtension(fileName);
        // The extension decides even if options.format names another format. Colour rows for
        // "a.pgm" give 1 here against 3 in the options, which makes openToOutput insert the
        // ChannelAdapter; .pnm keeps the caller's count.
        const std::uint32_t channels = ext == "pgm" ? 1 : ext == "ppm" ? 3 : options.channels;
        // The options are checked before the file is made.
        if (!detail::checkSize(options.width, options.height, error))
            return nullptr;
        return openToOutput(detail::Output::openFile(fileName, error), named, channels, error);
    } catch (const std::bad_alloc &) {
        detail::setOutOfMemory(error);
        return nullptr;
    }
}

std::unique_ptr<RowWriter> openWriter(std::FILE *stream, const WriteOptions &options, std::string &error) noexcept {
    try {
        // A stream has no name to choose channels by, so the file gets the caller's count and no
        // adapter is needed.
        return openToOutput(detail::Output::fromStream(stream), options, options.channels, error);
    } catch (const std::bad_alloc &) {
        detail::setOutOfMemory(error);
        return nullptr;
    }
}

// ---- Whole images ----

namespace {

// Borrows the image without copying it. The SourceInfo fields not set here keep their defaults, 8
// bits and no conversions, so conversionNote() is empty for it.
class ImageReader final : public RowReader {
public:
    explicit ImageReader(const Image &image) : image_(image) {
        info_.width = image.width;
        info_.height = image.height;
        info_.channels = image.channels;
    }

private:
    bool readNext(std::uint8_t *row, std::string &) noexcept override {
        // readRow has already ensured that rowsRead() is below the height. The index is widened
        // before the multiplication, so the offset is not computed in 32 bits where size_t is
        // larger.
        std::memcpy(row, image_.pixels.data() + std::size_t(rowsRead()) * image_.rowBytes(), image_.rowBytes());
        return true;
    }
    const Image &image_;
};

// The pixel count must match exactly, not just suffice: ImageReader and writeWhole compute row
// addresses from the three dimensions and check nothing further.
bool validImage(const Image &image, std::string &error) {
    if (image.width == 0 || image.height == 0 || (image.channels != 1 && image.channels != 3) ||
        image.pixels.size() != std::size_t(image.width) * image.height * image.channels) {
        error = "invalid image";
        return false;
    }
    return true;
}

bool decodeFrom(std::unique_ptr<detail::Input> input, Image &out, std::string &error, SourceInfo *info) {
    std::unique_ptr<RowReader> reader = openFromInput(std::move(input), Format::Unknown, error);
    if (!reader)
        return false;
    // Copied before any row is read, so the caller has the header's details even when readAll then
    // fails. If opening fails, both info and out are left untouched.
    if (info)
        *info = reader->info();
    return readAll(*reader, out, error);
}

} // namespace

std::unique_ptr<RowReader> imageReader(const Image &image) noexcept {
    std::string error;
    if (!validImage(image, error))
        return nullptr;
    // The nothrow form turns a failed allocation into null, as an invalid image does; the caller
    // cannot tell the two apart.
    return std::unique_ptr<RowReader>(new (std::nothrow) ImageReader(image));
}

bool readAll(RowReader &reader, Image &out, std::string &error) noexcept {
    try {
        // The result is built in a local image and moved over only when complete, so a failure
        // from here on leaves out empty, not partly filled.
        out = Image();
        const SourceInfo &info = reader.info();
        Image image;
        if (!detail::allocateImage(image, info.width, info.height, info.channels, error))
            return false;
        // Starts at the reader's position and stores each row at its own index. If two rows were
        // already taken, reading resumes at y = 2 and rows 0 and 1 keep the zeros from
        // allocateImage.
        for (std::uint32_t y = reader.rowsRead(); y < info.height; ++y)
            if (!reader.readRow(image.pixels.data() + std::size_t(y) * image.rowBytes(), error))
                return false;
        out = std::move(image);
        return true;
    } catch (const std::bad_alloc &) {
        detail::setOutOfMemory(error);
        return false;
    }
}

bool decodeImage(const std::uint8_t *data, std::size_t size, Image &out, std::string &error,
                 SourceInfo *info) noexcept {
    try {
        return decodeFrom(detail::Input::fromMemory(data, size), out, error, info);
    } catch (const std::bad_alloc &) {
        detail::setOutOfMemory(error);
        return false;
    }
}

bool readImage(const std::string &fileName, Image &out, std::string &error, SourceInfo *info) noexcept {
    try {
        std::unique_ptr<detail::Input> input = detail::Input::openFile(fileName, error);
        if (!input)
            return false;
        const std::uint64_t size = input->size();
        // The size is considered only for seekable input, so a pipe opened by name is not refused
        // here. A file of exactly kMaxFileBytes, 1073741824 bytes, still passes.
        if (input->seekable() && size > kMaxFileBytes) {
            error = "file is larger than " + std::to_string(kMaxFileBytes) + " bytes";
            return false;
        }
        return decodeFrom(std::move(input), out, error, info);
    } catch (const std::bad_alloc &) {
        detail::setOutOfMemory(error);
        return false;
    }
}

namespace {

// Accepts null so that callers can pass an open call's result directly; the reason is then already
// in error. It owns the writer, so an early return destroys it unfinished. The image must have
// passed validImage.
bool writeWhole(std::unique_ptr<RowWriter> writer, const Image &image, std::string &error) {
    if (!writer)
        return false;
    for (std::uint32_t y = 0; y < image.height; ++y)
        if (!writer->writeRow(image.pixels.data() + std::size_t(y) * image.rowBytes(), error))
            return false;
    return writer->finish(error);
}

} // namespace

bool encodeImage(Format format, const Image &image, std::vector<std::uint8_t> &out, std::string &error) noexcept {
    try {
        if (!validImage(image, error))
            return false;
        WriteOptions options;
        options.format = format;
        options.width = image.width;
        options.height = image.height;
        options.channels = image.channels;
        // Declared ahead of the writer that fills it and moved to out only after that writer has
        // finished and been destroyed. On failure out keeps its former contents.
        std::vector<std::uint8_t> bytes;
        if (!writeWhole(openToOutput(detail::Output::toMemory(bytes), options, image.channels, error), image, error))
            return false;
        out = std::move(bytes);
        return true;
    } catch (const std::bad_alloc &) {
        detail::setOutOfMemory(error);
        return false;
    }
}

bool writeImage(const std::string &fileName, const Image &image, std::string &error) noexcept {
    try {
        // Checked before openWriter, so that an invalid image does not replace an existing file.
        if (!validImage(image, error))
            return false;
        WriteOptions options;
        options.width = image.width;
        options.height = image.height;
        options.channels = image.channels;
        // options.format is left Unknown, which makes openWriter take the format from the name.
        return writeWhole(openWriter(fileName, options, error), image, error);
    } catch (const std::bad_alloc &) {
        detail::setOutOfMemory(error);
        return false;
    }
}

namespace detail {

bool allocateImage(Image &out, std::uint64_t width, std::uint64_t height, std::uint32_t channels,
                   std::string &error) noexcept {
    out = Image();
    // Has to come before the product below, which relies on bounded sizes. At the kMaxPixels
    // limit, 16384 x 16384 x 3 = 805306368 still fits a 32-bit size_t.
    if (!checkWholeSize(width, height, error))
        return false;
    try {
        out.pixels.assign(std::size_t(width * height * channels), 0);
    } catch (const std::bad_alloc &) {
        setOutOfMemory(error);
        return false;
    }
    // The dimensions are set only once the pixels exist, so a failure leaves a consistent empty
    // image.
    out.width = std::uint32_t(width);
    out.height = std::uint32_t(height);
    out.channels = channels;
    return true;
}

} // namespace detail
} // namespace imageio
