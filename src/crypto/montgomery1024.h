// Montgomery multiplication modulo an odd number below 2^1024 (a prime of a
// 2048-bit key), in constant time: the kernels the private-key operation runs
// on. A kernel is a pair of functions over fixed-size limb arrays; a faster
// one for a particular processor goes beside the portable one and
// SelectMontgomery1024Kernel picks it when the processor has what it needs.
#pragma once

#include <cstdint>

#include "crypto/montgomery_kernels.h"

namespace zarqo {

#if defined(ZARQO_HAVE_LIMB64)
using KernelLimb = uint64_t;
#else
using KernelLimb = uint32_t;
#endif
constexpr unsigned kKernelLimbs = 1024 / kLimbBits<KernelLimb>;

// With R = 2^1024, an odd m and m0inv = -m^-1 mod 2^(limb bits):
// multiply: r = a * b / R mod m, for b below m and a below R;
// square:   r = a * a / R mod m, for a below m.
// The result is below m. r may be the same array as a or b. Time and memory
// accesses do not depend on the values.
struct Montgomery1024Kernel {
  const char* name;
  void (*multiply)(KernelLimb* r, const KernelLimb* a, const KernelLimb* b, const KernelLimb* m,
                   KernelLimb m0inv);
  void (*square)(KernelLimb* r, const KernelLimb* a, const KernelLimb* m, KernelLimb m0inv);
};

// The portable kernel: column-wise products on the widest limbs the compiler
// offers.
const Montgomery1024Kernel& PortableMontgomery1024Kernel();

// The fastest kernel this processor runs (or the one a test forced).
const Montgomery1024Kernel& SelectMontgomery1024Kernel();

// The kernels this processor runs, the portable one first: the one at index,
// or null past the last.
const Montgomery1024Kernel* AvailableMontgomery1024Kernel(unsigned index);

// For tests, which run the private-key operation on every kernel in turn:
// SelectMontgomery1024Kernel returns kernel until this is called again with
// null. Nothing in the library calls it.
void ForceMontgomery1024KernelForTesting(const Montgomery1024Kernel* kernel);

}  // namespace zarqo
