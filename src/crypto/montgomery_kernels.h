// Montgomery multiplication, row-wise for any limb count and column-wise for
// a compile-time one, shared by the exponentiation of any odd modulus and by
// the constant-time private-key operation. Time and memory accesses depend
// on the limb count only: no branch and no index depends on the operands or
// the modulus.
#pragma once

#include <cstdint>

#include "crypto/bignat.h"
#include "crypto/constant_time.h"

#if defined(__SIZEOF_INT128__)
#define ZARQO_HAVE_LIMB64 1
#endif

namespace zarqo {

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

// r = t - m when t (n + 1 limbs, below 2m) is at least m, else t; r has n
// limbs, at most 65, and may be t. The choice is a mask, not a branch.
template <typename Limb>
void FinalSubtraction(Limb* r, const Limb* t, const Limb* m, unsigned n) {
  using Wide = typename WideOf<Limb>::Type;
  Limb difference[kBigNatDigits];
  Limb borrow = 0;
  for (unsigned j = 0; j < n; ++j) {
    const Wide d = static_cast<Wide>(t[j]) - m[j] - borrow;
    difference[j] = static_cast<Limb>(d);
    borrow = static_cast<Limb>(d >> kLimbBits<Limb>) & 1;
  }
  // t >= m exactly when the top limb is set or the subtraction did not borrow.
  const Limb keepDifference = ct::MaskFromBit(static_cast<Limb>((t[n] | (borrow ^ 1)) & 1));
  for (unsigned j = 0; j < n; ++j) r[j] = ct::Select(keepDifference, difference[j], t[j]);
}

// r = a * b / R mod m with R = 2^(bits of n limbs), for a and b below m:
// interleaved multiplication and reduction, one limb of a per row. The running
// value t (n + 1 limbs) stays below 2m, so one conditional subtraction at the
// end brings it below m. r may be a or b. n is at most 65; time and memory
// accesses depend on n only.
template <typename Limb>
void RowMultiply(Limb* r, const Limb* a, const Limb* b, const Limb* m, Limb m0inv, unsigned n) {
  using Wide = typename WideOf<Limb>::Type;
  constexpr unsigned kBits = kLimbBits<Limb>;
  Limb t[kBigNatDigits + 1];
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

  FinalSubtraction(r, t, m, n);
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

// r = a * b / R mod m (a = b when squaring) for a compile-time limb count N
// and R = 2^(N limbs): product scanning with the reduction interleaved column
// by column (the reduction multiples u are found from the low columns and
// added in the same sweep). Squaring adds each cross product once and doubles
// the column. For an odd m below R, b below m and a below R, the column sums
// stay below 2m + 1 limb and one final subtraction brings r below m. r may be
// a or b. Its work arrays are left on the stack: callers holding secrets clear
// the stack once when they are done, not after every product.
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
  FinalSubtraction(r, t, m, N);
}

// -m0^-1 modulo 2^bits for an odd m0, by Newton's iteration (each step
// doubles the number of correct low bits, starting from 3): a fixed number of
// multiplications, whatever m0.
template <typename Limb>
Limb NegativeInverse(Limb m0) {
  Limb x = m0;
  for (int i = 0; i < 6; ++i) x = static_cast<Limb>(x * (2 - m0 * x));
  return static_cast<Limb>(0 - x);
}

}  // namespace zarqo
