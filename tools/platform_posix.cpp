// POSIX side of platform.h: dlopen, /proc/self/exe, isatty.
#include "platform.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace ecwtool::platform {

const char *const kPluginFileName = "libecwfilter.so";
const char *const kCodecFileName = "libecwcodec.so";
const char kPathSeparator = '/';

void *loadLibrary(const std::string &path, std::string &error) {
    // RTLD_LOCAL: the plug-in's symbols stay its own, as with a Windows DLL.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *reason = dlerror();
        error = reason ? reason : "cannot load";
    }
    return library;
}

void *librarySymbol(void *library, const char *name) { return dlsym(library, name); }

void freeLibrary(void *library) {
    if (library)
        dlclose(library);
}

std::string programFolder() {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || std::size_t(length) >= sizeof buffer)
        return {};
    std::string path(buffer, std::size_t(length));
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool standardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::vector<std::string> arguments(int argc, char **argv) {
    std::vector<std::string> result;
    for (int i = 1; i < argc; ++i)
        result.emplace_back(argv[i]);
    return result;
}

std::string codecFileName(const std::string &path) { return path; }

} // namespace ecwtool::platform
