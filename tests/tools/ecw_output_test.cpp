// Where `ecw encode` and `ecw decode` put their output, as a user sees it:
// every kind of output (new, replaced, read-only, symbolic and hard links,
// the input under another name, devices, a named pipe, --no-clobber), what a
// failure leaves, standard input and output, and interruption by SIGINT and
// SIGTERM. In-process through ecwtool::run where the process's own standard
// streams are not involved; the ecw program as a child process otherwise.
#include "cli.h"
#include "imageio.h"

#include "scoped_env_posix.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string readAll(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path &file, const std::string &bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// The names in a folder.
std::set<std::string> listing(const fs::path &folder) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

imageio::Image picture(std::uint32_t width, std::uint32_t height) {
    imageio::Image image;
    image.width = width;
    image.height = height;
    image.channels = 3;
    image.pixels.resize(std::size_t(width) * height * 3);
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = std::uint8_t(128 + 90 * std::sin(double(i % (width * 3)) * 0.02 + double(i / (width * 3)) * 0.05));
    return image;
}

// Each test in a folder of its own, with its own temporary folder (TMPDIR,
// where the plug-in keeps its temporary files) that must end up empty.
class EcwOutput : public ::testing::Test {
public: // the case tables' set-up and checks use the folder
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("ecw_output_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                "_" + std::to_string(std::random_device()()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "tmp");
        tmpdir_ = std::make_unique<testsupport::ScopedEnv>("TMPDIR", (dir_ / "tmp").c_str());
        std::string error;
        ASSERT_TRUE(imageio::writeImage(path("in.ppm"), picture(160, 140), error)) << error;
        ASSERT_EQ(run({"encode", path("in.ppm"), path("in.ecw"), "--lossless"}).status, 0);
        umask_ = ::umask(022);
        ::umask(umask_);
    }
    void TearDown() override {
        tmpdir_.reset();
        fs::remove_all(dir_);
    }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    Outcome run(std::vector<std::string> args) {
        args.push_back("--plugin");
        args.push_back(ECW_TEST_PLUGIN);
        std::ostringstream out, err;
        const int status = ecwtool::run(args, out, err, false);
        return {status, out.str(), err.str()};
    }
    bool temporaryFolderEmpty() const { return fs::is_empty(dir_ / "tmp"); }

    fs::path dir_;
    std::unique_ptr<testsupport::ScopedEnv> tmpdir_;
    mode_t umask_ = 022;
    std::string input_; // the input of the command under test
};

struct FileState {
    bool exists = false;
    bool link = false;
    mode_t type = 0;
    mode_t mode = 0;
    nlink_t links = 0;
};

