// The ECW filter: the five entry points the host calls, the file-name
// conversion they share, and the row supplier the compressor pulls lines from.
//
// Every allocation goes through the host kernel's tracked allocator with this
// file's path and the line of the call; every view, client and block a call
// acquires is released before it returns.
#include "ecw_platform.h"

#include "ecw_codec.h"
#include "ecw_filter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#if defined(_WIN32)
// Exported by name and ordinal through ecw.def.
#define FLT_EXPORT extern "C"
#define ECW_SOURCE_PATH L".\\Common\\ecw.cpp"
#else
#define FLT_EXPORT extern "C" __attribute__((visibility("default")))
#define ECW_SOURCE_PATH u".\\Common\\ecw.cpp"
#endif

namespace {

// The codec's 8-bit names, and the temporary file's, hold at most this many
// bytes with their terminator.
constexpr uint32_t kNameBytes = NCS_MAX_PATH;
static_assert(kNameBytes == MAX_PATH, "the codec's names are Windows paths");

// The smallest bitmap a save accepts, in both directions.
constexpr uint32_t kMinSaveSize = 128;
constexpr int32_t kMinQuality = 1;
constexpr int32_t kMaxQuality = 100;
constexpr uint32_t kBytesPerPixel = 3;
constexpr uint32_t kInputBands = 3;
// Largest value of the host's 32-bit SizeInBytes.
constexpr uint64_t kMaxSizeInBytes = 0xFFFFFFFFu;

const FltWChar kSourcePath[] = ECW_SOURCE_PATH;
const char16_t kFormatName[] = u"ECW V2.0 wavelet";
constexpr uint32_t kFormatNameCapacity = 20;
static_assert(sizeof kFormatName / sizeof kFormatName[0] <= kFormatNameCapacity,
              "the format name and its terminator fit the host's field");

void *allocTracked(uint32_t a, uint32_t b, int32_t line) {
    return HostAllocTracked(a, b, line, kSourcePath);
}

void freeTracked(void *block, int32_t line) {
    if (block != nullptr) HostFreeTracked(block, line, kSourcePath);
}

// A tracked block, released when the owner lets go of it.
class TrackedBlock {
public:
    TrackedBlock(uint32_t a, uint32_t b, int32_t line) : block_(allocTracked(a, b, line)) {}
    ~TrackedBlock() { freeTracked(block_, __LINE__); }
    void release(int32_t line) {
        freeTracked(block_, line);
        block_ = nullptr;
    }
    TrackedBlock(const TrackedBlock &) = delete;
    TrackedBlock &operator=(const TrackedBlock &) = delete;
    template <typename T> T *as() const { return static_cast<T *>(block_); }
    bool ok() const { return block_ != nullptr; }

private:
    void *block_;
};

// An open view, closed on every path; close() gives the close's result to the
// one caller that looks at it.
class View {
public:
    View() = default;
    ~View() { close(); }
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    bool open(const char *name) { return NCScbmOpenFileView(name, &view_, nullptr) == NCS_SUCCESS; }
    NCSFileView *get() const { return view_; }
    NCSError close() {
        NCSFileView *view = view_;
        view_ = nullptr;
        return view != nullptr ? NCScbmCloseFileViewEx(view, 1) : NCS_SUCCESS;
    }

private:
    NCSFileView *view_ = nullptr;
};

// Converts the wide `wide` into `name` in the default code page only when
// every character has a byte form of its own: no best-fit look-alike, no
// default character, and converting back gives the same wide name. Anything
// else (a character the code page lacks, a name longer than the codec's 260
// bytes) is refused: a replaced character can name another file, and a name
// cut short the file next to it.
bool exactName(const WCHAR *wide, char (&name)[kNameBytes]) {
    std::fill(std::begin(name), std::end(name), '\0');
    const bool utf8 = GetACP() == CP_UTF8;
    BOOL usedDefault = FALSE;
    // UTF-8 takes neither the best-fit flag nor the default-character report;
    // invalid UTF-16 (an unpaired surrogate) is refused instead.
    const int written = WideCharToMultiByte(
        CP_ACP, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS, wide, -1, name,
        static_cast<int>(kNameBytes), nullptr, utf8 ? nullptr : &usedDefault);
    if (written <= 0 || usedDefault || name[kNameBytes - 1] != '\0') return false;
    WCHAR back[kNameBytes] = {};
    const int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, back,
                                          static_cast<int>(kNameBytes));
    if (units <= 0) return false;
    for (int i = 0; i < units; ++i)
        if (back[i] != wide[i]) return false;
    return true;
}

