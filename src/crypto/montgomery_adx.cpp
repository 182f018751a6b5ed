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

#include "crypto/montgomery_kernels.h"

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
// The offsets the assembly below writes as numbers.
static_assert(offsetof(AdxWork, multipliers) == 40 * 8, "multipliers at limb 40");
static_assert(offsetof(AdxWork, constants) == 56 * 8, "m0inv at limb 56, 0 at 57");

// clang-format off
// The window: the limb at position p (counted from the group's base) lives
// in register p mod 9 of r8-r15, rbx; ZARQO_ADX_ATp lists positions p to
// p + 8.
#define ZARQO_ADX_AT0 r8, r9, r10, r11, r12, r13, r14, r15, rbx
#define ZARQO_ADX_AT1 r9, r10, r11, r12, r13, r14, r15, rbx, r8
#define ZARQO_ADX_AT2 r10, r11, r12, r13, r14, r15, rbx, r8, r9
#define ZARQO_ADX_AT3 r11, r12, r13, r14, r15, rbx, r8, r9, r10
#define ZARQO_ADX_AT4 r12, r13, r14, r15, rbx, r8, r9, r10, r11
#define ZARQO_ADX_AT5 r13, r14, r15, rbx, r8, r9, r10, r11, r12
#define ZARQO_ADX_AT6 r14, r15, rbx, r8, r9, r10, r11, r12, r13
#define ZARQO_ADX_AT7 r15, rbx, r8, r9, r10, r11, r12, r13, r14
#define ZARQO_ADX_AT8 rbx, r8, r9, r10, r11, r12, r13, r14, r15
#define ZARQO_ADX_AT9 r8, r9, r10, r11, r12, r13, r14, r15, rbx
#define ZARQO_ADX_AT10 r9, r10, r11, r12, r13, r14, r15, rbx, r8
#define ZARQO_ADX_AT11 r10, r11, r12, r13, r14, r15, rbx, r8, r9
#define ZARQO_ADX_AT12 r11, r12, r13, r14, r15, rbx, r8, r9, r10
#define ZARQO_ADX_AT13 r12, r13, r14, r15, rbx, r8, r9, r10, r11
#define ZARQO_ADX_AT14 r13, r14, r15, rbx, r8, r9, r10, r11, r12
#define ZARQO_ADX_AT15 r14, r15, rbx, r8, r9, r10, r11, r12, r13

// One step of a row: limb v of the other operand times RDX, its low half
// added to w (overflow chain) and its high half to the next limb (carry
// chain).
#define ZARQO_ADX_STEP(w, next, v) \
  "mulxq 8*(" v                    \
  ")(%[v]), %%rax, %%rcx\n\t"      \
  "adoxq %%rax, %%" #w             \
  "\n\t"                           \
  "adcxq %%rcx, %%" #next "\n\t"

// The eight steps from limb v, and the overflow chain's last carry into the
// limb that entered (zero before the row, so nothing carries out of it).
#define ZARQO_ADX_STEPS(w0, w1, w2, w3, w4, w5, w6, w7, w8, v) \
  ZARQO_ADX_STEP(w0, w1, v "+0")                               \
  ZARQO_ADX_STEP(w1, w2, v "+1")                               \
  ZARQO_ADX_STEP(w2, w3, v "+2")                               \
  ZARQO_ADX_STEP(w3, w4, v "+3")                               \
  ZARQO_ADX_STEP(w4, w5, v "+4")                               \
  ZARQO_ADX_STEP(w5, w6, v "+5")                               \
  ZARQO_ADX_STEP(w6, w7, v "+6")                               \
  ZARQO_ADX_STEP(w7, w8, v "+7")                               \
  "adoxq 8*57(%[t]), %%" #w8 "\n\t"

// A row of a product, or of the reduction past the u: the window at
// position t; multiplier x; the other operand from limb v. In mode add the
// sum's limb t is added to the limb that leaves (its carry on the carry
// chain), in mode fresh nothing is there yet; the leaving limb is stored.
// Clearing its register for the limb that enters clears both flags for the
// next row.
#define ZARQO_ADX_SUM_add(w0, t) "adcxq 8*(" t ")(%[t]), %%" #w0 "\n\t"
#define ZARQO_ADX_SUM_fresh(w0, t)
#define ZARQO_ADX_ROW(mode, ...) ZARQO_ADX_ROW_(mode, __VA_ARGS__)
#define ZARQO_ADX_ROW_(mode, w0, w1, w2, w3, w4, w5, w6, w7, w8, x, t, v) \
  "movq " x ", %%rdx\n\t"                                               \
  ZARQO_ADX_SUM_##mode(w0, t)                                            \
  ZARQO_ADX_STEPS(w0, w1, w2, w3, w4, w5, w6, w7, w8, v)                 \
  "movq %%" #w0 ", 8*(" t ")(%[t])\n\t"                                 \
  "xorq %%" #w0 ", %%" #w0 "\n\t"

