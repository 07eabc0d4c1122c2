// The command-line host, run in-process through ecwtool::run: argument
// handling and help without the plug-in, then every command end to end
// through the real plug-in loaded at run time, with the failures a user
// meets (missing file, non-ECW file, bad ratio, small image, missing folder).
#include "cli.h"
#include "host_kernel.h"
#include "imageio.h"
#include "progress.h"
#include "text.h"
#include "scoped_env_posix.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <tuple>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// What one in-process run leaves for a test to check: the exit status and the full text of the two
// streams, kept apart so that a test can require one of them to be empty.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the tool without starting a process. The arguments exclude the program's own name, so an
// empty list means no command at all. The string streams are fresh for each call, but what the run
// changes in the process stays: the environment, loaded libraries and the host's fault counters
// carry over to the next call. `progress` is off by default, so that tests can compare the error
// text exactly.
Outcome ecw(const std::vector<std::string> &args, bool progress = false) {
    std::ostringstream out, err;
    const int status = ecwtool::run(args, out, err, progress);
    return {status, out.str(), err.str()};
}

// An empty `part` is found at position 0 and so counts as contained; a table entry with an empty
// message would therefore check nothing.
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Goes through char8_t so that the bytes are read as UTF-8 whatever the narrow encoding of the
// platform is. The callers all sit in the sections compiled when a plug-in is configured, hence
// maybe_unused: without one the function has no caller.
[[maybe_unused]] std::filesystem::path fromU8(const std::string &name) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t *>(name.data()), name.size()));
}

// The way back from fromU8: the path as UTF-8 bytes in a plain string, the form in which the tests
// pass names to the tool and expect them in its messages. The copy is byte by byte because
// u8string() gives a string of char8_t, which does not convert to std::string.
std::string u8(const std::filesystem::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Gives a test a folder of its own, empty at the start and removed with all it holds at the end.
// Tests rely on the empty start when they check that a failed command left no output file behind.
class TempFolder : public ::testing::Test {
protected:
    // A fixture that overrides this must call it first, as FakeCodecFile does: before it has run,
    // dir_ is empty and path() would give names relative to the working directory.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("ecw_cli_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(std::random_device()())); // builds of several presets may run at once
        // Removing a folder that does not exist is no error, so this matters just when a killed
        // earlier run left one of the same name. Its old files could otherwise make a check for
        // existence pass or fail wrongly.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Takes and returns UTF-8. The name may hold slashes to reach into a subfolder, but the
    // subfolder must be made by the test: nothing is created here, which also lets tests name
    // files and folders that are absent on purpose.
    std::string path(const std::string &name) const {
        return u8(dir_ / std::filesystem::path(reinterpret_cast<const char8_t *>(name.c_str())));
    }
    std::filesystem::path dir_;
};

// ---- Arguments and help: no plug-in needed ----

TEST(EcwArguments, BadArgumentsGiveUsageAndStatus2) {
    // `message` is a part of the expected error text, not the whole: the loop below looks for it
    // with contains(), so several entries can stop at the words that matter.
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    // The files named in the table are not created. A command that went on to open one would
    // report a file it cannot read with status 1, so status 2 also shows that the arguments are
    // refused first. Some values probe the edges: 99999999999 does not fit in 32 bits, 0 and 101
    // lie one step outside the ratio's range, and 0x10 is a size with a width of 0, not a
    // hexadecimal number.
    const Case cases[] = {
        {{}, "usage: ecw COMMAND"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"--plugin", "p.so"}, "usage: ecw COMMAND"},
        {{"--plugin"}, "usage: ecw COMMAND"},
        {{"help", "frobnicate"}, "unknown command 'frobnicate'"},
        {{"info"}, "ecw info: missing arguments"},
        {{"verify"}, "ecw verify: missing arguments"},
        {{"verify", "a.ecw", "--threads", "0"}, "--threads needs a whole number from 1 to 64, not '0'"},
        {{"info", "a.ecw", "--json=yes"}, "option --json takes no value"},
        {{"encode", "in.png"}, "ecw encode: missing arguments"},
        {{"encode", "in.png", "out.ecw", "--ratio"}, "option --ratio needs a value"},
        {{"encode", "in.png", "out.ecw", "--ratio", "abc"}, "--ratio needs a whole number from 1 (lossless) to 100, not 'abc'"},
        {{"encode", "in.png", "out.ecw", "--ratio=12.5"}, "--ratio needs a whole number from 1 (lossless) to 100, not '12.5'"},
        {{"encode", "in.png", "out.ecw", "--ratio", "99999999999"}, "--ratio needs a whole number"},
        // Ratios the plug-in would refuse are refused before the input is read.
        {{"encode", "in.png", "out.ecw", "--ratio", "0"}, "--ratio needs a whole number from 1 (lossless) to 100, not '0'"},
        {{"encode", "in.png", "out.ecw", "--ratio", "101"}, "not '101'"},
        {{"encode", "in.png", "out.ecw", "--ratio", "-5"}, "not '-5'"},
        {{"encode", "in.png", "out.ecw", "--ratio", "5", "--lossless"}, "--lossless is --ratio 1; give one of them"},
        {{"encode", "in.png", "out.ecw", "--threads", "0"}, "--threads needs a whole number from 1 to 64, not '0'"},
        {{"decode", "in.ecw", "out.png", "--threads", "65"}, "--threads needs a whole number from 1 to 64, not '65'"},
        {{"decode", "in.ecw", "out.png", "--threads", "two"}, "not 'two'"},
        {{"encode", "in.png", "out.ecw", "-q", "-v"}, "give -q or -v, not both"},
        {{"encode", "in.png", "out.ecw", "--quiet=yes"}, "option --quiet takes no value"},
        {{"-v", "encode", "in.png", "out.ecw", "--quiet"}, "give -q or -v, not both"},
        {{"encode", "in.png", "out.ecw", "-x"}, "unknown option '-x'"},
        {{"encode", "in.png", "out.ecw", "--ratio", "5", "--ratio", "6"}, "option --ratio given twice"},
        {{"encode", "in.png", "out.ecw", "--scale", "1/2"}, "unknown option '--scale'"},
        {{"decode", "in.ecw", "out.png", "--size", "100"}, "--size needs WxH"},
        {{"decode", "in.ecw", "out.png", "--size", "0x10"}, "--size needs WxH"},
        {{"decode", "in.ecw", "out.png", "--size", "x"}, "--size needs WxH, WxH!, Wx or xH"},
        {{"decode", "in.ecw", "out.png", "--size", "10x0"}, "--size needs WxH"},
        {{"decode", "in.ecw", "out.png", "--size", "x-3"}, "--size needs WxH"},
        {{"decode", "in.ecw", "out.png", "--size", "10x!"}, "--size needs WxH, WxH!, Wx or xH"},
        {{"decode", "in.ecw", "-"}, "writing to standard output needs --format"},
        {{"decode", "in.ecw", "out.png", "--format", "bmp"}, "--format needs ppm, pgm, png or tiff, not 'bmp'"},
        {{"--version", "extra"}, "--version takes only --plugin PATH, not 'extra'"},
        {{"decode", "in.ecw", "out.png", "--scale", "4"}, "--scale needs 1/K"},
        {{"decode", "in.ecw", "out.png", "--scale", "1/0"}, "--scale needs 1/K"},
        {{"decode", "in.ecw", "out.png", "--scale", "1/2", "--size", "5x5"}, "give --size or --scale, not both"},
        {{"decode", "in.ecw", "out.jpg"}, "cannot tell the format of 'out.jpg'"},
        {{"decode", "in.ecw", "out"}, "cannot tell the format of 'out': name it .png, .ppm, .pgm or .tif, or give --format"},
        {{"compare", "a.png", "b.png", "--min", "x"}, "--min needs a number of decibels"},
        {{"compare", "a.png", "b.png", "--fit=yes"}, "option --fit takes no value"},
        {{"compare", "a.png", "b.png", "--plugin", "p.so"}, "unknown option '--plugin'"},
    };
    for (const Case &c : cases) {
        const Outcome result = ecw(c.args);
        // The arguments joined for the failure message; without them a failing check would give
        // the same source line for the whole table and not say which entry it was.
        std::string line;
        for (const std::string &a : c.args)
            line += a + " ";
        EXPECT_EQ(result.status, ecwtool::kExitUsage) << line;
        EXPECT_TRUE(contains(result.err, c.message)) << line << "\n" << result.err;
        // The usage text must come on the error stream along with the specific message, while
        // standard output stays empty, so that a pipe reading the result gets no stray text.
        EXPECT_TRUE(contains(result.err, "usage: ecw")) << line << "\n" << result.err;
        EXPECT_EQ(result.out, "") << line;
    }
}

TEST(EcwArguments, EveryCommandHasHelp) {
    for (const char *command : {"info", "encode", "decode", "compare", "verify"}) {
        // The second form adds arguments that would be refused in a normal run; help has to win
        // over them. Help that was asked for goes to standard output with status 0, the opposite
        // of the usage text that follows a bad argument.
        for (const std::vector<std::string> &args : {std::vector<std::string>{command, "--help"},
                                                     std::vector<std::string>{command, "-h", "extra", "args"},
                                                     std::vector<std::string>{"help", command}}) {
            const Outcome result = ecw(args);
            EXPECT_EQ(result.status, ecwtool::kExitSuccess) << command;
            EXPECT_TRUE(contains(result.out, std::string("usage: ecw ") + command)) << result.out;
            EXPECT_EQ(result.err, "");
        }
    }
    const Outcome main = ecw({"--help"});
    EXPECT_EQ(main.status, ecwtool::kExitSuccess);
    // The command's name is looked for with two spaces before it and one after, which matches its
    // entry in the command list rather than the same word in a sentence of the help.
    for (const char *command : {"info", "encode", "decode", "compare"})
        EXPECT_TRUE(contains(main.out, std::string("  ") + command + " ")) << command;
}

