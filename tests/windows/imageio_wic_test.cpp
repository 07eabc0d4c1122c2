// The image library's PNG, JPEG, TIFF and BMP on Windows, which go through
// the system's codecs: samples as stored reach imageio's one conversion
// rule, grey is written as grey where the format takes it, pipes work both
// ways, and a thread without COM gets a reason rather than a crash.
#include <gtest/gtest.h>

#include <wincodec.h>

#include <fcntl.h>
#include <io.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "imageio.h"
#include "win_support.h"

using namespace wintest;

namespace {

// COM on the test's thread, as the ecw tool's main sets it up.
class Com : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }
};

uint32_t crc32(const uint8_t *data, size_t size, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void putBe(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void chunk(std::vector<uint8_t> &png, const char *type, const std::vector<uint8_t> &data) {
    putBe(png, uint32_t(data.size()));
    const size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    putBe(png, crc32(png.data() + start, png.size() - start));
}

// A PNG written by hand (stored, uncompressed deflate blocks), so that the
// file holds exactly the samples given, whatever the system's encoder does
// (Wine's writes 16-bit samples in the wrong byte order). `rows` are the
// file's own bytes per row, big-endian 16-bit samples included.
std::vector<uint8_t> handPng(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType,
                             const std::vector<std::vector<uint8_t>> &rows,
                             const std::vector<uint8_t> &palette = {}, const std::vector<uint8_t> &trns = {}) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, header;
    putBe(header, width);
    putBe(header, height);
    header.insert(header.end(), {depth, colourType, 0, 0, 0});
    chunk(png, "IHDR", header);
    if (!palette.empty()) chunk(png, "PLTE", palette);
    if (!trns.empty()) chunk(png, "tRNS", trns);
    std::vector<uint8_t> raw;
    for (const std::vector<uint8_t> &row : rows) {
        raw.push_back(0); // filter: none
        raw.insert(raw.end(), row.begin(), row.end());
    }
    std::vector<uint8_t> z = {0x78, 0x01, 0x01, uint8_t(raw.size()), uint8_t(raw.size() >> 8),
                              uint8_t(~raw.size()), uint8_t(~raw.size() >> 8)};
    z.insert(z.end(), raw.begin(), raw.end());
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    putBe(z, b << 16 | a);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return png;
}

void put16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v & 0xFF));
}

// round(v x 255 / 65535) and round(v x a x 255 / 65535^2), halves up.
uint8_t rounded16(uint64_t v) { return uint8_t((2 * 255 * v + 65535) / (2 * 65535)); }
uint8_t composited16(uint64_t v, uint64_t a) {
    const uint64_t square = 65535ull * 65535ull;
    return uint8_t((2 * 255 * v * a + square) / (2 * square));
}
uint8_t composited8(uint64_t v, uint64_t a) { return uint8_t((2 * 255 * v * a + 255 * 255) / (2 * 255 * 255)); }

} // namespace

