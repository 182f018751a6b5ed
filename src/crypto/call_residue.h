// Clearing of what the calls an operation made leave behind once they have
// returned: their frames on the stack below the caller's (work arrays, spilled
// registers, and whatever saved the whole register file there: the dynamic
// linker resolving a symbol of a library that is bound lazily, a signal), and
// the vector registers, which keep copies of the bytes the C library's string
// functions moved (card data, key bytes) until something overwrites them; the
// next such save would put them back on the stack. A clearing counts only
// after the last call that may save registers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bignat.h"

namespace zarqo {

// Well over what an operation uses below the exported function's frame: a
// transaction's buffers (about 6 KiB) and a saved register file (up to about
// 3 KiB with AVX-512).
constexpr size_t kCallResidueStackBytes = 16 * 1024;

// Overwrites kBytes of the stack just below the caller's frame with zeros.
// Never inlined, so that its frame (the area) lies below the caller's.
template <size_t kBytes>
ZARQO_NOINLINE void ClearStackBelowCaller() {
  uint64_t area[kBytes / sizeof(uint64_t)];
  SecureFill(area, 0, sizeof area);
}

// Overwrites kCallResidueStackBytes of the stack just below the caller's
// frame with zeros, then sets every vector register the processor has to 0
// (on x86 compilers with GNU inline assembly; elsewhere the stack only).
void ClearCallResidue();

// Sets every vector register the processor has to 0, and with AVX-512 the
// mask registers too (on x86 compilers with GNU inline assembly).
void ClearVectorRegisters();

// Runs ClearCallResidue when the scope ends: declared first in a scope, it
// runs after everything else there, the destructors included.
class ClearCallResidueOnExit {
 public:
  ClearCallResidueOnExit() = default;
  ~ClearCallResidueOnExit() { ClearCallResidue(); }
  ClearCallResidueOnExit(const ClearCallResidueOnExit&) = delete;
  ClearCallResidueOnExit& operator=(const ClearCallResidueOnExit&) = delete;
};

}  // namespace zarqo
