/*
 * Computes b^c mod d for odd d by turning b into Montgomery form, exponentiating on 32-bit or
 * 64-bit limbs and converting back. Ordinary modular arithmetic on digits serves only to enter
 * that form. The limb count of d decides which multiplier the shared window walk is given. The
 * exported functions differ only in the limb type.
 */
#include "crypto/montgomery.h"

#include "crypto/exponent_walk.h"
#include "crypto/montgomery_kernels.h"

namespace zarqo {
namespace {

template <typename Limb>
constexpr unsigned kDigitsPerLimb = sizeof(Limb) / sizeof(Digit);

constexpr unsigned kMaxLimbs = kBigNatDigits;  // enough for 32-bit limbs too
constexpr unsigned kPrimeBits = 1024;          // the primes of a 2048-bit key

template <typename Limb>
void PackLimbs(Limb* limbs, unsigned count, const Digit* digits, unsigned dn) {
  for (unsigned k = 0; k < count; ++k) {
    Limb value = 0;
    for (unsigned j = 0; j < kDigitsPerLimb<Limb>; ++j) {
      const unsigned index = k * kDigitsPerLimb<Limb> + j;
      // Digits past dn count as zero: three digits in 64-bit limbs leave digit 2 alone in limb 1.
      // The cast comes first because shifting a 32-bit digit by 32 is undefined.
      if (index < dn) value |= static_cast<Limb>(digits[index]) << (kDigitBits * j);
    }
    limbs[k] = value;
  }
}

template <typename Limb>
void UnpackLimbs(Digit* digits, unsigned dn, const Limb* limbs, unsigned count) {
  for (unsigned index = 0; index < dn; ++index) {
    const unsigned k = index / kDigitsPerLimb<Limb>;
    const unsigned j = index % kDigitsPerLimb<Limb>;
    digits[index] = k < count ? static_cast<Digit>(limbs[k] >> (kDigitBits * j)) : 0;
  }
}

// The two ways of multiplying inside the exponentiation: any size, row by
// row; or a fixed size, column by column with a dedicated squaring.
template <typename Limb>
struct RowMultiplier {
  const Limb* m;
  Limb m0inv;
  unsigned n;
  void Multiply(Limb* r, const Limb* a, const Limb* b) const { RowMultiply(r, a, b, m, m0inv, n); }
  void Square(Limb* r, const Limb* a) const { RowMultiply(r, a, a, m, m0inv, n); }
};

template <typename Limb, unsigned N>
struct ColumnMultiplier {
  const Limb* m;
  Limb m0inv;
  // Has the name of RowMultiplier's field, so MontgomeryPower reads mul.n from either type.
  static constexpr unsigned n = N;
  void Multiply(Limb* r, const Limb* a, const Limb* b) const {
    ScanningMultiply<Limb, N, false>(r, a, b, m, m0inv);
  }
  void Square(Limb* r, const Limb* a) const { ScanningMultiply<Limb, N, true>(r, a, a, m, m0inv); }
};

// t = base^c in Montgomery form (base and one = R mod m given in that form),
// by the shared 2-bit window walk.
template <typename Limb, typename Multiplier>
void MontgomeryPower(Limb* t, const Limb* base, const Limb* one, const Digit* c, unsigned cn,
                     const Multiplier& mul) {
  const unsigned n = mul.n;
  Limb powers[3][kMaxLimbs];
  for (unsigned j = 0; j < n; ++j) powers[0][j] = base[j];
  mul.Square(powers[1], powers[0]);
  mul.Multiply(powers[2], powers[1], powers[0]);
  for (unsigned j = 0; j < n; ++j) t[j] = one[j];
  // t is input and output at once, so both multipliers must allow r to equal a. Exponent 1101 in
  // binary has the pairs 3 and 1: t becomes base^3, two squarings make it base^12, and powers[0]
  // gives base^13.
  WalkExponentPairs(
      c, cn, [&] { mul.Square(t, t); }, [&](unsigned s) { mul.Multiply(t, t, powers[s - 1]); });
  SecureFill(powers, 0, sizeof powers);
}

template <typename Limb>
void ModPowerOnLimbs(Digit* a, const Digit* b, const Digit* c, unsigned cn, const Digit* d,
                     unsigned dn) {
  // Rounds up to whole limbs: three significant digits in 64-bit limbs give n = 2, so rDigits = 4
  // and R = 2^128.
  const unsigned n = (BigNatLength(d, dn) + kDigitsPerLimb<Limb> - 1) / kDigitsPerLimb<Limb>;
  const unsigned rDigits = n * kDigitsPerLimb<Limb>;

  // one = R mod d, base = b * R mod d: 1 and b in Montgomery form.
  Digit power[kBigNatProductDigits];
  BigNatSetZero(power, rDigits);
  power[rDigits] = 1;
  Digit one[kBigNatDigits];
  Digit base[kBigNatDigits];
  BigNatRemainder(one, power, rDigits + 1, d, dn);
  BigNatModMultiply(base, b, one, d, dn);

  Limb m[kMaxLimbs], baseLimbs[kMaxLimbs], oneLimbs[kMaxLimbs], t[kMaxLimbs];
  PackLimbs(m, n, d, dn);
  PackLimbs(baseLimbs, n, base, dn);
  PackLimbs(oneLimbs, n, one, dn);
  // The inverse exists only because d, and so m[0], is odd.
  const Limb m0inv = NegativeInverse(m[0]);

  constexpr unsigned kPrimeLimbs = kPrimeBits / kLimbBits<Limb>;
  // Compares limbs, not bits: in 64-bit limbs a modulus of 31 digits also rounds up to 16 and
  // takes the column-wise path.
  if (n == kPrimeLimbs) {
    MontgomeryPower(t, baseLimbs, oneLimbs, c, cn, ColumnMultiplier<Limb, kPrimeLimbs>{m, m0inv});
  } else {
    MontgomeryPower(t, baseLimbs, oneLimbs, c, cn, RowMultiplier<Limb>{m, m0inv, n});
  }

  // Out of Montgomery form: t * 1 / R.
  Limb unit[kMaxLimbs] = {1};
  // The factor is a plain 1, not oneLimbs, which would leave t in Montgomery form.
  RowMultiply(t, t, unit, m, m0inv, n);
  // a is first written here, after the last read of b, c and d, so it may share an array with
  // them.
  UnpackLimbs(a, dn, t, n);

  // Clears the values derived from b; MontgomeryPower has already cleared its own table of powers.
  SecureFill(base, 0, sizeof base);
  SecureFill(baseLimbs, 0, sizeof baseLimbs);
  SecureFill(t, 0, sizeof t);
}

}  // namespace

void MontgomeryModPower32(Digit* a, const Digit* b, const Digit* c, unsigned cn, const Digit* d,
                          unsigned dn) {
  ModPowerOnLimbs<uint32_t>(a, b, c, cn, d, dn);
}

#if defined(ZARQO_HAVE_LIMB64)
void MontgomeryModPower64(Digit* a, const Digit* b, const Digit* c, unsigned cn, const Digit* d,
                          unsigned dn) {
  ModPowerOnLimbs<uint64_t>(a, b, c, cn, d, dn);
}
#endif

void MontgomeryModPower(Digit* a, const Digit* b, const Digit* c, unsigned cn, const Digit* d,
                        unsigned dn) {
#if defined(ZARQO_HAVE_LIMB64)
  MontgomeryModPower64(a, b, c, cn, d, dn);
#else
  MontgomeryModPower32(a, b, c, cn, d, dn);
#endif
}

}  // namespace zarqo
