// ecw.exe, the command-line host, run as its own process under Windows: it
// loads the plug-in beside it and drives it on files with wide names.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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

} // namespace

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

// A destination outside the code page (Cyrillic folder, CJK name) is written;
// reading it back goes through the 8-bit name, which the codec cannot open.
TEST(EcwProgram, WideDestinationIsWrittenButNotReadBack) {
    ScratchDir dir;
    std::vector<uint8_t> pixels;
    const std::wstring folder = dir.file(L"\u041a\u0430\u0440\u0442\u044b"); // Карты
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring in = folder + L"\\\u0432\u0445\u043e\u0434.ppm";      // вход.ppm
    const std::wstring ecw = folder + L"\\\u5730\u56f3.ecw";                 // 地図.ecw
    ASSERT_TRUE(writeBytes(in, ppm(160, 130, pixels)));

    ProgramRun r = runEcw(dir, L"encode " + quoted(in) + L" " + quoted(ecw) + L" --ratio 10");
    ASSERT_EQ(r.status, 0u) << r.output;
    std::vector<uint8_t> written;
    ASSERT_TRUE(readFile(ecw, written));
    EXPECT_GT(written.size(), 100u);

    r = runEcw(dir, L"info " + quoted(ecw));
    EXPECT_EQ(r.status, 1u) << r.output;
    EXPECT_NE(r.output.find("FLT_ECW_ERROR"), std::string::npos) << r.output;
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
