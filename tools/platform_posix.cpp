// POSIX side of platform.h: dlopen, /proc/self/exe, isatty, the file calls
// that place outputs, and signals.
#include "platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

namespace ecwtool::platform {

// Carries out the host's system services with plain POSIX calls and hands failures back as the
// text for errno or dlerror. Descriptors opened here sit in an Fd, so early returns close them,
// except in openExisting, where the returned stream takes over. An output can be placed by
// creating a unique file, filling it, then either renaming it over its target with replaceFile or
// streaming its bytes into an existing target or standard output with copyInto. Signals travel
// separately: the handler stores a number that interruption() reads when the program polls it.
const char *const kPluginFileName = "libecwfilter.so";
const char *const kCodecFileName = "libecwcodec.so";
const char kPathSeparator = '/';

// RTLD_NOW resolves the library's undefined functions during the load, so a missing one is
// reported here rather than at its first call.
void *loadLibrary(const std::string &path, std::string &error) {
    // RTLD_LOCAL: the plug-in's symbols stay its own, as with a Windows DLL.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // dlerror clears its message when read, so it is called once and the pointer kept.
        const char *reason = dlerror();
        error = reason ? reason : "cannot load";
    }
    return library;
}

void *librarySymbol(void *library, const char *name) { return dlsym(library, name); }

std::string libraryVersion(const std::string &path) {
    const std::size_t so = path.rfind(".so.");
    if (so == std::string::npos || path.find('/', so) != std::string::npos)
        return {};
    const std::string version = path.substr(so + 4);
    return version.find_first_not_of("0123456789.") == std::string::npos ? version : std::string();
}

void freeLibrary(void *library) {
    if (library)
        dlclose(library);
}

std::string programFolder() {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // whole buffer is treated as cut off and rejected.
    if (length <= 0 || std::size_t(length) >= sizeof buffer)
        return {};
    std::string path(buffer, std::size_t(length));
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool standardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

unsigned terminalColumns() {
    const char *columns = std::getenv("COLUMNS");
    if (columns && *columns) {
        char *end = nullptr;
        const unsigned long value = std::strtoul(columns, &end, 10);
        if (*end == '\0' && value > 0 && value < 100000)
            return unsigned(value);
    }
    struct winsize size;
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 0;
}

void useUtf8Names() { ::setenv("LC_ALL", "C.UTF-8", 1); }

std::vector<std::string> arguments(int argc, char **argv) {
    std::vector<std::string> result;
    for (int i = 1; i < argc; ++i)
        result.emplace_back(argv[i]);
    return result;
}

std::string codecFileName(const std::string &path) { return path; }

std::string codecNameProblem(const std::string &) { return {}; }

std::string missingFileReason(const std::string &) { return "no such file"; }

std::string codecTemporaryProblem(const std::string &) { return {}; }

void useConsoleText(std::ostream &, std::ostream &) {}

ImageServices::ImageServices() = default;
ImageServices::~ImageServices() = default;

// The null check matters: on Linux a null handle is RTLD_DEFAULT, and dlsym would then search the
// whole program instead of the plug-in.
void *dependencySymbol(void *plugin, const char *, const char *name) {
    // dlsym on a handle searches the library and then the libraries loaded
    // with it, in load order: the codec the plug-in was linked against.
    return plugin ? dlsym(plugin, name) : nullptr;
}

// ---- Files ----

namespace {

std::string reason(int code) { return std::strerror(code); }

// The folder in a form that can be opened or prefixed: "a.ecw" gives ".", "/a.ecw" gives "/",
// "/x/a.ecw" gives "/x".
std::string folderOf(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A file descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now; false (errno set) when the close reports an error.
    bool close() {
        const int fd = fd_;
        // Forgotten before the close, so the destructor cannot close the same number again, even
        // when this close reports an error.
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// write may take only part of the data: with 10 bytes left and 4 taken, the loop goes on with the
// remaining 6. A size of zero succeeds without any call to write.
bool writeAll(int fd, const std::uint8_t *data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A write that takes nothing sets no errno, so one is supplied for the caller's
            // message.
            if (put == 0)
                errno = EIO;
            return false;
        }
        data += put;
        size -= std::size_t(put);
    }
    return true;
}

} // namespace

bool fileStatus(const std::string &path, FileStatus &status, std::string &error) {
    // Reset first, so a reused status keeps nothing from an earlier call and reads as Missing if
    // the function returns early.
    status = FileStatus();
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) // nothing there, or a dangling link
            return true;
        error = reason(errno);
        return false;
    }
    if (S_ISREG(info.st_mode))
        status.kind = FileKind::Regular;
    else if (S_ISDIR(info.st_mode))
        status.kind = FileKind::Directory;
    else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        status.kind = FileKind::Device;
    else if (S_ISFIFO(info.st_mode))
        status.kind = FileKind::Fifo;
    else
        status.kind = FileKind::Other;
    status.volume = std::uint64_t(info.st_dev);
    status.index = std::uint64_t(info.st_ino);
    // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the nine permission
    // bits.
    status.mode = unsigned(info.st_mode & 07777);
    status.links = std::uint32_t(info.st_nlink);
    // The superuser may write anything; a file nobody may write by its bits
    // still counts as read-only for it.
    status.readOnly = (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(path.c_str(), W_OK) != 0;
    return true;
}

