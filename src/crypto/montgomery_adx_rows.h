// The rows of the BMI2 and ADX kernel (montgomery_adx.cpp) as GNU assembly
// text: the window of nine limbs in registers, a step of a row, the rows of
// a product, of a reduction and of a squaring's cross products, and the
// flush of the window into the sum. Operands: %[t] the group's base in the
// work array (its sum, then the multipliers 40 limbs up, m0inv at 56 and a
// zero limb at 57), %[v] the other operand; %c[first] for the flush.
// Included by that file only.
#pragma once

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