FileState stateOf(const std::string &name) {
    FileState state;
    struct stat info;
    state.link = ::lstat(name.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    if (::stat(name.c_str(), &info) == 0) {
        state.exists = true;
        state.type = info.st_mode & S_IFMT;
        state.mode = info.st_mode & 07777;
        state.links = info.st_nlink;
    }
    return state;
}

// The same table for both commands: what stands at the output's name before
// the run, the outcome, and what must hold afterwards. `fresh` is what the
// command writes to a new file, `old` the bytes the output held before.
TEST_F(EcwOutput, EveryKindOfOutput) {
    const std::string old = "old contents\n";
    struct Case {
        const char *what;
        std::function<void(EcwOutput &)> setUp;
        const char *output;                // the name given to ecw
        int status;
        const char *message;               // part of standard error ("" for none)
        // After the run, given the bytes a new file gets.
        std::function<void(EcwOutput &, const std::string &fresh)> check;
    };
    const Case cases[] = {
        {"new file", [](EcwOutput &) {}, "out", 0, "",
         [&](EcwOutput &t, const std::string &fresh) {
             EXPECT_EQ(readAll(t.path("out")), fresh);
             EXPECT_EQ(stateOf(t.path("out")).mode, 0666 & ~t.umask_);
         }},
        {"regular file replaced, its mode kept",
         [&](EcwOutput &t) {
             writeAll(t.path("out"), old);
             ::chmod(t.path("out").c_str(), 0640);
         },
         "out", 0, "",
         [&](EcwOutput &t, const std::string &fresh) {
             EXPECT_EQ(readAll(t.path("out")), fresh);
             EXPECT_EQ(stateOf(t.path("out")).mode, 0640u);
         }},
        {"read-only file refused",
         [&](EcwOutput &t) {
             writeAll(t.path("out"), old);
             ::chmod(t.path("out").c_str(), 0444);
         },
         "out", 1, "': it is read-only\n",
         [&](EcwOutput &t, const std::string &) { EXPECT_EQ(readAll(t.path("out")), old); }},
        {"symbolic link written through",
         [&](EcwOutput &t) {
             writeAll(t.path("target"), old);
             fs::create_symlink("target", t.path("out"));
         },
         "out", 0, "",
         [&](EcwOutput &t, const std::string &fresh) {
             EXPECT_TRUE(stateOf(t.path("out")).link);
             EXPECT_EQ(readAll(t.path("target")), fresh);
         }},
        {"dangling symbolic link makes its target",
         [&](EcwOutput &t) { fs::create_symlink("target", t.path("out")); }, "out", 0, "",
         [&](EcwOutput &t, const std::string &fresh) {
             EXPECT_TRUE(stateOf(t.path("out")).link);
             EXPECT_EQ(readAll(t.path("target")), fresh);
         }},
        {"hard link kept: both names see the new contents",
         [&](EcwOutput &t) {
             writeAll(t.path("other"), old);
             fs::create_hard_link(t.path("other"), t.path("out"));
         },
         "out", 0, "",
         [&](EcwOutput &t, const std::string &fresh) {
             EXPECT_EQ(readAll(t.path("other")), fresh);
             EXPECT_EQ(stateOf(t.path("out")).links, 2u);
         }},
        {"the input itself", [](EcwOutput &) {}, "INPUT", 1, "': it is the input file\n",
         [&](EcwOutput &, const std::string &) {}},
        {"the input through a symbolic link",
         [&](EcwOutput &t) { fs::create_symlink(t.input_, t.path("out")); }, "out", 1,
         "': it is the input '", [&](EcwOutput &, const std::string &) {}},
        {"the input through a hard link",
         [&](EcwOutput &t) { fs::create_hard_link(t.input_, t.path("out")); }, "out", 1,
         "': it is the input '", [&](EcwOutput &, const std::string &) {}},
        {"a folder", [&](EcwOutput &t) { fs::create_directory(t.path("out")); }, "out", 1, "': it is a folder\n",
         [&](EcwOutput &t, const std::string &) { EXPECT_TRUE(fs::is_empty(t.path("out"))); }},
        {"--no-clobber and an existing file", [&](EcwOutput &t) { writeAll(t.path("out"), old); }, "out -n", 1,
         "': it already exists\n", [&](EcwOutput &t, const std::string &) { EXPECT_EQ(readAll(t.path("out")), old); }},
        {"--no-clobber and a new file", [](EcwOutput &) {}, "out -n", 0, "",
         [&](EcwOutput &t, const std::string &fresh) { EXPECT_EQ(readAll(t.path("out")), fresh); }},
        {"/dev/null", [](EcwOutput &) {}, "/dev/null", 0, "",
         [](EcwOutput &, const std::string &) { EXPECT_EQ(stateOf("/dev/null").type, mode_t(S_IFCHR)); }},
        {"/dev/full", [](EcwOutput &) {}, "/dev/full", 1, "cannot write '/dev/full': No space left on device\n",
         [](EcwOutput &, const std::string &) { EXPECT_EQ(stateOf("/dev/full").type, mode_t(S_IFCHR)); }},
    };

    for (const char *command : {"encode", "decode"}) {
        const bool encode = std::string(command) == "encode";
        const std::string input = encode ? path("in.ppm") : path("in.ecw");
        input_ = input;
        // What a new file gets, to compare with.
        ASSERT_EQ(run({command, input, path("fresh.ppm")}).status, 0);
        const std::string fresh = readAll(path("fresh.ppm"));
        ASSERT_FALSE(fresh.empty());
        const std::string inputBytes = readAll(input);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(command) + ": " + c.what);
            for (const char *name : {"out", "target", "other"})
                fs::remove_all(path(name));
            c.setUp(*this);
            std::istringstream words(c.output);
            std::vector<std::string> args = {command, input};
            for (std::string word; words >> word;)
                args.push_back(word == "INPUT" ? input : word[0] == '/' || word[0] == '-' ? word : path(word));
            if (!encode)
                args.insert(args.end(), {"--format", "ppm"});
            const Outcome result = run(args);
            EXPECT_EQ(result.status, c.status) << result.err;
            if (*c.message)
                EXPECT_TRUE(contains(result.err, c.message)) << result.err;
            else
                EXPECT_EQ(result.err, "");
            c.check(*this, fresh);
            EXPECT_EQ(readAll(input), inputBytes);
            // Nothing of ours or the plug-in's is left behind.
            EXPECT_TRUE(temporaryFolderEmpty());
            std::set<std::string> expected = {"in.ppm", "in.ecw", "fresh.ppm", "tmp"};
            for (const char *name : {"out", "target", "other"})
                if (fs::exists(fs::symlink_status(path(name))))
                    expected.insert(name);
            EXPECT_EQ(listing(dir_), expected);
            if (fs::exists(path("out")) && !fs::is_directory(path("out")))
                ::chmod(path("out").c_str(), 0644);
        }
    }
}

