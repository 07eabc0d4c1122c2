// Fuzz target: arbitrary bytes as a file handed to the built filter, as a
// host would: fltInfo at the file's own size and fltEnumDimensions (which
// must agree), then fltLoad at full size, at
// half size and at 1 x 1 (each only when fltInfo accepts the file). The line
// callback checks every delivered line: rows in order from 0, the flags of
// the first and last line, the records it is handed, and a line buffer of the
// bitmap's row size (every byte of it is read, so ASan sees a short one).
// After every call the host kernel must hold no live block.
#include "ecw_filter.h"
#include "fuzz_file.h"
#include "host_kernel.h"
#include "test_support.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Loads with more output pixels than this are skipped (see codec_fuzz.cpp).
constexpr uint64_t kMaxLoadPixels = 1u << 18;

void check(bool condition) {
    if (!condition) std::abort();
}

struct Delivery {
    FltFileInfo *info = nullptr;
    FltBitmap *bitmap = nullptr;
    int32_t nextRow = 0;
    uint32_t sum = 0;
};

FltResult FLT_API onLine(FltFileInfo *info, FltBitmap *bitmap, uint8_t *line, uint32_t flags, int32_t row,
                         int32_t lines, void *userData) {
    auto *d = static_cast<Delivery *>(userData);
    check(info == d->info && bitmap == d->bitmap && line != nullptr && lines == 1);
    check(row == d->nextRow && static_cast<uint32_t>(row) < info->Height);
    uint32_t expected = FLT_LINE_ALWAYS;
    if (row == 0) expected += FLT_LINE_FIRST;
    if (static_cast<uint32_t>(row) + 1 == bitmap->Height) expected += FLT_LINE_LAST;
    check(flags == expected);
    for (uint32_t i = 0; i < bitmap->BytesPerLine; ++i) d->sum += line[i];
    ++d->nextRow;
    return FLT_SUCCESS;
}

void load(const std::u16string &name, const FltFileInfo &fileInfo, uint32_t width, uint32_t height) {
    if (uint64_t(width) * height > kMaxLoadPixels) return;
    FltFileInfo info = fileInfo;
    info.Width = width;
    info.Height = height;
    // The loader only hands lines over: a bitmap record without storage.
    FltBitmap bitmap;
    HostBitmapGenerated(&bitmap, width, height, 24, nullptr, nullptr);
    Delivery d;
    d.info = &info;
    d.bitmap = &bitmap;
    FltLoadParams params = testsupport::loadParams(name.c_str(), &bitmap, onLine, &d, &info);
    const FltResult result = fltLoad(&params);
    check(result == FLT_SUCCESS || result == FLT_ECW_ERROR);
    if (result == FLT_SUCCESS) check(d.nextRow == static_cast<int32_t>(height));
    check(bitmap.Orientation == 1 && bitmap.ColorOrder == 1);
    check(HostLiveBlocks() == 0);
}

void runFile(const uint8_t *data, size_t size) {
    if (!fuzz::writeScratch(data, size)) return;
    const std::string &path = fuzz::scratchPath();
    const std::u16string name(path.begin(), path.end()); // the path is ASCII
    FltFileInfo info{};
    FltInfoParams params{};
    params.FileName = name.c_str();
    params.Info = &info;
    const FltResult result = fltInfo(&params);
    check(HostLiveBlocks() == 0);
    if (result != FLT_SUCCESS) {
        check(result == FLT_ECW_ERROR);
        return;
    }
    check(info.Width >= 1 && info.Height >= 1 && info.BitsPerPixel == 24);
    uint32_t sizes[2] = {0, 0}, count = 0;
    FltEnumDimensionsParams dimensions{};
    dimensions.FileName = name.c_str();
    dimensions.Sizes = sizes;
    dimensions.Count = &count;
    check(fltEnumDimensions(&dimensions) == FLT_SUCCESS && count == 1);
    check(sizes[0] == info.Width && sizes[1] == info.Height && HostLiveBlocks() == 0);
    load(name, info, info.Width, info.Height);
    load(name, info, (info.Width + 1) / 2, (info.Height + 1) / 2);
    load(name, info, 1, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    runFile(data, size);
    const std::vector<uint8_t> repaired = fuzz::repair(data, size);
    if (!repaired.empty()) runFile(repaired.data(), repaired.size());
    return 0;
}
