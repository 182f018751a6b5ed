#include "crypto/montgomery1024.h"

#include <atomic>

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

std::atomic<const Montgomery1024Kernel*> g_forcedKernel{nullptr};

}  // namespace

const Montgomery1024Kernel& PortableMontgomery1024Kernel() {
  return kPortable;
}

const Montgomery1024Kernel& SelectMontgomery1024Kernel() {
  const Montgomery1024Kernel* forced = g_forcedKernel.load(std::memory_order_acquire);
  return forced != nullptr ? *forced : kPortable;
}

const Montgomery1024Kernel* AvailableMontgomery1024Kernel(unsigned index) {
  return index == 0 ? &kPortable : nullptr;
}

void ForceMontgomery1024KernelForTesting(const Montgomery1024Kernel* kernel) {
  g_forcedKernel.store(kernel, std::memory_order_release);
}

}  // namespace zarqo
