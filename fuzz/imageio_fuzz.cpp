// Fuzz target: arbitrary bytes read as an image file by the image library
// (PNG, TIFF, JPEG, PNM): opened by name and read a row at a time into a
// buffer of exactly one row, then past the last row, which must fail; and,
// when small enough, decoded whole from memory. Every failure must come
// with a reason.
#include "fuzz_file.h"
#include "imageio.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Pixels read from one input at most: a few bytes of PNG or a sparse TIFF
// can describe an image of 2^28 pixels, and reading it all would make a run
// of seconds out of one input without testing more.
constexpr std::uint64_t kMaxPixelsRead = 1u << 18;

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (!fuzz::writeScratch(data, size))
        return 0;
    std::string error;
    std::unique_ptr<imageio::RowReader> reader = imageio::openReader(fuzz::scratchPath(), error);
    if (!reader) {
        check(!error.empty());
        return 0;
    }
    const imageio::SourceInfo info = reader->info();
    check(info.width > 0 && info.height > 0 && (info.channels == 1 || info.channels == 3));
    check(info.width <= imageio::kMaxWidth && info.height <= imageio::kMaxHeight);
    // Exactly one row: ASan reports any write past it.
    std::vector<std::uint8_t> row(reader->rowBytes());
    std::uint64_t pixels = 0;
    bool failed = false;
    std::uint32_t y = 0;
    for (; y < info.height && pixels < kMaxPixelsRead; ++y, pixels += info.width) {
        if (!reader->readRow(row.data(), error)) {
            check(!error.empty());
            failed = true;
            break;
        }
    }
    if (failed || y == info.height)
        check(!reader->readRow(row.data(), error)); // after a failure, or past the end
    reader.reset();

    if (std::uint64_t(info.width) * info.height <= kMaxPixelsRead) {
        imageio::Image image;
        error.clear();
        if (imageio::decodeImage(data, size, image, error))
            check(image.pixels.size() == std::size_t(image.width) * image.height * image.channels);
        else
            check(!error.empty());
    }
    return 0;
}
