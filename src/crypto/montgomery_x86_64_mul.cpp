// The Montgomery products of 1024-bit primes on the base x86-64 instruction
// set (MUL, ADD, ADC): the kernel of every x86-64 processor without BMI2 and
// ADX, such as the Pentium, Celeron and Atom-class chips of many POS PCs.
//
// Product scanning with the reduction interleaved, as the portable kernel
// (ScanningMultiply) does, but with the column sum in three registers that
// never leave them: a product costs a load, a MUL with its other factor
// from memory, and an ADD and two ADCs into the sum. The compiler's code for
// the same loops spills the sum and takes about seven instructions a
// product. Column k adds the products a_i b_(k-i) and u_i m_(k-i) for the
// multipliers u found so far; while k is below 16, u_k = (its low limb)
// m0inv then clears that limb. The columns from 16 on are the result.
//
// The squaring sums each column's cross products a_i a_j (i < j) once, in a
// second set of three registers, doubles them and adds them with the square
// a_(k/2)^2: 136 products where the multiplication takes 256 before the
// reduction's 256.
//
// The columns of one product take two carry chains at once: the products
// that do not depend on the multiplier u found last (a b, and u m for the
// earlier u) go into the second sum, while the MULs that find the next u
// still run; the product with that u joins the column last. So the search
// for each u (an IMUL and two MULs one after another) overlaps the column's
// other products instead of holding them up.
//
// GNU inline assembly, its loops unrolled by the assembler (.rept): every
// address and instruction is fixed by the sizes alone, so the time and the
// memory touched do not depend on the values; the final subtraction chooses
// by a mask. The processor needs nothing past the x86-64 base, so this
// kernel runs on every x86-64 processor.
#include "crypto/montgomery1024.h"

#if defined(ZARQO_HAVE_X86_64_MUL_KERNEL)
#include <cstdint>

namespace zarqo {
namespace {

constexpr unsigned kLimbs = kKernelLimbs;  // 16
static_assert(kLimbs == 16, "the columns below are written for 16 limbs of 64 bits");

// The numbers of one product: the multipliers u, then the reduced value
// (17 limbs) at limb 16. The final subtraction writes its difference over u.
struct MulWork {
  uint64_t u[16];
  uint64_t t[17];
};

// clang-format off
// Registers: the column sum in r8 (low), r9, r10; the second sum in r11,
// r12, r13. Operands: %[a], %[b], %[m], %[w] (the work array), %[k]
// (m0inv).
#define ZARQO_MUL_CLOBBERS "rax", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "cc", "memory"

// rdx:rax added to the sum s0, s1, s2.
#define ZARQO_MUL_ADD(s0, s1, s2) \
  "addq %%rax, %%" s0 "\n\tadcq %%rdx, %%" s1 "\n\tadcq $0, %%" s2 "\n\t"

// The products x_i y_(zq_k - i) for i from zq_i, zq_n of them, into s0, s1,
// s2.
#define ZARQO_MUL_PRODUCTS(x, y, s0, s1, s2)     \
  ".rept zq_n\n\t"                               \
  ".set zq_xo, 8*zq_i\n\t"                       \
  ".set zq_yo, 8*(zq_k-zq_i)\n\t"                \
  "movq zq_xo(%[" x "]), %%rax\n\t"              \
  "mulq zq_yo(%[" y "])\n\t"                     \
  ZARQO_MUL_ADD(s0, s1, s2)                      \
  ".set zq_i, zq_i+1\n\t"                        \
  ".endr\n\t"

// The second sum into the column sum, and cleared.
#define ZARQO_MUL_JOIN                                               \
  "addq %%r11, %%r8\n\tadcq %%r12, %%r9\n\tadcq %%r13, %%r10\n\t"    \
  "xorl %%r11d, %%r11d\n\txorl %%r12d, %%r12d\n\txorl %%r13d, %%r13d\n\t"

// The column's low limb leaves the sum (stored, or known to be 0).
#define ZARQO_MUL_SHIFT "movq %%r9, %%r8\n\tmovq %%r10, %%r9\n\txorl %%r10d, %%r10d\n\t"

// Column zq_k below 16, its a b products (or the squaring's) already in
// the second sum: the earlier u but the last into the second sum, the last
// u's product and the second sum into the column, then u_k from the low
// limb, stored, and its product with m_0, which clears the low limb.
#define ZARQO_MUL_LOW_REDUCTION                                      \
  ".set zq_i, 0\n\t"                                                 \
  ".set zq_n, zq_k-1\n\t"                                            \
  ".if zq_k > 1\n\t"                                                 \
  ZARQO_MUL_PRODUCTS("w", "m", "r11", "r12", "r13")                  \
  ".endif\n\t"                                                       \
  ".if zq_k > 0\n\t"                                                 \
  ".set zq_n, 1\n\t"                                                 \
  ZARQO_MUL_PRODUCTS("w", "m", "r8", "r9", "r10")                    \
  ".endif\n\t"                                                       \
  ZARQO_MUL_JOIN                                                     \
  ".set zq_uo, 8*zq_k\n\t"                                           \
  "movq %%r8, %%rax\n\t"                                             \
  "imulq %[k], %%rax\n\t"                                            \
  "movq %%rax, zq_uo(%[w])\n\t"                                      \
  "mulq (%[m])\n\t"                                                  \
  ZARQO_MUL_ADD("r8", "r9", "r10")                                   \
  ZARQO_MUL_SHIFT

// Column zq_k from 16 on: the u products for i from zq_k - 15, then the
// column's limb stored at t[zq_k - 16].
#define ZARQO_MUL_HIGH_REDUCTION                                     \
  ".set zq_i, zq_k-15\n\t"                                           \
  ".set zq_n, 31-zq_k\n\t"                                           \
  ZARQO_MUL_PRODUCTS("w", "m", "r11", "r12", "r13")                  \
  ZARQO_MUL_JOIN                                                     \
  ".set zq_to, 8*zq_k\n\t"                                           \
  "movq %%r8, zq_to(%[w])\n\t"                                       \
  ZARQO_MUL_SHIFT

#define ZARQO_MUL_CLEAR_SUMS                                                      \
  "xorl %%r8d, %%r8d\n\txorl %%r9d, %%r9d\n\txorl %%r10d, %%r10d\n\t"             \
  "xorl %%r11d, %%r11d\n\txorl %%r12d, %%r12d\n\txorl %%r13d, %%r13d\n\t"

// The top of the reduced value: t[15], t[16]; then every register that held
// a limb of the operands cleared.
#define ZARQO_MUL_TOP                                                \
  "movq %%r8, 8*31(%[w])\n\tmovq %%r9, 8*32(%[w])\n\t"               \
  ZARQO_MUL_CLEAR_SUMS                                               \
  "xorl %%eax, %%eax\n\txorl %%edx, %%edx\n\t"

// The columns of a b: i from max(0, zq_k - 15) to min(zq_k, 15).
#define ZARQO_MUL_MULTIPLY_COLUMNS                                   \
  ".set zq_k, 0\n\t"                                                 \
  ".rept 16\n\t"                                                     \
  ".set zq_i, 0\n\t"                                                 \
  ".set zq_n, zq_k+1\n\t"                                            \
  ZARQO_MUL_PRODUCTS("a", "b", "r11", "r12", "r13")                  \
  ZARQO_MUL_LOW_REDUCTION                                            \
  ".set zq_k, zq_k+1\n\t"                                            \
  ".endr\n\t"                                                        \
  ".rept 15\n\t"                                                     \
  ".set zq_i, zq_k-15\n\t"                                           \
  ".set zq_n, 31-zq_k\n\t"                                           \
  ZARQO_MUL_PRODUCTS("a", "b", "r11", "r12", "r13")                  \
  ZARQO_MUL_HIGH_REDUCTION                                           \
  ".set zq_k, zq_k+1\n\t"                                            \
  ".endr\n\t"

// The squaring's column zq_k: the cross products a_i a_(zq_k - i) for i from
// zq_lo while i < zq_k - i, doubled in the second sum, and the square when
// zq_k is even, also into the second sum.
#define ZARQO_MUL_SQUARE_COLUMN                                      \
  ".set zq_i, zq_lo\n\t"                                             \
  ".set zq_n, ((zq_k+1)>>1)-zq_lo\n\t"                               \
  ".if zq_n > 0\n\t"                                                 \
  ZARQO_MUL_PRODUCTS("a", "a", "r11", "r12", "r13")                  \
  "addq %%r11, %%r11\n\tadcq %%r12, %%r12\n\tadcq %%r13, %%r13\n\t"  \
  ".endif\n\t"                                                       \
  ".if (zq_k & 1) == 0\n\t"                                          \
  ".set zq_xo, 4*zq_k\n\t"                                           \
  "movq zq_xo(%[a]), %%rax\n\t"                                      \
  "mulq %%rax\n\t"                                                   \
  ZARQO_MUL_ADD("r11", "r12", "r13")                                 \
  ".endif\n\t"

#define ZARQO_MUL_SQUARE_COLUMNS                                     \
  ".set zq_k, 0\n\t"                                                 \
  ".rept 16\n\t"                                                     \
  ".set zq_lo, 0\n\t"                                                \
  ZARQO_MUL_SQUARE_COLUMN                                            \
  ZARQO_MUL_LOW_REDUCTION                                            \
  ".set zq_k, zq_k+1\n\t"                                            \
  ".endr\n\t"                                                        \
  ".rept 15\n\t"                                                     \
  ".set zq_lo, zq_k-15\n\t"                                          \
  ZARQO_MUL_SQUARE_COLUMN                                            \
  ZARQO_MUL_HIGH_REDUCTION                                           \
  ".set zq_k, zq_k+1\n\t"                                            \
  ".endr\n\t"

// r = t - m when t (17 limbs, below 2m) is at least m, else t: the
// difference into d on one borrow chain; then t[16] minus the borrow
// borrows exactly when t is below m, and that borrow as a mask chooses limb
// by limb (no CMOV: memcheck takes a move on a secret condition for a
// branch).
#define ZARQO_MUL_SUBTRACTION                                        \
  ".set zq_j, 0\n\t"                                                 \
  "clc\n\t"                                                          \
  ".rept 16\n\t"                                                     \
  "movq 8*zq_j(%[t]), %%rax\n\t"                                     \
  "sbbq 8*zq_j(%[m]), %%rax\n\t"                                     \
  "movq %%rax, 8*zq_j(%[d])\n\t"                                     \
  ".set zq_j, zq_j+1\n\t"                                            \
  ".endr\n\t"                                                        \
  "movq 8*16(%[t]), %%rcx\n\t"                                       \
  "sbbq $0, %%rcx\n\t"                                               \
  "sbbq %%rcx, %%rcx\n\t"                                            \
  ".set zq_j, 0\n\t"                                                 \
  ".rept 16\n\t"                                                     \
  "movq 8*zq_j(%[d]), %%rax\n\t"                                     \
  "movq 8*zq_j(%[t]), %%rdx\n\t"                                     \
  "xorq %%rax, %%rdx\n\t"                                            \
  "andq %%rcx, %%rdx\n\t"                                            \
  "xorq %%rdx, %%rax\n\t"                                            \
  "movq %%rax, 8*zq_j(%[r])\n\t"                                     \
  ".set zq_j, zq_j+1\n\t"                                            \
  ".endr\n\t"                                                        \
  "xorl %%eax, %%eax\n\txorl %%ecx, %%ecx\n\txorl %%edx, %%edx"
// clang-format on

inline void FinalSubtraction(uint64_t* r, MulWork& w, const uint64_t* m) {
  __asm__ volatile(ZARQO_MUL_SUBTRACTION
                   :
                   : [r] "r"(r), [t] "r"(w.t), [m] "r"(m), [d] "r"(w.u)
                   : "rax", "rcx", "rdx", "cc", "memory");
}

}  // namespace

// Its work array is left on the stack, as the portable products leave
// theirs: the signing code clears the stack once it is done. The result,
// (a b + U m) / 2^1024, is below 2m for a b below 2^1024 m.
void X86_64MulMultiply(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                       uint64_t m0inv) {
  MulWork w;
  __asm__ volatile(ZARQO_MUL_CLEAR_SUMS ZARQO_MUL_MULTIPLY_COLUMNS ZARQO_MUL_TOP
                   :
                   : [a] "r"(a), [b] "r"(b), [m] "r"(m), [w] "r"(w.u), [k] "r"(m0inv)
                   : ZARQO_MUL_CLOBBERS);
  FinalSubtraction(r, w, m);
}

void X86_64MulSquare(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t m0inv) {
  MulWork w;
  __asm__ volatile(ZARQO_MUL_CLEAR_SUMS ZARQO_MUL_SQUARE_COLUMNS ZARQO_MUL_TOP
                   :
                   : [a] "r"(a), [m] "r"(m), [w] "r"(w.u), [k] "r"(m0inv)
                   : ZARQO_MUL_CLOBBERS);
  FinalSubtraction(r, w, m);
}

}  // namespace zarqo

#endif  // ZARQO_HAVE_X86_64_MUL_KERNEL
