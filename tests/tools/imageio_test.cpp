// The image-file library: every writer read back by its reader, damaged and
// truncated input refused with a reason, PNM variants, and the two image
// operations the comparisons rest on.
#include "imageio.h"

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using imageio::Format;
using imageio::Image;

// Builds a picture that is the same on every run: a slope in x and y, an offset for the channel
// and four bits of noise from a generator with a fixed seed. The sums pass 255 and wrap, so it has
// sharp edges; that suits lossless formats, and smooth() serves the lossy ones.
Image pattern(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    Image image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.pixels.resize(std::size_t(width) * height * channels);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        // The product overflows 32 bits on purpose: unsigned arithmetic wraps, so the sequence is
        // the same on all platforms.
        noise = noise * 1103515245u + 12345u;
        const std::size_t pixel = i / channels;
        // Samples are interleaved, so i / channels is the pixel. In a 61-wide RGB image i = 187 is
        // pixel 62, channel 1, at x = 1, y = 1: 7 + 3 + 50 = 60 plus 0 to 15 of noise. The noise
        // comes from bits 16 to 19 because the low bits of such a generator repeat quickly.
        image.pixels[i] = std::uint8_t((pixel % width) * 7 + (pixel / width) * 3 + (i % channels) * 50 +
                                       ((noise >> 16) & 15));
    }
    return image;
}

// A smooth picture, as photographs mostly are, for lossy codings.
Image smooth(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    // Called for the geometry and the buffer size only; the loop below replaces all the samples.
    Image image = pattern(width, height, channels);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        const std::size_t pixel = i / channels, x = pixel % width, y = pixel / width;
        // At 64 x 48 in colour the largest value is 20 + 63 + 47 + 60 = 190. Three channels leave
        // room for x + y up to 175 before a sample passes 255.
        image.pixels[i] = std::uint8_t(20 + x + y + (i % channels) * 30); // no wrap-around
    }
    return image;
}

// Goes by the string's length, not by a terminating zero, so zero samples in the middle of a file
// survive.
std::vector<std::uint8_t> bytes(const std::string &text) { return {text.begin(), text.end()}; }

// Header text followed by raw sample bytes (which may hold zeros).
std::string pnm(const char *header, std::initializer_list<int> samples) {
    // The header ends at its first zero byte as a C string, which is why binary samples come in
    // separately as a list.
    std::string file = header;
    for (int s : samples)
        file.push_back(char(s));
    return file;
}

// A JPEG made by libjpeg itself, the way a camera or an editor makes one.
// An APPn block a JPEG file carries (n, its bytes).
struct JpegMarker {
    // Added to JPEG_APP0 when written: 1 gives APP1, where EXIF lives, and 2 gives APP2, where ICC
    // profiles live.
    int app;
    // The payload alone; libjpeg writes the marker code and the length field in front of it.
    std::vector<std::uint8_t> data;
};