// Where a row's multiplier r is: in the work array (a, or u), or limb r of
// the other operand (squaring).
#define ZARQO_ADX_IN_WORK(r) "8*(40+" #r ")(%[t])"
#define ZARQO_ADX_IN_OPERAND(r) "8*" #r "(%[v])"

// The rows over the other operand's low limbs, the window from position 0,
// and over its high limbs, the window from position 8.
#define ZARQO_ADX_LOW_ROWS(mode, where)                  \
  ZARQO_ADX_ROW(mode, ZARQO_ADX_AT0, where(0), "0", "0") \
  ZARQO_ADX_ROW(mode, ZARQO_ADX_AT1, where(1), "1", "0") \
  ZARQO_ADX_ROW(mode, ZARQO_ADX_AT2, where(2), "2", "0") \
  ZARQO_ADX_ROW(mode, ZARQO_ADX_AT3, where(3), "3", "0") \
  ZARQO_ADX_ROW(mode, ZARQO_ADX_AT4, where(4), "4", "0") \
  ZARQO_ADX_ROW(mode, ZARQO_ADX_AT5, where(5), "5", "0") \
  ZARQO_ADX_ROW(mode, ZARQO_ADX_AT6, where(6), "6", "0") \
  ZARQO_ADX_ROW(mode, ZARQO_ADX_AT7, where(7), "7", "0")
#define ZARQO_ADX_HIGH_ROWS(mode, where)                   \
  ZARQO_ADX_ROW(mode, ZARQO_ADX_AT8, where(0), "8", "8")   \
  ZARQO_ADX_ROW(mode, ZARQO_ADX_AT9, where(1), "9", "8")   \
  ZARQO_ADX_ROW(mode, ZARQO_ADX_AT10, where(2), "10", "8") \
  ZARQO_ADX_ROW(mode, ZARQO_ADX_AT11, where(3), "11", "8") \
  ZARQO_ADX_ROW(mode, ZARQO_ADX_AT12, where(4), "12", "8") \
  ZARQO_ADX_ROW(mode, ZARQO_ADX_AT13, where(5), "13", "8") \
  ZARQO_ADX_ROW(mode, ZARQO_ADX_AT14, where(6), "14", "8") \
  ZARQO_ADX_ROW(mode, ZARQO_ADX_AT15, where(7), "15", "8")

// A row of the reduction over m's low limbs: u = the leaving limb times
// m0inv, stored as multiplier x for the rows over m's high limbs (IMUL has
// the shorter latency, and u is on the path from row to row; it sets the
// flags, which clearing the entering limb's register clears again). The
// limb that leaves is then zero, ready to enter again.
#define ZARQO_ADX_REDUCTION_ROW(...) ZARQO_ADX_REDUCTION_ROW_(__VA_ARGS__)
#define ZARQO_ADX_REDUCTION_ROW_(w0, w1, w2, w3, w4, w5, w6, w7, w8, x) \
  "movq %%" #w0 ", %%rdx\n\t"                                          \
  "imulq 8*56(%[t]), %%rdx\n\t"                                        \
  "movq %%rdx, 8*(" x ")(%[t])\n\t"                                    \
  "xorq %%" #w8 ", %%" #w8 "\n\t"                                      \
  ZARQO_ADX_STEPS(w0, w1, w2, w3, w4, w5, w6, w7, w8, "0")

// The reduction's window starts as the sum's limbs 0 to 7 (the entering
// limb, 8, at zero), so that no u waits for an addition.
#define ZARQO_ADX_LOAD_WINDOW                                                   \
  "movq 8*0(%[t]), %%r8\n\tmovq 8*1(%[t]), %%r9\n\tmovq 8*2(%[t]), %%r10\n\t"   \
  "movq 8*3(%[t]), %%r11\n\tmovq 8*4(%[t]), %%r12\n\tmovq 8*5(%[t]), %%r13\n\t" \
  "movq 8*6(%[t]), %%r14\n\tmovq 8*7(%[t]), %%r15\n\txorl %%ebx, %%ebx\n\t"

