/* Our host kernel: the five kernel services of flt_host.h, plus what a host
 * program and the tests need around them: bitmaps in host memory, leak
 * accounting and fault injection.
 *
 * Threading: every function may be called from any thread; the allocation
 * table and the fault-injection counters are shared by the whole process and
 * guarded by one lock.
 */
#ifndef HOST_KERNEL_H
#define HOST_KERNEL_H

#include "flt_host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Bitmaps in host memory ---- */

/* Makes `bitmap` a width x height bitmap of bitsPerPixel (8, 24 or 32) with
 * rows padded to 4 bytes, Orientation 1 and ColorOrder 1, pixels zeroed.
 * Returns 1 on success, 0 on failure (bitmap then zeroed). The pixels are
 * owned by the kernel until HostBitmapFree. */
int32_t HostBitmapAlloc(FltBitmap *bitmap, uint32_t width, uint32_t height, int32_t bitsPerPixel);

/* Makes `bitmap` a bitmap whose rows are produced by `source` on each fetch
 * (no pixel storage; for images larger than memory). */
void HostBitmapGenerated(FltBitmap *bitmap, uint32_t width, uint32_t height,
                         int32_t bitsPerPixel, FltRowSource source, void *context);

/* Releases the pixels of a bitmap made by HostBitmapAlloc; zeroes the record. */
void HostBitmapFree(FltBitmap *bitmap);

/* Address of stored row `row`, or null for a row outside the bitmap or a
 * generated bitmap. */
uint8_t *HostBitmapRow(FltBitmap *bitmap, int32_t row);

/* ---- Leak accounting ---- */

/* Number of blocks from HostAllocTracked not yet released. */
uint32_t HostLiveBlocks(void);

/* Writes a report of the live blocks grouped by source site, one line per
 * site ("<file>:<line> <blocks> blocks <bytes> bytes"), NUL-terminated and
 * truncated to `capacity`. Returns the length of the whole report. */
uint32_t HostLiveReport(char *buffer, uint32_t capacity);

/* Total HostAllocTracked calls since the process started (successful or not). */
uint32_t HostAllocCalls(void);

/* Total HostGetRow calls since the process started. */
uint32_t HostRowCalls(void);

/* HostFreeTracked calls with a block that was not live (released twice, or
 * never allocated here) since the process started; such blocks are ignored. */
uint32_t HostBadFrees(void);

/* ---- Fault injection (tests) ---- */

/* The n-th HostAllocTracked call from now fails (1 = the next one); 0 turns
 * the fault off. The fault fires once. */
void HostFailAllocAt(uint32_t n);

/* The n-th HostGetRow call from now fails (returns 0); 0 turns it off. */
void HostFailRowAt(uint32_t n);

/* The next HostCopyFile fails (after writing part of the data beside the
 * destination, which it must then clean up). */
void HostFailNextCopy(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HOST_KERNEL_H */
