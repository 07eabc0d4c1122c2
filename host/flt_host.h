/* The host toolkit's side of the filter boundary: the records it passes to a
 * filter's entry points, the result codes, the line callback and the kernel
 * services a filter may call.
 *
 * Everything here is plain C. Records are laid out as the host lays them out
 * in its 32-bit build (pointers 4 bytes); fields the host owns but a filter
 * never touches are kept as opaque reserved ranges. 64-bit builds use the
 * natural layout of the same declarations. The 32-bit offsets are checked at
 * compile time at the end of this file.
 *
 * Ownership: every record belongs to the host. A filter reads the fields it is
 * documented to read and writes only the fields it is documented to write.
 */
#ifndef FLT_HOST_H
#define FLT_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calling convention of every function that crosses the boundary: the Windows
 * API's own convention in 32-bit Windows builds, the platform default
 * elsewhere. */
#if defined(_WIN32) && !defined(_WIN64)
#define FLT_API __stdcall
#else
#define FLT_API
#endif

/* Wide (UTF-16) characters, as the host passes file names. */
#if defined(_WIN32)
typedef wchar_t FltWChar;
#elif defined(__cplusplus)
typedef char16_t FltWChar;
#else
typedef uint_least16_t FltWChar;
#endif

/* Result of every entry point: 1 is success, failures are negative. */
typedef int32_t FltResult;

#define FLT_SUCCESS 1
#define FLT_NO_MEMORY (-1)
#define FLT_COPY_FAILED (-5)
#define FLT_NO_FILE_NAME (-8)
#define FLT_ECW_ERROR (-9)
#define FLT_IMAGE_TOO_SMALL (-11)
#define FLT_BAD_QUALITY (-21)
#define FLT_BAD_BITS_PER_PIXEL (-27)
#define FLT_COMPRESS_FAILED (-62)

/* The host's identifier of the ECW format. */
#define FLT_FORMAT_ECW 277

/* Line-callback flags. */
#define FLT_LINE_ALWAYS 3u
#define FLT_LINE_FIRST 4u
#define FLT_LINE_LAST 8u

/* Bitmap row orders that store the bottom row of the image first. */
#define FLT_ORIENT_BOTTOM_UP_A 3
#define FLT_ORIENT_BOTTOM_UP_B 4

/* The host's file-information record (2172 bytes). */
typedef struct FltFileInfo {
    uint32_t StructSize;          /*    0 */
    int32_t Format;               /*    4 */
    uint8_t HostReserved0[1024];  /*    8 */
    uint32_t Width;               /* 1032 */
    uint32_t Height;              /* 1036 */
    uint32_t BitsPerPixel;        /* 1040 */
    uint8_t HostReserved1[4];     /* 1044 */
    uint32_t SizeInBytes;         /* 1048 */
    FltWChar FormatName[20];      /* 1052 */
    int32_t Orientation;          /* 1092 */
    int32_t ColorOrder;           /* 1096 */
    uint8_t HostReserved2[1072];  /* 1100 .. 2172 */
} FltFileInfo;

#define FLT_FILE_INFO_SIZE 2172u

struct FltBitmap;

/* A bitmap whose rows are computed on demand instead of stored: the host
 * kernel calls this to produce stored row `row` (BytesPerLine bytes) into
 * `dest`. Returns nonzero on success. */
typedef int32_t(FLT_API *FltRowSource)(void *context, int32_t row, uint8_t *dest);

/* The host's bitmap record. The pixels belong to the host. */
typedef struct FltBitmap {
    uint32_t HostReserved0[3];    /*  0 */
    uint32_t Width;               /* 12 */
    uint32_t Height;              /* 16 */
    int32_t BitsPerPixel;         /* 20 */
    uint32_t BytesPerLine;        /* 24 */
    uint32_t HostReserved1;       /* 28 */
    uint8_t *Data;                /* 32: stored rows, BytesPerLine apart, or null */
    FltRowSource Source;          /* 36: row generator when Data is null */
    void *SourceContext;          /* 40 */
    uint32_t HostReserved2;       /* 44 */
    int32_t Orientation;          /* 48 */
    int32_t ColorOrder;           /* 52 */
} FltBitmap;

/* Receives each decoded line during a load. `line` holds BytesPerLine bytes
 * of which the first 3 x output width are blue, green, red per pixel; the
 * buffer is reused for the next line. Returns FLT_SUCCESS to go on; any other
 * value stops the load and becomes its result. */
