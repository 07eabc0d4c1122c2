// The whole family of the global operator new and delete (plain, array,
// nothrow; sized deletes), replaced for a test program that watches or
// refuses allocations: every request goes to ecwTestAllocate, which the
// program defines (null refuses it: the throwing forms then throw
// std::bad_alloc), and every release to free, so that sanitizers or not each
// request is seen. Include in exactly one source file of the program.
#ifndef REPLACED_NEW_H
#define REPLACED_NEW_H

#include <cstdlib>
#include <new>

void *ecwTestAllocate(std::size_t size);

void *operator new(std::size_t size) {
    if (void *p = ecwTestAllocate(size)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) {
    if (void *p = ecwTestAllocate(size)) return p;
    throw std::bad_alloc();
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return ecwTestAllocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return ecwTestAllocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

#endif
