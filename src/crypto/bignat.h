// Arithmetic on natural numbers of up to 65 digits of 32 bits (2048 bits and a
// spare digit for carries), sized for RSA keys of up to 2048 bits.
//
// A number is an array of digits, least significant first, carrying no length
// of its own: every operation is told how many digits to use. Operations read
// as a = b op c: the destination comes first, then the operands, then digit
// counts. A destination may be the same array as any operand. A digit count of
// 0 makes an operation do nothing (and return 0 where it returns a value).
//
// Bounds the operations assume and do not check: at most 65 digits per number,
// 130 for a product or a dividend, shift counts below 32. No operation
// allocates memory; all work arrays are fixed-size locals.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarqo {

using Digit = uint32_t;

constexpr unsigned kDigitBits = 32;
constexpr unsigned kBigNatDigits = 65;                        // capacity of a number
constexpr unsigned kBigNatProductDigits = 2 * kBigNatDigits;  // a product or a dividend

// a (n digits) = the value of len big-endian bytes. Bytes beyond what n digits
// hold (the most significant ones) are ignored; digits beyond the bytes are 0.
void BigNatFromBytes(Digit* a, unsigned n, const uint8_t* bytes, size_t len);

// Writes a (n digits) as exactly len big-endian bytes: the len least
// significant bytes of the value, with leading zero bytes when it is shorter.
void BigNatToBytes(uint8_t* bytes, size_t len, const Digit* a, unsigned n);

void BigNatSetZero(Digit* a, unsigned n);
void BigNatCopy(Digit* a, const Digit* b, unsigned n);

// a = b + c modulo 2^(32n); returns the carry out of the top digit (0 or 1).
Digit BigNatAdd(Digit* a, const Digit* b, const Digit* c, unsigned n);

// a = b - c modulo 2^(32n); returns the borrow out of the top digit (0 or 1).
Digit BigNatSubtract(Digit* a, const Digit* b, const Digit* c, unsigned n);

// a (2n digits) = b * c (n digits each), n at most 65.
void BigNatMultiply(Digit* a, const Digit* b, const Digit* c, unsigned n);

// a = b shifted left by s bits within n digits; returns the bits shifted out
// of the top digit in the low s bits. For s of 32 or more returns 0 and leaves
// a untouched.
Digit BigNatShiftLeft(Digit* a, const Digit* b, unsigned s, unsigned n);

// a = b shifted right by s bits; returns the bits shifted out of the bottom
// digit in the high s bits. For s of 32 or more returns 0 and leaves a
// untouched.
Digit BigNatShiftRight(Digit* a, const Digit* b, unsigned s, unsigned n);

// q (cn digits) = c div d, r (dn digits) = c mod d, for c of cn digits (at
// most 130) and d of dn digits (at most 65). A zero d writes neither q nor r.
void BigNatDivide(Digit* q, Digit* r, const Digit* c, unsigned cn, const Digit* d, unsigned dn);

// a (cn digits) = b mod c, for b of bn digits (at most 130). A zero c leaves a
// as it was.
void BigNatRemainder(Digit* a, const Digit* b, unsigned bn, const Digit* c, unsigned cn);

// a = b * c mod d, all of n digits. A zero d leaves a as it was.
void BigNatModMultiply(Digit* a, const Digit* b, const Digit* c, const Digit* d, unsigned n);

// a = b^c mod d: b and d of dn digits, b below d; the exponent c of cn digits.
// Left to right with a fixed 2-bit window: per pair of exponent bits (leading
// 00 pairs of the top digit skipped) two squarings and, for a nonzero pair,
// one multiplication by b, b^2 or b^3. An exponent of 0 gives 1.
void BigNatModPower(Digit* a, const Digit* b, const Digit* c, unsigned cn, const Digit* d,
                    unsigned dn);

// 1 when a > b, 0 when equal, -1 when a < b.
int BigNatCompare(const Digit* a, const Digit* b, unsigned n);

// The number of significant digits: 0 for the value 0.
unsigned BigNatLength(const Digit* a, unsigned n);

// The number of significant bits of one digit, 0 to 32.
unsigned DigitBitLength(Digit x);

// The 64-bit product of two digits as a high and a low digit.
void DigitProduct(Digit* high, Digit* low, Digit x, Digit y);

// a = b - x * d for one digit x, all of n digits; returns the borrow digit
// (what the subtraction still owes above the top digit). When x is 0 returns 0
// and leaves a untouched.
Digit BigNatSubtractProduct(Digit* a, const Digit* b, Digit x, const Digit* d, unsigned n);

// Sets count bytes to value in a way the optimiser cannot drop, for clearing
// key material.
void SecureFill(void* bytes, uint8_t value, size_t count);

// Keeps a function out of line: for a frame that must lie below its
// caller's, or one copy of a large unrolled body whatever the number of
// calls.
#if defined(_MSC_VER)
#define ZARQO_NOINLINE __declspec(noinline)
#else
#define ZARQO_NOINLINE __attribute__((noinline))
#endif

// Clears a buffer with SecureFill when the scope ends, on every return path:
// for buffers that held card data, a PAN or key material.
class ClearOnExit {
 public:
  ClearOnExit(void* bytes, size_t count) : bytes_(bytes), count_(count) {}
  ~ClearOnExit() { SecureFill(bytes_, 0, count_); }
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;

 private:
  void* bytes_;
  size_t count_;
};

// Copies count bytes, one at a time, from the first upward.
void ByteCopy(void* destination, const void* source, size_t count);

}  // namespace zarqo