// Each layout the system's PNG decoder hands out (16-bit grey, RGB and RGBA
// as stored, 8-bit RGBA, and a palette with transparent entries through
// WIC's converter) gives the samples imageio.h's rule makes: more than 8
// bits rounded, alpha over black, channels in R, G, B order.
TEST_F(Com, StoredSamplesFollowTheOneConversionRule) {
    ScratchDir dir;
    const uint16_t v[4] = {0, 257 * 100 + 128, 40000, 65535};
    const uint16_t alpha[4] = {65535, 32768, 1000, 0};
    struct Case {
        const char *name;
        std::vector<uint8_t> png;
        uint32_t channels;
        std::vector<uint8_t> expected; // one row; the file has two equal rows
        unsigned conversions;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> row, expected;
        for (uint16_t s : v) {
            put16(row, s);
            expected.push_back(rounded16(s));
        }
        cases.push_back({"16-bit grey", handPng(4, 2, 16, 0, {row, row}), 1, expected, imageio::kRoundedTo8Bits});
    }
    {
        std::vector<uint8_t> row, expected;
        for (int x = 0; x < 4; ++x)
            for (int k = 0; k < 3; ++k) {
                const uint16_t s = v[(x + k) % 4];
                put16(row, s);
                expected.push_back(rounded16(s));
            }
        cases.push_back({"16-bit RGB", handPng(4, 2, 16, 2, {row, row}), 3, expected, imageio::kRoundedTo8Bits});
    }
    {
        std::vector<uint8_t> row, expected;
        for (int x = 0; x < 4; ++x) {
            for (int k = 0; k < 3; ++k) {
                const uint16_t s = v[(x + k + 1) % 4];
                put16(row, s);
                expected.push_back(composited16(s, alpha[x]));
            }
            put16(row, alpha[x]);
        }
        cases.push_back({"16-bit RGBA", handPng(4, 2, 16, 6, {row, row}), 3, expected,
                         imageio::kRoundedTo8Bits | imageio::kAlphaComposited});
    }
    const uint8_t rgb[4][3] = {{255, 0, 10}, {200, 100, 50}, {1, 2, 3}, {90, 180, 255}};
    const uint8_t a[4] = {255, 128, 0, 77};
    {
        std::vector<uint8_t> row, expected;
        for (int x = 0; x < 4; ++x) {
            row.insert(row.end(), rgb[x], rgb[x] + 3);
            row.push_back(a[x]);
            for (int k = 0; k < 3; ++k) expected.push_back(composited8(rgb[x][k], a[x]));
        }
        cases.push_back({"8-bit RGBA", handPng(4, 2, 8, 6, {row, row}), 3, expected, imageio::kAlphaComposited});
    }
    {
        // Entries 0 to 3 are the colours above with their alphas; the row
        // uses them in the order 3, 0, 2, 1.
        std::vector<uint8_t> palette, trns(a, a + 4), row = {3, 0, 2, 1}, expected;
        for (const auto &colour : rgb) palette.insert(palette.end(), colour, colour + 3);
        for (uint8_t index : row)
            for (int k = 0; k < 3; ++k) expected.push_back(composited8(rgb[index][k], a[index]));
        cases.push_back({"palette with transparency", handPng(4, 2, 8, 3, {row, row}, palette, trns), 3, expected,
                         imageio::kAlphaComposited});
    }
    {
        // Grey with alpha, 8 and 16 bits, stays grey.
        std::vector<uint8_t> row8, expected8, row16, expected16;
        for (int x = 0; x < 4; ++x) {
            row8.insert(row8.end(), {rgb[x][1], a[x]});
            expected8.push_back(composited8(rgb[x][1], a[x]));
            put16(row16, v[x]);
            put16(row16, alpha[(x + 1) % 4]);
            expected16.push_back(composited16(v[x], alpha[(x + 1) % 4]));
        }
        cases.push_back({"8-bit grey with alpha", handPng(4, 2, 8, 4, {row8, row8}), 1, expected8,
                         imageio::kAlphaComposited});
        cases.push_back({"16-bit grey with alpha", handPng(4, 2, 16, 4, {row16, row16}), 1, expected16,
                         imageio::kAlphaComposited | imageio::kRoundedTo8Bits});
    }
    {
        // One transparent grey value (tRNS): those pixels become black.
        const std::vector<uint8_t> row = {10, 200, 10, 255}, expected = {0, 200, 0, 255};
        cases.push_back({"grey with a transparent value", handPng(4, 2, 8, 0, {row, row}, {}, {0, 10}), 1, expected,
                         imageio::kAlphaComposited});
    }
    {
        // 2-bit grey 0, 1, 2, 3 scaled to 0, 85, 170, 255.
        cases.push_back({"2-bit grey", handPng(4, 2, 2, 0, {{0x1B}, {0x1B}}), 1, {0, 85, 170, 255},
                         imageio::kScaledTo8Bits});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        imageio::Image image;
        imageio::SourceInfo info;
        std::string error;
        ASSERT_TRUE(imageio::decodeImage(c.png.data(), c.png.size(), image, error, &info)) << error;
        EXPECT_EQ(info.format, imageio::Format::Png);
        EXPECT_EQ(image.channels, c.channels);
        EXPECT_EQ(info.conversions, c.conversions) << imageio::conversionNote(info);
        std::vector<uint8_t> expected = c.expected;
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(image.pixels, expected);
    }
}