bool isSymbolicLink(const std::string &path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Follows one link per turn. If /data/a links to b/c, the next name tried is /data/b/c. The walk
// ends at the first name that is no link or cannot be examined, so a dangling link yields the name
// it points to. Forty links in a row count as a loop and fail with ELOOP.
bool resolveLinks(const std::string &path, std::string &target, std::string &error) {
    target = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat info;
        if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return true;
        // Some links, such as those under /proc, report a size of 0; PATH_MAX is the room given to
        // them.
        std::string text(std::size_t(info.st_size > 0 ? info.st_size : PATH_MAX) + 1, '\0');
        const ssize_t length = ::readlink(target.c_str(), text.data(), text.size());
        if (length < 0) {
            error = reason(errno);
            return false;
        }
        text.resize(std::size_t(length));
        target = !text.empty() && text[0] == '/' ? text : folderOf(target) + "/" + text;
    }
    error = reason(ELOOP);
    return false;
}

bool canRead(const std::string &path, std::string &error) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        error = reason(errno);
        return false;
    }
    return true;
}

bool createUniqueFile(const std::string &folder, const std::string &stem, std::string &name, unsigned &mode,
                      std::string &error) {
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", unsigned(entropy()));
        const std::string candidate = folder + "/" + stem + suffix;
        // O_EXCL makes the check and the creation one step, and refuses a symbolic link already at
        // that name. A taken name leads to another random suffix, up to 100 tries. The descriptor
        // closes on return; the caller gets only the name.
        Fd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.get() < 0) {
            if (errno == EEXIST)
                continue;
            error = reason(errno);
            return false;
        }
        struct stat info;
        if (::fstat(fd.get(), &info) != 0) {
            // The reason is taken before unlink, which may change errno.
            error = reason(errno);
            ::unlink(candidate.c_str());
            return false;
        }
        // Read back from the file because the kernel has applied the umask: 0666 under umask 022
        // gives 0644.
        mode = unsigned(info.st_mode & 07777);
        name = candidate;
        return true;
    }
    error = reason(EEXIST);
    return false;
}

bool createPrivateFolder(std::string &name, std::string &error, const std::string &stem) {
    std::string pattern = temporaryFolder() + "/" + stem + "XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        error = reason(errno);
        return false;
    }
    name = pattern;
    return true;
}

void removeFile(const std::string &path) { ::unlink(path.c_str()); }

void removeFolder(const std::string &path) { ::rmdir(path.c_str()); }

bool setMode(const std::string &path, unsigned mode, std::string &error) {
    if (::chmod(path.c_str(), mode_t(mode)) == 0)
        return true;
    error = reason(errno);
    return false;
}

