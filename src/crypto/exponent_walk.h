// The fixed 2-bit window of the modular exponentiation, shared by every way of
// reducing its products.
#pragma once

#include "crypto/bignat.h"

namespace zarqo {

// Walks the exponent c (cn digits) from its top significant digit down, two
// bits at a time from bit 31-30 to 1-0, skipping the leading 00 pairs of the
// top digit only. Per pair s: square() twice, then multiply(s) when s != 0,
// which multiplies by the precomputed power b^s.
template <typename Square, typename MultiplyByPower>
void WalkExponentPairs(const Digit* c, unsigned cn, Square square, MultiplyByPower multiply) {
  bool started = false;
  for (unsigned i = BigNatLength(c, cn); i-- > 0;) {
    for (int bit = kDigitBits - 2; bit >= 0; bit -= 2) {
      const unsigned s = (c[i] >> bit) & 3;
      if (!started && s == 0) continue;
      started = true;
      square();
      square();
      if (s) multiply(s);
    }
  }
}

}  // namespace zarqo
