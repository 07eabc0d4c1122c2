// JPEG through libjpeg(-turbo)'s scanline interface, on the library's byte
// streams: read and written a row at a time. The library reports fatal
// errors by calling error_exit, which must not return: it jumps back to the
// setjmp of the call that hit it. Every libjpeg call is made from a small
// function holding only plain C objects, so the jump skips no destructor.
#include "formats.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>

#include <jerror.h>

namespace imageio::detail {
namespace {

// Bytes moved between libjpeg and the stream at a time.
constexpr std::size_t kJpegBufferBytes = 64u << 10;

// Error state shared by the reader and the writer. Both keep it as a member that libjpeg points
// into, so it must stay at one address while the codec exists.
struct JpegErrors {
    jpeg_error_mgr manager; // first, so libjpeg's pointer is ours too
    // Valid only while the function that called setjmp is still running, so each wrapper sets it
    // anew before its libjpeg call.
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    // Stays set once a warning has come, so a row that libjpeg itself accepted can still be
    // refused.
    bool warned;
};

// The text is formatted before the jump, while the details of the error are still in info->err. It
// replaces the text of an earlier warning. The value 1 makes the wrapper's setjmp return nonzero,
// which it turns into false.
extern "C" void jpegErrorExit(j_common_ptr info) {
    auto *errors = reinterpret_cast<JpegErrors *>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// Warnings mean corrupt data (a truncated file among them: libjpeg would pad
// the image with grey). The first is kept and turns the read into a failure.
extern "C" void jpegEmitMessage(j_common_ptr info, int level) {
    auto *errors = reinterpret_cast<JpegErrors *>(info->err);
    // Negative levels are warnings; zero and above are trace messages, which are ignored.
    if (level < 0 && !errors->warned) {
        errors->warned = true;
        (*info->err->format_message)(info, errors->message);
    }
}

// The zeroing leaves message empty, which failure() reads as "unknown error". The two handlers go
// in after jpeg_std_error, which would otherwise overwrite them with its own.
void initErrors(JpegErrors &errors) {
    std::memset(&errors, 0, sizeof errors);
    jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegErrorExit;
    errors.manager.emit_message = jpegEmitMessage;
}

// ---- Reading ----

struct JpegSource {
    jpeg_source_mgr manager; // first, so libjpeg's pointer is ours too
    // Borrowed: JpegReader's input_ owns it.
    Input *input;
    JOCTET buffer[kJpegBufferBytes];
};

// Nothing to prepare: open() zeroed the manager, so bytes_in_buffer is 0 and libjpeg's first
// request goes to sourceFill.
extern "C" void sourceInit(j_decompress_ptr) {}

// Refills the buffer from its start and drops what was left in it. A short read is fine, as the
// real count is passed on. It returns TRUE every time, so libjpeg is not asked to suspend and
// resume.
extern "C" boolean sourceFill(j_decompress_ptr info) {
    auto *source = reinterpret_cast<JpegSource *>(info->src);
    std::size_t n = source->input->read(source->buffer, sizeof source->buffer);
    if (n == 0) {
        // The end of the data before the end of the image: libjpeg's own
        // way is to warn and insert an end marker; the warning fails the read.
        WARNMS(info, JWRN_JPEG_EOF);
        // The two bytes FF D9 form an end marker, so libjpeg stops asking for data instead of
        // waiting for more.
        source->buffer[0] = JOCTET(0xFF);
        source->buffer[1] = JOCTET(JPEG_EOI);
        n = 2;
    }
    source->manager.next_input_byte = source->buffer;
    source->manager.bytes_in_buffer = n;
    return TRUE;
}

// A skip may run past the buffer. With 100000 to skip and 65536 buffered, the first pass leaves
// 34464, refills, and the rest is taken from the new buffer. At the end of the data each refill
// still supplies 2 bytes, so the loop ends. Counts of zero or less do nothing.
extern "C" void sourceSkip(j_decompress_ptr info, long count) {
    auto *source = reinterpret_cast<JpegSource *>(info->src);
    while (count > 0 && std::size_t(count) > source->manager.bytes_in_buffer) {
        count -= long(source->manager.bytes_in_buffer);
        sourceFill(info);
    }
    if (count > 0) {
        source->manager.next_input_byte += count;
        source->manager.bytes_in_buffer -= std::size_t(count);
    }
}

// Nothing to release. Bytes buffered beyond the end marker are not given back to the Input, so its
// position may lie past the end of the image.
extern "C" void sourceTerm(j_decompress_ptr) {}

// The orientation (tag 0x0112) of an APP1 block "Exif\0\0" followed by a
// TIFF header and its first directory, or 0 when there is none. Every
// offset and count is checked against the block's length.
std::uint32_t exifOrientation(const std::uint8_t *data, std::size_t size) {
    constexpr std::size_t kExifHeader = 6; // "Exif\0\0"
    // 14 bytes at least: 6 of block header and 8 of TIFF header. This also ensures that u32(4)
    // stays inside the block and that bytes - 2 below cannot wrap.
    if (size < kExifHeader + 8 || std::memcmp(data, "Exif\0\0", kExifHeader) != 0)
        return 0;
    const std::uint8_t *tiff = data + kExifHeader;
    const std::size_t bytes = size - kExifHeader;
    // "II" means low byte first, "MM" high byte first, and it governs every number that follows.
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M'))
        return 0;
    // The value 6 is stored as 06 00 in the first order and 00 06 in the second. Neither this nor
    // u32 checks its offset, so callers must have done so.
    const auto u16 = [&](std::size_t at) -> std::uint32_t {
        return little ? std::uint32_t(tiff[at] | (tiff[at + 1] << 8)) : std::uint32_t((tiff[at] << 8) | tiff[at + 1]);
    };
    const auto u32 = [&](std::size_t at) -> std::uint32_t { return little ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2); };
    const std::uint32_t directory = u32(4);
    // The directory cannot start inside the 8-byte TIFF header, and its 2-byte entry count must
    // fit in the block.
    if (directory > bytes - 2 || directory < 8)
        return 0;
    const std::uint32_t entries = u16(directory);
    for (std::uint32_t i = 0; i < entries; ++i) {
        // Entries of 12 bytes follow the 2-byte count: with the directory at 8, they start at 10,
        // 22, 34 and so on.
        const std::size_t entry = std::size_t(directory) + 2 + std::size_t(i) * 12;
        // The stated count may be larger than the block can hold, so the search stops at the first
        // entry that does not fit.
        if (entry + 12 > bytes)
            return 0;
        // An entry holds its tag at 0, type at 2, count at 4 and value at 8. A single SHORT sits
        // in the first two bytes of the value field in either byte order, so u16 reads it. The
        // caller checks its range.
        if (u16(entry) == 0x0112 && u16(entry + 2) == 3 /* SHORT */ && u32(entry + 4) == 1)
            return u16(entry + 8);
    }
    return 0;
}

bool readHeader(jpeg_decompress_struct &info, JpegErrors &errors) {
    if (setjmp(errors.jump))
        return false;
    jpeg_read_header(&info, TRUE);
    return true;
}

// For a multi-scan file this reads every scan before returning, so most of the work and its errors
// fall here. The result is not needed: FALSE would mean suspended input, which sourceFill does not
// signal.
bool startDecompress(jpeg_decompress_struct &info, JpegErrors &errors) {
    if (setjmp(errors.jump))
        return false;
    jpeg_start_decompress(&info);
    return true;
}

bool readScanline(jpeg_decompress_struct &info, JpegErrors &errors, JSAMPROW row) {
    if (setjmp(errors.jump))
        return false;
    return jpeg_read_scanlines(&info, &row, 1) == 1;
}

// Reads on to the end marker, so damage after the last row can still raise a warning.
bool finishDecompress(jpeg_decompress_struct &info, JpegErrors &errors) {
    if (setjmp(errors.jump))
        return false;
    jpeg_finish_decompress(&info);
    return true;
}

// Decodes one JPEG: open() reads the header, checks it and starts decoding, then readNext() yields
// a row per call. libjpeg holds pointers into errors_ and source_, so the object must not be moved
// or copied once open() has begun.
class JpegReader final : public RowReader {
public:
    JpegReader() {
        initErrors(errors_);
        std::memset(&info_jpeg_, 0, sizeof info_jpeg_);
    }
    // Runs before the members are destroyed, so the source and error managers are still there
    // while libjpeg frees its memory.
    ~JpegReader() override {
        if (created_)
            jpeg_destroy_decompress(&info_jpeg_);
    }