TEST(EcwArguments, EveryResultCodeHasItsName) {
    struct Case {
        FltResult code;
        const char *name;
    };
    // The last two entries have no name of their own and must fall back to the number, sign
    // included, so that an unexpected result still reaches the user as something that can be
    // looked up.
    const Case cases[] = {{FLT_NO_MEMORY, "FLT_NO_MEMORY"},
                          {FLT_COPY_FAILED, "FLT_COPY_FAILED"},
                          {FLT_NO_FILE_NAME, "FLT_NO_FILE_NAME"},
                          {FLT_ECW_ERROR, "FLT_ECW_ERROR"},
                          {FLT_IMAGE_TOO_SMALL, "FLT_IMAGE_TOO_SMALL"},
                          {FLT_BAD_QUALITY, "FLT_BAD_QUALITY"},
                          {FLT_BAD_BITS_PER_PIXEL, "FLT_BAD_BITS_PER_PIXEL"},
                          {FLT_COMPRESS_FAILED, "FLT_COMPRESS_FAILED"},
                          {0, "code 0"},
                          {-1000, "code -1000"}};
    for (const Case &c : cases) {
        const std::string text = ecwtool::describeResult(c.code);
        EXPECT_TRUE(contains(text, c.name)) << text;
        // The description is set into error messages that are to stay one line, which
        // FailuresInsideThePluginAreNamed checks by comparing the whole text; a line break here
        // would split them.
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
}

TEST_F(TempFolder, PluginThatCannotBeLoadedIsNamed) {
    imageio::Image image;
    // A valid input of 200 x 200, above the 128 x 128 that a save needs, so that the plug-in is
    // the sole reason for the failures below.
    image.width = image.height = 200;
    image.channels = 1;
    image.pixels.assign(200 * 200, 100);
    std::string error;
    ASSERT_TRUE(imageio::writeImage(path("in.png"), image, error)) << error;
    // The text after the last colon comes from the loading attempt and is left out of the
    // comparison; the tool's own words and the path are compared.
    const Outcome missing = ecw({"encode", path("in.png"), path("out.ecw"), "--plugin", path("nothing.so")});
    EXPECT_EQ(missing.status, ecwtool::kExitFailure);
    EXPECT_TRUE(contains(missing.err, "ecw: cannot load the plug-in '" + path("nothing.so") + "': ")) << missing.err;
    // A library that is not the plug-in, named before or after the command.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"encode", path("in.png"), path("out.ecw"), "--plugin", ECW_TEST_NOT_A_PLUGIN},
          std::vector<std::string>{"--plugin", ECW_TEST_NOT_A_PLUGIN, "encode", path("in.png"), path("out.ecw")},
          std::vector<std::string>{std::string("--plugin=") + ECW_TEST_NOT_A_PLUGIN, "encode", path("in.png"),
                                   path("out.ecw")}}) {
        // The option must act the same in the three spellings: after the command, before it, and
        // joined with an equals sign. This library can be loaded, so the failure has to come from
        // the search for the entry point, and the message names the first one missing.
        const Outcome wrong = ecw(args);
        EXPECT_EQ(wrong.status, ecwtool::kExitFailure);
        EXPECT_TRUE(contains(wrong.err, "not the ECW plug-in: it has no entry point fltInfo")) << wrong.err;
    }
    // Holds for all four runs above, which share this output name: neither a plug-in that fails to
    // load nor a wrong one may leave a file.
    EXPECT_FALSE(std::filesystem::exists(path("out.ecw")));
}

TEST_F(TempFolder, CompareReportsPsnrAndItsFloor) {
    imageio::Image a;
    a.width = 8;
    a.height = 4;
    a.channels = 3;
    a.pixels.assign(8 * 4 * 3, 100);
    imageio::Image b = a;
    // Of the 96 samples 48 are off by 10, so the mean squared error is 48 x 100 / 96 = 50. The
    // ratio to 255 squared is 1300.5, which is 31.14 dB.
    for (std::size_t i = 0; i < b.pixels.size(); i += 2)
        b.pixels[i] = 110; // half the samples off by 10: MSE 50
    std::string error;
    ASSERT_TRUE(imageio::writeImage(path("a.png"), a, error));
    // Written in another format than the first image, so the comparison also shows that the two
    // inputs need not be of the same kind. Both formats used here keep the pixels exactly, which
    // the exact figures below depend on.
    ASSERT_TRUE(imageio::writeImage(path("b.ppm"), b, error));
    const double expected = 10 * std::log10(255.0 * 255.0 / 50.0); // 31.14
    char shown[32];
    std::snprintf(shown, sizeof shown, "PSNR %.2f dB (8 x 4)", expected);
    Outcome result = ecw({"compare", path("a.png"), path("b.ppm")});
    EXPECT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
    EXPECT_EQ(result.out, std::string(shown) + "\n");
    // An image compared with itself has an error of 0, shown as inf, which must pass any finite
    // minimum instead of failing on a division by zero.
    result = ecw({"compare", path("a.png"), path("a.png"), "--min", "99"});
    EXPECT_EQ(result.status, ecwtool::kExitSuccess);
    EXPECT_EQ(result.out, "PSNR inf dB (8 x 4)\n");
    // The real figure, 31.14 dB, lies just below this floor. Missing the floor is a result of the
    // comparison, so it gives the failure status and not the one for bad arguments.
    result = ecw({"compare", path("a.png"), path("b.ppm"), "--min=31.5"});
    EXPECT_EQ(result.status, ecwtool::kExitFailure);
    EXPECT_TRUE(contains(result.err, "is below the minimum of 31.5 dB")) << result.err;

    // Different sizes need --fit, which downscales the reference by area.
    imageio::Image half;
    // The reduction is made from b and not from a, because a is flat and would match under many
    // wrong reductions. In b each 2 x 2 block holds, per channel, two samples of 110 and two of
    // 100, which average to exactly 105. Nothing is lost in storing that in 8 bits, so the
    // comparison with --fit can demand an infinite PSNR.
    ASSERT_TRUE(imageio::downscaleArea(b, 4, 2, half, error));
    ASSERT_TRUE(imageio::writeImage(path("half.tif"), half, error));
    result = ecw({"compare", path("b.ppm"), path("half.tif")});
    EXPECT_EQ(result.status, ecwtool::kExitFailure);
    EXPECT_TRUE(contains(result.err, "differ in size")) << result.err;
    result = ecw({"compare", path("b.ppm"), path("half.tif"), "--fit"});
    EXPECT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
    EXPECT_EQ(result.out, "PSNR inf dB (4 x 2; reference area-downscaled from 8 x 4)\n");
    // The reduced reference is not rounded: 0 and 1 average to 0.5, which an
    // image of 1 misses by 0.5 (a reference rounded to 1 would match it).
    imageio::Image pair, one;
    // One sample is off by 0.5, so the mean squared error is 0.25 and the expected figure 54.15
    // dB. With a rounded reference the two would be equal and the tool would print inf instead.
    pair.width = 2, pair.height = 1, pair.channels = 1, pair.pixels = {0, 1};
    one.width = 1, one.height = 1, one.channels = 1, one.pixels = {1};
    ASSERT_TRUE(imageio::writeImage(path("pair.pgm"), pair, error));
    ASSERT_TRUE(imageio::writeImage(path("one.pgm"), one, error));
    result = ecw({"compare", path("pair.pgm"), path("one.pgm"), "--fit"});
    std::snprintf(shown, sizeof shown, "PSNR %.2f dB", 10 * std::log10(255.0 * 255.0 / 0.25)); // 54.15
    EXPECT_EQ(result.out, std::string(shown) + " (1 x 1; reference area-downscaled from 2 x 1)\n");
    // The first argument is the reference, and here it is the smaller image, 4 x 2 against 8 x 4.
    // Fitting reduces the reference and does not enlarge it, so this order must fail even with
    // --fit.
    result = ecw({"compare", path("half.tif"), path("b.ppm"), "--fit"});
    EXPECT_EQ(result.status, ecwtool::kExitFailure);
    EXPECT_TRUE(contains(result.err, "cannot fit the reference")) << result.err;
    result = ecw({"compare", path("absent.png"), path("b.ppm")});
    EXPECT_EQ(result.status, ecwtool::kExitFailure);
    EXPECT_EQ(result.err, "ecw: cannot read '" + path("absent.png") + "': no such file\n");
}

// ---- Exact round trips through the plug-in built on the lossless stand-in codec ----

#ifdef ECW_TEST_FAKE_PLUGIN

// Every pixel comes back as it went in: the host's bitmap rows, its blue,
// green, red order and its row order are right, for odd widths (padded rows)
// and grey input too.
TEST_F(TempFolder, LosslessCodecGivesBackEveryPixel) {
    // The first width gives rows of 393 bytes, which is not a multiple of four; the second case is
    // grey at the smallest accepted width; the third has the smallest accepted height.
    for (auto [width, height, channels] : {std::tuple{131u, 129u, 3u}, {128u, 200u, 1u}, {300u, 128u, 3u}}) {
        imageio::Image image;
        image.width = width;
        image.height = height;
        image.channels = channels;
        image.pixels.resize(std::size_t(width) * height * channels);
        // The pattern makes misplaced samples visible. The term with 85 sets the channels apart,
        // so swapped colours show. The term i / 1000 keeps distant rows different: in the grey
        // image of width 128, i * 7 alone would repeat every two rows, since 256 x 7 is a multiple
        // of 256.
        for (std::size_t i = 0; i < image.pixels.size(); ++i)
            image.pixels[i] = std::uint8_t(i * 7 + i / 1000 + (i % channels) * 85);
        std::string error;
        ASSERT_TRUE(imageio::writeImage(path("in.png"), image, error)) << error;
        Outcome result = ecw({"encode", path("in.png"), path("x.ecw"), "--plugin", ECW_TEST_FAKE_PLUGIN});
        ASSERT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
        result = ecw({"decode", path("x.ecw"), path("out.tif"), "--plugin", ECW_TEST_FAKE_PLUGIN});
        ASSERT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
        imageio::Image back;
        ASSERT_TRUE(imageio::readImage(path("out.tif"), back, error)) << error;
        ASSERT_EQ(back.width, width);
        ASSERT_EQ(back.height, height);
        // Grey input comes back with three channels too, as the file holds colour. The comparison
        // below therefore checks all three against the single grey sample.
        ASSERT_EQ(back.channels, 3u);
        // Mismatches are counted and checked once, so a broken order of rows or colours gives one
        // line with a count instead of many thousands of failures.
        std::size_t wrong = 0;
        for (std::size_t p = 0; p < std::size_t(width) * height; ++p)
            for (std::uint32_t c = 0; c < 3; ++c)
                wrong += back.pixels[p * 3 + c] != image.pixels[p * channels + (channels == 1 ? 0 : c)];
        EXPECT_EQ(wrong, 0u) << width << " x " << height << " x " << channels;
    }
}

// A flat 130 x 130 picture, in.ppm, and its file x.ecw made by the stand-in
// codec through ecw encode.
class FakeCodecFile : public TempFolder {
protected:
    // The base must run first, as it makes the folder that path() points into. The side of 130 is
    // just above the 128 that a save needs, which keeps the file small for tests that are about
    // failures and sizes.
    void SetUp() override {
        TempFolder::SetUp();
        imageio::Image image;
        image.width = image.height = 130;
        image.channels = 3;
        image.pixels.assign(130 * 130 * 3, 90);
        std::string error;
        ASSERT_TRUE(imageio::writeImage(path("in.ppm"), image, error)) << error;
        ASSERT_EQ(ecw({"encode", path("in.ppm"), path("x.ecw"), "--plugin", ECW_TEST_FAKE_PLUGIN}).status,
                  ecwtool::kExitSuccess);
    }
};

