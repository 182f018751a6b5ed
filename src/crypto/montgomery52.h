// Both exponentiations of the CRT side by side in 52-bit digits, written once
// over a small set of lane operations (L::kLanes lanes of 64 bits, 4 or 8;
// the text below says 8; SquarePair needs 4): multiply-add of
// the low or high 52 bits of the 104-bit product of 52-bit halves, add, and,
// or, shift, lane moves and lane compares. A back end supplies them as a
// struct L with a vector type L::V:
//
//   Zero(), Broadcast(x), Load(p), Store(p, v)   (p aligned to a vector)
//   Add(a, b), And(a, b), Or(a, b), ShiftRight52(a)
//   MulAddLow52(acc, a, b)   acc + bits 51..0 of a[51:0] * b[51:0], per lane
//   MulAddHigh52(acc, a, b)  acc + bits 103..52 of the same product
//   MulAddLow52From(acc, a, b), MulAddHigh52From(acc, a, b)   the same with a
//                            read from memory by the instruction itself
//   DownOneLane(high, low)   lanes 1..7 of low, then lane 0 of high
//   DownLanes<n>(high, low)  lanes n..7 of low, then lanes 0..n-1 of high
//   UpOneLane(high, low)     lane 7 of low, then lanes 0..6 of high
//   Lane0(a)                 lane 0 as a number
//   GreaterMask(a, b), EqualMask(a, b)   8-bit masks, lane 0 the lowest bit
//   AddOneWhere(a, mask)     +1 in the lanes whose mask bit is set
//   ClearRegisters()         overwrites every vector and mask register
//
// The IFMA back end maps each to one AVX-512 instruction (Lane0 to a VMOVQ,
// ClearRegisters to a few); the model computes the same in plain C++, so
// the algorithm is tested on every machine.
//
// Every template here is instantiated with a back end of one translation
// unit only (a type in its unnamed namespace), so each instantiation is that
// unit's own: the AVX-512 code cannot be merged with the model's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "crypto/bignat.h"
#include "crypto/constant_time.h"
#include "crypto/constant_time_rsa.h"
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
// limbs read depend on it only.
inline uint64_t ExponentBits(const uint64_t* e, unsigned at, unsigned count) {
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

// r = a b / 2^1040 mod m for both sides at once ("almost" Montgomery: for a
// and b below 2m the result is below 2m, in normalised digits). One row per
// digit of b: add a b_i, add u m with u chosen to clear the bottom digit,
// drop that digit; the high halves of both products land one digit up,
// which after the drop is the same lane. No lane overflows: at most 80
// products of 52 bits reach one lane.
// Out of line: one copy of the unrolled rows per back end, not one per use.
template <class L>
ZARQO_LANES_OUT_OF_LINE void MultiplyPair(Digits52& r1, const Digits52& a1, const Digits52& b1,
                                          const Side<L>& s1, Digits52& r2, const Digits52& a2,
                                          const Digits52& b2, const Side<L>& s2) {
  using V = typename L::V;
  using Wide = unsigned __int128;
  constexpr unsigned kLanes = L::kLanes, kVectors = (kDigits + kLanes - 1) / kLanes;
  const V zero = L::Zero();
  const V lane0 = L::Load(kLane0Mask);
  V x[kVectors], y[kVectors], ax[kVectors], ay[kVectors];
  ZARQO_UNROLL_VECTORS
  for (unsigned k = 0; k < kVectors; ++k) {
    x[k] = y[k] = zero;
    ax[k] = L::Load(a1.d + k * kLanes);
    ay[k] = L::Load(a2.d + k * kLanes);
  }
  // a_0 b_i for every row at once, low and high halves, on the vector side:
  // the scalar side has the products m_0 u to do, and few registers.
  alignas(64) uint64_t abLow[2][kPadded], abHigh[2][kPadded], ab1Low[2][kPadded];
  const V a1Bottom = L::Broadcast(a1.d[0]), a2Bottom = L::Broadcast(a2.d[0]);
  const V a1Second = L::Broadcast(a1.d[1]), a2Second = L::Broadcast(a2.d[1]);
  ZARQO_UNROLL_VECTORS
  for (unsigned k = 0; k < kVectors; ++k) {
    const V b1k = L::Load(b1.d + k * kLanes), b2k = L::Load(b2.d + k * kLanes);
    L::Store(ab1Low[0] + k * kLanes, L::MulAddLow52(zero, a1Second, b1k));
    L::Store(ab1Low[1] + k * kLanes, L::MulAddLow52(zero, a2Second, b2k));
    L::Store(abLow[0] + k * kLanes, L::MulAddLow52(zero, a1Bottom, b1k));
    L::Store(abLow[1] + k * kLanes, L::MulAddLow52(zero, a2Bottom, b2k));
    L::Store(abHigh[0] + k * kLanes, L::MulAddHigh52(zero, a1Bottom, b1k));
    L::Store(abHigh[1] + k * kLanes, L::MulAddHigh52(zero, a2Bottom, b2k));
  }
  const uint64_t m1Bottom = L::Lane0(s1.m[0]), m2Bottom = L::Lane0(s2.m[0]);
  const uint64_t m1Second = L::Lane0(L::DownOneLane(zero, s1.m[0]));
  const uint64_t m2Second = L::Lane0(L::DownOneLane(zero, s2.m[0]));
  BottomDigit xBottom, yBottom;
  ZARQO_UNROLL_VECTORS
  for (unsigned i = 0; i < kDigits; ++i) {
    const V bx = L::Broadcast(b1.d[i]);
    const V by = L::Broadcast(b2.d[i]);
    // u = (x_0 + a_0 b_i) k0 mod 2^52, on the scalar side: the vector
    // multiply-adds are the bottleneck.
    const uint64_t uxScalar = BottomDigit::U(xBottom.value, abLow[0][i], s1.k0Scalar);
    const uint64_t uyScalar = BottomDigit::U(yBottom.value, abLow[1][i], s2.k0Scalar);
    const V ux = L::Broadcast(uxScalar);
    const V uy = L::Broadcast(uyScalar);
    // Digit 1 before this row: the next bottom digit is found from it on the
    // scalar side, the row's multiply-adds kept off the path to the next u.
    const uint64_t xNext = L::Lane0(L::DownOneLane(zero, x[0]));
    const uint64_t yNext = L::Lane0(L::DownOneLane(zero, y[0]));
    ZARQO_UNROLL_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) {
      x[k] = L::MulAddLow52(x[k], ax[k], bx);
      y[k] = L::MulAddLow52(y[k], ay[k], by);
    }
    ZARQO_UNROLL_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) {
      x[k] = L::MulAddLow52From(x[k], s1.m[k], ux);
      y[k] = L::MulAddLow52From(y[k], s2.m[k], uy);
    }
    // The bottom digit is now a multiple of 2^52: it drops out, and its
    // carry goes to the scalar copy.
    ZARQO_UNROLL_VECTORS
    for (unsigned k = 0; k + 1 < kVectors; ++k) {
      x[k] = L::DownOneLane(x[k + 1], x[k]);
      y[k] = L::DownOneLane(y[k + 1], y[k]);
    }
    x[kVectors - 1] = L::DownOneLane(zero, x[kVectors - 1]);
    y[kVectors - 1] = L::DownOneLane(zero, y[kVectors - 1]);
    const uint64_t xCameDown =
        xNext + ab1Low[0][i] + (static_cast<uint64_t>(m1Second * uxScalar) & kDigitMask);
    const uint64_t yCameDown =
        yNext + ab1Low[1][i] + (static_cast<uint64_t>(m2Second * uyScalar) & kDigitMask);
    xBottom.Advance(xCameDown, abLow[0][i], abHigh[0][i], static_cast<Wide>(m1Bottom) * uxScalar);
    yBottom.Advance(yCameDown, abLow[1][i], abHigh[1][i], static_cast<Wide>(m2Bottom) * uyScalar);
    ZARQO_UNROLL_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) {
      x[k] = L::MulAddHigh52(x[k], ax[k], bx);
      y[k] = L::MulAddHigh52(y[k], ay[k], by);
      x[k] = L::MulAddHigh52From(x[k], s1.m[k], ux);
      y[k] = L::MulAddHigh52From(y[k], s2.m[k], uy);
    }
  }
  const V above = L::Load(kAboveLane0Mask);
  x[0] = L::Or(L::And(x[0], above), L::And(L::Broadcast(xBottom.value), lane0));
  y[0] = L::Or(L::And(y[0], above), L::And(L::Broadcast(yBottom.value), lane0));
  Normalise<L, kVectors>(x);
  Normalise<L, kVectors>(y);
  ZARQO_UNROLL_VECTORS
  for (unsigned k = 0; k < kVectors; ++k) {
    L::Store(r1.d + k * kLanes, x[k]);
    L::Store(r2.d + k * kLanes, y[k]);
  }
}

