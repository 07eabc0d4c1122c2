// The few operating-system services the command-line host needs, so that the
// rest of it is plain C++: loading the plug-in library, the program's own
// folder, whether standard error is a terminal, the command line, the 8-bit
// file names the codec takes, the file operations that place an output
// safely, standard input and output as byte streams, and interruption by
// the user. platform_posix.cpp and platform_win32.cpp implement it; nothing
// else in tools/ includes a system header.
//
// File names are UTF-8. Functions that can fail return false with the
// system's reason in `error` ("Permission denied", "No space left on
// device"), without the file's name: the caller adds it.
#ifndef ECW_TOOLS_PLATFORM_H
#define ECW_TOOLS_PLATFORM_H

#include <cstdint>
#include <cstdio>
#include <ostream>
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

// The version a shared library's file carries: on POSIX systems the numbers
// after ".so." in its name (libecwfilter.so.0.2.0), on Windows its version
// resource's file version (0.2.0); empty when it has none.
std::string libraryVersion(const std::string &path);

// Address of an exported function, or null.
void *librarySymbol(void *library, const char *name);

void freeLibrary(void *library);

// The folder holding the running program (UTF-8, no trailing separator), or
// an empty string when the system cannot tell.
std::string programFolder();

// The separator between folder and file names.
extern const char kPathSeparator;

bool standardErrorIsTerminal();

// The width of the terminal standard error is on, in columns: the COLUMNS
// variable when it holds a whole number, else what the terminal says; 0 when
// neither tells.
unsigned terminalColumns();

// One rule for file names in this process, whatever the locale says: on
// POSIX systems names are UTF-8 bytes, for ecw and for the plug-in (whose
// default code page follows the locale variables, so LC_ALL is set to
// C.UTF-8 for the process; ecw's own messages are not localised). Nothing on
// Windows, where names are UTF-16. Called once, first thing in main.
void useUtf8Names();

// The command line's arguments after the program name, as UTF-8.
std::vector<std::string> arguments(int argc, char **argv);

// The 8-bit name by which the codec opens a file given by its UTF-8 name: the
// name itself on POSIX systems; on Windows the system code page's exact form
// (no character replaced), else the file's short name when it has one in that
// code page, else empty: the plug-in opens such a file by no name.
std::string codecFileName(const std::string &path);

// Why the plug-in cannot open the existing file `path` by an 8-bit name, or
// empty when it can (always on POSIX systems).
std::string codecNameProblem(const std::string &path);

// Why the plug-in's codec cannot make its temporary file for a save to
// `destination`, or empty when it can (always on POSIX systems). On Windows
// the codec names that file in 8 bits: in the temporary folder, or failing
// that in the destination's folder, by an exact or a short name (the
// plug-in's rule); when neither folder has one, the message names both.
std::string codecTemporaryProblem(const std::string &destination);

// Why `path`, which does not exist, is missing: "no such file", or on
// Windows the drive or folder that is not there.
std::string missingFileReason(const std::string &path);

// Address of an exported function of a library the plug-in at `plugin` (a
// handle from loadLibrary) already uses: its own symbols and those of the
// libraries it was loaded with on POSIX systems, the already loaded DLL named
// `dependency` on Windows. Loads nothing; null when there is no such function.
void *dependencySymbol(void *plugin, const char *dependency, const char *name);

// ---- Files ----

enum class FileKind { Missing, Regular, Directory, Device, Fifo, Other };

struct FileStatus {
    FileKind kind = FileKind::Missing;
    // Identity: equal for two names of one file (symbolic and hard links).
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    // Nobody may write it by its permission bits (POSIX) or it carries the
    // read-only attribute (Windows), or this process may not open it for
    // writing.
    bool readOnly = false;
    // Permission bits (POSIX; 0 on Windows).
    unsigned mode = 0;
    // Names the file has (hard links).
    std::uint32_t links = 0;
};

// What `path` names, following symbolic links. Missing (and true) when
// nothing exists there, a dangling link included; false only when the system
// cannot tell (for example a folder on the way may not be searched).
bool fileStatus(const std::string &path, FileStatus &status, std::string &error);

// True when `path` is a symbolic link (not followed).
bool isSymbolicLink(const std::string &path);

// The name a chain of symbolic links at `path` ends at, relative links taken
// from the folder of the link; `path` itself when it is no link.
bool resolveLinks(const std::string &path, std::string &target, std::string &error);

// Opens `path` for reading and closes it again: whether this process may
// read it.
bool canRead(const std::string &path, std::string &error);

// Creates a new, empty file exclusively in `folder` under a name that starts
// with `stem` and does not exist yet; its permissions are the ones a newly
// created file gets (0666 less the umask on POSIX) and are reported in `mode`.
bool createUniqueFile(const std::string &folder, const std::string &stem, std::string &name, unsigned &mode,
                      std::string &error);

// Creates a folder only this user may enter, in the temporary folder
// (TMPDIR on POSIX, the user's temporary folder on Windows), named `stem`
// and a few random characters.
bool createPrivateFolder(std::string &name, std::string &error, const std::string &stem = "ecw-");

// Removes a file; a folder, when it is empty. Missing is not a failure.
void removeFile(const std::string &path);
void removeFolder(const std::string &path);

// Sets the permission bits of a file (POSIX; nothing on Windows, where a
// replaced file keeps its attributes through replaceFile).
bool setMode(const std::string &path, unsigned mode, std::string &error);

