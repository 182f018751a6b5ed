/*
 * Replaces the global operator new and delete with versions built on malloc and free that keep a
 * running count per thread. The count never goes down on delete, so a test compares readings
 * before and after a call. In sanitizer builds it stays 0.
 */
#include "support/allocation_counter.h"

#include <cstdlib>
#include <new>

// Sanitizers bring their own operator new; counting is left to plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZARQO_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZARQO_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef ZARQO_COUNT_ALLOCATIONS
#define ZARQO_COUNT_ALLOCATIONS 1
#endif

namespace {
thread_local size_t g_allocations = 0;
}  // namespace

namespace zarqo::test {
bool CountingAllocations() { return ZARQO_COUNT_ALLOCATIONS != 0; }
size_t AllocationsOnThisThread() { return g_allocations; }
}  // namespace zarqo::test

#if ZARQO_COUNT_ALLOCATIONS
namespace {
void* Allocate(size_t size) {
  ++g_allocations;
  // malloc(0) may return null, which would be mistaken for exhausted memory, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif
