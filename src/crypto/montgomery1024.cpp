#include "crypto/montgomery1024.h"

namespace zarqo {
namespace {

void PortableMultiply(KernelLimb* r, const KernelLimb* a, const KernelLimb* b, const KernelLimb* m,
                      KernelLimb m0inv) {
  ScanningMultiply<KernelLimb, kKernelLimbs, false>(r, a, b, m, m0inv);
}

void PortableSquare(KernelLimb* r, const KernelLimb* a, const KernelLimb* m, KernelLimb m0inv) {
  ScanningMultiply<KernelLimb, kKernelLimbs, true>(r, a, a, m, m0inv);
}

constexpr Montgomery1024Kernel kPortable{"portable", PortableMultiply, PortableSquare};

}  // namespace

const Montgomery1024Kernel& PortableMontgomery1024Kernel() {
  return kPortable;
}

const Montgomery1024Kernel& SelectMontgomery1024Kernel() {
  return kPortable;
}

}  // namespace zarqo