// Returns the finished file in memory. There is no error path: libjpeg's standard error handler
// ends the process on a fatal error, so a failure here stops the whole test program.
std::vector<std::uint8_t> makeJpeg(const Image &image, int quality, bool progressive444 = false,
                                   const std::vector<JpegMarker> &markers = {}) {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    // Has to be set before jpeg_create_compress, which may already report an error through it.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // Starting from null and zero makes libjpeg allocate the buffer and enlarge it as needed; it
    // then belongs to this function.
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = image.width;
    info.image_height = image.height;
    info.input_components = int(image.channels);
    info.in_color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on in_color_space, so that is set first. Quality, progression and
    // sampling factors come after, since this call would overwrite them.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // By default libjpeg stores the chroma of a colour image at half size in both directions.
    // Factors of 1 for all components keep it at full size, so the three components hold as many
    // coefficients as there are pixels.
    if (progressive444) {
        jpeg_simple_progression(&info);
        for (int c = 0; c < info.num_components; ++c)
            info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&info, TRUE);
    // Extra markers are accepted only between jpeg_start_compress and the first scanline.
    for (const JpegMarker &marker : markers)
        jpeg_write_marker(&info, JPEG_APP0 + marker.app, marker.data.data(), unsigned(marker.data.size()));
    // jpeg_write_scanlines advances next_scanline itself, so the loop needs no counter of its own.
    while (info.next_scanline < info.image_height) {
        // libjpeg's row type is not const although the compressor only reads the row, hence the
        // cast.
        JSAMPROW row = const_cast<std::uint8_t *>(image.pixels.data()) + info.next_scanline * image.rowBytes();
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Flushes the last coded data and brings buffer and size up to date, so the copy below must
    // not move above it.
    jpeg_finish_compress(&info);
    std::vector<std::uint8_t> result(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    // jpeg_destroy_compress leaves the memory destination's buffer to the caller. It came from
    // malloc, so it goes back with free, after the copy.
    free(buffer);
    return result;
}

// Samples as a format stores them: `colours` (1 or 3) and an optional alpha
// per pixel, each 0 to 2^bits - 1.
struct Raw {
    std::uint32_t width = 0, height = 0, colours = 1;
    bool alpha = false;
    int bits = 8;
    // Interleaved row by row with alpha last in the pixel. Values sit in 16 bits whatever the
    // depth; makePng and makeTiff convert them to the layout of the file.
    std::vector<std::uint16_t> samples;
    std::uint32_t perPixel() const { return colours + (alpha ? 1 : 0); }
    // 15 at 4 bits, 255 at 8 and 65535 at 16. The shift is done in 32 bits, so depth 16 does not
    // overflow.
    std::uint32_t max() const { return (1u << bits) - 1; }
};

// Every value from 0 to the maximum turns up, alpha included (0, the
// maximum and values between).
Raw rawPattern(std::uint32_t width, std::uint32_t height, std::uint32_t colours, bool alpha, int bits) {
    // Aggregate initialization: the order here must follow the order of the fields in Raw.
    Raw raw{width, height, colours, alpha, bits, {}};
    raw.samples.resize(std::size_t(width) * height * raw.perPixel());
    std::uint32_t noise = 99;
    for (std::size_t i = 0; i < raw.samples.size(); ++i) {
        noise = noise * 1103515245u + 12345u;
        // The remainder by max + 1 keeps the sample in range at any depth, for example 0 to 3 at 2
        // bits. The shift drops the generator's low bits, which vary least.
        raw.samples[i] = std::uint16_t(((noise >> 8) + i * 977) % (raw.max() + 1));
    }
    return raw;
}

// imageio.h's rule, written out: round(v x a x 255 / max^2) with alpha,
// round(v x 255 / max) without, halves up.
std::vector<std::uint8_t> byTheRule(const Raw &raw) {
    std::vector<std::uint8_t> out;
    // 64 bits are needed: at depth 16 with alpha the numerator reaches about 2 x 255 x 65535^2,
    // roughly 2.2 x 10^12.
    const std::uint64_t max = raw.max();
    for (std::size_t p = 0; p < std::size_t(raw.width) * raw.height; ++p) {
        const std::uint16_t *s = &raw.samples[p * raw.perPixel()];
        for (std::uint32_t c = 0; c < raw.colours; ++c) {
            // Rounds in integers: n / d with halves up is (2n + d) / (2d). At 4 bits, 7 gives
            // (3570 + 15) / 30 = 119. At 8 bits, 200 with alpha 128 gives (13056000 + 65025) /
            // 130050 = 100. Multiplying by alpha amounts to compositing over black, and alpha
            // itself is not output.
            if (raw.alpha)
                out.push_back(std::uint8_t((2 * 255 * std::uint64_t(s[c]) * s[raw.colours] + max * max) / (2 * max * max)));
            else
                out.push_back(std::uint8_t((2 * 255 * std::uint64_t(s[c]) + max) / (2 * max)));
        }
    }
    return out;
}

// libpng hands over the encoded bytes in pieces through this callback. The I/O pointer is the
// vector that makePng registered, so that vector must stay alive until writing ends. C linkage
// matches the function pointer type of the C library.
extern "C" void appendPng(png_structp png, png_bytep data, size_t size) {
    auto *out = static_cast<std::vector<std::uint8_t> *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}
// Does nothing because the data goes to memory. It still has to be passed: with a null flush
// function libpng falls back to its own, which treats the I/O pointer as a FILE.
extern "C" void flushPng(png_structp) {}

// A PNG made by libpng itself. `palette` (RGBA entries) makes a palette
// image of the raw grey samples as indices; `key` a transparent colour.
std::vector<std::uint8_t> makePng(const Raw &raw, bool interlaced, const std::vector<png_color> &palette = {},
                                  const std::vector<png_byte> &paletteAlpha = {},
                                  const png_color_16 *key = nullptr, const std::vector<std::uint8_t> &profile = {}) {
    std::vector<std::uint8_t> out;
    // With null error handlers libpng uses its defaults, which print a message and then jump to
    // the point set by setjmp below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // A libpng error in a later call lands here with a nonzero value. The jump target must
    // therefore be set before the first call that can fail.
    if (setjmp(png_jmpbuf(png))) {
        ADD_FAILURE() << "libpng failed to write the test image";
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, appendPng, flushPng);
    int type = raw.colours == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    if (raw.alpha)
        type |= PNG_COLOR_MASK_ALPHA;
    // A palette overrides the type chosen above. The samples are then indices, one per pixel, so
    // raw must be grey without alpha.
    if (!palette.empty())
        type = PNG_COLOR_TYPE_PALETTE;
    // The header comes first because libpng checks the later chunks against its colour type and
    // depth.
    png_set_IHDR(png, info, raw.width, raw.height, raw.bits, type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty())
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
    // There may be fewer alpha values than palette entries; the entries left over count as opaque.
    if (!paletteAlpha.empty())
        png_set_tRNS(png, info, paletteAlpha.data(), int(paletteAlpha.size()), nullptr);
    // For images without a palette, tRNS names one colour that is fully transparent. PNG allows
    // this only when there is no alpha channel.
    if (key)
        png_set_tRNS(png, info, nullptr, 0, key);
    // The string is the profile name that the chunk stores. The profile must be set before
    // png_write_info, which writes it ahead of the pixels.
    if (!profile.empty())
        png_set_iCCP(png, info, "test", PNG_COMPRESSION_TYPE_BASE, profile.data(), png_uint_32(profile.size()));
    png_write_info(png, info);
    // The rows below hold one byte per sample, and packing makes libpng squeeze them to 1, 2 or 4
    // bits. Without it libpng would take the rows as already packed.
    if (raw.bits < 8)
        png_set_packing(png);
    const std::size_t rowSamples = std::size_t(raw.width) * raw.perPixel();
    std::vector<std::uint8_t> rows(rowSamples * raw.height * (raw.bits == 16 ? 2 : 1));
    std::vector<png_bytep> pointers;
    for (std::uint32_t y = 0; y < raw.height; ++y) {
        // The division is exact, since rows.size() is a multiple of the height. The pointers stay
        // valid because rows is not resized after this.
        std::uint8_t *row = rows.data() + y * rows.size() / raw.height;
        pointers.push_back(row);
        for (std::size_t i = 0; i < rowSamples; ++i) {
            const std::uint16_t v = raw.samples[y * rowSamples + i];
            if (raw.bits == 16) {
                row[2 * i] = std::uint8_t(v >> 8); // big-endian in the file
                row[2 * i + 1] = std::uint8_t(v);
            } else {
                row[i] = std::uint8_t(v);
            }
        }
    }
    // Takes pointers to all the rows at once because an interlaced image is written in seven
    // passes, each going over the whole picture. The same call handles the plain case.
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A TIFF made by libtiff itself, in strips or 16 x 16 tiles.
std::vector<std::uint8_t> makeTiff(const Raw &raw, bool tiled, int photometric = -1, int pages = 1,
                                   const std::vector<std::uint8_t> &profile = {}) {
    // The image goes through a temporary file, which lets libtiff seek back and forth. The random
    // number keeps two runs at the same time from sharing a name.
    const std::filesystem::path name = std::filesystem::temp_directory_path() /
                                       ("imageio_test_make_" + std::to_string(std::random_device()()) + ".tif");
    TIFF *tiff = TIFFOpen(name.string().c_str(), "w");
    if (!tiff) {
        ADD_FAILURE() << "libtiff cannot create " << name;
        return {};
    }
    // Tags belong to one directory, so they are all set again for each page; the pages hold the
    // same picture.
    for (int page = 0; page < pages; ++page) {
    // Ends the previous page and starts an empty one. The last page is written by TIFFClose, so
    // three pages need this call twice.
    if (page > 0)
        TIFFWriteDirectory(tiff);
    if (!profile.empty())
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, std::uint32_t(profile.size()), profile.data());
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, raw.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, raw.height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(raw.perPixel()));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, std::uint16_t(raw.bits));
    // PHOTOMETRIC_MINISWHITE is 0, a valid choice, which is why "not given" is -1 and the test is
    // for 0 and above.
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 std::uint16_t(photometric >= 0          ? photometric
                               : raw.colours == 3 ? PHOTOMETRIC_RGB
                                                  : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // Declares the last sample as unassociated alpha, meaning the colours are stored without being
    // multiplied by it. That is what byTheRule() assumes when it multiplies them.
    if (raw.alpha) {
        const std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    // raw.bits must be 8 or 16 here, as samples are not packed into less than a byte. A 16-bit
    // RGBA pixel takes 8 bytes.
    const std::size_t bytes = raw.bits == 16 ? 2 : 1, pixelBytes = raw.perPixel() * bytes;
    std::vector<std::uint8_t> image(std::size_t(raw.width) * raw.height * pixelBytes);
    for (std::size_t i = 0; i < raw.samples.size(); ++i) {
        if (bytes == 2)
            std::memcpy(&image[2 * i], &raw.samples[i], 2); // native order: libtiff records it
        else
            image[i] = std::uint8_t(raw.samples[i]);
    }
    const std::size_t rowBytes = raw.width * pixelBytes;
    // Tile sides in TIFF must be multiples of 16, so 16 x 16 is the smallest tile there is. Images
    // whose sides are not multiples of 16 get partly filled tiles at the right and bottom.
    if (tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16u);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16u);
        std::vector<std::uint8_t> tile(16 * 16 * pixelBytes);
        for (std::uint32_t ty = 0; ty < raw.height; ty += 16)
            for (std::uint32_t tx = 0; tx < raw.width; tx += 16) {
                // A tile is always written whole. Clearing it first keeps pixels of the previous
                // tile out of the padding at the edges.
                std::fill(tile.begin(), tile.end(), 0);
                // Copies only the part inside the image. At 37 x 23 the tile at tx = 32, ty = 16
                // gets 5 pixels in each of 7 rows, while its own rows stay 16 pixels apart.
                for (std::uint32_t y = ty; y < std::min(ty + 16, raw.height); ++y)
                    std::memcpy(&tile[(y - ty) * 16 * pixelBytes], &image[y * rowBytes + tx * pixelBytes],
                                std::min(16u, raw.width - tx) * pixelBytes);
                EXPECT_GE(TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0), 0);
            }
    } else {
        // Five rows to a strip makes a short last strip likely: 23 rows give four full strips and
        // one of 3 rows.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 5u);
        // Rows go in from the top down, since a compressed strip can only be written in sequence.
        for (std::uint32_t y = 0; y < raw.height; ++y)
            EXPECT_EQ(TIFFWriteScanline(tiff, &image[y * rowBytes], y, 0), 1);
    }
    }
    // Writes the last strip and the last directory; before this the file on disk is not complete.
    TIFFClose(tiff);
    std::ifstream file(name, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> out((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Closed before the removal, because some systems refuse to delete an open file.
    file.close();
    std::filesystem::remove(name);
    return out;
}

struct Encoded {
    // Points at a string literal; it labels failures and is not compared with anything.
    const char *name;
    std::vector<std::uint8_t> data;
};

// One file of every readable format, grey and colour.
std::vector<Encoded> everyFormat() {
    std::vector<Encoded> files;
    for (std::uint32_t channels : {1u, 3u}) {
        // 61 x 40 is not a multiple of 8 or 16 in width, so blocks and tiles are cut at the right
        // edge.
        const Image image = pattern(61, 40, channels);
        for (auto [name, format] : {std::pair{"png", Format::Png}, {"pnm", Format::Pnm}, {"tiff", Format::Tiff}}) {
            std::vector<std::uint8_t> data;
            std::string error;
            // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
            // returning a vector cannot do.
            EXPECT_TRUE(imageio::encodeImage(format, image, data, error)) << error;
            files.push_back({name, std::move(data)});
        }
        // This file comes from libjpeg directly, not from the library under test, so the damage
        // tests see a JPEG written by someone else.
        files.push_back({"jpeg", makeJpeg(image, 90)});
    }
    // The paths that read otherwise: interlaced PNG, tiled 16-bit TIFF.
    files.push_back({"interlaced png", makePng(rawPattern(61, 40, 3, true, 16), true)});
    // 61 x 40 takes 4 x 3 tiles, those on the right and at the bottom being partly padding.
    files.push_back({"tiled tiff", makeTiff(rawPattern(61, 40, 3, false, 16), true)});
    return files;
}

// Gives each test a directory of its own, made before the test and removed with its contents
// afterwards, also when an assertion ends the test early.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("imageio_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(std::random_device()())); // builds of several presets may run at once
        // Clears leftovers under the same name first, so a test that expects a file to be absent
        // cannot meet an old one.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Reading the name as char8_t tells the filesystem library that it is UTF-8; a plain char
    // string would be taken in the platform's own narrow encoding. The result goes back to UTF-8
    // in a std::string, the form imageio's functions take.
    std::string path(const std::string &name) const {
        const std::u8string text = (dir_ / std::filesystem::path(reinterpret_cast<const char8_t *>(name.c_str())))
                                       .u8string();
        return std::string(text.begin(), text.end());
    }
    std::filesystem::path dir_;
};

// 1 x 1 is the smallest image there is and 3 x 200 has rows of only 3 or 9 bytes, so both catch
// code that assumes wide rows. JPEG is missing because it cannot return the exact pixels.
TEST(ImageIoRoundTrip, EveryWriterIsReadBackExactly) {
    for (std::uint32_t channels : {1u, 3u}) {
        for (auto [width, height] : {std::pair{1u, 1u}, {61u, 40u}, {3u, 200u}}) {
            const Image image = pattern(width, height, channels);
            for (Format format : {Format::Png, Format::Pnm, Format::Tiff}) {
                SCOPED_TRACE(::testing::Message() << "format " << int(format) << ", " << channels << " channels, "
                                                  << width << " x " << height);
                std::vector<std::uint8_t> data;
                std::string error;
                ASSERT_TRUE(imageio::encodeImage(format, image, data, error)) << error;
                // The reader is picked from the leading bytes, since decodeImage gets no name; a
                // writer with a wrong signature would fail here first.
                EXPECT_EQ(imageio::formatFromSignature(data.data(), data.size()), format);
                Image back;
                ASSERT_TRUE(imageio::decodeImage(data.data(), data.size(), back, error)) << error;
                EXPECT_EQ(back.width, width);
                EXPECT_EQ(back.height, height);
                EXPECT_EQ(back.channels, channels);
                EXPECT_EQ(back.pixels, image.pixels);
            }
        }
    }
}

// JPEG loses detail, so closeness stands in for equality, and the source is the smooth picture
// because noise and hard edges would cost far more.
TEST(ImageIoRoundTrip, JpegIsReadCloseToItsSource) {
    for (std::uint32_t channels : {1u, 3u}) {
        const Image image = smooth(64, 48, channels);
        const std::vector<std::uint8_t> data = makeJpeg(image, 95);
        Image back;
        std::string error;
        ASSERT_TRUE(imageio::decodeImage(data.data(), data.size(), back, error)) << error;
        EXPECT_EQ(back.channels, channels);
        double db = 0;
        ASSERT_TRUE(imageio::psnr(image, back, db, error)) << error;
        // 38 dB corresponds to a mean squared error of about 10.3, or a typical error of some 3
        // levels out of 255.
        EXPECT_GT(db, 38.0) << channels << " channels";
    }
}

TEST_F(TempDir, FilesAreWrittenAndReadByName) {
    const Image image = pattern(20, 10, 3);
    // Non-ASCII names work: names are UTF-8 on every platform.
    for (const char *name : {"a.png", "b.PPM", "c.tif", "d.tiff", "\xc3\xa9t\xc3\xa9 \xd0\xb6.png"}) {
        std::string error;
        ASSERT_TRUE(imageio::writeImage(path(name), image, error)) << name << ": " << error;
        Image back;
        ASSERT_TRUE(imageio::readImage(path(name), back, error)) << name << ": " << error;
        // Exact equality is possible as none of the names above asks for JPEG. "b.PPM" also shows
        // that the case of the extension does not matter.
        EXPECT_EQ(back.pixels, image.pixels) << name;
    }
    // .pgm asks for grey and .ppm for colour, whatever the image holds.
    Image colour = pattern(3, 1, 3);
    colour.pixels = {255, 0, 0, 0, 255, 0, 10, 20, 30};
    std::string error;
    ASSERT_TRUE(imageio::writeImage(path("grey.pgm"), colour, error)) << error;
    Image grey;
    ASSERT_TRUE(imageio::readImage(path("grey.pgm"), grey, error)) << error;
    EXPECT_EQ(grey.channels, 1u);
    // These agree with the weights 0.299, 0.587 and 0.114: red gives 76.2, green 149.7, and 10,
    // 20, 30 gives 2.99 + 11.74 + 3.42 = 18.15, each then rounded.
    EXPECT_EQ(grey.pixels, (std::vector<std::uint8_t>{76, 150, 18}));
    // The other direction: one grey channel is repeated three times to make the colour file.
    ASSERT_TRUE(imageio::writeImage(path("colour.ppm"), grey, error)) << error;
    ASSERT_TRUE(imageio::readImage(path("colour.ppm"), colour, error)) << error;
    EXPECT_EQ(colour.channels, 3u);
    EXPECT_EQ(colour.pixels, (std::vector<std::uint8_t>{76, 76, 76, 150, 150, 150, 18, 18, 18}));

    EXPECT_FALSE(imageio::writeImage(path("f.bmp"), image, error));
    EXPECT_NE(error.find("unknown output format"), std::string::npos) << error;
    // The format is settled before the file is opened for writing, so a refused name leaves
    // nothing behind.
    EXPECT_FALSE(std::filesystem::exists(path("f.bmp")));
    // The directory "missing" does not exist, and the writer has to fail instead of creating it.
    EXPECT_FALSE(imageio::writeImage(path("missing/g.png"), image, error));
}

TEST_F(TempDir, UnreadableFilesAreRefusedWithAReason) {
    std::string error;
    Image image;
    EXPECT_FALSE(imageio::readImage(path("absent.png"), image, error));
    EXPECT_EQ(error, "no such file");
    // An empty name appended to the test's directory yields the directory itself, which exists but
    // cannot be read as a file.
    EXPECT_FALSE(imageio::readImage(path(""), image, error));
    EXPECT_EQ(error, "is a directory");
    // Creates a file of zero bytes. It must get its own message instead of being reported as an
    // unknown format.
    std::ofstream(dir_ / "empty.png").close();
    EXPECT_FALSE(imageio::readImage(path("empty.png"), image, error));
    EXPECT_EQ(error, "empty file");
    // The name ends in .png, but the content decides, and these bytes match no known signature.
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the read.
    std::ofstream(dir_ / "text.png") << "just some text, not an image\n";
    EXPECT_FALSE(imageio::readImage(path("text.png"), image, error));
    EXPECT_EQ(error, "not a PNG, PPM/PGM, TIFF or JPEG file");
}

TEST(ImageIoDamage, EveryTruncationIsRefused) {
    for (const Encoded &file : everyFormat()) {
        // Cuts in the header, just after it, in the middle and in the last
        // pixel data (PNG and JPEG end with 12 and 2 bytes of end marker).
        for (std::size_t keep : {std::size_t(0), std::size_t(1), std::size_t(9), std::size_t(40),
                                 file.data.size() / 2, file.data.size() - 16}) {
            // Also covers a file under 16 bytes, where size() - 16 wraps to a huge value and is
            // skipped here.
            if (keep >= file.data.size())
                continue;
            // A separate copy of exactly the kept length, so that a memory checker can catch a
            // read past the cut; the full file would hide it.
            const std::vector<std::uint8_t> cut(file.data.begin(), file.data.begin() + std::ptrdiff_t(keep));
            Image image;
            std::string error;
            EXPECT_FALSE(imageio::decodeImage(cut.data(), cut.size(), image, error))
                << file.name << " cut to " << keep << " of " << file.data.size() << " bytes";
            EXPECT_FALSE(error.empty());
            // A failed decode must not leave a half-filled picture that a caller could mistake for
            // a result.
            EXPECT_TRUE(image.pixels.empty());
        }
    }
}

TEST(ImageIoDamage, CorruptBytesNeverCrash) {
    // Overwrites bytes at spread-out places; a reader may accept the result
    // (the damage may hit pixel data) but must stay within its buffers, and
    // whatever it accepts must have the geometry it claims.
    for (const Encoded &file : everyFormat()) {
        // The steps are 1, 8, 15 and so on to 57, nine damage patterns for each file.
        for (std::size_t step = 1; step < 64; step += 7) {
            std::vector<std::uint8_t> data = file.data;
            // Step 8 hits bytes 8, 113, 218 and so on. Changing the start and the spacing together
            // moves the damage between signatures, headers, tables and pixel data.
            for (std::size_t i = step; i < data.size(); i += 97 + step)
                data[i] = std::uint8_t(data[i] ^ 0x5A);
            Image image;
            std::string error;
            // Accepting is allowed, but then the buffer must match the reported size; callers
            // index pixels by width, height and channels.
            if (imageio::decodeImage(data.data(), data.size(), image, error))
                EXPECT_EQ(image.pixels.size(), std::size_t(image.width) * image.height * image.channels);
            else
                EXPECT_FALSE(error.empty()) << file.name;
        }
    }
}

// The CRC that PNG chunks carry, worked out bit by bit so that the tests do not lean on the code
// they check. The usual check string "123456789" gives 0xCBF43926.
std::uint32_t crc32(const std::uint8_t *data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // Shifts out one bit at a time. 0 - 1 is all ones and 0 - 0 is zero, so the polynomial is
        // applied only when the bit was set, without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Writes the lowest `bytes` bytes of value, highest first, with bytes from 1 to 4. For example
// 60000 is 0xEA60: as two bytes EA 60, as four 00 00 EA 60.
void putBigEndian(std::uint8_t *at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        at[i] = std::uint8_t(value >> (8 * (bytes - 1 - i)));
}

TEST(ImageIoDamage, HugeDimensionsAreRefusedBeforeAllocating) {
    // Valid small files whose headers are changed to claim 60000 x 60000
    // pixels (10 GB as RGB): refused from the header, with nothing allocated
    // (under the sanitizers an attempt would abort the test).
    const Image image = smooth(16, 16, 3);
    std::string error;
    std::vector<std::uint8_t> png;
    ASSERT_TRUE(imageio::encodeImage(Format::Png, image, png, error)) << error;
    // Offsets in a PNG: 8 bytes of signature, 4 of length, the chunk type at 12, the width at 16
    // and the height at 20. IHDR's 13 data bytes end at 29, where its CRC starts.
    putBigEndian(&png[16], 60000, 4); // IHDR width, height, then the chunk's CRC
    putBigEndian(&png[20], 60000, 4);
    // The CRC covers type and data, 4 + 13 = 17 bytes from offset 12. It has to be renewed, or the
    // file would be refused as damaged and the size check would not be reached.
    putBigEndian(&png[29], crc32(&png[12], 17), 4);
    std::vector<std::uint8_t> jpeg = makeJpeg(image, 90);
    // Starts after the two-byte start-of-image marker. The bound i + 9 keeps both two-byte writes,
    // the last ending at i + 8, inside the file.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) { // start of frame: length, precision, height, width
            putBigEndian(&jpeg[i + 5], 60000, 2);
            putBigEndian(&jpeg[i + 7], 60000, 2);
            break;
        }
    }
    for (const std::vector<std::uint8_t> *file : {&png, &jpeg}) {
        Image out;
        EXPECT_FALSE(imageio::decodeImage(file->data(), file->size(), out, error));
        // The reason must quote the size, which proves that the header was read and that the
        // refusal is not for damage.
        EXPECT_NE(error.find("60000 x 60000 pixels is larger than"), std::string::npos) << error;
        EXPECT_TRUE(out.pixels.empty());
    }
    // Within the pixel limit but not the bytes held whole: an interlaced
    // 16-bit RGBA PNG (8 bytes a pixel as stored) and a progressive 4:4:4
    // JPEG (6 bytes of coefficients a pixel) of 12000 x 12000.
    std::vector<std::uint8_t> interlaced = makePng(rawPattern(16, 16, 3, true, 16), true);
    // 12000 x 12000 is 144 million pixels, so at 8 bytes each the stored samples would take
    // 1152000000 bytes.
    putBigEndian(&interlaced[16], 12000, 4);
    putBigEndian(&interlaced[20], 12000, 4);
    putBigEndian(&interlaced[29], crc32(&interlaced[12], 17), 4);
    // At 6 bytes a pixel the coefficients would take 864000000 bytes. The full-size chroma
    // matters: with chroma halved in both directions the sum would be 3 bytes a pixel.
    std::vector<std::uint8_t> progressive = makeJpeg(image, 90, true);
    for (std::size_t i = 2; i + 9 < progressive.size(); ++i) {
        // Progressive files open their frame with FF C2, not FF C0; the fields after it are laid
        // out in the same way.
        if (progressive[i] == 0xFF && progressive[i + 1] == 0xC2) { // progressive start of frame
            putBigEndian(&progressive[i + 5], 12000, 2);
            putBigEndian(&progressive[i + 7], 12000, 2);
            break;
        }
    }
    for (const std::vector<std::uint8_t> *file : {&interlaced, &progressive}) {
        std::FILE *stream = std::tmpfile();
        ASSERT_TRUE(stream);
        std::fwrite(file->data(), 1, file->size(), stream);
        // Besides going back to the start, this is the positioning call that C requires between
        // writing to a stream and reading from it.
        std::rewind(stream);
        // Opening alone must fail, before any row is asked for, because these formats would have
        // to be held whole.
        EXPECT_FALSE(imageio::openReader(stream, error));
        EXPECT_NE(error.find("bytes"), std::string::npos) << error;
        EXPECT_NE(error.find("more than " + std::to_string(imageio::kMaxHeldBytes)), std::string::npos) << error;
        std::fclose(stream);
    }
}

