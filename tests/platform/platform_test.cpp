// The Linux platform layer against the contracts of the Windows calls it
// stands in for.
#include "ecw_platform.h"
#include "scoped_env_posix.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Takes ints so that values above 0x7F can stand in a braced list; each is cast to char. The
// string keeps its length, so a zero byte would survive too.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

using testsupport::ScopedEnv;

// A folder of its own for one test, removed with everything in it by the destructor. A forked
// child that holds a copy must leave through _exit: running the destructor there would delete the
// folder under the parent.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the unique name over the X characters, so the pattern has to be a
        // writable array and not a literal.
        char pattern[] = "/tmp/platform_test.XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// One conversion with its length given explicitly, so expected holds no terminator. usedDefault is
// compared only for code pages other than UTF-8.
struct NarrowCase {
    UINT codePage;
    std::u16string wide;
    std::string expected;
    bool usedDefault;
};

TEST(WideCharToMultiByte, ConvertsAndSubstitutes) {
    // A lone surrogate becomes U+FFFD in UTF-8 without setting an error, while a full surrogate
    // pair that code page 1252 lacks gives a single '?', not two. The euro sign is 0x80 in 1252
    // but has no place in 28591.
    const NarrowCase cases[] = {
        {CP_UTF8, u"a\u00e9\u20ac\U0001F600", bytes({'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}), false},
        {CP_UTF8, std::u16string(1, u'\xD800') + u"x", bytes({0xEF, 0xBF, 0xBD, 'x'}), false},
        {1252, u"a\u00e9\u20ac\u0178\u017D", bytes({'a', 0xE9, 0x80, 0x9F, 0x8E}), false},
        {1252, u"\u0416x", "?x", true},
        {1252, u"\U0001F600", "?", true},
        {1252, u"\u0100", "?", true}, // no best-fit 'A'
        {28591, u"\u00ff\u00e9", bytes({0xFF, 0xE9}), false},
        {28591, u"\u20ac", "?", true},
    };
    for (const NarrowCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "code page " << c.codePage << " case " << c.expected);
        char out[32];
        std::memset(out, 'Z', sizeof out);
        // 7 is neither TRUE nor FALSE, so the comparison below also proves that the call stored a
        // value.
        BOOL used = 7;
        // UTF-8 calls must pass null here: a pointer for the used-default flag is refused with
        // ERROR_INVALID_PARAMETER, as RefusesBadArguments checks.
        BOOL *usedPointer = c.codePage == CP_UTF8 ? nullptr : &used;
        const int n = WideCharToMultiByte(c.codePage, 0, c.wide.data(), static_cast<int>(c.wide.size()),
                                          out, sizeof out, nullptr, usedPointer);
        ASSERT_EQ(n, static_cast<int>(c.expected.size()));
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), c.expected);
        EXPECT_EQ(out[n], 'Z') << "wrote past the result";
        if (usedPointer != nullptr) {
            EXPECT_EQ(used, c.usedDefault ? TRUE : FALSE);
        }
        // The size query gives the same count and writes nothing.
        EXPECT_EQ(WideCharToMultiByte(c.codePage, 0, c.wide.data(), static_cast<int>(c.wide.size()),
                                      nullptr, 0, nullptr, nullptr),
                  n);
    }
}

TEST(WideCharToMultiByte, GivenDefaultCharacterIsUsed) {
    char out[4] = {};
    BOOL used = FALSE;
    const char star = '*';
    // A length of -1 converts up to and including the terminator, so the result is 2 bytes: the
    // star and the zero.
    EXPECT_EQ(WideCharToMultiByte(1252, 0, u"\u0416", -1, out, 4, &star, &used), 2);
    EXPECT_STREQ(out, "*");
    EXPECT_EQ(used, TRUE);
}

TEST(WideCharToMultiByte, TerminatedInputCountsTerminator) {
    char out[8];
    std::memset(out, 'Z', sizeof out);
    // One byte each for a and b, two for e-acute and one for the terminator make 5.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"ab\u00e9", -1, out, 8, nullptr, nullptr), 5);
    EXPECT_STREQ(out, "ab\xC3\xA9");
}

