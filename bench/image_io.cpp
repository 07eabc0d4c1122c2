/*
 * Turns image files into streams of 8-bit RGB lines and measures how far a second stream of lines
 * differs from them. openSource picks a reader from the form of the source string, and the
 * reader's open must succeed before width, height and next mean anything. Readers only move
 * forward, so one source serves one pass and one consumer. Comparer pulls one reference line for
 * each test line, directly when the sizes agree and otherwise through AreaReducer, which shrinks
 * across first and then down. Both keep a reference to the source, which must outlive them.
 */
#include "image_io.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <jpeglib.h>
#include <png.h>

namespace bench {
namespace {

// Largest side the readers take. Far beyond any photograph, and it keeps
// width * 3 and width * height * 3 inside 64 bits with room to spare.
constexpr uint32_t kMaxSide = 1u << 24;

// Only s is lowered, so the suffix must be given in lower case. The cast matters because tolower
// is undefined for negative char values other than EOF.
bool endsWith(const std::string &s, const char *suffix) {
    size_t n = std::strlen(suffix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
    return true;
}

// --- PPM ------------------------------------------------------------------

// Reads one header number, skipping white space and '#' comments.
bool ppmNumber(std::FILE *f, uint32_t &value) {
    int c = std::fgetc(f);
    for (;;) {
        if (c == '#') {
            while (c != '\n' && c != EOF) c = std::fgetc(f);
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            c = std::fgetc(f);
        } else {
            break;
        }
    }
    if (c < '0' || c > '9') return false;
    uint64_t v = 0;
    while (c >= '0' && c <= '9') {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit keeps v small enough that the next multiplication cannot
        // overflow, however long the digit string is.
        if (v > kMaxSide) return false;
        c = std::fgetc(f);
    }
    // Exactly one white-space character ends the number.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Besides serving plain files, this parses the header for GenSource, which takes only the sizes
// and the data offset from it.
class PpmSource final : public LineSource {
public:
    ~PpmSource() override {
        if (file_) std::fclose(file_);
    }
    bool open(const std::string &path, std::string &error) {
        file_ = std::fopen(path.c_str(), "rb");
        if (!file_) {
            error = "cannot open " + path;
            return false;
        }
        uint32_t maxval = 0;
        if (std::fgetc(file_) != 'P' || std::fgetc(file_) != '6' || !ppmNumber(file_, width_) ||
            !ppmNumber(file_, height_) || !ppmNumber(file_, maxval) || width_ == 0 || height_ == 0 ||
            maxval != 255) {
            error = path + ": not a binary 8-bit PPM";
            return false;
        }
        // ppmNumber consumed the single white-space character after maxval, so the file now stands
        // on the first sample byte. Skipping more there would eat samples whose values happen to
        // look like white space.
        long pos = std::ftell(file_);
        if (pos < 0) {
            error = path + ": cannot tell position";
            return false;
        }
        dataOffset_ = static_cast<uint64_t>(pos);
        return true;
    }
    bool next(uint8_t *rgb) override {
        if (line_ >= height_) return false;
        // The line counts as used even if the read fails. A truncated file shows up here as a
        // short fread, not in open.
        ++line_;
        size_t n = size_t{width_} * 3;
        return std::fread(rgb, 1, n, file_) == n;
    }
    uint64_t dataOffset() const { return dataOffset_; }

private:
    std::FILE *file_ = nullptr;
    uint64_t dataOffset_ = 0;
    uint32_t line_ = 0;
};

// --- PNG ------------------------------------------------------------------

class PngSource final : public LineSource {
public:
    ~PngSource() override {
        // Runs after a failed open too, so each handle is tested; info_ may still be null if its
        // creation was what failed.
        if (png_) png_destroy_read_struct(&png_, &info_, nullptr);
        if (file_) std::fclose(file_);
    }
    bool open(const std::string &path, std::string &error) {
        // Set before anything can fail, since the failures below share this text. It stays set on
        // success, so only the return value tells the outcome.
        error = path + ": cannot read as PNG";
        file_ = std::fopen(path.c_str(), "rb");
        if (!file_) return false;
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (!png_) return false;
        info_ = png_create_info_struct(png_);
        if (!info_) return false;
        return start();
    }
    bool next(uint8_t *rgb) override {
        if (line_ >= height_) return false;
        // Taken before the read, so y is the index of this line and line_ already names the next.
        uint32_t y = line_++;
        if (!whole_.empty()) {
            std::memcpy(rgb, whole_.data() + size_t{y} * width_ * 3, size_t{width_} * 3);
            return true;
        }
        return readRow(rgb);
    }

private:
    // Kept apart from anything with a destructor: libpng reports errors by
    // longjmp back to the setjmp here.
    bool start() {
        // The jump target is valid only while this call is active, so each method that calls into
        // libpng for reading sets its own before doing so.
        if (setjmp(png_jmpbuf(png_))) return false;
        png_init_io(png_, file_);
        png_read_info(png_, info_);
        png_uint_32 w = png_get_image_width(png_, info_);
        png_uint_32 h = png_get_image_height(png_, info_);
        int type = png_get_color_type(png_, info_);
        int depth = png_get_bit_depth(png_, info_);
        if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return false;
        // These requests bring the input down to three 8-bit samples per pixel: 16-bit samples
        // lose their low byte, palette and grey become RGB, and alpha is dropped. They must all
        // come before png_read_update_info, which makes the row size below reflect them.
        if (depth == 16) png_set_strip_16(png_);
        if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
        if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png_);
        if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png_);
        if (type & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png_);
        int passes = png_set_interlace_handling(png_);
        png_read_update_info(png_, info_);
        // Callers supply exactly width * 3 bytes per line, so any layout that still has another
        // row size is refused before a row can overrun that buffer.
        if (png_get_rowbytes(png_, info_) != size_t{w} * 3) return false;
        width_ = w;
        height_ = h;
        if (passes > 1) return readInterlaced();
        return true;
    }
    bool readRow(uint8_t *rgb) {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_read_row(png_, rgb, nullptr);
        return true;
    }
    // Interlaced files cannot be streamed: they are read whole.
    bool readInterlaced() {
        // Both vectors are members, so an error jump out of readAll skips no destructor, and the
        // row pointers stay valid because whole_ is not resized again.
        whole_.resize(size_t{width_} * height_ * 3);
        rows_.resize(height_);
        for (uint32_t y = 0; y < height_; ++y) rows_[y] = whole_.data() + size_t{y} * width_ * 3;
        return readAll();
    }
    bool readAll() {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_read_image(png_, rows_.data());
        return true;
    }

    std::FILE *file_ = nullptr;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::vector<uint8_t> whole_;
    std::vector<png_bytep> rows_;
    uint32_t line_ = 0;
};

// --- JPEG -----------------------------------------------------------------

struct JpegError {
    // Must stay the first member: jpegErrorExit gets a pointer to mgr and casts it back to the
    // whole JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default ends the process. The jump
// instead makes the active start or next return false.
extern "C" void jpegErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1);
}

class JpegSource final : public LineSource {
public:
    ~JpegSource() override {
        if (created_) jpeg_destroy_decompress(&cinfo_);
        if (file_) std::fclose(file_);
    }
    bool open(const std::string &path, std::string &error) {
        error = path + ": cannot read as JPEG";
        file_ = std::fopen(path.c_str(), "rb");
        if (!file_) return false;
        return start();
    }
    bool next(uint8_t *rgb) override {
        if (line_ >= height_) return false;
        ++line_;
        // Armed again for each line, because the target set in start died when start returned.
        if (setjmp(err_.jump)) return false;
        JSAMPROW row = rgb;
        return jpeg_read_scanlines(&cinfo_, &row, 1) == 1;
    }

private:
    bool start() {
        // The error manager is installed before the decompressor is created, since creation itself
        // can report an error.
        cinfo_.err = jpeg_std_error(&err_.mgr);
        err_.mgr.error_exit = jpegErrorExit;
        if (setjmp(err_.jump)) return false;
        jpeg_create_decompress(&cinfo_);
        // Set only once creation has succeeded, so the destructor never destroys a struct that was
        // not set up.
        created_ = true;
        jpeg_stdio_src(&cinfo_, file_);
        jpeg_read_header(&cinfo_, TRUE);
        // jpeg_read_header fills in default output settings, so this must follow it, and it must
        // precede jpeg_start_decompress, which fixes the conversion.
        cinfo_.out_color_space = JCS_RGB;
        jpeg_start_decompress(&cinfo_);
        if (cinfo_.output_components != 3 || cinfo_.output_width == 0 || cinfo_.output_height == 0 ||
            cinfo_.output_width > kMaxSide || cinfo_.output_height > kMaxSide)
            return false;
        width_ = cinfo_.output_width;
        height_ = cinfo_.output_height;
        return true;
    }

