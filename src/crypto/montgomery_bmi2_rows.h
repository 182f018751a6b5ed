// The rows of the BMI2 kernel without ADX (montgomery_bmi2.cpp) as GNU
// assembly text: the window of nine limbs in registers, the steps of a row,
// the rows of a product, of a reduction and of a squaring's cross products,
// and the flush of the window into the sum. Operands: %[t] the group's base
// in the work array (its sum, then the multipliers 40 limbs up, the limbs
// of -m^-1 mod 2^128 at 56 and 58), %[v] the other operand; %c[first] for
// the flush. Included by that file only.
//
// A row adds x times eight limbs v_0..v_7 to the window. The products of
// the even limbs of v, each low half at limb 2j and high half at 2j + 1,
// tile the row without overlapping, and so do those of the odd limbs: one
// carry chain adds the even products, a second the odd ones, two additions
// a product as with ADCX and ADOX. The second chain starts with an ADD (not
// an ADC), so it does not wait for the first chain's carry, and the two
// overlap in the processor, one step apart.
#pragma once

// clang-format off
// The window: the limb at position p (counted from the group's base) lives
// in register p mod 9 of r8-r15, rbx; ZARQO_BMI2_ATp lists positions p to
// p + 8.
#define ZARQO_BMI2_AT0 r8, r9, r10, r11, r12, r13, r14, r15, rbx
#define ZARQO_BMI2_AT1 r9, r10, r11, r12, r13, r14, r15, rbx, r8
#define ZARQO_BMI2_AT2 r10, r11, r12, r13, r14, r15, rbx, r8, r9
#define ZARQO_BMI2_AT3 r11, r12, r13, r14, r15, rbx, r8, r9, r10
#define ZARQO_BMI2_AT4 r12, r13, r14, r15, rbx, r8, r9, r10, r11
#define ZARQO_BMI2_AT5 r13, r14, r15, rbx, r8, r9, r10, r11, r12
#define ZARQO_BMI2_AT6 r14, r15, rbx, r8, r9, r10, r11, r12, r13
#define ZARQO_BMI2_AT7 r15, rbx, r8, r9, r10, r11, r12, r13, r14
#define ZARQO_BMI2_AT8 rbx, r8, r9, r10, r11, r12, r13, r14, r15
#define ZARQO_BMI2_AT9 r8, r9, r10, r11, r12, r13, r14, r15, rbx
#define ZARQO_BMI2_AT10 r9, r10, r11, r12, r13, r14, r15, rbx, r8
#define ZARQO_BMI2_AT11 r10, r11, r12, r13, r14, r15, rbx, r8, r9
#define ZARQO_BMI2_AT12 r11, r12, r13, r14, r15, rbx, r8, r9, r10
#define ZARQO_BMI2_AT13 r12, r13, r14, r15, rbx, r8, r9, r10, r11
#define ZARQO_BMI2_AT14 r13, r14, r15, rbx, r8, r9, r10, r11, r12
#define ZARQO_BMI2_AT15 r14, r15, rbx, r8, r9, r10, r11, r12, r13

// The product of limb v of the other operand and RDX added to w and next,
// starting a carry chain (FIRST) or on it (NEXT); the chain's carry into
// limb c (CARRY).
#define ZARQO_BMI2_FIRST(w, next, v)                   \
  "mulxq 8*(" v ")(%[v]), %%rax, %%rcx\n\t"            \
  "addq %%rax, %%" #w "\n\tadcq %%rcx, %%" #next "\n\t"
#define ZARQO_BMI2_NEXT(w, next, v)                    \
  "mulxq 8*(" v ")(%[v]), %%rax, %%rcx\n\t"            \
  "adcq %%rax, %%" #w "\n\tadcq %%rcx, %%" #next "\n\t"
#define ZARQO_BMI2_CARRY(c) "adcq $0, %%" #c "\n\t"

// The eight products from limb v into the window w0..w8, whose top limb w8
// entered at zero (so that nothing carries out of it): the even ones, with
// the carry into w8; then the odd ones, their chain started by start (the
// first odd product, or the sum's limb added to w0 before it).
#define ZARQO_BMI2_EVEN(w0, w1, w2, w3, w4, w5, w6, w7, w8, v) \
  ZARQO_BMI2_FIRST(w0, w1, v "+0")                             \
  ZARQO_BMI2_NEXT(w2, w3, v "+2")                              \
  ZARQO_BMI2_NEXT(w4, w5, v "+4")                              \
  ZARQO_BMI2_NEXT(w6, w7, v "+6")                              \
  ZARQO_BMI2_CARRY(w8)
