// The 52-bit digits of the lane kernels: the sizes, the number type, one
// side's modulus as the products keep it, the normalisation of digits and
// the scalar copy of an accumulator's bottom digit. See montgomery52.h for
// the lane operations a back end supplies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bignat.h"
#include "crypto/constant_time.h"
#include "crypto/montgomery1024.h"
#include "crypto/montgomery_kernels.h"

#if defined(__GNUC__) || defined(__clang__)
#define ZARQO_LANES_INLINE inline __attribute__((always_inline))
#define ZARQO_LANES_OUT_OF_LINE __attribute__((noinline))
#define ZARQO_UNROLL_VECTORS _Pragma("GCC unroll 8")
#define ZARQO_UNROLL_MODULUS_VECTORS _Pragma("GCC unroll 10")
#else
#define ZARQO_LANES_INLINE inline
#define ZARQO_LANES_OUT_OF_LINE
#define ZARQO_UNROLL_VECTORS
#define ZARQO_UNROLL_MODULUS_VECTORS
#endif

namespace zarqo::lanes52 {

constexpr unsigned kDigits = 20;   // 20 x 52 = 1040 bits: R' = 2^1040 > 4m
constexpr unsigned kMaxLanes = 8;  // a back end's vectors have L::kLanes lanes, 4 or 8
constexpr unsigned kPadded = 24;   // room for 20 digits in vectors of either width
constexpr unsigned kDigitBits = 52;
constexpr uint64_t kDigitMask = (uint64_t{1} << kDigitBits) - 1;
constexpr unsigned kWindowBits = 5;
constexpr unsigned kTableSize = 1u << kWindowBits;
constexpr unsigned kExponentBits = 1024;
constexpr unsigned kTopWindowBits = kExponentBits % kWindowBits;
constexpr unsigned kHalfwayBit = 510;  // the window there is the 103rd of 205
static_assert((kExponentBits - kTopWindowBits - kHalfwayBit) % kWindowBits == 0,
              "a window starts at the halfway bit");

// The `count` bits of e (64-bit limbs) from bit `at` up: a public place, the
// limbs read depend on it only. Static, as every function here that is not a
// template over the back end: the IFMA back end's file compiles them for
// AVX-512, and the linker must not give that copy to the model's file.
static inline uint64_t ExponentBits(const uint64_t* e, unsigned at, unsigned count) {
  const unsigned limb = at / 64, offset = at % 64;
  uint64_t bits = e[limb] >> offset;
  if (offset + count > 64) bits |= e[limb + 1] << (64 - offset);
  return bits & ((uint64_t{1} << count) - 1);
}

// A number below 2^1040 in 52-bit digits, least significant first.
struct alignas(64) Digits52 {
  uint64_t d[kPadded];
};

// Lane 0 alone, and every lane but 0.
alignas(64) constexpr uint64_t kLane0Mask[kMaxLanes] = {~uint64_t{0}, 0, 0, 0, 0, 0, 0, 0};
alignas(64) constexpr uint64_t kAboveLane0Mask[kMaxLanes] = {
    0,           ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0},
    ~uint64_t{0}};

// One side of the pair: its modulus in digits and -m^-1 mod 2^52, as the
// product keeps them in registers.
template <class L>
struct Side {
  using V = typename L::V;
  static constexpr unsigned kVectors = (kDigits + L::kLanes - 1) / L::kLanes;
  V m[kVectors];
  // m moved up by 0 to kLanes - 1 lanes, one vector longer: the products
  // u m of the squaring land where they belong, with no shift per row.
  V mUp[L::kLanes][kVectors + 1];
  uint64_t k0Scalar;

  // Fills mUp from m.
  void MoveModulusUp() {
    const V zero = L::Zero();
    for (unsigned k = 0; k < kVectors; ++k) mUp[0][k] = m[k];
    mUp[0][kVectors] = zero;
    for (unsigned s = 1; s < L::kLanes; ++s) {
      mUp[s][0] = L::UpOneLane(mUp[s - 1][0], zero);
      for (unsigned k = 1; k <= kVectors; ++k) {
        mUp[s][k] = L::UpOneLane(mUp[s - 1][k], mUp[s - 1][k - 1]);
      }
    }
  }
};