    std::FILE *file_ = nullptr;
    // Holds a pointer to err_.mgr in the same object, so a JpegSource must not be copied or moved
    // once start has run.
    jpeg_decompress_struct cinfo_{};
    JpegError err_{};
    bool created_ = false;
    uint32_t line_ = 0;
};

// --- Generated images -----------------------------------------------------

// Maps a coordinate of the generated image onto the photograph, reflecting
// at each edge: 0 1 .. n-1 n-1 .. 1 0 0 1 ..
uint32_t mirror(uint64_t v, uint32_t n) {
    // One period runs forward and then back. With n = 4 the period is 8, and v = 5 gives m = 5,
    // which reflects to 8 - 1 - 5 = 2.
    uint64_t period = uint64_t{n} * 2;
    uint64_t m = v % period;
    return static_cast<uint32_t>(m < n ? m : period - 1 - m);
}

class GenSource final : public LineSource {
public:
    ~GenSource() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(uint32_t width, uint32_t height, const std::string &path, std::string &error) {
        // Used for its header alone and closed on return; the pixels are read through fd_ at
        // computed offsets, because mirrored lines also run backwards.
        PpmSource header;
        if (!header.open(path, error)) return false;
        srcWidth_ = header.width();
        srcHeight_ = header.height();
        dataOffset_ = header.dataOffset();
        fd_ = ::open(path.c_str(), O_RDONLY);
        if (fd_ < 0) {
            error = "cannot open " + path;
            return false;
        }
        width_ = width;
        height_ = height;
        srcLine_.resize(size_t{srcWidth_} * 3);
        return true;
    }
    bool next(uint8_t *rgb) override {
        if (line_ >= height_) return false;
        uint32_t sy = mirror(line_++, srcHeight_);
        if (int64_t{sy} != cachedY_) {
            size_t n = srcLine_.size();
            auto off = static_cast<off_t>(dataOffset_ + uint64_t{sy} * n);
            if (::pread(fd_, srcLine_.data(), n, off) != static_cast<ssize_t>(n)) return false;
            cachedY_ = sy;
        }
        const uint8_t *s = srcLine_.data();
        // Up to the photograph's width mirror changes nothing, so a plain copy of the left part
        // gives the same result.
        if (width_ <= srcWidth_) {
            std::memcpy(rgb, s, size_t{width_} * 3);
            return true;
        }
        for (uint32_t x = 0; x < width_; ++x) {
            const uint8_t *p = s + size_t{mirror(x, srcWidth_)} * 3;
            rgb[size_t{x} * 3] = p[0];
            rgb[size_t{x} * 3 + 1] = p[1];
            rgb[size_t{x} * 3 + 2] = p[2];
        }
        return true;
    }

private:
    int fd_ = -1;
    uint32_t srcWidth_ = 0, srcHeight_ = 0;
    uint64_t dataOffset_ = 0;
    std::vector<uint8_t> srcLine_;
    int64_t cachedY_ = -1;
    uint32_t line_ = 0;
};

bool parseGenSize(const std::string &s, uint32_t &w, uint32_t &h) {
    size_t x = s.find('x');
    if (x == std::string::npos) return false;
    char *end = nullptr;
    unsigned long long a = std::strtoull(s.c_str(), &end, 10);
    // The first number must end exactly at the 'x', so "64 x48" is refused.
    if (end != s.c_str() + x) return false;
    unsigned long long b = std::strtoull(s.c_str() + x + 1, &end, 10);
    if (*end != '\0') return false;
    // Missing numbers parse as 0 and overflowing ones saturate, so both are caught here, before
    // the narrowing casts.
    if (a == 0 || b == 0 || a > kMaxSide || b > kMaxSide) return false;
    w = static_cast<uint32_t>(a);
    h = static_cast<uint32_t>(b);
    return true;
}

} // namespace