// chown can clear the set-user-ID and set-group-ID bits of an executable, so a mode containing
// them has to be set after this call. Nothing is changed when owner and group already match.
void copyOwner(const std::string &from, const std::string &like) {
    struct stat was, now;
    if (::stat(like.c_str(), &was) == 0 && ::stat(from.c_str(), &now) == 0 &&
        (was.st_uid != now.st_uid || was.st_gid != now.st_gid))
        (void)!::chown(from.c_str(), was.st_uid, was.st_gid);
}

// The flag for an existing target is not needed here, since rename covers both cases. Both names
// must be on one file system, or rename fails.
bool replaceFile(const std::string &from, const std::string &to, bool, std::string &error) {
    // The file's data first, so that the rename never exposes a file whose
    // blocks are not yet on disk; then the folder, so the rename stays.
    {
        Fd fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
            error = reason(errno);
            return false;
        }
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        error = reason(errno);
        return false;
    }
    // By now the new file is in place, so a failure to open or sync the folder does not turn the
    // result into an error.
    Fd folder(::open(folderOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0)
        (void)::fsync(folder.get());
    return true;
}

bool copyInto(const std::string &from, const std::string &to, bool truncate, std::string &error) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        error = reason(errno);
        return false;
    }
    if (to.empty())
        std::fflush(stdout); // what the stream holds goes first
    // Standard output is never put into an Fd: opened holds -1 in that case, and its destructor
    // leaves descriptor 1 open.
    Fd opened(to.empty() ? -1 : ::open(to.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0)));
    if (!to.empty() && opened.get() < 0) {
        error = reason(errno);
        return false;
    }
    const int out = to.empty() ? STDOUT_FILENO : opened.get();
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        // On a read error the test stops before writeAll, so errno is still the read's. At end of
        // file writeAll gets 0 bytes and succeeds, and the loop ends below.
        if (got < 0 || !writeAll(out, buffer.data(), std::size_t(got > 0 ? got : 0))) {
            error = reason(errno);
            return false;
        }
        if (got == 0)
            break;
    }
    // Closed explicitly because some file systems report a failed write only at close, which the
    // destructor would ignore.
    if (!to.empty() && !opened.close()) {
        error = reason(errno);
        return false;
    }
    return true;
}

bool rewriteInPlace(const std::string &from, const std::string &to, std::string &error) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat source, target;
    if (in.get() < 0 || ::fstat(in.get(), &source) != 0) {
        error = reason(errno);
        return false;
    }
    Fd out(::open(to.c_str(), O_WRONLY | O_CLOEXEC));
    if (out.get() < 0 || ::fstat(out.get(), &target) != 0) {
        error = reason(errno);
        return false;
    }
    // The room first: posix_fallocate allocates what the file lacks (holes
    // and the part past its end) and keeps every byte it has; a full disk
    // fails here, before any old byte is overwritten. Where it had to grow
    // the file and then failed, the old length is put back.
    if (source.st_size > 0) {
        const int code = ::posix_fallocate(out.get(), 0, source.st_size);
        if (code != 0) {
            // Should this fail too, the old bytes are all there, only
            // followed by zeros.
            (void)!::ftruncate(out.get(), target.st_size);
            error = reason(code);
            return false;
        }
    }
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || !writeAll(out.get(), buffer.data(), std::size_t(got > 0 ? got : 0))) {
            error = reason(errno);
            return false;
        }
        if (got == 0)
            break;
    }
    if ((source.st_size < target.st_size && ::ftruncate(out.get(), source.st_size) != 0) || ::fsync(out.get()) != 0 ||
        !out.close()) {
        error = reason(errno);
        return false;
    }
    return true;
}

bool isNullDevice(const std::string &path) { return path == "/dev/null"; }

