// The ten exported functions and the codec's own additions: argument checks, and no exception across the
// boundary (allocation failures become error codes).
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "dec/decoder.h"
#include "dec/file.h"
#include "dec/verify.h"
#include "ecw_codec.h"
#include "enc/encoder.h"
#include "enc/pipeline.h"
#include "format/status.h"

#if defined(_WIN32)
// On Windows a DLL exposes only the symbols that are marked for export or listed for the linker;
// the other branch marks the same functions visible even when the build hides symbols by default.
#define NCS_EXPORT __declspec(dllexport)
#else
#define NCS_EXPORT __attribute__((visibility("default")))
#endif

namespace {
constexpr NCSError kFailed = 1;      // any failure
constexpr NCSError kBadArgument = 2;  // null or inconsistent arguments

// Keeps a failure's reason for ecwCodecLastFailure and gives the code.
NCSError refuse(NCSError code, const char *text) {
    ecw::setLastFailure(text);
    return code;
}
NCSError badArgument(const char *text) { return refuse(kBadArgument, text); }
// Keeps a failed internal call's Status for ecwCodecLastFailure, with the
// exported function's name in front when it has one, and gives the code.
NCSError refuse(const ecw::Status &s, const char *function = nullptr) {
    // s is const, so the name is put in front on a copy and the caller's Status stays as it was.
    ecw::setLastFailure(function ? ecw::Status(s).within(function) : s);
    return kFailed;
}
NCSError outOfMemory() { return refuse(kFailed, "out of memory"); }
// An internal result as the exported function's code; a failure's reason is
// kept with the function's name before it.
NCSError check(const ecw::Status &s, const char *function) { return s.ok() ? NCS_SUCCESS : refuse(s, function); }
// An internal call run with its exceptions turned into its Status (memory
// or what else they are), then as check() gives it.
template <typename F>
NCSError run(const char *function, F &&f) {
    return check(ecw::guarded("in the codec", std::forward<F>(f)), function);
}

// The caller holds a pointer to client, which boxOf turns back into the box. That works only while
// client is the first member.
struct ClientBox {
    NCSEcwCompressClient client;
    ecw::Compressor *compressor;  // from Open until Close
};
}  // namespace

// The handle that callers hold. It owns its ecw::View from a successful open until
// NCScbmCloseFileViewEx.
struct NCSFileView {
    ecw::View *view;
};