    bool open(std::unique_ptr<Input> input, std::string &error) {
        source_ = std::make_unique<JpegSource>();
        std::memset(&source_->manager, 0, sizeof source_->manager);
        // Taken before the move; moving the unique_ptr does not relocate the Input itself.
        source_->input = input.get();
        input_ = std::move(input);
        source_->manager.init_source = sourceInit;
        source_->manager.fill_input_buffer = sourceFill;
        source_->manager.skip_input_data = sourceSkip;
        source_->manager.resync_to_restart = jpeg_resync_to_restart;
        source_->manager.term_source = sourceTerm;
        // Must be set before create(): libjpeg reports even creation errors through it, and keeps
        // it when it clears the rest of the struct.
        info_jpeg_.err = &errors_.manager;
        if (!create(info_jpeg_, errors_)) {
            error = failure("JPEG decoder failed");
            return false;
        }
        created_ = true;
        // Only after create(), which clears the struct and would wipe the pointer.
        info_jpeg_.src = &source_->manager;
        // The EXIF block (its orientation) and the ICC profile are kept for a
        // look: what they ask for is not applied.
        jpeg_save_markers(&info_jpeg_, JPEG_APP0 + 1, 0xFFFF);
        // Markers are saved only if asked for before the header is read. A marker's length field
        // has 16 bits, so 0xFFFF keeps each block whole.
        jpeg_save_markers(&info_jpeg_, JPEG_APP0 + 2, 0xFFFF);
        // A header can be read with success and still have raised a warning, so both are tested.
        if (!readHeader(info_jpeg_, errors_) || errors_.warned) {
            error = failure("damaged JPEG file");
            return false;
        }
        // libjpeg offers no conversion from these colour spaces to RGB.
        if (info_jpeg_.jpeg_color_space == JCS_CMYK || info_jpeg_.jpeg_color_space == JCS_YCCK) {
            error = "CMYK JPEG files are not supported";
            return false;
        }
        if (!checkSize(info_jpeg_.image_width, info_jpeg_.image_height, error))
            return false;
        const bool grey = info_jpeg_.num_components == 1;
        // Belongs between the header, which sets a default, and the start, which builds the
        // converter from it.
        info_jpeg_.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
        info_.format = Format::Jpeg;
        info_.width = info_jpeg_.image_width;
        info_.height = info_jpeg_.image_height;
        info_.channels = grey ? 1 : 3;
        info_.bitsPerSample = 8;
        // Files that store RGB directly need no colour conversion and are not flagged.
        if (!grey && info_jpeg_.jpeg_color_space != JCS_RGB)
            info_.conversions |= kColourToRgb;
        for (jpeg_saved_marker_ptr marker = info_jpeg_.marker_list; marker; marker = marker->next) {
            if (marker->marker == JPEG_APP0 + 1) {
                const std::uint32_t orientation = exifOrientation(marker->data, marker->data_length);
                // 1 is the upright position and 0 means none was found, so only 2 to 8 are
                // recorded: 6 is kept, 9 is ignored. If several blocks carry one, the last wins.
                if (orientation > 1 && orientation <= 8) {
                    info_.conversions |= kOrientationKept;
                    info_.orientation = orientation;
                }
            } else if (marker->marker == JPEG_APP0 + 2 && marker->data_length >= 12 &&
                       std::memcmp(marker->data, "ICC_PROFILE\0", 12) == 0) {
                info_.conversions |= kProfileDropped;
            }
        }
        if (jpeg_has_multiple_scans(&info_jpeg_)) {
            // Progressive and multi-scan files are decoded once every scan
            // is in: libjpeg holds the whole image's coefficients.
            info_.streams = false;
            if (!checkWholeSize(info_.width, info_.height, error))
                return false;
            // Each block has 64 coefficients. For 1600x1200 at 4:2:0, luma has 200x150 blocks and
            // the two chroma planes 100x75 each: 45000 blocks, 2880000 coefficients, 5760000 bytes
            // at 2 bytes each. Counting in 64 bits keeps large dimensions from wrapping.
            std::uint64_t coefficients = 0; // the components' blocks, known from the header
            for (int c = 0; c < info_jpeg_.num_components; ++c)
                coefficients += std::uint64_t(info_jpeg_.comp_info[c].width_in_blocks) *
                                info_jpeg_.comp_info[c].height_in_blocks * DCTSIZE2;
            if (coefficients * sizeof(JCOEF) > kMaxHeldBytes) {
                error = "progressive JPEG would hold " + std::to_string(coefficients * sizeof(JCOEF)) +
                        " bytes of coefficients, more than " + std::to_string(kMaxHeldBytes);
                return false;
            }
        }
        // libjpeg's own allocations stay within the same bound.
        info_jpeg_.mem->max_memory_to_use = long(std::min<std::uint64_t>(kMaxHeldBytes, LONG_MAX));
        // Truncation of a multi-scan file shows up here; in a single-scan file it may appear only
        // in readNext().
        if (!startDecompress(info_jpeg_, errors_) || errors_.warned) {
            error = failure("damaged or truncated JPEG file");
            return false;
        }
        // libjpeg writes output_components bytes per pixel into the caller's row, whose size
        // follows from channels, so a mismatch would overrun it or leave it partly filled.
        if (info_jpeg_.output_components != int(info_.channels)) {
            error = "unexpected JPEG component count";
            return false;
        }
        return true;
    }

private:
    static bool create(jpeg_decompress_struct &info, JpegErrors &errors) {
        if (setjmp(errors.jump))
            return false;
        jpeg_create_decompress(&info);
        return true;
    }