typedef FltResult(FLT_API *FltLineCallback)(FltFileInfo *info, FltBitmap *bitmap,
                                            uint8_t *line, uint32_t flags, int32_t row,
                                            int32_t lines, void *userData);

typedef struct FltInfoParams {
    const FltWChar *FileName;     /*  0 */
    uint32_t HostReserved0[2];    /*  4 */
    FltFileInfo *Info;            /* 12 */
    uint32_t HostReserved1;       /* 16 */
    uint32_t RequestedWidth;      /* 20: 0 = the file's own width */
    uint32_t RequestedHeight;     /* 24: 0 = the file's own height */
} FltInfoParams;

typedef struct FltLoadParams {
    const FltWChar *FileName;     /*  0 */
    FltBitmap *Bitmap;            /*  4 */
    uint32_t HostReserved0;       /*  8 */
    FltLineCallback Callback;     /* 12 */
    void *UserData;               /* 16: handed back to Callback unchanged */
    uint32_t HostReserved1[9];    /* 20 .. 56 */
    FltFileInfo *Info;            /* 56 */
} FltLoadParams;

typedef struct FltSaveParams {
    const FltWChar *FileName;     /*  0 */
    FltBitmap *Bitmap;            /*  4 */
    int32_t BitsPerPixel;         /*  8: only 24 is accepted */
    uint32_t HostReserved0[4];    /* 12 .. 28 */
    int32_t QualityFactor;        /* 28: 1 to 100, the target compression ratio */
} FltSaveParams;

typedef struct FltGetDimensionParams {
    uint32_t *OutWidth;           /*  0: may be null */
    uint32_t *OutHeight;          /*  4: may be null */
    uint32_t HostReserved0;       /*  8 */
    uint32_t Width;               /* 12 */
    uint32_t Height;              /* 16 */
} FltGetDimensionParams;

typedef struct FltEnumDimensionsParams {
    const FltWChar *FileName;     /* 0: read only when Sizes is not null */
    uint32_t *Sizes;              /* 4: receives width, height; may be null */
    uint32_t *Count;              /* 8: receives 1; must not be null */
} FltEnumDimensionsParams;

/* The filter's entry points (exported by name; ordinals 1 to 5 on Windows). */
typedef FltResult(FLT_API *FltInfoFn)(FltInfoParams *);
typedef FltResult(FLT_API *FltLoadFn)(FltLoadParams *);
typedef FltResult(FLT_API *FltSaveFn)(FltSaveParams *);
typedef FltResult(FLT_API *FltGetDimensionFn)(FltGetDimensionParams *);
typedef FltResult(FLT_API *FltEnumDimensionsFn)(FltEnumDimensionsParams *);

/* Host kernel services (exported by the kernel by ordinal only on Windows:
 * HostFillMemory 146, HostAllocTracked 135, HostFreeTracked 137,
 * HostGetRow 79, HostCopyFile 347). */

/* Fills `count` bytes of `buffer` with `value`. */
void FLT_API HostFillMemory(void *buffer, int32_t value, uint32_t count);

/* A block of a x b bytes, or null on failure (including a product that does
 * not fit). `line` and `file` name the caller's source for leak tracking. */
void *FLT_API HostAllocTracked(uint32_t a, uint32_t b, int32_t line, const FltWChar *file);

/* Releases a block from HostAllocTracked; null is ignored. */
void FLT_API HostFreeTracked(void *block, int32_t line, const FltWChar *file);

/* Copies `count` bytes of stored row `row` of `bitmap` into `dest`. Returns
 * the number of bytes copied; anything other than `count` is a failure (a row
 * outside the bitmap, or more bytes than a stored row holds, copies nothing). */
uint32_t FLT_API HostGetRow(FltBitmap *bitmap, void *dest, int32_t row, uint32_t count);

/* Copies the file `source` to `destination` (wide paths). Returns nonzero on
 * success and zero on failure. `flags` must be 0. */
