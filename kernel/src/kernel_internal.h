// Shared between the kernel's own source files; not part of its interface.
#ifndef HOST_KERNEL_INTERNAL_H
#define HOST_KERNEL_INTERNAL_H

#include "host_kernel.h"

// HOST_SERVICE marks the five services a filter imports; HOST_EXPORT the
// rest of the kernel's interface. On Windows the services are exported by
// ordinal only, through windows/hostkernel.def, so they carry no dllexport
// (which would add their names).
#if defined(_WIN32)
#define HOST_SERVICE
#define HOST_EXPORT __declspec(dllexport)
#else
#define HOST_SERVICE __attribute__((visibility("default")))
#define HOST_EXPORT __attribute__((visibility("default")))
#endif

namespace hostkernel {

// True once for each HostFailNextCopy: the copy in progress must fail.
bool takeCopyFault();

} // namespace hostkernel

#endif
