// The Montgomery products of 1024-bit primes on MULX with ADD and ADC, for
// processors with BMI2 but without ADX (Intel's Haswell, some others). The
// rows of the BMI2 and ADX kernel (montgomery_adx.cpp): each adds x times
// eight limbs to a window of nine limbs held in registers. Without ADCX and
// ADOX there is one carry flag, so the two halves of the products cannot go
// on two chains at once; but the products of the even limbs, their low and
// high halves side by side, tile the row without overlapping, and so do the
// odd ones. One chain adds the even products, a second (started by an ADD,
// so that it waits for no carry of the first) the odd ones: still two
// additions on registers a product, against a MUL, a move and three
// additions into a three-limb column sum for the product scanning of
// x86_64_mul. MULX leaves the flags alone and writes any two registers, so
// the products are issued between the additions without moves.
//
// Separated operand scanning: the whole product a b (32 limbs), then its
// reduction by u m for the u that clear its 16 lower limbs, each in two
// groups of eight multipliers (a_0..a_7, then a_8..a_15; u_0..u_7, then
// u_8..u_15). A group runs over the low eight limbs of the other operand,
// then over its high eight, the window moving up one limb per row: the limb
// that leaves it (with the sum's limb from memory added on its way out) is
// stored, the one that enters starts at zero. What the window holds at the
// end is added to the sum in memory. The squaring takes each cross product
// a_i a_j (i < j) once, doubles them and adds the squares a_i a_i: 392
// products where a product takes 512. Limbs that nothing was stored at yet
// are stored, not added to, so that the sum is never cleared first; the
// final subtraction is a mask in assembly as well. The reduction's
// multipliers come two at a time, as the two limbs of W n mod 2^128 for n =
// -m^-1 mod 2^128: one after the other, each waited for the additions of
// the row before, and that chain bound the squaring.
//
// GNU inline assembly: every address and instruction is fixed by the sizes
// alone, so the time and the memory touched do not depend on the values.
// The functions are compiled for bmi2 (target attribute) and called only
// once ProcessorKernelFeatures said the processor has it.
#include "crypto/montgomery1024.h"

#if defined(ZARQO_HAVE_BMI2_KERNEL)
#include <cstddef>
#include <cstdint>

#include "crypto/montgomery_bmi2_rows.h"
#include "crypto/montgomery_kernels.h"
#include "crypto/montgomery_x86_64_asm.h"

