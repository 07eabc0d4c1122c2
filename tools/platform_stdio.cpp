// The platform services that C's streams give alike on every system: closing
// and flushing a stream with the system's reason for a failure (platform.h).
#include "platform.h"

#include <cerrno>
#include <cstring>

namespace ecwtool::platform {

namespace {

std::string reason(int code) { return std::strerror(code); }

} // namespace

bool closeStream(std::FILE *stream, std::string &error) {
    errno = 0;
    const bool flushed = std::fflush(stream) == 0 && !std::ferror(stream);
    const int flushError = errno;
    const bool closed = std::fclose(stream) == 0;
    if (flushed && closed)
        return true;
    error = reason(!flushed && flushError ? flushError : errno ? errno : EIO);
    return false;
}

bool flushStream(std::FILE *stream, std::string &error) {
    errno = 0;
    if (std::fflush(stream) == 0 && !std::ferror(stream))
        return true;
    error = reason(errno ? errno : EIO);
    return false;
}

std::string lastError() { return reason(errno ? errno : EIO); }

} // namespace ecwtool::platform
