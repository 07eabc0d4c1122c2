// The stand-in codec: the ten codec functions over the raw format described
// in fake_codec.h, with failure controls and a record of the calls.
#include "fake_codec.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

// Serves views and compressions from plain files while logging what the caller did. Each codec
// function first goes through enter(), which counts and traces the call and decides whether an
// injected failure is due, and then checks its arguments. A view is opened, set, read line by line
// and closed; a client is allocated, opened, compressed, closed and freed. Counters, faults and
// the record sit in one process-wide object behind a mutex, while views and clients carry no lock,
// so one object belongs to one thread at a time.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Largest image the fake reads from disk: test files are small.
constexpr uint64_t kMaxPixelBytes = 1ull << 28;
// Also the length of SetBands in the record, which NCScbmSetFileView fills up to this bound;
// raising it alone would write past that array.
constexpr uint32_t kMaxBands = 16;
// Past this length calls are still counted but add no letter to the trace.
constexpr std::size_t kTraceLimit = 1 << 20;
// Indexed by FakeOp, so the letters must keep the order of the enum; the extra element holds the
// string's terminator.
constexpr char kOpLetters[FAKE_OP_COUNT + 1] = "OISRCAPKLF";

struct Controls {
    std::mutex lock;
    // Calls left until the injected failure, per operation; 0 means none is pending.
    uint32_t failIn[FAKE_OP_COUNT] = {};
    uint32_t calls[FAKE_OP_COUNT] = {};
    uint32_t reportedWidth = 0, reportedHeight = 0;
    // Raised on a successful open or allocation and lowered on release. Both are unsigned, so a
    // release without its matching raise would wrap them.
    uint32_t liveViews = 0, liveClients = 0;
    std::string trace;
    FakeCodecRecord record{};
};

Controls &controls() {
    // A function-local static is built on first use, and the language makes that safe even when
    // several threads arrive at once.
    static Controls c;
    return c;
}

// Counts and traces one call; true when it must fail.
bool enter(FakeOp op) {
    Controls &c = controls();
    // Released on return, so callers can take the same non-recursive mutex again for their own
    // recording.
    std::lock_guard<std::mutex> guard(c.lock);
    ++c.calls[op];
    if (c.trace.size() < kTraceLimit) c.trace.push_back(kOpLetters[op]);
    if (c.failIn[op] == 0) return false;
    // With 2 armed, the first call lowers it to 1 and passes, the second reaches 0 and fails, and
    // the third finds 0 and passes: a fault fires once.
    return --c.failIn[op] == 0;
}

// Built byte by byte, so the result does not depend on the host's byte order: 01 02 00 00 gives
// 513. Widening before the shift keeps the top byte out of a signed int's sign bit.
uint32_t readU32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void putU32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

} // namespace

struct NCSFileView {
    // NCScbmGetViewFileInfo hands out a pointer to this member, so that pointer dies with the
    // view.
    NCSFileViewFileInfo info{};
    uint32_t fileWidth = 0, fileHeight = 0; // of the stored pixels
    bool generated = false;                 // reported size differs from the stored one
    std::vector<unsigned char> pixels;
    std::vector<uint32_t> bands;
    uint32_t tlx = 0, tly = 0, regionWidth = 0, regionHeight = 0;
    uint32_t outWidth = 0, outHeight = 0, nextLine = 0;
    bool set = false;

    // Does no bounds check: NCScbmSetFileView has already held the region and the bands within
    // info. The generated pattern wraps at 256; x 10, y 2, band 1 gives 70 + 6 + 50 = 126.
    unsigned char sample(uint32_t x, uint32_t y, uint32_t band) const {
        if (generated) return static_cast<unsigned char>(x * 7u + y * 3u + band * 50u);
        // Pixels are interleaved by band. In a file 4 wide with 3 bands, x 2, y 1, band 1 is byte
        // (4 + 2) * 3 + 1 = 19.
        return pixels[(static_cast<std::size_t>(y) * fileWidth + x) * info.Bands + band];
    }
};

namespace {

// Hangs off the client's Internal pointer. An fd of -1 means no output is open, and compressed
// decides whether closing keeps the file.
struct ClientState {
    int fd = -1;
    bool compressed = false;
    bool failed = false;
};

} // namespace

