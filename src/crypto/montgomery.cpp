#include "crypto/montgomery.h"

#include <type_traits>

#include "crypto/exponent_walk.h"

namespace zarqo {
namespace {

template <typename Limb>
struct WideOf;
template <>
struct WideOf<uint32_t> {
  using Type = uint64_t;
};
#if defined(ZARQO_HAVE_LIMB64)
template <>
struct WideOf<uint64_t> {
  using Type = unsigned __int128;
};
#endif

template <typename Limb>
constexpr unsigned kLimbBits = 8 * sizeof(Limb);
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

// -m0^-1 modulo 2^bits for an odd m0, by Newton's iteration (each step
// doubles the number of correct low bits, starting from 3).
template <typename Limb>
Limb NegativeInverse(Limb m0) {
  Limb x = m0;
  for (int i = 0; i < 6; ++i) x = static_cast<Limb>(x * (2 - m0 * x));
  return static_cast<Limb>(0 - x);
}

// r = a * b / R mod m with R = 2^(bits of n limbs), for a and b below m:
// interleaved multiplication and reduction, one limb of a per row. The running
// value t (n + 1 limbs) stays below 2m, so one conditional subtraction at the
// end brings it below m. r may be a or b. Size is either an unsigned or a
// compile-time constant, letting the 1024-bit case unroll.
template <typename Limb, typename Size>
void MontgomeryMultiply(Limb* r, const Limb* a, const Limb* b, const Limb* m, Limb m0inv, Size n) {
  using Wide = typename WideOf<Limb>::Type;
  constexpr unsigned kBits = kLimbBits<Limb>;
  Limb t[kMaxLimbs + 1];
  for (unsigned j = 0; j <= n; ++j) t[j] = 0;

  for (unsigned i = 0; i < n; ++i) {
    const Limb ai = a[i];
    Wide product = static_cast<Wide>(ai) * b[0] + t[0];
    Limb carry = static_cast<Limb>(product >> kBits);
    const Limb low = static_cast<Limb>(product);
    const Limb u = static_cast<Limb>(low * m0inv);
    Wide reduction = static_cast<Wide>(u) * m[0] + low;
    Limb reductionCarry = static_cast<Limb>(reduction >> kBits);
    for (unsigned j = 1; j < n; ++j) {
      product = static_cast<Wide>(ai) * b[j] + t[j] + carry;
      carry = static_cast<Limb>(product >> kBits);
      reduction = static_cast<Wide>(u) * m[j] + static_cast<Limb>(product) + reductionCarry;
      reductionCarry = static_cast<Limb>(reduction >> kBits);
      t[j - 1] = static_cast<Limb>(reduction);
    }
    const Wide top = static_cast<Wide>(t[n]) + carry + reductionCarry;
    t[n - 1] = static_cast<Limb>(top);
    t[n] = static_cast<Limb>(top >> kBits);
  }

  Limb difference[kMaxLimbs];
  Limb borrow = 0;
  for (unsigned j = 0; j < n; ++j) {
    const Wide d = static_cast<Wide>(t[j]) - m[j] - borrow;
    difference[j] = static_cast<Limb>(d);
    borrow = static_cast<Limb>(d >> kBits) & 1;
  }
  const Limb* result = (t[n] != 0 || borrow == 0) ? difference : t;
  for (unsigned j = 0; j < n; ++j) r[j] = result[j];
}

// t = base^c in Montgomery form (base and one = R mod m given in that form),
// by the shared 2-bit window walk.
template <typename Limb, typename Size>
void MontgomeryPower(Limb* t, const Limb* base, const Limb* one, const Digit* c, unsigned cn,
                     const Limb* m, Limb m0inv, Size n) {
  Limb powers[3][kMaxLimbs];
  for (unsigned j = 0; j < n; ++j) powers[0][j] = base[j];
  MontgomeryMultiply(powers[1], powers[0], powers[0], m, m0inv, n);
  MontgomeryMultiply(powers[2], powers[1], powers[0], m, m0inv, n);
  for (unsigned j = 0; j < n; ++j) t[j] = one[j];
  WalkExponentPairs(
      c, cn, [&] { MontgomeryMultiply(t, t, t, m, m0inv, n); },
      [&](unsigned s) { MontgomeryMultiply(t, t, powers[s - 1], m, m0inv, n); });
  SecureFill(powers, 0, sizeof powers);
}

template <typename Limb>
void ModPowerOnLimbs(Digit* a, const Digit* b, const Digit* c, unsigned cn, const Digit* d,
                     unsigned dn) {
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
  const Limb m0inv = NegativeInverse(m[0]);

  constexpr unsigned kPrimeLimbs = kPrimeBits / kLimbBits<Limb>;
  if (n == kPrimeLimbs) {
    const std::integral_constant<unsigned, kPrimeLimbs> fixed;
    MontgomeryPower(t, baseLimbs, oneLimbs, c, cn, m, m0inv, fixed);
  } else {
    MontgomeryPower(t, baseLimbs, oneLimbs, c, cn, m, m0inv, n);
  }

  // Out of Montgomery form: t * 1 / R.
  Limb unit[kMaxLimbs] = {1};
  MontgomeryMultiply(t, t, unit, m, m0inv, n);
  UnpackLimbs(a, dn, t, n);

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