// Hands over the rows from the top down and then calls finish, without which the file is not
// complete. A fatal assertion in here returns only from this helper; the calling test goes on.
void writeRows(imageio::RowWriter &writer, const Image &image) {
    std::string error;
    for (std::uint32_t y = 0; y < image.height; ++y)
        ASSERT_TRUE(writer.writeRow(image.pixels.data() + y * image.rowBytes(), error)) << error;
    ASSERT_TRUE(writer.finish(error)) << error;
}

// Fills out from the reader's own geometry, so callers can then compare that with what they
// expected. As in writeRows(), a fatal assertion leaves only this helper.
void readRows(imageio::RowReader &reader, Image &out) {
    out = Image();
    out.width = reader.info().width;
    out.height = reader.info().height;
    out.channels = reader.info().channels;
    out.pixels.resize(std::size_t(out.width) * out.height * out.channels);
    std::string error;
    for (std::uint32_t y = 0; y < out.height; ++y)
        ASSERT_TRUE(reader.readRow(out.pixels.data() + y * out.rowBytes(), error)) << "row " << y << ": " << error;
    // One read more than there are rows must be refused with a clear reason. The buffer has full
    // size, so even a reader that wrongly wrote a row would not overrun it.
    std::vector<std::uint8_t> extra(reader.rowBytes());
    EXPECT_FALSE(reader.readRow(extra.data(), error));
    EXPECT_EQ(error, "read past the last row");
}

