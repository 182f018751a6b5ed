// The Montgomery products of 1024-bit primes on MULX, ADCX and ADOX (BMI2 and
// ADX): each row adds x times a number to a running sum with two carry
// chains at once, the low halves of the products on the overflow flag and
// the high halves on the carry flag, so that a product costs a MULX and two
// additions where the portable kernel's product scanning needs a MUL, a move
// and three (one chain, and a third limb for its carries).
//
// Separated operand scanning: the whole product (or, squaring, each cross
// product once, then doubled with the squares added), then 16 reduction
// rows, each adding u m for the u that clears the lowest limb left; 392
// products for a squaring and 512 for a product. The sum lives in a stack
// array that the rows read and write as they go (16 registers hold no 17
// limbs), the multiplier in RDX, the row's limbs read by the MULX itself.
//
// GNU inline assembly: no compiler emits two carry chains from the
// intrinsics (_addcarryx_u64 becomes ADC). The rows are unrolled by the
// assembler (.rept), every address and instruction fixed by the sizes
// alone, so the time and the memory touched do not depend on the values.
// The functions are compiled for bmi2 and adx (target attributes) and
// called only once ProcessorKernelFeatures said the processor has them.
#include "crypto/montgomery1024.h"

#if defined(ZARQO_HAVE_ADX_KERNEL)
#include <cstdint>
#include <utility>

#include "crypto/montgomery_kernels.h"

