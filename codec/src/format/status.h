// The codec's internal result type: success, or a failure that says which
// rule was broken and with what values.
//
// Every internal check returns a Status instead of a bool, so the reason of a
// refusal travels up to the exported functions, which turn it into their
// plain 0 / non-zero result and keep its text for the calling thread
// (ecwCodecLastFailure in ecw_codec.h).
//
//     Status readHeader(...) {
//         if (size < kFixedHeaderSize)
//             return fail(Failure::Truncated, "header: file size %llu bytes, shorter than %u",
//                         (unsigned long long)size, kFixedHeaderSize);
//         ECW_TRY(parseFixed(...));
//         return {};
//     }
//
// A success holds no text and costs no allocation; a failure's text is
// allocated once, where it is made. Context is added on the way up with
// Status::within ("block 12 of level 3: " + the block's own reason).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#if defined(__MINGW32__)
#define ECW_PRINTF_LIKE(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__)
#define ECW_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ECW_PRINTF_LIKE(fmt, args)
#endif

namespace ecw {

// The kind of rule a failure broke. Tests assert the kind and the rule's
// words; callers of the library see only the text.
enum class Failure : uint8_t {
    None = 0,
    Argument,   // a caller's argument or client setting is out of range
    System,     // the operating system refused an open, read, write or removal
    NotEcw,     // the file does not start like one of ours (magic, version)
    Header,     // a header field breaks a rule of the format
    Truncated,  // the file is shorter than its header or index says
    Index,      // an index group breaks a rule (offsets, lengths, checksum)
    Block,      // a block's bytes fail their checksum or do not decode
    Limit,      // the request needs more working memory than the codec allows
    Memory,     // an allocation failed
    Stopped,    // the caller's read or cancel callback ended the compression
    Sequence,   // a call out of order (a line past the last, a second open)
};

class [[nodiscard]] Status {
public:
    Status() = default;  // success
    Status(Failure f, std::string text) : failure_(f), text_(std::move(text)) {}

    bool ok() const { return failure_ == Failure::None; }
    explicit operator bool() const { return ok(); }
    Failure failure() const { return failure_; }
    const std::string &text() const { return text_; }

    // Prefixes the text with "<context>: ", keeping the kind. No effect on a
    // success, so it can wrap any call: return f(x).within("level 3").
    Status within(const std::string &context) &&;
    Status withinf(const char *format, ...) && ECW_PRINTF_LIKE(2, 3);

private:
    Failure failure_ = Failure::None;
    std::string text_;
};

// A failure whose text is formatted like printf.
Status fail(Failure f, const char *format, ...) ECW_PRINTF_LIKE(2, 3);

// The one way from an exception to a Status: an allocation failure
// (std::bad_alloc, std::length_error) is Failure::Memory, "out of memory";
// any other exception is Failure::System, "unexpected exception <where>".
// Never throws: the text is dropped if even it cannot be allocated.
Status exceptionStatus(const std::exception_ptr &e, const char *where) noexcept;

// Runs `f` (returning a Status), an exception becoming exceptionStatus.
template <typename F>
Status guarded(const char *where, F &&f) noexcept {
    try {
        return f();
    } catch (...) {
        return exceptionStatus(std::current_exception(), where);
    }
}

// A count with its thousands grouped by commas ("3,065,879"), as the texts
// write sizes and offsets.
std::string thousands(uint64_t v);

// Returns from the enclosing function with the failure of `expr`, if any.
#define ECW_TRY(expr)                                      \
    do {                                                   \
        ::ecw::Status ecw_try_status_ = (expr);            \
        if (!ecw_try_status_.ok()) return ecw_try_status_; \
    } while (0)

// ---- The calling thread's last failure (kept by the exported functions) ----

// Records a failure of an exported function for ecwCodecLastFailure. The
// text is copied into fixed thread-local storage (no allocation, nothing to
// destroy at thread exit, which matters in a DLL) and cut at
// kLastFailureBytes - 1 bytes.
constexpr size_t kLastFailureBytes = 512;
void setLastFailure(const Status &s);
void setLastFailure(const char *text);
void clearLastFailure();
const char *lastFailureText();

}  // namespace ecw
