// The encoder's file operations (enc_io.h): each call clears the system's
// last error, makes the call, and on failure turns the error into a Status
// naming the file, the operation and the reason.
#include "enc_io.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ecw {

namespace {

// Forgets the last system error, so that a failure the system did not
// report (a short read at the end of a file) is not given an old reason.
void clearSystemError() {
#ifdef _WIN32
    SetLastError(0);
#else
    errno = 0;
#endif
}

// The system's reason for the failure just seen.
std::string systemReason() {
#ifdef _WIN32
    const unsigned long e = GetLastError();
    if (e == 0) return "no system error (the file ended early)";
    char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) --n;
    if (n == 0) return "system error " + std::to_string(e);
    return std::string(text, n) + " (system error " + std::to_string(e) + ")";
#else
    const int e = errno;
    if (e == 0) return "no system error (the file ended early)";
    return std::strerror(e);
#endif
}

Status systemFailure(const char *role, const std::string &name, const std::string &operation) {
    const std::string reason = systemReason();
    return fail(Failure::System, "%s '%s': %s%s%s", role, name.c_str(), operation.c_str(),
                operation.empty() ? "" : ": ", reason.c_str());
}

std::string sizeAt(const char *op, size_t size, uint64_t offset) {
    return std::string(op) + " of " + std::to_string(size) + " bytes at " + std::to_string(offset);
}

}  // namespace

Status createExclusive(File &f, const char *role, const std::string &name) {
    clearSystemError();
    if (f.createExclusive(name)) return {};
    return systemFailure(role, name, "");
}

Status writeAt(File &f, const void *data, size_t size, uint64_t offset, const char *role,
               const std::string &name) {
    clearSystemError();
    if (f.writeAt(data, size, offset)) return {};
    return systemFailure(role, name, sizeAt("write", size, offset));
}

Status readAt(const File &f, void *data, size_t size, uint64_t offset, const char *role,
              const std::string &name) {
    clearSystemError();
    if (f.readAt(data, size, offset)) return {};
    return systemFailure(role, name, sizeAt("read", size, offset));
}

Status flush(FileWriter &w, const char *role, const std::string &name) {
    clearSystemError();
    if (w.flush()) return {};
    return systemFailure(role, name, "write");
}

Status write(FileWriter &w, const void *data, size_t size, const char *role, const std::string &name) {
    clearSystemError();
    if (w.write(data, size)) return {};
    return systemFailure(role, name, "write");
}

Status close(File &f, const char *role, const std::string &name) {
    clearSystemError();
    if (f.close()) return {};
    return systemFailure(role, name, "close");
}

}  // namespace ecw