TEST_F(TempDir, EveryFormatStreamsRowByRow) {
    // Odd sizes: partial strips and 4:2:0 blocks at the edges.
    for (std::uint32_t channels : {1u, 3u}) {
        const Image image = smooth(37, 23, channels);
        for (const char *name : {"a.png", "a.ppm", "a.tif", "a.jpg"}) {
            SCOPED_TRACE(::testing::Message() << name << ", " << channels << " channels");
            const std::string file = path(name);
            std::string error;
            // The format is left unset here, since openWriter with a file name takes it from the
            // extension.
            imageio::WriteOptions options;
            options.width = image.width;
            options.height = image.height;
            options.channels = channels;
            options.jpegQuality = 95;
            std::unique_ptr<imageio::RowWriter> writer = imageio::openWriter(file, options, error);
            ASSERT_TRUE(writer) << error;
            EXPECT_TRUE(writer->streams());
            // The file is read below while the writer object still exists, so finish must already
            // have put everything on disk.
            writeRows(*writer, image);
            // By name, from a stream that can seek and from a pipe.
            std::unique_ptr<imageio::RowReader> byName = imageio::openReader(file, error);
            ASSERT_TRUE(byName) << error;
            EXPECT_TRUE(byName->info().streams);
            EXPECT_EQ(byName->info().format, imageio::formatFromName(name));
            Image back;
            readRows(*byName, back);
            ASSERT_EQ(back.width, image.width);
            ASSERT_EQ(back.height, image.height);
            // The extension .ppm asks for colour, so the grey image comes back with three
            // channels. That case also skips the pixel comparison below.
            ASSERT_EQ(back.channels, channels == 1 && std::string(name) == "a.ppm" ? 3u : channels);
            if (imageio::formatFromName(name) == Format::Jpeg) {
                double db = 0;
                ASSERT_TRUE(imageio::psnr(image, back, db, error)) << error;
                EXPECT_GT(db, 38.0);
            } else if (back.channels == channels) {
                EXPECT_EQ(back.pixels, image.pixels);
            }
            // The quotes protect spaces in the path from the shell; the path itself must not hold
            // a single quote.
            const std::string cat = "cat '" + file + "'";
            // A pipe can only be read forwards, which shows whether a reader seeks or needs to
            // know the length beforehand.
            std::FILE *pipe = popen(cat.c_str(), "r");
            ASSERT_TRUE(pipe);
            std::unique_ptr<imageio::RowReader> fromPipe = imageio::openReader(pipe, error);
            ASSERT_TRUE(fromPipe) << error;
            // libtiff seeks, so a TIFF from a pipe is held whole.
            EXPECT_EQ(fromPipe->info().streams, imageio::formatFromName(name) != Format::Tiff);
            Image piped;
            readRows(*fromPipe, piped);
            // Compared with what came back by name and not with the source, so the check is exact
            // for JPEG too.
            EXPECT_EQ(piped.pixels, back.pixels);
            // The reader goes first because it still uses the pipe; closing the pipe stays the
            // caller's task, as openReader was given a stream it did not open.
            fromPipe.reset();
            pclose(pipe);
        }
    }
}

// The chunks of a PNG file: each CRC checked, the IDAT data joined.
bool pngChunks(const std::vector<std::uint8_t> &file, std::vector<std::uint8_t> &idat, int &idatChunks) {
    // Only the counter is reset; idat is appended to, so the caller must pass it empty.
    idatChunks = 0;
    // Starts behind the 8-byte signature. A chunk takes 12 bytes besides its data: length, type
    // and CRC.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t size = std::uint32_t(file[at]) << 24 | std::uint32_t(file[at + 1]) << 16 |
                                   std::uint32_t(file[at + 2]) << 8 | file[at + 3];
        // Checked before the CRC and the data are touched, so a wrong length cannot lead to a read
        // past the end.
        if (at + 12 + size > file.size())
            return false;
        const std::uint32_t stored = std::uint32_t(file[at + 8 + size]) << 24 |
                                     std::uint32_t(file[at + 9 + size]) << 16 |
                                     std::uint32_t(file[at + 10 + size]) << 8 | file[at + 11 + size];
        // The CRC starts at the type, not at the length, hence the offset 4 and the 4 extra bytes.
        if (crc32(&file[at + 4], size + 4) != stored)
            return false;
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) {
            idat.insert(idat.end(), file.begin() + std::ptrdiff_t(at + 8), file.begin() + std::ptrdiff_t(at + 8 + size));
            ++idatChunks;
        }
        // Valid only if the end chunk is also the end of the file; anything after it counts as a
        // failure.
        if (std::memcmp(&file[at + 4], "IEND", 4) == 0)
            return at + 12 == file.size();
        at += 12 + size;
    }
    // Reached when the data runs out before an IEND chunk.
    return false;
}

