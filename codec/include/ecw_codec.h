/* The ECW wavelet codec: decoding views and a streaming compressor.
 *
 * Ten functions with C linkage. Every function that returns NCSError returns
 * 0 (NCS_SUCCESS) on success and a nonzero code on any failure; callers need
 * not tell the codes apart. No exception leaves the library.
 *
 * Ownership: a view belongs to the caller from a successful
 * NCScbmOpenFileView until NCScbmCloseFileViewEx, which releases it whatever
 * it returns. The file-information record belongs to the view and stays valid
 * while the view is open. A compression client belongs to the caller from
 * NCSEcwCompressAllocClient until NCSEcwCompressFreeClient.
 *
 * Threading: distinct views and distinct clients may be used from different
 * threads at the same time; one view or one client must not.
 *
 * Worker threads. The codec spreads its work over N threads, the calling
 * thread included:
 *   - N is the value of the environment variable ECW_THREADS when that is a
 *     whole decimal number of 1 or more (cut to 64); 1 means no worker
 *     threads at all. Otherwise N is the number of hardware threads the
 *     process may run on: its affinity mask (sched_getaffinity on Linux,
 *     GetProcessAffinityMask on Windows, or every active processor,
 *     GetActiveProcessorCount, when the process spans processor groups).
 *     N is read anew by each compression and each view.
 *   - All compressions and views of the process together run at most N - 1
 *     worker threads. One that finds them all busy elsewhere uses fewer, or
 *     only its calling thread: the same results, later.
 *   - Workers are started when a call has work for them and are joined
 *     before NCSEcwCompress (for a compression) or NCScbmCloseFileViewEx
 *     (for a view) returns. No thread outlives those calls, and nothing is
 *     started, waited for or joined while the library is loaded or unloaded.
 *   - The file written is byte for byte the same for every N, and so are
 *     the decoded pixels.
 *   - The client's callbacks (read, status, cancel) are called only on the
 *     thread that called NCSEcwCompress; the read callback for lines
 *     0 .. Height-1 in order.
 *   - A worker's failure (memory, a write) makes the call fail with a
 *     nonzero code, as the same failure on the calling thread would.
 *   - Compression: the transform of each band, every block's statistics,
 *     model and parking (or lossless coding), and the codings of the second
 *     pass run on the workers; the rate control stays on the calling thread.
 *   - A compression's memory does not grow with the image's height,
 *     whatever N. On one thread it holds at most 900 bytes per band per
 *     pixel of the width (a 64-row stripe of every subband, the transform's
 *     rows) and 2 MiB besides. With workers it holds at most 4 MiB per
 *     band, 10 MiB and N x 4 MiB more, whatever the width: a ring of input
 *     lines, the stripes whose blocks are still being worked on (a subband
 *     that would need more waits for its blocks instead) and each thread's
 *     working memory.
 *   - A view with workers holds, beyond what one thread needs, block
 *     stripes of its subbands decoded ahead and batches of its components'
 *     rows and output lines being made: at most the larger of 40 MiB and
 *     two fifths of what the view needs on one thread, whatever N and
 *     however wide (a wider view decodes fewer stripes ahead and in
 *     shorter batches, on every thread), and none of it grows with the
 *     height.
 *
 * The file format is documented in docs/ecw-format.md.
 */
#ifndef ECW_CODEC_H
#define ECW_CODEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t NCSError;
#define NCS_SUCCESS 0

/* Longest 8-bit file name the codec takes, terminator included. */
#define NCS_MAX_PATH 260

/* Compression formats (the client's CompressFormat). */
#define NCS_FORMAT_GREY 1      /* one input band */
#define NCS_FORMAT_MULTIBAND 3 /* any number of independent input bands */
#define NCS_FORMAT_RGB 4       /* three input bands: red, green, blue */

typedef struct NCSFileView NCSFileView; /* opaque */

/* What a file holds. The first three fields are fixed; the rest are this
 * codec's own, documented in docs/ecw-format.md. */
typedef struct NCSFileViewFileInfo {
    uint32_t Width;
    uint32_t Height;
    uint16_t Bands;
    uint16_t Levels;           /* number of wavelet decomposition levels */
    float CompressionRatio;    /* (Width x Height x Bands) / file size */
    float TargetCompression;   /* the ratio asked for when the file was written */
    uint32_t CompressFormat;   /* NCS_FORMAT_* */
    uint32_t Reversible;       /* 1: lossless transform, 0: lossy */
    uint32_t FormatVersion;
    uint64_t FileSize;         /* bytes */
} NCSFileViewFileInfo;