TEST(WideCharToMultiByte, TooSmallBufferFailsAfterWritingWholeCharacters) {
    char out[8];
    std::memset(out, 'Z', sizeof out);
    SetLastError(0);
    // "ab" + e-acute needs 5 bytes with the terminator; 3 hold only "ab".
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"ab\u00e9", -1, out, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // After "ab" one byte is free but e-acute needs two; the third byte stays 'Z' because no part
    // of a character may be written.
    EXPECT_EQ(std::string(out, 3), "abZ");
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(WideCharToMultiByte(1252, 0, u"abcd", -1, out, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The four letters fill the four bytes allowed and the call still fails, since the terminator
    // would be a fifth. The byte after the limit is read to show it was left alone.
    EXPECT_EQ(std::string(out, 5), "abcdZ") << "no terminator when it does not fit";
}

// Each row breaks one rule: null input, zero length, a null output with a nonzero size, a
// used-default pointer with UTF-8, an unaccepted flag, an unsupported code page, and a lone
// surrogate under WC_ERR_INVALID_CHARS. The rows share one output buffer, so the single check at
// the end covers them all.
TEST(WideCharToMultiByte, RefusesBadArguments) {
    char out[8] = "keep";
    BOOL used = FALSE;
    struct Case {
        UINT cp;
        DWORD flags;
        const char16_t *in;
        int inLength;
        char *out;
        int outSize;
        BOOL *used;
        DWORD error;
    } cases[] = {
        {CP_UTF8, 0, nullptr, -1, out, 8, nullptr, ERROR_INVALID_PARAMETER},
        {CP_UTF8, 0, u"x", 0, out, 8, nullptr, ERROR_INVALID_PARAMETER},
        {CP_UTF8, 0, u"x", -1, nullptr, 8, nullptr, ERROR_INVALID_PARAMETER},
        {CP_UTF8, 0, u"x", -1, out, 8, &used, ERROR_INVALID_PARAMETER},
        {CP_UTF8, 0x1, u"x", -1, out, 8, nullptr, ERROR_INVALID_FLAGS},
        {932, 0, u"x", -1, out, 8, nullptr, ERROR_INVALID_PARAMETER},
        {CP_UTF8, WC_ERR_INVALID_CHARS, u"\xDC00", -1, out, 8, nullptr, ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const Case &c : cases) {
        // Cleared for every row, or the error left by the row before could satisfy the check.
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(c.cp, c.flags, c.in, c.inLength, c.out, c.outSize, nullptr, c.used), 0);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_STREQ(out, "keep") << "a refused call writes nothing";
}

TEST(MultiByteToWideChar, SingleByteCodePagesRoundTripEveryByte) {
    for (UINT cp : {1252u, 28591u}) {
        std::string all;
        // Starts at 1, which gives the 255 bytes expected below. Both directions get explicit
        // lengths, so no terminator is counted. Bytes to which 1252 assigns no character, such as
        // 0x81, must come back unchanged as well.
        for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
        std::u16string wide(all.size(), u'\0');
        ASSERT_EQ(MultiByteToWideChar(cp, 0, all.data(), static_cast<int>(all.size()), wide.data(),
                                      static_cast<int>(wide.size())),
                  255);
        std::string back(all.size(), '\0');
        // Starts as TRUE so that the final check shows the call clearing it.
        BOOL used = TRUE;
        ASSERT_EQ(WideCharToMultiByte(cp, 0, wide.data(), static_cast<int>(wide.size()), back.data(),
                                      static_cast<int>(back.size()), nullptr, &used),
                  255);
        EXPECT_EQ(back, all) << "code page " << cp;
        EXPECT_EQ(used, FALSE);
    }
    char16_t euro = 0;
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "\x80", 1, &euro, 1), 1);
    EXPECT_EQ(euro, u'\u20ac');
    EXPECT_EQ(MultiByteToWideChar(28591, 0, "\x80", 1, &euro, 1), 1);
    EXPECT_EQ(euro, u'\u0080');
}

TEST(MultiByteToWideChar, Utf8DecodingAndErrors) {
    char16_t out[16];
    std::u16string expected = u"a\u00e9\U0001F600";
    // The call below counts the terminator, so the expected text needs one too: a, e-acute, two
    // surrogates and the zero are 5 units.
    expected.push_back(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xC3\xA9\xF0\x9F\x98\x80", -1, out, 16), 5);
    EXPECT_EQ(std::u16string(out, 5), expected);
    // Malformed input: an overlong form, a lone continuation, a cut sequence.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC0\xAF" "\x80" "x\xE2\x82", 6, out, 16), 6);
    // Here every malformed byte yields its own U+FFFD: three for C0, AF and 80, then x, then two
    // for the cut E2 82, so 6 bytes give 6 units.
    EXPECT_EQ(std::u16string(out, 6), u"\uFFFD\uFFFD\uFFFDx\uFFFD\uFFFD");
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC0\xAF", 2, out, 16), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    // Too small: the whole characters that fit are written.
    std::fill(std::begin(out), std::end(out), u'Z');
    // Only one unit is left after "ab" and the emoji needs a surrogate pair, so neither half is
    // written.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab\xF0\x9F\x98\x80", -1, out, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(out, 3), u"abZ");
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, nullptr, 0), 3);
}