bool isStandardOutput(const std::string &path) {
    struct stat named, output;
    if (::stat(path.c_str(), &named) != 0 || ::fstat(STDOUT_FILENO, &output) != 0 || S_ISCHR(named.st_mode))
        return false;
    return named.st_dev == output.st_dev && named.st_ino == output.st_ino;
}

bool standardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool standardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

bool isTerminal(const std::string &path) {
    // Opened without becoming the controlling terminal and without waiting
    // for a modem line; a device that cannot be opened is no terminal of ours.
    Fd fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    return fd.get() >= 0 && isatty(fd.get()) == 1;
}

std::string lastFileFailure() {
    const int code = errno;
    switch (code) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EACCES:
    case EPERM:
    case EROFS:
    case EIO:
        return reason(code);
    default:
        return {};
    }
}

std::FILE *openExisting(const std::string &path, bool update, std::string &error) {
    const int fd = ::open(path.c_str(), (update ? O_RDWR : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) {
        error = reason(errno);
        return nullptr;
    }
    // The "wb" mode does not truncate here: fdopen works on a descriptor that is already open, and
    // O_TRUNC was not given. On success the stream owns the descriptor.
    std::FILE *stream = ::fdopen(fd, update ? "r+b" : "wb");
    if (!stream) {
        error = reason(errno);
        ::close(fd);
    }
    return stream;
}

std::FILE *standardOutput() { return stdout; }

std::FILE *standardInput() { return stdin; }

// ---- Processes and the temporary folder ----

unsigned long processId() { return static_cast<unsigned long>(::getpid()); }

bool processExists(unsigned long id) {
    return id != 0 && pid_t(id) > 0 && (::kill(pid_t(id), 0) == 0 || errno != ESRCH);
}

std::string temporaryFolder() {
    const char *base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

std::string temporaryFolderSetting() {
    const char *value = std::getenv("TMPDIR");
    return value ? value : "";
}

bool setTemporaryFolder(const std::string &setting) {
    return setting.empty() ? ::unsetenv("TMPDIR") == 0 : ::setenv("TMPDIR", setting.c_str(), 1) == 0;
}

// ---- Interruption ----

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};

volatile sig_atomic_t recordedSignal = 0;
std::atomic<void (*)(std::uint8_t)> stopHook{nullptr};
static_assert(std::atomic<void (*)(std::uint8_t)>::is_always_lock_free, "read in a signal handler");

// The stop signals are blocked while it runs (sa_mask), so the test and the
// store cannot be torn by another of them.
extern "C" void recordSignal(int signal) {
    if (recordedSignal == 0)
        recordedSignal = signal;
    if (const auto hook = stopHook.load())
        hook(1);
}

} // namespace

void watchInterruptions() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = recordSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : kStopSignals)
        sigaddset(&action.sa_mask, signal);
    // No SA_RESETHAND: a second signal is recorded too, and the cleanup the
    // first one started goes on. No SA_RESTART: a read that waits on a pipe
    // returns, so the interruption is seen at once.
    action.sa_flags = 0;
    for (const int signal : kStopSignals)
        sigaction(signal, &action, nullptr);
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int signal : kIgnoredSignals)
        sigaction(signal, &ignore, nullptr);
    // A mask inherited from the parent would hold the signals back for good.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : kStopSignals)
        sigaddset(&signals, signal);
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
}

void setStopHook(void (*hook)(std::uint8_t)) {
    stopHook.store(hook);
    if (hook && recordedSignal != 0)
        hook(1); // a signal that came before the hook was set
}

int interruption() { return int(recordedSignal); }

void sleepFor(unsigned milliseconds) { ::usleep(useconds_t(milliseconds) * 1000); }

// Returns a copy, because a later setenv may invalidate the pointer getenv gives. Unset and empty
// variables look the same to the caller.
std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// The final 1 replaces an existing value. setenv is not guarded against other threads reading the
// environment at the same time.
bool setEnvironment(const char *name, const std::string &value) { return ::setenv(name, value.c_str(), 1) == 0; }

} // namespace ecwtool::platform
