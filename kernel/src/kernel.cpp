// Tracked allocation with leak accounting, memory fill, bitmap rows and fault
// injection.
#include "kernel_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Largest block HostAllocTracked hands out. The host is a 32-bit program, so
// a block must also be describable in its 32-bit sizes.
constexpr uint64_t kMaxBlock = 0xFFFFFFFFu;

// One table entry per live allocation. `bytes` keeps the requested size, so a zero-byte request
// counts as 0 here, and `file` is a copy, so the caller's string need not outlive the call.
struct Block {
    uint32_t bytes;
    int32_t line;
    std::u16string file;
};

// Shared by the whole process; read or change any field only while holding `lock`, which is not
// recursive.
struct State {
    std::mutex lock;
    std::unordered_map<void *, Block> live;
    uint32_t allocCalls = 0;
    uint32_t rowCalls = 0;
    uint32_t badFrees = 0;
    uint32_t failAllocIn = 0; // 0 = off; 1 = the next call fails
    uint32_t failRowIn = 0;
    bool failCopy = false;
};

// The local static is built on first use, and the language makes that construction thread-safe, so
// calls made during static initialisation also find a ready table.
State &state() {
    static State s;
    return s;
}

// Counts one call against a fault countdown; true when this call must fail.
bool countDown(uint32_t &counter) {
    // The caller must hold the state lock. Starting from 3, two calls pass (3 to 2, 2 to 1), the
    // third reaches 0 and fails, and the counter then stays at 0, which means off.
    if (counter == 0) return false;
    return --counter == 0;
}

// A null name becomes an empty string, so such blocks are still tracked and grouped by line.
std::u16string copyOf(const FltWChar *file) {
    std::u16string out;
    if (file != nullptr)
        for (const FltWChar *p = file; *p != 0; ++p) out.push_back(static_cast<char16_t>(*p));
    return out;
}

// Each non-ASCII UTF-16 unit becomes one '?', so a surrogate pair gives two.
std::string narrow(const std::u16string &text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Rounds the row up to a multiple of 4 bytes in 64-bit arithmetic: 5 pixels of 24 bits are 120
// bits, (120 + 31) / 8 is 18, and clearing the low two bits gives 16, enough for the 15 bytes of
// pixels.
uint64_t rowBytes(uint32_t width, int32_t bitsPerPixel) {
    return ((static_cast<uint64_t>(width) * static_cast<uint64_t>(bitsPerPixel) + 31) / 8) & ~3ull;
}

} // namespace

namespace hostkernel {
// Reads and clears the flag under one lock, so only one copy takes the fault. HostCopyFile calls
// this before checking its arguments, so a rejected call uses it up too.
bool takeCopyFault() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    bool fail = s.failCopy;
    s.failCopy = false;
    return fail;
}
} // namespace hostkernel

extern "C" {

HOST_SERVICE void FLT_API HostFillMemory(void *buffer, int32_t value, uint32_t count) {
    if (buffer != nullptr && count != 0) std::memset(buffer, value, count);
}

HOST_SERVICE void *FLT_API HostAllocTracked(uint32_t a, uint32_t b, int32_t line,
                                           const FltWChar *file) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.allocCalls;
    // Checked before the size, so an oversized request also advances the countdown.
    if (countDown(s.failAllocIn)) return nullptr;
    // Widened before multiplying: 65536 x 65536 gives 4294967296 and is refused, where a 32-bit
    // product would wrap to 0.
    const uint64_t bytes = static_cast<uint64_t>(a) * b;
    if (bytes > kMaxBlock) return nullptr;
    // A zero-byte request still gets a distinct block, so that every success
    // is a pointer the caller must release.
    void *block = std::malloc(bytes != 0 ? static_cast<std::size_t>(bytes) : 1);
    if (block == nullptr) return nullptr;
    s.live.emplace(block, Block{static_cast<uint32_t>(bytes), line, copyOf(file)});
    return block;
}

// The line and file given here are ignored; reports use the site recorded at allocation.
HOST_SERVICE void FLT_API HostFreeTracked(void *block, int32_t, const FltWChar *) {
    if (block == nullptr) return;
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.live.find(block);
    if (it == s.live.end()) {
        // Not ours, or released twice: counted, never passed to free().
        ++s.badFrees;
        return;
    }
    // The entry goes before the address can be handed out again, all under one lock; a stale entry
    // would make the later emplace keep the old record.
    s.live.erase(it);
    std::free(block);
}

HOST_SERVICE uint32_t FLT_API HostGetRow(FltBitmap *bitmap, void *dest, int32_t row,
                                        uint32_t count) {
    {
        // The lock covers only the counters. It is released before Source runs, so a row generator
        // may itself call kernel services without deadlocking.
        State &s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        ++s.rowCalls;
        if (countDown(s.failRowIn)) return 0;
    }
    if (bitmap == nullptr || dest == nullptr || row < 0 ||
        static_cast<uint32_t>(row) >= bitmap->Height || count > bitmap->BytesPerLine)
        return 0;
    if (bitmap->Data != nullptr) {
        std::memcpy(dest, bitmap->Data + static_cast<std::size_t>(row) * bitmap->BytesPerLine, count);
        return count;
    }
    if (bitmap->Source == nullptr) return 0;
    // Only a full-width request lets the generator write straight into `dest`; with a smaller
    // `count` it would write past the caller's buffer.
    if (count == bitmap->BytesPerLine) {
        return bitmap->Source(bitmap->SourceContext, row, static_cast<uint8_t *>(dest)) != 0 ? count
                                                                                          : 0;
    }
    // The generator always produces a whole stored row.
    uint8_t *whole = static_cast<uint8_t *>(std::malloc(bitmap->BytesPerLine));
    if (whole == nullptr) return 0;
    uint32_t copied = 0;
    if (bitmap->Source(bitmap->SourceContext, row, whole) != 0) {
        std::memcpy(dest, whole, count);
        copied = count;
    }
    std::free(whole);
    return copied;
}