TEST(CodePage, FromLocaleNames) {
    // The code page is read from the part between the dot and any '@', in several spellings. Names
    // without that part, and character sets that are not supported such as KOI8-R, fall back to
    // UTF-8.
    const std::pair<const char *, UINT> cases[] = {
        {nullptr, CP_UTF8},          {"", CP_UTF8},
        {"C", CP_UTF8},              {"POSIX", CP_UTF8},
        {"C.UTF-8", CP_UTF8},        {"de_DE.utf8@euro", CP_UTF8},
        {"de_DE.CP1252", 1252},      {"en_US.windows-1252", 1252},
        {"fr_FR.ISO-8859-1", 28591}, {"fr_FR.iso88591@euro", 28591},
        {"ru_RU.KOI8-R", CP_UTF8},   {"xx_XX.nonsense", CP_UTF8},
    };
    for (const auto &[name, cp] : cases)
        EXPECT_EQ(EcwPlatformCodePageOfLocale(name), cp) << (name != nullptr ? name : "(null)");
}

TEST(CodePage, DefaultFollowsEnvironmentWithoutTouchingProcessLocale) {
    // With a null name setlocale only queries. The result is copied into a string because a later
    // setlocale call may overwrite the returned buffer.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    {
        ScopedEnv all("LC_ALL", nullptr), ctype("LC_CTYPE", nullptr), lang("LANG", "de_DE.CP1252");
        EXPECT_EQ(GetACP(), 1252u);
        ScopedEnv ctype2("LC_CTYPE", "fr_FR.ISO-8859-1");
        EXPECT_EQ(GetACP(), 28591u) << "LC_CTYPE before LANG";
        ScopedEnv all2("LC_ALL", "C");
        EXPECT_EQ(GetACP(), CP_UTF8) << "LC_ALL first; C is UTF-8";
        // CP_ACP conversions follow the same code page.
        EcwPlatformSetCodePage(1252);
        char out[4] = {};
        EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u00e9", -1, out, 4, nullptr, nullptr), 2);
        EXPECT_EQ(out[0], '\xE9');
        EcwPlatformSetCodePage(0);
        EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u00e9", -1, out, 4, nullptr, nullptr), 3);
    }
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
}

TEST(GetTempPathA, FromTmpdirWithTrailingSlash) {
    char buffer[MAX_PATH];
    {
        ScopedEnv tmp("TMPDIR", "/some/dir");
        EXPECT_EQ(GetTempPathA(MAX_PATH, buffer), 10u);
        EXPECT_STREQ(buffer, "/some/dir/");
    }
    {
        ScopedEnv tmp("TMPDIR", "/other/");
        EXPECT_EQ(GetTempPathA(MAX_PATH, buffer), 7u);
        EXPECT_STREQ(buffer, "/other/");
        std::strcpy(buffer, "keep");
        // Success returns the length without the terminator, a short buffer the size with it.
        // "/other/" has 7 characters, so a buffer of 7 is one too small and the answer is 8.
        EXPECT_EQ(GetTempPathA(7, buffer), 8u) << "too small: the size needed";
        EXPECT_STREQ(buffer, "keep");
    }
    // The cast gives both list elements the type const char *; a bare nullptr would stop the list
    // type from being deduced.
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        ScopedEnv tmp("TMPDIR", value);
        EXPECT_EQ(GetTempPathA(MAX_PATH, buffer), 5u);
        EXPECT_STREQ(buffer, "/tmp/");
    }
}