std::unique_ptr<LineSource> openSource(const std::string &source, std::string &error) {
    if (source.rfind("gen:", 0) == 0) {
        // The search starts after "gen:". For "gen:640x480:a.ppm" it finds index 11, so the size
        // is the 7 characters from index 4; later colons belong to the path.
        size_t colon = source.find(':', 4);
        uint32_t w = 0, h = 0;
        if (colon == std::string::npos || !parseGenSize(source.substr(4, colon - 4), w, h)) {
            error = "bad generator " + source + " (gen:WIDTHxHEIGHT:FILE.ppm)";
            return nullptr;
        }
        auto g = std::make_unique<GenSource>();
        if (!g->open(w, h, source.substr(colon + 1), error)) return nullptr;
        return g;
    }
    if (endsWith(source, ".png")) {
        auto p = std::make_unique<PngSource>();
        if (!p->open(source, error)) return nullptr;
        return p;
    }
    if (endsWith(source, ".jpg") || endsWith(source, ".jpeg")) {
        auto j = std::make_unique<JpegSource>();
        if (!j->open(source, error)) return nullptr;
        return j;
    }
    // Any other name is tried as PPM, and the header check decides.
    auto p = std::make_unique<PpmSource>();
    if (!p->open(source, error)) return nullptr;
    return p;
}

