// Fuzz target: arbitrary bytes opened as a file by the codec. Each input is
// opened as it is and, when it carries the format's magic, once more with its
// checksums repaired. Each is first checked whole (ecwCodecVerifyFile). An
// open file is asked for its information and read
// through views of several sizes (full, halved, 1 x 1, a corner region) with
// every band and with the last band alone, every line to the end, and one
// read past the end, which must fail.
#include "ecw_codec.h"
#include "fuzz_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Views with more output pixels than this are not read: a few bytes of
// all-zero blocks can describe an image of 2^24 x 2^24, and decoding it all
// would make a run of minutes out of one input without testing more.
constexpr uint64_t kMaxViewPixels = 1u << 18;

void check(bool condition) {
    if (!condition) std::abort();
}

void readView(NCSFileView *view, const std::vector<uint32_t> &bands,
              uint32_t tlx, uint32_t tly, uint32_t brx, uint32_t bry, uint32_t outWidth, uint32_t outHeight) {
    if (uint64_t(outWidth) * outHeight > kMaxViewPixels) return;
    if (NCScbmSetFileView(view, uint32_t(bands.size()), bands.data(), tlx, tly, brx, bry, outWidth,
                          outHeight) != NCS_SUCCESS)
        return;
    // Exactly outWidth x 3 bytes: ASan reports any write past them.
    std::vector<uint8_t> line(size_t(outWidth) * 3);
    uint32_t row = 0;
    for (; row < outHeight; ++row)
        if (NCScbmReadViewLineBGR(view, line.data()) != NCS_SUCCESS) break;
    if (row == outHeight) check(NCScbmReadViewLineBGR(view, line.data()) != NCS_SUCCESS);
}

void runFile(const uint8_t *data, size_t size) {
    if (!fuzz::writeScratch(data, size)) return;
    // The whole-file check reads every block; what it counts as sound lies
    // within the file, and a file a view cannot open is never sound.
    uint64_t blocks = 0, codedBytes = 0;
    const bool sound = ecwCodecVerifyFile(fuzz::scratchPath().c_str(), &blocks, &codedBytes) == NCS_SUCCESS;
    check(codedBytes <= size && blocks * 12 <= size);  // each block has a 12-byte index entry
    NCSFileView *view = nullptr;
    if (NCScbmOpenFileView(fuzz::scratchPath().c_str(), &view, nullptr) != NCS_SUCCESS) {
        check(view == nullptr && !sound);
        return;
    }
    NCSFileViewFileInfo *info = nullptr;
    check(NCScbmGetViewFileInfo(view, &info) == NCS_SUCCESS && info != nullptr);
    check(info->Width >= 1 && info->Height >= 1 && info->Bands >= 1 && info->FileSize == size);
    const uint32_t w = info->Width, h = info->Height;
    const EcwGeoInfo *geo = nullptr;
    check(ecwGetViewGeoInfo(view, &geo) == NCS_SUCCESS);
    if (geo) {
        check(geo->Wkt != nullptr && std::strlen(geo->Wkt) <= ECW_MAX_WKT && geo->Units <= ECW_UNITS_US_FOOT);
        for (double t : geo->Transform) check(std::isfinite(t));
    }

    std::vector<uint32_t> all(info->Bands);
    for (uint32_t b = 0; b < info->Bands; ++b) all[b] = b;
    const std::vector<uint32_t> last{uint32_t(info->Bands - 1)};

    readView(view, all, 0, 0, w - 1, h - 1, w, h);
    readView(view, all, 0, 0, w - 1, h - 1, (w + 1) / 2, (h + 1) / 2);
    readView(view, all, 0, 0, w - 1, h - 1, 1, 1);
    readView(view, last, w / 2, h / 2, w - 1, h - 1, std::max(1u, (w - w / 2) / 3),
             std::max(1u, (h - h / 2) / 3));
    // Refused requests: an empty output, a region past the image, a band the
    // file does not have.
    const uint32_t missing[1] = {info->Bands};
    check(NCScbmSetFileView(view, 1, missing, 0, 0, w - 1, h - 1, 1, 1) != NCS_SUCCESS);
    check(NCScbmSetFileView(view, 1, all.data(), 0, 0, w - 1, h - 1, 0, 1) != NCS_SUCCESS);
    check(NCScbmSetFileView(view, 1, all.data(), 0, 0, w, h - 1, 1, 1) != NCS_SUCCESS);
    NCScbmCloseFileViewEx(view, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    runFile(data, size);
    const std::vector<uint8_t> repaired = fuzz::repair(data, size);
    if (!repaired.empty()) runFile(repaired.data(), repaired.size());
    return 0;
}
