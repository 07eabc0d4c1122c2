// Text helpers of the command-line host: UTF-8 <-> UTF-16 for the names the
// plug-in takes and the strings it returns, and strict number parsing for
// arguments.
#ifndef ECW_TOOLS_TEXT_H
#define ECW_TOOLS_TEXT_H

#include "flt_host.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ecwtool {

using WideString = std::basic_string<FltWChar>;

// Converts UTF-8 to UTF-16 (surrogate pairs beyond the first plane). False for
// malformed UTF-8: overlong forms, surrogates, truncated sequences.
bool utf8ToUtf16(std::string_view text, WideString &out);

// Converts at most `limit` UTF-16 units, stopping at a NUL, to UTF-8; an
// unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(const FltWChar *text, std::size_t limit);

// `text` as it can be shown: itself when it is valid UTF-8 without control
// characters; otherwise each byte that is not part of a valid character, and
// each control character, as \xNN (and a backslash as \\ then, so the
// form cannot be mistaken).
std::string printable(std::string_view text);

// The length of the longest prefix of `text` that does not end inside a
// UTF-8 character: a last character whose bytes are not all there yet (at
// most three) is left for later; bytes that cannot start or continue one
// are passed on as they are.
std::size_t wholeUtf8Prefix(std::string_view text);

// A whole decimal number with an optional sign and nothing else, within the
// range of int32_t.
bool parseInt32(std::string_view text, std::int32_t &value);

// A whole decimal number without sign, 1 up to `maximum`.
bool parsePositive(std::string_view text, std::uint32_t maximum, std::uint32_t &value);

} // namespace ecwtool

#endif