// Overwrites the record without reading it, so it may start uninitialised, but one that still owns
// pixels must go through HostBitmapFree first or they leak.
HOST_EXPORT int32_t HostBitmapAlloc(FltBitmap *bitmap, uint32_t width, uint32_t height,
                        int32_t bitsPerPixel) {
    if (bitmap == nullptr) return 0;
    std::memset(bitmap, 0, sizeof *bitmap);
    if (bitsPerPixel != 8 && bitsPerPixel != 24 && bitsPerPixel != 32) return 0;
    const uint64_t stride = rowBytes(width, bitsPerPixel);
    const uint64_t total = stride * height;
    // The stride must fit BytesPerLine, and the total must fit size_t, which matters in 32-bit
    // builds. The 64-bit product can wrap only for strides the first test already refuses.
    if (stride > 0xFFFFFFFFu || total > SIZE_MAX) return 0;
    // An empty bitmap still gets one byte, because HostGetRow takes a null Data to mean generated
    // rows.
    void *pixels = std::calloc(total != 0 ? static_cast<std::size_t>(total) : 1, 1);
    if (pixels == nullptr) return 0;
    bitmap->Width = width;
    bitmap->Height = height;
    bitmap->BitsPerPixel = bitsPerPixel;
    bitmap->BytesPerLine = static_cast<uint32_t>(stride);
    bitmap->Data = static_cast<uint8_t *>(pixels);
    bitmap->Orientation = 1;
    bitmap->ColorOrder = 1;
    return 1;
}

HOST_EXPORT void HostBitmapGenerated(FltBitmap *bitmap, uint32_t width, uint32_t height,
                         int32_t bitsPerPixel, FltRowSource source, void *context) {
    if (bitmap == nullptr) return;
    std::memset(bitmap, 0, sizeof *bitmap);
    const uint64_t stride = rowBytes(width, bitsPerPixel > 0 ? bitsPerPixel : 0);
    bitmap->Width = width;
    bitmap->Height = height;
    bitmap->BitsPerPixel = bitsPerPixel;
    // A stride too large for the field is stored as 0, which makes HostGetRow refuse any nonzero
    // count.
    bitmap->BytesPerLine = stride <= 0xFFFFFFFFu ? static_cast<uint32_t>(stride) : 0;
    bitmap->Source = source;
    bitmap->SourceContext = context;
    bitmap->Orientation = 1;
    bitmap->ColorOrder = 1;
}

// Data is null in a generated or already freed bitmap, so freeing either one only zeroes the
// record.
HOST_EXPORT void HostBitmapFree(FltBitmap *bitmap) {
    if (bitmap == nullptr) return;
    std::free(bitmap->Data);
    std::memset(bitmap, 0, sizeof *bitmap);
}

HOST_EXPORT uint8_t *HostBitmapRow(FltBitmap *bitmap, int32_t row) {
    if (bitmap == nullptr || bitmap->Data == nullptr || row < 0 ||
        static_cast<uint32_t>(row) >= bitmap->Height)
        return nullptr;
    return bitmap->Data + static_cast<std::size_t>(row) * bitmap->BytesPerLine;
}

HOST_EXPORT uint32_t HostLiveBlocks(void) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return static_cast<uint32_t>(s.live.size());
}

// The text is built under the lock and copied out after it. Passing a null buffer just returns the
// length, without the NUL, but the live set may change before a second call.
HOST_EXPORT uint32_t HostLiveReport(char *buffer, uint32_t capacity) {
    std::string report;
    {
        State &s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        struct Site {
            uint32_t blocks = 0;
            uint64_t bytes = 0;
        };
        // The ordered map sorts sites by file, then line, so the report does not depend on the
        // hash table's order.
        std::map<std::pair<std::u16string, int32_t>, Site> sites;
        for (const auto &entry : s.live) {
            Site &site = sites[{entry.second.file, entry.second.line}];
            ++site.blocks;
            site.bytes += entry.second.bytes;
        }
        for (const auto &[key, site] : sites) {
            report += narrow(key.first) + ":" + std::to_string(key.second) + " " +
                      std::to_string(site.blocks) + " blocks " + std::to_string(site.bytes) +
                      " bytes\n";
        }
    }
    if (buffer != nullptr && capacity != 0) {
        // One byte is kept for the NUL: a 25-character report with capacity 10 copies 9 characters
        // and still returns 25.
        const std::size_t n = report.size() < capacity ? report.size() : capacity - 1;
        std::memcpy(buffer, report.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<uint32_t>(report.size());
}

HOST_EXPORT uint32_t HostAllocCalls(void) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.allocCalls;
}

HOST_EXPORT uint32_t HostRowCalls(void) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.rowCalls;
}

HOST_EXPORT uint32_t HostBadFrees(void) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.badFrees;
}

// Replaces any countdown still running instead of adding to it.
HOST_EXPORT void HostFailAllocAt(uint32_t n) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failAllocIn = n;
}

// Calls with invalid arguments count as well, since HostGetRow advances the countdown before
// checking them.
HOST_EXPORT void HostFailRowAt(uint32_t n) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failRowIn = n;
}

// A flag, not a count: setting it twice before a copy still fails just one.
HOST_EXPORT void HostFailNextCopy(void) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failCopy = true;
}

} // extern "C"