// Lane masks: row l has the lanes above lane l.
constexpr uint64_t kAll = ~uint64_t{0};
alignas(64) constexpr uint64_t kLanesAbove[kMaxLanes][kMaxLanes] = {
    {0, kAll, kAll, kAll, kAll, kAll, kAll, kAll},
    {0, 0, kAll, kAll, kAll, kAll, kAll, kAll},
    {0, 0, 0, kAll, kAll, kAll, kAll, kAll},
    {0, 0, 0, 0, kAll, kAll, kAll, kAll},
    {0, 0, 0, 0, 0, kAll, kAll, kAll},
    {0, 0, 0, 0, 0, 0, kAll, kAll},
    {0, 0, 0, 0, 0, 0, 0, kAll},
    {0, 0, 0, 0, 0, 0, 0, 0}};

// The state of SquarePair for both sides, and its row i as a template, so
// that the vectors each row reaches are known when it is compiled.
template <class L>
struct SquareRows {
  using V = typename L::V;
  using Wide = unsigned __int128;
  static constexpr unsigned kLanes = L::kLanes, kVectors = kDigits / kLanes;
  static constexpr unsigned kShifts = kLanes, kShifted = kVectors + 1;
  V cross[2][2 * kVectors];  // the cross products a_i a_j (i < j), digit by digit
  // The rows' sums in place, digit by digit: the low halves of the squares
  // a_i a_i and the products u m. Row i adds u m at digits i to i + 20 from
  // the modulus moved up by the lanes that puts it there, so no row shifts
  // them; the digits below row i are never read again.
  V y[2][2 * kVectors];
  // The digits moved up by 0 to kLanes - 1 lanes: digit i + j of the
  // square is in lane j of the digits moved up by i; read from memory.
  V shifted[2][kShifts][kShifted];
  alignas(64) uint64_t crossDigits[2][2 * kDigits];
  const Digits52* digits[2];
  const Side<L>* side[2];
  uint64_t mBottom[2], mSecond[2];  // digits 0 and 1 of m
  BottomDigit bottom[2];

