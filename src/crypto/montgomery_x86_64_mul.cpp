// The Montgomery products of 1024-bit primes on the base x86-64 instruction
// set (MUL, ADD, ADC): the kernel of every x86-64 processor without BMI2 and
// ADX, such as the Pentium, Celeron and Atom-class chips of many POS PCs.
//
// Product scanning with the reduction interleaved, as the portable kernel
// (ScanningMultiply) does, but with the column sums in registers that never
// leave them: a product costs a load, a MUL with its other factor from
// memory, and an ADD and two ADCs into a sum of three limbs. The compiler's
// code for the same loops spills the sum and takes about seven instructions
// a product. Column k adds the products a_i b_(k-i) and u_i m_(k-i) for the
// multipliers u found so far; while k is below 16, u_k = (its low limb)
// m0inv then clears that limb. The columns from 16 on are the result.
//
// Three sums: A holds the column's carries and takes the product with the u
// found last and u_k m_0; the column's other products go to B and C in turn,
// each started by its first product, and join A at the end of the column.
// With one sum every product's ADCs wait for those of the product before
// (1.4 cycles a product on a Zen 4 core, against 1.2 with two sums in turn),
// and the products that do not need the u found last would wait for it.
//
// The squaring sums each column's cross products a_i a_j (i < j) once, in B
// and C, doubles them and adds the square a_(k/2)^2: 136 products where the
// multiplication takes 256 before the reduction's 256.
//
// GNU inline assembly, its loops unrolled by the assembler (.rept): every
// address and instruction is fixed by the sizes alone, so the time and the
// memory touched do not depend on the values; the final subtraction chooses
// by a mask. The processor needs nothing past the x86-64 base, so this
// kernel runs on every x86-64 processor, and it is tested itself wherever
// the tests run (no model of it is needed).
#include "crypto/montgomery1024.h"

#if defined(ZARQO_HAVE_X86_64_MUL_KERNEL)
#include <cstdint>

#include "crypto/montgomery_x86_64_asm.h"