// --- Area reduction -------------------------------------------------------

namespace {
// The source interval [lo, hi) that output pixel i covers, in source pixel
// units where pixel x spans [x, x + 1). Centred mode puts output pixel i on
// source pixel i*scale: its area is centred on that pixel's centre.
void span(uint32_t i, double scale, bool centred, uint32_t size, double &lo, double &hi) {
    lo = centred ? i * scale + 0.5 - scale / 2 : i * scale;
    // Computed before lo is clamped, so cutting at the edge shortens the area rather than shifting
    // it. Centred with scale 2, pixel 0 covers [-0.5, 1.5), cut to [0, 1.5), and pixel 1 covers
    // [1.5, 3.5).
    hi = lo + scale;
    lo = std::max(lo, 0.0);
    hi = std::min(hi, double(size));
}
} // namespace

// Precomputes the horizontal weights, which are the same for every line. The source must already
// be open, as its size is read here.
AreaReducer::AreaReducer(LineSource &src, uint32_t outWidth, uint32_t outHeight, uint32_t block)
    : src_(src), outWidth_(outWidth), outHeight_(outHeight),
      scaleY_(block ? double(block) : double(src.height()) / double(outHeight)), centred_(block != 0) {
    const double scale = block ? double(block) : double(src.width()) / double(outWidth);
    tapStart_.reserve(size_t{outWidth} + 1);
    for (uint32_t i = 0; i < outWidth; ++i) {
        tapStart_.push_back(static_cast<uint32_t>(taps_.size()));
        double lo, hi;
        span(i, scale, block != 0, src.width(), lo, hi);
        auto x0 = static_cast<uint32_t>(std::floor(lo));
        auto x1 = std::min(src.width(), static_cast<uint32_t>(std::ceil(hi)));
        for (uint32_t x = x0; x < x1; ++x) {
            // Dividing by the cut length makes each pixel's weights sum to 1, even at an edge.
            // Reducing 5 columns to 2 gives pixel 0 the weights 0.4, 0.4, 0.2 and pixel 1 the
            // weights 0.2, 0.4, 0.4.
            double w = (std::min(hi, double(x) + 1) - std::max(lo, double(x))) / (hi - lo);
            if (w > 0) taps_.push_back({x, w});
        }
    }
    // The closing entry lets the last column find its end as tapStart_[i + 1], like the others.
    tapStart_.push_back(static_cast<uint32_t>(taps_.size()));
    srcLine_.resize(size_t{src.width()} * 3);
    reduced_.resize(size_t{outWidth} * 3);
}

// Overwrites reduced_ with the next source line, so next must have finished with the old one.
// reducedY_ advances only after a successful read.
bool AreaReducer::reduceNextSourceLine() {
    if (!src_.next(srcLine_.data())) return false;
    ++reducedY_;
    for (uint32_t i = 0; i < outWidth_; ++i) {
        double r = 0, g = 0, b = 0;
        for (uint32_t t = tapStart_[i]; t < tapStart_[i + 1]; ++t) {
            const uint8_t *p = srcLine_.data() + size_t{taps_[t].x} * 3;
            r += taps_[t].weight * p[0];
            g += taps_[t].weight * p[1];
            b += taps_[t].weight * p[2];
        }
        reduced_[size_t{i} * 3] = r;
        reduced_[size_t{i} * 3 + 1] = g;
        reduced_[size_t{i} * 3 + 2] = b;
    }
    return true;
}