extern "C" {

// Builds the ecw::View first and the handle around it second. Once view itself is known to be
// non-null, *view is null after every failure, so a caller can test either the code or the
// pointer.
NCS_EXPORT NCSError NCScbmOpenFileView(const char *fileName, NCSFileView **view, NCSRefreshCallback refresh) {
    ecw::clearLastFailure();
    if (!view) return badArgument("open: no place for the view");
    *view = nullptr;
    if (!fileName) return badArgument("open: no file name");
    if (refresh) return badArgument("open: a refresh callback is not supported");
    ecw::View *v = nullptr;
    // The reason names the file or the header rule.
    const ecw::Status s = ecw::guarded("in the codec", [&] { return ecw::openView(fileName, v); });
    if (!s.ok()) return refuse(s);
    *view = new (std::nothrow) NCSFileView{v};
    if (!*view) {
        // No handle exists to carry v to NCScbmCloseFileViewEx, so it must be closed here or it
        // would leak.
        ecw::closeView(v);
        return outOfMemory();
    }
    return NCS_SUCCESS;
}

// Hands out the pointer that viewInfo returns, not a copy. The const_cast is there only because
// the exported signature has no const.
NCS_EXPORT NCSError NCScbmGetViewFileInfo(NCSFileView *view, NCSFileViewFileInfo **info) {
    if (!view || !info) return badArgument("file info: no view or no place for the record");
    *info = const_cast<NCSFileViewFileInfo *>(ecw::viewInfo(*view->view));
    return NCS_SUCCESS;
}

// Only the handle is checked here; the band list, window and output size go on as given, and the
// Status of ecw::setView decides.
NCS_EXPORT NCSError NCScbmSetFileView(NCSFileView *view, uint32_t bandCount, const uint32_t *bandList, uint32_t tlx,
                                      uint32_t tly, uint32_t brx, uint32_t bry, uint32_t outWidth,
                                      uint32_t outHeight) {
    if (!view) return badArgument("set view: no view");
    return run("set view",
               [&] { return ecw::setView(*view->view, bandCount, bandList, tlx, tly, brx, bry, outWidth, outHeight); });
}

// No length comes with bgr, so the caller must have sized it for the line that readLineBGR writes.
NCS_EXPORT NCSError NCScbmReadViewLineBGR(NCSFileView *view, uint8_t *bgr) {
    if (!view || !bgr) return badArgument("read line: no view or no line buffer");
    return run("read line", [&] { return ecw::readLineBGR(*view->view, bgr); });
}

// Ends the view and then its handle, so the pointer must not be used again. Null is refused with a
// code, not ignored.
NCS_EXPORT NCSError NCScbmCloseFileViewEx(NCSFileView *view, uint8_t freeCache) {
    (void)freeCache;  // nothing is cached beyond the view
    if (!view) return badArgument("close: no view");
    ecw::closeView(view->view);
    delete view;
    return NCS_SUCCESS;
}

// Returns the address of a member inside a ClientBox, so the client must go back through
// NCSEcwCompressFreeClient and not through free or delete. Null means out of memory.
NCS_EXPORT NCSEcwCompressClient *NCSEcwCompressAllocClient(void) {
    ecw::clearLastFailure();
    auto *box = new (std::nothrow) ClientBox{};
    if (!box) {
        outOfMemory();
        return nullptr;
    }
    NCSEcwCompressClient &c = box->client;
    c.OutputFileName[0] = '\0';
    c.TargetCompression = 20.0f;
    c.CompressFormat = NCS_FORMAT_RGB;
    c.Width = 0;
    c.Height = 0;
    c.InputBands = 3;
    c.ReadCallback = nullptr;
    c.StatusCallback = nullptr;
    c.CancelCallback = nullptr;
    c.ClientData = nullptr;
    // The box's own address is the mark that boxOf looks for. If a caller overwrites Internal,
    // every later call on this client is refused, the free included.
    c.Internal = box;
    box->compressor = nullptr;
    return &c;
}

// Gives the box behind a client, or null if Internal does not point back at it. A client struct
// copied by value fails the test, because its Internal still holds the address of the first box.
static ClientBox *boxOf(NCSEcwCompressClient *client) {
    if (!client) return nullptr;
    auto *box = reinterpret_cast<ClientBox *>(client);  // client is the first member
    return box->client.Internal == box ? box : nullptr;
}

NCS_EXPORT NCSError NCSEcwCompressOpen(NCSEcwCompressClient *client, uint8_t sizesOnly) {
    ClientBox *box = boxOf(client);
    if (!box) return badArgument("compress open: not a client of this codec");
    if (sizesOnly != 0) return badArgument("compress open: sizesOnly must be 0");
    // A second open would overwrite the only pointer to the running compressor.
    if (box->compressor) return refuse(kBadArgument, "compress open: already open");
    return run("compress open", [&] { return ecw::openCompressor(client, &box->compressor); });
}

// Needs a successful NCSEcwCompressOpen first. A failure here leaves the compressor in place, so
// the client still has to be closed or freed.
NCS_EXPORT NCSError NCSEcwCompress(NCSEcwCompressClient *client) {
    ClientBox *box = boxOf(client);
    if (!box) return badArgument("compress: not a client of this codec");
    if (!box->compressor) return refuse(kBadArgument, "compress: not open");
    return run("compress", [&] { return ecw::runCompressor(*box->compressor); });
}

NCS_EXPORT NCSError NCSEcwCompressClose(NCSEcwCompressClient *client) {
    ClientBox *box = boxOf(client);
    if (!box) return badArgument("compress close: not a client of this codec");
    if (!box->compressor) return refuse(kBadArgument, "compress close: not open");
    // The result is kept and returned only after the compressor is destroyed, so a failed close
    // still releases it. Setting the pointer to null then allows another open and keeps
    // NCSEcwCompressFreeClient from destroying it twice.
    const NCSError result = run("compress close", [&] { return ecw::closeCompressor(*box->compressor); });
    ecw::destroyCompressor(box->compressor);
    box->compressor = nullptr;
    return result;
}

// Also accepts a client that is still open: its compressor is then destroyed without
// closeCompressor being run.
NCS_EXPORT NCSError NCSEcwCompressFreeClient(NCSEcwCompressClient *client) {
    ClientBox *box = boxOf(client);
    if (!box) return badArgument("free client: not a client of this codec");
    // An exception must not reach the C caller, and swallowing it here means the box is still
    // deleted.
    try {
        ecw::destroyCompressor(box->compressor);
    } catch (...) {
    }
    delete box;
    return NCS_SUCCESS;
}

NCS_EXPORT NCSError ecwGetViewGeoInfo(NCSFileView *view, const EcwGeoInfo **geo) {
    if (!view || !geo) return badArgument("georeferencing: no view or no place for the record");
    *geo = ecw::viewGeo(*view->view);
    return NCS_SUCCESS;
}

// Checks and copies everything before replaceTrailer touches the file, so a bad argument leaves
// the file alone. With a null geo the Trailer is passed on as constructed.
NCS_EXPORT NCSError ecwSetFileGeoInfo(const char *fileName, const EcwGeoInfo *geo) {
    ecw::clearLastFailure();
    if (!fileName || !*fileName) return badArgument("set georeferencing: no file name");
    // strnlen stops at the limit, so an unterminated name is not read beyond it. The longest
    // accepted name is NCS_MAX_PATH - 1 bytes, which leaves room for the terminator.
    if (strnlen(fileName, NCS_MAX_PATH) >= NCS_MAX_PATH)
        return badArgument("set georeferencing: a file name of NCS_MAX_PATH bytes or more");
    ecw::Trailer t;
    if (geo) {
        const char *wkt = geo->Wkt ? geo->Wkt : "";
        // Looks one byte past the limit, so that a text of exactly ECW_MAX_WKT bytes can be told
        // from a longer one.
        const size_t n = strnlen(wkt, size_t(ECW_MAX_WKT) + 1);
        if (n > ECW_MAX_WKT) return badArgument("set georeferencing: WKT longer than ECW_MAX_WKT bytes");
        // Must come before the cast to uint8_t below, which would drop the high bits of a large
        // value.
        if (geo->Units > ECW_UNITS_US_FOOT) return badArgument("set georeferencing: unknown units");
        t.hasGeo = true;
        for (int k = 0; k < 6; ++k) t.geo.transform[k] = geo->Transform[k];
        t.geo.epsg = geo->Epsg;
        t.geo.units = uint8_t(geo->Units);
        // The assignment may allocate and throw, so it runs under guarded like the internal calls.
        const ecw::Status copied = ecw::guarded("in the codec", [&] {
            t.geo.wkt.assign(wkt, n);
            return ecw::Status{};
        });
        if (!copied.ok()) return refuse(copied, "set georeferencing");
        const ecw::Status rule = ecw::checkGeo(t.geo);
        if (!rule.ok()) {
            // Does not go through refuse(), which would return kFailed: a broken georeferencing
            // rule is the caller's bad argument.
            ecw::setLastFailure(ecw::Status(rule).within("set georeferencing"));
            return kBadArgument;
        }
    }
    return run("set georeferencing", [&] { return ecw::replaceTrailer(fileName, t); });
}

// Judge a call by its code and not by this text: several functions, such as NCScbmReadViewLineBGR,
// do not clear it here on entry.
NCS_EXPORT const char *ecwCodecLastFailure(void) { return ecw::lastFailureText(); }

NCS_EXPORT void ecwCodecStop(uint8_t stop) { ecw::requestStop(stop != 0); }

NCS_EXPORT const char *ecwCodecVersion(void) { return ECW_PROJECT_VERSION; }

// Either pointer may be null; the locals take the value that is not wanted.
NCS_EXPORT void ecwCodecSecondPass(uint64_t *done, uint64_t *total) {
    uint64_t d = 0, t = 0;
    ecw::secondPassProgress(d, t);
    if (done) *done = d;
    if (total) *total = t;
}

// The counts are zeroed before the name is checked and filled in before the Status is looked at. A
// failed check therefore still reports what verifyFile had counted up to then.
NCS_EXPORT NCSError ecwCodecVerifyFile(const char *fileName, uint64_t *blocks, uint64_t *codedBytes) {
    ecw::clearLastFailure();
    if (blocks) *blocks = 0;
    if (codedBytes) *codedBytes = 0;
    if (!fileName) return badArgument("verify: no file name");
    const size_t length = strnlen(fileName, NCS_MAX_PATH);
    if (length == 0) return badArgument("verify: an empty file name");
    // The text spells the limit out, so it has to change together with NCS_MAX_PATH.
    if (length >= NCS_MAX_PATH) return badArgument("verify: a file name of 260 bytes or more (at most 259)");
    ecw::VerifyCounts counts;
    // The std::string is built inside the guarded call, so that a failed allocation for it becomes
    // a Status too.
    const ecw::Status s =
        ecw::guarded("in the codec", [&] { return ecw::verifyFile(std::string(fileName, length), counts); });
    if (blocks) *blocks = counts.blocks;
    if (codedBytes) *codedBytes = counts.codedBytes;
    return s.ok() ? NCS_SUCCESS : refuse(s);
}

}  // extern "C"
