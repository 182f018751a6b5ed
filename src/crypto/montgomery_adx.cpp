// The Montgomery products of 1024-bit primes on MULX, ADCX and ADOX (BMI2 and
// ADX). Each row adds x times eight limbs to a window of nine limbs held in
// registers, with two carry chains at once: the low halves of the products
// on the overflow flag, the high halves on the carry flag. A product so
// costs a MULX and two additions on registers, where the portable kernel's
// product scanning needs a MUL, a move and three additions (one chain, and a
// third limb for its carries).
//
// Separated operand scanning: the whole product a b (32 limbs), then its
// reduction by u m for the u that clear its 16 lower limbs, each in two
// groups of eight multipliers (a_0..a_7, then a_8..a_15; u_0..u_7, then
// u_8..u_15). A group runs over the low eight limbs of the other operand,
// then over its high eight, the window moving up one limb per row: the limb
// that leaves it (with the sum's limb from memory added on its way out, its
// carry on the carry chain) is stored, the one that enters starts at zero.
// What the window holds at the end is added to the sum in memory. The
// squaring takes each cross product a_i a_j (i < j) once, doubles them and
// adds the squares a_i a_i: 392 products where a product takes 512. Limbs
// that nothing was stored at yet are stored, not added to, so that the sum
// is never cleared first; the final subtraction is a mask in assembly as
// well (the general one took a tenth of a product's time).
//
// GNU inline assembly: no compiler emits two carry chains from the
// intrinsics (_addcarryx_u64 becomes ADC). Every address and instruction is
// fixed by the sizes alone, so the time and the memory touched do not depend
// on the values. The functions are compiled for bmi2 and adx (target
// attributes) and called only once ProcessorKernelFeatures said the
// processor has them.
#include "crypto/montgomery1024.h"

#if defined(ZARQO_HAVE_ADX_KERNEL)
#include <cstddef>
#include <cstdint>

#include "crypto/montgomery_adx_rows.h"
#include "crypto/montgomery_kernels.h"
#include "crypto/montgomery_x86_64_asm.h"

