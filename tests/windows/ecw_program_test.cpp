// ecw.exe, the command-line host, run as its own process under Windows: it
// loads the plug-in beside it and drives it on files with wide names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imageio.h"
#include "win_support.h"

using namespace wintest;

namespace {

// Runs ecw.exe from beside this program with `args` (already quoted).
ProgramRun runEcw(const ScratchDir &dir, const std::wstring &args) {
    return runProgram(besideExe(L"ecw.exe"), args, L"", dir.file(L"ecw-output.txt"));
}

std::wstring quoted(const std::wstring &path) { return L"\"" + path + L"\""; }

std::vector<uint8_t> ppm(uint32_t width, uint32_t height, std::vector<uint8_t> &pixels) {
    const std::string header =
        "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<uint8_t> file(header.begin(), header.end());
    pixels.clear();
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            pixels.push_back(static_cast<uint8_t>(x * 255 / (width - 1)));
            pixels.push_back(static_cast<uint8_t>(y * 255 / (height - 1)));
            pixels.push_back(static_cast<uint8_t>((x * 7 + y * 3) % 256));
        }
    file.insert(file.end(), pixels.begin(), pixels.end());
    return file;
}

// Width, height and pixels of a binary PPM as ecw writes it.
bool readPpm(const std::wstring &path, uint32_t &width, uint32_t &height,
             std::vector<uint8_t> &pixels) {
    std::vector<uint8_t> file;
    if (!readFile(path, file)) return false;
    std::string text(file.begin(), file.end());
    unsigned w = 0, h = 0, max = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "P6 %u %u %u%n", &w, &h, &max, &used) != 3 || max != 255)
        return false;
    const size_t start = static_cast<size_t>(used) + 1;
    if (file.size() != start + size_t(w) * h * 3) return false;
    width = w;
    height = h;
    pixels.assign(file.begin() + static_cast<std::ptrdiff_t>(start), file.end());
    return true;
}

bool writeBytes(const std::wstring &path, const std::vector<uint8_t> &data) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    const bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr) &&
                    put == data.size();
    return CloseHandle(h) && ok;
}

// A 160 x 130 photograph-like PPM in `dir` as in.ppm, encoded by ecw.exe with
// `options` into in.ecw.
testing::AssertionResult encodedSample(const ScratchDir &dir, const std::wstring &options) {
    std::vector<uint8_t> pixels;
    const std::wstring in = dir.file(L"in.ppm"), ecw = dir.file(L"in.ecw");
    if (!writeBytes(in, ppm(160, 130, pixels))) return testing::AssertionFailure() << "cannot write in.ppm";
    const ProgramRun r = runEcw(dir, L"encode " + quoted(in) + L" " + quoted(ecw) + L" " + options);
    if (r.status != 0) return testing::AssertionFailure() << "encode: " << r.output;
    return testing::AssertionSuccess();
}

uint32_t le(const std::vector<uint8_t> &b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + size_t(i)];
    return v;
}

void putLe(std::vector<uint8_t> &b, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 24-bit bottom-up BMP of RGB pixels, written by hand so that it does not
// depend on the code it tests.
std::vector<uint8_t> bmp(uint32_t width, uint32_t height, const std::vector<uint8_t> &rgb) {
    const uint32_t stride = (width * 3 + 3) & ~3u;
    std::vector<uint8_t> file{'B', 'M'};
    putLe(file, 54 + stride * height, 4);
    putLe(file, 0, 4);
    putLe(file, 54, 4);
    putLe(file, 40, 4);
    putLe(file, width, 4);
    putLe(file, height, 4);
    putLe(file, 1, 2);
    putLe(file, 24, 2);
    for (int i = 0; i < 6; ++i) putLe(file, 0, 4);
    for (uint32_t y = height; y-- > 0;) {
        const uint8_t *row = rgb.data() + size_t(y) * width * 3;
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 2; c >= 0; --c) file.push_back(row[3 * x + uint32_t(c)]);
        file.resize(file.size() + stride - width * 3, 0);
    }
    return file;
}

// Width, height and RGB pixels of an uncompressed 24-bit BMP, either row
// order, read by hand.
bool readBmp(const std::wstring &path, uint32_t &width, uint32_t &height, std::vector<uint8_t> &rgb) {
    std::vector<uint8_t> file;
    if (!readFile(path, file) || file.size() < 54 || file[0] != 'B' || file[1] != 'M') return false;
    const uint32_t offset = le(file, 10, 4), w = le(file, 18, 4);
    const int32_t h = static_cast<int32_t>(le(file, 22, 4));
    if (le(file, 28, 2) != 24 || le(file, 30, 4) != 0 || w == 0 || h == 0) return false;
    const uint32_t rows = static_cast<uint32_t>(h < 0 ? -h : h), stride = (w * 3 + 3) & ~3u;
    if (file.size() < offset + size_t(stride) * rows) return false;
    rgb.clear();
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t *row = file.data() + offset + size_t(h < 0 ? y : rows - 1 - y) * stride;
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 2; c >= 0; --c) rgb.push_back(row[3 * x + uint32_t(c)]);
    }
    width = w;
    height = rows;
    return true;
}