// Gives `from` the owner of `like` when it can (only the superuser can on
// POSIX; nothing on Windows). Failure is not reported: ownership is kept
// where the system allows it.
void copyOwner(const std::string &from, const std::string &like);

// Moves the regular file `from` over `to` in one step (same folder): `to` is
// then the new file, or what it was before. An existing `to` keeps its
// attributes on Windows.
bool replaceFile(const std::string &from, const std::string &to, bool exists, std::string &error);

// Writes the bytes of the regular file `from` into the existing `to` (a
// device, a named pipe, or a regular file when `truncate`, which it then
// truncates first) without creating it, or to standard output when `to` is
// empty; every write and the close are checked.
bool copyInto(const std::string &from, const std::string &to, bool truncate, std::string &error);

// Puts the contents of the regular file `from` into the existing regular
// file `to` in place, so that every name of `to` (hard links) sees them: the
// room for them is secured first, and while that fails `to` is as it was.
// Only a failure of the disk itself once the room is there can leave `to`
// partly rewritten.
bool rewriteInPlace(const std::string &from, const std::string &to, std::string &error);

// True when `path` is the system's null device (/dev/null; NUL, NUL: or
// \\.\NUL on Windows), which takes any format.
bool isNullDevice(const std::string &path);

// True when `path` names the file standard output is open on (a pipe, a
// socket or a regular file; /dev/stdout, /proc/self/fd/1 or the file's own
// name). Character devices are left out: a device is written in place.
bool isStandardOutput(const std::string &path);

// Whether standard output, standard input, or the device at `path`, is a
// terminal.
bool standardOutputIsTerminal();
bool standardInputIsTerminal();
bool isTerminal(const std::string &path);

// The system's reason for the last failed file call on this thread when it
// is one a user can act on (a full disk, a quota, a file too large, no
// permission, a read-only or failing disk), else empty. Read right after a
// plug-in call that failed without saying why.
std::string lastFileFailure();

// Opens an existing file (a temporary file, a device, a named pipe) for
// writing as a binary stream, without creating or truncating it; with
// `update`, for reading too (a temporary file a format reads back).
std::FILE *openExisting(const std::string &path, bool update, std::string &error);

// Standard output as a binary stream (flushed and checked by its user).
std::FILE *standardOutput();

// Closes a stream opened by openExisting, checking the flush and the close.
bool closeStream(std::FILE *stream, std::string &error);

// Flushes a stream and checks it for a write error (standard output).
bool flushStream(std::FILE *stream, std::string &error);

// The system's reason for the last failed standard C call (errno).
std::string lastError();

// Standard input as a binary stream.
std::FILE *standardInput();

// ---- Processes and the temporary folder ----

// This process's id, and whether a process with the given id exists (one
// that cannot be asked about counts as existing).
unsigned long processId();
bool processExists(unsigned long id);

// The folder temporary files go to (TMPDIR on POSIX, else /tmp; the user's
// temporary folder on Windows), and the setting that chooses it: the
// variable's value, empty when it is not set. setTemporaryFolder points it
// (for this process and the plug-in in it) at a folder, or back to the
// setting given (empty: unset).
std::string temporaryFolder();
std::string temporaryFolderSetting();
bool setTemporaryFolder(const std::string &setting);

// ---- Interruption ----

// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT (Ctrl-C, Ctrl-Break or
// closing the console on Windows) are only recorded, the first one kept, so
// that the command stops at its next check and cleans up; one that comes
// while it cleans up waits for it too. SIGPIPE and SIGXFSZ are ignored: a
// closed pipe or a file too large is a write error with its reason.
void watchInterruptions();

// A function the recording of an interruption also calls, with 1, from the
// signal handler (the console event's thread on Windows): it must be safe
// there. Null for none.
void setStopHook(void (*hook)(std::uint8_t));

// The signal recorded (2 for SIGINT or Ctrl-C, 15 for SIGTERM or
// Ctrl-Break, 1 for SIGHUP, 3 for SIGQUIT), 0 while none came.
int interruption();

// Waits about `milliseconds`.
void sleepFor(unsigned milliseconds);

// The value of an environment variable, empty when it is not set.
std::string environment(const char *name);

// Sets an environment variable of this process (the codec reads ECW_THREADS
// at each load or save). False when the system refuses.
bool setEnvironment(const char *name, const std::string &value);

// ---- Console ----

// On Windows, each of `out` and `err` whose handle is a console gets its
// text (UTF-8) through WriteConsoleW as UTF-16, which shows every character
// whatever the console's code page; redirected to a file or a pipe, and on
// other systems, the streams stay as they are (UTF-8). Once, in main, before
// anything is written.
void useConsoleText(std::ostream &out, std::ostream &err);

// ---- Image codecs ----

// Keeps the system services the image files need ready for the program's
// life: on Windows COM, which the system's image codecs run on, in the
// multithreaded apartment (CoInitializeEx, balanced by CoUninitialize when
// it succeeded); nothing elsewhere. One, in main, before any image is opened.
class ImageServices {
public:
    ImageServices();
    ~ImageServices();
    ImageServices(const ImageServices &) = delete;
    ImageServices &operator=(const ImageServices &) = delete;

private:
    bool initialised_ = false;
};

} // namespace ecwtool::platform

#endif