namespace zarqo {
namespace {

#define ZARQO_ADX_TARGET __attribute__((target("bmi2,adx")))

constexpr unsigned kLimbs = kKernelLimbs;  // 16
static_assert(kLimbs == 16, "the rows below are written for 16 limbs of 64 bits");

// The numbers of one product, at the offsets the rows address from the
// group's base (sum + 8 limbs for the second group). The multipliers, the
// constant and a zero limb lie after the sum, so that from either group's
// base the group's multipliers are 40 limbs up and its constants 56 and 57.
struct AdxWork {
  uint64_t sum[40];          // the product, then the reduced value at limbs 16 to 32
  uint64_t multipliers[16];  // a, then u
  uint64_t constants[3][8];  // per group (the squaring's at limb 16 the third): m0inv, 0
};
// The offsets the rows (montgomery_adx_rows.h) write as numbers.
static_assert(offsetof(AdxWork, multipliers) == 40 * 8, "multipliers at limb 40");
static_assert(offsetof(AdxWork, constants) == 56 * 8, "m0inv at limb 56, 0 at 57");

// The product's groups: sum = a_0..a_7 times b (nothing there before), then
// sum from limb 8 on += a_8..a_15 times b (limbs 24 to 31 new).
ZARQO_ADX_TARGET inline void Product(AdxWork& w, const uint64_t* b) {
  __asm__ volatile(ZARQO_ADX_CLEAR_WINDOW ZARQO_ADX_LOW_ROWS(fresh, ZARQO_ADX_IN_WORK)
                       ZARQO_ADX_HIGH_ROWS(fresh, ZARQO_ADX_IN_WORK) ZARQO_ADX_STORE_WINDOW_16
                   :
                   : [t] "r"(w.sum), [v] "r"(b)
                   : ZARQO_ADX_CLOBBERS);
  __asm__ volatile(ZARQO_ADX_CLEAR_WINDOW ZARQO_ADX_LOW_ROWS(add, ZARQO_ADX_IN_WORK)
                       ZARQO_ADX_HIGH_ROWS(add, ZARQO_ADX_IN_WORK) ZARQO_ADX_STORE_WINDOW_16
                   :
                   : [t] "r"(w.sum + 8), [v] "r"(b)
                   : ZARQO_ADX_CLOBBERS);
  w.sum[2 * kLimbs] = 0;
}

// One group of the reduction: u_8kGroup..u_8kGroup+7 found and stored over
// m's low limbs, then their products with m's high limbs.
template <unsigned kGroup>
ZARQO_ADX_TARGET inline void ReductionGroup(AdxWork& w, const uint64_t* m) {
  __asm__ volatile(ZARQO_ADX_LOAD_WINDOW ZARQO_ADX_REDUCTION_ROW(ZARQO_ADX_AT0, "40")
                       ZARQO_ADX_REDUCTION_ROW(ZARQO_ADX_AT1, "41") ZARQO_ADX_REDUCTION_ROW(
                           ZARQO_ADX_AT2, "42") ZARQO_ADX_REDUCTION_ROW(ZARQO_ADX_AT3, "43")
                           ZARQO_ADX_REDUCTION_ROW(ZARQO_ADX_AT4, "44") ZARQO_ADX_REDUCTION_ROW(
                               ZARQO_ADX_AT5, "45") ZARQO_ADX_REDUCTION_ROW(ZARQO_ADX_AT6, "46")
                               ZARQO_ADX_REDUCTION_ROW(ZARQO_ADX_AT7, "47")
                                   ZARQO_ADX_HIGH_ROWS(add, ZARQO_ADX_IN_WORK) ZARQO_ADX_FLUSH
                   :
                   : [t] "r"(w.sum + 8 * kGroup), [v] "r"(m), [first] "i"(kGroup == 0)
                   : ZARQO_ADX_CLOBBERS);
}

// t = 2 t + the squares a_i a_i at limbs 2i and 2i + 1: the doubling on the
// carry chain, the squares on the overflow chain. The result, a a, fits the
// 32 limbs.
ZARQO_ADX_TARGET inline void DoubleAndAddSquares(uint64_t* t, const uint64_t* a) {
  __asm__ volatile(
      "xorl %%eax, %%eax\n\t"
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

// The constants the rows read, for each group's base.
inline void SetConstants(AdxWork& w, uint64_t m0inv) {
  for (auto& constants : w.constants) {
    constants[0] = m0inv;
    constants[1] = 0;
  }
}

// w.sum = a a.
ZARQO_ADX_TARGET inline void SquareUnreduced(AdxWork& w, const uint64_t* a) {
  // Each cross product a_i a_j (i < j) once: those within a's high limbs
  // first, into limbs 16 to 31, then those within its low limbs and a_0..a_7
  // times a_8..a_15 into limbs 0 to 15 (each first stored there), the window
  // then added to limbs 16 to 32.
  __asm__ volatile(ZARQO_ADX_CLEAR_WINDOW ZARQO_ADX_TRIANGLE_ROWS ZARQO_ADX_STORE_WINDOW_8
                   :
                   : [t] "r"(w.sum + kLimbs), [v] "r"(a + kLimbs / 2)
                   : ZARQO_ADX_CLOBBERS);
  w.sum[2 * kLimbs] = 0;
  __asm__ volatile(ZARQO_ADX_CLEAR_WINDOW ZARQO_ADX_TRIANGLE_ROWS ZARQO_ADX_HIGH_ROWS(
                       fresh, ZARQO_ADX_IN_OPERAND) ZARQO_ADX_FLUSH
                   :
                   : [t] "r"(w.sum), [v] "r"(a), [first] "i"(1)
                   : ZARQO_ADX_CLOBBERS);
  DoubleAndAddSquares(w.sum, a);
}

// The registers the rows used held limbs of the operands.
ZARQO_ADX_TARGET inline void ClearRowRegisters() {
  __asm__ volatile(ZARQO_ADX_CLEAR_ALL ::: ZARQO_ADX_CLOBBERS);
}

}  // namespace

// Its work array is left on the stack, as the portable products leave
// theirs: the signing code clears the stack once it is done.
ZARQO_ADX_TARGET void AdxMultiply(uint64_t* r, const uint64_t* a, const uint64_t* b,
                                  const uint64_t* m, uint64_t m0inv) {
  AdxWork w;
  SetConstants(w, m0inv);
  x86_64_asm::CopyLimbs16(w.multipliers, a);
  Product(w, b);
  ReductionGroup<0>(w, m);
  ReductionGroup<1>(w, m);
  ClearRowRegisters();
  // (a b + U m) / 2^1024 is below 2m for a b below 2^1024 m.
  x86_64_asm::FinalSubtraction16(r, w.sum + kLimbs, m, w.multipliers);
}

ZARQO_ADX_TARGET void AdxSquare(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t m0inv) {
  AdxWork w;
  SetConstants(w, m0inv);
  SquareUnreduced(w, a);
  ReductionGroup<0>(w, m);
  ReductionGroup<1>(w, m);
  ClearRowRegisters();
  x86_64_asm::FinalSubtraction16(r, w.sum + kLimbs, m, w.multipliers);
}

}  // namespace zarqo

#endif  // ZARQO_HAVE_ADX_KERNEL
