// The filter built against the real codec, loaded as a host loads it: round
// trips through fltSave, fltInfo and fltLoad with the PSNR a ratio of 20
// must reach, reduced loads, grey files, bottom-up bitmaps and concurrent
// saves.
#include "ecw_codec.h"
#include "filter_host.h"
#include "imageio.h"
#include "test_support.h"

#include <cmath>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace filter_test {
namespace {

// PSNR of a ratio-20 save of the smooth test picture, full size; reduced
// loads are compared with an area reduction of the original, which a
// wavelet reduction does not match exactly.
constexpr double kPsnrFloor = 28.0;
constexpr double kReducedPsnrFloor = 24.0;

// A smooth picture with some texture, like a photograph: blue, green, red.
uint8_t pictureByte(uint32_t x, uint32_t y, uint32_t channel, uint32_t seed = 0) {
    // The terms add up to at most 60 + 40 + 15 = 115 either side of 128, so values stay within 13
    // to 243 and the clamp below cuts nothing off. The channel shifts each wave, so blue, green
    // and red differ and swapped channels would lower the PSNR. The seed moves only the first
    // wave.
    const double v = 128 + 60 * std::sin((x + seed) * 0.05 + channel) + 40 * std::cos(y * 0.07 - channel * 0.5) +
                     15 * std::sin((x * 0.3 + y * 0.2) * (channel + 1));
    return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
}

struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bgr; // top row first, 3 bytes per pixel
    // The row offset is widened before the multiplication so that it cannot wrap at 32 bits. For
    // width 320, pixel (2, 1) starts at byte (320 + 2) * 3 = 966.
    uint8_t at(uint32_t x, uint32_t y, uint32_t c) const { return bgr[(std::size_t(y) * width + x) * 3 + c]; }
};

Image picture(uint32_t width, uint32_t height, uint32_t seed = 0) {
    Image image{width, height, std::vector<uint8_t>(std::size_t(width) * height * 3)};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c) image.bgr[(std::size_t(y) * width + x) * 3 + c] = pictureByte(x, y, c, seed);
    return image;
}

imageio::Image asImage(const Image &image) {
    imageio::Image out;
    out.width = image.width;
    out.height = image.height;
    out.channels = 3; // blue, green, red: the order does not change the measure
    out.pixels = image.bgr;
    return out;
}

// The image library's PSNR; -1 when the sizes differ.
double psnr(const Image &a, const Image &b) {
    double db = 0;
    std::string error;
    return imageio::psnr(asImage(a), asImage(b), db, error) ? db : -1;
}

// PSNR of a reduced load against the original's area reduction to its size
// (unrounded).
double psnrReduced(const Image &original, const Image &loaded) {
    // The order of arguments matters: the original is the one reduced, to the size of the loaded
    // picture.
    double db = 0;
    std::string error;
    return imageio::psnrFit(asImage(original), asImage(loaded), db, error) ? db : -1;
}

// Stores `image` in a host bitmap in the given row order.
void toBitmap(const Image &image, FltBitmap &bitmap, int32_t orientation) {
    // The bitmap's storage is allocated here and belongs to the caller, who has to free it.
    HostBitmapAlloc(&bitmap, image.width, image.height, 24);
    bitmap.Orientation = orientation;
    const bool bottomUp = orientation == 3 || orientation == 4;
    for (uint32_t y = 0; y < image.height; ++y) {
        // In the bottom-up orders the picture's top row goes into the last stored row: with 200
        // rows, row 0 lands in 199 and row 199 in 0.
        const auto stored = static_cast<int32_t>(bottomUp ? image.height - 1 - y : y);
        // Only the pixels are copied, width * 3 bytes; rows in the bitmap may be longer than that.
        std::memcpy(HostBitmapRow(&bitmap, stored), &image.bgr[std::size_t(y) * image.width * 3], image.width * 3);
    }
}

// What collectLine gathers. The caller must size `image` from Info before the load, as the
// callback writes into it without growing it.
struct Lines {
    Image image;
    uint32_t calls = 0;
};

FltResult FLT_API collectLine(FltFileInfo *info, FltBitmap *, uint8_t *line, uint32_t, int32_t row, int32_t,
                              void *userData) {
    auto *lines = static_cast<Lines *>(userData);
    // Counted before the range check, so a refused row shows up in the count as well.
    ++lines->calls;
    // Keeps the copy inside the buffer. -100 is this test's own value: the load stops on it and
    // returns it, so a bad row number is recognisable in the failed assertion.
    if (row < 0 || static_cast<uint32_t>(row) >= info->Height) return -100;
    // Rows are packed without padding in the image, so only Width * 3 bytes of the line are taken
    // and the rest is ignored.
    std::memcpy(&lines->image.bgr[std::size_t(row) * info->Width * 3], line, std::size_t(info->Width) * 3);
    return FLT_SUCCESS;
}

