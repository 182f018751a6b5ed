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
struct PrimePower;
struct ModulusPower;

struct Montgomery1024Kernel {
  const char* name;
  void (*multiply)(KernelLimb* r, const KernelLimb* a, const KernelLimb* b, const KernelLimb* m,
                   KernelLimb m0inv);
  void (*square)(KernelLimb* r, const KernelLimb* a, const KernelLimb* m, KernelLimb m0inv);
  // Both exponentiations of the CRT at once, for a kernel that keeps its
  // numbers in a form of its own between products; null for one that runs
  // them product by product through multiply and square.
  void (*powerPair)(const PrimePower& first, const PrimePower& second);
  // The check of a signature modulo n on the kernel's own arithmetic; null
  // for one that leaves it to the portable 64-bit products.
  void (*modulusPower)(const ModulusPower& power);
};

// One exponentiation of the pair: result = base^exponent R mod m for base
// given as base R mod m, below m (R = 2^1024), and a 1024-bit exponent; all
// arrays of kKernelLimbs limbs.
struct PrimePower {
  KernelLimb* result;
  const KernelLimb* base;
  const KernelLimb* exponent;
  const KernelLimb* m;
  KernelLimb m0inv;
  const KernelLimb* one;          // R mod m
  const KernelLimb* toDigitForm;  // 2^1056 mod m: x R to x 2^1040, for 52-bit digits
};

// The check's exponentiation: result = base^exponent mod m for an odd m of
// 2048 bits and base below m, all arrays of 2 kKernelLimbs limbs; the time
// depends on m and the exponent only, never on base.
struct ModulusPower {
  KernelLimb* result;
  const KernelLimb* base;
  const KernelLimb* m;
  KernelLimb m0inv;               // -m^-1 mod 2^64
  const KernelLimb* toDigitForm;  // 2^2145 mod m, squared five times in 52-bit digits:
                                  // 2^4160 mod m, which takes x to x 2^2080
  const Digit* exponent;          // least significant first, the top one nonzero
  unsigned exponentDigits;
};

// The kernels on 52-bit digits: the model of the lane operations, in plain
// C++, which runs everywhere; and AVX-512 IFMA, built where the compiler
// offers it with function-level target attributes, unless the build leaves
// it out (ZARQO_IFMA_KERNEL off). Each at two widths: 256-bit vectors, and
// 512-bit ones for processors whose 512-bit multiply-adds are as fast.
#if defined(ZARQO_HAVE_LIMB64)
#define ZARQO_HAVE_LANES52 1
void Lanes52ModelPowerPair(const PrimePower& first, const PrimePower& second);
void Lanes52ModelModulusPower(const ModulusPower& power);
void Lanes52WideModelPowerPair(const PrimePower& first, const PrimePower& second);
void Lanes52WideModelModulusPower(const ModulusPower& power);
#if !defined(ZARQO_NO_IFMA_KERNEL) && defined(__x86_64__) && !defined(_WIN32) && \
    (defined(__GNUC__) || defined(__clang__))
#define ZARQO_HAVE_IFMA_KERNEL 1
void IfmaPowerPair(const PrimePower& first, const PrimePower& second);
void IfmaModulusPower(const ModulusPower& power);
void IfmaWidePowerPair(const PrimePower& first, const PrimePower& second);
void IfmaWideModulusPower(const ModulusPower& power);
#endif
#endif

// The products on MULX, ADCX and ADOX (two carry chains), in GNU inline
// assembly on x86-64, wherever the compiler takes it (Windows too), unless
// the build leaves them out (ZARQO_ADX_KERNEL off).
#if defined(ZARQO_HAVE_LIMB64) && !defined(ZARQO_NO_ADX_KERNEL) && defined(__x86_64__) && \
    (defined(__GNUC__) || defined(__clang__))
#define ZARQO_HAVE_ADX_KERNEL 1
void AdxMultiply(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                 uint64_t m0inv);
void AdxSquare(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t m0inv);
#endif

// The same rows on MULX with ADD and ADC (even and odd products on two
// chains in turn), for processors with BMI2 but without ADX, in GNU inline
// assembly on x86-64 (Windows too), unless the build leaves them out
// (ZARQO_BMI2_KERNEL off).
#if defined(ZARQO_HAVE_LIMB64) && !defined(ZARQO_NO_BMI2_KERNEL) && defined(__x86_64__) && \
    (defined(__GNUC__) || defined(__clang__))
#define ZARQO_HAVE_BMI2_KERNEL 1
void Bmi2Multiply(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                  uint64_t m0inv);
void Bmi2Square(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t m0inv);
#endif

// The same algorithm in plain C++ with the instructions' semantics, on every
// 64-bit build, so that it is tested where the instructions are missing.
#if defined(ZARQO_HAVE_LIMB64)
#define ZARQO_HAVE_ADX_MODEL 1
void AdxModelMultiply(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                      uint64_t m0inv);
void AdxModelSquare(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t m0inv);
#endif

// The products on the base x86-64 instructions (MUL, ADD, ADC), in GNU
// inline assembly, for every x86-64 processor (Windows too), unless the
// build leaves them out (ZARQO_X86_64_MUL_KERNEL off).
#if defined(ZARQO_HAVE_LIMB64) && !defined(ZARQO_NO_X86_64_MUL_KERNEL) && defined(__x86_64__) && \
    (defined(__GNUC__) || defined(__clang__))
#define ZARQO_HAVE_X86_64_MUL_KERNEL 1
void X86_64MulMultiply(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                       uint64_t m0inv);
void X86_64MulSquare(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t m0inv);
#endif

// What CPUID (and XGETBV, for the registers' state) report of the features
// the kernels need.
struct KernelFeatures {
  bool bmi2 = false;     // BMI2 (MULX), with or without ADX
  bool bmi2Adx = false;  // BMI2 and ADX
  bool ifma = false;     // AVX-512F, IFMA, VL and BMI2, with the ZMM and opmask state saved
  // With ifma: 512-bit multiply-adds issue as often as 256-bit ones (AMD's
  // processors from family 1Ah on; no CPUID bit says so).
  bool wideIfma = false;
};
KernelFeatures ProcessorKernelFeatures();

// The fastest kernel built in for a processor with these features, before
// the known-answer test. Exposed for tests, which give it features this
// processor may lack.
const Montgomery1024Kernel& FastestKernelFor(const KernelFeatures& features);

// The portable kernel: column-wise products on the widest limbs the compiler
// offers.
const Montgomery1024Kernel& PortableMontgomery1024Kernel();

// The fastest kernel this processor runs (or the one a test forced), chosen
// once: a kernel for a particular processor only once it passed the
// known-answer test against the portable one.
const Montgomery1024Kernel& SelectMontgomery1024Kernel();

// candidate when one fixed key and block sign the same on it as on the
// portable kernel, else the portable kernel. Exposed for tests.
const Montgomery1024Kernel& ChooseMontgomery1024Kernel(const Montgomery1024Kernel& candidate);

// The kernels this processor runs, the portable one first: the one at index,
// or null past the last.
const Montgomery1024Kernel* AvailableMontgomery1024Kernel(unsigned index);
// The same for a processor with these features.
const Montgomery1024Kernel* AvailableMontgomery1024Kernel(unsigned index,
                                                          const KernelFeatures& features);

// For tests, which run the private-key operation on every kernel in turn:
// SelectMontgomery1024Kernel returns kernel until this is called again with
// null. Nothing in the library calls it.
void ForceMontgomery1024KernelForTesting(const Montgomery1024Kernel* kernel);

}  // namespace zarqo
