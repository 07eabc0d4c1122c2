// Views: reading a file's header at open, then lines of a chosen region,
// band selection and output size.
#pragma once

#include <cstdint>

#include "ecw_codec.h"

namespace ecw {

class View;

View *openView(const char *name);  // null on any failure
const NCSFileViewFileInfo *viewInfo(const View &v);
bool setView(View &v, uint32_t bandCount, const uint32_t *bandList, uint32_t tlx, uint32_t tly, uint32_t brx,
             uint32_t bry, uint32_t outWidth, uint32_t outHeight);
bool readLineBGR(View &v, uint8_t *bgr);
void closeView(View *v);

}  // namespace ecw