class RealFilterTest : public FilterTest {
protected:
    // The base fixture gets the path of the module built against the real codec.
    RealFilterTest() : FilterTest(ECW_FILTER_PATH) {}

    FltResult save(const Image &image, const std::string &file, int32_t orientation = 1, int32_t quality = 20) {
        FltBitmap bitmap;
        toBitmap(image, bitmap, orientation);
        // Held in a local because the parameter record only points to the text.
        const std::u16string name = wide(file);
        FltSaveParams params = testsupport::saveParams(name.c_str(), &bitmap, 24, quality);
        const FltResult result = filter_.save(&params);
        HostBitmapFree(&bitmap);
        return result;
    }

    // fltInfo at the requested size, then fltLoad into a bitmap of that size.
    FltResult load(const std::string &file, Image &out, uint32_t reqWidth = 0, uint32_t reqHeight = 0) {
        const std::u16string name = wide(file);
        FltFileInfo info{};
        FltInfoParams infoParams{};
        infoParams.FileName = name.c_str();
        infoParams.Info = &info;
        infoParams.RequestedWidth = reqWidth;
        infoParams.RequestedHeight = reqHeight;
        FltResult result = filter_.info(&infoParams);
        // fltInfo's own error is passed on, and `out` keeps what it held before.
        if (result != FLT_SUCCESS) return result;
        FltBitmap bitmap;
        if (HostBitmapAlloc(&bitmap, info.Width, info.Height, 24) != 1) return FLT_NO_MEMORY;
        Lines lines;
        // One byte triple per pixel, sized from the same Info that collectLine uses for its
        // offsets.
        lines.image = {info.Width, info.Height, std::vector<uint8_t>(std::size_t(info.Width) * info.Height * 3)};
        FltLoadParams params = testsupport::loadParams(name.c_str(), &bitmap, collectLine, &lines, &info);
        result = filter_.load(&params);
        HostBitmapFree(&bitmap);
        // A load that claims success without one callback per row is turned into -200, another
        // value of this test's own. Results that are already errors pass through unchanged.
        if (result == FLT_SUCCESS && lines.calls != info.Height) return -200;
        out = std::move(lines.image);
        return result;
    }
};

TEST_F(RealFilterTest, RoundTripAtRatio20) {
    const Image original = picture(320, 240);
    const std::string file = path("picture.ecw");
    ASSERT_EQ(save(original, file), FLT_SUCCESS);
    const auto size = fs::file_size(file);
    // 320 * 240 * 3 = 230400 bytes, so the file must stay under 46080. That is a loose bound of
    // 5:1 for a save at ratio 20; the true size is printed at the end.
    EXPECT_LT(size, original.bgr.size() / 5) << "compressed";

    // Width and height go into `sizes` in that order.
    uint32_t sizes[2] = {}, count = 0;
    const std::u16string name = wide(file);
    FltEnumDimensionsParams dims{name.c_str(), sizes, &count};
    ASSERT_EQ(filter_.enumDimensions(&dims), FLT_SUCCESS);
    EXPECT_EQ(sizes[0], 320u);
    EXPECT_EQ(sizes[1], 240u);

    Image loaded;
    ASSERT_EQ(load(file, loaded), FLT_SUCCESS);
    const double quality = psnr(original, loaded);
    EXPECT_GE(quality, kPsnrFloor);
    std::printf("ratio 20 round trip: %llu bytes (%.1f:1), PSNR %.2f dB\n",
                static_cast<unsigned long long>(size), double(original.bgr.size()) / double(size), quality);
}

TEST_F(RealFilterTest, BottomUpBitmapsAreSavedTheRightWayUp) {
    const Image original = picture(160, 200, 7);
    // The expected picture is top row first in both cases, so a save that ignored the orientation
    // would come back upside down and miss the PSNR floor.
    for (int32_t orientation : {3, 4}) {
        const std::string file = path("bottom-up.ecw");
        ASSERT_EQ(save(original, file, orientation), FLT_SUCCESS);
        Image loaded;
        ASSERT_EQ(load(file, loaded), FLT_SUCCESS);
        EXPECT_GE(psnr(original, loaded), kPsnrFloor) << orientation;
        // Both rounds use the same name. Removing the file ensures that the second load cannot
        // read the first round's result.
        fs::remove(file);
    }
}

