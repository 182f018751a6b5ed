/*
 * Does schoolbook arithmetic on arrays of 32-bit digits, with 64-bit intermediates carrying from
 * one digit to the next. A modular power with an even modulus runs through BigNatModMultiply,
 * which multiplies and then takes the remainder by long division; an odd modulus goes to the
 * Montgomery code instead. Multiplication and division build their results in local arrays and
 * copy them out last, which is what lets a destination share an operand's array.
 */
#include "crypto/bignat.h"

#include <cstring>

#include "crypto/exponent_walk.h"
#include "crypto/montgomery.h"

namespace zarqo {
namespace {

using Wide = uint64_t;

constexpr Digit kAllOnes = 0xFFFFFFFFu;

inline Digit Low(Wide w) {
  return static_cast<Digit>(w);
}
inline Digit High(Wide w) {
  return static_cast<Digit>(w >> kDigitBits);
}

bool IsZero(const Digit* a, unsigned n) {
  return BigNatLength(a, n) == 0;
}

// a += x * b over n digits; returns the carry digit out of the top.
Digit AddProduct(Digit* a, Digit x, const Digit* b, unsigned n) {
  Digit carry = 0;
  for (unsigned i = 0; i < n; ++i) {
    // The sum cannot overflow: (2^32 - 1)^2 plus two more values of 2^32 - 1 is exactly 2^64 - 1.
    const Wide sum = static_cast<Wide>(x) * b[i] + a[i] + carry;
    a[i] = Low(sum);
    carry = High(sum);
  }
  return carry;
}

// Long division on a normalised divisor. The divisor's top significant digit
// has its top bit set; each quotient digit is first underestimated from the
// two top digits of the running remainder and then raised while the
// remainder window still holds the divisor (at most a few times).
void LongDivide(Digit* quotient, Digit* remainder, const Digit* c, unsigned cn, const Digit* d,
                unsigned dn) {
  const unsigned dl = BigNatLength(d, dn);
  // A top digit of 5 has 3 significant bits, so the shift is 29 and the digit becomes 0xA0000000.
  // Shifting both numbers alike leaves the quotient unchanged and scales the remainder by 2^shift.
  const unsigned shift = kDigitBits - DigitBitLength(d[dl - 1]);

  Digit work[kBigNatProductDigits + 1];            // the running remainder, cn + 1 digits
  Digit divisor[kBigNatDigits];                    // the normalised divisor, dl digits
  work[cn] = BigNatShiftLeft(work, c, shift, cn);  // a shift of 0 copies
  BigNatShiftLeft(divisor, d, shift, dl);

  BigNatSetZero(quotient, cn);
  const Digit top = divisor[dl - 1];
  // For cn = 4 and dl = 2 this visits j = 2, 1, 0. Quotient digits above cn - dl keep the 0 set
  // before the loop.
  for (unsigned j = cn + 1 - dl; j-- > 0;) {
    Digit* window = work + j;  // dl + 1 digits
    const Wide head = (static_cast<Wide>(window[dl]) << kDigitBits) | window[dl - 1];
    // Dividing by top + 1 rounds the divisor up, so the estimate is never too large and the
    // subtraction below cannot go negative. With top all ones, top + 1 is 2^32 and the division
    // would just yield window[dl].
    Digit estimate = top == kAllOnes ? window[dl] : Low(head / (static_cast<Wide>(top) + 1));
    if (estimate) window[dl] -= BigNatSubtractProduct(window, window, estimate, divisor, dl);
    // A nonzero digit above the window also means the divisor still fits, even if the lower dl
    // digits compare smaller.
    while (window[dl] != 0 || BigNatCompare(window, divisor, dl) >= 0) {
      window[dl] -= BigNatSubtract(window, window, divisor, dl);
      ++estimate;
    }
    quotient[j] = estimate;
  }
  // Undoes the scaling. Only dl digits are written; BigNatDivide has already zeroed the remainder
  // digits above them.
  BigNatShiftRight(remainder, work, shift, dl);
}

}  // namespace

void BigNatFromBytes(Digit* a, unsigned n, const uint8_t* bytes, size_t len) {
  BigNatSetZero(a, n);
  const size_t usable = len < static_cast<size_t>(n) * 4 ? len : static_cast<size_t>(n) * 4;
  for (size_t k = 0; k < usable; ++k) {
    // Bytes are taken from the end: 01 02 03 04 05 into two digits gives a[0] = 0x02030405 and
    // a[1] = 0x01.
    a[k / 4] |= static_cast<Digit>(bytes[len - 1 - k]) << (8 * (k % 4));
  }
}

void BigNatToBytes(uint8_t* bytes, size_t len, const Digit* a, unsigned n) {
  // With no digits the output bytes stay untouched rather than being zeroed.
  if (n == 0) return;
  for (size_t k = 0; k < len; ++k) {
    const size_t digit = k / 4;
    bytes[len - 1 - k] = digit < n ? static_cast<uint8_t>(a[digit] >> (8 * (k % 4))) : 0;
  }
}

void BigNatSetZero(Digit* a, unsigned n) {
  for (unsigned i = 0; i < n; ++i) a[i] = 0;
}

void BigNatCopy(Digit* a, const Digit* b, unsigned n) {
  for (unsigned i = 0; i < n; ++i) a[i] = b[i];
}

Digit BigNatAdd(Digit* a, const Digit* b, const Digit* c, unsigned n) {
  Digit carry = 0;
  for (unsigned i = 0; i < n; ++i) {
    const Wide sum = static_cast<Wide>(b[i]) + c[i] + carry;
    a[i] = Low(sum);
    carry = High(sum);
  }
  return carry;
}

Digit BigNatSubtract(Digit* a, const Digit* b, const Digit* c, unsigned n) {
  Digit borrow = 0;
  for (unsigned i = 0; i < n; ++i) {
    // A negative result wraps modulo 2^64 and sets the whole high half, so its lowest bit is the
    // borrow: 0 - 1 gives the digit 0xFFFFFFFF and a borrow of 1.
    const Wide difference = static_cast<Wide>(b[i]) - c[i] - borrow;
    a[i] = Low(difference);
    borrow = High(difference) & 1;
  }
  return borrow;
}

void BigNatMultiply(Digit* a, const Digit* b, const Digit* c, unsigned n) {
  if (n == 0) return;
  Digit product[kBigNatProductDigits];
  BigNatSetZero(product, 2 * n);
  const unsigned bl = BigNatLength(b, n);
  const unsigned cl = BigNatLength(c, n);
  for (unsigned i = 0; i < bl; ++i) {
    // Earlier rows reach at most product[i + cl - 1], so the carry can be stored rather than
    // added. A zero digit skips its row, whose top digit is already 0.
    if (b[i]) product[i + cl] = AddProduct(product + i, b[i], c, cl);
  }
  BigNatCopy(a, product, 2 * n);
}

Digit BigNatShiftLeft(Digit* a, const Digit* b, unsigned s, unsigned n) {
  if (s >= kDigitBits || n == 0) return 0;
  // A shift of 0 needs its own path, because the code below would shift a 32-bit digit by 32,
  // which is undefined.
  if (s == 0) {
    BigNatCopy(a, b, n);
    return 0;
  }
  const Digit out = b[n - 1] >> (kDigitBits - s);
  // Going from the top down reads b[i - 1] before it is overwritten when a and b are the same
  // array.
  for (unsigned i = n - 1; i > 0; --i) a[i] = (b[i] << s) | (b[i - 1] >> (kDigitBits - s));
  a[0] = b[0] << s;
  return out;
}

Digit BigNatShiftRight(Digit* a, const Digit* b, unsigned s, unsigned n) {
  if (s >= kDigitBits || n == 0) return 0;
  if (s == 0) {
    BigNatCopy(a, b, n);
    return 0;
  }
  const Digit out = b[0] << (kDigitBits - s);
  // The opposite direction to the left shift, for the same reason: b[i + 1] must be read before an
  // in-place shift replaces it.
  for (unsigned i = 0; i + 1 < n; ++i) a[i] = (b[i] >> s) | (b[i + 1] << (kDigitBits - s));
  a[n - 1] = b[n - 1] >> s;
  return out;
}

void BigNatDivide(Digit* q, Digit* r, const Digit* c, unsigned cn, const Digit* d, unsigned dn) {
  if (cn == 0 || IsZero(d, dn)) return;
  Digit quotient[kBigNatProductDigits];
  Digit remainder[kBigNatDigits];
  BigNatSetZero(remainder, dn);
  const unsigned dl = BigNatLength(d, dn);
  if (BigNatLength(c, cn) < dl) {
    // Below the divisor: the quotient is 0 and c is its own remainder.
    BigNatSetZero(quotient, cn);
    // The significant length of c is below dl, and so below dn, which means the copy fits and the
    // digits above it stay 0.
    BigNatCopy(remainder, c, BigNatLength(c, cn));
  } else {
    LongDivide(quotient, remainder, c, cn, d, dn);
  }
  BigNatCopy(q, quotient, cn);
  BigNatCopy(r, remainder, dn);
}

void BigNatRemainder(Digit* a, const Digit* b, unsigned bn, const Digit* c, unsigned cn) {
  Digit quotient[kBigNatProductDigits];
  BigNatDivide(quotient, a, b, bn, c, cn);
}

void BigNatModMultiply(Digit* a, const Digit* b, const Digit* c, const Digit* d, unsigned n) {
  if (n == 0) return;
  Digit product[kBigNatProductDigits];
  BigNatMultiply(product, b, c, n);
  BigNatRemainder(a, product, 2 * n, d, n);
}

namespace {

// Every product reduced by BigNatModMultiply: works for any modulus.
void ModPowerByDivision(Digit* a, const Digit* b, const Digit* c, unsigned cn, const Digit* d,
                        unsigned dn) {
  // powers[s - 1] holds b^s mod d for s = 1 to 3, the nonzero values of an exponent pair.
  Digit powers[3][kBigNatDigits];
  Digit t[kBigNatDigits];
  BigNatCopy(powers[0], b, dn);
  BigNatSetZero(powers[1], dn);
  BigNatSetZero(powers[2], dn);
  BigNatModMultiply(powers[1], powers[0], b, d, dn);
  BigNatModMultiply(powers[2], powers[1], b, d, dn);
  BigNatSetZero(t, dn);
  t[0] = 1;
  // For exponent 11, pairs 10 and 11: t goes from 1 to b^2, is squared twice to b^8, then
  // multiplied by b^3 to reach b^11.
  WalkExponentPairs(
      c, cn, [&] { BigNatModMultiply(t, t, t, d, dn); },
      [&](unsigned s) { BigNatModMultiply(t, t, powers[s - 1], d, dn); });
  BigNatCopy(a, t, dn);
  // The table and the running result derive from the operands, so both are wiped before the frame
  // is released.
  SecureFill(powers, 0, sizeof powers);
  SecureFill(t, 0, sizeof t);
}

}  // namespace

void BigNatModPower(Digit* a, const Digit* b, const Digit* c, unsigned cn, const Digit* d,
                    unsigned dn) {
  if (dn == 0) return;
  if (BigNatLength(c, cn) == 0) {
    BigNatSetZero(a, dn);
    a[0] = 1;
    return;
  }
  // An odd modulus takes Montgomery multiplication through the same walk; an
  // even (or zero) one reduces each product by division.
  if (d[0] & 1) {
    MontgomeryModPower(a, b, c, cn, d, dn);
  } else {
    ModPowerByDivision(a, b, c, cn, d, dn);
  }
}

int BigNatCompare(const Digit* a, const Digit* b, unsigned n) {
  // Starts at the most significant digit, so the first difference found decides the order.
  for (unsigned i = n; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

unsigned BigNatLength(const Digit* a, unsigned n) {
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

unsigned DigitBitLength(Digit x) {
  unsigned bits = 0;
  while (x) {
    ++bits;
    x >>= 1;
  }
  return bits;
}

void DigitProduct(Digit* high, Digit* low, Digit x, Digit y) {
  const Wide product = static_cast<Wide>(x) * y;
  *high = High(product);
  *low = Low(product);
}

Digit BigNatSubtractProduct(Digit* a, const Digit* b, Digit x, const Digit* d, unsigned n) {
  if (x == 0 || n == 0) return 0;
  Digit borrow = 0;
  for (unsigned i = 0; i < n; ++i) {
    const Wide product = static_cast<Wide>(x) * d[i] + borrow;
    const Digit low = Low(product);
    // Adding 1 cannot wrap: the high half reaches 2^32 - 1 only when the low half is 0, and then
    // b[i] < low is false.
    borrow = High(product) + (b[i] < low ? 1 : 0);
    a[i] = b[i] - low;
  }
  return borrow;
}

void SecureFill(void* bytes, uint8_t value, size_t count) {
#if defined(__GNUC__) || defined(__clang__)
  // A plain fill at full width; the empty statement after it may read all
  // memory through the pointer, so the compiler must keep the stores.
  std::memset(bytes, value, count);
  __asm__ __volatile__("" : : "r"(bytes) : "memory");
#else
  // Volatile writes count as observable behaviour, so the compiler must perform each one even if
  // the buffer is never read again.
  volatile uint8_t* p = static_cast<volatile uint8_t*>(bytes);
  for (size_t i = 0; i < count; ++i) p[i] = value;
#endif
}

void ByteCopy(void* destination, const void* source, size_t count) {
  uint8_t* to = static_cast<uint8_t*>(destination);
  const uint8_t* from = static_cast<const uint8_t*>(source);
  // With overlapping ranges this works only if the destination starts at or below the source;
  // otherwise bytes are overwritten before they are read.
  for (size_t i = 0; i < count; ++i) to[i] = from[i];
}

}  // namespace zarqo