TEST(ImageIoPng, CompressedOnSeveralThreadsIntoOneValidStream) {
    // Several segments of compressed rows (about 1 MiB each), grey and RGB,
    // at thread counts from 1 up: the same bytes whatever the count, one
    // zlib stream whose Adler-32 zlib accepts, and the pixels read back.
    for (std::uint32_t channels : {1u, 3u}) {
        // Both shapes hold 1501500 bytes of pixels: 1001 x 1500 in grey and 1001 x 500 x 3 in
        // colour. That is more than one segment of about 1 MiB, so joining segments is tested in
        // both.
        const Image image = pattern(1001, 1500 / channels, channels);
        std::vector<std::uint8_t> first;
        for (int threads : {1, 2, 3, 0}) {
            SCOPED_TRACE(::testing::Message() << channels << " channels, " << threads << " threads");
            std::vector<std::uint8_t> file;
            std::FILE *stream = std::tmpfile();
            ASSERT_TRUE(stream);
            imageio::WriteOptions options;
            // A stream has no name to take the format from, so it must be given.
            options.format = Format::Png;
            options.width = image.width;
            options.height = image.height;
            options.channels = channels;
            options.threads = threads;
            std::string error;
            std::unique_ptr<imageio::RowWriter> writer = imageio::openWriter(stream, options, error);
            ASSERT_TRUE(writer) << error;
            writeRows(*writer, image);
            // After finish the position is at the end of the file, so ftell gives its length.
            file.resize(std::size_t(std::ftell(stream)));
            std::rewind(stream);
            ASSERT_EQ(std::fread(file.data(), 1, file.size(), stream), file.size());
            std::fclose(stream);
            // The output of the first count, one thread, becomes the reference for the others.
            if (first.empty())
                first = file;
            else
                EXPECT_EQ(file, first) << "the output depends on the thread count";
            std::vector<std::uint8_t> idat;
            int chunks = 0;
            ASSERT_TRUE(pngChunks(file, idat, chunks));
            EXPECT_GE(chunks, 2);
            // Each row is preceded by one filter byte, hence 1 + rowBytes. The additional byte at
            // the end leaves room for a stream that is one byte too long to show itself in
            // rawSize.
            std::vector<std::uint8_t> raw(std::size_t(image.height) * (1 + image.rowBytes()) + 1);
            uLongf rawSize = uLongf(raw.size());
            // Takes all the joined IDAT data as one stream. It returns Z_OK only if the stream is
            // complete and its checksum matches; rawSize goes in as the room and comes out as the
            // length.
            ASSERT_EQ(uncompress(raw.data(), &rawSize, idat.data(), uLong(idat.size())), Z_OK);
            EXPECT_EQ(rawSize, raw.size() - 1);
            Image back;
            ASSERT_TRUE(imageio::decodeImage(file.data(), file.size(), back, error)) << error;
            EXPECT_EQ(back.pixels, image.pixels);
        }
    }
}

TEST(ImageIoConversion, DeepAndTransparentFilesFollowTheOneRule) {
    using imageio::kAlphaComposited;
    using imageio::kRoundedTo8Bits;
    using imageio::kScaledTo8Bits;
    struct Case {
        const char *what;
        Raw raw;
        std::function<std::vector<std::uint8_t>(const Raw &)> make;
        // The exact set of flags expected; they are compared for equality, so a flag too many
        // fails as well.
        unsigned conversions;
        // False only for the interlaced PNG, whose rows are complete only after the last pass, so
        // the image is held whole.
        bool streams;
    };
    const auto png = [](const Raw &raw) { return makePng(raw, false); };
    const auto interlacedPng = [](const Raw &raw) { return makePng(raw, true); };
    const auto stripTiff = [](const Raw &raw) { return makeTiff(raw, false); };
    const auto tiledTiff = [](const Raw &raw) { return makeTiff(raw, true); };
    // Depths of 2 and 4 bits count as scaled because 255 / 3 = 85 and 255 / 15 = 17 are whole
    // factors and nothing is lost. From 16 bits many values fall on one, so those count as
    // rounded.
    const Case cases[] = {
        {"PNG 16-bit RGB", rawPattern(37, 23, 3, false, 16), png, kRoundedTo8Bits, true},
        {"PNG 16-bit grey and alpha", rawPattern(37, 23, 1, true, 16), png, kRoundedTo8Bits | kAlphaComposited, true},
        {"PNG 8-bit RGBA", rawPattern(37, 23, 3, true, 8), png, kAlphaComposited, true},
        {"PNG 4-bit grey", rawPattern(37, 23, 1, false, 4), png, kScaledTo8Bits, true},
        {"PNG 2-bit grey", rawPattern(5, 3, 1, false, 2), png, kScaledTo8Bits, true},
        {"PNG interlaced 16-bit RGBA", rawPattern(37, 23, 3, true, 16), interlacedPng,
         kRoundedTo8Bits | kAlphaComposited, false},
        {"TIFF 16-bit RGB in strips", rawPattern(37, 23, 3, false, 16), stripTiff, kRoundedTo8Bits, true},
        {"TIFF 8-bit RGBA in strips", rawPattern(37, 23, 3, true, 8), stripTiff, kAlphaComposited, true},
        {"TIFF 16-bit grey in tiles", rawPattern(37, 23, 1, false, 16), tiledTiff, kRoundedTo8Bits, true},
        {"TIFF 16-bit RGBA in tiles", rawPattern(37, 23, 3, true, 16), tiledTiff,
         kRoundedTo8Bits | kAlphaComposited, true},
    };
    for (const Case &c : cases) {
        const std::vector<std::uint8_t> file = c.make(c.raw);
        Image image;
        imageio::SourceInfo info;
        std::string error;
        ASSERT_TRUE(imageio::decodeImage(file.data(), file.size(), image, error, &info)) << c.what << ": " << error;
        EXPECT_EQ(image.channels, c.raw.colours) << c.what;
        // byTheRule() works from the raw samples and not from the file, so PNG and TIFF are held
        // to the same arithmetic.
        EXPECT_EQ(image.pixels, byTheRule(c.raw)) << c.what;
        EXPECT_EQ(info.conversions, c.conversions) << c.what;
        EXPECT_EQ(info.streams, c.streams) << c.what;
        // The depth as stored in the file, although the decoded pixels have 8 bits.
        EXPECT_EQ(info.bitsPerSample, std::uint32_t(c.raw.bits)) << c.what;
    }
}

// An ICC profile's 132-byte header with no tags: enough for the writers to
// carry it.
std::vector<std::uint8_t> iccProfile() {
    std::vector<std::uint8_t> profile(132, 0);
    // Copies the four characters without the terminating zero; the header's signatures are exactly
    // four bytes, padded with spaces where needed.
    const auto put = [&](std::size_t at, const char *text) { std::memcpy(&profile[at], text, 4); };
    // The profile starts with its own total length, which must agree with the length of the
    // vector.
    putBigEndian(profile.data(), 132, 4);
    putBigEndian(&profile[8], 0x02100000, 4);
    put(12, "mntr");
    put(16, "RGB ");
    put(20, "XYZ ");
    put(36, "acsp");
    // X, Y and Z are fixed-point numbers with 16 fraction bits: 0xF6D6 / 65536 = 0.9642, then 1.0,
    // then 0xD32D / 65536 = 0.8249.
    putBigEndian(&profile[68], 0x0000F6D6, 4); // the D50 illuminant
    putBigEndian(&profile[72], 0x00010000, 4);
    putBigEndian(&profile[76], 0x0000D32D, 4);
    return profile;
}

// An EXIF block with one entry, the orientation, little- or big-endian.
std::vector<std::uint8_t> exifOrientation(std::uint16_t orientation, bool little) {
    // This prefix marks the block as EXIF. A small TIFF structure follows, and the offsets in it
    // count from the byte after the prefix.
    std::vector<std::uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0};
    // Writes the low byte first when little: 42 becomes 2A 00, otherwise 00 2A.
    const auto u16 = [&](std::uint32_t v) {
        exif.push_back(std::uint8_t(little ? v : v >> 8));
        exif.push_back(std::uint8_t(little ? v >> 8 : v));
    };
    const auto u32 = [&](std::uint32_t v) {
        // The halves swap places as well as the bytes within them, which u16 takes care of. The
        // commas fix the order of the two calls.
        little ? (u16(v & 0xFFFF), u16(v >> 16)) : (u16(v >> 16), u16(v & 0xFFFF));
    };
    // "II" announces little-endian and "MM" big-endian; this pair reads the same in both orders,
    // so it needs no conversion.
    exif.push_back(little ? 'I' : 'M');
    exif.push_back(little ? 'I' : 'M');
    u16(42);
    // The directory follows the header at once: 2 bytes of byte order, 2 for the number 42 and 4
    // for this offset make 8.
    u32(8);           // the first directory
    u16(1);           // one entry
    u16(0x0112);      // orientation
    u16(3);           // SHORT
    u32(1);           // one of them
    // A SHORT fills the first two bytes of the four-byte value field in either byte order, so the
    // zero padding always comes after it.
    u16(orientation); // the value, in the entry itself
    u16(0);
    u32(0); // no next directory
    return exif;
}

