// Counts the heap allocations this thread makes (operator new is replaced in
// the test program), so that a test can show an exported call makes none.
#pragma once

#include <cstddef>

namespace zarqo::test {

// False in sanitizer builds, which keep their own operator new.
bool CountingAllocations();
size_t AllocationsOnThisThread();

}  // namespace zarqo::test
