// The kernel services as the loaded filter sees them in module_fake_test:
// each records its call while a recording runs, then calls the kernel
// library's own (the next definition in the lookup order).
#include "call_recorder.h"

#include "fake_codec.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace filter_test {
namespace {

// Intercepts the filter's kernel calls, keeps them in one shared log and renders that log as text
// for the tests. A wrapper at the bottom builds a KernelCall, hands it to add, which drops it
// unless a recording runs, and forwards the arguments to the real function that next finds. The
// codec keeps its own trace; a logged call stores how long that trace was, and recorded uses the
// number to merge the two sequences. One mutex guards the state. It is not recursive, so a wrapper
// must let go of it before calling add.
struct Recording {
    std::mutex lock;
    bool on = false;
    // Independent of on: starting or stopping a recording leaves it as it is, so a test that
    // switches it on has to switch it off.
    bool scribble = false;
    std::vector<KernelCall> calls;
    std::map<const void *, uint32_t> blocks; // live block -> K of aK
    uint32_t allocs = 0;
};

// Built on first use, so a wrapper that runs before main, during static initialisation, still
// finds a constructed mutex and map.
Recording &recording() {
    static Recording r;
    return r;
}

// RTLD_NEXT starts the search after the object this code sits in. A plain lookup would find the
// executable's own exported wrapper, which would then call itself without end. The wrappers keep
// the result in a static local, so the lookup runs once per service.
template <typename Fn> Fn next(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) std::abort(); // the kernel or codec library is not loaded
    return reinterpret_cast<Fn>(symbol);
}

// Takes a copy because the caller's text may be gone by the time a test reads the call; null gives
// an empty string.
std::u16string copyOf(const FltWChar *text) {
    std::u16string out;
    for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char16_t>(*text));
    return out;
}

void add(KernelCall call) {
    Recording &r = recording();
    std::lock_guard<std::mutex> guard(r.lock);
    if (!r.on) return;
    call.codecCalls = FakeCodecTrace(nullptr, 0);
    r.calls.push_back(std::move(call));
}

bool recordingOn() {
    Recording &r = recording();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.on;
}

// Marker values for a scribbled client: a field still holding one of these addresses was not set
// by the filter.
uint8_t unexpectedCancel(NCSEcwCompressClient *) { return 1; }
void unexpectedStatus(NCSEcwCompressClient *, uint32_t) {}
int scribbledData;

} // namespace

void startRecording() {
    FakeCodecReset();
    Recording &r = recording();
    std::lock_guard<std::mutex> guard(r.lock);
    r.on = true;
    r.calls.clear();
    // Blocks allocated before this point become unknown: releasing one now is logged with K 0, and
    // numbering begins again at a1.
    r.blocks.clear();
    r.allocs = 0;
}

std::vector<KernelCall> stopRecording() {
    Recording &r = recording();
    std::lock_guard<std::mutex> guard(r.lock);
    r.on = false;
    return std::move(r.calls);
}

std::string recorded() {
    std::vector<KernelCall> calls;
    {
        Recording &r = recording();
        std::lock_guard<std::mutex> guard(r.lock);
        calls = r.calls;
    }
    std::string codec(FakeCodecTrace(nullptr, 0) + 1, '\0');
    FakeCodecTrace(codec.data(), static_cast<uint32_t>(codec.size()));
    codec.pop_back();
    std::string out;
    std::size_t used = 0;
    auto token = [&out](const std::string &t) {
        if (!out.empty()) out += ' ';
        out += t;
    };
    auto pair = [](uint32_t a, uint32_t b) { return "(" + std::to_string(a) + "," + std::to_string(b) + ")"; };
    for (const KernelCall &c : calls) {
        // Codec letters that came before this call go first. With the trace "OIC" and one fill at
        // codecCalls 0, nothing is put out here, and the last loop adds the letters: "fill(0,260)
        // O I C".
        for (; used < c.codecCalls && used < codec.size(); ++used) token(std::string(1, codec[used]));
        switch (c.kind) {
        case KernelCall::kFill: token("fill" + pair(c.a, c.b)); break;
        case KernelCall::kAlloc:
            token("a" + std::to_string(c.block) + pair(c.a, c.b) + (c.failed ? "!" : ""));
            break;
        case KernelCall::kFree: token("f" + std::to_string(c.block)); break;
        case KernelCall::kGetRow: token("row" + pair(c.a, c.b) + (c.failed ? "!" : "")); break;
        case KernelCall::kCopy: token("copy"); break;
        }
    }
    for (; used < codec.size(); ++used) token(std::string(1, codec[used]));
    return out;
}

void expectModuleTags(const std::vector<KernelCall> &calls) {
    // Counted once per process; the number of newlines is the highest line number accepted. A
    // source that cannot be opened gives 0 and stops at the assertion below.
    static const long lines = [] {
        std::ifstream in(ECW_MODULE_SOURCE);
        return static_cast<long>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    }();
    ASSERT_GT(lines, 0) << ECW_MODULE_SOURCE;
    for (const KernelCall &c : calls) {
        if (c.kind != KernelCall::kAlloc && c.kind != KernelCall::kFree) continue;
        EXPECT_EQ(c.file, u".\\Common\\ecw.cpp");
        EXPECT_GE(c.line, 1);
        EXPECT_LE(c.line, lines);
        EXPECT_NE(c.block, 0u) << "a release of a block the recording did not see allocated";
    }
}