// COM for the image library's own use in a test (ecw.exe sets it up itself).
struct ComScope {
    bool ok = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ~ComScope() {
        if (ok) CoUninitialize();
    }
};

} // namespace

// Encode from PNG, JPEG, TIFF and BMP and decode losslessly to PPM: the
// decoded pixels are the ones the file holds. The BMP is written by hand,
// the others by the image library; the JPEG's pixels are what the image
// library reads back from it.
TEST(EcwProgram, EncodesFromEachImageFormat) {
    ComScope com;
    ASSERT_TRUE(com.ok);
    ScratchDir dir;
    std::vector<uint8_t> pixels;
    const uint32_t width = 131, height = 129; // the plug-in's least is 128; BMP rows are padded
    ppm(width, height, pixels);
    imageio::Image source{width, height, 3, pixels};
    for (const wchar_t *name : {L"in.png", L"in.jpg", L"in.tif", L"in.bmp"}) {
        SCOPED_TRACE(utf8(name));
        const std::wstring in = dir.file(name), ecw = dir.file(L"in.ecw"), out = dir.file(L"out.ppm");
        std::string error;
        std::vector<uint8_t> expected = pixels;
        if (std::wcscmp(name, L"in.bmp") == 0) {
            ASSERT_TRUE(writeBytes(in, bmp(width, height, pixels)));
        } else {
            ASSERT_TRUE(imageio::writeImage(utf8(in), source, error)) << error;
            imageio::Image stored;
            ASSERT_TRUE(imageio::readImage(utf8(in), stored, error)) << error;
            expected = stored.pixels;
        }
        ProgramRun r = runEcw(dir, L"encode " + quoted(in) + L" " + quoted(ecw) + L" --ratio 1");
        ASSERT_EQ(r.status, 0u) << r.output;
        r = runEcw(dir, L"decode " + quoted(ecw) + L" " + quoted(out));
        ASSERT_EQ(r.status, 0u) << r.output;
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> got;
        ASSERT_TRUE(readPpm(out, w, h, got));
        EXPECT_EQ(w, width);
        EXPECT_EQ(h, height);
        EXPECT_TRUE(got == expected) << "the decoded pixels are not the file's";
        DeleteFileW(ecw.c_str());
        DeleteFileW(out.c_str());
    }
}

// Decode to PNG, TIFF, BMP and JPEG: the lossless ones hold the pixels
// exactly (the BMP read by hand), the JPEG within its quality's loss.
TEST(EcwProgram, DecodesToEachImageFormat) {
    ComScope com;
    ASSERT_TRUE(com.ok);
    ScratchDir dir;
    std::vector<uint8_t> pixels;
    const uint32_t width = 131, height = 129;
    const std::wstring in = dir.file(L"in.ppm"), ecw = dir.file(L"in.ecw");
    ASSERT_TRUE(writeBytes(in, ppm(width, height, pixels)));
    ProgramRun r = runEcw(dir, L"encode " + quoted(in) + L" " + quoted(ecw) + L" --ratio 1");
    ASSERT_EQ(r.status, 0u) << r.output;
    const imageio::Image source{width, height, 3, pixels};
    for (const wchar_t *name : {L"out.png", L"out.tif", L"out.bmp", L"out.jpg"}) {
        SCOPED_TRACE(utf8(name));
        const std::wstring out = dir.file(name);
        r = runEcw(dir, L"decode " + quoted(ecw) + L" " + quoted(out));
        ASSERT_EQ(r.status, 0u) << r.output;
        imageio::Image got;
        std::string error;
        if (std::wcscmp(name, L"out.bmp") == 0) {
            got.channels = 3;
            ASSERT_TRUE(readBmp(out, got.width, got.height, got.pixels));
        } else {
            ASSERT_TRUE(imageio::readImage(utf8(out), got, error)) << error;
        }
        ASSERT_EQ(got.width, width);
        ASSERT_EQ(got.height, height);
        ASSERT_EQ(got.channels, 3u);
        if (std::wcscmp(name, L"out.jpg") == 0) {
            // This pattern's sawtooth blue channel is hard on JPEG: measured
            // 26.3 dB under Wine (whose encoder gives that figure at every
            // quality), 9.7 dB with red and blue swapped.
            double db = 0;
            ASSERT_TRUE(imageio::psnr(source, got, db, error)) << error;
            EXPECT_GT(db, 22.0);
        } else {
            EXPECT_TRUE(got.pixels == pixels) << "a lossless format changed pixels";
        }
    }
}

