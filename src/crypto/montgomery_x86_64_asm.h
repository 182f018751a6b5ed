// What the x86-64 assembly kernels share, on the base instructions only (so
// that any of them may inline it whatever its own target): the final
// subtraction and the copy of an operand limb by limb. Included only where
// the compiler takes GNU inline assembly for x86-64.
#pragma once

#include <cstdint>

namespace zarqo::x86_64_asm {

// r = t - m when t (17 limbs, below 2m) is at least m, else t: the
// difference into scratch (16 limbs) on one borrow chain; then t[16] minus
// the borrow borrows exactly when t is below m, and that borrow as a mask
// chooses limb by limb (no CMOV: memcheck takes a move on a secret condition
// for a branch). The registers it used are cleared.
inline void FinalSubtraction16(uint64_t* r, const uint64_t* t, const uint64_t* m,
                               uint64_t* scratch) {
  __asm__ volatile(
      ".set zq_j, 0\n\t"
      "clc\n\t"
      ".rept 16\n\t"
      "movq 8*zq_j(%[t]), %%rax\n\t"
      "sbbq 8*zq_j(%[m]), %%rax\n\t"
      "movq %%rax, 8*zq_j(%[d])\n\t"
      ".set zq_j, zq_j+1\n\t"
      ".endr\n\t"
      "movq 8*16(%[t]), %%rcx\n\t"
      "sbbq $0, %%rcx\n\t"
      "sbbq %%rcx, %%rcx\n\t"  // all ones: keep t
      ".set zq_j, 0\n\t"
      ".rept 16\n\t"
      "movq 8*zq_j(%[d]), %%rax\n\t"
      "movq 8*zq_j(%[t]), %%rdx\n\t"
      "xorq %%rax, %%rdx\n\t"
      "andq %%rcx, %%rdx\n\t"
      "xorq %%rdx, %%rax\n\t"
      "movq %%rax, 8*zq_j(%[r])\n\t"
      ".set zq_j, zq_j+1\n\t"
      ".endr\n\t"
      "xorl %%eax, %%eax\n\txorl %%ecx, %%ecx\n\txorl %%edx, %%edx"
      :
      : [r] "r"(r), [t] "r"(t), [m] "r"(m), [d] "r"(scratch)
      : "rax", "rcx", "rdx", "cc", "memory");
}

// from into to, 16 limbs, limb by limb: from is often the result the product
// before stored limb by limb, and a wider load of several such stores waits
// for them to reach the cache (a vectorised copy made a chain of products a
// third slower).
inline void CopyLimbs16(uint64_t* to, const uint64_t* from) {
  __asm__ volatile(
      ".set zq_j, 0\n\t"
      ".rept 16\n\t"
      "movq 8*zq_j(%[a]), %%rax\n\t"
      "movq %%rax, 8*zq_j(%[d])\n\t"
      ".set zq_j, zq_j + 1\n\t"
      ".endr"
      :
      : [d] "r"(to), [a] "r"(from)
      : "rax", "memory");
}

}  // namespace zarqo::x86_64_asm