#define ZARQO_BMI2_ODD_REST(w1, w2, w3, w4, w5, w6, w7, w8, v) \
  ZARQO_BMI2_NEXT(w3, w4, v "+3")                              \
  ZARQO_BMI2_NEXT(w5, w6, v "+5")                              \
  ZARQO_BMI2_NEXT(w7, w8, v "+7")

// A row of a product, or of the reduction past the u: the window at
// position t; multiplier x; the other operand from limb v. In mode add the
// sum's limb t is added to the limb that leaves, at the start of the odd
// chain; in mode fresh nothing is there yet. The leaving limb is stored and
// its register cleared for the limb that enters.
#define ZARQO_BMI2_ODD_add(w0, w1, w2, t, v) \
  "addq 8*(" t ")(%[t]), %%" #w0 "\n\t"      \
  ZARQO_BMI2_NEXT(w1, w2, v "+1")
#define ZARQO_BMI2_ODD_fresh(w0, w1, w2, t, v) ZARQO_BMI2_FIRST(w1, w2, v "+1")
#define ZARQO_BMI2_ROW(mode, ...) ZARQO_BMI2_ROW_(mode, __VA_ARGS__)
#define ZARQO_BMI2_ROW_(mode, w0, w1, w2, w3, w4, w5, w6, w7, w8, x, t, v) \
  "movq " x ", %%rdx\n\t"                                                \
  ZARQO_BMI2_EVEN(w0, w1, w2, w3, w4, w5, w6, w7, w8, v)                  \
  ZARQO_BMI2_ODD_##mode(w0, w1, w2, t, v)                                 \
  ZARQO_BMI2_ODD_REST(w1, w2, w3, w4, w5, w6, w7, w8, v)                  \
  "movq %%" #w0 ", 8*(" t ")(%[t])\n\t"                                  \
  "xorq %%" #w0 ", %%" #w0 "\n\t"

// Where a row's multiplier r is: in the work array (a, or u), or limb r of
// the other operand (squaring).
#define ZARQO_BMI2_IN_WORK(r) "8*(40+" #r ")(%[t])"
#define ZARQO_BMI2_IN_OPERAND(r) "8*" #r "(%[v])"

// The rows over the other operand's low limbs, the window from position 0,
// and over its high limbs, the window from position 8.
#define ZARQO_BMI2_LOW_ROWS(mode, where)                   \
  ZARQO_BMI2_ROW(mode, ZARQO_BMI2_AT0, where(0), "0", "0") \
  ZARQO_BMI2_ROW(mode, ZARQO_BMI2_AT1, where(1), "1", "0") \
  ZARQO_BMI2_ROW(mode, ZARQO_BMI2_AT2, where(2), "2", "0") \
  ZARQO_BMI2_ROW(mode, ZARQO_BMI2_AT3, where(3), "3", "0") \
  ZARQO_BMI2_ROW(mode, ZARQO_BMI2_AT4, where(4), "4", "0") \
  ZARQO_BMI2_ROW(mode, ZARQO_BMI2_AT5, where(5), "5", "0") \
  ZARQO_BMI2_ROW(mode, ZARQO_BMI2_AT6, where(6), "6", "0") \
  ZARQO_BMI2_ROW(mode, ZARQO_BMI2_AT7, where(7), "7", "0")
#define ZARQO_BMI2_HIGH_ROWS(mode, where)                    \
  ZARQO_BMI2_ROW(mode, ZARQO_BMI2_AT8, where(0), "8", "8")   \
  ZARQO_BMI2_ROW(mode, ZARQO_BMI2_AT9, where(1), "9", "8")   \
  ZARQO_BMI2_ROW(mode, ZARQO_BMI2_AT10, where(2), "10", "8") \
  ZARQO_BMI2_ROW(mode, ZARQO_BMI2_AT11, where(3), "11", "8") \
  ZARQO_BMI2_ROW(mode, ZARQO_BMI2_AT12, where(4), "12", "8") \
  ZARQO_BMI2_ROW(mode, ZARQO_BMI2_AT13, where(5), "13", "8") \
  ZARQO_BMI2_ROW(mode, ZARQO_BMI2_AT14, where(6), "14", "8") \
  ZARQO_BMI2_ROW(mode, ZARQO_BMI2_AT15, where(7), "15", "8")