// Failures inside the plug-in's calls reach the user as one line naming the
// result: a kernel allocation refused during a load, a row fetch refused
// during a save.
TEST_F(FakeCodecFile, FailuresInsideThePluginAreNamed) {

    // Arms a fault in the host's kernel, which lives in this process and is shared with the tool
    // run below: the first allocation made through it fails. The setting stays until it is
    // replaced, so passing 0 right after the run is needed to keep it out of later calls.
    HostFailAllocAt(1);
    Outcome result = ecw({"decode", path("x.ecw"), path("out.png"), "--plugin", ECW_TEST_FAKE_PLUGIN});
    HostFailAllocAt(0);
    EXPECT_EQ(result.status, ecwtool::kExitFailure);
    EXPECT_EQ(result.err, "ecw: cannot read '" + path("x.ecw") + "': out of memory (FLT_NO_MEMORY)\n");
    // The failure comes from the load, so the destination must not have been left behind, not even
    // as an empty file.
    EXPECT_FALSE(std::filesystem::exists(fromU8(path("out.png"))));

    // The third row fetch fails, when two rows have already been handed over. The save is thus
    // stopped while it is under way, and the check below shows that no partial output remains.
    HostFailRowAt(3);
    result = ecw({"encode", path("in.ppm"), path("y.ecw"), "--plugin", ECW_TEST_FAKE_PLUGIN});
    HostFailRowAt(0);
    EXPECT_EQ(result.status, ecwtool::kExitFailure);
    EXPECT_EQ(result.err, "ecw: cannot write '" + path("y.ecw") + "': compression failed (FLT_COMPRESS_FAILED)\n");
    EXPECT_FALSE(std::filesystem::exists(fromU8(path("y.ecw"))));
    // Covers both failures above: the blocks the plug-in got from the host's kernel were given
    // back on each of the two error paths.
    EXPECT_EQ(HostLiveBlocks(), 0u);
}

#ifdef ECW_TEST_FAKE_CODEC

// A file too large for the plug-in's bitmaps is decoded smaller with exit
// status 0; ecw says so and names the ways to full resolution. The stand-in
// codec reports the size; the decode then writes to a full device, so that
// it stops at the first line instead of writing 1.4 Gpixels.
TEST_F(FakeCodecFile, ShrunkDecodeIsNoted) {
    // Opening a library that is already loaded gives the same instance, so a size set through this
    // handle is meant for the codec that the plug-in calls. The handle is held over the whole
    // loop, which keeps the library and its settings in memory even if a run unloads the plug-in.
    void *fake = dlopen(ECW_TEST_FAKE_CODEC, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(fake, nullptr) << dlerror();
    using SetSizeFn = void (*)(std::uint32_t, std::uint32_t);
    using ResetFn = void (*)();
    const auto setSize = reinterpret_cast<SetSizeFn>(dlsym(fake, "FakeCodecSetReportedSize"));
    const auto reset = reinterpret_cast<ResetFn>(dlsym(fake, "FakeCodecReset"));
    ASSERT_TRUE(setSize && reset);
    // The numbers follow from the limit of 4 GiB, 4294967296 bytes. 40000 x 36000 pixels of 3
    // bytes take 4320000000 bytes, which is too many; 39884 x 35895 take 4294908540, just below
    // it, at nearly the same aspect ratio.
    const std::string note = "ecw: note: the plug-in decodes '" + path("x.ecw") +
                             "' (40000 x 36000) at 39884 x 35895, not 40000 x 36000: its bitmaps stay below 4 GiB; "
                             "for full resolution read through the codec with --region 0,0,40000,36000 (the whole "
                             "image) or a window X,Y,W,H, or choose a smaller size with --size\n";
    // `noted` says whether the error text must begin with the note. The other outcome, the failed
    // write to the full device, is the same for all entries.
    struct Case {
        std::vector<std::string> options;
        bool noted;
    };
    // The note is due when the size asked for cannot be delivered, whether full size is the
    // default or spelled out. A width of 20000 and a scale of 1/2 both ask for 20000 x 18000,
    // about 1.08 GB, which fits, so nothing was shrunk against the user's wish. With -q the
    // shrinking still happens but is not mentioned.
    const Case cases[] = {{{}, true}, {{"--size", "40000x36000"}, true}, {{"-q"}, false},
                          {{"--size", "20000x"}, false}, {{"--scale", "1/2"}, false}};
    for (const Case &c : cases) {
        // Set anew for each case and reset straight after the run, because the setting belongs to
        // the library and would otherwise leak into later tests in the same process.
        setSize(40000, 36000);
        std::vector<std::string> args = {"decode", path("x.ecw"), "/dev/full", "--format", "ppm", "--plugin",
                                         ECW_TEST_FAKE_PLUGIN};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome result = ecw(args);
        reset();
        EXPECT_EQ(result.status, ecwtool::kExitFailure) << result.err; // the full device
        // rfind with start 0 tests for a prefix: the note must come first, ahead of the write
        // error. Comparing the outcome with `noted` also makes an unwanted note a failure.
        EXPECT_EQ(result.err.rfind(note, 0) == 0, c.noted) << result.err;
        EXPECT_TRUE(contains(result.err, "ecw: cannot write '/dev/full': ")) << result.err;
    }
    // The two function pointers taken from the library are not to be used after this, as this may
    // have been the last handle that kept it loaded.
    dlclose(fake);
}

#endif // ECW_TEST_FAKE_CODEC

#endif // ECW_TEST_FAKE_PLUGIN

// ---- End to end through the plug-in ----

#ifdef ECW_TEST_PLUGIN

const std::string kPlugin = ECW_TEST_PLUGIN;

// A smooth synthetic picture with some detail, grey or colour.
imageio::Image synthetic(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    imageio::Image image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.pixels.resize(std::size_t(width) * height * channels);
    // The values stay between 128 - 60 - 50 = 18 and 128 + 60 + 50 + 10 = 248, so the conversion
    // to 8 bits cannot wrap around. The channel number shifts both waves, which makes the colours
    // differ, and the checkerboard of 16-pixel squares adds edges to the smooth part.
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (std::uint32_t c = 0; c < channels; ++c)
                image.pixels[(std::size_t(y) * width + x) * channels + c] = std::uint8_t(
                    128 + 60 * std::sin(x * 0.05 + c) + 50 * std::cos(y * 0.07 - c) + ((x / 16 + y / 16) % 2) * 10);
    return image;
}

class EcwEndToEnd : public TempFolder {
protected:
    // Appends the plug-in to whatever the test passes, also to argument lists that are meant to
    // fail. The compare command refuses --plugin, so tests call ecw() directly for it.
    Outcome run(std::vector<std::string> args, bool progress = false) {
        args.push_back("--plugin");
        args.push_back(kPlugin);
        return ecw(args, progress);
    }
    // The extension of the name chooses the format. The check is an EXPECT because ASSERT cannot
    // be used in a function that returns a value; after a failed write the path is still returned
    // and the command that uses it fails in turn.
    std::string write(const std::string &name, const imageio::Image &image) {
        std::string error;
        EXPECT_TRUE(imageio::writeImage(path(name), image, error)) << error;
        return path(name);
    }
};

// The sample photograph at ratio 20: encode, info and decode agree with each
// other and with the file on disk, and the picture survives.
TEST_F(EcwEndToEnd, SamplePhotographRoundTrip) {
    const std::string ecwFile = path("flower.ecw");
    Outcome result = run({"encode", ECW_TEST_SAMPLE, ecwFile, "--ratio", "20"});
    ASSERT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
    EXPECT_EQ(result.err, "");
    // The ratio printed is the one of the file on disk.
    const auto bytes = std::filesystem::file_size(fromU8(ecwFile));
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, "%llu bytes, ratio %.2f:1 (asked 20:1)", static_cast<unsigned long long>(bytes),
                  756.0 * 504 * 3 / double(bytes));
    EXPECT_TRUE(contains(result.out, ratio)) << result.out << "\nexpected: " << ratio;
    EXPECT_TRUE(contains(result.out, ": 756 x 504 from ")) << result.out;

    result = run({"info", ecwFile});
    ASSERT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
    // The lines are compared with their column spacing. The bitmap's size is exactly the pixel
    // bytes here, since a row of 756 x 3 = 2268 bytes is a multiple of four.
    for (const char *line : {"format        ECW V2.0 wavelet (format 277, 24 bits per pixel)\n",
                             "size          756 x 504 pixels\n", "memory        1143072 bytes as a bitmap\n",
                             "dimensions    1 offered: 756 x 504\n"})
        EXPECT_TRUE(contains(result.out, line)) << result.out << "\nmissing: " << line;
    EXPECT_TRUE(contains(result.out, "bands         3\n")) << result.out;
    // The number of levels is the codec's choice, so the pattern asks for a positive number and
    // does not pin its value.
    EXPECT_TRUE(std::regex_search(result.out, std::regex("levels        [1-9][0-9]*\n"))) << result.out;
    EXPECT_TRUE(std::regex_search(result.out, std::regex("compression   [0-9]+\\.[0-9]{2}:1 achieved \\(20:1 asked\\), " +
                                                         std::to_string(bytes) + " bytes")))
        << result.out;

    result = run({"decode", ecwFile, path("full.png")});
    ASSERT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
    const std::string expected = path("full.png") + ": 756 x 504 from " + ecwFile + ", loaded in ";
    // The load time differs from run to run. The fixed start of the line is compared as text and
    // the rest by a pattern.
    EXPECT_EQ(result.out.substr(0, expected.size()), expected) << result.out;
    // The start position is capped at the length of the output because substr throws when it lies
    // beyond the end. Output that is too short then fails the checks instead of ending the test
    // with an exception.
    EXPECT_TRUE(std::regex_match(result.out.substr(std::min(expected.size(), result.out.size())),
                                 std::regex("[0-9]+\\.[0-9]{3} s\n")))
        << result.out;
    // Called without the plug-in option, which compare does not take. The floor comes from the
    // build as text, and the exit status alone tells whether the picture reached it.
    result = ecw({"compare", ECW_TEST_SAMPLE, path("full.png"), "--min", ECW_TEST_PSNR_FULL});
    EXPECT_EQ(result.status, ecwtool::kExitSuccess) << result.out << result.err;

    // A quarter-size load is the whole picture reduced, not a corner of it.
    result = run({"decode", ecwFile, path("quarter.ppm"), "--scale", "1/4"});
    ASSERT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
    EXPECT_TRUE(contains(result.out, ": 189 x 126 from ")) << result.out;
    // The photograph is reduced by area to 189 x 126 for the comparison. A load that returned the
    // top left corner at full scale would have the right size too, but would miss the floor.
    result = ecw({"compare", ECW_TEST_SAMPLE, path("quarter.ppm"), "--fit", "--min", ECW_TEST_PSNR_QUARTER});
    EXPECT_EQ(result.status, ecwtool::kExitSuccess) << result.out << result.err;
}

