#include "crypto/constant_time_rsa.h"

#include "crypto/bignat.h"
#include "crypto/constant_time.h"

namespace zarqo {
namespace {

using Limb = KernelLimb;
using Wide = WideOf<Limb>::Type;
constexpr unsigned kBits = kLimbBits<Limb>;
constexpr unsigned kDigitsPerLimb = sizeof(Limb) / sizeof(Digit);

// Arithmetic modulo one prime m in Montgomery form (R = 2^1024): the
// constants, and the kernel's products.
struct PrimeField {
  Limb m[kPrimeLimbs];
  Limb m0inv;
  Limb one[kPrimeLimbs];  // R mod m: 1 in Montgomery form
  Limb r2[kPrimeLimbs];   // R^2 mod m
  Limb r3[kPrimeLimbs];   // R^3 mod m
  const Montgomery1024Kernel* kernel;

  void Multiply(Limb* r, const Limb* a, const Limb* b) const {
    kernel->multiply(r, a, b, m, m0inv);
  }
  void Square(Limb* r, const Limb* a) const { kernel->square(r, a, m, m0inv); }
};

// r = (a + b) mod m for a and b below m.
void AddModulo(Limb* r, const Limb* a, const Limb* b, const Limb* m) {
  Limb sum[kPrimeLimbs + 1];
  Limb carry = 0;
  for (unsigned j = 0; j < kPrimeLimbs; ++j) {
    const Wide w = static_cast<Wide>(a[j]) + b[j] + carry;
    sum[j] = static_cast<Limb>(w);
    carry = static_cast<Limb>(w >> kBits);
  }
  sum[kPrimeLimbs] = carry;
  FinalSubtraction(r, sum, m, kPrimeLimbs);
}

// r = (a - b) mod m for a and b below m: the difference, plus m when it
// borrowed.
void SubtractModulo(Limb* r, const Limb* a, const Limb* b, const Limb* m) {
  Limb borrow = 0;
  for (unsigned j = 0; j < kPrimeLimbs; ++j) {
    const Wide d = static_cast<Wide>(a[j]) - b[j] - borrow;
    r[j] = static_cast<Limb>(d);
    borrow = static_cast<Limb>(d >> kBits) & 1;
  }
  const Limb addBack = ct::MaskFromBit(borrow);
  Limb carry = 0;
  for (unsigned j = 0; j < kPrimeLimbs; ++j) {
    const Wide w = static_cast<Wide>(r[j]) + (m[j] & addBack) + carry;
    r[j] = static_cast<Limb>(w);
    carry = static_cast<Limb>(w >> kBits);
  }
}

// The Montgomery constants of m without a division. From 2^startBit, which
// is below m, doublings modulo m reach R mod m and then 2R mod m; ten
// squarings turn that 2 (in Montgomery form) into 2^1024 = R, which in
// Montgomery form is R^2 mod m; one product more gives R^3.
void SetUpField(PrimeField& field, const Limb* m, unsigned startBit,
                const Montgomery1024Kernel& kernel) {
  field.kernel = &kernel;
  for (unsigned j = 0; j < kPrimeLimbs; ++j) field.m[j] = m[j];
  field.m0inv = NegativeInverse(m[0]);

  Limb x[kPrimeLimbs + 1] = {};
  x[startBit / kBits] = Limb{1} << (startBit % kBits);
  for (unsigned bit = startBit; bit <= 1024; ++bit) {
    if (bit == 1024) {
      for (unsigned j = 0; j < kPrimeLimbs; ++j) field.one[j] = x[j];
    }
    x[kPrimeLimbs] = x[kPrimeLimbs - 1] >> (kBits - 1);
    for (unsigned j = kPrimeLimbs - 1; j > 0; --j) x[j] = (x[j] << 1) | (x[j - 1] >> (kBits - 1));
    x[0] <<= 1;
    FinalSubtraction(x, x, m, kPrimeLimbs);
  }
  for (int i = 0; i < 10; ++i) field.Square(x, x);
  for (unsigned j = 0; j < kPrimeLimbs; ++j) field.r2[j] = x[j];
  field.Multiply(field.r3, field.r2, field.r2);
  SecureFill(x, 0, sizeof x);
}

// r = c R mod m for c of 2048 bits: c = high R + low, so c R = high R^2 +
// low R, two Montgomery products by R^3 and R^2.
void ToMontgomery(Limb* r, const Limb (&c)[kModulusLimbs], const PrimeField& field) {
  Limb high[kPrimeLimbs];
  field.Multiply(r, c, field.r2);
  field.Multiply(high, c + kPrimeLimbs, field.r3);
  AddModulo(r, r, high, field.m);
  SecureFill(high, 0, sizeof high);
}

// r = the table entry s of four, reading every entry.
void SelectEntry(Limb* r, const Limb (&table)[4][kPrimeLimbs], Limb s) {
  for (unsigned j = 0; j < kPrimeLimbs; ++j) r[j] = 0;
  for (Limb k = 0; k < 4; ++k) {
    const Limb wanted = ct::EqualMask(s, k);
    for (unsigned j = 0; j < kPrimeLimbs; ++j) r[j] |= table[k][j] & wanted;
  }
}

// t = base^e in Montgomery form (base in that form too), with the fixed
// 2-bit window over all 1024 bits of e: per pair two squarings and one
// product by base^s, where base^0 is 1 in Montgomery form.
void ModPower(Limb* t, const Limb* base, const Limb* e, const PrimeField& field) {
  Limb table[4][kPrimeLimbs];
  Limb entry[kPrimeLimbs];
  for (unsigned j = 0; j < kPrimeLimbs; ++j) {
    table[0][j] = field.one[j];
    table[1][j] = base[j];
  }
  field.Square(table[2], base);
  field.Multiply(table[3], table[2], base);

  for (unsigned j = 0; j < kPrimeLimbs; ++j) t[j] = field.one[j];
  for (unsigned i = kPrimeLimbs; i-- > 0;) {
    for (int bit = kBits - 2; bit >= 0; bit -= 2) {
      field.Square(t, t);
      field.Square(t, t);
      SelectEntry(entry, table, (e[i] >> bit) & 3);
      field.Multiply(t, t, entry);
    }
  }
  SecureFill(table, 0, sizeof table);
  SecureFill(entry, 0, sizeof entry);
}

// The numbers of one operation, cleared however it ends.
struct CrtWork {
  PrimeField fieldP, fieldQ;
  Limb base[kPrimeLimbs];
  Limb mP[kPrimeLimbs];  // c^dP mod p, in Montgomery form
  Limb mQ[kPrimeLimbs];  // c^dQ mod q
  Limb t[kPrimeLimbs];
  Limb h[kPrimeLimbs];

