// Status texts (format/status.h): printf-style formatting, context on the way up,
// and the calling thread's last failure kept in fixed storage.
#include "format/status.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <new>
#include <stdexcept>

namespace ecw {

namespace {

std::string vformat(const char *format, va_list args) {
    char small[256];
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    if (n < 0) {
        va_end(again);
        return format;  // a bad format: the rule's words are still there
    }
    if (size_t(n) < sizeof small) {
        va_end(again);
        return std::string(small, size_t(n));
    }
    std::string out(size_t(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, again);
    va_end(again);
    out.resize(size_t(n));
    return out;
}

// Fixed storage: a thread_local std::string would need a destructor at
// thread exit, which a DLL's threads may never run.
thread_local char tlsText[kLastFailureBytes];

}  // namespace

Status exceptionStatus(const std::exception_ptr &e, const char *where) noexcept {
    Failure kind = Failure::Memory;
    bool memory = true;
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    } catch (...) {
        kind = Failure::System;
        memory = false;
    }
    try {
        return Status(kind, memory ? std::string("out of memory") : std::string("unexpected exception ") + where);
    } catch (...) {
        return Status(kind, std::string());
    }
}

Status fail(Failure f, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return Status(f, std::move(text));
}

std::string thousands(uint64_t v) {
    std::string digits = std::to_string(v), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

Status Status::within(const std::string &context) && {
    if (!ok()) text_ = context + ": " + text_;
    return std::move(*this);
}

Status Status::withinf(const char *format, ...) && {
    if (ok()) return std::move(*this);
    va_list args;
    va_start(args, format);
    std::string context = vformat(format, args);
    va_end(args);
    text_ = context + ": " + text_;
    return std::move(*this);
}

void setLastFailure(const char *text) {
    const size_t n = std::min(std::strlen(text), kLastFailureBytes - 1);
    std::memcpy(tlsText, text, n);
    tlsText[n] = '\0';
}

void setLastFailure(const Status &s) {
    if (s.ok()) return;
    setLastFailure(s.text().c_str());
}

void clearLastFailure() { tlsText[0] = '\0'; }

const char *lastFailureText() { return tlsText; }

}  // namespace ecw