// A row of the cross products a_r a_j, j > r, within one block of eight
// limbs (v): the window at position r, multiplier v_r, the limb that leaves
// stored as it is (the rows that reach the sum there run later).
#define ZARQO_ADX_LEAVE(w0, w8, t)      \
  "adoxq 8*57(%[t]), %%" #w8 "\n\t"   \
  "movq %%" #w0 ", 8*" t "(%[t])\n\t" \
  "xorq %%" #w0 ", %%" #w0 "\n\t"
#define ZARQO_ADX_TRIANGLE_ROW0  \
  "movq 8*0(%[v]), %%rdx\n\t"    \
  ZARQO_ADX_STEP(r9, r10, "1")   \
  ZARQO_ADX_STEP(r10, r11, "2")  \
  ZARQO_ADX_STEP(r11, r12, "3")  \
  ZARQO_ADX_STEP(r12, r13, "4")  \
  ZARQO_ADX_STEP(r13, r14, "5")  \
  ZARQO_ADX_STEP(r14, r15, "6")  \
  ZARQO_ADX_STEP(r15, rbx, "7")  \
  ZARQO_ADX_LEAVE(r8, rbx, "0")
#define ZARQO_ADX_TRIANGLE_ROW1  \
  "movq 8*1(%[v]), %%rdx\n\t"    \
  ZARQO_ADX_STEP(r11, r12, "2")  \
  ZARQO_ADX_STEP(r12, r13, "3")  \
  ZARQO_ADX_STEP(r13, r14, "4")  \
  ZARQO_ADX_STEP(r14, r15, "5")  \
  ZARQO_ADX_STEP(r15, rbx, "6")  \
  ZARQO_ADX_STEP(rbx, r8, "7")   \
  ZARQO_ADX_LEAVE(r9, r8, "1")
#define ZARQO_ADX_TRIANGLE_ROW2  \
  "movq 8*2(%[v]), %%rdx\n\t"    \
  ZARQO_ADX_STEP(r13, r14, "3")  \
  ZARQO_ADX_STEP(r14, r15, "4")  \
  ZARQO_ADX_STEP(r15, rbx, "5")  \
  ZARQO_ADX_STEP(rbx, r8, "6")   \
  ZARQO_ADX_STEP(r8, r9, "7")    \
  ZARQO_ADX_LEAVE(r10, r9, "2")
#define ZARQO_ADX_TRIANGLE_ROW3   \
  "movq 8*3(%[v]), %%rdx\n\t"     \
  ZARQO_ADX_STEP(r15, rbx, "4")   \
  ZARQO_ADX_STEP(rbx, r8, "5")    \
  ZARQO_ADX_STEP(r8, r9, "6")     \
  ZARQO_ADX_STEP(r9, r10, "7")    \
  ZARQO_ADX_LEAVE(r11, r10, "3")
#define ZARQO_ADX_TRIANGLE_ROW4   \
  "movq 8*4(%[v]), %%rdx\n\t"     \
  ZARQO_ADX_STEP(r8, r9, "5")     \
  ZARQO_ADX_STEP(r9, r10, "6")    \
  ZARQO_ADX_STEP(r10, r11, "7")   \
  ZARQO_ADX_LEAVE(r12, r11, "4")
#define ZARQO_ADX_TRIANGLE_ROW5   \
  "movq 8*5(%[v]), %%rdx\n\t"     \
  ZARQO_ADX_STEP(r10, r11, "6")   \
  ZARQO_ADX_STEP(r11, r12, "7")   \
  ZARQO_ADX_LEAVE(r13, r12, "5")
#define ZARQO_ADX_TRIANGLE_ROW6   \
  "movq 8*6(%[v]), %%rdx\n\t"     \
  ZARQO_ADX_STEP(r12, r13, "7")   \
  ZARQO_ADX_LEAVE(r14, r13, "6")
#define ZARQO_ADX_TRIANGLE_ROW7   \
  "movq 8*7(%[v]), %%rdx\n\t"     \
  ZARQO_ADX_LEAVE(r15, r14, "7")
#define ZARQO_ADX_TRIANGLE_ROWS                                                                   \
  ZARQO_ADX_TRIANGLE_ROW0 ZARQO_ADX_TRIANGLE_ROW1 ZARQO_ADX_TRIANGLE_ROW2 ZARQO_ADX_TRIANGLE_ROW3 \
      ZARQO_ADX_TRIANGLE_ROW4 ZARQO_ADX_TRIANGLE_ROW5 ZARQO_ADX_TRIANGLE_ROW6                     \
          ZARQO_ADX_TRIANGLE_ROW7

