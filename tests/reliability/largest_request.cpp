/*
 * Raises a shared atomic maximum before calling malloc, so failed requests count too.
 */
#include "largest_request.h"
#include "replaced_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> largest{0};

void *allocate(std::size_t n) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so a larger concurrent value ends the loop.
    while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    // malloc(0) may return null, which would look like exhaustion.
    return std::malloc(n != 0 ? n : 1);
}
} // namespace

namespace largest_request {
void reset() { largest.store(0); }
std::size_t get() { return largest.load(); }
} // namespace largest_request

void *ecwTestAllocate(std::size_t n) { return allocate(n); }
