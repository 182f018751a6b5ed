#include "crypto/montgomery1024.h"

#include <atomic>

#include "crypto/constant_time_rsa.h"

#if defined(ZARQO_HAVE_ADX_KERNEL) || defined(ZARQO_HAVE_BMI2_KERNEL) || \
    defined(ZARQO_HAVE_IFMA_KERNEL)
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
constexpr Montgomery1024Kernel kLanes52WideModel{"lanes52_wide_model", PortableMultiply,
                                                 PortableSquare, Lanes52WideModelPowerPair,
                                                 Lanes52WideModelModulusPower};
#endif
#if defined(ZARQO_HAVE_IFMA_KERNEL)
constexpr Montgomery1024Kernel kIfma{"ifma", PortableMultiply, PortableSquare, IfmaPowerPair,
                                     IfmaModulusPower};
constexpr Montgomery1024Kernel kIfmaWide{"ifma512", PortableMultiply, PortableSquare,
                                         IfmaWidePowerPair, IfmaWideModulusPower};
#endif

#if defined(ZARQO_HAVE_ADX_MODEL)
constexpr Montgomery1024Kernel kAdxModel{"bmi2_adx_model", AdxModelMultiply, AdxModelSquare,
                                         nullptr, nullptr};
#endif
#if defined(ZARQO_HAVE_X86_64_MUL_KERNEL)
// Product by product too, on the instructions every x86-64 processor has.
constexpr Montgomery1024Kernel kX86_64Mul{"x86_64_mul", X86_64MulMultiply, X86_64MulSquare, nullptr,
                                          nullptr};
#endif
#if defined(ZARQO_HAVE_BMI2_KERNEL)
// The rows of bmi2_adx on one carry chain at a time, product by product.
constexpr Montgomery1024Kernel kBmi2Mul{"bmi2_mul", Bmi2Multiply, Bmi2Square, nullptr, nullptr};
#endif
#if defined(ZARQO_HAVE_ADX_KERNEL)
// The exponentiations product by product, as on the portable kernel, and
// the check on the portable 64-bit products.
constexpr Montgomery1024Kernel kAdx{"bmi2_adx", AdxMultiply, AdxSquare, nullptr, nullptr};
#endif

std::atomic<const Montgomery1024Kernel*> g_forcedKernel{nullptr};

// The kernels built in, the portable one first and the fastest last, and
// whether a processor with the given features runs each.
struct KernelEntry {
  const Montgomery1024Kernel* kernel;
  bool (*runs)(const KernelFeatures&);
  bool selectable;  // the models are there to be tested, not to be fast
};
bool Always(const KernelFeatures&) {
  return true;
}
[[maybe_unused]] bool WithBmi2(const KernelFeatures& features) {
  return features.bmi2 || features.bmi2Adx;  // ADX comes with BMI2
}
[[maybe_unused]] bool WithBmi2Adx(const KernelFeatures& features) {
  return features.bmi2Adx;
}
[[maybe_unused]] bool WithIfma(const KernelFeatures& features) {
  return features.ifma;
}
// ifma512 comes last: where 512-bit multiply-adds are as fast as 256-bit
// ones it is listed and chosen; elsewhere, where it would run slower than
// ifma, it is not listed.
[[maybe_unused]] bool WithWideIfma(const KernelFeatures& features) {
  return features.ifma && features.wideIfma;
}
const KernelEntry kKernels[] = {
    {&kPortable, Always, true},
#if defined(ZARQO_HAVE_LANES52)
    {&kLanes52Model, Always, false}, {&kLanes52WideModel, Always, false},
#endif
#if defined(ZARQO_HAVE_ADX_MODEL)
    {&kAdxModel, Always, false},
#endif
#if defined(ZARQO_HAVE_X86_64_MUL_KERNEL)
    {&kX86_64Mul, Always, true},
#endif
#if defined(ZARQO_HAVE_BMI2_KERNEL)
    {&kBmi2Mul, WithBmi2, true},
#endif
#if defined(ZARQO_HAVE_ADX_KERNEL)
    {&kAdx, WithBmi2Adx, true},
#endif
#if defined(ZARQO_HAVE_IFMA_KERNEL)
    {&kIfma, WithIfma, true},        {&kIfmaWide, WithWideIfma, true},
#endif
};