// The 8-bit name the codec opens for the host's file: the name itself when
// the code page holds it exactly, else the file's short name (which names the
// same file) when the volume has one the code page holds. false when neither
// exists: the caller refuses the file rather than open a look-alike.
bool codecName(const FltWChar *fileName, char (&name)[kNameBytes]) {
    // A null name stays the empty name, which the codec's open refuses.
    std::fill(std::begin(name), std::end(name), '\0');
    if (fileName == nullptr) return true;
    const auto *wide = reinterpret_cast<const WCHAR *>(fileName);
    if (exactName(wide, name)) return true;
    WCHAR shortName[kNameBytes] = {};
    const DWORD length = GetShortPathNameW(wide, shortName, kNameBytes);
    if (length == 0 || length >= kNameBytes) return false;
    return exactName(shortName, name);
}

// The temporary folder by an exact 8-bit name, its own or its short one.
bool temporaryFolder(char (&dir)[kNameBytes]) {
    WCHAR wide[kNameBytes] = {};
    const DWORD length = GetTempPathW(kNameBytes, wide);
    if (length == 0 || length >= kNameBytes) return false;
    return codecName(reinterpret_cast<const FltWChar *>(wide), dir);
}

// The folder of the destination name (the current folder for a bare name) by
// an exact 8-bit name, its own or its short one.
bool destinationFolder(const FltWChar *destination, char (&dir)[kNameBytes]) {
    if (destination == nullptr) return false;
    std::size_t length = 0, slash = 0;
    for (; destination[length] != 0; ++length) {
        if (length >= kNameBytes) return false;
        if (destination[length] == '\\' || destination[length] == '/') slash = length + 1;
    }
    WCHAR folder[kNameBytes] = {};
    if (slash == 0) {
        folder[0] = '.';
    } else {
        for (std::size_t i = 0; i < slash; ++i) folder[i] = static_cast<WCHAR>(destination[i]);
    }
    return codecName(reinterpret_cast<const FltWChar *>(folder), dir);
}

// Opens the host's file as a view and reads its information; FLT_SUCCESS or
// FLT_ECW_ERROR. A failed information request closes the view again.
FltResult openWithInfo(const FltWChar *fileName, View &view, NCSFileViewFileInfo *&info) {
    char name[kNameBytes];
    HostFillMemory(name, 0, kNameBytes);
    if (!codecName(fileName, name)) return FLT_ECW_ERROR;
    if (!view.open(name)) return FLT_ECW_ERROR;
    if (NCScbmGetViewFileInfo(view.get(), &info) != NCS_SUCCESS) {
        view.close();
        return FLT_ECW_ERROR;
    }
    return FLT_SUCCESS;
}

// Bytes of one 24-bit row padded to a multiple of 4, as the host stores it.
uint64_t paddedRowBytes(uint32_t bitsPerPixel, uint32_t width) {
    return ((static_cast<uint64_t>(bitsPerPixel) * width + 31) / 8) & ~3ull;
}

bool sizeFits(uint32_t width, uint32_t height) {
    return paddedRowBytes(24, width) * height <= kMaxSizeInBytes;
}

// Large images do not fit the host's 32-bit SizeInBytes. They are reported at
// the largest size whose SizeInBytes fits, with the same aspect ratio (both
// sides scaled by one factor t / longest side, rounded down, at least 1);
// the load then decodes the whole picture reduced to that size.
void fitSizeInBytes(uint32_t &width, uint32_t &height) {
    if (sizeFits(width, height)) return;
    const uint32_t longest = width > height ? width : height;
    auto scaled = [longest](uint32_t side, uint32_t t) {
        const uint64_t v = static_cast<uint64_t>(side) * t / longest;
        return v > 0 ? static_cast<uint32_t>(v) : 1u;
    };
    uint32_t lo = 1, hi = longest - 1; // t = 1 fits, t = longest does not
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo + 1) / 2;
        if (sizeFits(scaled(width, mid), scaled(height, mid)))
            lo = mid;
        else
            hi = mid - 1;
    }
    width = scaled(width, lo);
    height = scaled(height, lo);
}

