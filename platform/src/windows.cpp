// On Windows the platform layer is the system itself; this unit only keeps
// the static library from being empty.
#include "ecw_platform.h"

extern "C" int EcwPlatformIsSystem(void) { return 1; }