  // Adds a_i times the digits above i, moved up by `by` lanes, to the cross
  // products from digit `from` on, through vector `last`, in the vectors
  // from `low` to `high` only.
  template <bool kHigh, unsigned by, unsigned from, unsigned last, unsigned low, unsigned high>
  ZARQO_LANES_INLINE void AddCross(const V (&ai)[2]) {
    constexpr unsigned head = from / kLanes, shift = by % kLanes, down = by / kLanes;
    constexpr unsigned first = head > low ? head : low, end = last < high ? last : high;
    const V above = L::Load(kLanesAbove[from % kLanes == 0 ? kLanes - 1 : from % kLanes - 1]);
    ZARQO_UNROLL_MODULUS_VECTORS
    for (unsigned v = first; v <= end; ++v) {
      for (unsigned j = 0; j < 2; ++j) {
        const V& operand = shifted[j][shift][v - down];
        if (v == head && from % kLanes != 0) {
          const V masked = L::And(operand, above);
          cross[j][v] = kHigh ? L::MulAddHigh52(cross[j][v], masked, ai[j])
                              : L::MulAddLow52(cross[j][v], masked, ai[j]);
        } else {
          cross[j][v] = kHigh ? L::MulAddHigh52From(cross[j][v], operand, ai[j])
                              : L::MulAddLow52From(cross[j][v], operand, ai[j]);
        }
      }
    }
  }

