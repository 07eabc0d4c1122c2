// What the filter asks of the host kernel, in order, interleaved with the
// stand-in codec's calls. module_fake_test defines the five kernel services
// itself (exported from the executable, so the loaded filter binds to them);
// each records its arguments while a recording runs and then hands the call
// to the kernel library unchanged.
//
// The recording reads as one line of tokens, codec calls as their trace
// letters (fake_codec.h) and kernel calls as
//   fill(V,N)    HostFillMemory with byte value V and count N
//   aK(A,B)      the K-th HostAllocTracked of the recording, factors A and B
//                (aK(A,B)! when it failed)
//   fK           HostFreeTracked of the block from aK
//   row(R,N)     HostGetRow of stored row R, N bytes (row(R,N)! when it failed)
//   copy         HostCopyFile
// e.g. "fill(0,260) O I a1(4,3) S a2(1,24) R C f2 f1".
#ifndef CALL_RECORDER_H
#define CALL_RECORDER_H

#include "flt_host.h"

#include <cstdint>
#include <string>
#include <vector>

namespace filter_test {

struct KernelCall {
    enum Kind { kFill, kAlloc, kFree, kGetRow, kCopy } kind = kFill;
    uint32_t a = 0, b = 0;       // fill: value, count; alloc: factors; row: row, count
    int32_t line = 0;            // alloc, free: the source line passed
    std::u16string file;         // alloc, free: the source file passed
    uint32_t block = 0;          // alloc, free: K of aK (0: a block not from this recording)
    bool failed = false;         // alloc: null; row: a count other than asked
    std::u16string copySource;   // copy: the wide source name
    const FltWChar *copyDestination = nullptr;
    int32_t copyFlags = 0;
    uint32_t codecCalls = 0;     // the stand-in codec's calls before this one
};

// Starts a recording (ending any earlier one); the stand-in codec's trace is
// reset with it.
void startRecording();

// Ends the recording and returns its calls.
std::vector<KernelCall> stopRecording();

// The calls so far of the running recording, as the line described above.
std::string recorded();

// Every allocation and release of `calls` names the module's source file,
// ".\Common\ecw.cpp", and a line of it.
void expectModuleTags(const std::vector<KernelCall> &calls);

// Clients allocated while this is on start with every field the filter must
// set holding something else (grey format, one band, status and cancel
// callbacks, other client data), so that a field left unset shows.
void scribbleNewClients(bool on);

} // namespace filter_test

#endif
