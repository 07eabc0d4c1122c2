// TIFF through libtiff, on the library's byte streams. Reading goes a row
// (strips) or a row of tiles at a time: 8- and 16-bit grey or RGB (with an optional
// unassociated alpha, samples interleaved) is decoded as stored and goes
// through the shared sample conversion; every other layout libtiff's RGBA
// interface knows (palette, 1 to 4 bits, white-is-zero, YCbCr, CMYK, Lab,
// separate planes, associated alpha) is converted by that interface, band by
// band. A file not stored top row first is read whole through the same
// interface. Writing gives 8-bit grey or RGB, deflate-compressed with the
// horizontal predictor, in strips. Messages go to a per-file handler instead
// of standard error.
#include "formats.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace imageio::detail {
namespace {

// What libtiff's callbacks reach: the input being read or the output being
// written.
struct TiffStream {
    Input *input = nullptr;
    Output *output = nullptr;
};

// Serves both directions, because libtiff may also read back from a file it is writing. A null
// input therefore means that output must be set. A short count is passed on as it is, and libtiff
// sees the truncation from it.
extern "C" tmsize_t streamRead(thandle_t handle, void *buffer, tmsize_t count) {
    auto *stream = static_cast<TiffStream *>(handle);
    if (count <= 0)
        return 0;
    const std::size_t n = stream->input ? stream->input->read(buffer, std::size_t(count))
                                        : stream->output->read(buffer, std::size_t(count));
    return tmsize_t(n);
}

// Reports all or nothing: a failed write gives 0 even if part of the data went out. A stream
// opened for reading has no output and also gets 0.
extern "C" tmsize_t streamWrite(thandle_t handle, void *buffer, tmsize_t count) {
    auto *stream = static_cast<TiffStream *>(handle);
    if (!stream->output || count < 0)
        return 0;
    return stream->output->write(buffer, std::size_t(count)) ? count : 0;
}

extern "C" toff_t streamSize(thandle_t handle) {
    auto *stream = static_cast<TiffStream *>(handle);
    return stream->input ? stream->input->size() : stream->output->size();
}

// Unsigned wrap-around does the subtraction: from position 100, a move of -8 arrives as 2^64 - 8
// and the sum wraps to 92. An input refuses targets beyond its end, which also catches a move to
// before the start, since that wraps to a huge value.
extern "C" toff_t streamSeek(thandle_t handle, toff_t offset, int whence) {
    auto *stream = static_cast<TiffStream *>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = stream->input ? stream->input->position() : stream->output->position();
    else if (whence == SEEK_END)
        base = streamSize(handle);
    // toff_t is unsigned; libtiff passes negative moves as wrapped values.
    const std::uint64_t target = base + offset;
    if (stream->input) {
        if (target > stream->input->size() || !stream->input->seek(target))
            return toff_t(-1);
    } else if (!stream->output->seek(target)) {
        return toff_t(-1);
    }
    return target;
}

// TIFFClose calls this, but the stream belongs to the reader or writer object. The writer still
// needs its output afterwards, to finish it.
extern "C" int streamClose(thandle_t) { return 0; }
// Returning 0 tells libtiff that there is no mapping, so file data comes through streamRead.
extern "C" int streamMap(thandle_t, void **, toff_t *) { return 0; }
extern "C" void streamUnmap(thandle_t, void *, toff_t) {}

// Keeps the first error message; warnings are dropped.
struct Messages {
    // An empty string means that no error has been reported yet; keepError and reason() both test
    // for that.
    char first[256] = {0};
};

// Later errors are often only consequences of the first, so they do not replace it. Both the text
// and the joined "module: text" are cut to their buffers and stay terminated.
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

// libtiff keeps the addresses of stream and messages for as long as the handle is open, so both
// must outlive it and must not move. The reader and the writer hold them as members for that
// reason. Returns null on failure, usually with the cause left in messages.
TIFF *openStream(TiffStream &stream, const char *mode, Messages &messages) {
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, dropWarning, nullptr);
    // No single allocation of libtiff's beyond what one strip or tile row
    // may take.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kMaxBufferBytes));
    TIFF *tiff = TIFFClientOpenExt("stream", mode, &stream, streamRead, streamWrite, streamSeek, streamClose,
                                   streamSize, streamMap, streamUnmap, options);
    // The options are only needed during the open call, which copies the settings into the handle.
    // They are freed whether or not the open succeeded.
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

// True for either kind of alpha, at any place among the extra samples. This is wider than the
// plainAlpha test in TiffReader::open, which accepts exactly one unassociated channel. Extra
// samples of unspecified kind do not count. The kinds array belongs to libtiff and must not be
// freed.
bool hasAlpha(TIFF *tiff) {
    std::uint16_t count = 0;
    std::uint16_t *kinds = nullptr;
    if (!TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &kinds) || !kinds)
        return false;
    for (std::uint16_t i = 0; i < count; ++i)
        if (kinds[i] == EXTRASAMPLE_ASSOCALPHA || kinds[i] == EXTRASAMPLE_UNASSALPHA)
            return true;
    return false;
}