TEST_F(EcwEndToEnd, ReducedSizesFollowTheRequest) {
    const std::string ecwFile = path("a.ecw");
    ASSERT_EQ(run({"encode", write("a.png", synthetic(300, 200, 3)), ecwFile}).status, ecwtool::kExitSuccess);
    struct Case {
        std::vector<std::string> option;
        std::uint32_t width, height;
    };
    // The file is 300 x 200. A scale rounds up: 200 / 3 = 66.67 gives 67, and 1/1000 still leaves
    // one pixel. A box takes the tighter side: 1000x50 is bound by its height, 50 / 200 = 1/4, so
    // the width is 75. With the exclamation mark the sides are independent: 1000 is cut to 300 and
    // 50 stays. With one side given the other is rounded to the nearest: 7 x 200 / 300 = 4.67
    // gives 5.
    const Case cases[] = {
        {{}, 300, 200},
        {{"--scale", "1/1"}, 300, 200},
        {{"--scale", "1/3"}, 100, 67}, // sides rounded up
        {{"--scale", "1/1000"}, 1, 1},
        {{"--size", "150x100"}, 150, 100},
        {{"--size", "1000x50"}, 75, 50},   // a box: fitted inside, the aspect ratio kept
        {{"--size", "100x100"}, 100, 67},
        {{"--size", "1000x1000"}, 300, 200}, // never larger than the file
        {{"--size", "1000x50!"}, 300, 50}, // exact: each side clamped to the file's
        {{"--size", "100x100!"}, 100, 100},
        {{"--size", "150x"}, 150, 100},  // one side: the other keeps the aspect ratio
        {{"--size", "x50"}, 75, 50},
        {{"--size", "7x"}, 7, 5},        // 4.67 rounded
        {{"--size", "x1000"}, 300, 200}, // never larger than the file
    };
    for (const Case &c : cases) {
        // The cases share one output name, so each decode also has to replace the file of the one
        // before; a stale file would show the previous case's size.
        std::vector<std::string> args = {"decode", ecwFile, path("out.tif")};
        args.insert(args.end(), c.option.begin(), c.option.end());
        const Outcome result = run(args);
        ASSERT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
        imageio::Image image;
        std::string error;
        ASSERT_TRUE(imageio::readImage(path("out.tif"), image, error)) << error;
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
    }
}

// Every redraw of the bar fits the terminal (COLUMNS) with its last column
// free, dropping the bar where even a short one does not fit; the
// percentages only go up, and end at 100% once the file is in place.
TEST_F(EcwEndToEnd, ProgressFitsTheTerminal) {
    // The file w.ecw is made first, without a bar, because the decode case below needs it as
    // input.
    const std::string input = write("w.png", synthetic(256, 200, 3));
    ASSERT_EQ(run({"encode", input, path("w.ecw")}).status, ecwtool::kExitSuccess);
    struct Case {
        std::vector<std::string> args;
    };
    const Case cases[] = {{{"encode", input, path("v.ecw")}}, {{"decode", path("w.ecw"), path("v.png")}}};
    for (const Case &c : cases) {
        // The widths go from roomy to one that has no space for a bar; the last check of the loop
        // body ties 12 columns to a line without brackets.
        for (const char *columns : {"80", "40", "26", "12"}) {
            SCOPED_TRACE(c.args[0] + " in " + columns + " columns");
            // Set inside the loop, so the variable is restored before the next width is set, and
            // also when an assertion leaves the test early.
            const testsupport::ScopedEnv width("COLUMNS", columns);
            const Outcome shown = run(c.args, true);
            ASSERT_EQ(shown.status, ecwtool::kExitSuccess) << shown.err;
            std::vector<int> percents;
            std::string line;
            // Splits the output into the single redraws. A carriage return starts a redraw and a
            // line break ends the last one, so both close the text gathered so far. The empty
            // piece before the first carriage return is skipped.
            for (const char ch : shown.err) {
                if (ch != '\r' && ch != '\n') {
                    line += ch;
                    continue;
                }
                if (!line.empty()) {
                    // Strictly shorter than the terminal: with 80 columns at most 79 characters.
                    // Filling the last column can make a terminal wrap, and the next carriage
                    // return would then redraw on a new line.
                    EXPECT_LT(line.size(), std::size_t(std::stoi(columns))) << line;
                    EXPECT_EQ(line.rfind(c.args[0] + " ", 0), 0u) << line;
                    // The number starts after the last space or bracket, which covers lines with
                    // and without a bar as well as padded numbers; stoi stops at the percent sign.
                    percents.push_back(std::stoi(line.substr(line.find_last_of(" ]") + 1)));
                }
                line.clear();
            }
            ASSERT_FALSE(percents.empty());
            // Sorted, and by the next check without equal neighbours, means strictly rising: a
            // redraw that shows the same percentage again counts as an error.
            EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << shown.err;
            EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end()) << shown.err;
            EXPECT_EQ(percents.back(), 100);
            EXPECT_EQ(contains(shown.err, "["), std::string(columns) != "12") << shown.err;
        }
    }
}

// --ratio 1 and --lossless are lossless; a ratio so low that the lossy file
// would come out larger than the lossless one (2:1 on the sample photograph,
// which compresses losslessly by about 2.2) gives the lossless file, which
// the summary says, and one where lossy is smaller (3:1) the lossy file.
TEST_F(EcwEndToEnd, LowRatiosGiveTheSmallerOfLossyAndLossless) {
    // The reference for the pixel comparison below. Equality with it is what decides whether a
    // file counts as lossless here, not what the tool says.
    imageio::Image original;
    std::string error;
    ASSERT_TRUE(imageio::readImage(ECW_TEST_SAMPLE, original, error)) << error;
    struct Case {
        std::vector<std::string> option;
        bool lossless;
        bool compared; // the summary says the lossless file was kept
    };
    // The order matters: the lossless cases come first and set losslessBytes, which the last,
    // lossy case is measured against. If that one ran first it would be compared with 0 and fail.
    const Case cases[] = {
        {{"--lossless"}, true, false},
        {{"--ratio", "1"}, true, false},
        {{"--ratio", "2"}, true, true},
        {{"--ratio", "3"}, false, false},
    };
    std::uintmax_t losslessBytes = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option.back());
        std::vector<std::string> args = {"encode", ECW_TEST_SAMPLE, path("x.ecw")};
        args.insert(args.end(), c.option.begin(), c.option.end());
        Outcome result = run(args);
        ASSERT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
        EXPECT_EQ(contains(result.out, ", lossless: no larger than the "), c.compared) << result.out;
        const std::uintmax_t bytes = std::filesystem::file_size(dir_ / "x.ecw");
        ASSERT_EQ(run({"decode", path("x.ecw"), path("back.ppm")}).status, ecwtool::kExitSuccess);
        imageio::Image back;
        ASSERT_TRUE(imageio::readImage(path("back.ppm"), back, error)) << error;
        // The check works both ways: a lossless case must give the same pixels and the lossy one
        // must not, which shows that the lossy file was really kept and not the lossless one.
        EXPECT_EQ(back.pixels == original.pixels, c.lossless);
        if (c.lossless) {
            // The first lossless case sets the size and the others must match it, so that
            // --lossless, ratio 1 and the fallback at ratio 2 agree on the size of their file.
            EXPECT_TRUE(losslessBytes == 0 || bytes == losslessBytes);
            losslessBytes = bytes;
        } else {
            EXPECT_LT(bytes, losslessBytes);
        }
    }
}

