// The ten exported functions: argument checks, and no exception across the
// boundary (allocation failures become error codes).
#include <new>

#include "decoder.h"
#include "ecw_codec.h"
#include "encoder.h"

#if defined(_WIN32)
#define NCS_EXPORT __declspec(dllexport)
#else
#define NCS_EXPORT __attribute__((visibility("default")))
#endif

namespace {
constexpr NCSError kFailed = 1;      // any failure
constexpr NCSError kBadArgument = 2;  // null or inconsistent arguments

struct ClientBox {
    NCSEcwCompressClient client;
    ecw::Compressor *compressor;  // from Open until Close
};
}  // namespace

struct NCSFileView {
    ecw::View *view;
};

extern "C" {

NCS_EXPORT NCSError NCScbmOpenFileView(const char *fileName, NCSFileView **view, NCSRefreshCallback refresh) {
    if (!view) return kBadArgument;
    *view = nullptr;
    if (!fileName || refresh) return kBadArgument;
    try {
        ecw::View *v = ecw::openView(fileName);
        if (!v) return kFailed;
        *view = new NCSFileView{v};
        return NCS_SUCCESS;
    } catch (...) {
        return kFailed;
    }
}

NCS_EXPORT NCSError NCScbmGetViewFileInfo(NCSFileView *view, NCSFileViewFileInfo **info) {
    if (!view || !info) return kBadArgument;
    *info = const_cast<NCSFileViewFileInfo *>(ecw::viewInfo(*view->view));
    return NCS_SUCCESS;
}

NCS_EXPORT NCSError NCScbmSetFileView(NCSFileView *view, uint32_t bandCount, const uint32_t *bandList, uint32_t tlx,
                                      uint32_t tly, uint32_t brx, uint32_t bry, uint32_t outWidth,
                                      uint32_t outHeight) {
    if (!view) return kBadArgument;
    try {
        return ecw::setView(*view->view, bandCount, bandList, tlx, tly, brx, bry, outWidth, outHeight) ? NCS_SUCCESS
                                                                                                         : kFailed;
    } catch (...) {
        return kFailed;
    }
}

NCS_EXPORT NCSError NCScbmReadViewLineBGR(NCSFileView *view, uint8_t *bgr) {
    if (!view || !bgr) return kBadArgument;
    try {
        return ecw::readLineBGR(*view->view, bgr) ? NCS_SUCCESS : kFailed;
    } catch (...) {
        return kFailed;
    }
}

NCS_EXPORT NCSError NCScbmCloseFileViewEx(NCSFileView *view, uint8_t freeCache) {
    (void)freeCache;  // nothing is cached beyond the view
    if (!view) return kBadArgument;
    ecw::closeView(view->view);
    delete view;
    return NCS_SUCCESS;
}

NCS_EXPORT NCSEcwCompressClient *NCSEcwCompressAllocClient(void) {
    auto *box = new (std::nothrow) ClientBox{};
    if (!box) return nullptr;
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
    c.Internal = box;
    box->compressor = nullptr;
    return &c;
}

static ClientBox *boxOf(NCSEcwCompressClient *client) {
    if (!client) return nullptr;
    auto *box = reinterpret_cast<ClientBox *>(client);  // client is the first member
    return box->client.Internal == box ? box : nullptr;
}

NCS_EXPORT NCSError NCSEcwCompressOpen(NCSEcwCompressClient *client, uint8_t sizesOnly) {
    ClientBox *box = boxOf(client);
    if (!box || sizesOnly != 0 || box->compressor) return kBadArgument;
    try {
        box->compressor = ecw::openCompressor(client);
        if (!box->compressor) return kFailed;
        return NCS_SUCCESS;
    } catch (...) {
        return kFailed;
    }
}

NCS_EXPORT NCSError NCSEcwCompress(NCSEcwCompressClient *client) {
    ClientBox *box = boxOf(client);
    if (!box || !box->compressor) return kBadArgument;
    try {
        return ecw::runCompressor(*box->compressor) ? NCS_SUCCESS : kFailed;
    } catch (...) {
        return kFailed;
    }
}

NCS_EXPORT NCSError NCSEcwCompressClose(NCSEcwCompressClient *client) {
    ClientBox *box = boxOf(client);
    if (!box || !box->compressor) return kBadArgument;
    bool ok = false;
    try {
        ok = ecw::closeCompressor(*box->compressor);
    } catch (...) {
        ok = false;
    }
    ecw::destroyCompressor(box->compressor);
    box->compressor = nullptr;
    return ok ? NCS_SUCCESS : kFailed;
}

NCS_EXPORT NCSError NCSEcwCompressFreeClient(NCSEcwCompressClient *client) {
    ClientBox *box = boxOf(client);
    if (!box) return kBadArgument;
    try {
        ecw::destroyCompressor(box->compressor);
    } catch (...) {
    }
    delete box;
    return NCS_SUCCESS;
}

}  // extern "C"
