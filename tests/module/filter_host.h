// What the module's tests share: the filter loaded the way a host loads it
// (by path at run time, entry points looked up by name), a fresh temporary
// folder per test that TMPDIR points at, files in the stand-in codec's
// format, and the checks every test ends with.
#ifndef FILTER_HOST_H
#define FILTER_HOST_H

#include "flt_host.h"
#include "host_kernel.h"
#include "scoped_env_posix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace filter_test {

namespace fs = std::filesystem;

struct Filter {
    void *handle = nullptr;
    FltInfoFn info = nullptr;
    FltLoadFn load = nullptr;
    FltSaveFn save = nullptr;
    FltGetDimensionFn getDimension = nullptr;
    FltEnumDimensionsFn enumDimensions = nullptr;

    explicit Filter(const char *path) {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        info = reinterpret_cast<FltInfoFn>(dlsym(handle, "fltInfo"));
        load = reinterpret_cast<FltLoadFn>(dlsym(handle, "fltLoad"));
        save = reinterpret_cast<FltSaveFn>(dlsym(handle, "fltSave"));
        getDimension = reinterpret_cast<FltGetDimensionFn>(dlsym(handle, "fltGetDimension"));
        enumDimensions = reinterpret_cast<FltEnumDimensionsFn>(dlsym(handle, "fltEnumDimensions"));
    }
    ~Filter() {
        if (handle != nullptr) dlclose(handle);
    }
    Filter(const Filter &) = delete;
    Filter &operator=(const Filter &) = delete;
    bool complete() const { return info && load && save && getDimension && enumDimensions; }
};

// UTF-8 to the host's UTF-16 (test names are valid UTF-8).
inline std::u16string wide(const std::string &utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        char32_t c;
        int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        c = extra == 0 ? b : extra == 1 ? (b & 0x1Fu) : extra == 2 ? (b & 0x0Fu) : (b & 0x07u);
        for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        i += static_cast<std::size_t>(extra) + 1;
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void writeFile(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary) << data;
}

// A file in the stand-in codec's format; pixel(x, y, band) gives each byte.
template <typename Pixel>
std::string fakeImage(uint32_t width, uint32_t height, uint16_t bands, Pixel pixel) {
    std::string data = "FAKE";
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>(v >> (8 * i)));
    };
    put32(width);
    put32(height);
    data.push_back(static_cast<char>(bands));
    data.push_back(static_cast<char>(bands >> 8));
    data.append(2, '\0');
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint16_t b = 0; b < bands; ++b) data.push_back(static_cast<char>(pixel(x, y, b)));
    return data;
}

inline uint8_t patternByte(uint32_t x, uint32_t y, uint32_t band) {
    return static_cast<uint8_t>(x * 5 + y * 11 + band * 70 + 1);
}

inline std::string fakeImage(uint32_t width, uint32_t height, uint16_t bands = 3) {
    return fakeImage(width, height, bands, patternByte);
}

using testsupport::ScopedEnv;

// Loads the filter at `path`, gives each test its own folder for files and
// its own temporary folder (TMPDIR), a UTF-8 default code page, and checks
// at the end that the kernel holds no live block, nothing was released
// twice, and the temporary folder is empty.
class FilterTest : public testing::Test {
protected:
    explicit FilterTest(const char *path) : filter_(path) {}

    void SetUp() override {
        ASSERT_TRUE(filter_.complete()) << dlerror();
        char pattern[] = "/tmp/filter_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        dir_ = root_ + "/files";
        tmp_ = root_ + "/tmp";
        fs::create_directory(dir_);
        fs::create_directory(tmp_);
        tmpEnv_ = std::make_unique<ScopedEnv>("TMPDIR", tmp_.c_str());
        localeEnv_ = std::make_unique<ScopedEnv>("LC_ALL", "C.UTF-8");
        badFrees_ = HostBadFrees();
    }

    void TearDown() override {
        expectClean();
        localeEnv_.reset();
        tmpEnv_.reset();
        if (!root_.empty()) fs::remove_all(root_);
    }

    // No live block in the kernel, no bad release, no temporary file.
    void expectClean() {
        EXPECT_EQ(HostLiveBlocks(), 0u) << liveReport();
        EXPECT_EQ(HostBadFrees(), badFrees_);
        std::vector<std::string> left;
        if (!tmp_.empty())
            for (const auto &e : fs::directory_iterator(tmp_)) left.push_back(e.path().filename().string());
        EXPECT_TRUE(left.empty()) << "left in the temporary folder: " << (left.empty() ? "" : left[0]);
    }

    static std::string liveReport() {
        char text[2048];
        HostLiveReport(text, sizeof text);
        return text;
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    Filter filter_;
    std::string root_, dir_, tmp_;
    std::unique_ptr<ScopedEnv> tmpEnv_, localeEnv_;
    uint32_t badFrees_ = 0;
};

// Runs `work(process, thread)`, which returns its number of failures, in
// `threads` threads in each of `processes` processes: process 0 is this one,
// the others are forked and must end with no failure and no live block in
// the kernel. Call it under ASSERT_NO_FATAL_FAILURE.
inline void runInThreadsAndProcesses(int processes, int threads, const std::function<int(int, int)> &work) {
    auto run = [&](int process) {
        std::vector<std::thread> running;
        std::vector<int> failures(static_cast<std::size_t>(threads), 0);
        for (int t = 0; t < threads; ++t)
            running.emplace_back([&, t] { failures[static_cast<std::size_t>(t)] = work(process, t); });
        int total = 0;
        for (int t = 0; t < threads; ++t) {
            running[static_cast<std::size_t>(t)].join();
            total += failures[static_cast<std::size_t>(t)];
        }
        return total;
    };
    std::vector<pid_t> children;
    for (int p = 1; p < processes; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(run(p) == 0 && HostLiveBlocks() == 0 ? 0 : 1);
        children.push_back(pid);
    }
    EXPECT_EQ(run(0), 0);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

} // namespace filter_test

#endif