typedef void (*NCSRefreshCallback)(NCSFileView *view);

/* Opens `fileName` (8-bit, NUL-terminated, at most NCS_MAX_PATH bytes with
 * the terminator). `refresh` must be null. On success *view receives the new
 * view. */
NCSError NCScbmOpenFileView(const char *fileName, NCSFileView **view, NCSRefreshCallback refresh);

/* *info receives the view's file-information record. */
NCSError NCScbmGetViewFileInfo(NCSFileView *view, NCSFileViewFileInfo **info);

/* Chooses what the view delivers: `bandCount` bands from `bandList` (each
 * less than the file's band count), the region with inclusive corners
 * (tlx, tly) .. (brx, bry), reduced to outWidth x outHeight (1 x 1 up to the
 * region's size). Lines are then read from the region's top. */
NCSError NCScbmSetFileView(NCSFileView *view, uint32_t bandCount, const uint32_t *bandList,
                           uint32_t tlx, uint32_t tly, uint32_t brx, uint32_t bry,
                           uint32_t outWidth, uint32_t outHeight);

/* Writes the view's next line into `bgr`: exactly outWidth x 3 bytes, blue,
 * green, red per pixel. One band in the view gives grey in all three; three or
 * more give the first three as red, green, blue; two give band 0 as red,
 * band 1 as green and band 1 as blue. Reading past the last line fails. */
NCSError NCScbmReadViewLineBGR(NCSFileView *view, uint8_t *bgr);

/* Closes and releases the view. `freeCache` is 1 to drop any cached data. */
NCSError NCScbmCloseFileViewEx(NCSFileView *view, uint8_t freeCache);

typedef struct NCSEcwCompressClient NCSEcwCompressClient;

/* Fills inputArray[b][0 .. Width-1] for each input band b with line
 * `nextLine` (0 is the top). Returns nonzero to go on, zero to make
 * NCSEcwCompress fail. Called for lines 0 .. Height-1, each once, in order. */
typedef uint8_t (*NCSReadCallback)(NCSEcwCompressClient *client, uint32_t nextLine,
                                   float **inputArray);
/* Progress: `linesDone` of Height lines consumed. */
typedef void (*NCSStatusCallback)(NCSEcwCompressClient *client, uint32_t linesDone);
/* Returns nonzero to stop the compression (NCSEcwCompress then fails).
 * Asked before each input line, and in the second pass, which reads no
 * input, before each block. */
typedef uint8_t (*NCSCancelCallback)(NCSEcwCompressClient *client);

struct NCSEcwCompressClient {
    char OutputFileName[NCS_MAX_PATH]; /* created exclusively; must not exist */
    float TargetCompression;           /* 1 = lossless; default 20 */
    int32_t CompressFormat;            /* NCS_FORMAT_*; default NCS_FORMAT_RGB */
    uint32_t Width;                    /* default 0: must be set */
    uint32_t Height;                   /* default 0: must be set */
    uint16_t InputBands;               /* default 3 */
    NCSReadCallback ReadCallback;      /* must be set */
    NCSStatusCallback StatusCallback;  /* may be null */
    NCSCancelCallback CancelCallback;  /* may be null */
    void *ClientData;                  /* the caller's, never touched */
    void *Internal;                    /* the codec's own state */
};

/* A new client with every field at its default, or null when out of memory. */
NCSEcwCompressClient *NCSEcwCompressAllocClient(void);

/* Checks the client's settings and creates the output file. `sizesOnly` must
 * be 0. */
NCSError NCSEcwCompressOpen(NCSEcwCompressClient *client, uint8_t sizesOnly);

/* Consumes every line through ReadCallback and writes the file. */
NCSError NCSEcwCompress(NCSEcwCompressClient *client);

/* Finishes the compression; after a failed NCSEcwCompress it removes the
 * partial output. */
NCSError NCSEcwCompressClose(NCSEcwCompressClient *client);

/* Releases the client (and any state a missing Close left behind). */
NCSError NCSEcwCompressFreeClient(NCSEcwCompressClient *client);

