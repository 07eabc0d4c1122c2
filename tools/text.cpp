// UTF-8 <-> UTF-16 for names and the plug-in's strings, and strict parsing of
// whole numbers in arguments (text.h).
#include "text.h"

namespace ecwtool {

// Each pass decodes one character: the lead byte gives the length and the top bits, and each
// continuation byte adds six more. `out` is cleared first, and after a false return it holds
// whatever came before the malformed character, so callers must go by the result.
bool utf8ToUtf16(std::string_view text, WideString &out) {
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = [&](std::size_t k) { return std::uint8_t(text[k]); };
        const std::uint8_t lead = byte(i);
        std::uint32_t code = 0;
        std::size_t length = 0;
        if (lead < 0x80) {
            code = lead;
            // C0 and C1 could only start overlong two-byte forms, and 80 to BF are continuation
            // bytes, so neither range is accepted as a lead.
            length = 1;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            code = lead & 0x1Fu;
            length = 2;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            code = lead & 0x0Fu;
            length = 3;
        } else if (lead >= 0xF0 && lead < 0xF5) {
            code = lead & 0x07u;
            length = 4;
        } else {
            return false;
        }
        // Checked before any continuation byte is read, which keeps byte(i + k) inside the text.
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (byte(i + k) & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static const std::uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        // The table is indexed by length: E0 9F BF decodes to 0x7FF, below the 0x800 that three
        // bytes must reach, and is refused.
        if (code < smallest[length] || (code >= 0xD800 && code < 0xE000) || code > 0x10FFFF)
            return false;
        if (code >= 0x10000) {
            // For U+1F600 the remainder is 0xF600: its upper ten bits, 0x3D, give D83D and its
            // lower ten, 0x200, give DE00.
            code -= 0x10000;
            out.push_back(FltWChar(0xD800 + (code >> 10)));
            out.push_back(FltWChar(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(FltWChar(code));
        }
        i += length;
    }
    return true;
}

// Only the last character is examined, and nothing earlier is validated. For 'a' followed by E2
// 82, back is 1 and the lead E2 asks for three bytes but only two are there, so the result is 1
// and the two bytes wait for more input.
std::size_t wholeUtf8Prefix(std::string_view text) {
    // Look back over at most three continuation bytes for the last lead.
    std::size_t back = 0;
    while (back < 3 && back < text.size() && (static_cast<unsigned char>(text[text.size() - 1 - back]) & 0xC0) == 0x80)
        ++back;
    // Reached with empty text, or with up to three bytes that are all continuations: no lead is
    // there to wait for.
    if (back == text.size())
        return text.size();
    const auto lead = static_cast<unsigned char>(text[text.size() - 1 - back]);
    const std::size_t length = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // An impossible lead, a single byte and a complete character all pass the whole text on;
    // waiting could not complete any of them.
    if (lead >= 0xF8 || length == 1 || back + 1 >= length)
        return text.size();
    return text.size() - 1 - back;
}

// Text that is valid and free of control characters returns unchanged, backslashes included.
// Anything else is rebuilt piece by piece, and there a backslash is doubled: a, backslash, 0x01
// becomes a\\\x01.
std::string printable(std::string_view text) {
    const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
    WideString ignored;
    bool plain = utf8ToUtf16(text, ignored);
    for (std::size_t i = 0; plain && i < text.size(); ++i)
        plain = !control(std::uint8_t(text[i]));
    if (plain)
        return std::string(text);
    std::string out;
    const auto escape = [&out](unsigned char c) {
        static const char digits[] = "0123456789abcdef";
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = std::uint8_t(text[i]);
        // Only a guess at the length from the lead byte; utf8ToUtf16() on that slice decides
        // whether it is a real character. If not, one byte is escaped and the scan resumes at the
        // next, so a valid character after a bad byte survives.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (lead >= 0x80 && i + length <= text.size() && utf8ToUtf16(text.substr(i, length), ignored)) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        if (lead == '\\')
            out += "\\\\";
        else if (lead >= 0x80 || control(lead))
            escape(lead);
        else
            out += char(lead);
        ++i;
    }
    return out;
}

std::string utf16ToUtf8(const FltWChar *text, std::size_t limit) {
    std::string out;
    // The limit is tested before the unit is read, so a buffer filled to its limit needs no NUL.
    for (std::size_t i = 0; i < limit && text[i] != 0; ++i) {
        std::uint32_t code = std::uint16_t(text[i]);
        // The second half of a pair must lie within the limit too; a pair cut by it becomes
        // U+FFFD. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < limit && std::uint16_t(text[i + 1]) >= 0xDC00 &&
            std::uint16_t(text[i + 1]) < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (std::uint16_t(text[i + 1]) - 0xDC00u);
            ++i;
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out.push_back(char(code));
        } else if (code < 0x800) {
            out.push_back(char(0xC0 | (code >> 6)));
            out.push_back(char(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(char(0xE0 | (code >> 12)));
            out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(char(0x80 | (code & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (code >> 18)));
            out.push_back(char(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(char(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

// `value` is written only on success, so a caller's default survives a refused argument.
bool parseInt32(std::string_view text, std::int32_t &value) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Ten digits are enough for the int32_t range and cannot overflow the 64-bit sum. Leading
    // zeros count, so eleven digits are refused whatever their value.
    if (text.empty() || text.size() > 10)
        return false;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    // Negating in 64 bits before the range check lets -2147483648 through, though 2147483648 is
    // refused.
    if (negative)
        v = -v;
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    value = std::int32_t(v);
    return true;
}

// A sign fails the digit test here, even '+', and zero fails the lower bound. As in parseInt32(),
// `value` is left alone on failure.
bool parsePositive(std::string_view text, std::uint32_t maximum, std::uint32_t &value) {
    if (text.empty() || text.size() > 10)
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + std::uint64_t(c - '0');
    }
    if (v < 1 || v > maximum)
        return false;
    value = std::uint32_t(v);
    return true;
}

} // namespace ecwtool
