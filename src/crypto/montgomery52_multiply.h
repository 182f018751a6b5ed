// The general product of the lane kernels, both sides of the CRT at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/montgomery52_digits.h"

namespace zarqo::lanes52 {

// r = a b / 2^1040 mod m for both sides at once ("almost" Montgomery: for a
// and b below 2m the result is below 2m, in normalised digits). One row per
// digit of b: add a b_i, add u m with u chosen to clear the bottom digit,
// drop that digit; the high halves of both products land one digit up,
// which after the drop is the same lane. The products a b_i, which do not
// wait for u, are added apart from those by u (the low halves of a row with
// the high halves of the row before), so that only the products by u lie
// on the accumulator's path from row to row. No lane overflows: at most 80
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
  alignas(64) uint64_t abLow[2][kPadded], abHigh[2][kPadded];
  const V a1Bottom = L::Broadcast(a1.d[0]), a2Bottom = L::Broadcast(a2.d[0]);
  ZARQO_UNROLL_VECTORS
  for (unsigned k = 0; k < kVectors; ++k) {
    const V b1k = L::Load(b1.d + k * kLanes), b2k = L::Load(b2.d + k * kLanes);
    L::Store(abLow[0] + k * kLanes, L::MulAddLow52(zero, a1Bottom, b1k));
    L::Store(abLow[1] + k * kLanes, L::MulAddLow52(zero, a2Bottom, b2k));
    L::Store(abHigh[0] + k * kLanes, L::MulAddHigh52(zero, a1Bottom, b1k));
    L::Store(abHigh[1] + k * kLanes, L::MulAddHigh52(zero, a2Bottom, b2k));
  }
  const uint64_t m1Bottom = L::Lane0(s1.m[0]), m2Bottom = L::Lane0(s2.m[0]);
  const uint64_t m1Second = L::Lane0(L::DownOneLane(zero, s1.m[0]));
  const uint64_t m2Second = L::Lane0(L::DownOneLane(zero, s2.m[0]));
  BottomDigit xBottom, yBottom;
  {
    const V bx = L::Broadcast(b1.d[0]), by = L::Broadcast(b2.d[0]);
    ZARQO_UNROLL_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) {
      x[k] = L::MulAddLow52(zero, ax[k], bx);
      y[k] = L::MulAddLow52(zero, ay[k], by);
    }
  }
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
    // Digit 1 before this row's products by u (a_1 b_i is in it already):
    // the next bottom digit is found from it on the scalar side, the row's
    // multiply-adds kept off the path to the next u.
    const uint64_t xNext = L::Lane0(L::DownOneLane(zero, x[0]));
    const uint64_t yNext = L::Lane0(L::DownOneLane(zero, y[0]));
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
    const uint64_t xCameDown = xNext + (static_cast<uint64_t>(m1Second * uxScalar) & kDigitMask);
    const uint64_t yCameDown = yNext + (static_cast<uint64_t>(m2Second * uyScalar) & kDigitMask);
    xBottom.Advance(xCameDown, abLow[0][i], abHigh[0][i], static_cast<Wide>(m1Bottom) * uxScalar);
    yBottom.Advance(yCameDown, abLow[1][i], abHigh[1][i], static_cast<Wide>(m2Bottom) * uyScalar);
    // The row's own a b_i high halves and the next row's low ones land in
    // the same lanes: summed apart from the accumulator, which then takes
    // them in one addition, so that its path from one u to the next holds
    // the products by u only.
    const V bxNext = L::Broadcast(i + 1 < kDigits ? b1.d[i + 1] : 0);
    const V byNext = L::Broadcast(i + 1 < kDigits ? b2.d[i + 1] : 0);
    ZARQO_UNROLL_VECTORS
    for (unsigned k = 0; k < kVectors; ++k) {
      x[k] = L::MulAddHigh52From(x[k], s1.m[k], ux);
      y[k] = L::MulAddHigh52From(y[k], s2.m[k], uy);
      x[k] = L::Add(x[k], L::MulAddLow52(L::MulAddHigh52(zero, ax[k], bx), ax[k], bxNext));
      y[k] = L::Add(y[k], L::MulAddLow52(L::MulAddHigh52(zero, ay[k], by), ay[k], byNext));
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

}  // namespace zarqo::lanes52