  // Adds a_c times the digits above c: the low halves at digits 2c + 1 to
  // c + 19, the high halves one up; those in the vectors from `low` to
  // `high`.
  template <unsigned c, unsigned low, unsigned high>
  ZARQO_LANES_INLINE void AddCrossRow() {
    if (c + 1 >= kDigits) return;
    V ac[2];
    for (unsigned j = 0; j < 2; ++j) ac[j] = L::Broadcast(digits[j]->d[c]);
    AddCross<false, c, 2 * c + 1, (c + kDigits - 1) / kLanes, low, high>(ac);
    AddCross<true, c + 1, 2 * c + 2, (c + kDigits) / kLanes, low, high>(ac);
  }

  // The cross products of the upper half (digits 20 to 39), which the rows
  // do not read: after them, with no u to wait for, and out of the rows'
  // registers.
  template <unsigned... c>
  ZARQO_LANES_INLINE void UpperCrossRows(std::integer_sequence<unsigned, c...>) {
    (AddCrossRow<c, kVectors, 2 * kVectors - 1>(), ...);
  }

  // Adds u m (its low or its high halves) at digits `at` to at + 19.
  template <bool kHigh, unsigned at>
  ZARQO_LANES_INLINE void AddReduction(const V (&u)[2]) {
    constexpr unsigned head = at / kLanes, shift = at % kLanes;
    constexpr unsigned count = shift == 0 ? kVectors : kVectors + 1;
    ZARQO_UNROLL_VECTORS
    for (unsigned k = 0; k < count; ++k) {
      for (unsigned j = 0; j < 2; ++j) {
        const V& operand = side[j]->mUp[shift][k];
        y[j][head + k] = kHigh ? L::MulAddHigh52From(y[j][head + k], operand, u[j])
                               : L::MulAddLow52From(y[j][head + k], operand, u[j]);
      }
    }
  }

  // Digit `at` of the rows' sums as a number.
  template <unsigned at>
  ZARQO_LANES_INLINE uint64_t SumDigit(unsigned j) const {
    const V& v = y[j][at / kLanes];
    if constexpr (at % kLanes == 0) {
      return L::Lane0(v);
    } else {
      return L::Lane0(L::template DownLanes<at % kLanes>(L::Zero(), v));
    }
  }

  // Row i of the rows, with row i / 2 of the lower cross products (due:
  // digit i + 1 is read next) or, on odd rows, one of those that reach only
  // the high half, so that each row has a share of them.
  template <unsigned i>
  ZARQO_LANES_INLINE void Row() {
    uint64_t crossBottom[2], uScalar[2], nextBottom[2];
    V u[2];
    for (unsigned j = 0; j < 2; ++j) {
      // Digit i of the cross products is complete: no later row reaches it.
      L::Store(crossDigits[j] + (i / kLanes) * kLanes, cross[j][i / kLanes]);
      crossBottom[j] = 2 * crossDigits[j][i];
      uScalar[j] = BottomDigit::U(bottom[j].value, crossBottom[j], side[j]->k0Scalar);
      u[j] = L::Broadcast(uScalar[j]);
      // Digit i + 1 before this row: the next bottom digit is found from it
      // on the scalar side, not from the sums after the row's multiply-adds,
      // which would put them on the path to the next u.
      nextBottom[j] = SumDigit<i + 1>(j);
    }
    AddReduction<false, i>(u);
    for (unsigned j = 0; j < 2; ++j) {
      const uint64_t mu1 = static_cast<uint64_t>(static_cast<Wide>(mSecond[j]) * uScalar[j]);
      bottom[j].Advance(nextBottom[j] + (mu1 & kDigitMask), crossBottom[j], 0,
                        static_cast<Wide>(mBottom[j]) * uScalar[j]);
    }
    AddCrossRow<i, 0, kVectors - 1>();
    AddReduction<true, i + 1>(u);
  }