// What the rows cannot carry is noted: the pages after the first, an EXIF
// orientation that is not applied, an ICC profile; a file without them, and
// an EXIF block that says "as stored", get no such note.
TEST(ImageIoConversion, WhatIsDroppedOrNotAppliedIsNoted) {
    using imageio::kFirstPageOnly;
    using imageio::kOrientationKept;
    using imageio::kProfileDropped;
    const Image photo = pattern(40, 30, 3);
    const Raw raw = rawPattern(40, 30, 3, false, 8);
    // The tag that ICC data in a JPEG starts with, including its zero byte, then the chunk number
    // and the chunk count: 1 of 1.
    std::vector<std::uint8_t> icc = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
    const std::vector<std::uint8_t> profile = iccProfile();
    icc.insert(icc.end(), profile.begin(), profile.end());
    struct Case {
        const char *what;
        std::vector<std::uint8_t> file;
        // The flags expected out of the three that this test looks at.
        unsigned dropped;
        const char *note;
    };
    // In the cut EXIF block the directory offset is 200, but only 8 bytes follow the prefix. The
    // reader must ignore such a block and still decode the picture.
    const Case cases[] = {
        {"TIFF of three pages", makeTiff(raw, false, -1, 3), kFirstPageOnly, "the first of 3 pages only"},
        {"TIFF with a profile", makeTiff(raw, false, -1, 1, profile), kProfileDropped, "ICC colour profile dropped"},
        {"TIFF of one page", makeTiff(raw, false), 0, ""},
        {"PNG with a profile", makePng(raw, false, {}, {}, nullptr, profile), kProfileDropped, "ICC colour profile dropped"},
        {"JPEG turned a quarter (little-endian EXIF)", makeJpeg(photo, 90, false, {{1, exifOrientation(6, true)}}),
         kOrientationKept, "EXIF orientation 6 not applied"},
        {"JPEG mirrored (big-endian EXIF)", makeJpeg(photo, 90, false, {{1, exifOrientation(2, false)}}),
         kOrientationKept, "EXIF orientation 2 not applied"},
        {"JPEG as stored (EXIF orientation 1)", makeJpeg(photo, 90, false, {{1, exifOrientation(1, true)}}), 0, ""},
        {"JPEG with a cut EXIF block", makeJpeg(photo, 90, false, {{1, {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 200, 0, 0, 0}}}),
         0, ""},
        {"JPEG with a profile", makeJpeg(photo, 90, false, {{2, icc}}), kProfileDropped, "ICC colour profile dropped"},
    };
    const unsigned noted = kFirstPageOnly | kOrientationKept | kProfileDropped;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Image image;
        imageio::SourceInfo info;
        std::string error;
        ASSERT_TRUE(imageio::decodeImage(c.file.data(), c.file.size(), image, error, &info)) << error;
        // The mask leaves out other conversion flags, so this test says nothing about them.
        EXPECT_EQ(info.conversions & noted, c.dropped);
        const std::string note = imageio::conversionNote(info);
        if (*c.note)
            EXPECT_NE(note.find(c.note), std::string::npos) << note;
        else
            EXPECT_EQ(note.find("page"), std::string::npos) << note;
        EXPECT_EQ(image.width, 40u);
    }
}

TEST(ImageIoConversion, PalettesTransparentColoursAndWhiteIsZero) {
    // A 2-bit palette with two partly transparent entries: RGB, composited.
    Raw indices = rawPattern(9, 5, 1, false, 2);
    // Four entries, because a 2-bit index runs from 0 to 3 and must always find one.
    const std::vector<png_color> palette = {{200, 100, 50}, {0, 255, 10}, {7, 8, 9}, {255, 255, 255}};
    const std::vector<png_byte> paletteAlpha = {128, 0};
    // The same picture written out as 8-bit RGBA, so that byTheRule() can work out the composited
    // result. Entry 0 with alpha 128 becomes 100, 50, 25, and entry 1 with alpha 0 becomes black.
    Raw expanded{9, 5, 3, true, 8, {}};
    for (std::uint16_t i : indices.samples) {
        const png_color &entry = palette[i];
        expanded.samples.insert(expanded.samples.end(),
                                {entry.red, entry.green, entry.blue, std::uint16_t(i < 2 ? paletteAlpha[i] : 255)});
    }
    // An RGB PNG whose one transparent colour turns black.
    Raw keyed = rawPattern(9, 5, 3, false, 8);
    // Sets the second pixel to the key colour, so that at least one pixel is sure to match it.
    keyed.samples[3] = 40, keyed.samples[4] = 50, keyed.samples[5] = 60;
    png_color_16 key{};
    key.red = 40, key.green = 50, key.blue = 60;
    std::vector<std::uint8_t> keyedExpected(keyed.samples.begin(), keyed.samples.end());
    // Looks for the key in the untouched samples, so pixels that match it by chance are blackened
    // too. All three channels must match; one equal channel is not enough.
    for (std::size_t i = 0; i < keyedExpected.size(); i += 3)
        if (keyed.samples[i] == 40 && keyed.samples[i + 1] == 50 && keyed.samples[i + 2] == 60)
            keyedExpected[i] = keyedExpected[i + 1] = keyedExpected[i + 2] = 0;
    // A white-is-zero grey TIFF, read as ordinary grey.
    Raw white = rawPattern(9, 5, 1, false, 8);
    std::vector<std::uint8_t> whiteExpected;
    // In such a file 0 means white, so a stored 10 is read as 245. Nothing is lost in that, and
    // the case expects no conversion flag.
    for (std::uint16_t v : white.samples)
        whiteExpected.push_back(std::uint8_t(255 - v));

    struct Case {
        const char *what;
        std::vector<std::uint8_t> file;
        std::uint32_t channels;
        std::vector<std::uint8_t> expected;
        unsigned conversions;
    };
    const Case cases[] = {
        {"palette with transparency", makePng(indices, false, palette, paletteAlpha), 3, byTheRule(expanded),
         imageio::kAlphaComposited},
        {"transparent colour", makePng(keyed, false, {}, {}, &key), 3, keyedExpected, imageio::kAlphaComposited},
        {"white is zero", makeTiff(white, false, PHOTOMETRIC_MINISWHITE), 1, whiteExpected, 0},
    };
    for (const Case &c : cases) {
        Image image;
        imageio::SourceInfo info;
        std::string error;
        ASSERT_TRUE(imageio::decodeImage(c.file.data(), c.file.size(), image, error, &info)) << c.what << ": " << error;
        EXPECT_EQ(image.channels, c.channels) << c.what;
        EXPECT_EQ(image.pixels, c.expected) << c.what;
        EXPECT_EQ(info.conversions, c.conversions) << c.what;
    }
}

TEST_F(TempDir, ACutFileFailsAtARowWithAReason) {
    // Cut after the header, most of the way into the pixels: opening works
    // (or, for a file held whole, fails), a row then fails with the format's
    // reason, and every later read fails too.
    for (const Encoded &file : everyFormat()) {
        SCOPED_TRACE(file.name);
        const std::string name = path("cut");
        // The stream is a temporary and closes at the end of the statement, so the cut file is
        // complete on disk before it is opened. Opening also empties the file left by the previous
        // round.
        std::ofstream(name, std::ios::binary)
            .write(reinterpret_cast<const char *>(file.data.data()), std::streamsize(file.data.size() * 7 / 10));
        std::string error;
        std::unique_ptr<imageio::RowReader> reader = imageio::openReader(name, error);
        if (!reader) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        std::vector<std::uint8_t> row(reader->rowBytes());
        bool failed = false;
        // Stops at the first failing row, so that error still holds the original reason for the
        // check below.
        for (std::uint32_t y = 0; y < reader->info().height && !failed; ++y)
            failed = !reader->readRow(row.data(), error);
        ASSERT_TRUE(failed);
        const char *format = imageio::formatName(reader->info().format);
        EXPECT_NE(error.find(format), std::string::npos) << error;
        EXPECT_FALSE(reader->readRow(row.data(), error));
        // The failure sticks: after one failed row the reader does not try again, and its message
        // says so instead of repeating the first reason.
        EXPECT_EQ(error, "an earlier read failed");
    }
}

