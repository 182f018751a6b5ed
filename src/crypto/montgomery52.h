// Both exponentiations of the CRT side by side in 52-bit digits, written once
// over a small set of lane operations (L::kLanes lanes of 64 bits, 4 or 8;
// the text below says 8; SquarePair needs 4): multiply-add of
// the low or high 52 bits of the 104-bit product of 52-bit halves, add, and,
// or, shift, lane moves and lane compares. A back end supplies them as a
// struct L with a vector type L::V:
//
//   Zero(), Broadcast(x), Load(p), Store(p, v)   (p aligned to a vector)
//   Add(a, b), And(a, b), Or(a, b), ShiftRight52(a)
//   OrAnd(acc, p, mask)      acc | (Load(p) & mask)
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
//
// The algorithm is in the files this one includes, one concern each: the
// digits and what the products share (montgomery52_digits.h), the general
// product (montgomery52_multiply.h), the squaring (montgomery52_square.h),
// both exponentiations of the CRT (montgomery52_power.h) and the check
// modulo n (montgomery52_check.h).
#pragma once

#include "crypto/montgomery52_check.h"
#include "crypto/montgomery52_digits.h"
#include "crypto/montgomery52_multiply.h"
#include "crypto/montgomery52_power.h"
#include "crypto/montgomery52_square.h"