// The window after the triangle rows (positions 8 to 15), and after the
// rows of a group (16 to 23), stored as it is: nothing there yet, and no
// carry pending once a row is done.
#define ZARQO_ADX_STORE_WINDOW_8                                                   \
  "movq %%rbx, 8*8(%[t])\n\tmovq %%r8, 8*9(%[t])\n\tmovq %%r9, 8*10(%[t])\n\t"     \
  "movq %%r10, 8*11(%[t])\n\tmovq %%r11, 8*12(%[t])\n\tmovq %%r12, 8*13(%[t])\n\t" \
  "movq %%r13, 8*14(%[t])\n\tmovq %%r14, 8*15(%[t])\n\t"
#define ZARQO_ADX_STORE_WINDOW_16                                                 \
  "movq %%r15, 8*16(%[t])\n\tmovq %%rbx, 8*17(%[t])\n\tmovq %%r8, 8*18(%[t])\n\t" \
  "movq %%r9, 8*19(%[t])\n\tmovq %%r10, 8*20(%[t])\n\tmovq %%r11, 8*21(%[t])\n\t" \
  "movq %%r12, 8*22(%[t])\n\tmovq %%r13, 8*23(%[t])\n\t"

#define ZARQO_ADX_CLEAR_WINDOW                                            \
  "xorl %%r8d, %%r8d\n\txorl %%r9d, %%r9d\n\txorl %%r10d, %%r10d\n\t"     \
  "xorl %%r11d, %%r11d\n\txorl %%r12d, %%r12d\n\txorl %%r13d, %%r13d\n\t" \
  "xorl %%r14d, %%r14d\n\txorl %%r15d, %%r15d\n\txorl %%ebx, %%ebx\n\t"

// Adds the window (positions 16 to 23) to the sum, and the carry on through
// limb 32 of the whole sum: positions 24 to 32 for the first group, 24 for
// the second.
#define ZARQO_ADX_ADD_LIMB(w, at) \
  "adcxq 8*" at "(%[t]), %%" #w "\n\tmovq %%" #w ", 8*" at "(%[t])\n\t"
#define ZARQO_ADX_ADD_CARRY(at) \
  "movl $0, %%eax\n\tadcxq 8*" at "(%[t]), %%rax\n\tmovq %%rax, 8*" at "(%[t])\n\t"
#define ZARQO_ADX_FLUSH                                                                     \
  ZARQO_ADX_ADD_LIMB(r15, "16") ZARQO_ADX_ADD_LIMB(rbx, "17") ZARQO_ADX_ADD_LIMB(r8, "18")  \
  ZARQO_ADX_ADD_LIMB(r9, "19") ZARQO_ADX_ADD_LIMB(r10, "20") ZARQO_ADX_ADD_LIMB(r11, "21")  \
  ZARQO_ADX_ADD_LIMB(r12, "22") ZARQO_ADX_ADD_LIMB(r13, "23") ZARQO_ADX_ADD_CARRY("24")     \
  ".if %c[first]\n\t"                                                                       \
  ZARQO_ADX_ADD_CARRY("25") ZARQO_ADX_ADD_CARRY("26") ZARQO_ADX_ADD_CARRY("27")             \
  ZARQO_ADX_ADD_CARRY("28") ZARQO_ADX_ADD_CARRY("29") ZARQO_ADX_ADD_CARRY("30")             \
  ZARQO_ADX_ADD_CARRY("31") ZARQO_ADX_ADD_CARRY("32")                                       \
  ".endif\n\t"

#define ZARQO_ADX_CLEAR_ALL \
  ZARQO_ADX_CLEAR_WINDOW "xorl %%eax, %%eax\n\txorl %%ecx, %%ecx\n\txorl %%edx, %%edx"

#define ZARQO_ADX_CLOBBERS \
  "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory"
// clang-format on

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

// r = t - m when t (17 limbs, below 2m) is at least m, else t: the
// difference into scratch on one borrow chain; then t[16] minus the borrow
// borrows exactly when t is below m, and its borrow as a mask chooses limb
// by limb (no CMOV: memcheck takes a move on a secret condition for a
// branch).
// clang-format off
#define ZARQO_ADX_DIFFERENCE(op, j) \
  "movq 8*" j "(%[t]), %%rax\n\t" op " 8*" j "(%[m]), %%rax\n\tmovq %%rax, 8*" j "(%[d])\n\t"
