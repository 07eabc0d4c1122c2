// Code page conversions with the contracts of the Windows calls of the same
// names (see ecw_platform.h).
#include "ecw_platform.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <string>

namespace {

// Converts text between UTF-16 and UTF-8, Windows-1252 or ISO-8859-1, one character at a time.
// Both conversion calls run the same course: check the arguments, resolve the code page, then
// decode a character, encode it, and store it if an output size was given, counting it either way.
// CP_ACP is resolved through GetACP, which prefers a forced code page to the locale variables.
// Failures return 0 through fail, which leaves the reason in a per-thread error; success does not
// reset that error.
constexpr UINT kCp1252 = 1252;
constexpr UINT kLatin1 = 28591;
constexpr char32_t kReplacement = 0xFFFD;

// 0 means nothing is forced. Atomic because one thread may set it while others convert.
std::atomic<UINT> forcedCodePage{0};
thread_local DWORD lastError = ERROR_SUCCESS;

// Windows-1252 bytes 0x80..0x9F. The five bytes the code page leaves
// undefined map to the C1 control of the same value, as Windows maps them.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Folds spelling variants together: "ISO-8859-1" becomes "iso88591", the form codePageOfCharset
// compares with. Case is folded by hand for ASCII alone, so the result does not depend on the
// process's locale.
std::string normalised(const char *text, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '-' || c == '_') continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back(c);
    }
    return out;
}

// 0 when the character set is not one we convert.
UINT codePageOfCharset(const std::string &charset) {
    if (charset == "utf8") return CP_UTF8;
    if (charset == "cp1252" || charset == "windows1252") return kCp1252;
    if (charset == "iso88591" || charset == "latin1" || charset == "l1" || charset == "88591")
        return kLatin1;
    return 0;
}

// The character set of a locale with no ".charset" part, as the C library
// knows it; asked through a private locale object, so the process's own
// locale is never changed.
std::string charsetFromLibrary(const char *localeName) {
    locale_t loc = newlocale(LC_CTYPE_MASK, localeName, static_cast<locale_t>(nullptr));
    // A locale the C library cannot load gives an empty name, which EcwPlatformCodePageOfLocale
    // then turns into UTF-8.
    if (loc == static_cast<locale_t>(nullptr)) return {};
    const char *codeset = nl_langinfo_l(CODESET, loc);
    // The string belongs to the locale object, so it must be copied before freelocale.
    std::string result = codeset != nullptr ? normalised(codeset, std::strlen(codeset)) : "";
    freelocale(loc);
    return result;
}

UINT resolve(UINT codePage) {
    if (codePage != CP_ACP) return codePage;
    return GetACP();
}

bool supported(UINT codePage) {
    return codePage == CP_UTF8 || codePage == kCp1252 || codePage == kLatin1;
}

// Byte of `cp` (1252 or 28591) for code point `c`, or -1.
int singleByteOf(UINT cp, char32_t c) {
    if (c < 0x80) return static_cast<int>(c);
    if (cp == kLatin1) return c <= 0xFF ? static_cast<int>(c) : -1;
    // From 0xA0 up the two single-byte pages agree; only 0x80..0x9F need the table. U+20AC sits at
    // index 0 and gives byte 0x80, while U+0080 is not in the table and gives -1.
    if (c >= 0xA0 && c <= 0xFF) return static_cast<int>(c);
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == c) return 0x80 + i;
    return -1;
}

char16_t wideOfSingleByte(UINT cp, unsigned char b) {
    if (cp == kCp1252 && b >= 0x80 && b <= 0x9F) return kCp1252High[b - 0x80];
    return b;
}