TEST_F(RealFilterTest, ReducedLoadsCoverTheWholePicture) {
    const Image original = picture(256, 192, 3);
    const std::string file = path("picture.ecw");
    ASSERT_EQ(save(original, file), FLT_SUCCESS);
    for (uint32_t k : {2u, 4u}) {
        Image loaded;
        // Requests 128 by 96 and then 64 by 48. The picture's sides divide evenly, so both are
        // exact reductions.
        ASSERT_EQ(load(file, loaded, 256 / k, 192 / k), FLT_SUCCESS);
        EXPECT_EQ(loaded.width, 256 / k);
        EXPECT_EQ(loaded.height, 192 / k);
        EXPECT_GE(psnrReduced(original, loaded), kReducedPsnrFloor) << "1/" << k;
    }
    Image whole;
    ASSERT_EQ(load(file, whole, 1000, 1000), FLT_SUCCESS) << "a larger request gives the file's size";
    EXPECT_EQ(whole.width, 256u);
    EXPECT_EQ(whole.height, 192u);
}

// Supplies one line of the grey file at a time, as Width floats in the only band, computed from
// the picture's green channel. Returning 1 lets the compression go on.
uint8_t greyLine(NCSEcwCompressClient *client, uint32_t line, float **bands) {
    for (uint32_t x = 0; x < client->Width; ++x) bands[0][x] = static_cast<float>(pictureByte(x, line, 1));
    return 1;
}

TEST_F(RealFilterTest, GreyFilesLoadAsEqualBlueGreenRed) {
    const std::string file = path("grey.ecw");
    // The file is written with the codec directly, since the save helper always hands over a
    // 24-bit bitmap. The client's fields must be filled in before it is opened, and it is closed
    // before it is freed.
    NCSEcwCompressClient *client = NCSEcwCompressAllocClient();
    ASSERT_NE(client, nullptr);
    std::snprintf(client->OutputFileName, sizeof client->OutputFileName, "%s", file.c_str());
    client->Width = 200;
    client->Height = 150;
    client->InputBands = 1;
    client->CompressFormat = NCS_FORMAT_GREY;
    client->TargetCompression = 10;
    client->ReadCallback = greyLine;
    ASSERT_EQ(NCSEcwCompressOpen(client, 0), NCS_SUCCESS);
    ASSERT_EQ(NCSEcwCompress(client), NCS_SUCCESS);
    ASSERT_EQ(NCSEcwCompressClose(client), NCS_SUCCESS);
    ASSERT_EQ(NCSEcwCompressFreeClient(client), NCS_SUCCESS);

    Image loaded;
    ASSERT_EQ(load(file, loaded), FLT_SUCCESS);
    // Used only for a buffer of the right size; the loop replaces every byte with the grey value.
    Image expected = picture(200, 150);
    for (uint32_t y = 0; y < 150; ++y)
        for (uint32_t x = 0; x < 200; ++x) {
            // The three channels must match exactly, whatever the compression lost, because they
            // are all filled from the same band. Closeness to the source is judged separately by
            // the PSNR below.
            ASSERT_EQ(loaded.at(x, y, 0), loaded.at(x, y, 1)) << x << "," << y;
            ASSERT_EQ(loaded.at(x, y, 0), loaded.at(x, y, 2)) << x << "," << y;
            for (uint32_t c = 0; c < 3; ++c) expected.bgr[(std::size_t(y) * 200 + x) * 3 + c] = pictureByte(x, y, 1);
        }
    EXPECT_GE(psnr(expected, loaded), kPsnrFloor);
}

TEST_F(RealFilterTest, SaveChecksAndDestinations) {
    // 128 is the smallest side accepted: 128 by 128 is saved, and one pixel less in either
    // direction is refused.
    const Image small = picture(128, 128), narrow = picture(127, 128), low = picture(128, 127);
    // Target of the refused saves below; its content shows whether a refusal touched the
    // destination.
    writeFile(path("existing.ecw"), "keep me");
    ScopedEnv cp("LC_ALL", "de_DE.CP1252"); // only the temporary name meets the code page
    const struct {
        const Image *image;
        std::string dest;
        int32_t quality;
        FltResult result;
    } cases[] = {
        {&small, path("q1.ecw"), 1, FLT_SUCCESS},
        {&small, path("q100.ecw"), 100, FLT_SUCCESS},
        {&small, path("\xE6\x97\xA5\xE6\x9C\xAC \xD0\x96.ecw"), 20, FLT_SUCCESS},
        {&small, path("existing.ecw"), 0, FLT_BAD_QUALITY},
        {&small, path("existing.ecw"), 101, FLT_BAD_QUALITY},
        {&narrow, path("existing.ecw"), 20, FLT_IMAGE_TOO_SMALL},
        {&low, path("existing.ecw"), 20, FLT_IMAGE_TOO_SMALL},
        {&small, path("no/such/folder/x.ecw"), 20, FLT_COPY_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dest + " quality " + std::to_string(c.quality));
        EXPECT_EQ(save(*c.image, c.dest, 1, c.quality), c.result);
        // Checked after refusals and failed copies as well as after successful saves.
        expectClean();
        if (c.result == FLT_SUCCESS) {
            ScopedEnv utf8("LC_ALL", "C.UTF-8");
            Image loaded;
            ASSERT_EQ(load(c.dest, loaded), FLT_SUCCESS) << "loaded back under UTF-8 names";
        }
    }
    // Four cases aimed at this file: two bad qualities and two pictures that are too small. All
    // must be refused before the destination is written.
    EXPECT_EQ(readFile(path("existing.ecw")), "keep me");
    // The copy into a folder that does not exist fails without creating any part of the path.
    EXPECT_FALSE(fs::exists(path("no")));
}

