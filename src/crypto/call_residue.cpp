/*
 * Wipes what finished calls leave in the stack area below the caller and in the vector registers.
 * On x86 with GNU inline assembly, the processor's features are detected once and the widest
 * matching register clear is chosen; other builds clear the stack only. ClearCallResidue joins
 * both steps, stack first.
 */
#include "crypto/call_residue.h"

#include <cstdint>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ZARQO_CLEARS_X86_VECTORS 1
#endif

namespace zarqo {
namespace {

#if defined(ZARQO_CLEARS_X86_VECTORS)

// VZEROALL sets zmm0-15 (ymm0-15 without AVX-512) to 0 in whole; zmm16-31,
// which it leaves, are what the C library's EVEX string functions use. The
// mask registers may hold bits of compared secrets.
#if defined(__x86_64__)
__attribute__((target("avx512f"))) void ClearAvx512Registers() {
  // The clobber list tells the compiler that these registers lose their contents, so it keeps no
  // live value in them across the statement.
  __asm__ __volatile__(
      "vzeroall\n\t"
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31\n\t"
      "kxorw %%k1, %%k1, %%k1\n\tkxorw %%k2, %%k2, %%k2\n\tkxorw %%k3, %%k3, %%k3\n\t"
      "kxorw %%k4, %%k4, %%k4\n\tkxorw %%k5, %%k5, %%k5\n\tkxorw %%k6, %%k6, %%k6\n\t"
      "kxorw %%k7, %%k7, %%k7"
      :
      :
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20",
        "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30",
        "xmm31", "k1", "k2", "k3", "k4", "k5", "k6", "k7");
}

#define ZARQO_XMM_CLOBBERS                                                                 \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", \
      "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"
#define ZARQO_PXOR_ALL                                                                           \
  "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t" \
  "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t" \
  "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\t"                      \
  "pxor %%xmm11, %%xmm11\n\tpxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\t"                  \
  "pxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15"
#else
// 32-bit code can address only xmm0 to xmm7, so both lists stop there.
#define ZARQO_XMM_CLOBBERS "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7"
#define ZARQO_PXOR_ALL                                                                           \
  "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t" \
  "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7"
#endif

// The target attribute allows AVX instructions in this function even when the rest of the build
// targets an older processor. It must therefore run only after the feature check, or the processor
// raises an illegal-instruction fault.
__attribute__((target("avx"))) void ClearAvxRegisters() {
  __asm__ __volatile__("vzeroall" : : : ZARQO_XMM_CLOBBERS);
}

// PXOR on xmm registers clears 128 bits each, which is the whole register on a processor without
// AVX.
__attribute__((target("sse2"))) void ClearSseRegisters() {
  __asm__ __volatile__(ZARQO_PXOR_ALL : : : ZARQO_XMM_CLOBBERS);
}

struct VectorFeatures {
  bool avx512;
  bool avx;
  bool sse2;
};

// The checks include the operating system's support for the registers'
// state.
VectorFeatures DetectVectorFeatures() {
  __builtin_cpu_init();  // also before the library's constructors ran
  return {__builtin_cpu_supports("avx512f") != 0, __builtin_cpu_supports("avx") != 0,
          __builtin_cpu_supports("sse2") != 0};
}

#endif

}  // namespace

#if defined(ZARQO_CLEARS_X86_VECTORS)
void ClearVectorRegisters() {
  // A function-local static is initialised on the first call, and C++ makes concurrent first calls
  // wait, so detection runs once.
  static const VectorFeatures features = DetectVectorFeatures();
#if defined(__x86_64__)
  // The widest set is tested first: a processor with AVX-512 also has AVX, and the AVX path would
  // leave zmm16 to zmm31 and the mask registers as they were.
  if (features.avx512) return ClearAvx512Registers();
#endif
  if (features.avx) return ClearAvxRegisters();
  if (features.sse2) ClearSseRegisters();
}

#else
void ClearVectorRegisters() {}
#endif

void ClearCallResidue() {
  // The stack goes first because its fill may itself use vector registers; clearing those last
  // also removes whatever the fill left in them.
  ClearStackBelowCaller<kCallResidueStackBytes>();
  ClearVectorRegisters();
}

}  // namespace zarqo