bool AreaReducer::next(double *rgb) {
    if (nextOut_ >= outHeight_) return false;
    double lo, hi;
    span(nextOut_, scaleY_, centred_, src_.height(), lo, hi);
    ++nextOut_;
    // A centred area lying wholly below the image is empty; without this test it would pass as a
    // black line.
    if (lo >= hi) return false;
    auto y0 = static_cast<int64_t>(std::floor(lo));
    auto y1 = std::min(int64_t{src_.height()}, static_cast<int64_t>(std::ceil(hi)));
    std::fill(rgb, rgb + size_t{outWidth_} * 3, 0.0);
    for (int64_t y = y0; y < y1; ++y) {
        double w = (std::min(hi, double(y) + 1) - std::max(lo, double(y))) / (hi - lo);
        // Lines are met in order; a line that straddles two output lines is
        // still in reduced_ for the second.
        while (reducedY_ < y)
            if (!reduceNextSourceLine()) return false;
        if (w <= 0) continue;
        for (size_t k = 0; k < reduced_.size(); ++k) rgb[k] += w * reduced_[k];
    }
    return true;
}

// --- Comparison -----------------------------------------------------------

Comparer::Comparer(LineSource &ref, uint32_t testWidth, uint32_t testHeight, uint32_t block)
    : ref_(ref), width_(testWidth),
      sameSize_(block <= 1 && ref.width() == testWidth && ref.height() == testHeight) {
    // A block of 1 with equal sizes also comes here, since each area would then be exactly one
    // source pixel.
    if (sameSize_) {
        refLine_.resize(size_t{testWidth} * 3);
    } else {
        reducer_ = std::make_unique<AreaReducer>(ref, testWidth, testHeight, block);
        refReduced_.resize(size_t{testWidth} * 3);
    }
}

// Test lines must arrive top first and one per call, because each call consumes the next reference
// line. A failed reference read returns before the totals change.
bool Comparer::add(const uint8_t *rgb) {
    const size_t n = size_t{width_} * 3;
    double sum = 0;
    if (sameSize_) {
        if (!ref_.next(refLine_.data())) return false;
        for (size_t k = 0; k < n; ++k) {
            int d = int{rgb[k]} - int{refLine_[k]};
            sum += double(d * d);
        }
    } else {
        if (!reducer_->next(refReduced_.data())) return false;
        for (size_t k = 0; k < n; ++k) {
            // The reduced reference is left unrounded, so its rounding adds no error to the
            // measure.
            double d = double(rgb[k]) - refReduced_[k];
            sum += d * d;
        }
    }
    sumSq_ += sum;
    samples_ += n;
    return true;
}

double Comparer::psnr() const {
    // Avoids 0 / 0 when no line was added.
    if (samples_ == 0) return 0;
    if (sumSq_ == 0) return std::numeric_limits<double>::infinity();
    double mse = sumSq_ / double(samples_);
    // If every sample is off by 1, the mean squared error is 1 and the result is about 48.13 dB.
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

// --- PPM output -----------------------------------------------------------

PpmWriter::~PpmWriter() {
    // Closes without reporting anything, so a caller that needs to know whether the data was
    // written must call close first.
    if (file_) std::fclose(file_);
}

bool PpmWriter::open(const std::string &path, uint32_t width, uint32_t height) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return false;
    lineBytes_ = size_t{width} * 3;
    failed_ = std::fprintf(file_, "P6\n%u %u\n255\n", width, height) < 0;
    return !failed_;
}

bool PpmWriter::write(const uint8_t *rgb) {
    // failed_ is sticky: after one short write, later calls and close keep returning false, so a
    // caller may check only at the end.
    if (!file_ || std::fwrite(rgb, 1, lineBytes_, file_) != lineBytes_) failed_ = true;
    return !failed_;
}

bool PpmWriter::close() {
    if (!file_) return false;
    bool ok = !failed_ && std::fflush(file_) == 0;
    // fclose stands on the left so that it runs even when ok is already false.
    ok = std::fclose(file_) == 0 && ok;
    // Keeps the destructor from closing the file again, and makes a second close return false.
    file_ = nullptr;
    return ok;
}

} // namespace bench