// A named pipe is written in place: the reader gets the same bytes as a file.
TEST_F(EcwOutput, NamedPipeIsWrittenInPlace) {
    for (const char *command : {"encode", "decode"}) {
        SCOPED_TRACE(command);
        const std::string input = std::string(command) == "encode" ? path("in.ppm") : path("in.ecw");
        ASSERT_EQ(run({command, input, path("file.ppm")}).status, 0);
        fs::remove(path("pipe"));
        ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
        std::string received;
        std::thread reader([&] { received = readAll(path("pipe")); });
        std::vector<std::string> args = {command, input, path("pipe")};
        if (std::string(command) == "decode")
            args.insert(args.end(), {"--format", "ppm"});
        const Outcome result = run(args);
        reader.join();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(received, readAll(path("file.ppm")));
        EXPECT_EQ(stateOf(path("pipe")).type, mode_t(S_IFIFO));
        EXPECT_TRUE(temporaryFolderEmpty());
    }
}

// A failed decode leaves the old output as it was and says why: a file cut
// short gives the codec's reason, not only the plug-in's code.
TEST_F(EcwOutput, FailedDecodeKeepsTheOldOutput) {
    const std::string whole = readAll(path("in.ecw"));
    writeAll(path("cut.ecw"), whole.substr(0, whole.size() * 3 / 4));
    std::string flipped = whole;
    flipped[flipped.size() - 100] = char(flipped[flipped.size() - 100] ^ 0x55);
    writeAll(path("flipped.ecw"), flipped);
    writeAll(path("out.png"), "old contents\n");
    std::set<std::string> messages;
    for (const char *name : {"cut.ecw", "flipped.ecw"}) {
        const Outcome result = run({"decode", path(name), path("out.png")});
        EXPECT_EQ(result.status, 1);
        const std::string start = "ecw: cannot read '" + path(name) + "': ";
        EXPECT_EQ(result.err.substr(0, start.size()), start) << result.err;
        EXPECT_TRUE(contains(result.err, " (FLT_ECW_ERROR)\n")) << result.err;
        EXPECT_FALSE(contains(result.err, "not a valid ECW file or unreadable")) << result.err;
        messages.insert(result.err.substr(start.size()));
        EXPECT_EQ(readAll(path("out.png")), "old contents\n");
        EXPECT_TRUE(temporaryFolderEmpty());
    }
    EXPECT_EQ(messages.size(), 2u) << "the two faults read alike";
    EXPECT_EQ(listing(dir_), (std::set<std::string>{"in.ppm", "in.ecw", "cut.ecw", "flipped.ecw", "out.png", "tmp"}));
}

// A full disk never costs the old output: a small file system of its own
// (tmpfs, which needs the right to mount) holds the output, filled so that
// there is no room even for the new file, or room for it once but not
// twice, which a hard-linked output rewritten after a complete temporary
// copy needs. Either way the system's reason is given.
TEST_F(EcwOutput, FullDiskKeepsTheOldOutput) {
    const fs::path disk = dir_ / "disk";
    fs::create_directory(disk);
    if (::mount("ecwtest", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    const std::string old = "old contents\n";
    struct Case {
        const char *output; // what stands at the name: nothing, a file, a file with a second name
        double room;        // free space left, in sizes of the new file
        int status;
    };
    const Case cases[] = {
        {"new", 0.5, 1},      {"replaced", 0.5, 1},    {"hard link", 0.5, 1},
        {"new", 1.5, 0},      {"replaced", 1.5, 0},    {"hard link", 1.5, 1},
        {"hard link", 3.0, 0},
    };
    for (const char *command : {"encode", "decode"}) {
        const bool encode = std::string(command) == "encode";
        std::vector<std::string> args = {command, encode ? path("in.ppm") : path("in.ecw"), (disk / "out").string()};
        args.insert(args.end(), encode ? std::initializer_list<std::string>{"--lossless"}
                                       : std::initializer_list<std::string>{"--format", "ppm"});
        std::vector<std::string> freshArgs = args;
        freshArgs[2] = path("fresh");
        ASSERT_EQ(run(freshArgs).status, 0);
        const std::string fresh = readAll(path("fresh"));
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(command) + ", " + c.output + ", room for " + std::to_string(c.room));
            for (const auto &entry : fs::directory_iterator(disk))
                fs::remove(entry.path());
            const std::string kind = c.output;
            if (kind != "new")
                writeAll(disk / "out", old);
            if (kind == "hard link")
                fs::create_hard_link(disk / "out", disk / "other");
            // The filler takes all but the room asked for.
            struct statvfs space;
            ASSERT_EQ(::statvfs(disk.c_str(), &space), 0);
            const off_t free = off_t(space.f_bavail * space.f_frsize);
            const off_t room = off_t(double(fresh.size()) * c.room);
            const int filler = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(filler, 0);
            ASSERT_EQ(::posix_fallocate(filler, 0, free - room), 0);
            ::close(filler);

            const Outcome result = run(args);
            EXPECT_EQ(result.status, c.status) << result.err;
            if (c.status != 0) {
                EXPECT_TRUE(contains(result.err, "No space left on device")) << result.err;
            }
            // Both names see the same bytes: the new ones, or the old ones.
            const std::string expect = c.status == 0 ? fresh : kind == "new" ? std::string() : old;
            EXPECT_EQ(fs::exists(disk / "out"), !expect.empty());
            // Compared, not printed: the files are binary.
            EXPECT_TRUE(readAll(disk / "out") == expect) << readAll(disk / "out").size() << " bytes";
            if (kind == "hard link") {
                EXPECT_TRUE(readAll(disk / "other") == expect) << readAll(disk / "other").size() << " bytes";
            }
            std::set<std::string> expected = {"filler"};
            for (const char *name : {"out", "other"})
                if (fs::exists(disk / name))
                    expected.insert(name);
            EXPECT_EQ(listing(disk), expected);
            EXPECT_TRUE(temporaryFolderEmpty());
        }
    }
}

