// Counts the heap allocations this thread makes (operator new is replaced in
// the test program), so that a test can show an exported call makes none.
#pragma once

#include <cstddef>

namespace zarqo::test {

size_t AllocationsOnThisThread();

}  // namespace zarqo::test