TEST(GetTempPathW, TheTemporaryFolderInUtf16) {
    WCHAR buffer[MAX_PATH];
    {
        ScopedEnv tmp("TMPDIR", "/t/\xD0\x96");
        // Counted in UTF-16 units: the Cyrillic letter is two bytes in TMPDIR but one unit here,
        // and the added slash makes 5.
        EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), 5u);
        EXPECT_EQ(std::u16string(buffer), u"/t/\u0416/");
        buffer[0] = u'k';
        EXPECT_EQ(GetTempPathW(5, buffer), 6u) << "too small: the size needed";
        EXPECT_EQ(buffer[0], u'k');
    }
    // The byte 0xFF never occurs in UTF-8, so this folder has no UTF-16 form and the call fails
    // instead of substituting a character.
    ScopedEnv bad("TMPDIR", "/t/\xFF");
    EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), 0u);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

// Linux volumes have no short names: an existing path comes back as given.
TEST(GetShortPathNameW, ExistingPathsComeBackAsGiven) {
    TempDir dir;
    // The literal is split before the d because d is a hex digit and would otherwise be read as
    // part of the \xB3 escape.
    const std::string file = dir.path() + "/\xC5\x81\xC3\xB3" "d\xC5\xBA.ecw"; // Łódź.ecw
    std::FILE *f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    auto wide = [](const std::string &utf8) {
        // UTF-8 never decodes to more units than it has bytes, so this size is enough with one
        // added for the terminator. The count returned includes that terminator, hence the 1
        // subtracted.
        std::u16string w(utf8.size() + 1, u'\0');
        w.resize(static_cast<std::size_t>(
                     MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, w.data(), static_cast<int>(w.size()))) -
                 1);
        return w;
    };
    // A missing file and a missing parent folder both report ERROR_FILE_NOT_FOUND; only the empty
    // path gives ERROR_PATH_NOT_FOUND.
    const struct {
        std::u16string path;
        DWORD error; // 0: exists
    } cases[] = {
        {wide(file), 0},
        {wide(dir.path()), 0},
        {wide(dir.path() + "/missing.ecw"), ERROR_FILE_NOT_FOUND},
        {wide(dir.path() + "/missing/x.ecw"), ERROR_FILE_NOT_FOUND},
        {u"", ERROR_PATH_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.path.size() << " units, error " << c.error);
        WCHAR out[MAX_PATH] = {u'k'};
        SetLastError(0);
        const DWORD n = GetShortPathNameW(c.path.c_str(), out, MAX_PATH);
        if (c.error != 0) {
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        EXPECT_EQ(n, c.path.size());
        EXPECT_EQ(std::u16string(out), c.path);
        WCHAR small[4] = {u'k'};
        EXPECT_EQ(GetShortPathNameW(c.path.c_str(), small, 4), c.path.size() + 1);
        EXPECT_EQ(small[0], u'k') << "too small: nothing written";
    }
    // An unpaired surrogate makes the path unconvertible, so even a size query returns 0.
    const char16_t unpaired[] = {u'/', 0xD800, 0};
    EXPECT_EQ(GetShortPathNameW(unpaired, nullptr, 0), 0u);
    EXPECT_EQ(GetShortPathNameW(nullptr, nullptr, 0), 0u);
}

