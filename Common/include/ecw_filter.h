/* The ECW filter's entry points, as the host calls them.
 *
 * The library exports exactly these five functions (by name; ordinals 1 to
 * 5 on Windows). Each takes one call record of flt_host.h, returns an
 * FltResult and keeps nothing after it returns: every view, client,
 * allocation and temporary file of a call is released before it returns.
 * The module holds no global state and no locks; calls may come from any
 * thread, and concurrent saves never share a temporary file.
 *
 * Windows: the module imports nothing from the codec DLL (ecwcodec.dll). The
 * first call that needs the codec loads it from the module's own folder, or,
 * when there is none there, by its plain name (the program's folder, the
 * system folders, PATH); the codec stays loaded for the rest of the process.
 * That one binding is the module's only state, made once under a lock.
 * Without a codec DLL, fltInfo, fltLoad and fltEnumDimensions (with sizes)
 * return FLT_ECW_ERROR and fltSave FLT_COMPRESS_FAILED, and the next call
 * looks for the codec again.
 */
#ifndef ECW_FILTER_H
#define ECW_FILTER_H

#include "flt_host.h"

#ifdef __cplusplus
extern "C" {
#endif

FltResult FLT_API fltInfo(FltInfoParams *params);
FltResult FLT_API fltLoad(FltLoadParams *params);
FltResult FLT_API fltSave(FltSaveParams *params);
FltResult FLT_API fltGetDimension(FltGetDimensionParams *params);
FltResult FLT_API fltEnumDimensions(FltEnumDimensionsParams *params);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ECW_FILTER_H */