// Reads in binary mode, without any translation of line ends. A file that cannot be opened gives
// an empty string rather than an error, so callers need to check for that where it matters.
std::string readFile(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --threads reaches the codec (through ECW_THREADS, which the command sets
// for itself) and changes neither the file nor the decoded pixels, full or
// reduced.
TEST_F(EcwEndToEnd, ThreadCountChangesNeitherFileNorPixels) {
    // Removes the variable for this test and brings back the old value at the end. That is needed
    // because the runs below set it in this very process and leave it set, which would otherwise
    // reach the tests that follow.
    const testsupport::ScopedEnv restore("ECW_THREADS", nullptr);
    std::string firstFile, firstFull, firstReduced;
    for (const char *threads : {"1", "3", "8"}) {
        SCOPED_TRACE(threads);
        Outcome result = run({"encode", ECW_TEST_SAMPLE, path("x.ecw"), "--threads", threads});
        ASSERT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
        ASSERT_NE(std::getenv("ECW_THREADS"), nullptr);
        // The tool runs in this process, so the value it set for the codec can be read here after
        // it returns.
        EXPECT_STREQ(std::getenv("ECW_THREADS"), threads);
        ASSERT_EQ(run({"decode", path("x.ecw"), path("full.ppm"), "--threads", threads}).status, ecwtool::kExitSuccess);
        ASSERT_EQ(run({"decode", path("x.ecw"), path("reduced.ppm"), "--scale", "1/3", "--threads", threads}).status,
                  ecwtool::kExitSuccess);
        const std::string file = readFile(path("x.ecw")), full = readFile(path("full.ppm")),
                          reduced = readFile(path("reduced.ppm"));
        // Guards against a vacuous pass: two files that could not be read would both be empty
        // strings and compare as equal.
        ASSERT_FALSE(file.empty());
        // The round with one thread supplies the reference; those with 3 and 8 threads are
        // compared with it byte for byte.
        if (firstFile.empty()) {
            firstFile = file;
            firstFull = full;
            firstReduced = reduced;
            continue;
        }
        // Written as a comparison inside EXPECT_TRUE, so that a difference does not print the
        // whole binary contents, as EXPECT_EQ would.
        EXPECT_TRUE(file == firstFile);
        EXPECT_TRUE(full == firstFull);
        EXPECT_TRUE(reduced == firstReduced);
    }
}

// Without a usable temporary folder an encode, whose plug-in and codec keep
// their files there, stops at once and says where; a decode into a file,
// which needs none, goes on.
TEST_F(EcwEndToEnd, MissingTemporaryFolderStopsOnlyWhatNeedsIt) {
    // The input and the file to decode are made before TMPDIR is changed, since the encode itself
    // needs a working temporary folder. The test's own folder is not affected by the change: dir_
    // was fixed in SetUp.
    const std::string input = write("m.png", synthetic(140, 130, 3));
    ASSERT_EQ(run({"encode", input, path("m.ecw")}).status, ecwtool::kExitSuccess);
    const std::string missing = path("no such folder");
    const testsupport::ScopedEnv tmpdir("TMPDIR", missing.c_str());
    const Outcome encode = run({"encode", input, path("n.ecw")});
    EXPECT_EQ(encode.status, ecwtool::kExitFailure);
    EXPECT_TRUE(contains(encode.err, "cannot make a temporary folder in '" + missing + "': No such file or directory"))
        << encode.err;
    EXPECT_FALSE(std::filesystem::exists(path("n.ecw")));
    const Outcome decode = run({"decode", path("m.ecw"), path("m.ppm")});
    EXPECT_EQ(decode.status, ecwtool::kExitSuccess) << decode.err;
    // The command must not repair the environment for itself: after both runs the variable still
    // names the missing folder.
    EXPECT_STREQ(std::getenv("TMPDIR"), missing.c_str());
}

// ECW_THREADS is held to --threads' rule: a value the option refuses is a
// usage error of encode and decode, before any file is
// touched; a good one is used; --threads given replaces it.
TEST_F(EcwEndToEnd, ThreadsVariableIsCheckedLikeTheOption) {
    const std::string input = write("t.png", synthetic(140, 130, 3));
    struct Case {
        const char *value;
        int status;
    };
    // The bad values cover text, numbers below and above the range, and a trailing space, which
    // must not be skipped. 64 and 65 lie on either side of the upper limit.
    const Case cases[] = {{"abc", 2}, {"0", 2}, {"-3", 2}, {"1000", 2}, {"65", 2}, {"4 ", 2}, {"4", 0}, {"64", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const testsupport::ScopedEnv variable("ECW_THREADS", c.value);
        // The rounds share one output name, so a file left by an earlier round would hide that
        // this one wrote nothing.
        std::filesystem::remove(path("t.ecw"));
        const Outcome encode = run({"encode", input, path("t.ecw")});
        EXPECT_EQ(encode.status, c.status) << encode.err;
        EXPECT_EQ(std::filesystem::exists(path("t.ecw")), c.status == 0);
        if (c.status != 0) {
            EXPECT_TRUE(contains(encode.err, std::string("ECW_THREADS needs a whole number from 1 to 64, as --threads "
                                                         "does, not '") + c.value + "'"))
                << encode.err;
            // The input in.ecw does not exist, and yet the status is the one for usage and not the
            // one for an unreadable file, which shows that the variable is checked before the
            // input is opened.
            EXPECT_EQ(run({"decode", path("in.ecw"), path("t.png")}).status, 2);
            // With the option given, the bad variable must not matter at all, not even as a
            // warning status.
            EXPECT_EQ(run({"encode", input, path("t.ecw"), "--threads", "2"}).status, 0);
        }
    }
}

// Input that is not 8-bit grey or RGB is converted by the image library's
// rule and said so in one line on standard error, unless -q; -v adds the
// time of each step.
TEST_F(EcwEndToEnd, ConversionsAreNotedAndTimesShown) {
    // A PPM with a maximum of 65535 stores two bytes per sample, the high one first, which is the
    // order of the two appends below. The multiplication by 977 spreads the values over the 16-bit
    // range, so that they really need rounding.
    std::string deep = "P6\n160 130\n65535\n";
    for (std::size_t i = 0; i < std::size_t(160) * 130 * 3; ++i) {
        const unsigned v = unsigned(i * 977 % 65536);
        deep += char(v >> 8);
        deep += char(v & 255);
    }
    std::ofstream(dir_ / "deep.ppm", std::ios::binary) << deep;
    Outcome result = run({"encode", path("deep.ppm"), path("x.ecw")});
    ASSERT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
    // The whole error text is compared, so the note must come once and with nothing beside it.
    EXPECT_EQ(result.err, "ecw: note: '" + path("deep.ppm") + "': 16-bit samples rounded to 8 bits\n");
    result = run({"encode", path("deep.ppm"), path("x.ecw"), "-q"});
    ASSERT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
    EXPECT_EQ(result.err, "");
    // -q silences the summary on standard output as well as the note; the exit status alone tells
    // that the encode worked.
    EXPECT_EQ(result.out, "");
    const std::regex times("time: read [0-9.]+ s, plug-in [0-9.]+ s, write [0-9.]+ s, total [0-9.]+ s\n");
    result = run({"encode", write("in.ppm", synthetic(160, 130, 3)), path("x.ecw"), "-v"});
    ASSERT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
    EXPECT_TRUE(std::regex_search(result.err, times)) << result.err;
    result = run({"decode", path("x.ecw"), path("x.png"), "-v"});
    ASSERT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
    // A decode names its first step "open" where an encode says "read", so the two commands need
    // patterns of their own.
    EXPECT_TRUE(std::regex_search(result.err, std::regex("time: open [0-9.]+ s, plug-in [0-9.]+ s, write [0-9.]+ s, "
                                                         "total [0-9.]+ s\n")))
        << result.err;
}

TEST_F(EcwEndToEnd, GreyInputIsSavedAsEqualColours) {
    const imageio::Image grey = synthetic(160, 130, 1);
    // Ratio 1 is lossless, so the three channels must come back exactly equal. With a lossy ratio
    // small differences between them could be the codec's doing and would prove nothing about the
    // conversion from grey.
    ASSERT_EQ(run({"encode", write("grey.pgm", grey), path("grey.ecw"), "--ratio", "1"}).status,
              ecwtool::kExitSuccess);
    ASSERT_EQ(run({"decode", path("grey.ecw"), path("back.ppm")}).status, ecwtool::kExitSuccess);
    imageio::Image back;
    std::string error;
    ASSERT_TRUE(imageio::readImage(path("back.ppm"), back, error)) << error;
    ASSERT_EQ(back.channels, 3u);
    std::size_t unequal = 0;
    // The limit p + 2 keeps the last group within the buffer. The groups that differ are counted
    // and checked once, after the loop.
    for (std::size_t p = 0; p + 2 < back.pixels.size(); p += 3)
        unequal += back.pixels[p] != back.pixels[p + 1] || back.pixels[p] != back.pixels[p + 2];
    EXPECT_EQ(unequal, 0u);
    double db = 0;
    // The grey original is compared directly with the colour image, so the function must accept
    // images with different numbers of channels.
    ASSERT_TRUE(imageio::psnr(grey, back, db, error)) << error;
    EXPECT_GT(db, 40.0);
}

TEST_F(EcwEndToEnd, FailuresAreOneLineAndStatus1) {
    const std::string good = write("good.png", synthetic(200, 150, 3));
    // One pixel short of the smallest accepted width, while the height is just enough, so one
    // short side alone must be refused.
    const std::string small = write("small.png", synthetic(127, 128, 3));
    std::ofstream(dir_ / "not.ecw") << "this is a text file, not an ECW file\n";
    const std::string notEcw = path("not.ecw");
    ASSERT_EQ(run({"encode", good, path("good.ecw")}).status, ecwtool::kExitSuccess);
    // Rows stop halfway: found by the row fetch in the middle of the save.
    std::ofstream(dir_ / "cut.ppm", std::ios::binary) << "P6\n200 150\n255\n" << std::string(200 * 3 * 70, 'x');
    // Readable by nobody but the superuser, who reads everything.
    std::ofstream(dir_ / "locked.ecw") << "x";
    std::filesystem::permissions(dir_ / "locked.ecw", std::filesystem::perms::none);
    // The locked file tests nothing for the superuser, who may read it in spite of its
    // permissions. The table then repeats the text file in its place, so the number of cases stays
    // the same.
    const bool superuser = ::geteuid() == 0;
    // A name whose 8-bit form passes the codec's 260 bytes (a folder's name
    // and the file's each within the system's 255).
    std::filesystem::create_directory(dir_ / std::string(200, 'd'));
    // Below the test's folder the name alone takes 200 + 1 + 60 + 4 = 265 bytes, so it passes the
    // limit of 260 however short the path of the temporary folder is.
    const std::string longName = path(std::string(200, 'd') + "/" + std::string(60, 'n') + ".ecw");
    // A copy of a file that can be decoded, so that the length of the name is the one thing wrong
    // with it.
    std::filesystem::copy_file(dir_ / "good.ecw", fromU8(longName));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"info", path("absent.ecw")}, "ecw: cannot read '" + path("absent.ecw") + "': no such file"},
        {{"decode", path("absent.ecw"), path("x.png")}, "ecw: cannot read '" + path("absent.ecw") + "': no such file"},
        {{"info", notEcw}, "ecw: cannot read '" + notEcw + "': "},
        {{"decode", notEcw, path("x.png")}, "ecw: cannot read '" + notEcw + "': "},
        {{"info", u8(dir_)}, "ecw: cannot read '" + u8(dir_) + "': is a directory"},
        {{"encode", path("absent.png"), path("x.ecw")}, "ecw: cannot read '" + path("absent.png") + "': no such file"},
        {{"encode", notEcw, path("x.ecw")},
         "ecw: cannot read '" + notEcw + "': not a PNG, PPM/PGM, TIFF or JPEG file"},
        {{"encode", path("cut.ppm"), path("x.ecw")}, "ecw: cannot read '" + path("cut.ppm") + "': "},
        {{"decode", longName, path("x.png")},
         "ecw: cannot read '" + longName + "': the name takes " + std::to_string(longName.size() + 1) +
             " bytes with its terminator; the codec opens names of at most 260"},
        {{"decode", superuser ? notEcw : path("locked.ecw"), path("x.png")},
         superuser ? "ecw: cannot read '" + notEcw + "': " : "ecw: cannot read '" + path("locked.ecw") + "': Permission denied"},
        {{"encode", small, path("x.ecw")},
         "ecw: cannot write '" + path("x.ecw") + "': the image is smaller than 128 x 128 pixels (FLT_IMAGE_TOO_SMALL)"},
        {{"encode", good, path("missing/x.ecw")},
         "ecw: cannot write '" + path("missing/x.ecw") + "': No such file or directory"},
        {{"decode", path("good.ecw"), path("missing/x.png")},
         "ecw: cannot write '" + path("missing/x.png") + "': No such file or directory"},
    };
    for (const Case &c : cases) {
        const Outcome result = run(c.args);
        EXPECT_EQ(result.status, ecwtool::kExitFailure) << c.message;
        // The message is compared as a prefix. Entries that end in a colon leave the reason open
        // where it comes from the codec or a library, while the others pin it.
        EXPECT_EQ(result.err.substr(0, c.message.size()), c.message) << result.err;
        // One line break in the whole text: the error is a single line, without the usage text
        // that follows bad arguments.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(result.out, "");
        // Most of the cases name these two files as output, so neither may appear after any of
        // them, whether the failure came before or during the work.
        EXPECT_FALSE(std::filesystem::exists(dir_ / "x.ecw")) << c.message;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "x.png")) << c.message;
    }
    // A failed save leaves an existing destination as it was.
    std::ofstream(dir_ / "keep.ecw") << "old contents";
    // The image is too small, so the save fails although the destination exists and could be
    // written. The old contents must survive this, which means that the destination is not emptied
    // before the save has succeeded.
    EXPECT_EQ(run({"encode", small, path("keep.ecw")}).status, ecwtool::kExitFailure);
    std::ifstream keep(dir_ / "keep.ecw");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(keep), {}), "old contents");
}