// open() settles on one of four ways to produce rows: direct scanlines, direct tiles, bands
// through the RGBA interface, or the whole image in memory. The flags direct_, tiled_ and whole_
// record the choice, and readNext() follows them.
class TiffReader final : public RowReader {
public:
    // The RGBA state refers to the open TIFF, so it is released first. The members are destroyed
    // after this body, so stream_ and input_ still exist while TIFFClose runs.
    ~TiffReader() override {
        if (rgbaBegun_)
            TIFFRGBAImageEnd(&rgba_);
        if (tiff_)
            TIFFClose(tiff_);
    }

    bool open(std::unique_ptr<Input> input, std::string &error) {
        if (!input->seekable()) {
            // libtiff seeks all over the file: one that cannot seek is read
            // into memory first.
            if (!input->readRest(fileBytes_, error))
                return false;
            input = Input::fromMemory(fileBytes_.data(), fileBytes_.size());
            if (!input) {
                setOutOfMemory(error);
                return false;
            }
            info_.streams = false;
        }
        input_ = std::move(input);
        // Must be set before openStream, because libtiff reads the file header through the
        // callbacks during the open.
        stream_.input = input_.get();
        // The "m" turns off memory mapping, in keeping with streamMap.
        tiff_ = openStream(stream_, "rm", messages_);
        if (!tiff_) {
            error = failure("damaged TIFF file");
            return false;
        }
        // TIFFGetField leaves its variable alone when a tag is absent, so these starting values
        // stand in for missing tags. A file without a photometric tag is thus taken as
        // white-is-zero, which keeps it off the direct path.
        std::uint32_t width = 0, height = 0;
        std::uint16_t samples = 1, bits = 1, photometric = PHOTOMETRIC_MINISWHITE, planar = PLANARCONFIG_CONTIG,
                      format = SAMPLEFORMAT_UINT, orientation = ORIENTATION_TOPLEFT, compression = COMPRESSION_NONE;
        TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(tiff_, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLEFORMAT, &format);
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_ORIENTATION, &orientation);
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_COMPRESSION, &compression);
        if (!checkSize(width, height, error))
            return false;
        tiled_ = TIFFIsTiled(tiff_) != 0;
        const bool alpha = hasAlpha(tiff_);
        const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;

        // Grey or RGB as stored, with at most an unassociated alpha after
        // the colours.
        std::uint16_t extraCount = 0;
        std::uint16_t *extra = nullptr;
        TIFFGetField(tiff_, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
        // Zero means that the stored samples are not plain RGB or black-is-zero grey.
        // White-is-zero gets 0 although it counts as grey above: its values need inverting, which
        // the RGBA interface does.
        const std::uint32_t colours = photometric == PHOTOMETRIC_RGB ? 3 : photometric == PHOTOMETRIC_MINISBLACK ? 1 : 0;
        const bool plainAlpha = extraCount == 1 && extra && extra[0] == EXTRASAMPLE_UNASSALPHA;
        // All conditions must hold for samples to be used as stored. For instance, 16-bit RGB with
        // four samples qualifies if the fourth is unassociated alpha, but not if it is associated.
        // With one sample per pixel there is only one plane, so the planar setting does not
        // matter.
        direct_ = colours != 0 && (bits == 8 || bits == 16) && format == SAMPLEFORMAT_UINT &&
                  orientation == ORIENTATION_TOPLEFT && compression != COMPRESSION_OJPEG &&
                  (planar == PLANARCONFIG_CONTIG || samples == 1) &&
                  (samples == colours || (samples == colours + 1 && plainAlpha));
        // What the file has that the rows cannot carry: more pages, and a
        // colour profile.
        const tdir_t pages = TIFFNumberOfDirectories(tiff_);
        if (pages > 1) {
            info_.conversions |= kFirstPageOnly;
            info_.pages = std::uint32_t(pages);
        }
        std::uint32_t profileBytes = 0;
        void *profile = nullptr;
        if (TIFFGetField(tiff_, TIFFTAG_ICCPROFILE, &profileBytes, &profile) && profile && profileBytes > 0)
            info_.conversions |= kProfileDropped;
        if (direct_) {
            SampleLayout layout;
            layout.colours = colours;
            layout.alpha = samples == colours + 1;
            layout.maxValue = bits == 16 ? 65535u : 255u;
            converter_.setLayout(layout);
            describeSource(info_, Format::Tiff, width, height, converter_, bits);
            rowBytes_ = std::size_t(width) * layout.bytesPerPixel();
            // TIFFReadScanline writes as many bytes as libtiff computes for a row, while band_ is
            // sized from rowBytes_. They must agree or the decode would run past the buffer. For
            // 100 pixels of 16-bit RGB both are 600.
            if (std::uint64_t(TIFFScanlineSize64(tiff_)) != rowBytes_) {
                error = failure("damaged TIFF file");
                return false;
            }
            return openBands(error);
        }

        // libtiff's RGBA functions expect a message buffer of 1024 bytes, so this must not be made
        // smaller.
        char why[1024] = {0};
        if (!TIFFRGBAImageOK(tiff_, why)) {
            error = std::string("unsupported TIFF layout: ") + why;
            return false;
        }
        info_.format = Format::Tiff;
        info_.width = width;
        info_.height = height;
        info_.channels = grey ? 1 : 3;
        info_.bitsPerSample = bits;
        info_.alpha = alpha;
        info_.palette = photometric == PHOTOMETRIC_PALETTE;
        if (alpha)
            info_.conversions |= kAlphaComposited;
        // A 16-bit CMYK file is marked as rounded and 1-bit grey as scaled, while 8 bits gets
        // neither mark. Palette files with few bits are left out because their samples are indices
        // and not intensities.
        if (bits > 8)
            info_.conversions |= kRoundedTo8Bits;
        else if (bits < 8 && !info_.palette)
            info_.conversions |= kScaledTo8Bits;
        if (!grey && photometric != PHOTOMETRIC_RGB && !info_.palette)
            info_.conversions |= kColourToRgb;
        // Taken before TIFFRGBAImageBegin, so rgbaBegun_ stays false and the destructor has no
        // RGBA state to release on this path.
        if (orientation != ORIENTATION_TOPLEFT)
            return readWhole(error);
        if (!TIFFRGBAImageBegin(&rgba_, tiff_, 0, why)) {
            error = std::string("unsupported TIFF layout: ") + why;
            return false;
        }
        // Set only after a successful begin, so that the destructor ends exactly what was begun.
        rgbaBegun_ = true;
        // The interface delivers the bottom row first unless told otherwise. readNext() indexes
        // the raster from the top, so without this each band would come out upside down.
        rgba_.req_orientation = ORIENTATION_TOPLEFT;
        return openBands(error);
    }