// Two rows of the reduction over m's low limbs, k and k + 1: their
// multipliers at once from the window's limbs k and k + 1, as the two limbs
// of U = W n mod 2^128 for n = -m^-1 mod 2^128 (n_0 = m0inv at 56, n_1 at
// 58): u_k = lo(w_0 n_0), u_k+1 = hi(w_0 n_0) + w_0 n_1 + w_1 n_0, both
// stored as multipliers x0 and x1 for the rows over m's high limbs. Found
// one after the other, u_k+1 would wait for row k's first additions; so
// the multipliers wait for each other once in two rows. u m_0 clears the
// leaving limb: its low half is not added, the carry of that addition is
// the leaving limb's being nonzero, which NEG gives; the leaving register
// then holds u_k+1 until row k + 1 takes it, and is cleared for the limb
// that enters there.
#define ZARQO_BMI2_REDUCTION_PAIR(...) ZARQO_BMI2_REDUCTION_PAIR_(__VA_ARGS__)
#define ZARQO_BMI2_REDUCTION_PAIR_(w0, w1, w2, w3, w4, w5, w6, w7, w8, x0, x1) \
  "movq %%" #w0 ", %%rdx\n\t"                                                 \
  "mulxq 8*56(%[t]), %%rax, %%rcx\n\t"                                        \
  "imulq 8*58(%[t]), %%rdx\n\t"                                               \
  "addq %%rdx, %%rcx\n\t"                                                     \
  "movq %%" #w1 ", %%rdx\n\t"                                                 \
  "imulq 8*56(%[t]), %%rdx\n\t"                                               \
  "addq %%rdx, %%rcx\n\t"                                                     \
  "movq %%rax, 8*(" x0 ")(%[t])\n\t"                                          \
  "movq %%rcx, 8*(" x1 ")(%[t])\n\t"                                          \
  "movq %%rax, %%rdx\n\t"                                                     \
  ZARQO_BMI2_REDUCTION_STEPS(w0, w1, w2, w3, w4, w5, w6, w7, w8, "movq %%rcx, %%" #w0 "\n\t") \
  "movq %%" #w0 ", %%rdx\n\t"                                                 \
  "xorq %%" #w0 ", %%" #w0 "\n\t"                                             \
  ZARQO_BMI2_REDUCTION_STEPS(w1, w2, w3, w4, w5, w6, w7, w8, w0, "")            \
  "xorq %%" #w1 ", %%" #w1 "\n\t"

// The products of one reduction row, u in RDX: the even ones (the first's
// low half left out, NEG's carry for it), then the odd ones. park, a move
// (which keeps the flags) right after NEG, puts the pair's second
// multiplier in the leaving register.
#define ZARQO_BMI2_REDUCTION_STEPS(w0, w1, w2, w3, w4, w5, w6, w7, w8, park) \
  "negq %%" #w0 "\n\t"                                                     \
  park                                                                      \
  "mulxq 8*0(%[v]), %%rax, %%rcx\n\t"                                      \
  "adcq %%rcx, %%" #w1 "\n\t"                                              \
  ZARQO_BMI2_NEXT(w2, w3, "2")                                              \
  ZARQO_BMI2_NEXT(w4, w5, "4")                                              \
  ZARQO_BMI2_NEXT(w6, w7, "6")                                              \
  ZARQO_BMI2_CARRY(w8)                                                      \
  ZARQO_BMI2_FIRST(w1, w2, "1")                                             \
  ZARQO_BMI2_ODD_REST(w1, w2, w3, w4, w5, w6, w7, w8, "0")

// The reduction's window starts as the sum's limbs 0 to 7 (the entering
// limb, 8, at zero), so that no u waits for an addition.
#define ZARQO_BMI2_LOAD_WINDOW                                                  \
  "movq 8*0(%[t]), %%r8\n\tmovq 8*1(%[t]), %%r9\n\tmovq 8*2(%[t]), %%r10\n\t"   \
  "movq 8*3(%[t]), %%r11\n\tmovq 8*4(%[t]), %%r12\n\tmovq 8*5(%[t]), %%r13\n\t" \
  "movq 8*6(%[t]), %%r14\n\tmovq 8*7(%[t]), %%r15\n\txorl %%ebx, %%ebx\n\t"

// A row of the cross products a_r a_j, j > r, within one block of eight
// limbs (v): the window at position r, multiplier v_r, the products of odd
// j on one chain and of even j on the other, whichever ends below the top
// limb carrying into it; the limb that leaves stored as it is (the rows
// that reach the sum there run later).
#define ZARQO_BMI2_LEAVE(w0, t) \
  "movq %%" #w0 ", 8*" t "(%[t])\n\txorq %%" #w0 ", %%" #w0 "\n\t"
#define ZARQO_BMI2_TRIANGLE_ROW0 \
  "movq 8*0(%[v]), %%rdx\n\t" \
  ZARQO_BMI2_FIRST(r9, r10, "1") \
  ZARQO_BMI2_NEXT(r11, r12, "3") \
  ZARQO_BMI2_NEXT(r13, r14, "5") \
  ZARQO_BMI2_NEXT(r15, rbx, "7") \
  ZARQO_BMI2_FIRST(r10, r11, "2") \
  ZARQO_BMI2_NEXT(r12, r13, "4") \
  ZARQO_BMI2_NEXT(r14, r15, "6") \
  ZARQO_BMI2_CARRY(rbx) \
  ZARQO_BMI2_LEAVE(r8, "0")
#define ZARQO_BMI2_TRIANGLE_ROW1 \
  "movq 8*1(%[v]), %%rdx\n\t" \
  ZARQO_BMI2_FIRST(r12, r13, "3") \
  ZARQO_BMI2_NEXT(r14, r15, "5") \
  ZARQO_BMI2_NEXT(rbx, r8, "7") \
  ZARQO_BMI2_FIRST(r11, r12, "2") \
  ZARQO_BMI2_NEXT(r13, r14, "4") \
  ZARQO_BMI2_NEXT(r15, rbx, "6") \
  ZARQO_BMI2_CARRY(r8) \
  ZARQO_BMI2_LEAVE(r9, "1")
#define ZARQO_BMI2_TRIANGLE_ROW2 \
  "movq 8*2(%[v]), %%rdx\n\t" \
  ZARQO_BMI2_FIRST(r13, r14, "3") \
  ZARQO_BMI2_NEXT(r15, rbx, "5") \
  ZARQO_BMI2_NEXT(r8, r9, "7") \
  ZARQO_BMI2_FIRST(r14, r15, "4") \
  ZARQO_BMI2_NEXT(rbx, r8, "6") \
  ZARQO_BMI2_CARRY(r9) \
  ZARQO_BMI2_LEAVE(r10, "2")
#define ZARQO_BMI2_TRIANGLE_ROW3 \
  "movq 8*3(%[v]), %%rdx\n\t" \
  ZARQO_BMI2_FIRST(rbx, r8, "5") \
  ZARQO_BMI2_NEXT(r9, r10, "7") \
  ZARQO_BMI2_FIRST(r15, rbx, "4") \
  ZARQO_BMI2_NEXT(r8, r9, "6") \
  ZARQO_BMI2_CARRY(r10) \
  ZARQO_BMI2_LEAVE(r11, "3")
#define ZARQO_BMI2_TRIANGLE_ROW4 \
  "movq 8*4(%[v]), %%rdx\n\t" \
  ZARQO_BMI2_FIRST(r8, r9, "5") \
  ZARQO_BMI2_NEXT(r10, r11, "7") \
  ZARQO_BMI2_FIRST(r9, r10, "6") \
  ZARQO_BMI2_CARRY(r11) \
  ZARQO_BMI2_LEAVE(r12, "4")
#define ZARQO_BMI2_TRIANGLE_ROW5 \
  "movq 8*5(%[v]), %%rdx\n\t" \
  ZARQO_BMI2_FIRST(r11, r12, "7") \
  ZARQO_BMI2_FIRST(r10, r11, "6") \
  ZARQO_BMI2_CARRY(r12) \
  ZARQO_BMI2_LEAVE(r13, "5")
#define ZARQO_BMI2_TRIANGLE_ROW6 \
  "movq 8*6(%[v]), %%rdx\n\t" \
  ZARQO_BMI2_FIRST(r12, r13, "7") \
  ZARQO_BMI2_LEAVE(r14, "6")
#define ZARQO_BMI2_TRIANGLE_ROW7 \
  "movq 8*7(%[v]), %%rdx\n\t" \
  ZARQO_BMI2_LEAVE(r15, "7")
#define ZARQO_BMI2_TRIANGLE_ROWS \
ZARQO_BMI2_TRIANGLE_ROW0 ZARQO_BMI2_TRIANGLE_ROW1 ZARQO_BMI2_TRIANGLE_ROW2 ZARQO_BMI2_TRIANGLE_ROW3 ZARQO_BMI2_TRIANGLE_ROW4 ZARQO_BMI2_TRIANGLE_ROW5 ZARQO_BMI2_TRIANGLE_ROW6 ZARQO_BMI2_TRIANGLE_ROW7

// The window after the triangle rows (positions 8 to 15), and after the
// rows of a group (16 to 23), stored as it is: nothing there yet, and no
// carry pending once a row is done.
#define ZARQO_BMI2_STORE_WINDOW_8                                                   \
  "movq %%rbx, 8*8(%[t])\n\tmovq %%r8, 8*9(%[t])\n\tmovq %%r9, 8*10(%[t])\n\t"     \
  "movq %%r10, 8*11(%[t])\n\tmovq %%r11, 8*12(%[t])\n\tmovq %%r12, 8*13(%[t])\n\t" \
  "movq %%r13, 8*14(%[t])\n\tmovq %%r14, 8*15(%[t])\n\t"
#define ZARQO_BMI2_STORE_WINDOW_16                                                 \
  "movq %%r15, 8*16(%[t])\n\tmovq %%rbx, 8*17(%[t])\n\tmovq %%r8, 8*18(%[t])\n\t" \
  "movq %%r9, 8*19(%[t])\n\tmovq %%r10, 8*20(%[t])\n\tmovq %%r11, 8*21(%[t])\n\t" \
  "movq %%r12, 8*22(%[t])\n\tmovq %%r13, 8*23(%[t])\n\t"

#define ZARQO_BMI2_CLEAR_WINDOW                                            \
  "xorl %%r8d, %%r8d\n\txorl %%r9d, %%r9d\n\txorl %%r10d, %%r10d\n\t"     \
  "xorl %%r11d, %%r11d\n\txorl %%r12d, %%r12d\n\txorl %%r13d, %%r13d\n\t" \
  "xorl %%r14d, %%r14d\n\txorl %%r15d, %%r15d\n\txorl %%ebx, %%ebx\n\t"

// Adds the window (positions 16 to 23) to the sum, and the carry on through
// limb 32 of the whole sum: positions 24 to 32 for the first group, 24 for
// the second.
#define ZARQO_BMI2_ADD_LIMB(w, at) \
  "adcq 8*" at "(%[t]), %%" #w "\n\tmovq %%" #w ", 8*" at "(%[t])\n\t"
#define ZARQO_BMI2_ADD_CARRY(at) \
  "movl $0, %%eax\n\tadcq 8*" at "(%[t]), %%rax\n\tmovq %%rax, 8*" at "(%[t])\n\t"
#define ZARQO_BMI2_FLUSH                                                                     \
  ZARQO_BMI2_ADD_LIMB(r15, "16") ZARQO_BMI2_ADD_LIMB(rbx, "17") ZARQO_BMI2_ADD_LIMB(r8, "18")  \
  ZARQO_BMI2_ADD_LIMB(r9, "19") ZARQO_BMI2_ADD_LIMB(r10, "20") ZARQO_BMI2_ADD_LIMB(r11, "21")  \
  ZARQO_BMI2_ADD_LIMB(r12, "22") ZARQO_BMI2_ADD_LIMB(r13, "23") ZARQO_BMI2_ADD_CARRY("24")     \
  ".if %c[first]\n\t"                                                                       \
  ZARQO_BMI2_ADD_CARRY("25") ZARQO_BMI2_ADD_CARRY("26") ZARQO_BMI2_ADD_CARRY("27")             \
  ZARQO_BMI2_ADD_CARRY("28") ZARQO_BMI2_ADD_CARRY("29") ZARQO_BMI2_ADD_CARRY("30")             \
  ZARQO_BMI2_ADD_CARRY("31") ZARQO_BMI2_ADD_CARRY("32")                                       \
  ".endif\n\t"

#define ZARQO_BMI2_CLEAR_ALL \
  ZARQO_BMI2_CLEAR_WINDOW "xorl %%eax, %%eax\n\txorl %%ecx, %%ecx\n\txorl %%edx, %%edx"

#define ZARQO_BMI2_CLOBBERS \
  "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory"
// clang-format on
