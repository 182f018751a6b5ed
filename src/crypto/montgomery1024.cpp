#include "crypto/montgomery1024.h"

#include <atomic>

#include "crypto/constant_time_rsa.h"

#if defined(ZARQO_HAVE_IFMA_KERNEL)
#include <cpuid.h>
#endif

namespace zarqo {
namespace {

void PortableMultiply(KernelLimb* r, const KernelLimb* a, const KernelLimb* b, const KernelLimb* m,
                      KernelLimb m0inv) {
  ScanningMultiply<KernelLimb, kKernelLimbs, false>(r, a, b, m, m0inv);
}

void PortableSquare(KernelLimb* r, const KernelLimb* a, const KernelLimb* m, KernelLimb m0inv) {
  ScanningMultiply<KernelLimb, kKernelLimbs, true>(r, a, a, m, m0inv);
}

constexpr Montgomery1024Kernel kPortable{"portable", PortableMultiply, PortableSquare, nullptr,
                                         nullptr};
#if defined(ZARQO_HAVE_LANES52)
// The 52-bit kernels do the exponentiations their own way; the few other
// products (constants, recombination) are the portable ones.
constexpr Montgomery1024Kernel kLanes52Model{"lanes52_model", PortableMultiply, PortableSquare,
                                             Lanes52ModelPowerPair, Lanes52ModelModulusPower};
#endif
#if defined(ZARQO_HAVE_IFMA_KERNEL)
constexpr Montgomery1024Kernel kIfma{"ifma", PortableMultiply, PortableSquare, IfmaPowerPair,
                                     IfmaModulusPower};
#endif

std::atomic<const Montgomery1024Kernel*> g_forcedKernel{nullptr};

// The kernels built in, the portable one first, and whether this processor
// runs each.
struct KernelEntry {
  const Montgomery1024Kernel* kernel;
  bool (*runs)();
};
bool Always() {
  return true;
}
const KernelEntry kKernels[] = {
    {&kPortable, Always},
#if defined(ZARQO_HAVE_LANES52)
    {&kLanes52Model, Always},
#endif
#if defined(ZARQO_HAVE_IFMA_KERNEL)
    {&kIfma, ProcessorRunsIfma},
#endif
};

// The fastest the processor runs: the last of the list but the model,
// which is there to be tested, not to be fast.
const Montgomery1024Kernel& FastestRunnable() {
#if defined(ZARQO_HAVE_IFMA_KERNEL)
  if (ProcessorRunsIfma()) return kIfma;
#endif
  return kPortable;
}

}  // namespace

#if defined(ZARQO_HAVE_IFMA_KERNEL)
bool ProcessorRunsIfma() {
  static const bool runs = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return false;  // OSXSAVE
    // XCR0: the OS saves SSE, AVX, the opmask and all of ZMM0-31.
    unsigned low = 0, high = 0;
    __asm__ __volatile__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    if ((low & 0xE6) != 0xE6) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    // BMI2 for the scalar side's products (MULX); every AVX-512 processor has it.
    const unsigned bmi2 = 1u << 8, avx512f = 1u << 16, avx512ifma = 1u << 21, avx512vl = 1u << 31;
    return (b & bmi2) && (b & avx512f) && (b & avx512ifma) && (b & avx512vl);
  }();
  return runs;
}
#endif

const Montgomery1024Kernel& PortableMontgomery1024Kernel() {
  return kPortable;
}

const Montgomery1024Kernel& ChooseMontgomery1024Kernel(const Montgomery1024Kernel& candidate) {
  if (&candidate == &kPortable) return kPortable;
  return KernelsSignAlike(candidate, kPortable) ? candidate : kPortable;
}

const Montgomery1024Kernel& SelectMontgomery1024Kernel() {
  const Montgomery1024Kernel* forced = g_forcedKernel.load(std::memory_order_acquire);
  if (forced != nullptr) return *forced;
  static const Montgomery1024Kernel& chosen = ChooseMontgomery1024Kernel(FastestRunnable());
  return chosen;
}

const Montgomery1024Kernel* AvailableMontgomery1024Kernel(unsigned index) {
  for (const KernelEntry& entry : kKernels) {
    if (!entry.runs()) continue;
    if (index-- == 0) return entry.kernel;
  }
  return nullptr;
}

void ForceMontgomery1024KernelForTesting(const Montgomery1024Kernel* kernel) {
  g_forcedKernel.store(kernel, std::memory_order_release);
}

}  // namespace zarqo
