// The squaring of the lane kernels, both sides of the CRT at once: each
// cross product once, the reduction products in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "crypto/montgomery52_digits.h"

namespace zarqo::lanes52 {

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

}  // namespace zarqo::lanes52