    // After the last row the decoder is also finished, so trouble found at the very end fails that
    // row instead of going unnoticed. The order of the tests means that finishing is tried only
    // once the row itself came through without a warning.
    bool readNext(std::uint8_t *row, std::string &error) noexcept override {
        if (!readScanline(info_jpeg_, errors_, row) || errors_.warned ||
            (rowsRead() + 1 == info_.height && (!finishDecompress(info_jpeg_, errors_) || errors_.warned))) {
            error = failure("damaged or truncated JPEG file");
            return false;
        }
        return true;
    }

    // The stream's own error goes first: a failed read reaches libjpeg as an early end of data,
    // and its message would hide the real cause. Building the text may throw, and readNext() is
    // noexcept, so an empty string is returned then.
    std::string failure(const char *what) const {
        try {
            if (input_ && input_->failed())
                return input_->shortReason("JPEG file");
            return std::string(what) + ": " + (errors_.message[0] ? errors_.message : "unknown error");
        } catch (...) {
            return {};
        }
    }

    std::unique_ptr<Input> input_;
    std::unique_ptr<JpegSource> source_;
    JpegErrors errors_;
    jpeg_decompress_struct info_jpeg_;
    // Set once create() has succeeded; until then there is nothing for the destructor to destroy.
    bool created_ = false;
};

// ---- Writing ----

struct JpegDestination {
    jpeg_destination_mgr manager; // first, so libjpeg's pointer is ours too
    // Borrowed: JpegWriter's output_ owns it.
    Output *output;
    JOCTET buffer[kJpegBufferBytes];
};

// Called by jpeg_start_compress, before the first byte of the file is produced.
extern "C" void destinationInit(j_compress_ptr info) {
    auto *destination = reinterpret_cast<JpegDestination *>(info->dest);
    destination->manager.next_output_byte = destination->buffer;
    destination->manager.free_in_buffer = sizeof destination->buffer;
}

// Called when the buffer is full. The whole buffer is written without looking at free_in_buffer,
// which libjpeg does not keep up to date at this point. ERREXIT jumps to the wrapper's setjmp, so
// the reset below is reached only after a successful write.
extern "C" boolean destinationEmpty(j_compress_ptr info) {
    auto *destination = reinterpret_cast<JpegDestination *>(info->dest);
    if (!destination->output->write(destination->buffer, sizeof destination->buffer))
        ERREXIT(info, JERR_FILE_WRITE);
    destination->manager.next_output_byte = destination->buffer;
    destination->manager.free_in_buffer = sizeof destination->buffer;
    return TRUE;
}

// Called by jpeg_finish_compress for the last, partly filled buffer: with 60000 of 65536 bytes
// free, 5536 are written. A count of 0 is fine, as Output::write accepts it.
extern "C" void destinationTerm(j_compress_ptr info) {
    auto *destination = reinterpret_cast<JpegDestination *>(info->dest);
    const std::size_t used = sizeof destination->buffer - destination->manager.free_in_buffer;
    if (!destination->output->write(destination->buffer, used))
        ERREXIT(info, JERR_FILE_WRITE);
}

// The order matters: jpeg_set_defaults picks the file's colour space from in_color_space and
// resets the quality, so the input format goes before it and the quality after. The TRUE for
// quality keeps the quantization values within 8 bits, as baseline decoders need; the one for the
// start writes all tables, making the file complete in itself.
bool startCompress(jpeg_compress_struct &info, JpegErrors &errors, const WriterSpec &spec) {
    if (setjmp(errors.jump))
        return false;
    info.image_width = spec.width;
    info.image_height = spec.height;
    info.input_components = int(spec.channels);
    info.in_color_space = spec.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info); // colour as YCbCr 4:2:0
    jpeg_set_quality(&info, spec.jpegQuality, TRUE);
    jpeg_start_compress(&info, TRUE);
    return true;
}

bool writeScanline(jpeg_compress_struct &info, JpegErrors &errors, JSAMPROW row) {
    if (setjmp(errors.jump))
        return false;
    return jpeg_write_scanlines(&info, &row, 1) == 1;
}

// Writes what is still pending and the end marker, then empties the buffer through
// destinationTerm, so write errors can surface here too.
bool finishCompress(jpeg_compress_struct &info, JpegErrors &errors) {
    if (setjmp(errors.jump))
        return false;
    jpeg_finish_compress(&info);
    return true;
}

// Encodes one JPEG: rows go through row_ into libjpeg, which fills the destination buffer, and
// that is passed to the Output whenever it is full. As with the reader, libjpeg points into the
// object, so it must stay in place.
class JpegWriter final : public RowWriter {
public:
    JpegWriter() {
        initErrors(errors_);
        std::memset(&info_jpeg_, 0, sizeof info_jpeg_);
    }
    // Destroying an unfinished compressor does not flush the buffer. The Output is then destroyed
    // unfinished, which deletes a file it owns.
    ~JpegWriter() override {
        if (created_)
            jpeg_destroy_compress(&info_jpeg_);
    }