TEST(GetTempFileNameA, ReservesWithNumberZeroOnly) {
    TempDir dir;
    char name[MAX_PATH];
    const UINT number = GetTempFileNameA(dir.path().c_str(), "tmpx", 0, name);
    ASSERT_NE(number, 0u);
    char expected[MAX_PATH];
    // Only the first three characters of the prefix are used, so "tmpx" gives "tmp", followed by
    // the number in upper-case hex without padding.
    std::snprintf(expected, sizeof expected, "%s/tmp%X.TMP", dir.path().c_str(), number);
    EXPECT_STREQ(name, expected);
    struct stat info {};
    ASSERT_EQ(stat(name, &info), 0) << "number 0 creates the file";
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A folder that already ends in a slash gets no second one, and a prefix shorter than three
    // characters is used as it is.
    EXPECT_EQ(GetTempFileNameA((dir.path() + "/").c_str(), "ab", 0x1A2B, name), 0x1A2Bu);
    EXPECT_EQ(std::string(name), dir.path() + "/ab1A2B.TMP");
    EXPECT_FALSE(fs::exists(name)) << "a given number creates nothing";
}

TEST(GetTempFileNameA, Failures) {
    TempDir dir;
    char name[MAX_PATH] = "keep";
    SetLastError(0);
    EXPECT_EQ(GetTempFileNameA((dir.path() + "/missing").c_str(), "tmp", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The folder has 251 characters. Even with the one-digit number 5, "/tmp5.TMP" brings the name
    // to 260, and the terminator no longer fits in MAX_PATH.
    const std::string longDir = "/" + std::string(250, 'd');
    EXPECT_EQ(GetTempFileNameA(longDir.c_str(), "tmp", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(GetTempFileNameA(longDir.c_str(), "tmp", 5, name), 0u);
    EXPECT_STREQ(name, "keep");
    EXPECT_EQ(GetTempFileNameA(nullptr, "tmp", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(GetTempFileNameA, UniqueAcrossThreadsAndProcesses) {
    TempDir dir;
    constexpr int kProcesses = 3, kThreads = 4, kNames = 150;
    // The name is reserved outside the lock so that the calls really compete; only the shared
    // vector is guarded. A failure ends the thread early and shows up as a short list.
    auto makeNames = [&](std::vector<std::string> &out, std::mutex &lock) {
        for (int i = 0; i < kNames; ++i) {
            char name[MAX_PATH];
            if (GetTempFileNameA(dir.path().c_str(), "tmp", 0, name) == 0) return;
            std::lock_guard<std::mutex> guard(lock);
            out.push_back(name);
        }
    };
    auto run = [&] {
        std::vector<std::string> names;
        std::mutex lock;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(makeNames, std::ref(names), std::ref(lock));
        for (auto &t : threads) t.join();
        return names;
    };
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // All forks come before this process starts its own threads, since a child would inherit
        // only the forking thread. _exit skips destructors, so the child does not delete the
        // shared folder.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(run().size() == kThreads * kNames ? 0 : 1);
        children.push_back(pid);
    }
    const std::vector<std::string> mine = run();
    EXPECT_EQ(mine.size(), std::size_t(kThreads * kNames));
    for (pid_t pid : children) {
        int status = 0;
        // Every child must have ended before the files are counted below.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Every reservation made its own file: the folder holds them all.
    std::size_t files = 0;
    for (const auto &entry : fs::directory_iterator(dir.path())) files += entry.is_regular_file();
    // Four processes with 4 threads and 150 names each make 2400 files. A name given out twice,
    // even to different processes, would leave fewer.
    EXPECT_EQ(files, std::size_t((kProcesses + 1) * kThreads * kNames));
    EXPECT_EQ(std::set<std::string>(mine.begin(), mine.end()).size(), mine.size());
}

TEST(DeleteFileW, DeletesByWideNameAndReportsMissingFiles) {
    TempDir dir;
    const std::string utf8 = dir.path() + "/\xD0\x96\xC3\xA9.ecw";
    std::FILE *f = std::fopen(utf8.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    std::u16string wide(utf8.size() + 1, u'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    ASSERT_GT(n, 0);
    // The buffer is longer than the name, but the call reads only up to the first zero.
    EXPECT_EQ(DeleteFileW(wide.c_str()), TRUE);
    EXPECT_FALSE(fs::exists(utf8));
    SetLastError(0);
    EXPECT_EQ(DeleteFileW(wide.c_str()), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DeleteFileW(nullptr), FALSE);
    EXPECT_EQ(DeleteFileW(u""), FALSE);
}

} // namespace
