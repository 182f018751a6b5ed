#include "support/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local size_t g_allocations = 0;

void* Allocate(size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace zarqo::test {
size_t AllocationsOnThisThread() {
  return g_allocations;
}
}  // namespace zarqo::test

void* operator new(size_t size) {
  return Allocate(size);
}
void* operator new[](size_t size) {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
