// PNG read through libpng's row interface, a row at a time. libpng reports
// fatal errors by longjmp to the setjmp of the call that hit them; every
// libpng call is made from a small function holding only plain C objects, so
// the jump skips no destructor. Rows come out of libpng as stored (palettes
// expanded, transparent colours made alpha) and go through the one shared
// sample conversion. PNG is written here, with zlib, a row at a time and
// compressed on several threads (see Writing below).
#include "formats.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

namespace imageio::detail {
namespace {

// libpng's own bound on one ancillary chunk (text, ICC profile...): 8 MiB is
// far more than any real one needs, and keeps a hostile length from being
// allocated.
constexpr png_alloc_size_t kMaxChunkBytes = 8u << 20;

// What libpng's callbacks reach: the bytes and the first error message.
struct PngIo {
    Input *input = nullptr;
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
        // A colour profile is only noted (it is dropped): kept aside as it
        // stands, neither inflated nor checked.
        static const png_byte kProfileChunk[] = "iCCP";
        png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_ALWAYS, kProfileChunk, 1);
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
        png_unknown_chunkp kept = nullptr;
        if (png_get_unknown_chunks(png_, info_png_, &kept) > 0)
            info_.conversions |= kProfileDropped;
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
            if (!checkWholeSize(header.width, header.height, error, layout.bytesPerPixel()))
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

// ---- Writing ----
//
// The file is written here rather than by libpng so that the compression
// can run on several threads: rows are filtered with Sub, gathered into
// segments of about kSegmentBytes, and each segment is deflated on its own
// (zlib level 1, run-length matches only) into raw deflate data that ends on
// a byte boundary; the segments, concatenated in order between one zlib
// header and the Adler-32 of all the rows, are one valid zlib stream, each
// segment an IDAT chunk. Run-length matches reach back one byte only, so a
// segment loses nothing by not seeing the one before. docs/imageio.md has
// the measurements.

// Filtered bytes a segment gathers before it is compressed: large enough
// that the per-segment cost (a Huffman table, a flush) vanishes, small
// enough that several are in flight within a few MiB.
constexpr std::size_t kSegmentBytes = 1u << 20;

// Most compression threads a writer starts: beyond this the file's own
// writing and the caller's rows are what limit it.
constexpr unsigned kMaxThreads = 8;

void putBigEndian(std::uint8_t *at, std::uint32_t value) {
    at[0] = std::uint8_t(value >> 24);
    at[1] = std::uint8_t(value >> 16);
    at[2] = std::uint8_t(value >> 8);
    at[3] = std::uint8_t(value);
}

// One segment: filtered rows in, raw deflate data out.
struct Segment {
    std::vector<std::uint8_t> rows;
    std::vector<std::uint8_t> compressed;
    std::uint32_t adler = 1;
    bool last = false; // ends the stream
    bool ok = false;
};

// Deflates `segment.rows`; the last segment ends the deflate stream.
void compressSegment(Segment &segment) noexcept {
    const bool last = segment.last;
    segment.ok = false;
    segment.adler = std::uint32_t(adler32(1, segment.rows.data(), uInt(segment.rows.size())));
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK)
        return;
    try {
        // deflateBound covers the data; a flush adds at most a few bytes.
        segment.compressed.resize(deflateBound(&z, uLong(segment.rows.size())) + 16);
    } catch (const std::bad_alloc &) {
        deflateEnd(&z);
        return;
    }
    z.next_in = segment.rows.data();
    z.avail_in = uInt(segment.rows.size());
    z.next_out = segment.compressed.data();
    z.avail_out = uInt(segment.compressed.size());
    const int status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    segment.ok = (last ? status == Z_STREAM_END : status == Z_OK) && z.avail_in == 0;
    segment.compressed.resize(segment.compressed.size() - z.avail_out);
    deflateEnd(&z);
}

class PngWriter final : public RowWriter {
public:
    ~PngWriter() override {
        for (std::future<void> &pending : pending_)
            if (pending.valid())
                pending.wait(); // the threads use this writer's segments
    }

    bool open(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
        output_ = std::move(output);
        height_ = spec.height;
        bytesPerPixel_ = spec.channels;
        rowBytes_ = std::size_t(spec.width) * spec.channels;
        const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
        threads_ = spec.threads > 0 ? std::min<unsigned>(unsigned(spec.threads), kMaxThreads)
                                    : std::min(hardware, kMaxThreads);
        // Rows wider than a segment make a segment each.
        if (rowBytes_ + 1 > std::numeric_limits<uInt>::max() / 2) {
            error = "PNG rows of more than 1 GiB";
            return false;
        }
        current_ = std::make_unique<Segment>();
        current_->rows.reserve(kSegmentBytes + rowBytes_ + 1);
        static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        std::uint8_t header[13];
        putBigEndian(header, spec.width);
        putBigEndian(header + 4, spec.height);
        header[8] = 8;                            // bits per sample
        header[9] = spec.channels == 1 ? 0 : 2;   // grey or RGB
        header[10] = header[11] = header[12] = 0; // deflate, adaptive filtering, not interlaced
        if (!output_->write(signature, sizeof signature) || !writeChunk("IHDR", header, sizeof header)) {
            error = output_->reason();
            return false;
        }
        return true;
    }

private:
    bool writeChunk(const char *type, const std::uint8_t *data, std::size_t size) {
        std::uint8_t head[8];
        putBigEndian(head, std::uint32_t(size));
        std::memcpy(head + 4, type, 4);
        uLong crc = crc32(0, head + 4, 4);
        if (size > 0) // a null buffer would restart the CRC
            crc = crc32(crc, data, uInt(size));
        std::uint8_t tail[4];
        putBigEndian(tail, std::uint32_t(crc));
        return output_->write(head, sizeof head) && (size == 0 || output_->write(data, size)) &&
               output_->write(tail, sizeof tail);
    }

    // Filters a row with Sub (each byte less the same sample of the pixel
    // to its left) into the current segment.
    void filterRow(const std::uint8_t *row) {
        std::vector<std::uint8_t> &out = current_->rows;
        const std::size_t at = out.size();
        out.resize(at + 1 + rowBytes_);
        std::uint8_t *dst = out.data() + at;
        dst[0] = 1; // Sub
        ++dst;
        const std::size_t bpp = bytesPerPixel_;
        for (std::size_t i = 0; i < bpp && i < rowBytes_; ++i)
            dst[i] = row[i];
        for (std::size_t i = bpp; i < rowBytes_; ++i)
            dst[i] = std::uint8_t(row[i] - row[i - bpp]);
    }

    // Writes the oldest segment in flight, waiting for it.
    bool writeOldest(std::string &error) {
        pending_.front().get();
        pending_.pop_front();
        std::unique_ptr<Segment> done = std::move(inFlight_.front());
        inFlight_.pop_front();
        if (!done->ok) {
            error = "PNG compression failed (out of memory)";
            return false;
        }
        std::vector<std::uint8_t> &data = done->compressed;
        if (first_) {
            static const std::uint8_t zlibHeader[2] = {0x78, 0x01}; // deflate, 32 KiB window, fastest
            data.insert(data.begin(), zlibHeader, zlibHeader + 2);
            first_ = false;
        }
        adler_ = segmentsWritten_ == 0
                     ? done->adler
                     : std::uint32_t(adler32_combine(adler_, done->adler, z_off_t(done->rows.size())));
        ++segmentsWritten_;
        if (done->last) {
            std::uint8_t trailer[4];
            putBigEndian(trailer, adler_);
            data.insert(data.end(), trailer, trailer + 4);
        }
        if (!writeChunk("IDAT", data.data(), data.size())) {
            error = output_->reason();
            return false;
        }
        done->rows.clear();
        done->compressed.clear();
        spare_.push_back(std::move(done));
        return true;
    }

    // Hands the current segment to a thread (or compresses it here when
    // one cannot be started) and starts the next.
    bool submit(bool last, std::string &error) {
        while (inFlight_.size() >= threads_)
            if (!writeOldest(error))
                return false;
        Segment *segment = current_.get();
        segment->last = last;
        inFlight_.push_back(std::move(current_));
        try {
            pending_.push_back(std::async(std::launch::async, [segment] { compressSegment(*segment); }));
        } catch (const std::system_error &) {
            compressSegment(*segment);
            std::promise<void> done;
            done.set_value();
            pending_.push_back(done.get_future());
        }
        if (last)
            return true;
        if (!spare_.empty()) {
            current_ = std::move(spare_.back());
            spare_.pop_back();
        } else {
            current_ = std::make_unique<Segment>();
            current_->rows.reserve(kSegmentBytes + rowBytes_ + 1);
        }
        return true;
    }

    bool writeNext(const std::uint8_t *row, std::string &error) noexcept override {
        return guarded(error, [&] {
            filterRow(row);
            if (current_->rows.size() >= kSegmentBytes)
                return submit(false, error);
            return true;
        });
    }

    bool finishFile(std::string &error) noexcept override {
        return guarded(error, [&] {
            if (!submit(true, error))
                return false;
            while (!inFlight_.empty())
                if (!writeOldest(error))
                    return false;
            if (!writeChunk("IEND", nullptr, 0)) {
                error = output_->reason();
                return false;
            }
            return output_->finish(error);
        });
    }

    // work() with what the writer's allocations and threads may throw made
    // its failure.
    template <class Work>
    bool guarded(std::string &error, Work &&work) noexcept {
        try {
            return work();
        } catch (const std::bad_alloc &) {
            setOutOfMemory(error);
            return false;
        } catch (const std::system_error &) {
            error = "PNG compression thread failed";
            return false;
        }
    }

    std::unique_ptr<Output> output_;
    std::size_t rowBytes_ = 0, bytesPerPixel_ = 1;
    unsigned threads_ = 1;
    std::unique_ptr<Segment> current_;
    std::deque<std::unique_ptr<Segment>> inFlight_; // oldest first, as written
    std::deque<std::future<void>> pending_;         // one per segment in flight
    std::vector<std::unique_ptr<Segment>> spare_;
    std::uint32_t adler_ = 1; // of the segments written so far
    std::uint64_t segmentsWritten_ = 0;
    bool first_ = true;
};

} // namespace

std::unique_ptr<RowReader> openPngReader(std::unique_ptr<Input> input, std::string &error) {
    return makeOpened<RowReader, PngReader>(error, std::move(input));
}

std::unique_ptr<RowWriter> openPngWriter(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
    return makeOpened<RowWriter, PngWriter>(error, std::move(output), spec);
}

} // namespace imageio::detail