// The live counts are left alone, because views and clients from before the reset still have to be
// released and will lower them.
FAKE_EXPORT void FakeCodecReset(void) {
    Controls &c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    std::memset(c.failIn, 0, sizeof c.failIn);
    std::memset(c.calls, 0, sizeof c.calls);
    c.reportedWidth = c.reportedHeight = 0;
    c.trace.clear();
    c.record = FakeCodecRecord{};
}

FAKE_EXPORT void FakeCodecFailAt(FakeOp op, uint32_t n) {
    Controls &c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    c.failIn[op] = n;
}

FAKE_EXPORT void FakeCodecSetReportedSize(uint32_t width, uint32_t height) {
    Controls &c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    c.reportedWidth = width;
    c.reportedHeight = height;
}

FAKE_EXPORT uint32_t FakeCodecCalls(FakeOp op) {
    Controls &c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.calls[op];
}

FAKE_EXPORT uint32_t FakeCodecTrace(char *buffer, uint32_t capacity) {
    Controls &c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    if (buffer != nullptr && capacity > 0) {
        // Leaves room for the terminator: a trace of 10 letters in a buffer of 8 gives 7 letters
        // and the zero.
        std::size_t n = c.trace.size() < capacity ? c.trace.size() : capacity - 1;
        std::memcpy(buffer, c.trace.data(), n);
        buffer[n] = '\0';
    }
    // The stored length, not the copied one, so a call with a null buffer tells how much room is
    // needed.
    return static_cast<uint32_t>(c.trace.size());
}

FAKE_EXPORT uint32_t FakeCodecLiveViews(void) {
    Controls &c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.liveViews;
}

FAKE_EXPORT uint32_t FakeCodecLiveClients(void) {
    Controls &c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.liveClients;
}

FAKE_EXPORT void FakeCodecGetRecord(FakeCodecRecord *record) {
    Controls &c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    *record = c.record;
}

FAKE_EXPORT NCSError NCScbmOpenFileView(const char *fileName, NCSFileView **view,
                                        NCSRefreshCallback refresh) {
    const bool fail = enter(FAKE_OPEN);
    uint32_t reportedWidth, reportedHeight;
    {
        // Recorded before any check, so a refused or failing open can still be inspected. The
        // block ends the lock before the file is read.
        Controls &c = controls();
        std::lock_guard<std::mutex> guard(c.lock);
        FakeCodecRecord &r = c.record;
        std::memset(r.OpenName, 0, sizeof r.OpenName);
        r.OpenNameTerminated = 0;
        if (fileName != nullptr) {
            // Stops at NCS_MAX_PATH, so a name without a terminator is not read beyond that.
            // OpenName is longer and was zeroed, so the copy still ends in a zero.
            std::size_t n = 0;
            while (n < NCS_MAX_PATH && fileName[n] != '\0') ++n;
            r.OpenNameTerminated = n < NCS_MAX_PATH;
            std::memcpy(r.OpenName, fileName, n);
        }
        r.OpenRefreshNull = refresh == nullptr;
        reportedWidth = c.reportedWidth;
        reportedHeight = c.reportedHeight;
    }
    if (fail || fileName == nullptr || view == nullptr || refresh != nullptr ||
        strnlen(fileName, NCS_MAX_PATH) >= NCS_MAX_PATH || fileName[0] == '\0')
        return 1;
    std::FILE *file = std::fopen(fileName, "rb");
    if (file == nullptr) return 2;
    unsigned char header[FAKE_HEADER_SIZE];
    auto *v = new (std::nothrow) NCSFileView;
    // The order matters: the magic is compared only once the whole header has been read into the
    // otherwise uninitialised buffer.
    bool ok = v != nullptr && std::fread(header, 1, sizeof header, file) == sizeof header &&
              std::memcmp(header, "FAKE", 4) == 0;
    if (ok) {
        v->fileWidth = readU32(header + 4);
        v->fileHeight = readU32(header + 8);
        v->info.Bands = static_cast<uint16_t>(header[12] | header[13] << 8);
        const uint64_t bytes = uint64_t(v->fileWidth) * v->fileHeight * v->info.Bands;
        ok = v->fileWidth > 0 && v->fileHeight > 0 && v->info.Bands > 0 &&
             v->info.Bands <= kMaxBands && bytes <= kMaxPixelBytes;
        if (ok) {
            v->pixels.resize(static_cast<std::size_t>(bytes));
            // A file shorter than its header promises is refused; extra bytes after the pixels go
            // unnoticed.
            ok = std::fread(v->pixels.data(), 1, v->pixels.size(), file) == v->pixels.size();
        }
    }
    std::fclose(file);
    if (!ok) {
        // Also reached when the allocation failed, where deleting null does nothing. The caller's
        // view pointer is written only on success.
        delete v;
        return 3;
    }
    v->info.Width = v->fileWidth;
    v->info.Height = v->fileHeight;
    // Both must be set: 640 by 0 keeps the file's own size. The stored size stays in fileWidth and
    // fileHeight.
    if (reportedWidth != 0 && reportedHeight != 0) {
        v->info.Width = reportedWidth;
        v->info.Height = reportedHeight;
        v->generated = true;
    }
    v->info.CompressFormat = v->info.Bands == 3 ? NCS_FORMAT_RGB : NCS_FORMAT_MULTIBAND;
    v->info.FileSize = FAKE_HEADER_SIZE + v->pixels.size();
    *view = v;
    // Counted last, so a failed open does not look like a leaked view.
    Controls &c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    ++c.liveViews;
    return NCS_SUCCESS;
}