TEST(ImageIoWriteErrors, AFullDiskIsReportedWithTheSystemsReason) {
    const Image image = smooth(300, 200, 3);
    for (Format format : {Format::Png, Format::Pnm, Format::Jpeg, Format::Tiff}) {
        SCOPED_TRACE(imageio::formatName(format));
        // A Linux device that can be opened and written to, but reports a full disk when the data
        // reaches it.
        std::FILE *full = std::fopen("/dev/full", "wb");
        ASSERT_TRUE(full);
        imageio::WriteOptions options;
        options.format = format;
        options.width = image.width;
        options.height = image.height;
        options.channels = 3;
        std::string error;
        std::unique_ptr<imageio::RowWriter> writer = imageio::openWriter(full, options, error);
        if (format == Format::Tiff) {
            EXPECT_FALSE(writer); // libtiff seeks: a device cannot
            EXPECT_NE(error.find("seek"), std::string::npos) << error;
        } else {
            ASSERT_TRUE(writer) << error;
            bool ok = true;
            // The failure may come late, since data can wait in buffers before it reaches the
            // device. A row or finish may report it, and either will do.
            for (std::uint32_t y = 0; y < image.height && ok; ++y)
                ok = writer->writeRow(image.pixels.data() + y * image.rowBytes(), error);
            if (ok)
                ok = writer->finish(error);
            EXPECT_FALSE(ok);
            // ENOSPC is the error this device gives. Its system text must get through the image
            // library and into the message.
            EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
        }
        // The writer is destroyed while its stream is still open, then the stream is closed by the
        // test that opened it.
        writer.reset();
        std::fclose(full);
    }
}

TEST(ImageIoPnm, GreyAndDeepFilesAreRescaledTo8Bits) {
    struct Case {
        const char *what;
        // A std::string, because the samples may contain zero bytes that would end a C string.
        std::string file;
        std::uint32_t channels;
        std::vector<std::uint8_t> expected;
    };
    // A maximum above 255 means two bytes a sample, high byte first: 0x01f4 is 500, and 500 x 255
    // / 1000 = 127.5 rounds up to 128. 0x8000 gives 32768 x 255 / 65535 = 127.502, also 128. With
    // maximum 15, 7 gives 7 x 17 = 119.
    const Case cases[] = {
        {"grey PGM with comments", pnm("P5\n# made by hand\n3 2\n# max\n255\n", {0x00, 0x10, 0x20, 0x80, 0xc0, 0xff}),
         1, {0x00, 0x10, 0x20, 0x80, 0xc0, 0xff}},
        {"16-bit PGM", pnm("P5 2 1 65535 ", {0x00, 0x00, 0xff, 0xff}), 1, {0, 255}},
        {"16-bit PGM midpoint", pnm("P5 1 1 65535\n", {0x80, 0x00}), 1, {128}},
        {"PGM with maximum 15", pnm("P5 3 1 15\n", {0x00, 0x0f, 0x07}), 1, {0, 255, 119}},
        {"PPM with maximum 1000", pnm("P6 1 1 1000\n", {0x01, 0xf4, 0x03, 0xe8, 0x00, 0x00}), 3, {128, 255, 0}},
        {"sample above the maximum is clamped", pnm("P5 1 1 100\n", {200}), 1, {255}},
    };
    for (const Case &c : cases) {
        const std::vector<std::uint8_t> data = bytes(c.file);
        Image image;
        std::string error;
        ASSERT_TRUE(imageio::decodeImage(data.data(), data.size(), image, error)) << c.what << ": " << error;
        EXPECT_EQ(image.channels, c.channels) << c.what;
        EXPECT_EQ(image.pixels, c.expected) << c.what;
    }
}

TEST(ImageIoPnm, BadHeadersAreRefused) {
    struct Case {
        // Files with zero samples are built with pnm(); a plain literal would end at the first
        // zero.
        std::string file;
        const char *reason;
    };
    // "P6 4 4 255" lacks the single white space that must follow the maximum. 99999999999 does not
    // fit 32 bits. In the last case a row takes 2 x 2 = 4 bytes, so 7 bytes complete row 0 and
    // leave row 1 one byte short.
    const Case cases[] = {
        {"P3 1 1 255 0 0 0", "unsupported PNM variant P3"},
        {"P5 0 1 255 ", "no pixels"},
        {pnm("P5 1 1 0 ", {0}), "outside 1 to 65535"},
        {pnm("P5 1 1 65536 ", {0, 0}), "outside 1 to 65535"},
        {"P6 70000 70000 255 ", "larger than"},
        {"P6 99999999999 1 255 ", "damaged or truncated PNM header"},
        {"P6 4 4", "damaged or truncated PNM header"},
        {"P6 4 4 255", "damaged or truncated PNM header"},
        {"P6 4 -4 255 ", "damaged or truncated PNM header"},
        {"P6 4 4 255 \x01\x02\x03", "truncated PNM file: row 0 of 4"},
        {"P5 2 2 65535 \x01\x02\x03\x04\x05\x06\x07", "truncated PNM file: row 1 of 2"},
    };
    for (const Case &c : cases) {
        const std::vector<std::uint8_t> data = bytes(c.file);
        Image image;
        std::string error;
        EXPECT_FALSE(imageio::decodeImage(data.data(), data.size(), image, error)) << c.file;
        // Only a part of the message is compared, so its wording around the reason may vary.
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.file << " gave: " << error;
    }
}

TEST(ImageIoFormat, NamesAndSignatures) {
    EXPECT_EQ(imageio::formatFromName("a/b.c/photo.JPEG"), Format::Jpeg);
    EXPECT_EQ(imageio::formatFromName("x.Tif"), Format::Tiff);
    EXPECT_EQ(imageio::formatFromName("x.pgm"), Format::Pnm);
    EXPECT_EQ(imageio::formatFromName("x.png"), Format::Png);
    // Only the last part of the path counts; a dot in a directory name is no extension.
    EXPECT_EQ(imageio::formatFromName("dir.png/file"), Format::Unknown);
    EXPECT_EQ(imageio::formatFromName("noext"), Format::Unknown);
    // TIFF states its byte order with MM or II, and the number 42 follows in that order, so there
    // are two signatures.
    const std::uint8_t tiffBig[] = {'M', 'M', 0, 42}, tiffLittle[] = {'I', 'I', 42, 0}, jpeg[] = {0xFF, 0xD8, 0xFF};
    EXPECT_EQ(imageio::formatFromSignature(tiffBig, 4), Format::Tiff);
    EXPECT_EQ(imageio::formatFromSignature(tiffLittle, 4), Format::Tiff);
    EXPECT_EQ(imageio::formatFromSignature(jpeg, 3), Format::Jpeg);
    // Two bytes could begin a JPEG, but they do not settle it. This also checks that the function
    // keeps to the length it is given.
    EXPECT_EQ(imageio::formatFromSignature(jpeg, 2), Format::Unknown);
}

// Takes the samples as they are, without a check: pixels must hold width x height x channels
// values.
Image filled(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels, std::uint32_t channels = 1) {
    Image image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.pixels = std::move(pixels);
    return image;
}

TEST(ImageIoOps, AreaDownscaleAveragesCoveredPixels) {
    struct Case {
        const char *what;
        Image source;
        std::uint32_t width, height;
        std::vector<std::uint8_t> expected;
    };
    // The first block averages (0 + 10 + 20 + 30) / 4 = 15 and the second (100 + 200 + 0 + 100) /
    // 4 = 100. A mean of 1/3 rounds down to 0, and 1/2 rounds up to 1.
    const Case cases[] = {
        {"2x2 blocks", filled(4, 2, {0, 10, 100, 200, 20, 30, 0, 100}), 2, 1, {15, 100}},
        // Output pixel 0 covers source 0 and half of 1: (0 + 45) / 1.5 = 30;
        // pixel 1 the other half of 1 and all of 2: (45 + 180) / 1.5 = 150.
        {"fractional coverage", filled(3, 1, {0, 90, 180}), 2, 1, {30, 150}},
        {"same size is a copy", filled(2, 2, {1, 2, 3, 4}), 2, 2, {1, 2, 3, 4}},
        {"to one pixel, rounded", filled(3, 1, {0, 0, 1}), 1, 1, {0}},
        {"to one pixel, rounded up", filled(2, 1, {0, 1}), 1, 1, {1}},
        {"colour channels stay apart", filled(2, 1, {255, 0, 10, 255, 0, 30}, 3), 1, 1, {255, 0, 20}},
    };
    for (const Case &c : cases) {
        Image out;
        std::string error;
        ASSERT_TRUE(imageio::downscaleArea(c.source, c.width, c.height, out, error)) << c.what << ": " << error;
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
        EXPECT_EQ(out.pixels, c.expected) << c.what;
    }
    // A flat picture stays flat at every ratio, including awkward ones.
    const Image flat = filled(101, 67, std::vector<std::uint8_t>(101 * 67, 77));
    // Ratios such as 101 / 26 give weights that are not exact. If they did not add up to one, a
    // sample would come out as 76 or 78.
    for (auto [w, h] : {std::pair{26u, 17u}, {100u, 66u}, {1u, 67u}, {7u, 3u}}) {
        Image out;
        std::string error;
        ASSERT_TRUE(imageio::downscaleArea(flat, w, h, out, error)) << error;
        EXPECT_EQ(out.pixels, std::vector<std::uint8_t>(std::size_t(w) * h, 77)) << w << " x " << h;
    }
    Image out;
    std::string error;
    // One pixel wider than the source: this function only reduces, so enlarging is an error, as is
    // a width of zero.
    EXPECT_FALSE(imageio::downscaleArea(flat, 102, 67, out, error));
    EXPECT_FALSE(imageio::downscaleArea(flat, 0, 1, out, error));
}

