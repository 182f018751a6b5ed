// Both exponentiations of the CRT on the lane kernels: the conversions to
// and from digits, the masked table read and the fixed 5-bit window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/constant_time_rsa.h"
#include "crypto/montgomery52_multiply.h"
#include "crypto/montgomery52_square.h"

namespace zarqo::lanes52 {

// 64-bit limbs (count of them) to digits, and 20 digits to 17 limbs.
template <class L>
ZARQO_LANES_INLINE void ToDigits(Digits52& r, const uint64_t* limbs, unsigned count) {
  for (unsigned j = 0; j < kPadded; ++j) {
    const unsigned bit = kDigitBits * j, limb = bit / 64, offset = bit % 64;
    uint64_t v = limb < count ? limbs[limb] >> offset : 0;
    if (offset > 64 - kDigitBits && limb + 1 < count) v |= limbs[limb + 1] << (64 - offset);
    r.d[j] = v & kDigitMask;
  }
}

template <class L>
ZARQO_LANES_INLINE void FromDigits(uint64_t (&limbs)[kKernelLimbs + 1], const Digits52& a) {
  for (unsigned k = 0; k <= kKernelLimbs; ++k) limbs[k] = 0;
  for (unsigned j = 0; j < kDigits; ++j) {
    const unsigned bit = kDigitBits * j, limb = bit / 64, offset = bit % 64;
    limbs[limb] |= a.d[j] << offset;
    if (offset > 64 - kDigitBits) limbs[limb + 1] |= a.d[j] >> (64 - offset);
  }
}

// r = the table entry s, reading every entry: one mask per entry, the
// vectors of all entries gathered under it, one lane operation each.
template <class L>
ZARQO_LANES_INLINE void SelectEntry(Digits52& r, const Digits52 (&table)[kTableSize], uint64_t s) {
  using V = typename L::V;
  constexpr unsigned kLanes = L::kLanes, kVectors = (kDigits + kLanes - 1) / kLanes;
  V v[kVectors];
  ZARQO_UNROLL_VECTORS
  for (unsigned k = 0; k < kVectors; ++k) v[k] = L::Zero();
  for (uint64_t e = 0; e < kTableSize; ++e) {
    const V wanted = L::Broadcast(ct::EqualMask(s, e));
    ZARQO_UNROLL_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) v[k] = L::OrAnd(v[k], table[e].d + k * kLanes, wanted);
  }
  ZARQO_UNROLL_VECTORS
  for (unsigned k = 0; k < kVectors; ++k) L::Store(r.d + k * kLanes, v[k]);
}

// The numbers of the pair, cleared however it ends (a template only so
// that each back end has its own).
template <class L>
struct PairWork {
  Digits52 table[2][kTableSize];
  Digits52 t[2], entry[2], base[2], one[2], toDigitForm[2], m[2];
  uint64_t limbs[kKernelLimbs + 1];

  // Zero from the start: the lanes past the 20th digit are never written.
  PairWork() { SecureFill(this, 0, sizeof *this); }
  PairWork(const PairWork&) = delete;
  PairWork& operator=(const PairWork&) = delete;
  ~PairWork() { SecureFill(this, 0, sizeof *this); }
};

// The squarings of the pair: SquarePair, where the 20 digits fill whole
// vectors (4 lanes); on 8 lanes the general product, which there was the
// faster of the two (116 ns against SquarePair's 132 ns on 4 lanes, on a
// processor whose 512-bit multiply-adds issue as often as its 256-bit ones).
template <class L>
ZARQO_LANES_INLINE void SquareBoth(Digits52& r1, const Digits52& a1, const Side<L>& s1,
                                   Digits52& r2, const Digits52& a2, const Side<L>& s2) {
  if constexpr (kDigits % L::kLanes == 0) {
    SquarePair<L>(r1, a1, s1, r2, a2, s2);
  } else {
    MultiplyPair<L>(r1, a1, a1, s1, r2, a2, a2, s2);
  }
}