// Damaged files of each format: a clean failure naming the decoder and its
// result code, and no output left behind.
TEST(EcwProgram, DamagedImagesAreRefusedWithTheReason) {
    ComScope com;
    ASSERT_TRUE(com.ok);
    ScratchDir dir;
    std::vector<uint8_t> pixels;
    ppm(131, 129, pixels);
    const imageio::Image source{131, 129, 3, pixels};
    struct Case {
        const wchar_t *name;
        const char *decoder;
        bool truncate; // else the data after the header is scrambled
    };
    const Case cases[] = {
        {L"cut.png", "PNG decoder", true},   {L"scrambled.png", "PNG decoder", false},
        {L"cut.jpg", "JPEG decoder", true},  {L"cut.tif", "TIFF decoder", true},
        {L"cut.bmp", "BMP decoder", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(utf8(c.name));
        const std::wstring path = dir.file(c.name), ecw = dir.file(L"out.ecw");
        std::string error;
        std::vector<uint8_t> file;
        ASSERT_TRUE(imageio::writeImage(utf8(path), source, error)) << error;
        ASSERT_TRUE(readFile(path, file));
        ASSERT_TRUE(DeleteFileW(path.c_str()));
        if (c.truncate) {
            file.resize(file.size() / 3);
        } else {
            for (size_t i = 40; i < file.size(); ++i) file[i] ^= 0x5A;
        }
        ASSERT_TRUE(writeBytes(path, file));
        const ProgramRun r = runEcw(dir, L"encode " + quoted(path) + L" " + quoted(ecw));
        EXPECT_EQ(r.status, 1u) << r.output;
        EXPECT_NE(r.output.find(c.decoder), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("HRESULT 0x"), std::string::npos) << r.output;
        EXPECT_FALSE(fileExists(ecw));
    }
}

// Lossless encode, info and decode at full and half size, on names the
// 8-bit code page holds (Latin-1 under code page 1252).
TEST(EcwProgram, RoundTripThroughThePlugin) {
    ScratchDir dir;
    std::vector<uint8_t> pixels;
    const std::wstring in = dir.file(L"\u00e9t\u00e9.ppm"), ecw = dir.file(L"\u00e9t\u00e9.ecw");
    ASSERT_TRUE(writeBytes(in, ppm(200, 150, pixels)));

    ProgramRun r = runEcw(dir, L"encode " + quoted(in) + L" " + quoted(ecw) + L" --ratio 1");
    ASSERT_EQ(r.status, 0u) << r.output;
    r = runEcw(dir, L"info " + quoted(ecw));
    ASSERT_EQ(r.status, 0u) << r.output;
    EXPECT_NE(r.output.find("200 x 150"), std::string::npos) << r.output;

    const std::wstring full = dir.file(L"full.ppm"), half = dir.file(L"half.ppm");
    r = runEcw(dir, L"decode " + quoted(ecw) + L" " + quoted(full));
    ASSERT_EQ(r.status, 0u) << r.output;
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> got;
    ASSERT_TRUE(readPpm(full, w, h, got));
    EXPECT_EQ(w, 200u);
    EXPECT_EQ(h, 150u);
    EXPECT_TRUE(got == pixels) << "a lossless round trip changed pixels";

    r = runEcw(dir, L"decode " + quoted(ecw) + L" " + quoted(half) + L" --scale 1/2");
    ASSERT_EQ(r.status, 0u) << r.output;
    ASSERT_TRUE(readPpm(half, w, h, got));
    EXPECT_EQ(w, 100u);
    EXPECT_EQ(h, 75u);
}

// verify, a window and many files into a folder, on names outside the code
// page: a window of a lossless file is its pixels, a flipped byte is found
// by verify, and the folder's outputs are named after the inputs (their
// folders separated by backslashes).
TEST(EcwProgram, VerifyRegionsAndManyFiles) {
    ScratchDir dir;
    std::vector<uint8_t> pixels;
    const std::wstring in = dir.file(L"\u00e9t\u00e9.ppm"), ecw = dir.file(L"\u00e9t\u00e9.ecw");
    ASSERT_TRUE(writeBytes(in, ppm(200, 150, pixels)));
    ProgramRun r = runEcw(dir, L"encode " + quoted(in) + L" " + quoted(ecw) + L" --ratio 1");
    ASSERT_EQ(r.status, 0u) << r.output;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(readFile(ecw, bytes));
    bytes[bytes.size() - 10] ^= 1;
    const std::wstring damaged = dir.file(L"\u0431\u0438\u0442.ecw"); // бит
    ASSERT_TRUE(writeBytes(damaged, bytes));

    r = runEcw(dir, L"verify " + quoted(ecw));
    EXPECT_EQ(r.status, 0u) << r.output;
    EXPECT_NE(r.output.find(": sound, "), std::string::npos) << r.output;
    r = runEcw(dir, L"verify " + quoted(ecw) + L" " + quoted(damaged));
    EXPECT_EQ(r.status, 1u) << r.output;
    EXPECT_NE(r.output.find(utf8(damaged) + ": damaged: block "), std::string::npos) << r.output;

    const std::wstring window = dir.file(L"window.ppm");
    r = runEcw(dir, L"decode " + quoted(ecw) + L" " + quoted(window) + L" --region 150,100,50,50");
    ASSERT_EQ(r.status, 0u) << r.output;
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> got;
    ASSERT_TRUE(readPpm(window, w, h, got));
    ASSERT_EQ(w, 50u);
    ASSERT_EQ(h, 50u);
    size_t wrong = 0;
    for (uint32_t y = 0; y < 50; ++y)
        for (size_t i = 0; i < 150; ++i) wrong += got[y * 150 + i] != pixels[(y + 100) * 600 + 450 + i];
    EXPECT_EQ(wrong, 0u);

    const std::wstring folder = dir.file(L"\u5199\u771f"); // 写真
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    r = runEcw(dir, L"decode " + quoted(damaged) + L" " + quoted(ecw) + L" -o " + quoted(folder) + L" --format ppm");
    EXPECT_EQ(r.status, 1u) << r.output;
    EXPECT_NE(r.output.find("1 of 2 files decoded"), std::string::npos) << r.output;
    ASSERT_TRUE(readPpm(folder + L"\\\u00e9t\u00e9.ppm", w, h, got)) << r.output;
    EXPECT_TRUE(got == pixels);
    EXPECT_FALSE(fileExists(folder + L"\\\u0431\u0438\u0442.ppm"));
}

// A destination outside the code page (Cyrillic folder, CJK name) is written
// and read back: the plug-in and the codec open it by its short name.
TEST(EcwProgram, WideDestinationIsWrittenAndReadBack) {
    ScratchDir dir;
    std::vector<uint8_t> pixels;
    const std::wstring folder = dir.file(L"\u041a\u0430\u0440\u0442\u044b"); // Карты
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring in = folder + L"\\\u0432\u0445\u043e\u0434.ppm";      // вход.ppm
    const std::wstring ecw = folder + L"\\\u5730\u56f3.ecw";                 // 地図.ecw
    const std::wstring back = folder + L"\\\u041f\u0440\u0438\u0432\u0435\u0442.ppm"; // Привет.ppm
    ASSERT_TRUE(writeBytes(in, ppm(160, 130, pixels)));

    ProgramRun r = runEcw(dir, L"encode " + quoted(in) + L" " + quoted(ecw) + L" --ratio 1");
    ASSERT_EQ(r.status, 0u) << r.output;
    r = runEcw(dir, L"info " + quoted(ecw));
    EXPECT_EQ(r.status, 0u) << r.output;
    EXPECT_NE(r.output.find("160 x 130"), std::string::npos) << r.output;
    r = runEcw(dir, L"decode " + quoted(ecw) + L" " + quoted(back));
    ASSERT_EQ(r.status, 0u) << r.output;
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> got;
    ASSERT_TRUE(readPpm(back, w, h, got));
    EXPECT_TRUE(got == pixels) << "a lossless round trip through a wide name changed pixels";
}

// What the user sees for a name beside its best-fit look-alike: info and
// decode tell of the named file, never of the other one.
TEST(EcwProgram, NamesBesideTheirLookAlikes) {
    ScratchDir dir;
    std::vector<uint8_t> pixels;
    const std::wstring big = dir.file(L"big.ppm"), small = dir.file(L"small.ppm");
    ASSERT_TRUE(writeBytes(big, ppm(240, 150, pixels)));
    ASSERT_TRUE(writeBytes(small, ppm(160, 130, pixels)));
    const struct {
        const wchar_t *name, *lookAlike;
    } cases[] = {
        {L"\u0141\u00f3d\u017a.ecw", L"L\u00f3dz.ecw"}, // Łódź.ecw, Lódz.ecw
        {L"\u03a9mega.ecw", L"Omega.ecw"},               // Ωmega.ecw
        {L"caf\u00e9 \u00e9.ecw", L"cafe e.ecw"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(utf8(c.name));
        const std::wstring named = dir.file(c.name), other = dir.file(c.lookAlike);
        ProgramRun r = runEcw(dir, L"encode " + quoted(big) + L" " + quoted(named) + L" --ratio 1");
        ASSERT_EQ(r.status, 0u) << r.output;
        r = runEcw(dir, L"encode " + quoted(small) + L" " + quoted(other) + L" --ratio 1");
        ASSERT_EQ(r.status, 0u) << r.output;
        r = runEcw(dir, L"info " + quoted(named));
        EXPECT_EQ(r.status, 0u) << r.output;
        EXPECT_NE(r.output.find("240 x 150"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("160 x 130"), std::string::npos) << r.output;
        const std::wstring out = dir.file(L"out.ppm");
        r = runEcw(dir, L"decode " + quoted(named) + L" " + quoted(out));
        EXPECT_EQ(r.status, 0u) << r.output;
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> got;
        EXPECT_TRUE(readPpm(out, w, h, got));
        EXPECT_EQ(w, 240u);
        EXPECT_EQ(h, 150u);
        DeleteFileW(out.c_str());
    }
}

namespace {

// The names in a folder.
std::vector<std::wstring> listing(const std::wstring &folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return names;
}

std::string contents(const std::wstring &path) {
    std::vector<uint8_t> bytes;
    return readFile(path, bytes) ? std::string(bytes.begin(), bytes.end()) : std::string("(missing)");
}

} // namespace

// The output rules through the Windows file calls: an existing file is
// replaced whole, the input itself, a read-only file and, with -n, any
// existing file are refused and left as they were, the NUL device is written
// in place, and no temporary file is left beside the output.
TEST(EcwProgram, OutputsArePlacedSafely) {
    ScratchDir dir;
    std::vector<uint8_t> pixels;
    const std::wstring in = dir.file(L"in.ppm"), out = dir.file(L"out.ecw"), locked = dir.file(L"locked.ecw");
    ASSERT_TRUE(writeBytes(in, ppm(160, 130, pixels)));
    const std::string input = contents(in);
    ASSERT_TRUE(writeBytes(out, std::vector<uint8_t>{'o', 'l', 'd'}));
    ASSERT_TRUE(writeBytes(locked, std::vector<uint8_t>{'o', 'l', 'd'}));
    ASSERT_TRUE(SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));

    ProgramRun r = runEcw(dir, L"encode " + quoted(in) + L" " + quoted(out) + L" -q");
    ASSERT_EQ(r.status, 0u) << r.output;
    const std::string encoded = contents(out);
    EXPECT_GT(encoded.size(), 100u);

    struct Case {
        std::wstring args;
        DWORD status;
        const char *message;
    };
    const Case cases[] = {
        {L"encode " + quoted(in) + L" " + quoted(in), 1, "': it is the input file"},
        {L"encode " + quoted(in) + L" " + quoted(locked), 1, "': it is read-only"},
        {L"encode " + quoted(in) + L" " + quoted(out) + L" -n", 1, "': it already exists"},
        {L"encode " + quoted(in) + L" NUL -q", 0, ""},
        {L"decode " + quoted(out) + L" NUL --format ppm -q", 0, ""},
    };
    for (const Case &c : cases) {
        r = runEcw(dir, c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
    EXPECT_EQ(contents(in), input);
    EXPECT_EQ(contents(out), encoded);
    EXPECT_EQ(contents(locked), "old");
    SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(listing(dir.path()).size(), 3u) << "a temporary file was left beside the output";
}

// "-" writes standard output in binary mode: the PPM bytes arrive as the
// file gets them, no line ending translated.
TEST(EcwProgram, StandardOutputIsBinary) {
    ScratchDir dir;
    std::vector<uint8_t> pixels;
    const std::wstring in = dir.file(L"in.ppm"), ecw = dir.file(L"in.ecw"), file = dir.file(L"file.ppm");
    ASSERT_TRUE(writeBytes(in, ppm(160, 130, pixels)));
    ProgramRun r = runEcw(dir, L"encode " + quoted(in) + L" " + quoted(ecw) + L" --lossless -q");
    ASSERT_EQ(r.status, 0u) << r.output;
    r = runEcw(dir, L"decode " + quoted(ecw) + L" " + quoted(file) + L" -q");
    ASSERT_EQ(r.status, 0u) << r.output;
    r = runEcw(dir, L"decode " + quoted(ecw) + L" - --format ppm -q"); // standard error stays empty
    ASSERT_EQ(r.status, 0u) << r.output;
    EXPECT_TRUE(r.output == contents(file)) << r.output.size() << " bytes";
}

// Standard output in every format, and a pipe whose reader has gone: the
// image or a clear failure, and nothing left in the temporary folder
// (TIFF is staged there, since its encoder seeks).
TEST(EcwProgram, StandardOutputLeavesNothingInTheTemporaryFolder) {
    ScratchDir dir;
    TempFolderOverride temp;
    const std::wstring ecw = dir.file(L"in.ecw");
    ASSERT_TRUE(encodedSample(dir, L"--lossless -q"));
    const struct {
        const wchar_t *format;
        std::string signature;
    } cases[] = {{L"tiff", std::string("II*\0", 4)}, {L"png", "\x89PNG"}, {L"jpg", "\xFF\xD8"},
                 {L"bmp", "BM"}, {L"ppm", "P6"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(utf8(c.format));
        const std::wstring args = L"decode " + quoted(ecw) + L" - --format " + c.format + L" -q";
        ProgramRun r = runEcw(dir, args);
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.output.substr(0, c.signature.size()), c.signature);
        EXPECT_TRUE(temp.dir().entries().empty()) << "left in the temporary folder: "
                                                  << utf8(temp.dir().entries().front());
        r = runProgramIntoClosedPipe(besideExe(L"ecw.exe"), args, dir.file(L"errors.txt"));
        EXPECT_EQ(r.status, 1u) << r.output;
        EXPECT_NE(r.output.find("cannot write standard output: broken pipe"), std::string::npos) << r.output;
        EXPECT_TRUE(temp.dir().entries().empty()) << "left in the temporary folder: "
                                                  << utf8(temp.dir().entries().front());
    }
}

// What the user reads when something outside the image is wrong: a plug-in
// that is not there, a drive or folder that is not there, a plug-in without
// its codec DLL.
TEST(EcwProgram, MessagesSayWhatIsMissing) {
    ScratchDir dir;
    const std::wstring in = dir.file(L"in.ppm"), ecw = dir.file(L"in.ecw");
    ASSERT_TRUE(encodedSample(dir, L"-q"));
    // A folder with the program, the plug-in and the kernel, but no codec.
    const std::wstring alone = dir.file(L"alone");
    ASSERT_TRUE(CreateDirectoryW(alone.c_str(), nullptr));
    for (const wchar_t *f : {L"ecw.exe", L"ecwfilter.dll", L"hostkernel.dll"})
        ASSERT_TRUE(CopyFileW(besideExe(f).c_str(), (alone + L"\\" + f).c_str(), TRUE));
    const std::wstring missing = dir.file(L"nosuch");
    const struct {
        const char *what;
        std::wstring exe, args;
        std::string says;
    } cases[] = {
        {"plug-in not there", besideExe(L"ecw.exe"), L"info " + quoted(ecw) + L" --plugin nosuch.dll",
         "cannot load the plug-in 'nosuch.dll': no such file"},
        {"no drive to read", besideExe(L"ecw.exe"), L"info Q:\\x.ecw", "there is no drive Q:"},
        {"no drive to write", besideExe(L"ecw.exe"), L"decode " + quoted(ecw) + L" Q:\\out.png",
         "cannot write 'Q:\\out.png': there is no drive Q:"},
        {"no folder to write", besideExe(L"ecw.exe"), L"decode " + quoted(ecw) + L" " + quoted(missing + L"\\out.png"),
         "the folder '" + utf8(missing) + "' does not exist"},
        {"no folder to read", besideExe(L"ecw.exe"), L"info " + quoted(missing + L"\\x.ecw"),
         "the folder '" + utf8(missing) + "' does not exist"},
        {"encode without the codec", alone + L"\\ecw.exe", L"encode " + quoted(in) + L" " + quoted(dir.file(L"o.ecw")),
         "the plug-in cannot load its codec, ecwcodec.dll, which belongs beside it"},
        {"info without the codec", alone + L"\\ecw.exe", L"info " + quoted(ecw), "ecwcodec.dll"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // From the scratch folder: the build folder, which holds a codec, is
        // not on the search path then.
        const ProgramRun r = runProgram(c.exe, c.args, dir.path(), dir.file(L"log.txt"));
        EXPECT_EQ(r.status, 1u) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    EXPECT_FALSE(fileExists(dir.file(L"o.ecw")));
}

// Formats the system decodes whole (PNG, JPEG, BMP) are refused by the size
// their header gives, before any decoding, with the format to use instead.
// The files here are only headers: a decoder that had started would report
// them as cut short.
TEST(EcwProgram, ImagesTooBigToHoldWholeAreRefusedFirst) {
    ScratchDir dir;
    const auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    const auto le32 = [](uint32_t v) {
        return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    };
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(20000) + be32(14000) +
                            std::string("\x08\x02\x00\x00\x00", 5) + be32(0);
    const std::string bmp = "BM" + le32(54 + 60000u * 14000u) + le32(0) + le32(54) + le32(40) + le32(20000) +
                            le32(14000) + std::string("\x01\x00\x18\x00", 4) + std::string(24, '\0');
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20) +
                             std::string("\xFF\xC0\x00\x11\x08", 5) + std::string{char(14000 >> 8), char(14000 & 0xFF)} +
                             std::string{char(20000 >> 8), char(20000 & 0xFF)} + std::string("\x03\x01\x22\x00", 4);
    const struct {
        const wchar_t *name;
        std::string bytes;
        const char *decoder;
    } cases[] = {{L"big.png", png, "PNG decoder"}, {L"big.bmp", bmp, "BMP decoder"}, {L"big.jpg", jpeg, "JPEG decoder"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(utf8(c.name));
        const std::wstring in = dir.file(c.name), out = dir.file(L"out.ecw");
        ASSERT_TRUE(writeBytes(in, std::vector<uint8_t>(c.bytes.begin(), c.bytes.end())));
        const ProgramRun r = runEcw(dir, L"encode " + quoted(in) + L" " + quoted(out));
        EXPECT_EQ(r.status, 1u) << r.output;
        EXPECT_NE(r.output.find("20000 x 14000"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(std::string("the system's ") + c.decoder +
                                " holds the whole image: convert it to TIFF"),
                  std::string::npos)
            << r.output;
        EXPECT_FALSE(fileExists(out));
    }
}

// Windows ways of asking: "/?" for help, NUL as an output of no format, and
// an output replaced in place keeps its hidden and archive attributes.
TEST(EcwProgram, WindowsConventions) {
    ScratchDir dir;
    const std::wstring ecw = dir.file(L"in.ecw");
    ASSERT_TRUE(encodedSample(dir, L"-q"));
    const struct {
        const char *what;
        std::wstring args;
        std::string says;
    } cases[] = {
        {"/? alone", L"/?", "usage: ecw"},
        {"/? after a command", L"decode /?", "usage: ecw decode"},
        {"NUL", L"decode " + quoted(ecw) + L" NUL", "160 x 130"},
        {"\\\\.\\NUL", L"decode " + quoted(ecw) + L" \\\\.\\NUL -q", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun r = runEcw(dir, c.args);
        EXPECT_EQ(r.status, 0u) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }

    const std::wstring out = dir.file(L"hidden.png");
    ASSERT_TRUE(writeBytes(out, std::vector<uint8_t>{'o', 'l', 'd'}));
    ASSERT_TRUE(SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    const ProgramRun r = runEcw(dir, L"decode " + quoted(ecw) + L" " + quoted(out) + L" -q");
    ASSERT_EQ(r.status, 0u) << r.output;
    EXPECT_EQ(GetFileAttributesW(out.c_str()) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE),
              DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    std::vector<uint8_t> written;
    ASSERT_TRUE(readFile(out, written));
    EXPECT_EQ(std::string(written.begin(), written.begin() + 4), "\x89PNG");
}

// An output format that cannot hold the image is refused before the load,
// with the format to use instead, and nothing is written.
TEST(EcwProgram, OutputsThatCannotHoldTheImageAreRefusedFirst) {
    ScratchDir dir;
    const struct {
        uint32_t width, height;
    } cases[] = {{70000, 128}, {128, 70000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const std::string header = "P6\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n255\n";
        std::vector<uint8_t> file(header.begin(), header.end());
        file.resize(file.size() + size_t(c.width) * c.height * 3, 0x80);
        const std::wstring stem = std::to_wstring(c.width) + L"x" + std::to_wstring(c.height);
        const std::wstring in = dir.file(stem + L".ppm"), ecw = dir.file(stem + L".ecw"), out = dir.file(stem + L".jpg");
        ASSERT_TRUE(writeBytes(in, file));
        ProgramRun r = runEcw(dir, L"encode " + quoted(in) + L" " + quoted(ecw) + L" -q");
        ASSERT_EQ(r.status, 0u) << r.output;
        r = runEcw(dir, L"decode " + quoted(ecw) + L" " + quoted(out));
        EXPECT_EQ(r.status, 1u) << r.output;
        EXPECT_NE(r.output.find("JPEG cannot hold " + std::to_string(c.width) + " x " + std::to_string(c.height) +
                                " pixels (at most 65,535 a side): write PNG or TIFF instead"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("loaded"), std::string::npos) << r.output;
        EXPECT_FALSE(fileExists(out));
    }
}

// --quality and --compression reach the system's encoders (Wine's take them
// and ignore them, so only the outputs' soundness is checked here; the
// TIFF tag is checked on Linux), and are refused for another format.
TEST(EcwProgram, QualityAndCompressionOptions) {
    ScratchDir dir;
    const std::wstring ecw = dir.file(L"in.ecw");
    ASSERT_TRUE(encodedSample(dir, L"-q"));
    const struct {
        const wchar_t *out, *options;
        DWORD status;
        std::string starts; // the output's first bytes, or the message
    } cases[] = {
        {L"q10.jpg", L"--quality 10", 0, "\xFF\xD8"},
        {L"q100.jpg", L"--quality 100", 0, "\xFF\xD8"},
        {L"none.tif", L"--compression none", 0, std::string("II*\0", 4)},
        {L"lzw.tif", L"--compression lzw", 0, std::string("II*\0", 4)},
        {L"q.png", L"--quality 50", 2, "--quality is for JPEG output"},
        {L"c.bmp", L"--compression lzw", 2, "--compression is for TIFF output"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(utf8(c.out));
        const std::wstring out = dir.file(c.out);
        const ProgramRun r = runEcw(dir, L"decode " + quoted(ecw) + L" " + quoted(out) + L" -q " + c.options);
        EXPECT_EQ(r.status, c.status) << r.output;
        if (c.status == 0) {
            std::vector<uint8_t> written;
            ASSERT_TRUE(readFile(out, written));
            EXPECT_EQ(std::string(written.begin(), written.begin() + long(c.starts.size())), c.starts);
        } else {
            EXPECT_NE(r.output.find(c.starts), std::string::npos) << r.output;
            EXPECT_FALSE(fileExists(out));
        }
    }
}

// The help speaks of Windows: its devices, its events, its variables and the
// formats this build writes; none of the Linux terms.
TEST(EcwProgram, HelpSpeaksOfWindows) {
    ScratchDir dir;
    const struct {
        const wchar_t *args;
        std::vector<std::string> has, hasNot;
    } cases[] = {
        {L"--help", {"Ctrl-Break", "TEMP", "JPEG or BMP", "/?"}, {"SIGTERM", "SIGHUP", "TMPDIR"}},
        {L"decode --help", {"NUL", "Ctrl-Break", "attributes", "--quality", "--compression"},
         {"/dev/null", "SIGTERM", "symbolic link", "permissions"}},
        {L"encode --help", {"NUL", "BMP"}, {"/dev/null", "SIGTERM", "symbolic link"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(utf8(c.args));
        const ProgramRun r = runEcw(dir, c.args);
        EXPECT_EQ(r.status, 0u) << r.output;
        for (const std::string &word : c.has) EXPECT_NE(r.output.find(word), std::string::npos) << word;
        for (const std::string &word : c.hasNot) EXPECT_EQ(r.output.find(word), std::string::npos) << word;
    }
}

// TIFF layouts the system's decoder does not read under Wine (Linux reads
// them): the refusal gives the decoder's words and says which layout it is
// and what to convert it to.
TEST(EcwProgram, TiffLayoutsTheSystemCannotReadAreNamed) {
    ScratchDir dir;
    constexpr uint32_t kW = 200, kH = 150;
    // Three planes (or one interleaved strip), then the directory.
    const auto tiff = [](uint16_t compression, uint16_t planar) {
        std::vector<uint8_t> f = {'I', 'I', 42, 0};
        const auto put = [&f](uint32_t v, int n) {
            for (int k = 0; k < n; ++k) f.push_back(uint8_t(v >> (8 * k)));
        };
        const uint32_t data = 8, bytes = kW * kH * 3, ifd = data + bytes, entries = 10;
        const uint32_t arrays = ifd + 2 + entries * 12 + 4, offsets = arrays + 6, counts = offsets + 12;
        put(ifd, 4);
        for (uint32_t i = 0; i < bytes; ++i) f.push_back(uint8_t(i * 7));
        put(entries, 2);
        const auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
            put(tag, 2), put(type, 2), put(count, 4), put(value, 4);
        };
        const uint32_t strips = planar == 2 ? 3 : 1;
        entry(256, 4, 1, kW), entry(257, 4, 1, kH), entry(258, 3, 3, arrays), entry(259, 3, 1, compression);
        entry(262, 3, 1, 2), entry(273, 4, strips, strips == 3 ? offsets : data), entry(277, 3, 1, 3);
        entry(278, 4, 1, kH), entry(279, 4, strips, strips == 3 ? counts : bytes), entry(284, 3, 1, planar);
        put(0, 4);
        put(8, 2), put(8, 2), put(8, 2);
        for (uint32_t p = 0; p < 3; ++p) put(data + p * kW * kH, 4);
        for (uint32_t p = 0; p < 3; ++p) put(kW * kH, 4);
        return f;
    };
    const struct {
        const wchar_t *name;
        std::vector<uint8_t> bytes;
        const char *says;
    } cases[] = {
        {L"planar.tif", tiff(1, 2), "the file is a TIFF with separate planes"},
        {L"jpeg.tif", tiff(7, 1), "the file is a TIFF with JPEG compression"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(utf8(c.name));
        const std::wstring in = dir.file(c.name), out = dir.file(L"out.ecw");
        ASSERT_TRUE(writeBytes(in, c.bytes));
        const ProgramRun r = runEcw(dir, L"encode " + quoted(in) + L" " + quoted(out));
        if (r.status == 0) {
            // A system whose decoder reads the layout: the image is saved.
            EXPECT_TRUE(fileExists(out));
            DeleteFileW(out.c_str());
            continue;
        }
        EXPECT_EQ(r.status, 1u) << r.output;
        EXPECT_NE(r.output.find("TIFF decoder"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(std::string(c.says) + ", which the system's TIFF decoder may not read: convert it"),
                  std::string::npos)
            << r.output;
        EXPECT_FALSE(fileExists(out));
    }
}