// Writes up to four bytes and returns how many. Surrogates and values past 0x10FFFF are not
// checked here; the caller replaces unpaired surrogates first. U+20AC becomes E2 82 AC.
int encodeUtf8(char32_t c, char *out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// Decodes one UTF-8 character of text[pos..length); advances pos. Returns
// false for a malformed sequence (pos then moves past one byte).
bool decodeUtf8(const unsigned char *text, std::size_t length, std::size_t &pos, char32_t &c) {
    unsigned char b = text[pos];
    int extra;
    // Smallest code point that needs this sequence length; anything below it is an overlong form.
    char32_t min;
    if (b < 0x80) {
        c = b;
        ++pos;
        return true;
    } else if (b >= 0xC2 && b <= 0xDF) {
        extra = 1, min = 0x80, c = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
        extra = 2, min = 0x800, c = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
        extra = 3, min = 0x10000, c = b & 0x07u;
    } else {
        ++pos;
        return false;
    }
    // pos is below length, so the subtraction cannot wrap. This guarantees that the continuation
    // bytes read below exist.
    if (length - pos <= static_cast<std::size_t>(extra)) {
        ++pos;
        return false;
    }
    for (int i = 1; i <= extra; ++i) {
        unsigned char cont = text[pos + static_cast<std::size_t>(i)];
        // Skipping just the lead byte lets decoding resume at the next one: E2 82 41 yields two
        // failures and then 'A', so the letter is not swallowed.
        if ((cont & 0xC0) != 0x80) {
            ++pos;
            return false;
        }
        c = (c << 6) | (cont & 0x3Fu);
    }
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0 (overlong), ED A0 80 to the
    // surrogate 0xD800, F4 90 80 80 to 0x110000.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++pos;
        return false;
    }
    pos += static_cast<std::size_t>(extra) + 1;
    return true;
}

int fail(DWORD error) {
    lastError = error;
    return 0;
}

} // namespace