void scribbleNewClients(bool on) {
    Recording &r = recording();
    std::lock_guard<std::mutex> guard(r.lock);
    r.scribble = on;
}

} // namespace filter_test

using filter_test::KernelCall;

// Exported from the executable (the build hides symbols by default), so that
// the filter's references bind here before the libraries'.
#define RECORDED __attribute__((visibility("default")))

extern "C" {

RECORDED void FLT_API HostFillMemory(void *buffer, int32_t value, uint32_t count) {
    static const auto real = filter_test::next<void(FLT_API *)(void *, int32_t, uint32_t)>("HostFillMemory");
    KernelCall call;
    call.kind = KernelCall::kFill;
    call.a = static_cast<uint32_t>(value);
    call.b = count;
    filter_test::add(call);
    real(buffer, value, count);
}

RECORDED void *FLT_API HostAllocTracked(uint32_t a, uint32_t b, int32_t line, const FltWChar *file) {
    static const auto real =
        filter_test::next<void *(FLT_API *)(uint32_t, uint32_t, int32_t, const FltWChar *)>("HostAllocTracked");
    void *block = real(a, b, line, file);
    if (!filter_test::recordingOn()) return block;
    KernelCall call;
    call.kind = KernelCall::kAlloc;
    call.a = a;
    call.b = b;
    call.line = line;
    call.file = filter_test::copyOf(file);
    call.failed = block == nullptr;
    {
        auto &r = filter_test::recording();
        std::lock_guard<std::mutex> guard(r.lock);
        // A failed allocation uses up a number too: after a1(4,3)! the next one is a2. It gets no
        // entry in blocks, as there is nothing to release.
        call.block = ++r.allocs;
        if (block != nullptr) r.blocks[block] = call.block;
    }
    filter_test::add(call);
    return block;
}

RECORDED void FLT_API HostFreeTracked(void *block, int32_t line, const FltWChar *file) {
    static const auto real =
        filter_test::next<void(FLT_API *)(void *, int32_t, const FltWChar *)>("HostFreeTracked");
    if (filter_test::recordingOn()) {
        KernelCall call;
    call.kind = KernelCall::kFree;
        call.line = line;
        call.file = filter_test::copyOf(file);
        {
            auto &r = filter_test::recording();
            std::lock_guard<std::mutex> guard(r.lock);
            const auto it = r.blocks.find(block);
            if (it != r.blocks.end()) {
                call.block = it->second;
                // The entry goes before the block is really released; afterwards another thread
                // could be given the same address, and erasing then would remove that thread's
                // entry.
                r.blocks.erase(it);
            }
        }
        filter_test::add(call);
    }
    real(block, line, file);
}

RECORDED uint32_t FLT_API HostGetRow(FltBitmap *bitmap, void *dest, int32_t row, uint32_t count) {
    static const auto real =
        filter_test::next<uint32_t(FLT_API *)(FltBitmap *, void *, int32_t, uint32_t)>("HostGetRow");
    // Logged after the call, unlike the fill and the copy, because a short count is only known
    // from the result.
    const uint32_t copied = real(bitmap, dest, row, count);
    KernelCall call;
    call.kind = KernelCall::kGetRow;
    call.a = static_cast<uint32_t>(row);
    call.b = count;
    call.failed = copied != count;
    filter_test::add(call);
    return copied;
}

RECORDED int32_t FLT_API HostCopyFile(const FltWChar *source, const FltWChar *destination, int32_t flags) {
    static const auto real =
        filter_test::next<int32_t(FLT_API *)(const FltWChar *, const FltWChar *, int32_t)>("HostCopyFile");
    KernelCall call;
    call.kind = KernelCall::kCopy;
    call.copySource = filter_test::copyOf(source);
    call.copyDestination = destination;
    call.copyFlags = flags;
    filter_test::add(call);
    return real(source, destination, flags);
}

RECORDED NCSEcwCompressClient *NCSEcwCompressAllocClient(void) {
    static const auto real = filter_test::next<NCSEcwCompressClient *(*)(void)>("NCSEcwCompressAllocClient");
    NCSEcwCompressClient *client = real();
    bool scribble;
    {
        auto &r = filter_test::recording();
        std::lock_guard<std::mutex> guard(r.lock);
        scribble = r.scribble;
    }
    // Runs after the real allocator, so its defaults are overwritten too; a default equal to the
    // expected value would otherwise hide a field the filter left unset.
    if (client != nullptr && scribble) {
        client->TargetCompression = 55.0f;
        client->CompressFormat = NCS_FORMAT_GREY;
        client->Width = 1;
        client->Height = 1;
        client->InputBands = 1;
        client->StatusCallback = filter_test::unexpectedStatus;
        client->CancelCallback = filter_test::unexpectedCancel;
        client->ClientData = &filter_test::scribbledData;
    }
    return client;
}

} // extern "C"
