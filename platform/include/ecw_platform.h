/* The few Windows system calls the module uses, under their Windows names.
 *
 * On Windows this header only includes <windows.h>: the calls are the real
 * ones. Elsewhere it declares our own versions with the same contracts:
 *
 *   WideCharToMultiByte / MultiByteToWideChar  code pages CP_ACP (the default
 *       code page), CP_UTF8, 1252 (Windows-1252) and 28591 (ISO-8859-1).
 *       Return values, the size query (output size 0), -1 for a
 *       NUL-terminated input (the terminator is converted and counted), and
 *       on failure ERROR_INVALID_PARAMETER (null input, zero length, bad
 *       flags or code page) or ERROR_INSUFFICIENT_BUFFER (the output is
 *       written as far as whole characters fit, as Windows does). A UTF-16
 *       unit a single-byte code page cannot represent becomes the default
 *       character ('?' unless one is given) and sets *lpUsedDefaultChar;
 *       there is no best-fit mapping to look-alike characters. Unpaired
 *       surrogates become U+FFFD in UTF-8 unless WC_ERR_INVALID_CHARS is
 *       given; malformed UTF-8 becomes U+FFFD unless MB_ERR_INVALID_CHARS.
 *   GetTempPathA  TMPDIR when set and not empty, else /tmp, with a trailing
 *       '/'. Returns the length without terminator, or the size needed
 *       (terminator included) when the buffer is too small, writing nothing.
 *   GetTempFileNameA  <path>/<up to 3 prefix chars><hex number>.TMP. With
 *       number 0 it picks a number and reserves the name by creating the file
 *       exclusively (mode 0600), so the name is unique across threads and
 *       processes; the caller deletes the file. With a nonzero number it only
 *       forms the name. Returns the number used, 0 on failure.
 *   GetTempPathW  as GetTempPathA, in UTF-16 (the folder's name is taken as
 *       UTF-8; a name that is not fails with ERROR_NO_UNICODE_TRANSLATION).
 *   GetShortPathNameW  as on a volume without short (8.3) names: the path of
 *       an existing file or folder comes back as it was given. Returns the
 *       length without terminator, or the size needed (terminator included)
 *       when the buffer is too small, writing nothing; 0 with
 *       ERROR_FILE_NOT_FOUND (or ERROR_PATH_NOT_FOUND) for a missing one.
 *   DeleteFileW  the wide path becomes the file system's own name (UTF-8).
 *   GetLastError / SetLastError  per thread.
 *
 * The default code page comes from the user's locale settings (LC_ALL,
 * LC_CTYPE, LANG, first one set), read on each call without touching the
 * process's locale; the C and POSIX locales, and locales whose character set
 * is not one of the supported ones, count as UTF-8 (file names on Linux are
 * bytes, and UTF-8 is what users have). Tests may force a code page with
 * EcwPlatformSetCodePage.
 *
 * Threading: every function may be called from any thread.
 */
#ifndef ECW_PLATFORM_H
#define ECW_PLATFORM_H

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#else

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef uint32_t UINT;
typedef uint32_t DWORD;
typedef char CHAR;
typedef char16_t WCHAR; /* UTF-16, as flt_host.h's FltWChar */
typedef CHAR *LPSTR;
typedef const CHAR *LPCSTR;
typedef const CHAR *LPCCH;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef const WCHAR *LPCWCH;
typedef BOOL *LPBOOL;

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260

#define CP_ACP 0u
#define CP_UTF8 65001u

#define WC_ERR_INVALID_CHARS 0x00000080u
#define WC_NO_BEST_FIT_CHARS 0x00000400u
#define MB_PRECOMPOSED 0x00000001u
#define MB_ERR_INVALID_CHARS 0x00000008u

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_BUFFER_OVERFLOW 111u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_FILE_EXISTS 80u
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#define ERROR_INVALID_FLAGS 1004u

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                        LPBOOL lpUsedDefaultChar);
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);
UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique,
                      LPSTR lpTempFileName);
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer);
BOOL DeleteFileW(LPCWSTR lpFileName);
DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);
UINT GetACP(void);

/* Tests: make `codePage` (CP_UTF8, 1252 or 28591) the default code page of
 * this copy of the platform layer; 0 goes back to the locale's. */
void EcwPlatformSetCodePage(UINT codePage);

/* The code page a locale name ("de_DE.CP1252", "C.UTF-8", "C", ...) stands
 * for under the rules above; null or empty counts as "C". */
UINT EcwPlatformCodePageOfLocale(const char *localeName);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* _WIN32 */

#endif /* ECW_PLATFORM_H */