namespace zarqo {
namespace {

constexpr unsigned kLimbs = kKernelLimbs;  // 16
static_assert(kLimbs == 16, "the columns below are written for 16 limbs of 64 bits");

// The numbers of one product, at the limb offsets the columns address: the
// multipliers u (0), the reduced value (17 limbs at 16), a copy of a (33;
// the multiplication's a, so that one register addresses u and a) and
// m0inv (49). The final subtraction writes its difference over u.
struct MulWork {
  uint64_t u[16];
  uint64_t t[17];
  uint64_t a[16];
  uint64_t m0inv;
};
static_assert(sizeof(MulWork) == 50 * 8, "the offsets the columns write as numbers");

// clang-format off
// Registers: the column sum A in r8 (low), r9, r10; two more sums, B in
// r11, r12, r13 and C in r14, r15, rbx. Operands: %[x] (the squaring's a),
// %[b], %[m], %[w] (the work array, with the multiplication's copy of a).
#define ZARQO_MUL_CLOBBERS                                                                     \
  "rax", "rdx", "rbx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory"

// The product x_zq_i y_(zq_k - zq_i) (x from limb xoff of its array) into
// the sum id: one ADD and two ADCs, or, while the sum is fresh (zq_f<id>
// set), two moves and a cleared top limb instead. zq_i moves on.
#define ZARQO_MUL_INTO(x, xoff, y, id, s0, s1, s2)                          \
  ".set zq_xo, 8*(" xoff "+zq_i)\n\t"                                      \
  ".set zq_yo, 8*(zq_k-zq_i)\n\t"                                          \
  "movq zq_xo(%[" x "]), %%rax\n\t"                                        \
  "mulq zq_yo(%[" y "])\n\t"                                               \
  ".if zq_f" id "\n\t"                                                     \
  "movq %%rax, %%" s0 "\n\tmovq %%rdx, %%" s1 "\n\txorq %%" s2 ", %%" s2 "\n\t" \
  ".set zq_f" id ", 0\n\t"                                                 \
  ".else\n\t"                                                              \
  "addq %%rax, %%" s0 "\n\tadcq %%rdx, %%" s1 "\n\tadcq $0, %%" s2 "\n\t"  \
  ".endif\n\t"                                                             \
  ".set zq_i, zq_i+1\n\t"

#define ZARQO_MUL_INTO_A(x, xoff, y) ZARQO_MUL_INTO(x, xoff, y, "a", "r8", "r9", "r10")
#define ZARQO_MUL_INTO_B(x, xoff, y) ZARQO_MUL_INTO(x, xoff, y, "b", "r11", "r12", "r13")
#define ZARQO_MUL_INTO_C(x, xoff, y) ZARQO_MUL_INTO(x, xoff, y, "c", "r14", "r15", "rbx")

// zq_n products from zq_i, into B and C in turn: two carry chains, so that
// the ADCs of one product do not wait for those of the one before.
#define ZARQO_MUL_ALTERNATE(x, xoff, y)                                     \
  ".set zq_end, zq_i+zq_n\n\t"                                             \
  ".rept (zq_n+1)>>1\n\t"                                                  \
  ZARQO_MUL_INTO_B(x, xoff, y)                                             \
  ".if zq_i < zq_end\n\t"                                                  \
  ZARQO_MUL_INTO_C(x, xoff, y)                                             \
  ".endif\n\t"                                                             \
  ".endr\n\t"

// A new column: B and C start with their first product.
#define ZARQO_MUL_FRESH ".set zq_fa, 0\n\t.set zq_fb, 1\n\t.set zq_fc, 1\n\t"

// C into B (or moved there while B is fresh), B into A, each when it holds
// something; and B doubled.
#define ZARQO_MUL_C_INTO_B                                                  \
  ".if zq_fc == 0\n\t"                                                     \
  ".if zq_fb\n\t"                                                          \
  "movq %%r14, %%r11\n\tmovq %%r15, %%r12\n\tmovq %%rbx, %%r13\n\t"         \
  ".set zq_fb, 0\n\t"                                                      \
  ".else\n\t"                                                              \
  "addq %%r14, %%r11\n\tadcq %%r15, %%r12\n\tadcq %%rbx, %%r13\n\t"         \
  ".endif\n\t"                                                             \
  ".set zq_fc, 1\n\t"                                                      \
  ".endif\n\t"
#define ZARQO_MUL_B_INTO_A                                                  \
  ".if zq_fb == 0\n\t"                                                     \
  "addq %%r11, %%r8\n\tadcq %%r12, %%r9\n\tadcq %%r13, %%r10\n\t"           \
  ".endif\n\t"
#define ZARQO_MUL_DOUBLE_B                                                  \
  ".if zq_fb == 0\n\t"                                                     \
  "addq %%r11, %%r11\n\tadcq %%r12, %%r12\n\tadcq %%r13, %%r13\n\t"         \
  ".endif\n\t"

// The column's low limb leaves A (stored, or known to be 0).
#define ZARQO_MUL_SHIFT "movq %%r9, %%r8\n\tmovq %%r10, %%r9\n\txorl %%r10d, %%r10d\n\t"

// The end of column zq_k below 16, whose products but the last u's are in
// B and C: those into A, then the last u's product (which the ones before
// did not wait for), then u_k from the low limb, stored, and its product
// with m_0, which clears the low limb.
#define ZARQO_MUL_LOW_END                                                   \
  ZARQO_MUL_C_INTO_B                                                       \
  ZARQO_MUL_B_INTO_A                                                       \
  ".if zq_k > 0\n\t"                                                       \
  ".set zq_i, zq_k-1\n\t"                                                  \
  ZARQO_MUL_INTO_A("w", "0", "m")                                          \
  ".endif\n\t"                                                             \
  ".set zq_uo, 8*zq_k\n\t"                                                 \
  "movq %%r8, %%rax\n\t"                                                   \
  "imulq 8*49(%[w]), %%rax\n\t"                                            \
  "movq %%rax, zq_uo(%[w])\n\t"                                            \
  "mulq (%[m])\n\t"                                                        \
  "addq %%rax, %%r8\n\tadcq %%rdx, %%r9\n\tadcq $0, %%r10\n\t"             \
  ZARQO_MUL_SHIFT

// The end of column zq_k from 16 on: its limb of the result, stored at
// t[zq_k - 16].
#define ZARQO_MUL_HIGH_END                                                  \
  ZARQO_MUL_C_INTO_B                                                       \
  ZARQO_MUL_B_INTO_A                                                       \
  ".set zq_to, 8*zq_k\n\t"                                                 \
  "movq %%r8, zq_to(%[w])\n\t"                                             \
  ZARQO_MUL_SHIFT

// The reduction's products of column zq_k: u_i m_(zq_k - i) for i from
// max(0, zq_k - 15), below zq_k - 1 while zq_k is below 16 (the last u
// comes at the end), else to 15.
#define ZARQO_MUL_LOW_REDUCTION                                             \
  ".set zq_i, 0\n\t"                                                       \
  ".set zq_n, zq_k-1\n\t"                                                  \
  ".if zq_k > 1\n\t"                                                       \
  ZARQO_MUL_ALTERNATE("w", "0", "m")                                       \
  ".endif\n\t"
#define ZARQO_MUL_HIGH_REDUCTION                                            \
  ".set zq_i, zq_k-15\n\t"                                                 \
  ".set zq_n, 31-zq_k\n\t"                                                 \
  ZARQO_MUL_ALTERNATE("w", "0", "m")

#define ZARQO_MUL_CLEAR_SUMS                                                \
  "xorl %%r8d, %%r8d\n\txorl %%r9d, %%r9d\n\txorl %%r10d, %%r10d\n\t"       \
  "xorl %%r11d, %%r11d\n\txorl %%r12d, %%r12d\n\txorl %%r13d, %%r13d\n\t"   \
  "xorl %%r14d, %%r14d\n\txorl %%r15d, %%r15d\n\txorl %%ebx, %%ebx\n\t"

// The top of the reduced value: t[15], t[16]; then every register that held
// a limb of the operands cleared.
#define ZARQO_MUL_TOP                                                       \
  "movq %%r8, 8*31(%[w])\n\tmovq %%r9, 8*32(%[w])\n\t"                     \
  ZARQO_MUL_CLEAR_SUMS                                                     \
  "xorl %%eax, %%eax\n\txorl %%edx, %%edx\n\t"

// The columns of a b (a's copy at limb 33 of the work array): i from
// max(0, zq_k - 15) to min(zq_k, 15).
#define ZARQO_MUL_MULTIPLY_COLUMNS                                          \
  ".set zq_k, 0\n\t"                                                       \
  ".rept 16\n\t"                                                           \
  ZARQO_MUL_FRESH                                                          \
  ".set zq_i, 0\n\t"                                                       \
  ".set zq_n, zq_k+1\n\t"                                                  \
  ZARQO_MUL_ALTERNATE("w", "33", "b")                                      \
  ZARQO_MUL_LOW_REDUCTION                                                  \
  ZARQO_MUL_LOW_END                                                        \
  ".set zq_k, zq_k+1\n\t"                                                  \
  ".endr\n\t"                                                              \
  ".rept 15\n\t"                                                           \
  ZARQO_MUL_FRESH                                                          \
  ".set zq_i, zq_k-15\n\t"                                                 \
  ".set zq_n, 31-zq_k\n\t"                                                 \
  ZARQO_MUL_ALTERNATE("w", "33", "b")                                      \
  ZARQO_MUL_HIGH_REDUCTION                                                 \
  ZARQO_MUL_HIGH_END                                                       \
  ".set zq_k, zq_k+1\n\t"                                                  \
  ".endr\n\t"

// The squaring's products of column zq_k: the cross products a_i
// a_(zq_k - i) for i from zq_lo while i < zq_k - i, in B and C, then
// doubled in B; and the square a_(zq_k/2)^2 when zq_k is even, in C.
#define ZARQO_MUL_SQUARE_PRODUCTS                                           \
  ZARQO_MUL_FRESH                                                          \
  ".set zq_i, zq_lo\n\t"                                                   \
  ".set zq_n, ((zq_k+1)>>1)-zq_lo\n\t"                                     \
  ZARQO_MUL_ALTERNATE("x", "0", "x")                                       \
  ZARQO_MUL_C_INTO_B                                                       \
  ZARQO_MUL_DOUBLE_B                                                       \
  ".if (zq_k & 1) == 0\n\t"                                                \
  ".set zq_i, zq_k>>1\n\t"                                                 \
  ZARQO_MUL_INTO_C("x", "0", "x")                                          \
  ".endif\n\t"

#define ZARQO_MUL_SQUARE_COLUMNS                                            \
  ".set zq_k, 0\n\t"                                                       \
  ".rept 16\n\t"                                                           \
  ".set zq_lo, 0\n\t"                                                      \
  ZARQO_MUL_SQUARE_PRODUCTS                                                \
  ZARQO_MUL_LOW_REDUCTION                                                  \
  ZARQO_MUL_LOW_END                                                        \
  ".set zq_k, zq_k+1\n\t"                                                  \
  ".endr\n\t"                                                              \
  ".rept 15\n\t"                                                           \
  ".set zq_lo, zq_k-15\n\t"                                                \
  ZARQO_MUL_SQUARE_PRODUCTS                                                \
  ZARQO_MUL_HIGH_REDUCTION                                                 \
  ZARQO_MUL_HIGH_END                                                       \
  ".set zq_k, zq_k+1\n\t"                                                  \
  ".endr\n\t"
// clang-format on

}  // namespace

// Its work array is left on the stack, as the portable products leave
// theirs: the signing code clears the stack once it is done. The result,
// (a b + U m) / 2^1024, is below 2m for a b below 2^1024 m.
void X86_64MulMultiply(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                       uint64_t m0inv) {
  MulWork w;
  w.m0inv = m0inv;
  x86_64_asm::CopyLimbs16(w.a, a);
  __asm__ volatile(ZARQO_MUL_CLEAR_SUMS ZARQO_MUL_MULTIPLY_COLUMNS ZARQO_MUL_TOP
                   :
                   : [b] "r"(b), [m] "r"(m), [w] "r"(w.u)
                   : ZARQO_MUL_CLOBBERS);
  x86_64_asm::FinalSubtraction16(r, w.t, m, w.u);
}

void X86_64MulSquare(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t m0inv) {
  MulWork w;
  w.m0inv = m0inv;
  __asm__ volatile(ZARQO_MUL_CLEAR_SUMS ZARQO_MUL_SQUARE_COLUMNS ZARQO_MUL_TOP
                   :
                   : [x] "r"(a), [m] "r"(m), [w] "r"(w.u)
                   : ZARQO_MUL_CLOBBERS);
  x86_64_asm::FinalSubtraction16(r, w.t, m, w.u);
}

}  // namespace zarqo

#endif  // ZARQO_HAVE_X86_64_MUL_KERNEL
