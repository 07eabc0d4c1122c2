// HostCopyFile: an atomic copy. The data goes to a new file beside the
// destination, is flushed to disk and then renamed over the destination, so
// the destination is either the complete copy or what it was before.
#include "kernel_internal.h"

#include "ecw_platform.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes of the destination's name kept in the name of the file being
// written, so that the extra suffix never makes that name too long.
constexpr std::size_t kMaxBaseInTemp = 200;
// Attempts at a free name for the file being written.
constexpr int kTempTries = 100;
constexpr std::size_t kChunk = 1 << 16;

std::atomic<unsigned> tempCounter{0};

bool toUtf8(const FltWChar *wide, std::string &out) {
    if (wide == nullptr) return false;
    const auto *w = reinterpret_cast<const WCHAR *>(wide);
    int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return false; // empty name
    out.assign(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, -1, out.data(), size, nullptr,
                            nullptr) != size)
        return false;
    out.pop_back();
    return true;
}

bool writeAll(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool closeChecked() {
        int fd = fd_;
        fd_ = -1;
        return close(fd) == 0;
    }

private:
    int fd_;
};

// Copies everything from `in` to `out`; with `fault`, stops after half of the
// data and fails.
bool copyData(int in, int out, off_t size, bool fault) {
    std::string buffer(kChunk, '\0');
    off_t done = 0;
    const off_t stopAt = fault ? size / 2 : -1;
    for (;;) {
        std::size_t want = kChunk;
        if (fault && stopAt - done < static_cast<off_t>(want)) want = static_cast<std::size_t>(stopAt - done);
        if (fault && want == 0) return false;
        ssize_t n = read(in, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return !fault;
        if (!writeAll(out, buffer.data(), static_cast<std::size_t>(n))) return false;
        done += n;
    }
}

} // namespace

extern "C" HOST_SERVICE int32_t FLT_API HostCopyFile(const FltWChar *source,
                                                    const FltWChar *destination, int32_t flags) {
    const bool fault = hostkernel::takeCopyFault();
    std::string from, to;
    if (flags != 0 || !toUtf8(source, from) || !toUtf8(destination, to)) return 0;

    Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (in.get() < 0 || fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;

    const std::size_t slash = to.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : to.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? to : to.substr(slash + 1);
    if (base.empty()) return 0;
    const std::string prefix = (slash == std::string::npos ? std::string() : dir) + "." +
                               base.substr(0, kMaxBaseInTemp) + ".~" +
                               std::to_string(getpid()) + "-";
    std::string temp;
    int fd = -1;
    for (int i = 0; i < kTempTries && fd < 0; ++i) {
        temp = prefix + std::to_string(tempCounter.fetch_add(1));
        // 0666 less the umask, as any new file the user makes.
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return 0;
    }
    if (fd < 0) return 0;
    Fd out(fd);
    const bool written = copyData(in.get(), out.get(), info.st_size, fault) && fsync(out.get()) == 0;
    if (!out.closeChecked() || !written || rename(temp.c_str(), to.c_str()) != 0) {
        unlink(temp.c_str());
        return 0;
    }
    // Make the rename itself durable; the copy is complete either way.
    Fd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) (void)fsync(folder.get());
    return 1;
}
