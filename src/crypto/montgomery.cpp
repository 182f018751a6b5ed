#include "crypto/montgomery.h"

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

// The fixed-size kernels below are unrolled: their column loops, and under
// GCC the product loops too (once the columns are unrolled every product loop
// has a known trip count, but -O2 alone leaves them rolled; clang does better
// with its own heuristics there).
#if defined(__GNUC__) || defined(__clang__)
#define ZARQO_UNROLL_COLUMNS _Pragma("GCC unroll 32")
#else
#define ZARQO_UNROLL_COLUMNS
#endif
#if defined(__GNUC__) && !defined(__clang__)
#define ZARQO_UNROLL_PRODUCTS _Pragma("GCC unroll 32")
#else
#define ZARQO_UNROLL_PRODUCTS
#endif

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
// end brings it below m. r may be a or b.
template <typename Limb>
void MontgomeryMultiply(Limb* r, const Limb* a, const Limb* b, const Limb* m, Limb m0inv,
                        unsigned n) {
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

// A three-limb accumulator for product scanning: the running column sum of
// the products, kept in registers.
template <typename Limb>
struct ColumnSum {
  using Wide = typename WideOf<Limb>::Type;
  Wide low = 0;  // the two lower limbs
  Limb high = 0;

  void Add(Wide product) {
    low += product;
    high += low < product;
  }
  void AddTwice(const ColumnSum& other) {
    for (int i = 0; i < 2; ++i) {
      low += other.low;
      high += other.high + (low < other.low);
    }
  }
  Limb Bottom() const { return static_cast<Limb>(low); }
  // Drops the bottom limb (already stored or known to be 0).
  void Shift() {
    low = (low >> kLimbBits<Limb>) | (static_cast<Wide>(high) << kLimbBits<Limb>);
    high = 0;
  }
};

// r = a * b / R mod m (a = b when squaring) for a compile-time limb count N:
// product scanning with the reduction interleaved column by column (the
// reduction multiples u are found from the low columns and added in the same
// sweep). Squaring adds each cross product once and doubles the column. The
// column sums stay below 2m + 1 limb, as in the row-wise form.
template <typename Limb, unsigned N, bool kSquare>
void ScanningMultiply(Limb* r, const Limb* a, const Limb* b, const Limb* m, Limb m0inv) {
  using Wide = typename WideOf<Limb>::Type;
  Limb u[N];
  Limb t[N + 1];
  ColumnSum<Limb> sum;
  auto addProducts = [&](unsigned column, unsigned first, unsigned last) {
    if (kSquare) {
      ColumnSum<Limb> cross;
      unsigned i = first, j = column - first;
      ZARQO_UNROLL_PRODUCTS
      for (; i < j; ++i, --j) cross.Add(static_cast<Wide>(a[i]) * a[j]);
      sum.AddTwice(cross);
      if (i == j) sum.Add(static_cast<Wide>(a[i]) * a[i]);
    } else {
      ZARQO_UNROLL_PRODUCTS
      for (unsigned i = first; i <= last; ++i) sum.Add(static_cast<Wide>(a[i]) * b[column - i]);
    }
  };
  ZARQO_UNROLL_COLUMNS
  for (unsigned k = 0; k < N; ++k) {
    addProducts(k, 0, k);
    ZARQO_UNROLL_PRODUCTS
    for (unsigned i = 0; i < k; ++i) sum.Add(static_cast<Wide>(u[i]) * m[k - i]);
    u[k] = static_cast<Limb>(sum.Bottom() * m0inv);
    sum.Add(static_cast<Wide>(u[k]) * m[0]);
    sum.Shift();
  }
  ZARQO_UNROLL_COLUMNS
  for (unsigned k = N; k < 2 * N - 1; ++k) {
    addProducts(k, k - N + 1, N - 1);
    ZARQO_UNROLL_PRODUCTS
    for (unsigned i = k - N + 1; i < N; ++i) sum.Add(static_cast<Wide>(u[i]) * m[k - i]);
    t[k - N] = sum.Bottom();
    sum.Shift();
  }
  t[N - 1] = sum.Bottom();
  t[N] = static_cast<Limb>(sum.low >> kLimbBits<Limb>);

  Limb difference[N];
  Limb borrow = 0;
  for (unsigned j = 0; j < N; ++j) {
    const Wide d = static_cast<Wide>(t[j]) - m[j] - borrow;
    difference[j] = static_cast<Limb>(d);
    borrow = static_cast<Limb>(d >> kLimbBits<Limb>) & 1;
  }
  const Limb* result = (t[N] != 0 || borrow == 0) ? difference : t;
  for (unsigned j = 0; j < N; ++j) r[j] = result[j];
}

// The two ways of multiplying inside the exponentiation: any size, row by
// row; or a fixed size, column by column with a dedicated squaring.
template <typename Limb>
struct RowMultiplier {
  const Limb* m;
  Limb m0inv;
  unsigned n;
  void Multiply(Limb* r, const Limb* a, const Limb* b) const {
    MontgomeryMultiply(r, a, b, m, m0inv, n);
  }
  void Square(Limb* r, const Limb* a) const { MontgomeryMultiply(r, a, a, m, m0inv, n); }
};

template <typename Limb, unsigned N>
struct ColumnMultiplier {
  const Limb* m;
  Limb m0inv;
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
  WalkExponentPairs(
      c, cn, [&] { mul.Square(t, t); }, [&](unsigned s) { mul.Multiply(t, t, powers[s - 1]); });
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
    MontgomeryPower(t, baseLimbs, oneLimbs, c, cn, ColumnMultiplier<Limb, kPrimeLimbs>{m, m0inv});
  } else {
    MontgomeryPower(t, baseLimbs, oneLimbs, c, cn, RowMultiplier<Limb>{m, m0inv, n});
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