  template <unsigned... i>
  ZARQO_LANES_INLINE void Rows(std::integer_sequence<unsigned, i...>) {
    (Row<i>(), ...);
  }
};

// r = a a / 2^1040 mod m for both sides at once, the same value as
// MultiplyPair(a, a) (for a below 2m, below 2m, in normalised digits) with
// 90 multiply-adds fewer per side: each cross product a_i a_j (i < j) once,
// kept apart and doubled where it is read. Row i adds a_i times the digits
// above i to the lower cross products and u m to the rows' sums, which
// start as the low half of the squares a_i a_i; the bottom digit that
// chooses u is the sums' digit i plus twice digit i of the cross products
// and the carry from below. The upper cross products, and the high halves
// of the squares, are added after the rows. At most 2 x 20 products of 52
// bits reach one digit of the cross products, and 40 one digit of the sums.
template <class L>
ZARQO_LANES_OUT_OF_LINE void SquarePair(Digits52& r1, const Digits52& a1, const Side<L>& s1,
                                        Digits52& r2, const Digits52& a2, const Side<L>& s2) {
  using V = typename L::V;
  using Rows = SquareRows<L>;
  constexpr unsigned kLanes = L::kLanes, kVectors = Rows::kVectors;
  static_assert(kDigits % kLanes == 0, "the halves of the square fill whole vectors");
  Rows w;
  w.digits[0] = &a1;
  w.digits[1] = &a2;
  w.side[0] = &s1;
  w.side[1] = &s2;
  Digits52* r[2] = {&r1, &r2};
  const V zero = L::Zero();
  // The squares a_i a_i, at digits 2i and 2i + 1.
  alignas(64) uint64_t squares[2][2 * kDigits];
  for (unsigned j = 0; j < 2; ++j) {
    alignas(64) uint64_t low[kDigits], high[kDigits];
    ZARQO_UNROLL_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) {
      const V a = L::Load(w.digits[j]->d + k * kLanes);
      w.shifted[j][0][k] = a;
      L::Store(low + k * kLanes, L::MulAddLow52(zero, a, a));
      L::Store(high + k * kLanes, L::MulAddHigh52(zero, a, a));
    }
    w.shifted[j][0][kVectors] = zero;
    for (unsigned s = 1; s < Rows::kShifts; ++s) {
      w.shifted[j][s][0] = L::UpOneLane(w.shifted[j][s - 1][0], zero);
      ZARQO_UNROLL_VECTORS
      for (unsigned k = 1; k < Rows::kShifted; ++k) {
        w.shifted[j][s][k] = L::UpOneLane(w.shifted[j][s - 1][k], w.shifted[j][s - 1][k - 1]);
      }
    }
    for (unsigned i = 0; i < kDigits; ++i) {
      squares[j][2 * i] = low[i];
      squares[j][2 * i + 1] = high[i];
    }
    ZARQO_UNROLL_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) {
      w.cross[j][k] = w.cross[j][kVectors + k] = zero;
      w.y[j][k] = L::Load(squares[j] + k * kLanes);
      w.y[j][kVectors + k] = zero;
    }
    w.bottom[j].value = squares[j][0];
    w.mBottom[j] = L::Lane0(w.side[j]->m[0]);
    w.mSecond[j] = L::Lane0(L::DownOneLane(zero, w.side[j]->m[0]));
  }
  w.Rows(std::make_integer_sequence<unsigned, kDigits>());
  w.UpperCrossRows(std::make_integer_sequence<unsigned, kDigits>());
  const V lane0 = L::Load(kLane0Mask), aboveLane0 = L::Load(kAboveLane0Mask);
  for (unsigned j = 0; j < 2; ++j) {
    V* y = w.y[j] + kVectors;  // digits 20 to 39
    y[0] = L::Or(L::And(y[0], aboveLane0), L::And(L::Broadcast(w.bottom[j].value), lane0));
    ZARQO_UNROLL_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) {
      const V high = L::Load(squares[j] + kDigits + k * kLanes);
      const V crossHigh = w.cross[j][kVectors + k];
      y[k] = L::Add(L::Add(y[k], high), L::Add(crossHigh, crossHigh));
    }
    V upper[kVectors];
    ZARQO_UNROLL_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) upper[k] = y[k];
    Normalise<L, kVectors>(upper);
    ZARQO_UNROLL_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) L::Store(r[j]->d + k * kLanes, upper[k]);
  }
}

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
// vectors of all entries gathered under it.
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
    for (unsigned k = 0; k < kVectors; ++k) {
      v[k] = L::Or(v[k], L::And(L::Load(table[e].d + k * kLanes), wanted));
    }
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
    s[j].MoveModulusUp();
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
      SquarePair<L>(w.table[0][k], w.table[0][k / 2], s[0], w.table[1][k], w.table[1][k / 2], s[1]);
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
      SquarePair<L>(w.t[0], w.t[0], s[0], w.t[1], w.t[1], s[1]);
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
  BottomDigit bottom;
  for (unsigned i = 0; i < kModulusDigits; ++i) {
    const V bv = L::Broadcast(b.d[i]);
    const Wide ab = static_cast<Wide>(aBottom) * b.d[i];
    const uint64_t uScalar = BottomDigit::U(bottom.value, static_cast<uint64_t>(ab), n.k0);
    const V u = L::Broadcast(uScalar);
    ZARQO_UNROLL_MODULUS_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) x[k] = L::MulAddLow52(x[k], av[k], bv);
    ZARQO_UNROLL_MODULUS_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) x[k] = L::MulAddLow52(x[k], n.m[k], u);
    ZARQO_UNROLL_MODULUS_VECTORS
    for (unsigned k = 0; k + 1 < kVectors; ++k) x[k] = L::DownOneLane(x[k + 1], x[k]);
    x[kVectors - 1] = L::DownOneLane(zero, x[kVectors - 1]);
    bottom.Advance(L::Lane0(x[0]), static_cast<uint64_t>(ab) & kDigitMask,
                   static_cast<uint64_t>(ab >> kDigitBits), static_cast<Wide>(n.bottom) * uScalar);
    ZARQO_UNROLL_MODULUS_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) {
      x[k] = L::MulAddHigh52(x[k], av[k], bv);
      x[k] = L::MulAddHigh52(x[k], n.m[k], u);
    }
  }
  x[0] = L::Or(L::And(x[0], L::Load(kAboveLane0Mask)),
               L::And(L::Broadcast(bottom.value), L::Load(kLane0Mask)));
  Normalise<L, kVectors>(x);
  ZARQO_UNROLL_MODULUS_VECTORS
  for (unsigned k = 0; k < kVectors; ++k) L::Store(r.d + k * kLanes, x[k]);
}

// limbs (kModulusLimbs of them) to 40 digits, and back to kModulusLimbs + 1.
inline void ModulusToDigits(ModulusDigits& r, const uint64_t* limbs) {
  for (unsigned j = 0; j < kModulusDigits; ++j) {
    const unsigned bit = kDigitBits * j, limb = bit / 64, offset = bit % 64;
    uint64_t v = limb < kModulusLimbs ? limbs[limb] >> offset : 0;
    if (offset > 64 - kDigitBits && limb + 1 < kModulusLimbs) v |= limbs[limb + 1] << (64 - offset);
    r.d[j] = v & kDigitMask;
  }
}

inline void ModulusFromDigits(uint64_t (&limbs)[kModulusLimbs + 1], const ModulusDigits& a) {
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
