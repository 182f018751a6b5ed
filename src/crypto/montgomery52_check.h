// The check of a signature modulo n on the lane kernels: one 2048-bit
// number in 40 digits, its product and its power by the public exponent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bignat.h"
#include "crypto/montgomery52_digits.h"

namespace zarqo::lanes52 {

// The check modulo n: one 2048-bit number in 40 digits (R'' = 2^2080 > 4n).
constexpr unsigned kModulusDigits = 40;
constexpr unsigned kModulusLimbs = 2 * kKernelLimbs;

template <class L>
struct Modulus {
  using V = typename L::V;
  V m[kModulusDigits / L::kLanes];
  uint64_t bottom;  // digit 0 of m
  uint64_t k0;      // -m^-1 mod 2^52
};

struct alignas(64) ModulusDigits {
  uint64_t d[kModulusDigits];
};

// r = a b / 2^2080 mod n, the rows of MultiplyPair for one number of 40
// digits: for a and b below 2n the result is below 2n, in normalised digits.
// At most 160 products of 52 bits reach one lane.
template <class L>
ZARQO_LANES_OUT_OF_LINE void MultiplyModulus(ModulusDigits& r, const ModulusDigits& a,
                                             const ModulusDigits& b, const Modulus<L>& n) {
  using V = typename L::V;
  using Wide = unsigned __int128;
  constexpr unsigned kLanes = L::kLanes, kVectors = kModulusDigits / kLanes;
  static_assert(kModulusDigits % kLanes == 0, "whole vectors");
  const V zero = L::Zero();
  V x[kVectors], av[kVectors];
  ZARQO_UNROLL_MODULUS_VECTORS
  for (unsigned k = 0; k < kVectors; ++k) {
    x[k] = zero;
    av[k] = L::Load(a.d + k * kLanes);
  }
  const uint64_t aBottom = a.d[0];
  const uint64_t mSecond = L::Lane0(L::DownOneLane(zero, n.m[0]));
  BottomDigit bottom;
  {
    const V bv = L::Broadcast(b.d[0]);
    ZARQO_UNROLL_MODULUS_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) x[k] = L::MulAddLow52(zero, av[k], bv);
  }
  for (unsigned i = 0; i < kModulusDigits; ++i) {
    const V bv = L::Broadcast(b.d[i]);
    const V bvNext = L::Broadcast(i + 1 < kModulusDigits ? b.d[i + 1] : 0);
    const Wide ab = static_cast<Wide>(aBottom) * b.d[i];
    const uint64_t uScalar = BottomDigit::U(bottom.value, static_cast<uint64_t>(ab), n.k0);
    const V u = L::Broadcast(uScalar);
    // Digit 1 before the products by u, for the next bottom digit on the
    // scalar side, as in MultiplyPair.
    const uint64_t next = L::Lane0(L::DownOneLane(zero, x[0]));
    ZARQO_UNROLL_MODULUS_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) x[k] = L::MulAddLow52(x[k], n.m[k], u);
    ZARQO_UNROLL_MODULUS_VECTORS
    for (unsigned k = 0; k + 1 < kVectors; ++k) x[k] = L::DownOneLane(x[k + 1], x[k]);
    x[kVectors - 1] = L::DownOneLane(zero, x[kVectors - 1]);
    const uint64_t cameDown = next + (static_cast<uint64_t>(mSecond * uScalar) & kDigitMask);
    bottom.Advance(cameDown, static_cast<uint64_t>(ab) & kDigitMask,
                   static_cast<uint64_t>(ab >> kDigitBits), static_cast<Wide>(n.bottom) * uScalar);
    // As in MultiplyPair: this row's high a b_i and the next row's low
    // halves summed apart, then taken in one addition.
    ZARQO_UNROLL_MODULUS_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) {
      x[k] = L::MulAddHigh52(x[k], n.m[k], u);
      x[k] = L::Add(x[k], L::MulAddLow52(L::MulAddHigh52(zero, av[k], bv), av[k], bvNext));
    }
  }
  x[0] = L::Or(L::And(x[0], L::Load(kAboveLane0Mask)),
               L::And(L::Broadcast(bottom.value), L::Load(kLane0Mask)));
  Normalise<L, kVectors>(x);
  ZARQO_UNROLL_MODULUS_VECTORS
  for (unsigned k = 0; k < kVectors; ++k) L::Store(r.d + k * kLanes, x[k]);
}

