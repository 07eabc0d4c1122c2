// The image-file library: every writer read back by its reader, damaged and
// truncated input refused with a reason, PNM variants, and the two image
// operations the comparisons rest on.
#include "imageio.h"

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using imageio::Format;
using imageio::Image;

Image pattern(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    Image image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.pixels.resize(std::size_t(width) * height * channels);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        noise = noise * 1103515245u + 12345u;
        const std::size_t pixel = i / channels;
        image.pixels[i] = std::uint8_t((pixel % width) * 7 + (pixel / width) * 3 + (i % channels) * 50 +
                                       ((noise >> 16) & 15));
    }
    return image;
}

// A smooth picture, as photographs mostly are, for lossy codings.
Image smooth(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    Image image = pattern(width, height, channels);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        const std::size_t pixel = i / channels, x = pixel % width, y = pixel / width;
        image.pixels[i] = std::uint8_t(20 + x + y + (i % channels) * 30); // no wrap-around
    }
    return image;
}

std::vector<std::uint8_t> bytes(const std::string &text) { return {text.begin(), text.end()}; }

// Header text followed by raw sample bytes (which may hold zeros).
std::string pnm(const char *header, std::initializer_list<int> samples) {
    std::string file = header;
    for (int s : samples)
        file.push_back(char(s));
    return file;
}

// A JPEG made by libjpeg itself, the way a camera or an editor makes one.
std::vector<std::uint8_t> makeJpeg(const Image &image, int quality) {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = image.width;
    info.image_height = image.height;
    info.input_components = int(image.channels);
    info.in_color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<std::uint8_t *>(image.pixels.data()) + info.next_scanline * image.rowBytes();
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<std::uint8_t> result(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    free(buffer);
    return result;
}

struct Encoded {
    const char *name;
    std::vector<std::uint8_t> data;
};

// One file of every readable format, grey and colour.
std::vector<Encoded> everyFormat() {
    std::vector<Encoded> files;
    for (std::uint32_t channels : {1u, 3u}) {
        const Image image = pattern(61, 40, channels);
        for (auto [name, format] : {std::pair{"png", Format::Png}, {"pnm", Format::Pnm}, {"tiff", Format::Tiff}}) {
            std::vector<std::uint8_t> data;
            std::string error;
            EXPECT_TRUE(imageio::encodeImage(format, image, data, error)) << error;
            files.push_back({name, std::move(data)});
        }
        files.push_back({"jpeg", makeJpeg(image, 90)});
    }
    return files;
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("imageio_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(std::random_device()())); // builds of several presets may run at once
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string &name) const {
        const std::u8string text = (dir_ / std::filesystem::path(reinterpret_cast<const char8_t *>(name.c_str())))
                                       .u8string();
        return std::string(text.begin(), text.end());
    }
    std::filesystem::path dir_;
};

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
    EXPECT_EQ(grey.pixels, (std::vector<std::uint8_t>{76, 150, 18}));
    ASSERT_TRUE(imageio::writeImage(path("colour.ppm"), grey, error)) << error;
    ASSERT_TRUE(imageio::readImage(path("colour.ppm"), colour, error)) << error;
    EXPECT_EQ(colour.channels, 3u);
    EXPECT_EQ(colour.pixels, (std::vector<std::uint8_t>{76, 76, 76, 150, 150, 150, 18, 18, 18}));

    EXPECT_FALSE(imageio::writeImage(path("e.jpg"), image, error));
    EXPECT_NE(error.find("JPEG"), std::string::npos) << error;
    EXPECT_FALSE(imageio::writeImage(path("f.bmp"), image, error));
    EXPECT_NE(error.find("unknown output format"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(path("f.bmp")));
    EXPECT_FALSE(imageio::writeImage(path("missing/g.png"), image, error));
}

TEST_F(TempDir, UnreadableFilesAreRefusedWithAReason) {
    std::string error;
    Image image;
    EXPECT_FALSE(imageio::readImage(path("absent.png"), image, error));
    EXPECT_EQ(error, "no such file");
    EXPECT_FALSE(imageio::readImage(path(""), image, error));
    EXPECT_EQ(error, "is a directory");
    std::ofstream(dir_ / "empty.png").close();
    EXPECT_FALSE(imageio::readImage(path("empty.png"), image, error));
    EXPECT_EQ(error, "empty file");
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
            if (keep >= file.data.size())
                continue;
            const std::vector<std::uint8_t> cut(file.data.begin(), file.data.begin() + std::ptrdiff_t(keep));
            Image image;
            std::string error;
            EXPECT_FALSE(imageio::decodeImage(cut.data(), cut.size(), image, error))
                << file.name << " cut to " << keep << " of " << file.data.size() << " bytes";
            EXPECT_FALSE(error.empty());
            EXPECT_TRUE(image.pixels.empty());
        }
    }
}