namespace zarqo {
namespace {

#define ZARQO_ADX_TARGET __attribute__((target("bmi2,adx")))

constexpr unsigned kLimbs = kKernelLimbs;  // 16
static_assert(kLimbs == 16, "the rows below are written for 16 limbs of 64 bits");

// One step of a row: limb zq_j of v times RDX, its low half plus the previous
// step's high half (carry chain) plus limb zq_j of the sum (overflow chain)
// stored back there; its high half left in `high` for the next step.
#define ZARQO_ADX_STEP(high, previousHigh)                 \
  "mulxq 8*zq_j(%[v]), %%r10, %%" high "\n\t"              \
  "adcxq %%" previousHigh ", %%r10\n\t"                    \
  "adoxq 8*zq_j(%[t]), %%r10\n\t"                          \
  "movq %%r10, 8*zq_j(%[t])\n\t"                           \
  ".set zq_j, zq_j + 1\n\t"

// The steps of a row of `pairs` pairs: the high halves alternate between
// r11 and r12, so that no move passes them on. Starts with both flags clear
// and r12 (the high half before the first step) and r13 zero.
#define ZARQO_ADX_ROW_STEPS            \
  "xorl %%r13d, %%r13d\n\t"            \
  "movq %%r13, %%r12\n\t"              \
  ".set zq_j, 0\n\t"                   \
  ".rept %c[pairs]\n\t"                \
  ZARQO_ADX_STEP("r11", "r12")         \
  ZARQO_ADX_STEP("r12", "r11")         \
  ".endr\n\t"

#define ZARQO_ADX_CLOBBERS "rdx", "r10", "r11", "r12", "r13", "cc", "memory"

// t[0..L-1] += x v[0..L-1], the carry out stored as t[L] (which the row
// writes, not adds to): t + x v is below 2^(64 (L + 1)) for t below 2^(64 L).
template <unsigned L>
ZARQO_ADX_TARGET inline void MultiplyAddRow(uint64_t* t, const uint64_t* v, const uint64_t* x) {
  __asm__ volatile(
      "movq (%[x]), %%rdx\n\t" ZARQO_ADX_ROW_STEPS
      ".if %c[odd]\n\t" ZARQO_ADX_STEP("r11", "r12")
      "adcxq %%r13, %%r11\n\t"
      "adoxq %%r13, %%r11\n\t"
      "movq %%r11, 8*zq_j(%[t])\n\t"
      ".else\n\t"
      "adcxq %%r13, %%r12\n\t"
      "adoxq %%r13, %%r12\n\t"
      "movq %%r12, 8*zq_j(%[t])\n\t"
      ".endif"
      :
      : [t] "r"(t), [v] "r"(v), [x] "r"(x), [pairs] "i"(L / 2), [odd] "i"(L % 2)
      : ZARQO_ADX_CLOBBERS);
}

// t[0..16] += u m for u = t[0] m0inv mod 2^64 (which makes t[0] zero), with
// carry, the carry into t[16] from the row before (0 to 2), added at the
// top; returns the carry into t[17].
ZARQO_ADX_TARGET inline uint64_t ReductionRow(uint64_t* t, const uint64_t* m, uint64_t m0inv,
                                              uint64_t carry) {
  __asm__ volatile(
      "movq (%[t]), %%rdx\n\t"
      "imulq %[k0], %%rdx\n\t" ZARQO_ADX_ROW_STEPS
      "adcxq %%r13, %%r12\n\t"
      "adoxq 8*zq_j(%[t]), %%r12\n\t"
      "adcxq %[carry], %%r12\n\t"
      "movq %%r12, 8*zq_j(%[t])\n\t"
      "movq $0, %[carry]\n\t"
      "adcxq %%r13, %[carry]\n\t"
      "adoxq %%r13, %[carry]"
      : [carry] "+&r"(carry)
      : [t] "r"(t), [v] "r"(m), [k0] "r"(m0inv), [pairs] "i"(kLimbs / 2)
      : ZARQO_ADX_CLOBBERS);
  return carry;
}

// t = 2 t + the squares a_i a_i at limbs 2i and 2i + 1: the doubling on the
// carry chain, the squares on the overflow chain. The result, a a, fits the
// 32 limbs.
ZARQO_ADX_TARGET inline void DoubleAndAddSquares(uint64_t* t, const uint64_t* a) {
  __asm__ volatile(
      "xorl %%r13d, %%r13d\n\t"
      ".set zq_j, 0\n\t"
      ".rept 16\n\t"
      "movq 8*zq_j(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %%r10, %%r11\n\t"
      "movq 16*zq_j(%[t]), %%r12\n\t"
      "adcxq %%r12, %%r12\n\t"
      "adoxq %%r10, %%r12\n\t"
      "movq %%r12, 16*zq_j(%[t])\n\t"
      "movq 16*zq_j+8(%[t]), %%r12\n\t"
      "adcxq %%r12, %%r12\n\t"
      "adoxq %%r11, %%r12\n\t"
      "movq %%r12, 16*zq_j+8(%[t])\n\t"
      ".set zq_j, zq_j + 1\n\t"
      ".endr"
      :
      : [t] "r"(t), [a] "r"(a)
      : ZARQO_ADX_CLOBBERS);
}

// The registers the rows used held limbs of the operands: overwritten
// before the product returns.
ZARQO_ADX_TARGET inline void ClearRowRegisters() {
  __asm__ volatile(
      "xorl %%edx, %%edx\n\txorl %%r10d, %%r10d\n\txorl %%r11d, %%r11d\n\t"
      "xorl %%r12d, %%r12d\n\txorl %%r13d, %%r13d" ::
          : "rdx", "r10", "r11", "r12", "r13", "cc");
}

// r = t / 2^1024 mod m for t (32 limbs) below m 2^1024: the 16 reduction
// rows, then one final subtraction (t + U m over 2^1024 is below 2m).
ZARQO_ADX_TARGET inline void Reduce(uint64_t* r, uint64_t (&t)[2 * kLimbs + 1], const uint64_t* m,
                                    uint64_t m0inv) {
  uint64_t carry = 0;
  for (unsigned i = 0; i < kLimbs; ++i) carry = ReductionRow(t + i, m, m0inv, carry);
  t[2 * kLimbs] = carry;
  FinalSubtraction(r, t + kLimbs, m, kLimbs);
}

template <unsigned... i>
ZARQO_ADX_TARGET inline void CrossRows(uint64_t* t, const uint64_t* a,
                                       std::integer_sequence<unsigned, i...>) {
  // Row i: a_i times the limbs above it, from limb 2i + 1 of the square.
  (MultiplyAddRow<kLimbs - 1 - i>(t + 2 * i + 1, a + i + 1, a + i), ...);
}

}  // namespace

// Its work array is left on the stack, as the portable products leave
// theirs: the signing code clears the stack once it is done.
ZARQO_ADX_TARGET void AdxMultiply(uint64_t* r, const uint64_t* a, const uint64_t* b,
                                  const uint64_t* m, uint64_t m0inv) {
  uint64_t t[2 * kLimbs + 1];
  // Row i reads limbs i to i + 15, all written by the rows before it but
  // for the first row's.
  for (unsigned j = 0; j < kLimbs; ++j) t[j] = 0;
  for (unsigned i = 0; i < kLimbs; ++i) MultiplyAddRow<kLimbs>(t + i, b, a + i);
  Reduce(r, t, m, m0inv);
  ClearRowRegisters();
}

ZARQO_ADX_TARGET void AdxSquare(uint64_t* r, const uint64_t* a, const uint64_t* m,
                                uint64_t m0inv) {
  uint64_t t[2 * kLimbs + 1];
  for (unsigned j = 0; j < 2 * kLimbs; ++j) t[j] = 0;
  CrossRows(t, a, std::make_integer_sequence<unsigned, kLimbs - 1>());
  DoubleAndAddSquares(t, a);
  Reduce(r, t, m, m0inv);
  ClearRowRegisters();
}

}  // namespace zarqo

#endif  // ZARQO_HAVE_ADX_KERNEL