// result = base^exponent for both sides, in and out of Montgomery form with
// R = 2^1024 (as the other kernels take and give them), by the same fixed
// 5-bit window as the product-by-product exponentiation: per window five
// squarings and one product by the masked table entry, on both sides at
// once. Into digit form x R -> x 2^1040 is a product by 2^1056 mod m; out of
// it a product by R mod m, then one final subtraction.
template <class L>
void PowerPair(const PrimePower& first, const PrimePower& second) {
  constexpr unsigned kLanes = L::kLanes, kVectors = (kDigits + kLanes - 1) / kLanes;
  const PrimePower* side[2] = {&first, &second};
  PairWork<L> w;
  Side<L> s[2];
  Digits52 raw[2];
  for (unsigned j = 0; j < 2; ++j) {
    ToDigits<L>(w.m[j], side[j]->m, kKernelLimbs);
    ZARQO_UNROLL_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) s[j].m[k] = L::Load(w.m[j].d + k * kLanes);
    s[j].k0Scalar = side[j]->m0inv & kDigitMask;
    if constexpr (kDigits % kLanes == 0) s[j].MoveModulusUp();  // for SquarePair
    ToDigits<L>(w.one[j], side[j]->one, kKernelLimbs);
    ToDigits<L>(w.toDigitForm[j], side[j]->toDigitForm, kKernelLimbs);
    ToDigits<L>(raw[j], side[j]->base, kKernelLimbs);
  }
  MultiplyPair<L>(w.base[0], raw[0], w.toDigitForm[0], s[0], w.base[1], raw[1], w.toDigitForm[1],
                  s[1]);
  MultiplyPair<L>(w.table[0][0], w.one[0], w.toDigitForm[0], s[0], w.table[1][0], w.one[1],
                  w.toDigitForm[1], s[1]);
  SecureFill(raw, 0, sizeof raw);
  for (unsigned j = 0; j < 2; ++j) w.table[j][1] = w.base[j];
  for (unsigned k = 2; k < kTableSize; ++k) {
    if (k % 2 == 0) {
      SquareBoth<L>(w.table[0][k], w.table[0][k / 2], s[0], w.table[1][k], w.table[1][k / 2], s[1]);
    } else {
      MultiplyPair<L>(w.table[0][k], w.table[0][k - 1], w.base[0], s[0], w.table[1][k],
                      w.table[1][k - 1], w.base[1], s[1]);
    }
  }
  for (unsigned j = 0; j < 2; ++j) SigningFaultPoint("window table", w.table[j], sizeof w.table[j]);

  // The first window's squarings would act on 1: t starts as its entry.
  unsigned at = kExponentBits - kTopWindowBits;
  for (unsigned j = 0; j < 2; ++j) {
    SelectEntry<L>(w.t[j], w.table[j], ExponentBits(side[j]->exponent, at, kTopWindowBits));
  }
  while (at > 0) {
    at -= kWindowBits;
    for (unsigned k = 0; k < kWindowBits; ++k) {
      SquareBoth<L>(w.t[0], w.t[0], s[0], w.t[1], w.t[1], s[1]);
    }
    for (unsigned j = 0; j < 2; ++j) {
      SelectEntry<L>(w.entry[j], w.table[j], ExponentBits(side[j]->exponent, at, kWindowBits));
    }
    MultiplyPair<L>(w.t[0], w.t[0], w.entry[0], s[0], w.t[1], w.t[1], w.entry[1], s[1]);
    if (at == kHalfwayBit) {
      for (unsigned j = 0; j < 2; ++j)
        SigningFaultPoint("power, halfway", w.t[j].d, sizeof w.t[j].d);
    }
  }

  MultiplyPair<L>(w.t[0], w.t[0], w.one[0], s[0], w.t[1], w.t[1], w.one[1], s[1]);
  for (unsigned j = 0; j < 2; ++j) {
    FromDigits<L>(w.limbs, w.t[j]);
    FinalSubtraction(side[j]->result, w.limbs, side[j]->m, kKernelLimbs);
  }
  // The vectors held the primes and the powers; the stack they spilled to
  // is the caller's to clear.
  L::ClearRegisters();
}

}  // namespace zarqo::lanes52