// Grey is kept as grey by PNG and TIFF; BMP, whose encoder takes no grey,
// gets the grey repeated in 24-bit colour. Colour survives every lossless
// format unchanged, and the file's signature names the format read.
TEST_F(Com, WritesAndReadsBackEachLosslessFormat) {
    ScratchDir dir;
    imageio::Image grey{13, 7, 1, {}}, colour{13, 7, 3, {}};
    for (uint32_t i = 0; i < 13 * 7; ++i)
        grey.pixels.push_back(uint8_t(i * 11 % 256));
    for (uint32_t i = 0; i < 13 * 7 * 3; ++i)
        colour.pixels.push_back(uint8_t(i * 7 % 251));
    struct Case {
        const wchar_t *name;
        imageio::Format format;
        uint32_t greyChannels;
    };
    const Case cases[] = {{L"a.png", imageio::Format::Png, 1},
                          {L"a.tif", imageio::Format::Tiff, 1},
                          {L"a.bmp", imageio::Format::Bmp, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(utf8(c.name));
        const std::string path = utf8(dir.file(c.name));
        std::string error;
        imageio::Image back;
        imageio::SourceInfo info;
        ASSERT_TRUE(imageio::writeImage(path, colour, error)) << error;
        ASSERT_TRUE(imageio::readImage(path, back, error, &info)) << error;
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(back.channels, 3u);
        EXPECT_EQ(back.pixels, colour.pixels);

        ASSERT_TRUE(imageio::writeImage(path, grey, error)) << error;
        ASSERT_TRUE(imageio::readImage(path, back, error)) << error;
        ASSERT_EQ(back.channels, c.greyChannels);
        for (std::size_t i = 0; i < grey.pixels.size(); ++i)
            ASSERT_EQ(back.pixels[i * c.greyChannels], grey.pixels[i]) << "pixel " << i;
    }
}

// An image taller than one band of rows (at most 1 MiB is copied out of the
// decoder at once: 3000-pixel RGB rows make bands of 116 rows, so 300 rows
// are three bands, the last one short) reads back row for row.
TEST_F(Com, ImagesOfSeveralBandsReadBackRowForRow) {
    ScratchDir dir;
    imageio::Image colour{3000, 300, 3, {}};
    colour.pixels.resize(std::size_t(3000) * 300 * 3);
    for (std::size_t i = 0; i < colour.pixels.size(); ++i)
        colour.pixels[i] = uint8_t((i / 9000) * 37 + i % 9000 * 5); // each row its own
    for (const wchar_t *name : {L"tall.png", L"tall.tif", L"tall.bmp"}) {
        SCOPED_TRACE(utf8(name));
        const std::string path = utf8(dir.file(name));
        std::string error;
        imageio::Image back;
        ASSERT_TRUE(imageio::writeImage(path, colour, error)) << error;
        ASSERT_TRUE(imageio::readImage(path, back, error)) << error;
        ASSERT_EQ(back.pixels.size(), colour.pixels.size());
        for (uint32_t y = 0; y < colour.height; ++y)
            ASSERT_EQ(std::memcmp(back.pixels.data() + y * colour.rowBytes(),
                                  colour.pixels.data() + y * colour.rowBytes(), colour.rowBytes()),
                      0)
                << "row " << y;
    }
}

// WIC's codecs seek, so a pipe is read whole into memory and a file for a
// pipe is made in memory and copied out at the end: both directions work.
TEST_F(Com, ReadsFromAndWritesToAPipe) {
    imageio::Image colour{9, 5, 3, {}};
    for (uint32_t i = 0; i < 9 * 5 * 3; ++i)
        colour.pixels.push_back(uint8_t(i * 13 % 256));
    std::vector<uint8_t> png;
    std::string error;
    ASSERT_TRUE(imageio::encodeImage(imageio::Format::Png, colour, png, error)) << error;

    int ends[2];
    ASSERT_EQ(_pipe(ends, 1 << 16, _O_BINARY), 0);
    std::thread feeder([&] {
        _write(ends[1], png.data(), unsigned(png.size()));
        _close(ends[1]);
    });
    std::FILE *in = _fdopen(ends[0], "rb");
    ASSERT_NE(in, nullptr);
    std::unique_ptr<imageio::RowReader> reader = imageio::openReader(in, error);
    feeder.join();
    ASSERT_NE(reader, nullptr) << error;
    imageio::Image back;
    EXPECT_TRUE(imageio::readAll(*reader, back, error)) << error;
    EXPECT_EQ(back.pixels, colour.pixels);
    reader.reset();
    std::fclose(in);

    ASSERT_EQ(_pipe(ends, 1 << 16, _O_BINARY), 0);
    std::vector<uint8_t> received;
    std::thread drain([&] {
        uint8_t chunk[4096];
        int n;
        while ((n = _read(ends[0], chunk, sizeof chunk)) > 0)
            received.insert(received.end(), chunk, chunk + n);
        _close(ends[0]);
    });
    std::FILE *out = _fdopen(ends[1], "wb");
    ASSERT_NE(out, nullptr);
    imageio::WriteOptions options;
    options.format = imageio::Format::Tiff;
    options.width = colour.width;
    options.height = colour.height;
    options.channels = 3;
    std::unique_ptr<imageio::RowWriter> writer = imageio::openWriter(out, options, error);
    bool written = writer != nullptr;
    for (uint32_t y = 0; written && y < colour.height; ++y)
        written = writer->writeRow(colour.pixels.data() + y * colour.rowBytes(), error);
    written = written && writer->finish(error);
    writer.reset();
    std::fclose(out);
    drain.join();
    ASSERT_TRUE(written) << error;
    ASSERT_TRUE(imageio::decodeImage(received.data(), received.size(), back, error)) << error;
    EXPECT_EQ(back.pixels, colour.pixels);
}

// A thread on which COM was never initialised gets the reason, not a crash.
TEST(ImageioWic, WithoutComTheReasonIsGiven) {
    imageio::Image colour{2, 2, 3, std::vector<uint8_t>(12, 128)};
    std::string error;
    bool ok = true;
    std::vector<uint8_t> png;
    std::thread bare([&] { ok = imageio::encodeImage(imageio::Format::Png, colour, png, error); });
    bare.join();
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("CO_E_NOTINITIALIZED"), std::string::npos) << error;
    EXPECT_NE(error.find("0x800401F0"), std::string::npos) << error;
}