private:
    // Sizes the band: a strip or a row of tiles, as the file is stored.
    bool openBands(std::string &error) {
        std::uint32_t rows = 0;
        if (tiled_) {
            std::uint32_t tileWidth = 0;
            TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &tileWidth);
            TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &rows);
            tileWidth_ = tileWidth;
            if (tileWidth == 0 || rows == 0) {
                error = "damaged TIFF file: no tile size";
                return false;
            }
        } else {
            TIFFGetFieldDefaulted(tiff_, TIFFTAG_ROWSPERSTRIP, &rows);
        }
        // A missing rows-per-strip tag defaults to 2^32 - 1, meaning one strip for the whole
        // image, so the height caps it: an image of 100 rows gets a band of 100. The lower limit
        // of 1 matters because loadBand() divides by bandRows_.
        bandRows_ = std::max<std::uint32_t>(1, std::min(rows, info_.height));
        if (direct_ && !tiled_)
            bandRows_ = 1; // read a row at a time
        // A raster pixel of the RGBA interface is one packed 32-bit word, hence 4. On the direct
        // path the size follows from the stored row.
        const std::uint64_t pixelBytes = direct_ ? rowBytes_ / info_.width : 4;
        const std::uint64_t bandBytes = std::uint64_t(bandRows_) * info_.width * pixelBytes;
        const std::uint64_t tileBytes = tiled_ ? std::uint64_t(TIFFTileSize64(tiff_)) : 0;
        if (bandBytes > kMaxBufferBytes || tileBytes > kMaxBufferBytes) {
            if (direct_) {
                error = "TIFF tiles of more than " + std::to_string(kMaxBufferBytes) + " bytes a row";
                return false;
            }
            // The RGBA interface can read fewer rows than a strip holds.
            bandRows_ = std::uint32_t(std::max<std::uint64_t>(1, kMaxBufferBytes / (info_.width * pixelBytes)));
        }
        // Only the buffers of the chosen path are allocated. For direct strips bandRows_ is 1, so
        // band_ holds a single scanline.
        if (direct_) {
            band_.resize(std::size_t(bandRows_) * rowBytes_);
            if (tiled_)
                tile_.resize(std::size_t(TIFFTileSize64(tiff_)));
        } else {
            raster_.resize(std::size_t(bandRows_) * info_.width);
        }
        return true;
    }

    bool readWhole(std::string &error) {
        info_.streams = false;
        // The raster takes four bytes per pixel whatever the depth of the file, so the memory
        // check is made with that size before anything is allocated.
        if (!checkWholeSize(info_.width, info_.height, error, sizeof(std::uint32_t)))
            return false;
        raster_.resize(std::size_t(info_.width) * info_.height);
        if (!TIFFReadRGBAImageOriented(tiff_, info_.width, info_.height, raster_.data(), ORIENTATION_TOPLEFT, 1)) {
            error = failure("damaged or truncated TIFF file");
            return false;
        }
        // Makes the image one band starting at row 0: readNext() then skips loadBand(), and the
        // row number is directly the index into the raster.
        whole_ = true;
        bandStart_ = 0;
        bandRows_ = info_.height;
        return true;
    }

    // Loads the band holding row y.
    bool loadBand(std::uint32_t y, std::string &error) {
        // Rounds y down to the start of its band, and the last band may be shorter. With bands of
        // 32 rows in an image of 100, row 70 loads rows 64 to 95, and row 96 loads only the 4 rows
        // that are left.
        bandStart_ = y / bandRows_ * bandRows_;
        const std::uint32_t rows = std::min(bandRows_, info_.height - bandStart_);
        // Cleared until the load is complete, so a failure halfway does not leave a partly filled
        // buffer marked as usable.
        loaded_ = false;
        if (!direct_) {
            rgba_.row_offset = int(bandStart_);
            rgba_.col_offset = 0;
            if (!TIFFRGBAImageGet(&rgba_, raster_.data(), info_.width, rows)) {
                error = failure("damaged or truncated TIFF file");
                return false;
            }
        } else {
            // Only tiled files get here on the direct path, since readNext() handles direct strips
            // itself. openBands() has refused a tile width of 0, which would keep the loop below
            // from advancing.
            const std::size_t pixelBytes = rowBytes_ / info_.width;
            const std::size_t tileRowBytes = std::size_t(tileWidth_) * pixelBytes;
            for (std::uint32_t x = 0; x < info_.width; x += tileWidth_) {
                if (TIFFReadTile(tiff_, tile_.data(), x, bandStart_, 0, 0) < 0) {
                    error = failure("damaged or truncated TIFF file");
                    return false;
                }
                // Tiles are stored at full size even where they stick out over the right edge, so
                // the copy is clipped while the source still steps by a full tile row. With a
                // width of 100 and tiles of 64, the second tile gives 36 pixels per row.
                const std::size_t bytes = std::size_t(std::min(tileWidth_, info_.width - x)) * pixelBytes;
                for (std::uint32_t r = 0; r < rows; ++r)
                    std::memcpy(band_.data() + r * rowBytes_ + x * pixelBytes, tile_.data() + r * tileRowBytes, bytes);
            }
        }
        loaded_ = true;
        return true;
    }

    bool readNext(std::uint8_t *row, std::string &error) noexcept override {
        // The function is noexcept, so a bad_alloc leaving it would end the program. Building an
        // error text can allocate as well, and is therefore inside the try block.
        try {
            const std::uint32_t y = rowsRead();
            if (direct_ && !tiled_) {
                // libtiff decodes a strip row by row when rows are read in
                // order: it holds the strip's compressed bytes only.
                if (TIFFReadScanline(tiff_, band_.data(), y, 0) != 1) {
                    error = failure("damaged or truncated TIFF file");
                    return false;
                }
                converter_.convert(band_.data(), row, info_.width);
                return true;
            }
            // Rows are asked for in rising order, so only the end of the band has to be tested.
            // The first call loads because loaded_ starts out false.
            if (!whole_ && (!loaded_ || y >= bandStart_ + bandRows_) && !loadBand(y, error))
                return false;
            // Position within the band: row 70 in a band starting at 64 is row 6 of the buffer.
            const std::size_t at = std::size_t(y - bandStart_);
            if (direct_) {
                converter_.convert(band_.data() + at * rowBytes_, row, info_.width);
                return true;
            }
            const std::uint32_t *pixel = raster_.data() + at * info_.width;
            // For grey images the RGBA interface puts the same value in red, green and blue, so
            // red alone is enough.
            if (info_.channels == 1) {
                for (std::uint32_t x = 0; x < info_.width; ++x)
                    row[x] = std::uint8_t(TIFFGetR(pixel[x]));
            } else {
                for (std::uint32_t x = 0; x < info_.width; ++x, row += 3) {
                    row[0] = std::uint8_t(TIFFGetR(pixel[x]));
                    row[1] = std::uint8_t(TIFFGetG(pixel[x]));
                    row[2] = std::uint8_t(TIFFGetB(pixel[x]));
                }
            }
            return true;
        } catch (const std::bad_alloc &) {
            setOutOfMemory(error);
            return false;
        }
    }

    // An input failure comes first, because libtiff's own message would then only describe its
    // effect, such as a short read.
    std::string failure(const char *what) const {
        if (input_ && input_->failed())
            return input_->shortReason("TIFF file");
        return reason(what, messages_);
    }

    std::vector<std::uint8_t> fileBytes_; // a file read from a pipe
    std::unique_ptr<Input> input_;
    TiffStream stream_;
    Messages messages_;
    TIFF *tiff_ = nullptr;
    TIFFRGBAImage rgba_{};
    bool rgbaBegun_ = false;
    // loaded_ concerns only files read through loadBand(); direct strips and whole images do not
    // use it.
    bool direct_ = false, tiled_ = false, whole_ = false, loaded_ = false;
    SampleConverter converter_;
    std::size_t rowBytes_ = 0; // direct: one row as stored
    std::uint32_t tileWidth_ = 0;
    std::uint32_t bandStart_ = 0, bandRows_ = 1;
    std::vector<std::uint8_t> band_, tile_; // direct
    std::vector<std::uint32_t> raster_;     // through the RGBA interface
};