// The temporary file of one save. Its folder must have an exact 8-bit name,
// since the codec creates the file by that name: the temporary folder, else
// the temporary folder's short name, else the destination's own folder (the
// user is writing there), the first of them the code page holds. The name is
// reserved by creating it exclusively; the codec then creates the name with
// ".ecw" appended, also exclusively. Both are deleted when the save ends, the
// codec's file first, so that while a ".ecw" name exists its reservation does
// too and no other save can be handed the same number.
class TempFile {
public:
    explicit TempFile(const FltWChar *destination) {
        char dir[kNameBytes] = {};
        if (!temporaryFolder(dir) && !destinationFolder(destination, dir)) return;
        if (GetTempFileNameA(dir, "tmp", 0, reserved_) == 0) return;
        reservedMade_ = true;
        const std::size_t used = strnlen(reserved_, kNameBytes);
        static const char kSuffix[] = ".ecw";
        if (used + sizeof kSuffix > kNameBytes) return;
        std::memcpy(name_, reserved_, used);
        std::memcpy(name_ + used, kSuffix, sizeof kSuffix);
        ok_ = true;
    }
    ~TempFile() {
        if (ok_) remove(name_);
        if (reservedMade_) remove(reserved_);
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    bool ok() const { return ok_; }
    const char *name() const { return name_; }

    // The name as a wide string for the copy (default code page, terminator
    // included, at most 260 characters; its folder's name was checked to
    // convert exactly both ways). The buffer is
    // cleared here: the kernel's memory fill serves only the open's 8-bit
    // name.
    static void widen(const char *name, FltWChar (&wide)[kNameBytes]) {
        std::fill(std::begin(wide), std::end(wide), FltWChar{0});
        MultiByteToWideChar(CP_ACP, 0, name, -1, wide, static_cast<int>(kNameBytes));
        wide[kNameBytes - 1] = 0;
    }

private:
    static void remove(const char *name) {
        FltWChar wide[kNameBytes];
        widen(name, wide);
        DeleteFileW(wide);
    }

    char reserved_[kNameBytes] = {};
    char name_[kNameBytes] = {};
    bool reservedMade_ = false;
    bool ok_ = false;
};

// Feeds the compressor line `nextLine` of the bitmap in the client's data:
// red, green and blue planes as unscaled floats in bands 0, 1 and 2.
uint8_t SaveRowSupplier(NCSEcwCompressClient *client, uint32_t nextLine, float **inputArray) {
    FltBitmap *bitmap = static_cast<FltBitmap *>(client->ClientData);
    const uint32_t width = client->Width;
    TrackedBlock row(bitmap->BytesPerLine, 1, __LINE__);
    if (!row.ok()) return 0;
    TrackedBlock red(width, 1, __LINE__);
    TrackedBlock green(width, 1, __LINE__);
    TrackedBlock blue(width, 1, __LINE__);
    // A missing plane ends the line like a failed fetch: nothing to hand over.
    if (!red.ok() || !green.ok() || !blue.ok()) return 0;

    int32_t sourceRow = static_cast<int32_t>(nextLine);
    if (bitmap->Orientation == FLT_ORIENT_BOTTOM_UP_B || bitmap->Orientation == FLT_ORIENT_BOTTOM_UP_A)
        sourceRow = static_cast<int32_t>(bitmap->Height - nextLine - 1);
    if (HostGetRow(bitmap, row.as<void>(), sourceRow, bitmap->BytesPerLine) != bitmap->BytesPerLine)
        return 0;

    const uint8_t *bytes = row.as<uint8_t>();
    uint8_t *r = red.as<uint8_t>(), *g = green.as<uint8_t>(), *b = blue.as<uint8_t>();
    for (uint32_t i = 0; i < width; ++i) {
        b[i] = bytes[kBytesPerPixel * i];
        g[i] = bytes[kBytesPerPixel * i + 1];
        r[i] = bytes[kBytesPerPixel * i + 2];
    }
    const uint8_t *planes[kInputBands] = {r, g, b};
    for (uint32_t band = 0; band < client->InputBands && band < kInputBands; ++band) {
        float *out = inputArray[band];
        for (uint32_t k = 0; k < width; ++k) out[k] = static_cast<float>(planes[band][k]);
    }
    blue.release(__LINE__);
    red.release(__LINE__);
    green.release(__LINE__);
    row.release(__LINE__);
    return 1;
}

// A compression client, freed on every path; free() gives the result to the
// one caller that looks at it.
class Client {
public:
    Client() : client_(NCSEcwCompressAllocClient()) {}
    ~Client() { free(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    NCSEcwCompressClient *get() const { return client_; }
    NCSError free() {
        NCSEcwCompressClient *client = client_;
        client_ = nullptr;
        return client != nullptr ? NCSEcwCompressFreeClient(client) : NCS_SUCCESS;
    }

private:
    NCSEcwCompressClient *client_;
};

} // namespace

FLT_EXPORT FltResult FLT_API fltInfo(FltInfoParams *params) {
    View view;
    NCSFileViewFileInfo *file = nullptr;
    if (openWithInfo(params->FileName, view, file) != FLT_SUCCESS) return FLT_ECW_ERROR;

    uint32_t width = params->RequestedWidth != 0 ? params->RequestedWidth : file->Width;
    if (width > file->Width) width = file->Width;
    uint32_t height = params->RequestedHeight != 0 ? params->RequestedHeight : file->Height;
    if (height > file->Height) height = file->Height;
    fitSizeInBytes(width, height);

    if (view.close() != NCS_SUCCESS) return FLT_ECW_ERROR;

    FltFileInfo *info = params->Info;
    info->StructSize = FLT_FILE_INFO_SIZE;
    info->Format = FLT_FORMAT_ECW;
    info->Width = width;
    info->Height = height;
    info->BitsPerPixel = 24;
    info->ColorOrder = 1;
    info->Orientation = 1;
    info->SizeInBytes =
        static_cast<uint32_t>(paddedRowBytes(info->BitsPerPixel, info->Width) * info->Height);
    for (uint32_t i = 0; i < kFormatNameCapacity; ++i) {
        info->FormatName[i] = static_cast<FltWChar>(kFormatName[i]);
        if (kFormatName[i] == 0) break;
    }
    return FLT_SUCCESS;
}

FLT_EXPORT FltResult FLT_API fltEnumDimensions(FltEnumDimensionsParams *params) {
    if (params->Sizes != nullptr) {
        View view;
        NCSFileViewFileInfo *file = nullptr;
        if (openWithInfo(params->FileName, view, file) != FLT_SUCCESS) return FLT_ECW_ERROR;
        params->Sizes[0] = file->Width;
        params->Sizes[1] = file->Height;
        view.close();
    }
    *params->Count = 1;
    return FLT_SUCCESS;
}

FLT_EXPORT FltResult FLT_API fltGetDimension(FltGetDimensionParams *params) {
    if (params->OutWidth != nullptr) *params->OutWidth = params->Width;
    if (params->OutHeight != nullptr) *params->OutHeight = params->Height;
    return FLT_SUCCESS;
}

FLT_EXPORT FltResult FLT_API fltLoad(FltLoadParams *params) {
    char name[kNameBytes];
    HostFillMemory(name, 0, kNameBytes);
    if (params->FileName == nullptr) return FLT_NO_FILE_NAME;
    if (!codecName(params->FileName, name)) return FLT_ECW_ERROR;

    View view;
    if (!view.open(name)) return FLT_ECW_ERROR;
    NCSFileViewFileInfo *file = nullptr;
    if (NCScbmGetViewFileInfo(view.get(), &file) != NCS_SUCCESS) return FLT_ECW_ERROR;

    FltBitmap *bitmap = params->Bitmap;
    bitmap->Orientation = 1;
    bitmap->ColorOrder = 1;

    const FltFileInfo *info = params->Info;
    const uint32_t outWidth = info->Width < file->Width ? info->Width : file->Width;
    const uint32_t outHeight = info->Height < file->Height ? info->Height : file->Height;
    if (bitmap->BitsPerPixel != 24) return FLT_BAD_BITS_PER_PIXEL;
    // The codec writes a whole output line into the line buffer: a row
    // smaller than that is refused before anything is allocated.
    if (bitmap->BytesPerLine < static_cast<uint64_t>(outWidth) * kBytesPerPixel)
        return FLT_BAD_BITS_PER_PIXEL;

    const uint32_t bandCount = file->Bands;
    TrackedBlock bands(sizeof(uint32_t), bandCount, __LINE__);
    if (!bands.ok()) return FLT_NO_MEMORY;
    for (uint32_t i = 0; i < bandCount; ++i) bands.as<uint32_t>()[i] = i;

    if (NCScbmSetFileView(view.get(), bandCount, bands.as<uint32_t>(), 0, 0, file->Width - 1,
                          file->Height - 1, outWidth, outHeight) != NCS_SUCCESS)
        return FLT_ECW_ERROR;

    {
        TrackedBlock line(1, bitmap->BytesPerLine, __LINE__);
        if (!line.ok()) return FLT_NO_MEMORY;
        const int64_t lastRow = static_cast<int64_t>(bitmap->Height) - 1;
        for (int32_t row = 0; row < static_cast<int32_t>(outHeight); ++row) {
            if (NCScbmReadViewLineBGR(view.get(), line.as<uint8_t>()) != NCS_SUCCESS)
                return FLT_ECW_ERROR;
            uint32_t flags = FLT_LINE_ALWAYS;
            if (row == 0) flags += FLT_LINE_FIRST;
            if (row == lastRow) flags += FLT_LINE_LAST;
            const FltResult answer = params->Callback(params->Info, bitmap, line.as<uint8_t>(),
                                                      flags, row, 1, params->UserData);
            if (answer != FLT_SUCCESS) return answer;
        }
        // Success: the view is closed first, then the line buffer and the band
        // list are released.
        view.close();
    }
    return FLT_SUCCESS;
}

FLT_EXPORT FltResult FLT_API fltSave(FltSaveParams *params) {
    TempFile temp(params->FileName);
    if (params->FileName == nullptr) return FLT_NO_FILE_NAME;
    if (params->BitsPerPixel != 24) return FLT_BAD_BITS_PER_PIXEL;
    FltBitmap *bitmap = params->Bitmap;
    if (bitmap->Width < kMinSaveSize || bitmap->Height < kMinSaveSize) return FLT_IMAGE_TOO_SMALL;

    Client client;
    NCSEcwCompressClient *c = client.get();
    if (c == nullptr) return FLT_COMPRESS_FAILED;
    c->Width = bitmap->Width;
    c->Height = bitmap->Height;
    c->InputBands = kInputBands;
    c->CompressFormat = NCS_FORMAT_RGB;
    if (params->QualityFactor < kMinQuality || params->QualityFactor > kMaxQuality)
        return FLT_BAD_QUALITY;
    // The row supplier reads 3 bytes per pixel of every stored row.
    if (bitmap->BytesPerLine < static_cast<uint64_t>(bitmap->Width) * kBytesPerPixel)
        return FLT_BAD_BITS_PER_PIXEL;
    if (!temp.ok()) return FLT_COMPRESS_FAILED;

    c->TargetCompression = static_cast<float>(params->QualityFactor);
    std::memcpy(c->OutputFileName, temp.name(), kNameBytes);
    c->ReadCallback = SaveRowSupplier;
    c->StatusCallback = nullptr;
    c->CancelCallback = nullptr;
    c->ClientData = bitmap;

    if (NCSEcwCompressOpen(c, 0) != NCS_SUCCESS) return FLT_COMPRESS_FAILED;
    if (NCSEcwCompress(c) != NCS_SUCCESS) {
        (void)NCSEcwCompressClose(c);
        return FLT_COMPRESS_FAILED;
    }
    if (NCSEcwCompressClose(c) != NCS_SUCCESS) return FLT_COMPRESS_FAILED;
    if (client.free() != NCS_SUCCESS) return FLT_COMPRESS_FAILED;

    FltWChar wide[kNameBytes];
    TempFile::widen(temp.name(), wide);
    const int32_t copied = HostCopyFile(wide, params->FileName, 0);
    // The temporary files are deleted as `temp` goes, copy or not.
    return copied != 0 ? FLT_SUCCESS : FLT_COPY_FAILED;
}

#if defined(_WIN32)
// The load-time entry point: the module has nothing to set up or tear down.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