FAKE_EXPORT NCSError NCScbmGetViewFileInfo(NCSFileView *view, NCSFileViewFileInfo **info) {
    if (enter(FAKE_INFO) || view == nullptr || info == nullptr) return 1;
    *info = &view->info;
    return NCS_SUCCESS;
}

FAKE_EXPORT NCSError NCScbmSetFileView(NCSFileView *view, uint32_t bandCount,
                                       const uint32_t *bandList, uint32_t tlx, uint32_t tly,
                                       uint32_t brx, uint32_t bry, uint32_t outWidth,
                                       uint32_t outHeight) {
    const bool fail = enter(FAKE_SET_VIEW);
    {
        Controls &c = controls();
        std::lock_guard<std::mutex> guard(c.lock);
        FakeCodecRecord &r = c.record;
        r.SetBandCount = bandCount;
        // The count is recorded as given but the list is cut to the array. Entries beyond a
        // shorter list keep the values of an earlier call.
        for (uint32_t i = 0; i < bandCount && i < kMaxBands && bandList != nullptr; ++i)
            r.SetBands[i] = bandList[i];
        r.SetTlx = tlx, r.SetTly = tly, r.SetBrx = brx, r.SetBry = bry;
        r.SetOutWidth = outWidth, r.SetOutHeight = outHeight;
    }
    if (fail || view == nullptr || bandList == nullptr || bandCount == 0 || bandCount > kMaxBands)
        return 1;
    for (uint32_t i = 0; i < bandCount; ++i)
        if (bandList[i] >= view->info.Bands) return 1;
    // Corners are inclusive and measured against the reported size. Passing this also means the
    // subtractions below cannot wrap.
    if (tlx > brx || tly > bry || brx >= view->info.Width || bry >= view->info.Height) return 1;
    // Columns 10 to 19 make a region 10 wide.
    const uint32_t regionWidth = brx - tlx + 1, regionHeight = bry - tly + 1;
    // Output may shrink the region but not enlarge it.
    if (outWidth == 0 || outHeight == 0 || outWidth > regionWidth || outHeight > regionHeight)
        return 1;
    // The view changes only after every check has passed, so a refused call leaves the previous
    // region and reading position in force.
    view->bands.assign(bandList, bandList + bandCount);
    view->tlx = tlx, view->tly = tly;
    view->regionWidth = regionWidth, view->regionHeight = regionHeight;
    view->outWidth = outWidth, view->outHeight = outHeight;
    view->nextLine = 0;
    view->set = true;
    return NCS_SUCCESS;
}