// A file of this many raw bytes or more is written as BigTIFF: deflate
// rarely grows data, but a classic TIFF's 32-bit offsets end at 4 GiB and
// the margin of two keeps a poorly compressing image well inside them.
constexpr std::uint64_t kBigTiffRawBytes = 1ull << 31;

// The order is fixed: open() sets the tags, the rows follow from top to bottom, and finishFile()
// completes the file. If finishFile() is not reached, the destructor discards the handle.
class TiffWriter final : public RowWriter {
public:
    ~TiffWriter() override {
        if (tiff_)
            TIFFCleanup(tiff_); // unfinished: nothing more is written
    }

    bool open(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
        output_ = std::move(output);
        height_ = spec.height;
        // libtiff goes back to fill in offsets once the data is written, so a pipe cannot serve as
        // output. The test comes before the open, which already writes the file header.
        if (!output_->seekable()) {
            error = "TIFF needs a file or stream that can seek";
            return false;
        }
        stream_.output = output_.get();
        // Widened to 64 bits before multiplying. An RGB image of 30000 by 30000 has 2.7 billion
        // raw bytes and becomes BigTIFF; one of 20000 by 20000 has 1.2 billion and stays classic.
        const bool big = std::uint64_t(spec.width) * spec.height * spec.channels >= kBigTiffRawBytes;
        tiff_ = openStream(stream_, big ? "w8" : "w", messages_);
        if (!tiff_) {
            error = failure();
            return false;
        }
        TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, spec.width);
        TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, spec.height);
        TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(spec.channels));
        TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, std::uint16_t(8));
        TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, spec.channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff_, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        const bool packed = spec.tiffCompression != TiffCompression::None;
        // LZW and None are matched by name, and any other setting gives deflate.
        TIFFSetField(tiff_, TIFFTAG_COMPRESSION,
                     spec.tiffCompression == TiffCompression::Lzw ? COMPRESSION_LZW
                     : packed                                     ? COMPRESSION_ADOBE_DEFLATE
                                                                  : COMPRESSION_NONE);
        // The predictor tag belongs to the LZW and deflate codecs and is only known to libtiff
        // once one of them is selected, so this must come after the compression tag.
        if (packed)
            TIFFSetField(tiff_, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        // Passing 0 asks for libtiff's default, which is worked out from the row size. Width,
        // samples and bits must therefore be set already.
        TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff_, 0));
        // Runs after the tags above, so the callback sees them and can add to them, and before the
        // first row, while the layout may still be set. If it fails, the destructor drops the
        // unfinished handle.
        if (spec.tiffFields && !spec.tiffFields(tiff_, spec.tiffFieldsContext)) {
            error = "the TIFF's further fields could not be set";
            return false;
        }
        try {
            row_.resize(std::size_t(spec.width) * spec.channels);
        } catch (const std::bad_alloc &) {
            setOutOfMemory(error);
            return false;
        }
        return true;
    }