/* This codec's own addition, not one of the ten: why the calling thread's
 * last failing call into the codec failed, as one line of text without a
 * trailing full stop (for example "block 12 of level 3: checksum mismatch"),
 * or "" when nothing has failed on this thread since its last
 * NCScbmOpenFileView or NCSEcwCompressAllocClient (each starts afresh).
 * The text belongs to the codec and the thread; it stays valid until the
 * thread's next call into the codec. Never null. */
const char *ecwCodecLastFailure(void);

/* This codec's own addition, not one of the ten: with `stop` nonzero, every
 * compression of the process fails at its next check (before each input
 * line, and between the blocks of the second pass, which reads none: within
 * one block's coding), as a cancel callback that returns nonzero makes it
 * fail; zero lets the compressions started later run. One lock-free store:
 * safe to call from a signal handler or another thread. */
void ecwCodecStop(uint8_t stop);

/* This codec's own addition, not one of the ten: the version of the project
 * the codec was built from ("MAJOR.MINOR.PATCH"), the same as the plug-in's
 * and the command-line host's. Static text, never null. */
const char *ecwCodecVersion(void);

/* This codec's own addition, not one of the ten: how far the second passes
 * of the process's compressions have come, which read no input lines and so
 * report through no callback: *done of *total blocks, summed over every
 * compression now in its second pass (0 of 0 when none is). Either pointer
 * may be null. Safe from any thread at any time. */
void ecwCodecSecondPass(uint64_t *done, uint64_t *total);

/* Georeferencing: this codec's own addition, not one of the ten, kept in an
 * optional block of the file (files without one read as before, and a file
 * whose block is removed has the bytes it had without it).
 *
 * Transform maps pixel positions to map coordinates, the same way as GDAL's
 * geotransform: a point `col` pixels right of and `row` pixels below the
 * image's top-left corner (the outer corner of its first pixel) lies at
 *     x = Transform[0] + col x Transform[1] + row x Transform[2]
 *     y = Transform[3] + col x Transform[4] + row x Transform[5].
 * All six are finite and the transform is not singular. Epsg is the
 * coordinate system's EPSG code, 0 when it has none. Units names the map
 * units (ECW_UNITS_*). Wkt is the coordinate system as WKT, UTF-8 with a
 * terminating NUL, at most ECW_MAX_WKT bytes before it; "" when only the
 * code is known. */
#define ECW_UNITS_UNKNOWN 0
#define ECW_UNITS_METRE 1
#define ECW_UNITS_DEGREE 2
#define ECW_UNITS_FOOT 3    /* international foot, 0.3048 m */
#define ECW_UNITS_US_FOOT 4 /* US survey foot, 1200/3937 m */
#define ECW_MAX_WKT 65536

typedef struct EcwGeoInfo {
    double Transform[6];
    int32_t Epsg;
    uint32_t Units;
    const char *Wkt;
} EcwGeoInfo;

/* *geo receives the view's georeferencing record, or null when the file has
 * none. The record and its text belong to the view and stay valid while it
 * is open. */
NCSError ecwGetViewGeoInfo(NCSFileView *view, const EcwGeoInfo **geo);

/* Gives the existing file `fileName` (one of this codec's, with no view or
 * compression of it open) the georeferencing `geo`, replacing any it had;
 * null removes it. The file's header is checked first: a file that is not
 * one of ours, is damaged or is refused by the system is left as it was, and
 * so is one given a record that breaks a rule above. The file is rewritten
 * in place (the block after the coded data, the header last), so a failure
 * of the system while writing can leave it unreadable: write to a temporary
 * file and rename it where that matters. The text is copied. */
NCSError ecwSetFileGeoInfo(const char *fileName, const EcwGeoInfo *geo);

/* This codec's own addition, not one of the ten: checks the file
 * `fileName` (as for NCScbmOpenFileView) without decoding it: its header and
 * georeferencing block, every index group and every block's coded bytes
 * against their checksums, and that the blocks fill the data section in
 * index order. The blocks are read on the worker threads (as many as a view
 * uses), each once. Returns 0 when all are sound; otherwise nonzero, with
 * the fault in ecwCodecLastFailure: the lowest-numbered block at fault
 * whatever the thread count ("block 1,776 of level 1 (component 0, HL):
 * checksum mismatch"), or the header's or the file's own reason. *blocks
 * and *codedBytes (each may be null) receive how many blocks, and how many
 * of their coded bytes, were found sound. */
NCSError ecwCodecVerifyFile(const char *fileName, uint64_t *blocks, uint64_t *codedBytes);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ECW_CODEC_H */
