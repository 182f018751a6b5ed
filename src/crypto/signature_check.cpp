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
  Limb r2[kLimbs];  // R^2 mod n, R = 2^2048 (2^2080 for 52-bit digits)
  Limb s[kLimbs];
  Limb sM[kLimbs];  // s R mod n
  Limb x[kLimbs];
  uint8_t bytes[kValueBytes];

  CheckWork() = default;
  CheckWork(const CheckWork&) = delete;
  CheckWork& operator=(const CheckWork&) = delete;
  ~CheckWork() { SecureFill(this, 0, sizeof *this); }
};

// 2^bits mod n, bits at most 4096, by a division: variable time, on the
// public modulus. R^2 for R = 2^2048 is 2^4096; the 52-bit digits take
// 2^2145 and square it five times themselves (2^(2080 + 65 * 32)), a
// division with a quotient of a few digits instead of 64.
constexpr unsigned kPortableRadixSquaredBits = 2 * kLimbs * kLimbBits<Limb>;
constexpr unsigned kDigitFormBits = 2145;
void PowerOfTwoModulo(Limb (&r2)[kLimbs], const uint8_t* modulus, unsigned bits) {
  Digit n[kBigNatDigits];
  BigNatFromBytes(n, kBigNatDigits, modulus, kValueBytes);
  Digit power[kPortableRadixSquaredBits / kDigitBits + 1] = {};
  power[bits / kDigitBits] = Digit{1} << (bits % kDigitBits);
  Digit r[kBigNatDigits] = {};
  BigNatRemainder(r, power, bits / kDigitBits + 1, n, BigNatLength(n, kBigNatDigits));
  for (unsigned k = 0; k < kLimbs; ++k) {
    Limb limb = 0;
    for (unsigned j = 0; j < kDigitsPerLimb; ++j) {
      limb |= static_cast<Limb>(r[k * kDigitsPerLimb + j]) << (kDigitBits * j);
    }
    r2[k] = limb;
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

// r = a^2 / R mod n for a below n, in time that depends on the limb count
// only: the square with each cross product once, doubled, the squares
// added, then the reduction row by row (a quarter fewer products than a
// general multiplication).
void SquareModulo(Limb (&r)[kLimbs], const Limb (&a)[kLimbs], const Limb (&n)[kLimbs], Limb m0inv) {
  constexpr unsigned kBits = kLimbBits<Limb>;
  Limb t[2 * kLimbs + 1] = {};
  for (unsigned i = 0; i < kLimbs; ++i) {
    Limb carry = 0;
    for (unsigned j = i + 1; j < kLimbs; ++j) {
      const Wide w = static_cast<Wide>(a[i]) * a[j] + t[i + j] + carry;
      t[i + j] = static_cast<Limb>(w);
      carry = static_cast<Limb>(w >> kBits);
    }
    t[i + kLimbs] = carry;
  }
  Limb shiftedOut = 0;
  for (unsigned k = 0; k < 2 * kLimbs; ++k) {
    const Limb v = t[k];
    t[k] = static_cast<Limb>(v << 1) | shiftedOut;
    shiftedOut = v >> (kBits - 1);
  }
  Limb carry = 0;
  for (unsigned i = 0; i < kLimbs; ++i) {
    const Wide square = static_cast<Wide>(a[i]) * a[i];
    const Wide low = static_cast<Wide>(t[2 * i]) + static_cast<Limb>(square) + carry;
    t[2 * i] = static_cast<Limb>(low);
    const Wide high = static_cast<Wide>(t[2 * i + 1]) + static_cast<Limb>(square >> kBits) +
                      static_cast<Limb>(low >> kBits);
    t[2 * i + 1] = static_cast<Limb>(high);
    carry = static_cast<Limb>(high >> kBits);
  }
  Limb topCarry = 0;
  for (unsigned i = 0; i < kLimbs; ++i) {
    const Limb u = static_cast<Limb>(t[i] * m0inv);
    Limb rowCarry = 0;
    for (unsigned j = 0; j < kLimbs; ++j) {
      const Wide w = static_cast<Wide>(u) * n[j] + t[i + j] + rowCarry;
      t[i + j] = static_cast<Limb>(w);
      rowCarry = static_cast<Limb>(w >> kBits);
    }
    const Wide top = static_cast<Wide>(t[i + kLimbs]) + rowCarry + topCarry;
    t[i + kLimbs] = static_cast<Limb>(top);
    topCarry = static_cast<Limb>(top >> kBits);
  }
  t[2 * kLimbs] = topCarry;
  FinalSubtraction(r, t + kLimbs, n, kLimbs);
  SecureFill(t, 0, sizeof t);
}

// s^e mod n on 64-bit limbs (R = 2^2048).
void PortablePower(CheckWork& w, const PublicExponent& e, Limb m0inv) {
  // s^e R mod n, left to right over the public exponent's bits; the
  // products are row-wise, in time that depends on the limb count only.
  RowMultiply(w.sM, w.s, w.r2, w.n, m0inv, kLimbs);
  for (unsigned j = 0; j < kLimbs; ++j) w.x[j] = w.sM[j];
  const unsigned top = DigitBitLength(e.digits[e.count - 1]) - 1;
  for (unsigned i = e.count; i-- > 0;) {
    for (int bit = static_cast<int>(i + 1 == e.count ? top : kDigitBits) - 1; bit >= 0; --bit) {
      SquareModulo(w.x, w.x, w.n, m0inv);
      if ((e.digits[i] >> bit) & 1) RowMultiply(w.x, w.x, w.sM, w.n, m0inv, kLimbs);
    }
  }
  const Limb unit[kLimbs] = {1};
  RowMultiply(w.x, w.x, unit, w.n, m0inv, kLimbs);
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
  PowerOfTwoModulo(w.r2, modulus, digits ? kDigitFormBits : kPortableRadixSquaredBits);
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
