// Shared between the kernel's own source files; not part of its interface.
#ifndef HOST_KERNEL_INTERNAL_H
#define HOST_KERNEL_INTERNAL_H

#include "host_kernel.h"

#if defined(_WIN32)
#define HOST_EXPORT __declspec(dllexport)
#else
#define HOST_EXPORT __attribute__((visibility("default")))
#endif

namespace hostkernel {

// True once for each HostFailNextCopy: the copy in progress must fail.
bool takeCopyFault();

} // namespace hostkernel

#endif