FAKE_EXPORT NCSError NCScbmReadViewLineBGR(NCSFileView *view, uint8_t *bgr) {
    // Fails once outHeight lines have been read. A failed read does not advance nextLine, so the
    // next call gets the same line.
    if (enter(FAKE_READ_LINE) || view == nullptr || bgr == nullptr || !view->set ||
        view->nextLine >= view->outHeight)
        return 1;
    // Picks the source row by rounding down: 10 rows read as 4 lines gives rows 0, 2, 5 and 7. The
    // product is taken in 64 bits so that large images do not wrap it.
    const uint32_t y = view->tly + static_cast<uint32_t>(uint64_t(view->nextLine) *
                                                         view->regionHeight / view->outHeight);
    for (uint32_t x = 0; x < view->outWidth; ++x) {
        const uint32_t sx =
            view->tlx + static_cast<uint32_t>(uint64_t(x) * view->regionWidth / view->outWidth);
        unsigned char v[3];
        const std::size_t n = view->bands.size();
        // One band fills all three channels as grey, two bands a and b give a, b, b, and bands
        // after the third are ignored.
        for (std::size_t i = 0; i < 3; ++i)
            v[i] = view->sample(sx, y, view->bands[i < n ? i : (n == 1 ? 0 : n - 1)]);
        // The first listed band is taken as red, so it goes to the last of the three bytes.
        bgr[3 * x] = v[2];
        bgr[3 * x + 1] = v[1];
        bgr[3 * x + 2] = v[0];
    }
    ++view->nextLine;
    return NCS_SUCCESS;
}

FAKE_EXPORT NCSError NCScbmCloseFileViewEx(NCSFileView *view, uint8_t freeCache) {
    const bool fail = enter(FAKE_CLOSE_VIEW);
    if (view == nullptr) return 1;
    delete view;
    Controls &c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    c.record.CloseFreeCache = freeCache;
    --c.liveViews;
    // The injected failure shows only in the result; the view is gone either way and must not be
    // closed again.
    return fail ? 1 : NCS_SUCCESS;
}

FAKE_EXPORT NCSEcwCompressClient *NCSEcwCompressAllocClient(void) {
    if (enter(FAKE_ALLOC_CLIENT)) return nullptr;
    auto *client = new (std::nothrow) NCSEcwCompressClient{};
    auto *state = new (std::nothrow) ClientState;
    // Either allocation may have failed alone; the other one is released here.
    if (client == nullptr || state == nullptr) {
        delete client;
        delete state;
        return nullptr;
    }
    client->TargetCompression = 20.0f;
    client->CompressFormat = NCS_FORMAT_RGB;
    client->InputBands = 3;
    // Later calls use this pointer without a null check, so a client has to come from this
    // function.
    client->Internal = state;
    Controls &c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    ++c.liveClients;
    return client;
}