int32_t FLT_API HostCopyFile(const FltWChar *source, const FltWChar *destination, int32_t flags);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* 32-bit layout checks: the host's offsets. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
#define FLT_STATIC_ASSERT static_assert
#else
#define FLT_STATIC_ASSERT _Static_assert
#endif
FLT_STATIC_ASSERT(sizeof(FltFileInfo) == 2172, "FltFileInfo size");
FLT_STATIC_ASSERT(offsetof(FltFileInfo, StructSize) == 0, "StructSize");
FLT_STATIC_ASSERT(offsetof(FltFileInfo, Format) == 4, "Format");
FLT_STATIC_ASSERT(offsetof(FltFileInfo, Width) == 1032, "Width");
FLT_STATIC_ASSERT(offsetof(FltFileInfo, Height) == 1036, "Height");
FLT_STATIC_ASSERT(offsetof(FltFileInfo, BitsPerPixel) == 1040, "BitsPerPixel");
FLT_STATIC_ASSERT(offsetof(FltFileInfo, SizeInBytes) == 1048, "SizeInBytes");
FLT_STATIC_ASSERT(offsetof(FltFileInfo, FormatName) == 1052, "FormatName");
FLT_STATIC_ASSERT(offsetof(FltFileInfo, Orientation) == 1092, "Orientation");
FLT_STATIC_ASSERT(offsetof(FltFileInfo, ColorOrder) == 1096, "ColorOrder");
FLT_STATIC_ASSERT(offsetof(FltBitmap, Width) == 12, "Bitmap.Width");
FLT_STATIC_ASSERT(offsetof(FltBitmap, Height) == 16, "Bitmap.Height");
FLT_STATIC_ASSERT(offsetof(FltBitmap, BitsPerPixel) == 20, "Bitmap.BitsPerPixel");
FLT_STATIC_ASSERT(offsetof(FltBitmap, BytesPerLine) == 24, "Bitmap.BytesPerLine");
FLT_STATIC_ASSERT(offsetof(FltBitmap, Orientation) == 48, "Bitmap.Orientation");
FLT_STATIC_ASSERT(offsetof(FltBitmap, ColorOrder) == 52, "Bitmap.ColorOrder");
FLT_STATIC_ASSERT(offsetof(FltInfoParams, FileName) == 0, "Info.FileName");
FLT_STATIC_ASSERT(offsetof(FltInfoParams, Info) == 12, "Info.Info");
FLT_STATIC_ASSERT(offsetof(FltInfoParams, RequestedWidth) == 20, "Info.RequestedWidth");
FLT_STATIC_ASSERT(offsetof(FltInfoParams, RequestedHeight) == 24, "Info.RequestedHeight");
FLT_STATIC_ASSERT(offsetof(FltLoadParams, FileName) == 0, "Load.FileName");
FLT_STATIC_ASSERT(offsetof(FltLoadParams, Bitmap) == 4, "Load.Bitmap");
FLT_STATIC_ASSERT(offsetof(FltLoadParams, Callback) == 12, "Load.Callback");
FLT_STATIC_ASSERT(offsetof(FltLoadParams, UserData) == 16, "Load.UserData");
FLT_STATIC_ASSERT(offsetof(FltLoadParams, Info) == 56, "Load.Info");
FLT_STATIC_ASSERT(offsetof(FltSaveParams, FileName) == 0, "Save.FileName");
FLT_STATIC_ASSERT(offsetof(FltSaveParams, Bitmap) == 4, "Save.Bitmap");
FLT_STATIC_ASSERT(offsetof(FltSaveParams, BitsPerPixel) == 8, "Save.BitsPerPixel");
FLT_STATIC_ASSERT(offsetof(FltSaveParams, QualityFactor) == 28, "Save.QualityFactor");
FLT_STATIC_ASSERT(offsetof(FltGetDimensionParams, OutWidth) == 0, "Dim.OutWidth");
FLT_STATIC_ASSERT(offsetof(FltGetDimensionParams, OutHeight) == 4, "Dim.OutHeight");
FLT_STATIC_ASSERT(offsetof(FltGetDimensionParams, Width) == 12, "Dim.Width");
FLT_STATIC_ASSERT(offsetof(FltGetDimensionParams, Height) == 16, "Dim.Height");
FLT_STATIC_ASSERT(offsetof(FltEnumDimensionsParams, FileName) == 0, "Enum.FileName");
FLT_STATIC_ASSERT(offsetof(FltEnumDimensionsParams, Sizes) == 4, "Enum.Sizes");
FLT_STATIC_ASSERT(offsetof(FltEnumDimensionsParams, Count) == 8, "Enum.Count");
#endif

#endif /* FLT_HOST_H */