TEST(ImageIoOps, AreaReductionIsExactAndUnrounded) {
    struct Case {
        const char *what;
        Image source;
        // 0 selects the constructor without a block, where the output areas divide the source
        // evenly between them.
        std::uint32_t width, height, block;
        std::vector<double> expected; // grey, row by row
    };
    // For "half" the means are (0 + 8 + 4 + 12) / 4 = 6 and (16 + 32 + 20 + 36) / 4 = 26. For the
    // fractional rows they are (30 + 30) / 1.5 = 40 and (30 + 90) / 1.5 = 80. A block cut at an
    // edge is divided by the part inside the image, not by the full block size.
    const Case cases[] = {
        {"same size", filled(3, 2, {1, 2, 3, 4, 5, 6}), 3, 2, 0, {1, 2, 3, 4, 5, 6}},
        {"half", filled(4, 2, {0, 8, 16, 32, 4, 12, 20, 36}), 2, 1, 0, {6, 26}},
        // 3 -> 2: each output pixel covers 1.5 source pixels.
        {"fractional", filled(3, 1, {30, 60, 90}), 2, 1, 0, {(30 + 0.5 * 60) / 1.5, (0.5 * 60 + 90) / 1.5}},
        // 3 rows -> 2: the middle row straddles both output rows.
        {"fractional rows", filled(1, 3, {30, 60, 90}), 1, 2, 0, {40, 80}},
        {"not rounded", filled(3, 1, {0, 0, 1}), 1, 1, 0, {1.0 / 3}},
        // Centred 2 x 2 blocks: output 0 sits on pixel 0 and covers
        // [-0.5, 1.5) cut to [0, 1.5); output 1 sits on pixel 2, [1.5, 3.5).
        {"centred block", filled(4, 1, {10, 40, 70, 100}), 2, 1, 2,
         {(10 + 0.5 * 40) / 1.5, (0.5 * 40 + 70 + 0.5 * 100) / 2}},
        // Odd size, rounded up: the last block is cut at the edge, [3.5, 5).
        {"centred block at the edge", filled(5, 1, {10, 40, 70, 100, 130}), 3, 1, 2,
         {(10 + 0.5 * 40) / 1.5, (0.5 * 40 + 70 + 0.5 * 100) / 2, (0.5 * 100 + 130) / 1.5}},
        // Both directions at once: on 3 x 3, output 0 covers [0, 1.5) and
        // output 1 [1.5, 3), so the weights are 1, 0.5 and 0.5, 1.
        {"centred blocks in both directions", filled(3, 3, {0, 10, 20, 30, 40, 50, 60, 70, 80}), 2, 2, 2,
         {(4 * 0 + 2 * 10 + 2 * 30 + 40) / 9.0, (2 * 10 + 4 * 20 + 40 + 2 * 50) / 9.0,
          (2 * 30 + 40 + 4 * 60 + 2 * 70) / 9.0, (40 + 2 * 50 + 2 * 70 + 4 * 80) / 9.0}},
        {"block of 1 is a copy", filled(2, 2, {7, 8, 9, 10}), 2, 2, 1, {7, 8, 9, 10}},
    };
    for (const Case &c : cases) {
        // Declared before the reducer, which is built on it, so that it is destroyed after it.
        std::unique_ptr<imageio::RowReader> reader = imageio::imageReader(c.source);
        ASSERT_TRUE(reader);
        std::unique_ptr<imageio::AreaReducer> reducer =
            c.block ? std::make_unique<imageio::AreaReducer>(*reader, c.width, c.height, c.block)
                    : std::make_unique<imageio::AreaReducer>(*reader, c.width, c.height);
        std::vector<double> row(c.width);
        std::string error;
        for (std::uint32_t y = 0; y < c.height; ++y) {
            ASSERT_TRUE(reducer->next(row.data(), error)) << c.what << ": " << error;
            // The tolerance allows only for floating-point rounding; a result rounded to whole
            // numbers would fail the 1/3 case.
            for (std::uint32_t x = 0; x < c.width; ++x)
                EXPECT_NEAR(row[x], c.expected[y * c.width + x], 1e-12) << c.what << " at " << x << ", " << y;
        }
        EXPECT_FALSE(reducer->next(row.data(), error)) << c.what;
    }
    // Output centres outside the source are refused.
    const Image four = filled(4, 4, std::vector<std::uint8_t>(16, 1));
    // With blocks of 2 the output centres sit on pixels 0, 2 and 4. A source of 4 pixels ends at
    // 3, so a third output has no centre inside it; zero outputs are refused as well.
    for (auto [w, h, block] : {std::tuple{3u, 1u, 2u}, {1u, 3u, 2u}, {0u, 1u, 2u}}) {
        std::unique_ptr<imageio::RowReader> reader = imageio::imageReader(four);
        imageio::AreaReducer reducer(*reader, w, h, block);
        std::vector<double> row(4);
        std::string error;
        // The constructor has no way to return an error, so the refusal comes with the first row
        // asked for.
        EXPECT_FALSE(reducer.next(row.data(), error)) << w << " x " << h;
        EXPECT_NE(error.find("in blocks of 2"), std::string::npos) << error;
    }
}

TEST(ImageIoOps, RowComparerMeasuresAgainstTheReferenceOrItsReduction) {
    const Image reference = filled(4, 2, std::vector<std::uint8_t>(8, 100));
    struct Case {
        const char *what;
        std::uint32_t width, height;
        std::uint8_t value;
        double decibels;
    };
    // Off by 2 everywhere is a mean squared error of 4. Against the reduction, a flat 100 stays
    // 100, and 99 is off by 1, which gives 20 log10(255).
    const Case cases[] = {
        {"identical", 4, 2, 100, std::numeric_limits<double>::infinity()},
        {"every sample off by 2", 4, 2, 102, 10 * std::log10(255.0 * 255.0 / 4)},
        {"against the reduction", 2, 1, 99, 20 * std::log10(255.0)},
    };
    for (const Case &c : cases) {
        std::unique_ptr<imageio::RowReader> reader = imageio::imageReader(reference);
        imageio::RowComparer comparer(*reader, c.width, c.height);
        // Three channels against a grey reference: the grey value is compared with each of them.
        const std::vector<std::uint8_t> row(c.width * 3, c.value);
        std::string error;
        for (std::uint32_t y = 0; y < c.height; ++y)
            ASSERT_TRUE(comparer.add(row.data(), 3, error)) << c.what << ": " << error;
        // Compared exactly, which also covers infinity, the result when there is no difference at
        // all.
        EXPECT_EQ(comparer.decibels(), c.decibels) << c.what;
        EXPECT_FALSE(comparer.add(row.data(), 3, error)) << c.what << ": no row past the last";
    }
    // The reduction is not rounded: a reference of 0, 0, 1 reduced to one
    // pixel is 1/3, and an image of 0 is 1/3 off.
    const Image small = filled(3, 1, {0, 0, 1});
    std::unique_ptr<imageio::RowReader> reader = imageio::imageReader(small);
    imageio::RowComparer comparer(*reader, 1, 1);
    const std::uint8_t zero = 0;
    std::string error;
    ASSERT_TRUE(comparer.add(&zero, 1, error)) << error;
    // The error is squared: (1/3)^2 = 1/9. Had the reference been rounded to 0 first, the result
    // would have been 0.
    EXPECT_NEAR(comparer.meanSquaredError(), 1.0 / 9, 1e-12);
}

TEST(ImageIoOps, Psnr) {
    const Image a = pattern(16, 8, 3);
    double db = 0;
    std::string error;
    ASSERT_TRUE(imageio::psnr(a, a, db, error));
    // Equal images have a mean squared error of zero, and that is reported as infinity and not as
    // a failure.
    EXPECT_TRUE(std::isinf(db));
    // Every sample off by one: mean squared error 1, PSNR 20 log10(255).
    Image b = a;
    // 255 goes down to 254, since adding one would wrap it to 0, an error of 255 and not of 1.
    for (std::uint8_t &v : b.pixels)
        v = v < 255 ? std::uint8_t(v + 1) : std::uint8_t(v - 1);
    ASSERT_TRUE(imageio::psnr(a, b, db, error));
    EXPECT_NEAR(db, 20.0 * std::log10(255.0), 1e-9);
    // Grey compares as RGB.
    const Image grey = filled(2, 1, {10, 200});
    ASSERT_TRUE(imageio::psnr(grey, filled(2, 1, {10, 10, 10, 200, 200, 200}, 3), db, error));
    EXPECT_TRUE(std::isinf(db));
    // One row more than the other image: the sizes must match, as nothing is scaled or cropped to
    // fit.
    EXPECT_FALSE(imageio::psnr(a, pattern(16, 9, 3), db, error));
    EXPECT_NE(error.find("differ in size"), std::string::npos);
}

} // namespace