#if defined(ZARQO_HAVE_ADX_KERNEL) || defined(ZARQO_HAVE_BMI2_KERNEL) || \
    defined(ZARQO_HAVE_IFMA_KERNEL)
// An AMD processor of this family or a later one: CPUID 0 names the
// vendor, CPUID 1 the family (base plus extended, as AMD counts it).
bool AmdFamilyAtLeast(unsigned family) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return false;
  const bool amd = b == 0x68747541 && d == 0x69746E65 && c == 0x444D4163;  // "AuthenticAMD"
  if (!amd || !__get_cpuid(1, &a, &b, &c, &d)) return false;
  const unsigned base = (a >> 8) & 0xF, extended = (a >> 20) & 0xFF;
  return base + (base == 0xF ? extended : 0) >= family;
}

KernelFeatures DetectKernelFeatures() {
  KernelFeatures features;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return features;
  __cpuid_count(7, 0, a, b, c, d);
  const unsigned bmi2 = 1u << 8, avx512f = 1u << 16, adx = 1u << 19, avx512ifma = 1u << 21,
                 avx512vl = 1u << 31;
  features.bmi2 = (b & bmi2) != 0;
  features.bmi2Adx = (b & bmi2) && (b & adx);
  // BMI2 for the IFMA kernel's scalar side (MULX); every AVX-512 processor
  // has it.
  const bool ifmaInstructions = (b & bmi2) && (b & avx512f) && (b & avx512ifma) && (b & avx512vl);
  if (!ifmaInstructions || !__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) {  // OSXSAVE
    return features;
  }
  // XCR0: the OS saves SSE, AVX, the opmask and all of ZMM0-31.
  unsigned low = 0, high = 0;
  __asm__ __volatile__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  features.ifma = (low & 0xE6) == 0xE6;
  features.wideIfma = features.ifma && AmdFamilyAtLeast(0x1A);
  return features;
}
#endif

}  // namespace

KernelFeatures ProcessorKernelFeatures() {
#if defined(ZARQO_HAVE_ADX_KERNEL) || defined(ZARQO_HAVE_BMI2_KERNEL) || \
    defined(ZARQO_HAVE_IFMA_KERNEL)
  static const KernelFeatures features = DetectKernelFeatures();
  return features;
#else
  return {};
#endif
}

const Montgomery1024Kernel& FastestKernelFor(const KernelFeatures& features) {
  const Montgomery1024Kernel* fastest = &kPortable;
  for (const KernelEntry& entry : kKernels) {
    if (entry.selectable && entry.runs(features)) fastest = entry.kernel;
  }
  return *fastest;
}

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
  static const Montgomery1024Kernel& chosen =
      ChooseMontgomery1024Kernel(FastestKernelFor(ProcessorKernelFeatures()));
  return chosen;
}

const Montgomery1024Kernel* AvailableMontgomery1024Kernel(unsigned index) {
  return AvailableMontgomery1024Kernel(index, ProcessorKernelFeatures());
}

const Montgomery1024Kernel* AvailableMontgomery1024Kernel(unsigned index,
                                                          const KernelFeatures& features) {
  for (const KernelEntry& entry : kKernels) {
    if (!entry.runs(features)) continue;
    if (index-- == 0) return entry.kernel;
  }
  return nullptr;
}

void ForceMontgomery1024KernelForTesting(const Montgomery1024Kernel* kernel) {
  g_forcedKernel.store(kernel, std::memory_order_release);
}

}  // namespace zarqo