TEST(ImageIoDamage, CorruptBytesNeverCrash) {
    // Overwrites bytes at spread-out places; a reader may accept the result
    // (the damage may hit pixel data) but must stay within its buffers, and
    // whatever it accepts must have the geometry it claims.
    for (const Encoded &file : everyFormat()) {
        for (std::size_t step = 1; step < 64; step += 7) {
            std::vector<std::uint8_t> data = file.data;
            for (std::size_t i = step; i < data.size(); i += 97 + step)
                data[i] = std::uint8_t(data[i] ^ 0x5A);
            Image image;
            std::string error;
            if (imageio::decodeImage(data.data(), data.size(), image, error))
                EXPECT_EQ(image.pixels.size(), std::size_t(image.width) * image.height * image.channels);
            else
                EXPECT_FALSE(error.empty()) << file.name;
        }
    }
}

std::uint32_t crc32(const std::uint8_t *data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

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
    putBigEndian(&png[16], 60000, 4); // IHDR width, height, then the chunk's CRC
    putBigEndian(&png[20], 60000, 4);
    putBigEndian(&png[29], crc32(&png[12], 17), 4);
    std::vector<std::uint8_t> jpeg = makeJpeg(image, 90);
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
        EXPECT_NE(error.find("60000 x 60000 pixels is larger than"), std::string::npos) << error;
        EXPECT_TRUE(out.pixels.empty());
    }
}

TEST(ImageIoPnm, GreyAndDeepFilesAreRescaledTo8Bits) {
    struct Case {
        const char *what;
        std::string file;
        std::uint32_t channels;
        std::vector<std::uint8_t> expected;
    };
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
        std::string file;
        const char *reason;
    };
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
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.file << " gave: " << error;
    }
}

TEST(ImageIoFormat, NamesAndSignatures) {
    EXPECT_EQ(imageio::formatFromName("a/b.c/photo.JPEG"), Format::Jpeg);
    EXPECT_EQ(imageio::formatFromName("x.Tif"), Format::Tiff);
    EXPECT_EQ(imageio::formatFromName("x.pgm"), Format::Pnm);
    EXPECT_EQ(imageio::formatFromName("x.png"), Format::Png);
    EXPECT_EQ(imageio::formatFromName("dir.png/file"), Format::Unknown);
    EXPECT_EQ(imageio::formatFromName("noext"), Format::Unknown);
    const std::uint8_t tiffBig[] = {'M', 'M', 0, 42}, tiffLittle[] = {'I', 'I', 42, 0}, jpeg[] = {0xFF, 0xD8, 0xFF};
    EXPECT_EQ(imageio::formatFromSignature(tiffBig, 4), Format::Tiff);
    EXPECT_EQ(imageio::formatFromSignature(tiffLittle, 4), Format::Tiff);
    EXPECT_EQ(imageio::formatFromSignature(jpeg, 3), Format::Jpeg);
    EXPECT_EQ(imageio::formatFromSignature(jpeg, 2), Format::Unknown);
}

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
    for (auto [w, h] : {std::pair{26u, 17u}, {100u, 66u}, {1u, 67u}, {7u, 3u}}) {
        Image out;
        std::string error;
        ASSERT_TRUE(imageio::downscaleArea(flat, w, h, out, error)) << error;
        EXPECT_EQ(out.pixels, std::vector<std::uint8_t>(std::size_t(w) * h, 77)) << w << " x " << h;
    }
    Image out;
    std::string error;
    EXPECT_FALSE(imageio::downscaleArea(flat, 102, 67, out, error));
    EXPECT_FALSE(imageio::downscaleArea(flat, 0, 1, out, error));
}

TEST(ImageIoOps, Psnr) {
    const Image a = pattern(16, 8, 3);
    double db = 0;
    std::string error;
    ASSERT_TRUE(imageio::psnr(a, a, db, error));
    EXPECT_TRUE(std::isinf(db));
    // Every sample off by one: mean squared error 1, PSNR 20 log10(255).
    Image b = a;
    for (std::uint8_t &v : b.pixels)
        v = v < 255 ? std::uint8_t(v + 1) : std::uint8_t(v - 1);
    ASSERT_TRUE(imageio::psnr(a, b, db, error));
    EXPECT_NEAR(db, 20.0 * std::log10(255.0), 1e-9);
    // Grey compares as RGB.
    const Image grey = filled(2, 1, {10, 200});
    ASSERT_TRUE(imageio::psnr(grey, filled(2, 1, {10, 10, 10, 200, 200, 200}, 3), db, error));
    EXPECT_TRUE(std::isinf(db));
    EXPECT_FALSE(imageio::psnr(a, pattern(16, 9, 3), db, error));
    EXPECT_NE(error.find("differ in size"), std::string::npos);
}

} // namespace