// Brings every digit below 2^52, keeping the value: one pass moves each
// digit's carry (at most 7 bits) one digit up; the carries that pass leaves
// are single bits, which ripple through digits of all ones: the carry into
// each digit is ((G << 1) + P) ^ P for G the digits above 2^52 - 1 and P
// those equal to it, computed in one addition, not digit by digit.
// kVectors vectors, at most 64 digits.
template <class L, unsigned kVectors>
ZARQO_LANES_INLINE void Normalise(typename L::V (&x)[kVectors]) {
  using V = typename L::V;
  constexpr unsigned kLanes = L::kLanes;
  static_assert(kLanes * kVectors <= 64, "one bit per digit in the carry masks");
  const V zero = L::Zero();
  const V mask = L::Broadcast(kDigitMask);
  V c[kVectors];
  ZARQO_UNROLL_MODULUS_VECTORS
  for (unsigned k = 0; k < kVectors; ++k) {
    c[k] = L::ShiftRight52(x[k]);
    x[k] = L::And(x[k], mask);
  }
  x[0] = L::Add(x[0], L::UpOneLane(c[0], zero));
  ZARQO_UNROLL_MODULUS_VECTORS
  for (unsigned k = 1; k < kVectors; ++k) x[k] = L::Add(x[k], L::UpOneLane(c[k], c[k - 1]));
  uint64_t generate = 0, propagate = 0;
  ZARQO_UNROLL_MODULUS_VECTORS
  for (unsigned k = 0; k < kVectors; ++k) {
    generate |= static_cast<uint64_t>(L::GreaterMask(x[k], mask)) << (kLanes * k);
    propagate |= static_cast<uint64_t>(L::EqualMask(x[k], mask)) << (kLanes * k);
  }
  const uint64_t carries = ((generate << 1) + propagate) ^ propagate;
  ZARQO_UNROLL_MODULUS_VECTORS
  for (unsigned k = 0; k < kVectors; ++k) {
    const unsigned carriesHere =
        static_cast<unsigned>(carries >> (kLanes * k)) & ((1u << kLanes) - 1);
    x[k] = L::And(L::AddOneWhere(x[k], carriesHere), mask);
  }
}

// The bottom digit of one side's accumulator, kept on the scalar side as
// well, so that the next row's u does not wait for the vector's high
// halves: the new bottom digit is the next digit as it stood before the
// row (the lane the shift brings down, or the digit read in place), plus
// that row's low products there, the carry out of the old bottom digit and
// the high halves of a_0 b_i and m_0 u. The vectors' copy of it is never
// read again and lacks the carry: this one replaces it after the last row.
struct BottomDigit {
  uint64_t value = 0;

  // u for the row of b_i; low = a_0 b_i as a 104-bit product.
  static ZARQO_LANES_INLINE uint64_t U(uint64_t value, uint64_t low, uint64_t k0) {
    return ((value + low) * k0) & kDigitMask;
  }
  // The bottom digit after the row: shifted the lane that came down;
  // a_0 b_i as its low and high 52 bits, m_0 u as a 104-bit product. u makes
  // value + a_0 b_i + m_0 u a multiple of 2^52, so the low 52 bits of m_0 u
  // are what rounds value + a_0 b_i up to it: the carry is that rounding,
  // found without waiting for the product.
  ZARQO_LANES_INLINE void Advance(uint64_t cameDown, uint64_t abLow, uint64_t abHigh,
                                  unsigned __int128 mu) {
    const uint64_t carry = (value + abLow + kDigitMask) >> kDigitBits;
    value = cameDown + carry + abHigh + static_cast<uint64_t>(mu >> kDigitBits);
  }
};

}  // namespace zarqo::lanes52
