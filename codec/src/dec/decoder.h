// Views: reading a file's header at open, then lines of a chosen region,
// band selection and output size.
//
// Every call that can fail returns the rule that failed as a Status
// (format/status.h): the system's words for an open or read the system refused, the
// header rule a file breaks, the request's field that is out of range, or a
// block's place with its reason ("block 12 of level 3 (component 0, HL):
// checksum mismatch", 12 being the block's entry in the file's index). After
// a failed line every later line fails with the same reason until the next
// setView. No exception is thrown except std::bad_alloc.
//
// Threading: a view is used by one thread at a time; distinct views share
// nothing.
#pragma once

#include <cstdint>

#include "ecw_codec.h"
#include "format/status.h"

namespace ecw {

class View;

// On success `out` is a new view the caller releases with closeView.
Status openView(const char *name, View *&out);
const NCSFileViewFileInfo *viewInfo(const View &v);
// The file's georeferencing, or null when it has none; valid while v is.
const EcwGeoInfo *viewGeo(const View &v);
Status setView(View &v, uint32_t bandCount, const uint32_t *bandList, uint32_t tlx, uint32_t tly, uint32_t brx,
               uint32_t bry, uint32_t outWidth, uint32_t outHeight);
Status readLineBGR(View &v, uint8_t *bgr);
void closeView(View *v);

}  // namespace ecw