TEST_F(EcwEndToEnd, NonAsciiNamesReachThePluginIntact) {
    // The names are given as UTF-8 bytes, so they do not depend on the encoding in which the
    // source is compiled. This one has letters of two bytes; the output below adds characters of
    // three bytes, a space and accents.
    const std::string input = write("\xd1\x84\xd0\xbe\xd1\x82\xd0\xbe.png", synthetic(200, 150, 3)); // "фото"
    const std::string output = path("\xe5\x86\x99\xe7\x9c\x9f \xc3\xa9t\xc3\xa9.ecw");                 // "写真 été"
    Outcome result = run({"encode", input, output});
    ASSERT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
    // Looked up by the exact name that was asked for: a name garbled on its way through the wide
    // form would have made a file under another name, with the same exit status.
    EXPECT_TRUE(std::filesystem::exists(fromU8(output)));
    result = run({"decode", output, path("\xc3\xa9.png")});
    EXPECT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
    // Invalid UTF-8 cannot become a wide name.
    result = run({"encode", input, path("bad\xff.ecw")});
    // The byte 0xFF cannot occur in UTF-8, so the name has no wide form to hand to the plug-in. It
    // must be refused with a reason instead of being altered to a name that was not asked for.
    EXPECT_EQ(result.status, ecwtool::kExitFailure);
    EXPECT_TRUE(contains(result.err, "is not valid UTF-8")) << result.err;
}

TEST_F(EcwEndToEnd, ProgressBarOnlyWhenAsked) {
    const std::string input = write("p.png", synthetic(256, 200, 3));
    Outcome quiet = run({"encode", input, path("p.ecw")}, false);
    ASSERT_EQ(quiet.status, ecwtool::kExitSuccess) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    quiet = run({"decode", path("p.ecw"), path("p.png")}, false);
    EXPECT_EQ(quiet.err, "");

    // Each bar counts up to 100% (every row fetched, every line delivered)
    // and ends its line.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"encode", input, path("q.ecw")},
          std::vector<std::string>{"decode", path("p.ecw"), path("q.png"), "--scale", "1/2"}}) {
        const Outcome shown = run(args, true);
        ASSERT_EQ(shown.status, ecwtool::kExitSuccess) << shown.err;
        const std::string label = args[0];
        // The carriage return comes first, so the bar starts at the left edge of the line whatever
        // stood there.
        EXPECT_EQ(shown.err.rfind("\r" + label + " [", 0), 0u) << shown.err;
        // A full bar is 40 characters, and the line break follows the 100% directly. The check
        // after this one finds no other line break, so all earlier redraws overwrote the same
        // line.
        EXPECT_TRUE(contains(shown.err, "\r" + label + " [" + std::string(40, '#') + "] 100%\n")) << shown.err;
        EXPECT_EQ(std::count(shown.err.begin(), shown.err.end(), '\n'), 1);
    }
}

