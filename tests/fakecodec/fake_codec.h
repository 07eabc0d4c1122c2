/* A stand-in for the codec library, for the module's tests: the ten codec
 * functions of ecw_codec.h over a trivial raw format of its own, plus
 * controls to make any of them fail, to report another image size, and a
 * record of the calls made and of what they were given.
 *
 * File format (little-endian): "FAKE", uint32 width, uint32 height,
 * uint16 bands, uint16 0, then width x height pixels, top row first, each
 * `bands` bytes. Compression writes the same format with the client's input
 * bands, each float sample stored as the byte of its value (clamped to 0..255,
 * rounded).
 *
 * Threading: the controls and the record are shared by the process and
 * guarded by one lock; views and clients may be used from several threads.
 */
#ifndef FAKE_CODEC_H
#define FAKE_CODEC_H

#include <stdint.h>

#include "ecw_codec.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FAKE_HEADER_SIZE 16u

typedef enum FakeOp {
    FAKE_OPEN = 0,
    FAKE_INFO,
    FAKE_SET_VIEW,
    FAKE_READ_LINE,
    FAKE_CLOSE_VIEW,
    FAKE_ALLOC_CLIENT,
    FAKE_COMPRESS_OPEN,
    FAKE_COMPRESS,
    FAKE_COMPRESS_CLOSE,
    FAKE_FREE_CLIENT,
    FAKE_OP_COUNT
} FakeOp;

/* Clears every control, counter and record. */
void FakeCodecReset(void);

/* The n-th call of `op` from now fails (1 = the next one); 0 turns it off.
 * A failing close still releases the view; a failing free still releases the
 * client. */
void FakeCodecFailAt(FakeOp op, uint32_t n);

/* Views opened from now report this size instead of the file's (0, 0 = the
 * file's own). Lines of such a view hold a pattern of x and y. */
void FakeCodecSetReportedSize(uint32_t width, uint32_t height);

/* Number of calls of `op` since the last reset. */
uint32_t FakeCodecCalls(FakeOp op);

/* The calls since the last reset, one letter each: O open, I info, S set
 * view, R read line, C close view, A alloc client, P compress open, K
 * compress, L compress close, F free client. Long records are cut. */
uint32_t FakeCodecTrace(char *buffer, uint32_t capacity);

/* Views and clients not yet released. */
uint32_t FakeCodecLiveViews(void);
uint32_t FakeCodecLiveClients(void);

/* What the last calls were given. */
typedef struct FakeCodecRecord {
    char OpenName[NCS_MAX_PATH + 8]; /* the name bytes up to their terminator (cut) */
    uint32_t OpenNameTerminated;     /* 1 when a terminator came within NCS_MAX_PATH */
    uint32_t OpenRefreshNull;
    uint32_t SetBandCount;
    uint32_t SetBands[16];
    uint32_t SetTlx, SetTly, SetBrx, SetBry, SetOutWidth, SetOutHeight;
    uint32_t CloseFreeCache;
    /* The client as NCSEcwCompressOpen saw it. */
    char OutputFileName[NCS_MAX_PATH];
    float TargetCompression;
    int32_t CompressFormat;
    uint32_t Width, Height;
    uint32_t InputBands;
    uint32_t ReadCallbackSet, StatusCallbackNull, CancelCallbackNull;
    void *ClientData;
    uint32_t SizesOnly;
    /* Samples handed to compressions that were not a whole number in 0..255. */
    uint32_t OddSamples;
} FakeCodecRecord;

void FakeCodecGetRecord(FakeCodecRecord *record);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* FAKE_CODEC_H */
