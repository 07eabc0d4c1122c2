// The few operating-system services the command-line host needs, so that the
// rest of it is plain C++: loading the plug-in library, the program's own
// folder, whether standard error is a terminal, the command line and the
// 8-bit file names the codec takes. platform_posix.cpp and
// platform_win32.cpp implement it; nothing else in tools/ includes a system
// header.
#ifndef ECW_TOOLS_PLATFORM_H
#define ECW_TOOLS_PLATFORM_H

#include <string>
#include <vector>

namespace ecwtool::platform {

// File name of the plug-in library as the build makes it.
extern const char *const kPluginFileName;

// File name of the codec library, beside the plug-in.
extern const char *const kCodecFileName;

// Loads a shared library by its UTF-8 path. Returns an opaque handle, or null
// with the system's reason in `error`.
void *loadLibrary(const std::string &path, std::string &error);

// Address of an exported function, or null.
void *librarySymbol(void *library, const char *name);

void freeLibrary(void *library);

// The folder holding the running program (UTF-8, no trailing separator), or
// an empty string when the system cannot tell.
std::string programFolder();

// The separator between folder and file names.
extern const char kPathSeparator;

bool standardErrorIsTerminal();

// The command line's arguments after the program name, as UTF-8.
std::vector<std::string> arguments(int argc, char **argv);

// The 8-bit name by which the codec opens a file given by its UTF-8 name: the
// name itself on POSIX systems, the system code page's form on Windows.
std::string codecFileName(const std::string &path);

} // namespace ecwtool::platform

#endif