#define ZARQO_ADX_CHOOSE(j)                                                    \
  "movq 8*" j "(%[d]), %%rax\n\tmovq 8*" j "(%[t]), %%rdx\n\t"                    \
  "xorq %%rax, %%rdx\n\tandq %%rcx, %%rdx\n\txorq %%rdx, %%rax\n\t"              \
  "movq %%rax, 8*" j "(%[r])\n\t"
// clang-format on
ZARQO_ADX_TARGET inline void FinalSubtraction16(uint64_t* r, const uint64_t* t, const uint64_t* m,
                                                uint64_t* scratch) {
  __asm__ volatile(
      ZARQO_ADX_DIFFERENCE("subq", "0") ZARQO_ADX_DIFFERENCE("sbbq", "1")
      ZARQO_ADX_DIFFERENCE("sbbq", "2") ZARQO_ADX_DIFFERENCE("sbbq", "3")
      ZARQO_ADX_DIFFERENCE("sbbq", "4") ZARQO_ADX_DIFFERENCE("sbbq", "5")
      ZARQO_ADX_DIFFERENCE("sbbq", "6") ZARQO_ADX_DIFFERENCE("sbbq", "7")
      ZARQO_ADX_DIFFERENCE("sbbq", "8") ZARQO_ADX_DIFFERENCE("sbbq", "9")
      ZARQO_ADX_DIFFERENCE("sbbq", "10") ZARQO_ADX_DIFFERENCE("sbbq", "11")
      ZARQO_ADX_DIFFERENCE("sbbq", "12") ZARQO_ADX_DIFFERENCE("sbbq", "13")
      ZARQO_ADX_DIFFERENCE("sbbq", "14") ZARQO_ADX_DIFFERENCE("sbbq", "15")
      "movq 8*16(%[t]), %%rcx\n\t"
      "sbbq $0, %%rcx\n\t"
      "sbbq %%rcx, %%rcx\n\t"  // all ones: keep t
      ZARQO_ADX_CHOOSE("0") ZARQO_ADX_CHOOSE("1") ZARQO_ADX_CHOOSE("2") ZARQO_ADX_CHOOSE("3")
      ZARQO_ADX_CHOOSE("4") ZARQO_ADX_CHOOSE("5") ZARQO_ADX_CHOOSE("6") ZARQO_ADX_CHOOSE("7")
      ZARQO_ADX_CHOOSE("8") ZARQO_ADX_CHOOSE("9") ZARQO_ADX_CHOOSE("10") ZARQO_ADX_CHOOSE("11")
      ZARQO_ADX_CHOOSE("12") ZARQO_ADX_CHOOSE("13") ZARQO_ADX_CHOOSE("14") ZARQO_ADX_CHOOSE("15")
      "xorl %%eax, %%eax\n\txorl %%ecx, %%ecx\n\txorl %%edx, %%edx"
      :
      : [r] "r"(r), [t] "r"(t), [m] "r"(m), [d] "r"(scratch)
      : "rax", "rcx", "rdx", "cc", "memory");
}

// a into the work array limb by limb: a is often the result the product
// before stored limb by limb, and a wider load of several such stores waits
// for them to reach the cache (a vectorised copy made a chain of products a
// third slower).
ZARQO_ADX_TARGET inline void CopyMultipliers(AdxWork& w, const uint64_t* a) {
  __asm__ volatile(
      ".set zq_j, 0\n\t"
      ".rept 16\n\t"
      "movq 8*zq_j(%[a]), %%rax\n\t"
      "movq %%rax, 8*zq_j(%[d])\n\t"
      ".set zq_j, zq_j + 1\n\t"
      ".endr"
      :
      : [d] "r"(w.multipliers), [a] "r"(a)
      : "rax", "memory");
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
  CopyMultipliers(w, a);
  Product(w, b);
  ReductionGroup<0>(w, m);
  ReductionGroup<1>(w, m);
  ClearRowRegisters();
  // (a b + U m) / 2^1024 is below 2m for a b below 2^1024 m.
  FinalSubtraction16(r, w.sum + kLimbs, m, w.multipliers);
}

ZARQO_ADX_TARGET void AdxSquare(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t m0inv) {
  AdxWork w;
  SetConstants(w, m0inv);
  SquareUnreduced(w, a);
  ReductionGroup<0>(w, m);
  ReductionGroup<1>(w, m);
  ClearRowRegisters();
  FinalSubtraction16(r, w.sum + kLimbs, m, w.multipliers);
}

}  // namespace zarqo

#endif  // ZARQO_HAVE_ADX_KERNEL