// TIFF and BMP past 256 MB of samples, which the system's encoders would hold
// whole, are written as the rows come (TIFF by strips, uncompressed) and read
// back row for row through the system's decoders; a TIFF compression asked
// for there is refused at once.
TEST_F(Com, LargeTiffAndBmpAreWrittenAsTheRowsCome) {
    constexpr uint32_t kWidth = 9500, kHeight = 9500; // 270.75 MB of RGB
    const auto sample = [](uint32_t x, uint32_t y, uint32_t c) { return uint8_t(x * 7 + y * 3 + c * 85 + (x ^ y)); };
    ScratchDir dir;
    std::string error;
    imageio::WriteOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.channels = 3;
    options.format = imageio::Format::Tiff;
    for (const imageio::TiffCompression refused : {imageio::TiffCompression::Lzw, imageio::TiffCompression::Deflate}) {
        options.tiffCompression = refused;
        std::FILE *out = _wfopen(dir.file(L"refused.tif").c_str(), L"w+b");
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(imageio::openWriter(out, options, error), nullptr);
        EXPECT_NE(error.find("is written uncompressed, strip by strip"), std::string::npos) << error;
        std::fclose(out);
    }
    options.tiffCompression = imageio::TiffCompression::Default;
    const struct {
        imageio::Format format;
        const wchar_t *name;
    } cases[] = {{imageio::Format::Tiff, L"large.tif"}, {imageio::Format::Bmp, L"large.bmp"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(imageio::formatName(c.format));
        const std::wstring file = dir.file(c.name);
        options.format = c.format;
        std::FILE *out = _wfopen(file.c_str(), L"w+b");
        ASSERT_NE(out, nullptr);
        std::unique_ptr<imageio::RowWriter> writer = imageio::openWriter(out, options, error);
        ASSERT_NE(writer, nullptr) << error;
        std::vector<uint8_t> row(size_t(kWidth) * 3);
        bool written = true;
        for (uint32_t y = 0; written && y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x)
                for (uint32_t k = 0; k < 3; ++k) row[3 * x + k] = sample(x, y, k);
            written = writer->writeRow(row.data(), error);
        }
        written = written && writer->finish(error);
        writer.reset();
        std::fclose(out);
        ASSERT_TRUE(written) << error;

        std::FILE *in = _wfopen(file.c_str(), L"rb");
        ASSERT_NE(in, nullptr);
        std::unique_ptr<imageio::RowReader> reader = imageio::openReader(in, error);
        ASSERT_NE(reader, nullptr) << error;
        EXPECT_EQ(reader->info().width, kWidth);
        EXPECT_EQ(reader->info().height, kHeight);
        size_t wrong = 0;
        for (uint32_t y = 0; y < kHeight; ++y) {
            ASSERT_TRUE(reader->readRow(row.data(), error)) << "row " << y << ": " << error;
            for (uint32_t x = 0; x < kWidth; ++x)
                for (uint32_t k = 0; k < 3; ++k) wrong += row[3 * x + k] != sample(x, y, k);
        }
        EXPECT_EQ(wrong, 0u);
        reader.reset();
        std::fclose(in);
        DeleteFileW(file.c_str());
    }
}