FAKE_EXPORT NCSError NCSEcwCompressOpen(NCSEcwCompressClient *client, uint8_t sizesOnly) {
    const bool fail = enter(FAKE_COMPRESS_OPEN);
    if (client == nullptr) return 1;
    {
        Controls &c = controls();
        std::lock_guard<std::mutex> guard(c.lock);
        FakeCodecRecord &r = c.record;
        // Copies the whole array, so a name without a terminator is recorded as it stands.
        std::memcpy(r.OutputFileName, client->OutputFileName, NCS_MAX_PATH);
        r.TargetCompression = client->TargetCompression;
        r.CompressFormat = client->CompressFormat;
        r.Width = client->Width;
        r.Height = client->Height;
        r.InputBands = client->InputBands;
        r.ReadCallbackSet = client->ReadCallback != nullptr;
        r.StatusCallbackNull = client->StatusCallback == nullptr;
        r.CancelCallbackNull = client->CancelCallback == nullptr;
        r.ClientData = client->ClientData;
        r.SizesOnly = sizesOnly;
    }
    auto *state = static_cast<ClientState *>(client->Internal);
    // An fd already in place means the client is open, and a second open would lose that
    // descriptor.
    if (fail || sizesOnly != 0 || state->fd >= 0 || client->Width == 0 || client->Height == 0 ||
        client->InputBands == 0 || client->InputBands > kMaxBands || client->ReadCallback == nullptr ||
        strnlen(client->OutputFileName, NCS_MAX_PATH) >= NCS_MAX_PATH ||
        client->OutputFileName[0] == '\0')
        return 1;
    // O_EXCL makes an existing output file an error instead of overwriting it.
    state->fd = open(client->OutputFileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return state->fd >= 0 ? NCS_SUCCESS : 2;
}

FAKE_EXPORT NCSError NCSEcwCompress(NCSEcwCompressClient *client) {
    const bool fail = enter(FAKE_COMPRESS);
    if (client == nullptr) return 1;
    auto *state = static_cast<ClientState *>(client->Internal);
    // A client compresses successfully once at most; a further attempt is refused.
    if (fail || state->fd < 0 || state->compressed) {
        state->failed = true;
        return 1;
    }
    const uint32_t width = client->Width, bands = client->InputBands;
    // Starting at -1 makes samples the callback leaves unwritten in the first row count as odd.
    // The buffers are not refilled, so later rows would show the previous row's values.
    std::vector<std::vector<float>> planes(bands, std::vector<float>(width, -1.0f));
    std::vector<float *> pointers(bands);
    for (uint32_t b = 0; b < bands; ++b) pointers[b] = planes[b].data();
    std::vector<unsigned char> line(std::size_t(width) * bands);
    unsigned char header[FAKE_HEADER_SIZE] = {'F', 'A', 'K', 'E'};
    putU32(header + 4, width);
    putU32(header + 8, client->Height);
    header[12] = static_cast<unsigned char>(bands);
    bool ok = write(state->fd, header, sizeof header) == static_cast<ssize_t>(sizeof header);
    uint32_t odd = 0;
    for (uint32_t y = 0; ok && y < client->Height; ++y) {
        ok = client->ReadCallback(client, y, pointers.data()) != 0;
        for (uint32_t x = 0; ok && x < width; ++x)
            for (uint32_t b = 0; b < bands; ++b) {
                float s = planes[b][x];
                // Written as a negated range so that NaN, which fails every comparison, counts as
                // odd too, as do 127.5 and 300.
                if (!(s >= 0.0f && s <= 255.0f) || std::floor(s) != s) ++odd;
                float clamped = s < 0.0f ? 0.0f : (s > 255.0f ? 255.0f : s);
                line[std::size_t(x) * bands + b] = static_cast<unsigned char>(std::lround(clamped));
            }
        ok = ok && write(state->fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    {
        // Added once at the end, even after a failure, so the read callback runs without the lock
        // and can itself use the controls.
        Controls &c = controls();
        std::lock_guard<std::mutex> guard(c.lock);
        c.record.OddSamples += odd;
    }
    state->compressed = ok;
    state->failed = !ok;
    return ok ? NCS_SUCCESS : 1;
}

FAKE_EXPORT NCSError NCSEcwCompressClose(NCSEcwCompressClient *client) {
    const bool fail = enter(FAKE_COMPRESS_CLOSE);
    if (client == nullptr) return 1;
    auto *state = static_cast<ClientState *>(client->Internal);
    if (state->fd < 0) return 1;
    const bool closed = close(state->fd) == 0;
    // Tells NCSEcwCompressFreeClient that there is nothing left to close or remove.
    state->fd = -1;
    // A compression that failed, or never ran, leaves no output behind.
    if (!state->compressed) unlink(client->OutputFileName);
    return fail || !closed ? 1 : NCS_SUCCESS;
}

FAKE_EXPORT NCSError NCSEcwCompressFreeClient(NCSEcwCompressClient *client) {
    const bool fail = enter(FAKE_FREE_CLIENT);
    if (client == nullptr) return 1;
    auto *state = static_cast<ClientState *>(client->Internal);
    // A client freed while still open loses its output, even a completely written one: only a
    // close keeps the file.
    if (state->fd >= 0) {
        close(state->fd);
        unlink(client->OutputFileName);
    }
    delete state;
    delete client;
    Controls &c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    --c.liveClients;
    return fail ? 1 : NCS_SUCCESS;
}