  CrtWork() = default;
  CrtWork(const CrtWork&) = delete;
  CrtWork& operator=(const CrtWork&) = delete;
  ~CrtWork() { SecureFill(this, 0, sizeof *this); }
};

void LimbsFromDigits(Limb* limbs, unsigned count, const Digit* digits) {
  for (unsigned k = 0; k < count; ++k) {
    Limb value = 0;
    for (unsigned j = 0; j < kDigitsPerLimb; ++j) {
      value |= static_cast<Limb>(digits[k * kDigitsPerLimb + j]) << (kDigitBits * j);
    }
    limbs[k] = value;
  }
}

}  // namespace

void CrtPrivateKeyOperation(Limb (&s)[kModulusLimbs], const Limb (&c)[kModulusLimbs],
                            const CrtKey& key, unsigned modulusBits,
                            const Montgomery1024Kernel& kernel) {
  // p q = n with both below 2^1024 puts each prime at 2^(bits of n - 1025)
  // or more: the constants start there, at a public place.
  const unsigned startBit = modulusBits > 1025 ? modulusBits - 1025 : 0;
  CrtWork w;
  SetUpField(w.fieldP, key.p, startBit, kernel);
  SetUpField(w.fieldQ, key.q, startBit, kernel);

  ToMontgomery(w.base, c, w.fieldP);
  ModPower(w.mP, w.base, key.dP, w.fieldP);
  ToMontgomery(w.base, c, w.fieldQ);
  ModPower(w.mQ, w.base, key.dQ, w.fieldQ);

  // m_q out of Montgomery form (below q), then m_q R mod p: reduced modulo p
  // whichever prime is the larger.
  const Limb unit[kPrimeLimbs] = {1};
  w.fieldQ.Multiply(w.mQ, w.mQ, unit);
  w.fieldP.Multiply(w.t, w.mQ, w.fieldP.r2);
  // h = (m_p - m_q) qInv mod p: the difference is in Montgomery form, so the
  // product by qInv leaves it.
  SubtractModulo(w.t, w.mP, w.t, w.fieldP.m);
  w.fieldP.Multiply(w.h, key.qInv, w.t);

  // s = h q + m_q, below pq.
  for (unsigned j = 0; j < kModulusLimbs; ++j) s[j] = 0;
  for (unsigned i = 0; i < kPrimeLimbs; ++i) {
    Limb carry = 0;
    for (unsigned j = 0; j < kPrimeLimbs; ++j) {
      const Wide w2 = static_cast<Wide>(w.h[i]) * key.q[j] + s[i + j] + carry;
      s[i + j] = static_cast<Limb>(w2);
      carry = static_cast<Limb>(w2 >> kBits);
    }
    s[i + kPrimeLimbs] = carry;
  }
  Limb carry = 0;
  for (unsigned j = 0; j < kModulusLimbs; ++j) {
    const Wide sum = static_cast<Wide>(s[j]) + (j < kPrimeLimbs ? w.mQ[j] : 0) + carry;
    s[j] = static_cast<Limb>(sum);
    carry = static_cast<Limb>(sum >> kBits);
  }
}

KernelLimb VerifiedMask(const Limb (&s)[kModulusLimbs], const Limb (&c)[kModulusLimbs],
                        const Limb (&n)[kModulusLimbs], const Digit* e, unsigned en) {
  // R^2 mod n (R = 2^2048) by division: n is public.
  Digit power[kBigNatProductDigits] = {};
  power[2 * kBigNatDigits - 2] = 1;  // 2^4096
  Digit nDigits[kBigNatDigits] = {};
  for (unsigned k = 0; k < kModulusLimbs; ++k) {
    for (unsigned j = 0; j < kDigitsPerLimb; ++j) {
      nDigits[k * kDigitsPerLimb + j] = static_cast<Digit>(n[k] >> (kDigitBits * j));
    }
  }
  constexpr unsigned kModulusDigits = kModulusLimbs * kDigitsPerLimb;
  Digit r2Digits[kBigNatDigits] = {};
  BigNatRemainder(r2Digits, power, 2 * kModulusDigits + 1, nDigits, kModulusDigits);
  Limb r2[kModulusLimbs];
  LimbsFromDigits(r2, kModulusLimbs, r2Digits);
  const Limb n0inv = NegativeInverse(n[0]);

  // x = s^e in Montgomery form, left to right over the public exponent.
  Limb sM[kModulusLimbs], x[kModulusLimbs];
  RowMultiply(sM, s, r2, n, n0inv, kModulusLimbs);
  for (unsigned j = 0; j < kModulusLimbs; ++j) x[j] = sM[j];
  const unsigned digits = BigNatLength(e, en);
  const unsigned top = DigitBitLength(e[digits - 1]) - 1;
  for (unsigned i = digits; i-- > 0;) {
    for (int bit = static_cast<int>(i + 1 == digits ? top : kDigitBits) - 1; bit >= 0; --bit) {
      ScanningMultiply<Limb, kModulusLimbs, true>(x, x, x, n, n0inv);
      if ((e[i] >> bit) & 1) RowMultiply(x, x, sM, n, n0inv, kModulusLimbs);
    }
  }
  const Limb unit[kModulusLimbs] = {1};
  RowMultiply(x, x, unit, n, n0inv, kModulusLimbs);

  Limb difference = 0;
  for (unsigned j = 0; j < kModulusLimbs; ++j) difference |= x[j] ^ c[j];
  return static_cast<Limb>(~ct::NonZeroMask(difference));
}

void LimbsFromBytes(Limb* limbs, unsigned count, const uint8_t* bytes, size_t len) {
  for (unsigned k = 0; k < count; ++k) limbs[k] = 0;
  const size_t usable = len < count * sizeof(Limb) ? len : count * sizeof(Limb);
  for (size_t k = 0; k < usable; ++k) {
    limbs[k / sizeof(Limb)] |= static_cast<Limb>(bytes[len - 1 - k]) << (8 * (k % sizeof(Limb)));
  }
}

void LimbsToBytes(uint8_t* bytes, size_t len, const Limb* limbs, unsigned count) {
  for (size_t k = 0; k < len; ++k) {
    const size_t limb = k / sizeof(Limb);
    bytes[len - 1 - k] =
        limb < count ? static_cast<uint8_t>(limbs[limb] >> (8 * (k % sizeof(Limb)))) : 0;
  }
}

}  // namespace zarqo