struct Stop {
    std::vector<uint32_t> flags;
    // -1 never matches a row, and `value` is then not used.
    int32_t stopRow;
    FltResult value;
};

FltResult FLT_API stopAt(FltFileInfo *, FltBitmap *, uint8_t *, uint32_t flags, int32_t row, int32_t, void *userData) {
    auto *stop = static_cast<Stop *>(userData);
    // Recorded before the decision to stop, so the stopping row is included: a stop on row 5
    // leaves six entries.
    stop->flags.push_back(flags);
    return row == stop->stopRow ? stop->value : FLT_SUCCESS;
}

TEST_F(RealFilterTest, LoadFlagsStopsAndRefusedBitmaps) {
    const std::string file = path("flags.ecw");
    ASSERT_EQ(save(picture(130, 129), file), FLT_SUCCESS);
    const std::u16string name = wide(file);
    FltFileInfo info{};
    FltInfoParams infoParams{};
    infoParams.FileName = name.c_str();
    infoParams.Info = &info;
    ASSERT_EQ(filter_.info(&infoParams), FLT_SUCCESS);
    const struct {
        int32_t bits;
        int32_t stopRow;
        FltResult value, result;
        std::size_t lines;
    } cases[] = {
        {24, -1, 1, FLT_SUCCESS, 129}, {24, 5, 0, 0, 6}, {24, 5, 2, 2, 6},
        {32, -1, 1, FLT_BAD_BITS_PER_PIXEL, 0},
    };
    for (const auto &c : cases) {
        FltBitmap bitmap;
        // The bitmap is really allocated at the case's depth, so the 32-bit one is a consistent
        // bitmap that fltLoad refuses for its depth.
        ASSERT_EQ(HostBitmapAlloc(&bitmap, info.Width, info.Height, c.bits), 1);
        bitmap.Orientation = 4;
        Stop stop{{}, c.stopRow, c.value};
        FltLoadParams params = testsupport::loadParams(name.c_str(), &bitmap, stopAt, &stop, &info);
        EXPECT_EQ(filter_.load(&params), c.result) << c.bits << " stop " << c.stopRow;
        // Holds for the refused bitmap too: orientation 4 becomes 1 before the depth is checked.
        EXPECT_EQ(bitmap.Orientation, 1);
        // Must be fatal, because the checks below read the first, second and last entry.
        ASSERT_EQ(stop.flags.size(), c.lines);
        if (c.lines > 0) {
            EXPECT_EQ(stop.flags.front(), 7u);
        }
        // Only the uninterrupted load reaches the last of the 129 rows, so only there can the last
        // entry carry 8, as in 11 = 8+2+1. A stopped load ends on an ordinary row.
        if (c.lines == 129) {
            EXPECT_EQ(stop.flags[1], 3u);
            EXPECT_EQ(stop.flags.back(), 11u);
        }
        HostBitmapFree(&bitmap);
        EXPECT_EQ(HostLiveBlocks(), 0u);
    }
}

TEST_F(RealFilterTest, ConcurrentSavesInThreadsAndProcesses) {
    constexpr int kProcesses = 4, kThreads = 4;
    // The worker reports through its return value, 0 for success, because a failed expectation
    // inside a child process would not reach the parent's test result.
    ASSERT_NO_FATAL_FAILURE(runInThreadsAndProcesses(kProcesses, kThreads, [&](int process, int t) {
        // Unique for each worker as long as there are no more than 10 threads per process: process
        // 2, thread 3 gives 23. The file name is built from it, so no two workers share a
        // destination.
        const auto seed = static_cast<uint32_t>(process * 10 + t);
        // Different seeds give different pictures, so data mixed up between workers would show as
        // a low PSNR.
        const Image original = picture(128, 144, seed * 13);
        const std::string file = path("c" + std::to_string(seed) + ".ecw");
        Image loaded;
        // Even threads save top-down and odd ones bottom-up, so both row orders run side by side.
        if (save(original, file, t % 2 == 0 ? 1 : 3) != FLT_SUCCESS || load(file, loaded) != FLT_SUCCESS ||
            psnr(original, loaded) < kPsnrFloor)
            return 1;
        return 0;
    }));
    // Exactly the 16 saved files may be in the folder; a temporary file left there would raise the
    // count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), kProcesses * kThreads);
}

} // namespace
} // namespace filter_test