extern "C" {

DWORD GetLastError(void) { return lastError; }
void SetLastError(DWORD dwErrCode) { lastError = dwErrCode; }

void EcwPlatformSetCodePage(UINT codePage) { forcedCodePage.store(codePage); }

UINT EcwPlatformCodePageOfLocale(const char *localeName) {
    if (localeName == nullptr || localeName[0] == '\0' || std::strcmp(localeName, "C") == 0 ||
        std::strcmp(localeName, "POSIX") == 0)
        return CP_UTF8;
    const char *dot = std::strchr(localeName, '.');
    std::string charset;
    if (dot != nullptr) {
        // A modifier after '@' is not part of the charset: "de_DE.ISO-8859-15@euro" leaves
        // "iso885915", which is not supported and so counts as UTF-8.
        const char *end = std::strchr(dot, '@');
        std::size_t length = end != nullptr ? static_cast<std::size_t>(end - dot - 1)
                                            : std::strlen(dot + 1);
        charset = normalised(dot + 1, length);
    } else {
        charset = charsetFromLibrary(localeName);
    }
    UINT cp = codePageOfCharset(charset);
    return cp != 0 ? cp : CP_UTF8;
}

UINT GetACP(void) {
    UINT forced = forcedCodePage.load();
    if (forced != 0) return forced;
    for (const char *variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *value = std::getenv(variable);
        // The first non-empty variable decides, even if its charset is unsupported; later ones are
        // not consulted.
        if (value != nullptr && value[0] != '\0') return EcwPlatformCodePageOfLocale(value);
    }
    return CP_UTF8;
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) {
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr))
        return fail(ERROR_INVALID_PARAMETER);
    const UINT cp = resolve(CodePage);
    // Tested after resolving, because a forced code page is stored unchecked.
    if (!supported(cp)) return fail(ERROR_INVALID_PARAMETER);
    if (cp == CP_UTF8) {
        if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        if ((dwFlags & ~WC_ERR_INVALID_CHARS) != 0) return fail(ERROR_INVALID_FLAGS);
    } else if ((dwFlags & ~WC_NO_BEST_FIT_CHARS) != 0) {
        return fail(ERROR_INVALID_FLAGS);
    }
    std::size_t length;
    if (cchWideChar == -1) {
        length = 0;
        while (lpWideCharStr[length] != 0) ++length;
        // Counts the terminator, so the output is terminated too. With an explicit length it is
        // terminated only if the input range includes the zero.
        ++length;
    } else {
        length = static_cast<std::size_t>(cchWideChar);
    }
    const char defaultChar = lpDefaultChar != nullptr ? *lpDefaultChar : '?';
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = FALSE;

    std::size_t written = 0;
    for (std::size_t i = 0; i < length;) {
        char32_t c = lpWideCharStr[i++];
        bool invalid = false;
        // i already points at the following unit. D83D DE00 combines to 0x10000 + 0xF400 + 0x200 =
        // 0x1F600; a high surrogate in last place counts as unpaired.
        if (c >= 0xD800 && c <= 0xDBFF && i < length && lpWideCharStr[i] >= 0xDC00 &&
            lpWideCharStr[i] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (lpWideCharStr[i] - 0xDC00u);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            invalid = true;
        }
        char bytes[4];
        int count;
        if (cp == CP_UTF8) {
            if (invalid) {
                if ((dwFlags & WC_ERR_INVALID_CHARS) != 0) return fail(ERROR_NO_UNICODE_TRANSLATION);
                c = kReplacement;
            }
            count = encodeUtf8(c, bytes);
        } else {
            // A valid pair was merged above, so it costs one default character, not two.
            int b = invalid ? -1 : singleByteOf(cp, c);
            if (b < 0) {
                bytes[0] = defaultChar;
                if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = TRUE;
            } else {
                bytes[0] = static_cast<char>(b);
            }
            count = 1;
        }
        if (cbMultiByte != 0) {
            // Tested per whole character, so a multi-byte sequence is never cut; characters stored
            // earlier remain in the buffer.
            if (written + static_cast<std::size_t>(count) > static_cast<std::size_t>(cbMultiByte))
                return fail(ERROR_INSUFFICIENT_BUFFER);
            std::memcpy(lpMultiByteStr + written, bytes, static_cast<std::size_t>(count));
        }
        written += static_cast<std::size_t>(count);
        // The result is an int, so a larger count could not be returned.
        if (written > 0x7FFFFFFF) return fail(ERROR_INVALID_PARAMETER);
    }
    return static_cast<int>(written);
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr))
        return fail(ERROR_INVALID_PARAMETER);
    const UINT cp = resolve(CodePage);
    if (!supported(cp)) return fail(ERROR_INVALID_PARAMETER);
    // MB_PRECOMPOSED is accepted for the single-byte pages but rejected for UTF-8.
    if (cp == CP_UTF8 ? (dwFlags & ~MB_ERR_INVALID_CHARS) != 0
                      : (dwFlags & ~(MB_ERR_INVALID_CHARS | MB_PRECOMPOSED)) != 0)
        return fail(ERROR_INVALID_FLAGS);
    const auto *text = reinterpret_cast<const unsigned char *>(lpMultiByteStr);
    const std::size_t length = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1
                                                 : static_cast<std::size_t>(cbMultiByte);
    std::size_t written = 0;
    for (std::size_t pos = 0; pos < length;) {
        char16_t units[2];
        int count = 1;
        if (cp == CP_UTF8) {
            char32_t c;
            // pos has advanced even on failure, so the loop always progresses; c may hold a
            // partial value and must be overwritten.
            if (!decodeUtf8(text, length, pos, c)) {
                if ((dwFlags & MB_ERR_INVALID_CHARS) != 0) return fail(ERROR_NO_UNICODE_TRANSLATION);
                c = kReplacement;
            }
            if (c >= 0x10000) {
                // Splits the 20 bits above 0x10000 into two halves: U+1F600 leaves 0xF600, giving
                // D83D and DE00.
                units[0] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                units[1] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
                count = 2;
            } else {
                units[0] = static_cast<char16_t>(c);
            }
        } else {
            units[0] = wideOfSingleByte(cp, text[pos++]);
        }
        if (cchWideChar != 0) {
            // Both halves of a surrogate pair must fit, or neither is stored.
            if (written + static_cast<std::size_t>(count) > static_cast<std::size_t>(cchWideChar))
                return fail(ERROR_INSUFFICIENT_BUFFER);
            for (int k = 0; k < count; ++k) lpWideCharStr[written + static_cast<std::size_t>(k)] = units[k];
        }
        written += static_cast<std::size_t>(count);
        if (written > 0x7FFFFFFF) return fail(ERROR_INVALID_PARAMETER);
    }
    return static_cast<int>(written);
}

} // extern "C"
