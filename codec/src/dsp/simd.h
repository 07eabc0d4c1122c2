// Which of the codec's loops run hand-vectorised: ECW_SSE2 is 1 on x86
// builds (SSE2 is assumed there: x86-64 always has it, the 32-bit builds
// are compiled with -msse2 -mfpmath=sse, see codec/CMakeLists.txt) and 0
// elsewhere or when the build defines ECW_PLAIN_KERNELS (CMake option of
// that name, the "plain" preset): every hand-vectorised loop then gives way
// to the plain loop beside it, the reference it is tested against.
//
// kPlainKernels says the same to templates that take the choice as a
// parameter (the vertical lifting), so tests can run both in one build.
#pragma once

#if defined(__SSE2__) && !defined(ECW_PLAIN_KERNELS)
#include <emmintrin.h>
#define ECW_SSE2 1
#else
#define ECW_SSE2 0
#endif

namespace ecw {
inline constexpr bool kPlainKernels = !ECW_SSE2;
}  // namespace ecw