    bool open(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
        output_ = std::move(output);
        height_ = spec.height;
        // libjpeg would refuse such an image as well; testing first gives a clearer message and
        // skips the allocations.
        if (spec.width > JPEG_MAX_DIMENSION || spec.height > JPEG_MAX_DIMENSION) {
            error = "JPEG files are at most " + std::to_string(JPEG_MAX_DIMENSION) + " pixels wide and high";
            return false;
        }
        destination_ = std::make_unique<JpegDestination>();
        std::memset(&destination_->manager, 0, sizeof destination_->manager);
        destination_->output = output_.get();
        destination_->manager.init_destination = destinationInit;
        destination_->manager.empty_output_buffer = destinationEmpty;
        destination_->manager.term_destination = destinationTerm;
        row_.resize(std::size_t(spec.width) * spec.channels);
        info_jpeg_.err = &errors_.manager;
        if (!create(info_jpeg_, errors_)) {
            error = failure();
            return false;
        }
        created_ = true;
        // After create(), which clears the struct, and before the start, which already calls
        // destinationInit.
        info_jpeg_.dest = &destination_->manager;
        if (!startCompress(info_jpeg_, errors_, spec)) {
            error = failure();
            return false;
        }
        return true;
    }

private:
    static bool create(jpeg_compress_struct &info, JpegErrors &errors) {
        if (setjmp(errors.jump))
            return false;
        jpeg_create_compress(&info);
        return true;
    }