private:
    bool writeNext(const std::uint8_t *row, std::string &error) noexcept override {
        // libtiff may change the row it encodes (the predictor works in
        // place), so each row goes through a scratch copy.
        std::memcpy(row_.data(), row, row_.size());
        // The buffer holds one interleaved 8-bit row, matching the tags set in open(). The final 0
        // is the sample plane, which has no effect with contiguous samples.
        if (TIFFWriteScanline(tiff_, row_.data(), rowsWritten(), 0) != 1) {
            error = failure();
            return false;
        }
        return true;
    }

    bool finishFile(std::string &error) noexcept override {
        // TIFFClose returns nothing, so an explicit flush is the way to learn whether the last
        // strip and the directory were written.
        const int flushed = TIFFFlush(tiff_);
        TIFFClose(tiff_);
        // The handle is gone after TIFFClose; without this the destructor would clean it up a
        // second time.
        tiff_ = nullptr;
        if (!flushed) {
            // Must precede finish(), so that the output knows about the failure when it is
            // finished. failure() can still be called here because messages_ and output_ do not
            // depend on the closed handle.
            output_->fail(failure()); // a file opened by name is then removed
            return output_->finish(error);
        }
        return output_->finish(error);
    }

    // Prefers the output's own reason, since a write error there is what makes libtiff fail. The
    // noexcept functions above call this, so an exception while building the text gives an empty
    // string instead of ending the program.
    std::string failure() const {
        try {
            if (output_->failed())
                return output_->reason();
            return reason("TIFF encoding failed", messages_);
        } catch (...) {
            return {};
        }
    }

    std::unique_ptr<Output> output_;
    TiffStream stream_;
    Messages messages_;
    TIFF *tiff_ = nullptr;
    std::vector<std::uint8_t> row_;
};

} // namespace

std::unique_ptr<RowReader> openTiffReader(std::unique_ptr<Input> input, std::string &error) {
    return makeOpened<RowReader, TiffReader>(error, std::move(input));
}

// The output must be able to seek; TiffWriter::open refuses one that cannot before writing
// anything to it.
std::unique_ptr<RowWriter> openTiffWriter(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
    return makeOpened<RowWriter, TiffWriter>(error, std::move(output), spec);
}

} // namespace imageio::detail