// What a console write may take now: never the first bytes of a character
// whose last bytes have not come (it would show as two wrong ones).
TEST(ConsoleText, WholeUtf8PrefixHoldsBackOnlyACutCharacter) {
    // `whole` is the number of leading bytes that can be written now. The first byte of a
    // character tells how many follow: after 0xE5 two more are due, so "a", 0xE5, 0x86 gives 1 and
    // the last two bytes wait. Bytes that cannot start or complete a character pass at once,
    // because no later input could make them whole and holding them back would block the output.
    const struct {
        std::string text;
        std::size_t whole;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xD0\x9F", 2},                   // П whole
        {"a\xD0", 1},                       // П's first byte
        {"a\xE5\x86", 1},                   // 写 cut after two of three
        {"a\xE5\x86\x99", 4},               // 写 whole
        {"a\xF0\x9F\x98", 1},               // a four-byte character cut
        {"a\xF0\x9F\x98\x80", 5},
        {"a\x80\x80", 3},                    // stray continuation bytes pass
        {"a\xFF", 2},                        // a byte that starts nothing passes
        {"\xD0\x9F\xD1", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(ecwtool::printable(c.text));
        EXPECT_EQ(ecwtool::wholeUtf8Prefix(c.text), c.whole);
    }
}

// A bar fed faster than it may redraw shows its first state and its end; fed
// slowly, every change. A console redraw costs more than a small image's
// whole save.
TEST(ProgressBar, RedrawnAtMostFiveTimesASecondButAlwaysAtTheEnd) {
    // The fast case feeds five updates without a pause and expects the first and the last; the
    // slow one waits 50 ms longer than the redraw interval after each, so that none falls within
    // it.
    const struct {
        const char *what;
        std::chrono::milliseconds pause;
        std::vector<std::string> shown;
    } cases[] = {
        {"fast", std::chrono::milliseconds(0), {"  0%", "100%"}},
        {"slow", ecwtool::kRedrawEvery + std::chrono::milliseconds(50), {"  0%", " 25%", " 50%", " 75%", "100%"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::ostringstream out;
        {
            // With a total of 4 the updates 0 to 4 stand for steps of 25%. The inner scope ends
            // the bar's life before the output is read, so anything written at its end is
            // included.
            ecwtool::Progress bar(out, true, "x", 4);
            for (std::uint64_t done = 0; done <= 4; ++done) {
                bar.update(done);
                std::this_thread::sleep_for(c.pause);
            }
        }
        std::vector<std::string> shown;
        // Takes the three characters before each percent sign and the sign itself. The number is
        // padded to three places, which is why the expected strings have leading spaces.
        for (std::size_t at = out.str().find('%'); at != std::string::npos; at = out.str().find('%', at + 1))
            shown.push_back(out.str().substr(at - 3, 4));
        EXPECT_EQ(shown, c.shown) << out.str();
    }
}

// ---- Many files, verify, regions ----

std::vector<char> readBytes(const std::filesystem::path &file) {
    // Like readFile, but as bytes that a test can change and write back. A missing file gives an
    // empty vector, which tiffCompressionTag turns into 0.
    std::ifstream in(file, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// The compression tag (259) of a little-endian TIFF's first directory, or 0.
std::uint32_t tiffCompressionTag(const std::vector<char> &bytes) {
    // Reads n bytes as a little-endian number, starting from the highest: the bytes 03 01 give
    // 0x0103. It does not check the range itself; the conditions around its calls keep the reads
    // inside the data.
    const auto at = [&](std::size_t i, int n) {
        std::uint32_t v = 0;
        for (int k = n - 1; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(bytes[i + std::size_t(k)]);
        return v;
    };
    if (bytes.size() < 8 || bytes[0] != 'I' || bytes[1] != 'I') return 0;
    // Bytes 4 to 7 of a TIFF header hold the offset of the first directory. The directory starts
    // with a 2-byte count, followed by entries of 12 bytes each.
    const std::size_t ifd = at(4, 4);
    if (ifd + 2 > bytes.size()) return 0;
    const std::uint32_t entries = at(ifd, 2);
    // Stops at the count the file states or at the last entry that lies wholly within the data,
    // whichever comes first, so a file cut short ends the search with 0.
    for (std::uint32_t e = 0; e < entries && ifd + 2 + 12 * (e + 1) <= bytes.size(); ++e) {
        const std::size_t entry = ifd + 2 + 12 * e;
        // The value of an entry starts at its byte 8. The compression is a 2-byte number, stored
        // at the front of that field, so two bytes are enough.
        if (at(entry, 2) == 259) return at(entry + 8, 2);
    }
    return 0;
}

// The null device keeps nothing, so it needs no format; any other name
// without a known extension still does.
TEST_F(EcwEndToEnd, NullDeviceNeedsNoFormat) {
    // A real file is needed even with the null device as output: the decode itself still runs and
    // has to succeed.
    ASSERT_EQ(run({"encode", write("n.png", synthetic(160, 130, 3)), path("n.ecw")}).status, ecwtool::kExitSuccess);
    Outcome r = run({"decode", path("n.ecw"), "/dev/null"});
    EXPECT_EQ(r.status, ecwtool::kExitSuccess) << r.err;
    r = run({"decode", path("n.ecw"), path("n.unknown")});
    EXPECT_EQ(r.status, ecwtool::kExitUsage) << r.err;
    EXPECT_TRUE(contains(r.err, "cannot tell the format")) << r.err;
}

TEST_F(EcwEndToEnd, TiffCompressionAndJpegQualityOptions) {
    ASSERT_EQ(run({"encode", write("c.png", synthetic(200, 150, 3)), path("c.ecw")}).status, ecwtool::kExitSuccess);
    const struct {
        const char *given;
        // A null `given` leaves the option out. The default must then carry the same tag as an
        // explicit deflate.
        std::uint32_t tag; // TIFF's compression numbers
    } compressions[] = {{nullptr, 8}, {"none", 1}, {"lzw", 5}, {"deflate", 8}};
    for (const auto &c : compressions) {
        SCOPED_TRACE(c.given ? c.given : "default");
        const std::string out = path(std::string("c-") + (c.given ? c.given : "default") + ".tif");
        std::vector<std::string> args{"decode", path("c.ecw"), out};
        if (c.given) {
            args.push_back("--compression");
            args.push_back(c.given);
        }
        const Outcome r = run(args);
        ASSERT_EQ(r.status, ecwtool::kExitSuccess) << r.err;
        EXPECT_EQ(tiffCompressionTag(readBytes(out)), c.tag);
    }
    // Refused before any work: bad values, and an option for another format.
    const struct {
        std::vector<std::string> options;
        const char *says;
    } refused[] = {
        {{"--quality", "0"}, "--quality needs a whole number from 1 to 100, not '0'"},
        {{"--quality", "101"}, "--quality needs a whole number from 1 to 100, not '101'"},
        {{"--quality", "high"}, "--quality needs a whole number from 1 to 100"},
        {{"--quality", "50"}, "--quality is for JPEG output"},
        {{"--compression", "zip"}, "--compression needs none, lzw or deflate, not 'zip'"},
        {{"--compression", "lzw", "--format", "png"}, "--compression is for TIFF output"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args{"decode", path("c.ecw"), path("refused.png")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome r = run(args);
        EXPECT_EQ(r.status, ecwtool::kExitUsage) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_FALSE(std::filesystem::exists(path("refused.png")));
    }
}


// The stream is a temporary that is closed at the end of the statement, so the data has reached
// the file when the function returns and a command run next sees all of it.
void writeBytes(const std::filesystem::path &file, const std::vector<char> &bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// Each kind of damage is found without a decode and named on the file's
// line; the exit status says whether every file was sound.
TEST_F(EcwEndToEnd, VerifyNamesEachDamagedFile) {
    const std::string sound = path("sound.ecw");
    ASSERT_EQ(run({"encode", write("in.png", synthetic(300, 200, 3)), sound}).status, ecwtool::kExitSuccess);
    const std::vector<char> good = readBytes(fromU8(sound));
    // The header gives its own size in bytes 12 and 13, low byte first: 0x60 and 0x01 would mean
    // 96 + 256 = 352. The casts are needed because char may be signed, and a byte above 127 would
    // turn negative.
    const std::size_t headerSize = std::uint8_t(good[12]) | std::size_t(std::uint8_t(good[13])) << 8;
    struct Case {
        const char *name;
        std::size_t flip; // the byte flipped, or the length kept when `cut`
        bool cut;
        std::string line; // what follows "NAME: "
    };
    // The offsets choose the part that is hit. 40 bytes before the end lies in block data.
    // headerSize + 9 is past the 8-byte offset that opens an index group and so falls into the
    // entry of its first block, which is why block 0 is named. Byte 16 lies in the header. An
    // entry with `cut` and 0 keeps nothing.
    const Case cases[] = {
        {"block.ecw", good.size() - 40, false, "damaged: block "},
        {"cut.ecw", good.size() - 40, true, "damaged: header: file size "},
        {"index.ecw", headerSize + 9, false, "damaged: block 0 of level "},
        {"header.ecw", 16, false, "damaged: header: checksum mismatch"},
        {"empty.ecw", 0, true, "damaged: not a file of this codec"},
    };
    // The output must follow the order of the arguments: the sound file first, then the table's
    // files, then the absent one. The lines are read back in the same order below.
    std::vector<std::string> args = {"verify", sound};
    for (const Case &c : cases) {
        std::vector<char> bytes = good;
        if (c.cut)
            bytes.resize(c.flip);
        else
            bytes[c.flip] = char(bytes[c.flip] ^ 0x20);
        writeBytes(dir_ / c.name, bytes);
        args.push_back(path(c.name));
    }
    args.push_back(path("absent.ecw"));
    const Outcome result = run(args);
    EXPECT_EQ(result.status, ecwtool::kExitFailure);
    // For verify, damage and even a missing file are results, so they go to standard output with
    // the others and the error stream stays empty.
    EXPECT_EQ(result.err, "");
    std::istringstream lines(result.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(std::regex_match(line, std::regex(".*sound\\.ecw: sound, [0-9,]+ blocks, [0-9,]+ coded bytes, checked in "
                                                  "[0-9.]+ s")))
        << line;
    for (const Case &c : cases) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line.rfind(path(c.name) + ": " + c.line, 0), 0u) << line << "\nexpected: " << c.line;
    }
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, path("absent.ecw") + ": cannot read: no such file");
    ASSERT_TRUE(std::getline(lines, line));
    // Seven files: one sound, five damaged and one absent. The absent one counts in the total.
    EXPECT_EQ(line, "1 of 7 files sound");
    EXPECT_FALSE(std::getline(lines, line)) << line;

    // A flipped byte that info does not notice, verify does; -q keeps only it.
    EXPECT_EQ(run({"info", path("block.ecw")}).status, ecwtool::kExitSuccess);
    // -q drops the lines of sound files and the closing count, so the one remaining line is the
    // damaged file's.
    const Outcome quiet = run({"verify", "-q", sound, path("block.ecw"), "--threads", "1"});
    EXPECT_EQ(quiet.status, ecwtool::kExitFailure);
    EXPECT_EQ(quiet.out.rfind(path("block.ecw") + ": damaged: block ", 0), 0u) << quiet.out;
    EXPECT_EQ(std::count(quiet.out.begin(), quiet.out.end(), '\n'), 1) << quiet.out;
    EXPECT_EQ(run({"verify", sound}).status, ecwtool::kExitSuccess);
}

// info of several files: each shown, one that cannot be read reported and
// the others still shown; --json gives one object per line with the same
// facts.
TEST_F(EcwEndToEnd, InfoOfManyFilesAndAsJson) {
    ASSERT_EQ(run({"encode", write("a.png", synthetic(300, 200, 3)), path("a.ecw")}).status, ecwtool::kExitSuccess);
    // The quotes and the space in the name are there for the JSON output further down, where they
    // must be escaped; the plain listing shows them as they are.
    ASSERT_EQ(run({"encode", write("b.png", synthetic(130, 140, 1)), path("b \"q\".ecw"), "--lossless"}).status,
              ecwtool::kExitSuccess);
    Outcome result = run({"info", path("a.ecw"), path("absent.ecw"), path("b \"q\".ecw")});
    EXPECT_EQ(result.status, ecwtool::kExitFailure);
    EXPECT_EQ(result.err, "ecw: cannot read '" + path("absent.ecw") + "': no such file\n");
    EXPECT_TRUE(contains(result.out, "file          " + path("a.ecw") + "\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "size          300 x 200 pixels\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "\nfile          " + path("b \"q\".ecw") + "\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "size          130 x 140 pixels\n")) << result.out;
    EXPECT_TRUE(contains(result.out, ", lossless\n")) << result.out;

    result = run({"info", "--json", path("a.ecw"), path("b \"q\".ecw")});
    ASSERT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
    std::istringstream lines(result.out);
    std::string a, b, rest;
    // One object per line and nothing after the second: no enclosing list and no closing summary
    // that would break a reader working line by line.
    ASSERT_TRUE(std::getline(lines, a) && std::getline(lines, b));
    EXPECT_FALSE(std::getline(lines, rest)) << rest;
    const auto bytesOf = [&](const char *name) { return std::to_string(std::filesystem::file_size(dir_ / name)); };
    // The path is put into a pattern, so its special characters, such as the dot, get a backslash
    // first. The size 180000 is 300 x 200 x 3, and the target ratio of 20 is the default, since
    // the encode above was given none.
    EXPECT_TRUE(std::regex_match(
        a, std::regex("\\{\"file\":\"" + std::regex_replace(path("a.ecw"), std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                      "\",\"format\":\\{\"name\":\"ECW V2.0 wavelet\",\"code\":277,\"bitsPerPixel\":24\\},"
                      "\"width\":300,\"height\":200,\"bitmapBytes\":180000,\"dimensions\":\\[\\[300,200\\]\\],"
                      "\"bands\":3,\"levels\":[1-9],\"ratio\":[0-9]+\\.[0-9]{2},\"targetRatio\":20,\"fileBytes\":" +
                      bytesOf("a.ecw") + ",\"lossless\":false,\"georeferencing\":null\\}")))
        << a;
    // Quotes in a name are escaped.
    EXPECT_TRUE(contains(b, "b \\\"q\\\".ecw\",")) << b;
    EXPECT_TRUE(contains(b, "\"width\":130,\"height\":140,")) << b;
    EXPECT_TRUE(contains(b, "\"targetRatio\":1,\"fileBytes\":" + bytesOf("b \"q\".ecw") + ",\"lossless\":true,\"georeferencing\":null}"))
        << b;

    // A file that cannot be read has its line too, with the reason, which
    // the error stream also gets; the exit status says so.
    result = run({"info", "--json", path("absent.ecw"), path("a.ecw")});
    EXPECT_EQ(result.status, ecwtool::kExitFailure);
    EXPECT_EQ(result.err, "ecw: cannot read '" + path("absent.ecw") + "': no such file\n");
    // The object for the failed file stands at its place in the order of the arguments, so a
    // reader can match lines to inputs. Its text is the message of the error stream without the
    // tool's name in front.
    EXPECT_EQ(result.out.rfind("{\"file\":\"" + path("absent.ecw") + "\",\"error\":\"cannot read '" +
                                   path("absent.ecw") + "': no such file\"}\n{\"file\":\"" + path("a.ecw") + "\",",
                               0),
              0u)
        << result.out;
}

// Windows of a lossless file, at its edges and inside, are its pixels
// exactly; --size and --scale apply to the window.
TEST_F(EcwEndToEnd, RegionsAtTheEdgesAreTheFilesPixels) {
    // Both sides are odd, so the halvings inside the codec do not come out even, and the windows
    // below also touch the last row and column.
    const imageio::Image original = synthetic(301, 203, 3);
    const std::string ecwFile = path("r.ecw");
    ASSERT_EQ(run({"encode", write("r.png", original), ecwFile, "--lossless"}).status, ecwtool::kExitSuccess);
    struct Case {
        std::uint32_t x, y, width, height;
    };
    const Case cases[] = {
        {0, 0, 301, 203},  // the whole file
        {0, 0, 1, 1},      // each corner
        {300, 0, 1, 1},
        {0, 202, 1, 1},
        {300, 202, 1, 1},
        {0, 202, 301, 1},  // the last row, the last column
        {300, 0, 1, 203},
        {37, 41, 100, 60}, // inside
        {201, 103, 100, 100}, // reaching the right and bottom edges
    };
    for (const Case &c : cases) {
        const std::string region = std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.width) +
                                   "," + std::to_string(c.height);
        const Outcome result = run({"decode", ecwFile, path("w.ppm"), "--region", region});
        ASSERT_EQ(result.status, ecwtool::kExitSuccess) << region << ": " << result.err;
        EXPECT_TRUE(contains(result.out, ": " + std::to_string(c.width) + " x " + std::to_string(c.height) + " from " +
                                             ecwFile + " (region " + region + "), read in "))
            << result.out;
        imageio::Image window;
        std::string error;
        ASSERT_TRUE(imageio::readImage(path("w.ppm"), window, error)) << error;
        ASSERT_EQ(window.width, c.width);
        ASSERT_EQ(window.height, c.height);
        // The sample at (x, y) of the window is compared with the one at (x + c.x, y + c.y) of the
        // original. The file is lossless, so not a single sample may differ.
        std::size_t wrong = 0;
        for (std::uint32_t y = 0; y < c.height; ++y)
            for (std::uint32_t x = 0; x < c.width; ++x)
                for (std::uint32_t k = 0; k < 3; ++k)
                    wrong += window.pixels[(std::size_t(y) * c.width + x) * 3 + k] !=
                             original.pixels[(std::size_t(y + c.y) * original.width + x + c.x) * 3 + k];
        EXPECT_EQ(wrong, 0u) << region;
    }
    // Reductions of a window: sizes as for a whole file of the window's size.
    struct Reduced {
        std::vector<std::string> option;
        std::uint32_t width, height;
    };
    // The window is 100 x 60. A scale of 1/3 rounds up to 34 x 20; the box 500x500 does not
    // enlarge it; the box 10x50 is bound by its width, a tenth, and gives 10 x 6; with the
    // exclamation mark the same numbers are taken as they stand.
    const Reduced reduced[] = {
        {{"--scale", "1/2"}, 50, 30},  {{"--scale", "1/3"}, 34, 20}, {{"--size", "25x"}, 25, 15},
        {{"--size", "x15"}, 25, 15},   {{"--size", "500x500"}, 100, 60}, {{"--size", "10x50"}, 10, 6},
        {{"--size", "10x50!"}, 10, 50},
    };
    for (const Reduced &r : reduced) {
        std::vector<std::string> args = {"decode", ecwFile, path("s.tif"), "--region", "37,41,100,60"};
        args.insert(args.end(), r.option.begin(), r.option.end());
        const Outcome result = run(args);
        ASSERT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
        imageio::Image image;
        std::string error;
        ASSERT_TRUE(imageio::readImage(path("s.tif"), image, error)) << error;
        EXPECT_EQ(image.width, r.width) << r.option[0] << " " << r.option[1];
        EXPECT_EQ(image.height, r.height) << r.option[0] << " " << r.option[1];
    }
    // A window of a lossy file at full size is the same crop of its decode.
    ASSERT_EQ(run({"encode", path("r.png"), path("lossy.ecw"), "--ratio", "30"}).status, ecwtool::kExitSuccess);
    // The window of a lossy file cannot be compared with the original picture, so the whole decode
    // serves as the reference.
    ASSERT_EQ(run({"decode", path("lossy.ecw"), path("whole.ppm")}).status, ecwtool::kExitSuccess);
    ASSERT_EQ(run({"decode", path("lossy.ecw"), path("part.ppm"), "--region", "201,103,100,100"}).status,
              ecwtool::kExitSuccess);
    imageio::Image whole, part;
    std::string error;
    ASSERT_TRUE(imageio::readImage(path("whole.ppm"), whole, error) && imageio::readImage(path("part.ppm"), part, error));
    std::size_t wrong = 0;
    // Counts in samples, not pixels: a row of the window has 100 x 3 = 300, a row of the whole
    // image 301 x 3 = 903, and the window starts at column 201, which is sample 603, and at row
    // 103.
    for (std::uint32_t y = 0; y < 100; ++y)
        for (std::uint32_t x = 0; x < 300; ++x)
            wrong += part.pixels[std::size_t(y) * 300 + x] != whole.pixels[(std::size_t(y) + 103) * 903 + 603 + x];
    EXPECT_EQ(wrong, 0u);
}

// A window not inside the image, or with no pixels, is a usage error that
// names the image's size; nothing is written.
TEST_F(EcwEndToEnd, RegionsOutsideTheImageAreUsageErrors) {
    const std::string ecwFile = path("r.ecw");
    ASSERT_EQ(run({"encode", write("r.png", synthetic(300, 200, 3)), ecwFile}).status, ecwtool::kExitSuccess);
    const std::string outside = "is not inside '" + ecwFile + "', which is 300 x 200 pixels";
    const std::string malformed = "--region needs X,Y,W,H";
    // 299,0,2,1 starts inside but ends at 301, one past the width. In the entry with 2147483647
    // start and width add up to 4294967294, which in signed 32-bit arithmetic would wrap to -2 and
    // look as if it were inside. Windows without pixels are refused for their form, before the
    // image's size comes into it.
    const std::pair<const char *, std::string> cases[] = {
        {"300,0,1,1", outside},   {"0,200,1,1", outside},   {"299,0,2,1", outside},
        {"0,199,1,2", outside},   {"0,0,301,200", outside}, {"2147483647,0,2147483647,1", outside},
        {"0,0,0,5", malformed},   {"0,0,5,0", malformed},   {"1,2,3", malformed},
        {"1,2,3,4,5", malformed}, {"-1,0,5,5", malformed},  {"a,b,c,d", malformed},
        {"1, 2,3,4", malformed},  {"", malformed},
    };
    for (const auto &[region, message] : cases) {
        const Outcome result = run({"decode", ecwFile, path("out.png"), "--region", region});
        EXPECT_EQ(result.status, ecwtool::kExitUsage) << region;
        EXPECT_TRUE(contains(result.err, message)) << region << ": " << result.err;
        EXPECT_EQ(result.out, "") << region;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out.png")) << region;
    }
}

// encode and decode of many inputs into a folder: outputs named after the
// inputs, one line per file, a bad one reported and the rest done.
TEST_F(EcwEndToEnd, ManyFilesIntoAFolderWithOneBad) {
    std::filesystem::create_directory(dir_ / "ecw");
    std::filesystem::create_directory(dir_ / "img");
    std::filesystem::create_directory(dir_ / "in");
    const std::string first = write("in/first.png", synthetic(200, 150, 3));
    // Two dots in the name: the last extension alone is replaced, so the output is
    // second.image.ecw. The picture is grey, so the batch mixes kinds of input.
    const std::string second = write("second.image.ppm", synthetic(160, 140, 1));
    std::ofstream(dir_ / "bad.png") << "not an image\n";
    // The bad file stands between the good ones, so that the test shows the command going on after
    // it and not just keeping what was done before.
    Outcome result = run({"encode", first, path("bad.png"), second, "-o", path("ecw"), "--ratio", "10"});
    EXPECT_EQ(result.status, ecwtool::kExitFailure);
    EXPECT_EQ(result.err, "ecw: cannot read '" + path("bad.png") + "': not a PNG, PPM/PGM, TIFF or JPEG file\n");
    std::istringstream lines(result.out);
    std::string line;
    for (const char *expected : {"ecw/first.ecw: 200 x 150 from ", "ecw/second.image.ecw: 160 x 140 from "}) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line.rfind(path(expected), 0), 0u) << line;
    }
    ASSERT_TRUE(std::getline(lines, line));
    // The closing line counts the successes; the status is a failure as soon as one file was bad,
    // even if the others were written.
    EXPECT_EQ(line, "2 of 3 files encoded");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "ecw" / "bad.ecw"));

    // A damaged file among them: the others decoded, as a single decode
    // would.
    std::vector<char> damaged = readBytes(dir_ / "ecw" / "first.ecw");
    // Flips one bit near the end of the file, in the coded data, so the failure comes while the
    // pixels are read and not when the file is opened.
    damaged[damaged.size() - 20] = char(damaged[damaged.size() - 20] ^ 1);
    writeBytes(dir_ / "damaged.ecw", damaged);
    // The folder is given with a trailing slash this time, which must make no difference. With -q
    // neither the lines per file nor the closing count appear, and the error line remains.
    result = run({"decode", path("ecw/first.ecw"), path("damaged.ecw"), path("ecw/second.image.ecw"), "-o",
                  path("img/"), "--format", "tiff", "-q"});
    EXPECT_EQ(result.status, ecwtool::kExitFailure);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("ecw: cannot read '" + path("damaged.ecw") + "': ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "img" / "damaged.tif"));
    ASSERT_EQ(run({"decode", path("ecw/second.image.ecw"), path("single.tif")}).status, ecwtool::kExitSuccess);
    // Byte for byte the same as from a single decode, so neither the batch nor the damaged file
    // just before it left a trace in the output.
    EXPECT_EQ(readBytes(dir_ / "img" / "second.image.tif"), readBytes(dir_ / "single.tif"));
    imageio::Image image;
    std::string error;
    ASSERT_TRUE(imageio::readImage(path("img/first.tif"), image, error)) << error;
    EXPECT_EQ(image.width, 200u);
    // PNG when no format is given; one input is as a single decode.
    result = run({"decode", path("ecw/first.ecw"), "-o", path("img")});
    EXPECT_EQ(result.status, ecwtool::kExitSuccess) << result.err;
    EXPECT_TRUE(contains(result.out, path("img/first.png") + ": 200 x 150 from ")) << result.out;
    // With a single input there is no closing count, even though -o was given.
    EXPECT_FALSE(contains(result.out, "files decoded")) << result.out;

    // Plans that cannot work are refused before any file is written.
    const std::string twin = write("in/second.image.png", synthetic(130, 130, 3));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Conflicts that show in the arguments alone, such as two inputs that map to one output name,
    // give the usage status; a destination folder that is absent or is a file gives the failure
    // status, as it depends on the disk.
    const Case cases[] = {
        {{"encode", second, twin, "-o", path("ecw")}, ecwtool::kExitUsage,
         "ecw encode: '" + second + "' and '" + twin + "' would both be written to '" + path("ecw/second.image.ecw") + "'"},
        {{"encode", first, "-", "-o", path("ecw")}, ecwtool::kExitUsage, "ecw encode: with -o the inputs must be files"},
        {{"encode", first, second, path("x.ecw")}, ecwtool::kExitUsage,
         "ecw encode: too many arguments (give -o DIR to write each input into a folder)"},
        {{"decode", path("ecw/first.ecw"), path("a.png"), path("b.png")}, ecwtool::kExitUsage,
         "ecw decode: too many arguments"},
        {{"encode", first, second, "-o", path("absent")}, ecwtool::kExitFailure,
         "ecw: cannot write into '" + path("absent") + "': no such folder"},
        {{"decode", path("ecw/first.ecw"), "-o", first}, ecwtool::kExitFailure,
         "ecw: cannot write into '" + first + "': not a folder"},
        {{"info", path("ecw/first.ecw"), "-o", path("img")}, ecwtool::kExitUsage, "ecw info: unknown option '-o'"},
    };
    // Counts everything under the test's folder, at any depth. The same count after the loop shows
    // that none of the refused plans created a file or a folder, whatever its name.
    const auto before = std::distance(std::filesystem::recursive_directory_iterator(dir_), {});
    for (const Case &c : cases) {
        result = run(c.args);
        EXPECT_EQ(result.status, c.status) << c.message;
        EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << result.err;
        EXPECT_EQ(result.out, "") << c.message;
    }
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(dir_), {}), before);
}

#endif // ECW_TEST_PLUGIN

} // namespace