// ---- The ecw program as a child process ----

struct Child {
    int status = -1; // exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Runs ecw with `args`, standard input from `input` ("" for /dev/null),
// standard output into `output` ("" for a file of its own, "|" for a pipe,
// either read back into Child::out), extra environment variables; `onStderrLine` sees each line of
// standard error as it comes, with the child's process id.
Child runProgram(const std::vector<std::string> &args, const std::string &input, const std::string &output,
                 const std::vector<std::string> &environment,
                 const std::function<void(const std::string &, pid_t)> &onStderrLine = {}) {
    Child child;
    const std::string outFile = output.empty() ? fs::temp_directory_path() / ("ecw_output_test_stdout_" + std::to_string(::getpid())) : fs::path(output);
    const bool outPipe = output == "|";
    int errPipe[2], outPipes[2] = {-1, -1};
    if (::pipe(errPipe) != 0 || (outPipe && ::pipe(outPipes) != 0))
        return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
    if (outPipe) {
        posix_spawn_file_actions_adddup2(&actions, outPipes[1], 1);
        posix_spawn_file_actions_addclose(&actions, outPipes[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    std::vector<std::string> argv = {ECW_TEST_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    if (args.empty() || args[0] != "compare") // the one command without a plug-in
        argv.insert(argv.end(), {"--plugin", ECW_TEST_PLUGIN});
    std::vector<char *> argp;
    for (std::string &a : argv)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> env(environment);
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e); // the first of two equal names wins in getenv
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child starts with no signal blocked and the default handling of
    // the ones this test changes or sends, whatever the test runner set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errPipe[1]);
    if (outPipe)
        ::close(outPipes[1]);
    std::thread outReader([&] {
        if (!outPipe)
            return;
        char buffer[65536];
        for (ssize_t got; (got = ::read(outPipes[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR);)
            if (got > 0)
                child.out.append(buffer, std::size_t(got));
        ::close(outPipes[0]);
    });
    if (spawned != 0) {
        ::close(errPipe[0]);
        outReader.join();
        return child;
    }
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(errPipe[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        child.err.append(buffer, std::size_t(got));
        pending.append(buffer, std::size_t(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            if (onStderrLine)
                onStderrLine(pending.substr(0, end), pid);
    }
    ::close(errPipe[0]);
    outReader.join();
    int wait = 0;
    ::waitpid(pid, &wait, 0);
    child.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    if (output.empty()) {
        child.out = readAll(outFile);
        fs::remove(outFile);
    }
    return child;
}

// "-" reads standard input (recognised by its bytes) and writes standard
// output, which must then be checked: a full device is a failure.
TEST_F(EcwOutput, StandardInputAndOutput) {
    ASSERT_EQ(run({"decode", path("in.ecw"), path("file.ppm")}).status, 0);
    ASSERT_EQ(run({"encode", path("in.ppm"), path("file.ecw")}).status, 0);

    Child child = runProgram({"encode", "-", "-"}, path("in.ppm"), "", {});
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, readAll(path("file.ecw")));
    EXPECT_TRUE(contains(child.err, "-: 160 x 140 from -, ")) << child.err; // the summary goes to standard error

    // A low ratio reads the input twice (lossless and lossy, the smaller
    // kept): standard input is kept in a temporary file for it.
    ASSERT_EQ(run({"encode", path("in.ppm"), path("low.ecw"), "--ratio", "2"}).status, 0);
    child = runProgram({"encode", "-", "-", "--ratio", "2", "-q"}, path("in.ppm"), "", {"TMPDIR=" + path("tmp")});
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, readAll(path("low.ecw")));

    child = runProgram({"decode", path("in.ecw"), "-", "--format", "ppm", "-q"}, "", "", {});
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, readAll(path("file.ppm")));
    EXPECT_EQ(child.err, "");

    // An ECW file on standard input is kept in the command's temporary folder
    // for the codec, which opens files by name; something else is refused
    // in the codec's words, named as standard input.
    child = runProgram({"decode", "-", "-", "--format", "ppm", "-q"}, path("in.ecw"), "", {"TMPDIR=" + path("tmp")});
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, readAll(path("file.ppm")));
    child = runProgram({"decode", "-", path("x.ppm")}, path("in.ppm"), "", {"TMPDIR=" + path("tmp")});
    EXPECT_EQ(child.status, 1);
    EXPECT_TRUE(contains(child.err, "ecw: cannot read standard input: ")) << child.err;
    EXPECT_FALSE(fs::exists(path("x.ppm")));

    // Standard output by another name is standard output: the bytes go
    // there and the summary to standard error, whether it is a pipe
    // (/dev/stdout: links that end at no file name) or a redirected file.
    struct Named {
        const char *command;
        const char *name; // the output given; "SAME" for the file standard output is on
        const char *stdoutTo; // "|" for a pipe, else a file in the folder
    };
    const Named named[] = {
        {"decode", "/dev/stdout", "|"},       {"encode", "/dev/stdout", "|"},
        {"decode", "/proc/self/fd/1", "|"},   {"encode", "/dev/stdout", "redirected"},
        {"decode", "SAME", "redirected"},     {"encode", "SAME", "redirected"},
    };
    for (const Named &n : named) {
        const bool encode = std::string(n.command) == "encode";
        SCOPED_TRACE(std::string(n.command) + " to " + n.name + ", standard output " + n.stdoutTo);
        const bool pipe = std::string(n.stdoutTo) == "|";
        const std::string redirected = pipe ? std::string("|") : path(n.stdoutTo);
        std::vector<std::string> args = {n.command, encode ? path("in.ppm") : path("in.ecw"),
                                         std::string(n.name) == "SAME" ? redirected : std::string(n.name)};
        if (!encode)
            args.insert(args.end(), {"--format", "ppm"});
        child = runProgram(args, "", redirected, {"TMPDIR=" + path("tmp")});
        EXPECT_EQ(child.status, 0) << child.err;
        EXPECT_EQ(pipe ? child.out : readAll(redirected), readAll(encode ? path("file.ecw") : path("file.ppm")));
        EXPECT_TRUE(contains(child.err, ": 160 x 140 from ")) << child.err;
        fs::remove(path(n.stdoutTo));
    }
    ASSERT_EQ(run({"decode", path("in.ecw"), path("file.tif")}).status, 0);
    child = runProgram({"decode", path("in.ecw"), "-", "--format", "tiff", "-q"}, "", "|", {"TMPDIR=" + path("tmp")});
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, readAll(path("file.tif")));

    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case full[] = {
        {{"decode", path("in.ecw"), "-", "--format", "ppm"}, "ecw: cannot write standard output: No space left on device\n"},
        {{"encode", path("in.ppm"), "-"}, "ecw: cannot write standard output: No space left on device\n"},
        {{"info", path("in.ecw")}, "ecw: cannot write standard output: No space left on device\n"},
    };
    for (const Case &c : full) {
        child = runProgram(c.args, "", "/dev/full", {});
        EXPECT_EQ(child.status, 1) << c.args[0];
        EXPECT_TRUE(contains(child.err, c.message)) << child.err;
    }
    EXPECT_TRUE(temporaryFolderEmpty());
}

// A signal in the middle of an encode or a decode, for every signal that
// stops ecw (SIGINT twice: the second comes while it cleans up), every
// phase a hold can stop (rows read by encode, lines written by decode) and
// every kind of output: exit status 128 + the signal, the old output as it
// was, nothing left in the temporary folder or beside the output, and a
// message that says whether part of the output went out. The program holds
// at its fifth row or line (a test hook) until the signal comes, so the test
// does not depend on timing.
TEST_F(EcwOutput, InterruptionLeavesNothingBehind) {
    struct Signal {
        const char *name;
        int signal;
        int times;
    };
    const Signal signals[] = {
        {"SIGINT", SIGINT, 1}, {"SIGTERM", SIGTERM, 1}, {"SIGHUP", SIGHUP, 1},
        {"SIGQUIT", SIGQUIT, 1}, {"SIGINT twice", SIGINT, 2},
    };
    enum class Kind { File, NamedPipe, StandardOutput };
    const Kind kinds[] = {Kind::File, Kind::NamedPipe, Kind::StandardOutput};
    // Where the program holds: an encode's fifth row, an encode after its
    // last row (the input is 140 rows: the codec's own passes are stopped),
    // a decode's fifth line.
    struct Phase {
        const char *command;
        const char *hold;
    };
    const Phase phases[] = {{"encode", "5"}, {"encode", "141"}, {"decode", "5"}};
    for (const Phase &phase : phases) {
        const char *command = phase.command;
        const bool encode = std::string(command) == "encode";
        const std::string holding = std::string("ecw: holding at ") + phase.hold;
        for (const Kind kind : kinds) {
            for (const Signal &s : signals) {
                SCOPED_TRACE(std::string(command) + " held at " + phase.hold + ", output " + std::to_string(int(kind)) +
                             ", " + s.name);
                fs::remove(path("out"));
                std::string output = path("out");
                if (kind == Kind::File)
                    writeAll(path("out"), "old contents\n");
                else if (kind == Kind::NamedPipe)
                    ASSERT_EQ(::mkfifo(path("out").c_str(), 0600), 0);
                else
                    output = "-";
                std::thread reader;
                std::atomic<bool> readerDone{false};
                if (kind == Kind::NamedPipe)
                    reader = std::thread([&] {
                        readAll(path("out"));
                        readerDone = true;
                    });
                std::vector<std::string> args = {command, encode ? path("in.ppm") : path("in.ecw"), output};
                if (!encode)
                    args.insert(args.end(), {"--format", "ppm"});
                bool held = false;
                const Child child = runProgram(args, "", kind == Kind::StandardOutput ? "|" : "",
                                               {std::string("ECW_TEST_HOLD_AT=") + phase.hold, "TMPDIR=" + path("tmp")},
                                               [&](const std::string &line, pid_t pid) {
                                                   if (line != holding)
                                                       return;
                                                   held = true;
                                                   for (int i = 0; i < s.times; ++i)
                                                       ::kill(pid, s.signal);
                                               });
                if (kind == Kind::NamedPipe) {
                    // An encode opens the pipe only to put a finished file
                    // there: a writer of our own lets the reader go, once
                    // it is there to be let go.
                    while (!readerDone) {
                        const int release = ::open(path("out").c_str(), O_WRONLY | O_NONBLOCK);
                        if (release >= 0)
                            ::close(release);
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    reader.join();
                }
                EXPECT_TRUE(held) << child.err;
                EXPECT_EQ(child.status, 128 + s.signal) << child.err;
                const bool partly = !encode && kind != Kind::File;
                EXPECT_TRUE(contains(child.err, partly ? "ecw: interrupted; what went to " : "ecw: interrupted; nothing was written"))
                    << child.err;
                if (kind == Kind::File) {
                    EXPECT_EQ(readAll(path("out")), "old contents\n");
                }
                if (kind == Kind::StandardOutput && encode) {
                    EXPECT_EQ(child.out, "");
                }
                EXPECT_TRUE(temporaryFolderEmpty());
                std::set<std::string> expected = {"in.ppm", "in.ecw", "tmp"};
                if (kind != Kind::StandardOutput)
                    expected.insert("out");
                EXPECT_EQ(listing(dir_), expected);
            }
        }
    }
}

// A run killed outright (SIGKILL) cannot clean up: what it left in the
// temporary folder and beside its output carries its process id, and the
// next run removes it, and nothing of a run still going.
TEST_F(EcwOutput, NextRunRemovesWhatAKilledRunLeft) {
    writeAll(path("out.ecw"), "old contents\n");
    // A live process's files stay: this test's own id stands for one.
    const std::string live = std::to_string(::getpid());
    fs::create_directory(path("tmp/ecw-" + live + "-keep"));
    writeAll(path(".out.ecw.ecw-" + live + "-0000abcd"), "");
    pid_t killed = -1;
    const Child child = runProgram({"encode", path("in.ppm"), path("out.ecw"), "--ratio", "2"}, "", "",
                                   {"ECW_TEST_HOLD_AT=5", "TMPDIR=" + path("tmp")},
                                   [&](const std::string &line, pid_t pid) {
                                       if (line == "ecw: holding at 5") {
                                           killed = pid;
                                           ::kill(pid, SIGKILL);
                                       }
                                   });
    ASSERT_EQ(child.status, 128 + SIGKILL);
    const std::string id = std::to_string(killed);
    // What it left: its temporary folder (with the plug-in's files) and its
    // files beside the output.
    std::size_t leftTmp = 0, leftBeside = 0;
    for (const std::string &name : listing(dir_ / "tmp"))
        leftTmp += name.rfind("ecw-" + id + "-", 0) == 0;
    for (const std::string &name : listing(dir_))
        leftBeside += name.rfind(".out.ecw.ecw-" + id + "-", 0) == 0;
    EXPECT_EQ(leftTmp, 1u);
    EXPECT_GE(leftBeside, 1u);

    const Outcome next = run({"encode", path("in.ppm"), path("out.ecw")});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(listing(dir_ / "tmp"), (std::set<std::string>{"ecw-" + live + "-keep"}));
    EXPECT_EQ(listing(dir_), (std::set<std::string>{"in.ppm", "in.ecw", "out.ecw", "tmp",
                                                     ".out.ecw.ecw-" + live + "-0000abcd"}));
    fs::remove(path("tmp/ecw-" + live + "-keep"));
}

// One rule for names whatever the locale: a file ecw writes under a name
// can be read back by that name, under every locale, for names in and out
// of the locale's character set; a name that is not UTF-8 is refused with
// its bytes shown escaped.
TEST_F(EcwOutput, NamesFollowOneRuleUnderEveryLocale) {
    const char *locales[] = {"C", "C.UTF-8", "en_US.ISO-8859-1", "en_US.CP1252", "ja_JP.UTF-8"};
    const char *names[] = {"plain.ecw", "\xc3\xa9t\xc3\xa9.ecw" /* été */, "\xe5\x86\x99\xe7\x9c\x9f.ecw" /* 写真 */};
    for (const char *locale : locales) {
        for (const char *name : names) {
            SCOPED_TRACE(std::string(locale) + ", " + name);
            const std::vector<std::string> env = {"LC_ALL=" + std::string(locale), "TMPDIR=" + path("tmp")};
            Child child = runProgram({"encode", path("in.ppm"), path(name), "-q"}, "", "", env);
            EXPECT_EQ(child.status, 0) << child.err;
            child = runProgram({"info", path(name)}, "", "", env);
            EXPECT_EQ(child.status, 0) << child.err;
            EXPECT_TRUE(contains(child.out, "160 x 140")) << child.out;
            child = runProgram({"decode", path(name), path("back.ppm"), "-q"}, "", "", env);
            EXPECT_EQ(child.status, 0) << child.err;
            EXPECT_TRUE(fs::exists(path("back.ppm")));
            fs::remove(path(name));
            fs::remove(path("back.ppm"));
        }
        const Child bad = runProgram({"encode", path("in.ppm"), path("bad\xff.ecw")}, "", "",
                                     {"LC_ALL=" + std::string(locale)});
        EXPECT_EQ(bad.status, 1);
        EXPECT_TRUE(contains(bad.err, "bad\\xff.ecw' is not valid UTF-8")) << bad.err;
    }
    EXPECT_TRUE(temporaryFolderEmpty());
}

// Image bytes never go to a terminal, and a terminal on standard input is
// not waited on: both are refused before any work, and nothing is written
// to the terminal but the message (on standard error).
TEST_F(EcwOutput, TerminalsAreRefused) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    struct Case {
        std::vector<std::string> args;
        const char *input, *output; // "T" for the terminal
        const char *message;
    };
    const Case cases[] = {
        {{"decode", path("in.ecw"), "-", "--format", "ppm"}, "", "T",
         "cannot write standard output: it is a terminal"},
        {{"encode", path("in.ppm"), "-"}, "", "T", "cannot write standard output: it is a terminal"},
        {{"decode", path("in.ecw"), terminal, "--format", "ppm"}, "", "", "': it is a terminal"},
        {{"encode", "-", path("out.ecw")}, "T", "", "cannot read standard input: it is a terminal"},
        {{"decode", "-", path("out.ppm")}, "T", "", "cannot read standard input: it is a terminal"},
        {{"compare", path("in.ppm"), "-"}, "T", "", "cannot read standard input: it is a terminal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[2] + (*c.input ? " from the terminal" : ""));
        const Child child = runProgram(c.args, *c.input ? terminal : "", *c.output ? terminal : "",
                                       {"TMPDIR=" + path("tmp")});
        EXPECT_EQ(child.status, 1) << child.err;
        EXPECT_TRUE(contains(child.err, c.message)) << child.err;
        EXPECT_FALSE(fs::exists(path("out.ecw")));
    }
    // Nothing reached the terminal.
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    char buffer[256];
    EXPECT_LE(::read(master, buffer, sizeof buffer), 0);
    ::close(master);
    EXPECT_TRUE(temporaryFolderEmpty());
}

// A reader that goes away early (`| head -c 1000`) is a write error, not a
// killed program: "Broken pipe", status 1, nothing left behind, for a
// format written as it goes and for TIFF, which goes through a temporary
// file first.
TEST_F(EcwOutput, ClosedPipeIsAWriteError) {
    for (const char *format : {"ppm", "tiff"}) {
        SCOPED_TRACE(format);
        int pipes[2];
        ASSERT_EQ(::pipe(pipes), 0);
        ::close(pipes[0]); // nobody reads
        const std::string outName = "/proc/self/fd/" + std::to_string(pipes[1]);
        const Child child = runProgram({"decode", path("in.ecw"), "-", "--format", format}, "", outName,
                                       {"TMPDIR=" + path("tmp")});
        ::close(pipes[1]);
        EXPECT_EQ(child.status, 1) << child.err;
        EXPECT_TRUE(contains(child.err, "ecw: cannot write standard output: Broken pipe")) << child.err;
        EXPECT_TRUE(temporaryFolderEmpty());
    }
}

// Rows go between the files and the plug-in as it asks for them: an encode
// from a pipe fetches its fifth row while only part of the input has been
// sent, and a decode into a pipe has sent its first rows before the plug-in
// is done. A read-everything-first or write-at-the-end program would never
// reach the hold (the input is never completed) or would have sent nothing.
TEST_F(EcwOutput, RowsStreamThroughPipes) {
    const std::uint32_t width = 2000, height = 600;
    std::string error;
    ASSERT_TRUE(imageio::writeImage(path("big.ppm"), picture(width, height), error)) << error;
    ASSERT_EQ(run({"encode", path("big.ppm"), path("big.ecw"), "-q"}).status, 0);
    const std::string image = readAll(path("big.ppm"));
    const std::size_t rowBytes = std::size_t(width) * 3, header = image.size() - rowBytes * height;
    ::signal(SIGPIPE, SIG_IGN); // the writer below may outlive its reader

    {
        SCOPED_TRACE("encode from a pipe");
        ASSERT_EQ(::mkfifo(path("in.fifo").c_str(), 0600), 0);
        std::atomic<bool> stop{false}, holdSeen{false};
        std::size_t sent = 0;
        std::thread writer([&] {
            const int fd = ::open(path("in.fifo").c_str(), O_WRONLY);
            if (fd < 0)
                return;
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            // Half the rows at most, until the hold is seen or the program
            // ends (twenty seconds at most).
            const std::size_t half = header + rowBytes * height / 2;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!stop && std::chrono::steady_clock::now() < until) {
                const ssize_t put = sent < half ? ::write(fd, image.data() + sent, std::min<std::size_t>(half - sent, 65536)) : -1;
                if (put > 0)
                    sent += std::size_t(put);
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ::close(fd);
        });
        const Child child = runProgram({"encode", "-", path("out.ecw")}, path("in.fifo"), "",
                                       {"ECW_TEST_HOLD_AT=5", "TMPDIR=" + path("tmp")},
                                       [&](const std::string &line, pid_t pid) {
                                           if (line == "ecw: holding at 5") {
                                               holdSeen = true;
                                               stop = true;
                                               ::kill(pid, SIGINT);
                                           }
                                       });
        // A program that ended without opening its input leaves the writer
        // waiting in open(): a reader of our own lets it go.
        stop = true;
        const int release = ::open(path("in.fifo").c_str(), O_RDONLY | O_NONBLOCK);
        writer.join();
        if (release >= 0)
            ::close(release);
        EXPECT_TRUE(holdSeen) << child.err;
        EXPECT_LT(sent, image.size());
        EXPECT_EQ(child.status, 130) << child.err;
        fs::remove(path("in.fifo"));
    }
    {
        SCOPED_TRACE("decode into a pipe");
        ASSERT_EQ(::mkfifo(path("out.fifo").c_str(), 0600), 0);
        std::mutex lock;
        std::condition_variable arrived;
        std::size_t received = 0;
        std::thread reader([&] {
            const int fd = ::open(path("out.fifo").c_str(), O_RDONLY);
            if (fd < 0)
                return;
            char buffer[65536];
            for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
                std::lock_guard<std::mutex> hold(lock);
                received += std::size_t(got);
                arrived.notify_all();
            }
            ::close(fd);
        });
        std::size_t atHold = 0;
        const Child child = runProgram({"decode", path("big.ecw"), path("out.fifo"), "--format", "ppm"}, "", "",
                                       {"ECW_TEST_HOLD_AT=5", "TMPDIR=" + path("tmp")},
                                       [&](const std::string &line, pid_t pid) {
                                           if (line != "ecw: holding at 5")
                                               return;
                                           // Four rows are written; the stream's buffer may keep part of the last.
                                           std::unique_lock<std::mutex> hold(lock);
                                           arrived.wait_for(hold, std::chrono::seconds(10),
                                                            [&] { return received >= header + 3 * rowBytes; });
                                           atHold = received;
                                           ::kill(pid, SIGINT);
                                       });
        // A program that ended without opening its output leaves the reader
        // waiting in open(): a writer of our own lets it go.
        const int release = ::open(path("out.fifo").c_str(), O_WRONLY | O_NONBLOCK);
        if (release >= 0)
            ::close(release);
        reader.join();
        EXPECT_GE(atHold, header + 3 * rowBytes);
        EXPECT_LT(atHold, image.size());
        EXPECT_EQ(child.status, 130) << child.err;
    }
    EXPECT_TRUE(temporaryFolderEmpty());
    EXPECT_EQ(listing(dir_), (std::set<std::string>{"in.ppm", "in.ecw", "big.ppm", "big.ecw", "out.fifo", "tmp"}));
}

} // namespace
