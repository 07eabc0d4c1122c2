// The largest single allocation the process asked for since the last reset:
// this test program replaces the global operator new (the codec allocates
// through it), so that a request sized by a file's claim is seen even when
// it fails.
#ifndef LARGEST_REQUEST_H
#define LARGEST_REQUEST_H

#include <cstddef>

namespace largest_request {
void reset();
std::size_t get();
} // namespace largest_request

#endif