namespace zarqo {
namespace {

#define ZARQO_BMI2_TARGET __attribute__((target("bmi2")))

constexpr unsigned kLimbs = kKernelLimbs;  // 16
static_assert(kLimbs == 16, "the rows below are written for 16 limbs of 64 bits");

// The numbers of one product, at the offsets the rows address from the
// group's base (sum + 8 limbs for the second group). The multipliers and
// the constants lie after the sum, so that from either group's base the
// group's multipliers are 40 limbs up and its constants n_0 (m0inv) and n_1
// at 56 and 58.
struct Bmi2Work {
  uint64_t sum[40];          // the product, then the reduced value at limbs 16 to 32
  uint64_t multipliers[16];  // a, then u
  uint64_t constants[3][8];  // per group (the squaring's at limb 16 the third): n_0, -, n_1
};
// The offsets the rows (montgomery_bmi2_rows.h) write as numbers.
static_assert(offsetof(Bmi2Work, multipliers) == 40 * 8, "multipliers at limb 40");
static_assert(offsetof(Bmi2Work, constants) == 56 * 8, "n_0 at limb 56, n_1 at 58");

// The product's groups: sum = a_0..a_7 times b (nothing there before), then
// sum from limb 8 on += a_8..a_15 times b (limbs 24 to 31 new).
ZARQO_BMI2_TARGET inline void Product(Bmi2Work& w, const uint64_t* b) {
  __asm__ volatile(ZARQO_BMI2_CLEAR_WINDOW ZARQO_BMI2_LOW_ROWS(fresh, ZARQO_BMI2_IN_WORK)
                       ZARQO_BMI2_HIGH_ROWS(fresh, ZARQO_BMI2_IN_WORK) ZARQO_BMI2_STORE_WINDOW_16
                   :
                   : [t] "r"(w.sum), [v] "r"(b)
                   : ZARQO_BMI2_CLOBBERS);
  __asm__ volatile(ZARQO_BMI2_CLEAR_WINDOW ZARQO_BMI2_LOW_ROWS(add, ZARQO_BMI2_IN_WORK)
                       ZARQO_BMI2_HIGH_ROWS(add, ZARQO_BMI2_IN_WORK) ZARQO_BMI2_STORE_WINDOW_16
                   :
                   : [t] "r"(w.sum + 8), [v] "r"(b)
                   : ZARQO_BMI2_CLOBBERS);
  w.sum[2 * kLimbs] = 0;
}

// One group of the reduction: u_8kGroup..u_8kGroup+7 found and stored over
// m's low limbs, then their products with m's high limbs.
template <unsigned kGroup>
ZARQO_BMI2_TARGET inline void ReductionGroup(Bmi2Work& w, const uint64_t* m) {
  __asm__ volatile(ZARQO_BMI2_LOAD_WINDOW ZARQO_BMI2_REDUCTION_PAIR(ZARQO_BMI2_AT0, "40", "41")
                       ZARQO_BMI2_REDUCTION_PAIR(ZARQO_BMI2_AT2, "42", "43")
                           ZARQO_BMI2_REDUCTION_PAIR(ZARQO_BMI2_AT4, "44", "45")
                               ZARQO_BMI2_REDUCTION_PAIR(ZARQO_BMI2_AT6, "46", "47")
                                   ZARQO_BMI2_HIGH_ROWS(add, ZARQO_BMI2_IN_WORK) ZARQO_BMI2_FLUSH
                   :
                   : [t] "r"(w.sum + 8 * kGroup), [v] "r"(m), [first] "i"(kGroup == 0)
                   : ZARQO_BMI2_CLOBBERS);
}

// t = 2 t + the squares a_i a_i at limbs 2i and 2i + 1, in one pass: each
// limb doubled with the top bit of the one below (SHRX and LEA, which leave
// the flags alone), the squares on the carry chain. The result, a a, fits
// the 32 limbs.
ZARQO_BMI2_TARGET inline void DoubleAndAddSquares(uint64_t* t, const uint64_t* a) {
  __asm__ volatile(
      "movl $63, %%ecx\n\t"
      "xorl %%r14d, %%r14d\n\t"  // the limb below limb 0, and a clear carry
      ".set zq_j, 0\n\t"
      ".rept 16\n\t"
      "movq 8*zq_j(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %%r10, %%r11\n\t"
      "movq 16*zq_j(%[t]), %%r12\n\t"
      "movq 16*zq_j+8(%[t]), %%r13\n\t"
      "shrxq %%rcx, %%r14, %%r8\n\t"
      "shrxq %%rcx, %%r12, %%r9\n\t"
      "movq %%r13, %%r14\n\t"
      "leaq (%%r8, %%r12, 2), %%r12\n\t"
      "leaq (%%r9, %%r13, 2), %%r13\n\t"
      "adcq %%r10, %%r12\n\t"
      "adcq %%r11, %%r13\n\t"
      "movq %%r12, 16*zq_j(%[t])\n\t"
      "movq %%r13, 16*zq_j+8(%[t])\n\t"
      ".set zq_j, zq_j + 1\n\t"
      ".endr"
      :
      : [t] "r"(t), [a] "r"(a)
      : ZARQO_BMI2_CLOBBERS);
}

// The constants the rows read, for each group's base: n = -m^-1 mod 2^128,
// its low limb m0inv and its high limb n_1. With m n_0 = -1 + 2^64 q mod
// 2^128, q = 1 + hi(m_0 n_0) + m_1 n_0, n_1 must cancel q: n_1 m_0 = -q,
// so n_1 = q n_0.
inline void SetConstants(Bmi2Work& w, const uint64_t* m, uint64_t m0inv) {
  const unsigned __int128 low = static_cast<unsigned __int128>(m[0]) * m0inv;
  const uint64_t q = 1 + static_cast<uint64_t>(low >> 64) + m[1] * m0inv;
  for (auto& constants : w.constants) {
    constants[0] = m0inv;
    constants[2] = q * m0inv;
  }
}

// w.sum = a a.
ZARQO_BMI2_TARGET inline void SquareUnreduced(Bmi2Work& w, const uint64_t* a) {
  // Each cross product a_i a_j (i < j) once: those within a's high limbs
  // first, into limbs 16 to 31, then those within its low limbs and a_0..a_7
  // times a_8..a_15 into limbs 0 to 15 (each first stored there), the window
  // then added to limbs 16 to 32.
  __asm__ volatile(ZARQO_BMI2_CLEAR_WINDOW ZARQO_BMI2_TRIANGLE_ROWS ZARQO_BMI2_STORE_WINDOW_8
                   :
                   : [t] "r"(w.sum + kLimbs), [v] "r"(a + kLimbs / 2)
                   : ZARQO_BMI2_CLOBBERS);
  w.sum[2 * kLimbs] = 0;
  __asm__ volatile(ZARQO_BMI2_CLEAR_WINDOW ZARQO_BMI2_TRIANGLE_ROWS ZARQO_BMI2_HIGH_ROWS(
                       fresh, ZARQO_BMI2_IN_OPERAND) ZARQO_BMI2_FLUSH
                   :
                   : [t] "r"(w.sum), [v] "r"(a), [first] "i"(1)
                   : ZARQO_BMI2_CLOBBERS);
  DoubleAndAddSquares(w.sum, a);
}

// The registers the rows used held limbs of the operands.
ZARQO_BMI2_TARGET inline void ClearRowRegisters() {
  __asm__ volatile(ZARQO_BMI2_CLEAR_ALL ::: ZARQO_BMI2_CLOBBERS);
}

}  // namespace

// Its work array is left on the stack, as the portable products leave
// theirs: the signing code clears the stack once it is done.
ZARQO_BMI2_TARGET void Bmi2Multiply(uint64_t* r, const uint64_t* a, const uint64_t* b,
                                    const uint64_t* m, uint64_t m0inv) {
  Bmi2Work w;
  SetConstants(w, m, m0inv);
  x86_64_asm::CopyLimbs16(w.multipliers, a);
  Product(w, b);
  ReductionGroup<0>(w, m);
  ReductionGroup<1>(w, m);
  ClearRowRegisters();
  // (a b + U m) / 2^1024 is below 2m for a b below 2^1024 m.
  x86_64_asm::FinalSubtraction16(r, w.sum + kLimbs, m, w.multipliers);
}

ZARQO_BMI2_TARGET void Bmi2Square(uint64_t* r, const uint64_t* a, const uint64_t* m,
                                  uint64_t m0inv) {
  Bmi2Work w;
  SetConstants(w, m, m0inv);
  SquareUnreduced(w, a);
  ReductionGroup<0>(w, m);
  ReductionGroup<1>(w, m);
  ClearRowRegisters();
  x86_64_asm::FinalSubtraction16(r, w.sum + kLimbs, m, w.multipliers);
}

}  // namespace zarqo

#endif  // ZARQO_HAVE_BMI2_KERNEL