    // The caller's row must hold width times channels bytes, the size row_ was given in open().
    bool writeNext(const std::uint8_t *row, std::string &error) noexcept override {
        // libjpeg takes rows as writable; the caller's are not.
        std::memcpy(row_.data(), row, row_.size());
        if (!writeScanline(info_jpeg_, errors_, row_.data())) {
            error = failure();
            return false;
        }
        return true;
    }

    // libjpeg must finish first, as that still sends bytes to the Output. If it fails, the Output
    // is left unfinished, so its destructor removes an owned file.
    bool finishFile(std::string &error) noexcept override {
        if (!finishCompress(info_jpeg_, errors_)) {
            error = failure();
            return false;
        }
        return output_->finish(error);
    }

    // The Output's reason goes first, because libjpeg knows only that a write failed, not why, for
    // example a full disk. open() sets output_ before any path that leads here.
    std::string failure() const {
        try {
            if (output_->failed())
                return output_->reason();
            return std::string("JPEG encoding failed: ") + (errors_.message[0] ? errors_.message : "unknown error");
        } catch (...) {
            return {};
        }
    }

    std::unique_ptr<Output> output_;
    std::unique_ptr<JpegDestination> destination_;
    JpegErrors errors_;
    jpeg_compress_struct info_jpeg_;
    bool created_ = false;
    // One row of samples, allocated once in open() and reused for each row.
    std::vector<std::uint8_t> row_;
};

} // namespace

std::unique_ptr<RowReader> openJpegReader(std::unique_ptr<Input> input, std::string &error) {
    return makeOpened<RowReader, JpegReader>(error, std::move(input));
}

std::unique_ptr<RowWriter> openJpegWriter(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
    return makeOpened<RowWriter, JpegWriter>(error, std::move(output), spec);
}

} // namespace imageio::detail
