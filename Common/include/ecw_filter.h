/* The ECW filter's entry points, as the host calls them.
 *
 * The library exports exactly these five functions (by name; ordinals 1 to
 * 5 on Windows). Each takes one call record of flt_host.h, returns an
 * FltResult and keeps nothing after it returns: every view, client,
 * allocation and temporary file of a call is released before it returns.
 * The module holds no global state and no locks; calls may come from any
 * thread, and concurrent saves never share a temporary file.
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