// limbs (kModulusLimbs of them) to 40 digits, and back to kModulusLimbs + 1.
static inline void ModulusToDigits(ModulusDigits& r, const uint64_t* limbs) {
  for (unsigned j = 0; j < kModulusDigits; ++j) {
    const unsigned bit = kDigitBits * j, limb = bit / 64, offset = bit % 64;
    uint64_t v = limb < kModulusLimbs ? limbs[limb] >> offset : 0;
    if (offset > 64 - kDigitBits && limb + 1 < kModulusLimbs) v |= limbs[limb + 1] << (64 - offset);
    r.d[j] = v & kDigitMask;
  }
}

static inline void ModulusFromDigits(uint64_t (&limbs)[kModulusLimbs + 1], const ModulusDigits& a) {
  for (unsigned k = 0; k <= kModulusLimbs; ++k) limbs[k] = 0;
  for (unsigned j = 0; j < kModulusDigits; ++j) {
    const unsigned bit = kDigitBits * j, limb = bit / 64, offset = bit % 64;
    limbs[limb] |= a.d[j] << offset;
    if (offset > 64 - kDigitBits) limbs[limb + 1] |= a.d[j] >> (64 - offset);
  }
}

// The check's numbers, cleared however it ends (a template only so that
// each back end has its own).
template <class L>
struct ModulusWork {
  ModulusDigits n, base, toDigitForm, x, one;
  uint64_t limbs[kModulusLimbs + 1];

  ModulusWork() { SecureFill(this, 0, sizeof *this); }
  ModulusWork(const ModulusWork&) = delete;
  ModulusWork& operator=(const ModulusWork&) = delete;
  ~ModulusWork() { SecureFill(this, 0, sizeof *this); }
};

// result = base^e mod n, left to right over the bits of e (public: its bits
// are branched on), in time that does not depend on base.
template <class L>
void PowerModulus(const ModulusPower& power) {
  constexpr unsigned kLanes = L::kLanes, kVectors = kModulusDigits / kLanes;
  ModulusWork<L> w;
  Modulus<L> n;
  ModulusToDigits(w.n, power.m);
  ZARQO_UNROLL_MODULUS_VECTORS
  for (unsigned k = 0; k < kVectors; ++k) n.m[k] = L::Load(w.n.d + k * kLanes);
  n.bottom = w.n.d[0];
  n.k0 = power.m0inv & kDigitMask;
  ModulusToDigits(w.base, power.base);
  ModulusToDigits(w.toDigitForm, power.toDigitForm);
  // 2^(2080 + t) squared is 2^(2080 + 2t) here: t from 65 to 2080.
  for (unsigned k = 0; k < 5; ++k)
    MultiplyModulus<L>(w.toDigitForm, w.toDigitForm, w.toDigitForm, n);
  w.one.d[0] = 1;
  // base 2^2080 mod n, then the powers of it.
  MultiplyModulus<L>(w.base, w.base, w.toDigitForm, n);
  w.x = w.base;
  const unsigned top = DigitBitLength(power.exponent[power.exponentDigits - 1]) - 1;
  for (unsigned i = power.exponentDigits; i-- > 0;) {
    const Digit digit = power.exponent[i];
    for (int bit = static_cast<int>(i + 1 == power.exponentDigits ? top : 8 * sizeof(Digit)) - 1;
         bit >= 0; --bit) {
      MultiplyModulus<L>(w.x, w.x, w.x, n);
      if ((digit >> bit) & 1) MultiplyModulus<L>(w.x, w.x, w.base, n);
    }
  }
  // Out of digit form: a product by 1 gives a value at most n.
  MultiplyModulus<L>(w.x, w.x, w.one, n);
  ModulusFromDigits(w.limbs, w.x);
  FinalSubtraction(power.result, w.limbs, power.m, kModulusLimbs);
  L::ClearRegisters();
}

}  // namespace zarqo::lanes52
