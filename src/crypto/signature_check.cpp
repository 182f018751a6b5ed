#include "crypto/signature_check.h"

#include "crypto/constant_time.h"
#include "crypto/constant_time_rsa.h"
#include "crypto/montgomery_kernels.h"

namespace zarqo {
namespace {

using Limb = KernelLimb;
using Wide = WideOf<Limb>::Type;
constexpr unsigned kLimbs = kModulusLimbs;  // 2048 bits
constexpr size_t kValueBytes = kLimbs * sizeof(Limb);
constexpr unsigned kDigitsPerLimb = sizeof(Limb) / sizeof(Digit);

// The check's numbers, cleared however it ends: those derived from the
// signature must not outlive a refusal.
struct CheckWork {
  Limb n[kLimbs];
  Limb r2[kLimbs];  // R^2 mod n, R = 2^2048 (2^2145 mod n for 52-bit digits)
  Limb s[kLimbs];
  Limb sM[kLimbs];  // s R mod n
  Limb x[kLimbs];
  uint8_t bytes[kValueBytes];

  CheckWork() = default;
  CheckWork(const CheckWork&) = delete;
  CheckWork& operator=(const CheckWork&) = delete;
  ~CheckWork() { SecureFill(this, 0, sizeof *this); }
};

// The 52-bit digits square 2^2145 mod n five times into their constant
// (2^(2080 + 65 * 32)); the portable products square 2^(2048 + 512) mod n
// twice into R^2 mod n. Either start costs a short division, far less than
// dividing 2^4096 by n (a quotient of 64 digits instead of 4 or 17).
constexpr unsigned kDigitFormBits = 2145;
constexpr unsigned kRadixBits = kLimbs * kLimbBits<Limb>;  // R = 2^2048
constexpr unsigned kRadixSquarings = 2;
constexpr unsigned kPortableStartBits = kRadixBits + (kRadixBits >> kRadixSquarings);
constexpr unsigned kLargestPowerBits =
    kDigitFormBits > kPortableStartBits ? kDigitFormBits : kPortableStartBits;

// 2^bits mod n, bits at most kLargestPowerBits, by a division: variable
// time, on the public modulus.
void PowerOfTwoModulo(Limb (&r)[kLimbs], const uint8_t* modulus, unsigned bits) {
  Digit n[kBigNatDigits];
  BigNatFromBytes(n, kBigNatDigits, modulus, kValueBytes);
  Digit power[kLargestPowerBits / kDigitBits + 1] = {};
  power[bits / kDigitBits] = Digit{1} << (bits % kDigitBits);
  Digit remainder[kBigNatDigits] = {};
  BigNatRemainder(remainder, power, bits / kDigitBits + 1, n, BigNatLength(n, kBigNatDigits));
  for (unsigned k = 0; k < kLimbs; ++k) {
    Limb limb = 0;
    for (unsigned j = 0; j < kDigitsPerLimb; ++j) {
      limb |= static_cast<Limb>(remainder[k * kDigitsPerLimb + j]) << (kDigitBits * j);
    }
    r[k] = limb;
  }
}

// All ones when a is below b (kLimbs limbs each): the borrow of a - b.
Limb BelowMask(const Limb* a, const Limb* b) {
  Limb borrow = 0;
  for (unsigned j = 0; j < kLimbs; ++j) {
    const Wide d = static_cast<Wide>(a[j]) - b[j] - borrow;
    borrow = static_cast<Limb>(d >> kLimbBits<Limb>) & 1;
  }
  return ct::MaskFromBit(borrow);
}

// The portable products modulo n (R = 2^2048): the unrolled product
// scanning of the private-key kernels, at twice their size. Time and memory
// accesses depend on the limb count only. Kept out of line: one copy of
// each, whatever the number of calls.
ZARQO_NOINLINE void MultiplyModulo(Limb* r, const Limb* a, const Limb* b, const Limb* n,
                                   Limb m0inv) {
  ScanningMultiply<Limb, kLimbs, false>(r, a, b, n, m0inv);
}
ZARQO_NOINLINE void SquareModulo(Limb* r, const Limb* a, const Limb* n, Limb m0inv) {
  ScanningMultiply<Limb, kLimbs, true>(r, a, a, n, m0inv);
}

// R^2 mod n for the portable products: 2^(2048 + 512) mod n is 2^512 in
// Montgomery form, and each squaring doubles the power of two in it, to
// 2^2048 = R, whose Montgomery form is R^2 mod n.
void PortableRadixSquared(CheckWork& w, const uint8_t* modulus, Limb m0inv) {
  PowerOfTwoModulo(w.r2, modulus, kPortableStartBits);
  for (unsigned k = 0; k < kRadixSquarings; ++k) SquareModulo(w.r2, w.r2, w.n, m0inv);
}

// s^e mod n on the portable products, left to right over the public
// exponent's bits. The product of the last bit takes s itself, not s R:
// x^2 in Montgomery form times s over R is the plain power, so leaving that
// form costs no product of its own (by 1 when the bit is 0, or e = 1).
void PortablePower(CheckWork& w, const PublicExponent& e, Limb m0inv) {
  MultiplyModulo(w.sM, w.s, w.r2, w.n, m0inv);  // s R mod n
  for (unsigned j = 0; j < kLimbs; ++j) w.x[j] = w.sM[j];
  const unsigned top = DigitBitLength(e.digits[e.count - 1]) - 1;
  for (unsigned i = e.count; i-- > 0;) {
    const int first = static_cast<int>(i + 1 == e.count ? top : kDigitBits) - 1;
    for (int bit = first; bit >= (i == 0 ? 1 : 0); --bit) {
      SquareModulo(w.x, w.x, w.n, m0inv);
      if ((e.digits[i] >> bit) & 1) MultiplyModulo(w.x, w.x, w.sM, w.n, m0inv);
    }
  }
  const Limb unit[kLimbs] = {1};
  const Limb* last = unit;
  if (e.count > 1 || top > 0) {  // bit 0 is not the top bit, which x started with
    SquareModulo(w.x, w.x, w.n, m0inv);
    if (e.digits[0] & 1) last = w.s;
  }
  MultiplyModulo(w.x, last, w.x, w.n, m0inv);
}

// w.x = s^e mod n; returns all ones when s is below n and the check's
// constants hold.
Limb RaiseToPublicExponent(CheckWork& w, const uint8_t* signature, size_t length,
                           const uint8_t* modulus, const PublicExponent& e,
                           const Montgomery1024Kernel& kernel) {
  LimbsFromBytes(w.n, kLimbs, modulus, kValueBytes);
  Limb m0inv = NegativeInverse(w.n[0]);
  SigningFaultPoint("check: m0inv", &m0inv, sizeof m0inv);
  // The 52-bit products use only the low bits of m0inv: every bit of it
  // must still be right.
  const Limb inverseHolds = ct::EqualMask(static_cast<Limb>(w.n[0] * m0inv + 1), Limb{0});
  const bool digits = kernel.modulusPower != nullptr;
  if (digits) {
    PowerOfTwoModulo(w.r2, modulus, kDigitFormBits);
  } else {
    PortableRadixSquared(w, modulus, m0inv);
  }
  SigningFaultPoint("check: R^2 mod n", w.r2, sizeof w.r2);
  LimbsFromBytes(w.s, kLimbs, signature, length);
  const Limb below = BelowMask(w.s, w.n) & inverseHolds;

  if (digits) {
    kernel.modulusPower({w.x, w.s, w.n, m0inv, w.r2, e.digits, e.count});
  } else {
    PortablePower(w, e, m0inv);
  }
  SigningFaultPoint("check: s^e mod n", w.x, sizeof w.x);
  return below;
}

}  // namespace

void PublicPower(KernelLimb (&result)[2 * kKernelLimbs], const uint8_t* signature, size_t length,
                 const uint8_t* modulus, const PublicExponent& e,
                 const Montgomery1024Kernel& kernel) {
  CheckWork w;
  RaiseToPublicExponent(w, signature, length, modulus, e, kernel);
  for (unsigned j = 0; j < kLimbs; ++j) result[j] = w.x[j];
}

KernelLimb SignatureMatchesBlock(const uint8_t* signature, size_t length, const uint8_t* block,
                                 const uint8_t* modulus, const PublicExponent& e,
                                 const Montgomery1024Kernel& kernel) {
  CheckWork w;
  const Limb below = RaiseToPublicExponent(w, signature, length, modulus, e, kernel);
  LimbsToBytes(w.bytes, kValueBytes, w.x, kLimbs);
  uint8_t difference = 0;
  for (size_t k = 0; k < kValueBytes; ++k) difference |= w.bytes[k] ^ block[k];
  return below & static_cast<Limb>(~ct::NonZeroMask(static_cast<Limb>(difference)));
}

}  // namespace zarqo
