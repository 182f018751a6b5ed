// The lane operations as AVX-512 IFMA instructions, one each. Every function
// of this file is compiled for avx512f, avx512ifma and avx512vl (function-level target
// attributes, applied to the whole of it by the pragmas below) and is only
// called once ProcessorKernelFeatures said the processor and the OS have them.
// The headers the algorithm needs are read before the pragmas, so that no
// inline function shared with other files is compiled for AVX-512 here.
#include "crypto/montgomery1024.h"

#if defined(ZARQO_HAVE_IFMA_KERNEL)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/bignat.h"
#include "crypto/call_residue.h"
#include "crypto/constant_time.h"
#include "crypto/constant_time_rsa.h"
#include "crypto/montgomery_kernels.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512ifma,avx512vl,bmi2"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512ifma,avx512vl,bmi2")
// GCC 12's unmasked AVX-512 intrinsics pass a deliberately undefined vector
// as the unused merge source, which -Wmaybe-uninitialized reports (and, for
// the 512-bit ones, -Wuninitialized).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "crypto/montgomery52.h"

namespace zarqo {
namespace {

// 256-bit vectors (the `ifma` kernel): 20 digits fill five of them
// exactly, which the squaring's halves need, and on Zen 4 and Intel's
// processors a 256-bit multiply-add issues at twice the rate of a 512-bit
// one.
struct IfmaLanes {
  static constexpr unsigned kLanes = 4;
  using V = __m256i;
  static V Zero() { return _mm256_setzero_si256(); }
  static V Broadcast(uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
  static V Load(const uint64_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
  static void Store(uint64_t* p, V v) { _mm256_store_si256(reinterpret_cast<V*>(p), v); }
  static V Add(V a, V b) { return _mm256_add_epi64(a, b); }
  static V And(V a, V b) { return _mm256_and_si256(a, b); }
  static V Or(V a, V b) { return _mm256_or_si256(a, b); }
  static V ShiftRight52(V a) { return _mm256_srli_epi64(a, 52); }
  // One VPTERNLOGQ, the vector read whole by the instruction itself.
  static V OrAnd(V acc, const uint64_t* p, V mask) {
    return _mm256_ternarylogic_epi64(acc, mask, Load(p), 0xF8);
  }
  static V MulAddLow52(V acc, V a, V b) { return _mm256_madd52lo_epu64(acc, a, b); }
  static V MulAddHigh52(V acc, V a, V b) { return _mm256_madd52hi_epu64(acc, a, b); }
  // a read by the multiply-add from memory: the moduli stay there instead
  // of being spilled from registers and reloaded, one instruction less each.
  static V MulAddLow52From(V acc, const V& a, V b) {
    __asm__("vpmadd52luq %2, %1, %0" : "+v"(acc) : "v"(b), "m"(a));
    return acc;
  }
  static V MulAddHigh52From(V acc, const V& a, V b) {
    __asm__("vpmadd52huq %2, %1, %0" : "+v"(acc) : "v"(b), "m"(a));
    return acc;
  }
  static V DownOneLane(V high, V low) { return _mm256_alignr_epi64(high, low, 1); }
  static V UpOneLane(V high, V low) { return _mm256_alignr_epi64(high, low, 3); }
  template <unsigned n>
  static V DownLanes(V high, V low) {
    return _mm256_alignr_epi64(high, low, n);
  }
  static uint64_t Lane0(V a) { return static_cast<uint64_t>(_mm256_extract_epi64(a, 0)); }
  static unsigned GreaterMask(V a, V b) { return _mm256_cmpgt_epu64_mask(a, b); }
  static unsigned EqualMask(V a, V b) { return _mm256_cmpeq_epu64_mask(a, b); }
  static V AddOneWhere(V a, unsigned mask) {
    return _mm256_mask_add_epi64(a, static_cast<__mmask8>(mask), a, _mm256_set1_epi64x(1));
  }
  // Every vector and mask register, zmm16-31 included, which VZEROALL
  // leaves.
  static void ClearRegisters() { ClearVectorRegisters(); }
};

// 512-bit vectors (the `ifma512` kernel), for processors whose 512-bit
// multiply-adds issue as often as their 256-bit ones (AMD's from family 1Ah,
// Zen 5): 20 digits in three vectors, the squarings by the general product,
// the check's 40 digits in five. Fewer, wider multiply-adds shorten rows
// that wait on u: on Zen 5 a product of the pair took 116 ns against 127 ns
// on 256-bit vectors (and against 132 ns for the 256-bit squaring), one
// modulo n 189 ns against 220 ns.
struct IfmaWideLanes {
  static constexpr unsigned kLanes = 8;
  using V = __m512i;
  static V Zero() { return _mm512_setzero_si512(); }
  static V Broadcast(uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
  static V Load(const uint64_t* p) { return _mm512_load_si512(p); }
  static void Store(uint64_t* p, V v) { _mm512_store_si512(p, v); }
  static V Add(V a, V b) { return _mm512_add_epi64(a, b); }
  static V And(V a, V b) { return _mm512_and_si512(a, b); }
  static V Or(V a, V b) { return _mm512_or_si512(a, b); }
  static V ShiftRight52(V a) { return _mm512_srli_epi64(a, 52); }
  static V OrAnd(V acc, const uint64_t* p, V mask) {
    return _mm512_ternarylogic_epi64(acc, mask, Load(p), 0xF8);
  }
  static V MulAddLow52(V acc, V a, V b) { return _mm512_madd52lo_epu64(acc, a, b); }
  static V MulAddHigh52(V acc, V a, V b) { return _mm512_madd52hi_epu64(acc, a, b); }
  static V MulAddLow52From(V acc, const V& a, V b) {
    __asm__("vpmadd52luq %2, %1, %0" : "+v"(acc) : "v"(b), "m"(a));
    return acc;
  }
  static V MulAddHigh52From(V acc, const V& a, V b) {
    __asm__("vpmadd52huq %2, %1, %0" : "+v"(acc) : "v"(b), "m"(a));
    return acc;
  }
  static V DownOneLane(V high, V low) { return _mm512_alignr_epi64(high, low, 1); }
  static V UpOneLane(V high, V low) { return _mm512_alignr_epi64(high, low, 7); }
  template <unsigned n>
  static V DownLanes(V high, V low) {
    return _mm512_alignr_epi64(high, low, n);
  }
  static uint64_t Lane0(V a) {
    return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(a)));
  }
  static unsigned GreaterMask(V a, V b) { return _mm512_cmpgt_epu64_mask(a, b); }
  static unsigned EqualMask(V a, V b) { return _mm512_cmpeq_epu64_mask(a, b); }
  static V AddOneWhere(V a, unsigned mask) {
    return _mm512_mask_add_epi64(a, static_cast<__mmask8>(mask), a, _mm512_set1_epi64(1));
  }
  static void ClearRegisters() { ClearVectorRegisters(); }
};

}  // namespace

void IfmaPowerPair(const PrimePower& first, const PrimePower& second) {
  lanes52::PowerPair<IfmaLanes>(first, second);
}

void IfmaModulusPower(const ModulusPower& power) {
  lanes52::PowerModulus<IfmaLanes>(power);
}

void IfmaWidePowerPair(const PrimePower& first, const PrimePower& second) {
  lanes52::PowerPair<IfmaWideLanes>(first, second);
}

void IfmaWideModulusPower(const ModulusPower& power) {
  lanes52::PowerModulus<IfmaWideLanes>(power);
}

}  // namespace zarqo

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

#endif  // ZARQO_HAVE_IFMA_KERNEL
