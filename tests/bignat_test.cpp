// The multi-precision arithmetic, checked at its edges and against OpenSSL's
// BIGNUM on random operands of every size up to the bounds.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "crypto/bignat.h"
#include "crypto/montgomery.h"
#include "support/openssl_keys.h"

namespace zarqo {
namespace {

using Number = std::vector<Digit>;

using test::BnPtr;

// Lets a unique_ptr own the OpenSSL scratch context, which needs BN_CTX_free rather than delete.
struct CtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

// Numbers hold their lowest digit first, so {1, 2} stands for 2 * 2^32 + 1.
BnPtr ToBn(const Number& a) {
  return test::DigitsToBn(a.data(), static_cast<unsigned>(a.size()));
}

// The value of bn as n digits; fails the test when it does not fit.
Number FromBn(const BIGNUM* bn, unsigned n) {
  Number a(n);
  // A value that does not fit is a non-fatal failure: the test goes on and the comparison that
  // follows may fail as well.
  EXPECT_TRUE(test::BnToDigits(bn, a.data(), n)) << "value does not fit " << n << " digits";
  return a;
}

std::string Hex(const Number& a) {
  BnPtr bn = ToBn(a);
  // BN_bn2hex allocates the string, so it is copied into s and then released with OpenSSL's own
  // free.
  char* text = BN_bn2hex(bn.get());
  std::string s = text;
  OPENSSL_free(text);
  return s;
}

// BN_new starts at zero, so setting one bit gives exactly 2^bits.
BnPtr PowerOfTwo(int bits) {
  BnPtr bn(BN_new());
  BN_set_bit(bn.get(), bits);
  return bn;
}

// Supplies operands and an OpenSSL scratch context to the comparison tests. GoogleTest builds a
// new fixture for each test, so each starts from the same fixed seed and a failing operand comes
// back on the next run, as long as the order of random draws in that test stays the same.
class BigNatReference : public ::testing::Test {
 protected:
  // Random operands of n digits with the shapes that break carries and
  // normalisation: uniform, all ones, sparse, and with leading zero digits.
  Number Random(unsigned n) {
    Number a(n);
    // Shapes 0 to 2 are the special ones below; 3 to 5 fall to the default, so about half the
    // numbers are uniform.
    const unsigned shape = rng_() % 6;
    for (auto& digit : a) {
      switch (shape) {
        case 0:
          digit = 0xFFFFFFFFu;
          break;
        case 1:
          // Roughly three digits in four are zero, which leaves gaps inside the number.
          digit = (rng_() % 4 == 0) ? static_cast<Digit>(rng_()) : 0;
          break;
        case 2:
          // Each digit is 0x80000000 or 0x80000001: the top bit is set, so a divisor of this shape
          // is already normalised.
          digit = 0x80000000u | (rng_() % 2);
          break;
        default:
          digit = static_cast<Digit>(rng_());
      }
    }
    if (n > 1 && rng_() % 4 == 0) {
      // Clears from 1 to n of the highest digits. With n = 4 and zeros = 2, a[2] and a[3] become
      // 0; with zeros = n the whole number is 0, so callers must expect zero.
      const unsigned zeros = 1 + rng_() % n;
      for (unsigned i = n - zeros; i < n; ++i) a[i] = 0;
    }
    return a;
  }
  Number RandomNonZero(unsigned n) {
    Number a = Random(n);
    // Only an all-zero number is changed: one digit at a random place gets its low bit set, which
    // makes it non-zero. Divisors and moduli come from here.
    if (BigNatLength(a.data(), n) == 0) a[rng_() % n] = static_cast<Digit>(rng_()) | 1;
    return a;
  }
  // Both ends are included: Between(3, 5) adds 0, 1 or 2 to 3. low must not exceed high, or the
  // unsigned range wraps.
  unsigned Between(unsigned low, unsigned high) { return low + rng_() % (high - low + 1); }

  std::mt19937_64 rng_{20261222};
  std::unique_ptr<BN_CTX, CtxDeleter> ctx_{BN_CTX_new()};
};

// --- Edges ------------------------------------------------------------------

TEST(BigNat, BytesToDigitsAndBack) {
  const uint8_t three[] = {0x01, 0x02, 0x03};
  // The old contents show that the conversion overwrites the unused top digit with 0 instead of
  // leaving it.
  Digit a[2] = {0xDEAD, 0xBEEF};
  BigNatFromBytes(a, 2, three, sizeof three);
  EXPECT_EQ(a[0], 0x00010203u);
  EXPECT_EQ(a[1], 0u);

  uint8_t five[5];
  // Bytes are big-endian. A field longer than the value gets leading zeros, and a shorter one
  // keeps only the low bytes, so two bytes of 0x00010203 are 02 03.
  BigNatToBytes(five, sizeof five, a, 2);
  EXPECT_EQ(std::vector<uint8_t>(five, five + 5), (std::vector<uint8_t>{0, 0, 1, 2, 3}));
  uint8_t two[2];
  BigNatToBytes(two, sizeof two, a, 2);
  EXPECT_EQ(std::vector<uint8_t>(two, two + 2), (std::vector<uint8_t>{2, 3}));

  // Nine bytes do not fit two digits: the leading 0x99 is dropped without any signal and the last
  // eight fill a[1] and a[0].
  const uint8_t nine[] = {0x99, 1, 2, 3, 4, 5, 6, 7, 8};
  BigNatFromBytes(a, 2, nine, sizeof nine);
  EXPECT_EQ(a[0], 0x05060708u);
  EXPECT_EQ(a[1], 0x01020304u);
}

TEST(BigNat, CarriesAndBorrowsOutOfTheTopDigit) {
  const Digit zero = 0, one = 1, allOnes = 0xFFFFFFFFu;
  Digit a = 7;
  // 0 - 1 wraps to 0xFFFFFFFF with borrow 1, and 0xFFFFFFFF + 1 wraps to 0 with carry 1.
  EXPECT_EQ(BigNatSubtract(&a, &zero, &one, 1), 1u);
  EXPECT_EQ(a, allOnes);
  EXPECT_EQ(BigNatAdd(&a, &allOnes, &one, 1), 1u);
  EXPECT_EQ(a, 0u);
}

TEST(BigNat, ShiftsOfZeroCopyAndOfThirtyTwoOrMoreDoNothing) {
  const Digit b[2] = {0x80000001u, 0x80000000u};
  // Both shifts share one signature, so the same body checks each direction.
  for (auto shift : {BigNatShiftLeft, BigNatShiftRight}) {
    Digit a[2] = {0, 0};
    EXPECT_EQ(shift(a, b, 0, 2), 0u);
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);
    // A count of 32 or more is not a shift by whole digits: the destination keeps its 5 and 6 and
    // the result is 0. Callers must move whole digits themselves.
    for (unsigned s : {32u, 33u, 1000u}) {
      Digit untouched[2] = {5, 6};
      EXPECT_EQ(shift(untouched, b, s, 2), 0u);
      EXPECT_EQ(untouched[0], 5u);
      EXPECT_EQ(untouched[1], 6u);
    }
  }
  Digit a[2];
  EXPECT_EQ(BigNatShiftLeft(a, b, 1, 2), 1u);  // the top bit, in the low bit
  // Bits leaving on the right come back at the top of the returned digit: the lowest bit of
  // 0x80000001 becomes 0x80000000.
  EXPECT_EQ(BigNatShiftRight(a, b, 1, 2), 0x80000000u);
}

// The top digits are both 2, so the middle ones decide: 0 < 1 makes a the smaller, although its
// lowest digit is the larger.
TEST(BigNat, CompareIsDecidedByTheHighestDifferingDigit) {
  const Digit a[3] = {0xFFFFFFFFu, 0, 2};
  const Digit b[3] = {0, 1, 2};
  EXPECT_EQ(BigNatCompare(a, a, 3), 0);
  EXPECT_EQ(BigNatCompare(a, b, 3), -1);
  EXPECT_EQ(BigNatCompare(b, a, 3), 1);
  EXPECT_EQ(BigNatCompare(a, b, 1), 1);  // only the lowest digit counted
  EXPECT_EQ(BigNatCompare(a, b, 0), 0);
}

TEST(BigNat, LengthsOfNumbersAndDigits) {
  const Digit zeros[4] = {};
  // The length runs up to the highest non-zero digit, so the inner 0 counts and the top 0 does
  // not: 3 for all four digits, 1 for the first two.
  const Digit some[4] = {1, 0, 9, 0};
  EXPECT_EQ(BigNatLength(zeros, 4), 0u);
  EXPECT_EQ(BigNatLength(some, 4), 3u);
  EXPECT_EQ(BigNatLength(some, 2), 1u);
  const std::pair<Digit, unsigned> bits[] = {
      {0, 0}, {1, 1}, {2, 2}, {3, 2}, {0x8000u, 16}, {0x7FFFFFFFu, 31}, {0x80000000u, 32}};
  for (const auto& [x, length] : bits) EXPECT_EQ(DigitBitLength(x), length) << x;

  Digit high = 0, low = 0;
  // The largest product, (2^32 - 1)^2 = 2^64 - 2^33 + 1, splits into 0xFFFFFFFE and 1.
  DigitProduct(&high, &low, 0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_EQ(high, 0xFFFFFFFEu);
  EXPECT_EQ(low, 1u);
}

TEST(BigNat, ZeroDivisorLeavesEveryDestinationUntouched) {
  const Digit c[3] = {1, 2, 3};
  const Digit zero[2] = {0, 0};
  // The 7s and 8s are markers. A zero divisor or modulus leaves them in place, so a caller who
  // must notice this has to test the divisor first.
  Digit q[3] = {7, 7, 7}, r[2] = {8, 8};
  BigNatDivide(q, r, c, 3, zero, 2);
  EXPECT_EQ(Number(q, q + 3), (Number{7, 7, 7}));
  EXPECT_EQ(Number(r, r + 2), (Number{8, 8}));
  BigNatRemainder(r, c, 3, zero, 2);
  EXPECT_EQ(Number(r, r + 2), (Number{8, 8}));
  BigNatModMultiply(r, c, c, zero, 2);
  EXPECT_EQ(Number(r, r + 2), (Number{8, 8}));
}

TEST(BigNat, CountsOfZeroDoNothing) {
  const Digit b[1] = {5};
  Digit a[2] = {9, 9};
  EXPECT_EQ(BigNatAdd(a, b, b, 0), 0u);
  EXPECT_EQ(BigNatSubtract(a, b, b, 0), 0u);
  BigNatMultiply(a, b, b, 0);
  EXPECT_EQ(BigNatShiftLeft(a, b, 3, 0), 0u);
  EXPECT_EQ(BigNatShiftRight(a, b, 3, 0), 0u);
  // With no dividend digits not even the remainder in a[1] is set to 0; it keeps its 9.
  BigNatDivide(a, a + 1, b, 0, b, 1);
  BigNatModMultiply(a, b, b, b, 0);
  BigNatModPower(a, b, b, 1, b, 0);
  BigNatSetZero(a, 0);
  BigNatCopy(a, b, 0);
  EXPECT_EQ(BigNatSubtractProduct(a, b, 3, b, 0), 0u);
  // Zero source digits write no padding either: the four bytes of a[0] stay as they were.
  BigNatToBytes(reinterpret_cast<uint8_t*>(a), 4, b, 0);
  EXPECT_EQ(a[0], 9u);
  EXPECT_EQ(a[1], 9u);
}

// The destination does not receive a copy of b when the multiplier is 0. A caller using separate
// arrays must not count on a holding b afterwards.
TEST(BigNat, SubtractProductByZeroLeavesTheDestinationAlone) {
  const Digit b[2] = {1, 2}, d[2] = {3, 4};
  Digit a[2] = {9, 9};
  EXPECT_EQ(BigNatSubtractProduct(a, b, 0, d, 2), 0u);
  EXPECT_EQ(a[0], 9u);
  EXPECT_EQ(a[1], 9u);
}

TEST(BigNat, ModPowerOfSmallExponents) {
  const Digit d[2] = {0x12345679u, 0x9u};  // odd
  const Digit e[2] = {0x12345678u, 0x9u};  // even
  // The top digit 7 is below the moduli's 9, so b is already reduced and b^1 is expected to be b
  // unchanged.
  const Digit b[2] = {0xFEDCBA98u, 0x7u};
  for (const Digit* modulus : {d, e}) {
    Digit square[2];
    // The expected square comes from the library's own modular product, so this checks that the
    // two routines agree; OpenSSL judges both further down.
    BigNatModMultiply(square, b, b, modulus, 2);
    const struct {
      Digit exponent;
      Number expected;
    } cases[] = {{0, {1, 0}}, {1, {b[0], b[1]}}, {2, {square[0], square[1]}}};
    for (const auto& c : cases) {
      Digit a[2] = {5, 5};
      BigNatModPower(a, b, &c.exponent, 1, modulus, 2);
      EXPECT_EQ(Number(a, a + 2), c.expected) << "exponent " << c.exponent;
    }
  }
  // Exponent 0 gives 1 even where 1 is not reduced; any other power of a
  // number modulo 1 is 0.
  const Digit one = 1, zero = 0, three = 3;
  Digit a = 5;
  BigNatModPower(&a, &zero, &zero, 1, &one, 1);
  EXPECT_EQ(a, 1u);
  BigNatModPower(&a, &zero, &three, 1, &one, 1);
  EXPECT_EQ(a, 0u);
}

TEST(BigNat, SecureFillAndByteCopy) {
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Starts one byte in and stops one short, so the 1 and the 8 at the ends would reveal a write
  // outside the range.
  SecureFill(bytes + 1, 0xAB, 6);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8),
            (std::vector<uint8_t>{1, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 8}));
  // Forward, one byte at a time: an overlapping copy one place up repeats the
  // first byte.
  uint8_t run[5] = {9, 1, 2, 3, 4};
  ByteCopy(run + 1, run, 4);
  EXPECT_EQ(std::vector<uint8_t>(run, run + 5), (std::vector<uint8_t>{9, 9, 9, 9, 9}));
}

// --- Against OpenSSL --------------------------------------------------------

TEST_F(BigNatReference, AddAndSubtractWithCarryAndBorrow) {
  for (unsigned n = 1; n <= kBigNatDigits; ++n) {
    for (int round = 0; round < 8; ++round) {
      const Number b = Random(n), c = Random(n);
      BnPtr sum(BN_new()), difference(BN_new());
      BN_add(sum.get(), ToBn(b).get(), ToBn(c).get());
      // b - c + 2^(32n) is the difference with the borrow as its top bit.
      BN_add(difference.get(), ToBn(b).get(), PowerOfTwo(32 * n).get());
      BN_sub(difference.get(), difference.get(), ToBn(c).get());

      Number a(n);
      const Digit carry = BigNatAdd(a.data(), b.data(), c.data(), n);
      // The comma expression appends the carry as digit n and then yields a, so sum and carry are
      // compared as one number of n + 1 digits.
      EXPECT_EQ(FromBn(sum.get(), n + 1), (a.push_back(carry), a)) << Hex(b) << " + " << Hex(c);
      a.assign(n, 0);
      const Digit borrow = BigNatSubtract(a.data(), b.data(), c.data(), n);
      // The added 2^(32n) survives as a top digit of 1 only when nothing was borrowed. For n = 1,
      // 0 - 1 gives 0xFFFFFFFF with top digit 0, which is 1 - borrow.
      EXPECT_EQ(FromBn(difference.get(), n + 1), (a.push_back(1 - borrow), a))
          << Hex(b) << " - " << Hex(c);

      Number inPlace = b;  // the destination is the first operand
      BigNatAdd(inPlace.data(), inPlace.data(), c.data(), n);
      Number expected = FromBn(sum.get(), n + 1);
      // The in-place call's carry is not kept, so the carry digit is removed from the expected
      // value too.
      expected.pop_back();
      EXPECT_EQ(inPlace, expected);
    }
  }
}

TEST_F(BigNatReference, MultiplyEverySize) {
  for (unsigned n = 1; n <= kBigNatDigits; ++n) {
    for (int round = 0; round < 6; ++round) {
      const Number b = Random(n), c = Random(n);
      BnPtr product(BN_new());
      BN_mul(product.get(), ToBn(b).get(), ToBn(c).get(), ctx_.get());
      // The filler makes a digit that the product fails to write show up in the comparison, the
      // leading zeros included.
      Number a(2 * n, 0xA5A5A5A5u);
      BigNatMultiply(a.data(), b.data(), c.data(), n);
      EXPECT_EQ(a, FromBn(product.get(), 2 * n)) << Hex(b) << " * " << Hex(c);

      Number square(2 * n);  // the destination overlaps both operands
      std::copy(b.begin(), b.end(), square.begin());
      // Writing the result straight into the destination would destroy operand digits still to be
      // read, so this fails if the product is not built elsewhere first.
      BigNatMultiply(square.data(), square.data(), square.data(), n);
      BN_sqr(product.get(), ToBn(b).get(), ctx_.get());
      EXPECT_EQ(square, FromBn(product.get(), 2 * n)) << Hex(b) << "^2";
    }
  }
}

TEST_F(BigNatReference, ShiftsByEveryCount) {
  // Runs sizes 1, 2, 3, 4, then 11, 18 and so on, which keeps the 32 counts per size affordable.
  for (unsigned n = 1; n <= kBigNatDigits; n += (n < 4 ? 1 : 7)) {
    for (unsigned s = 0; s < 32; ++s) {
      const Number b = Random(n);
      BnPtr bn = ToBn(b), shifted(BN_new()), out(BN_new());

      Number a = b;  // in place
      const Digit outLeft = BigNatShiftLeft(a.data(), a.data(), s, n);
      BN_lshift(shifted.get(), bn.get(), static_cast<int>(s));
      // Cuts the shifted value to the n digits that the library keeps. When it is already shorter,
      // BN_mask_bits reports an error and leaves it unchanged, so the result is ignored.
      BN_mask_bits(shifted.get(), static_cast<int>(32 * n));
      // The s bits pushed out at the top are b >> (32n - s), which is 0 when s is 0.
      BN_rshift(out.get(), bn.get(), static_cast<int>(32 * n - s));
      EXPECT_EQ(a, FromBn(shifted.get(), n)) << Hex(b) << " << " << s;
      EXPECT_EQ(outLeft, FromBn(out.get(), 1)[0]);

      a = b;
      const Digit outRight = BigNatShiftRight(a.data(), a.data(), s, n);
      BN_rshift(shifted.get(), bn.get(), static_cast<int>(s));
      EXPECT_EQ(a, FromBn(shifted.get(), n)) << Hex(b) << " >> " << s;
      // The s low bits of b, moved to the top of a digit: for s = 4 and a lowest hex digit of A
      // this is 0xA0000000. Zero is handled apart because shifting a 32-bit digit by 32 is
      // undefined.
      const Digit lowBits = s ? (b[0] & ((1u << s) - 1)) << (32 - s) : 0;
      EXPECT_EQ(outRight, lowBits);
    }
  }
}

TEST_F(BigNatReference, DivideEverySizeOfDividendAndDivisor) {
  for (unsigned dn = 1; dn <= kBigNatDigits; ++dn) {
    for (int round = 0; round < 6; ++round) {
      // The first round takes the longest dividend; the others take any length, so the dividend
      // may also be shorter than the divisor.
      const unsigned cn = round == 0 ? kBigNatProductDigits : Between(1, kBigNatProductDigits);
      const Number c = Random(cn), d = RandomNonZero(dn);
      BnPtr quotient(BN_new()), remainder(BN_new());
      BN_div(quotient.get(), remainder.get(), ToBn(c).get(), ToBn(d).get(), ctx_.get());

      // The quotient has as many digits as the dividend and the remainder as many as the divisor.
      // The filler shows that both are written up to their top digits.
      Number q(cn, 0x5A5A5A5Au), r(dn, 0x5A5A5A5Au);
      BigNatDivide(q.data(), r.data(), c.data(), cn, d.data(), dn);
      EXPECT_EQ(q, FromBn(quotient.get(), cn)) << Hex(c) << " / " << Hex(d);
      EXPECT_EQ(r, FromBn(remainder.get(), dn)) << Hex(c) << " % " << Hex(d);

      Number a(dn, 0x5A5A5A5Au);
      BigNatRemainder(a.data(), c.data(), cn, d.data(), dn);
      EXPECT_EQ(a, r);
    }
  }
}

TEST_F(BigNatReference, DivideWithTheRemainderInPlaceOfTheDivisor) {
  for (unsigned n = 1; n <= kBigNatDigits; n += 8) {
    const Number c = Random(2 * n);
    Number d = RandomNonZero(n);
    BnPtr remainder(BN_new());
    // Worked out before the division, which overwrites d with the remainder.
    BN_mod(remainder.get(), ToBn(c).get(), ToBn(d).get(), ctx_.get());
    Number q(2 * n);
    BigNatDivide(q.data(), d.data(), c.data(), 2 * n, d.data(), n);
    EXPECT_EQ(d, FromBn(remainder.get(), n));
  }
}

TEST_F(BigNatReference, SubtractProductReturnsTheBorrowDigit) {
  for (unsigned n = 1; n <= kBigNatDigits; n += 4) {
    for (int round = 0; round < 8; ++round) {
      const Number b = Random(n), d = Random(n);
      // The multiplier is kept odd because 0 leaves the destination untouched, and the equation
      // below would not hold then.
      const Digit x = round == 0 ? 0xFFFFFFFFu : static_cast<Digit>(rng_()) | 1;
      Number a(n);
      const Digit borrow = BigNatSubtractProduct(a.data(), b.data(), x, d.data(), n);
      // a + x * d == b + borrow * 2^(32n)
      BnPtr left(BN_new()), right(BN_new());
      // Checking the sum keeps both sides free of negative numbers. For n = 1, 5 - 2 * 4 leaves a
      // = 0xFFFFFFFD and borrow 1, and a + 8 equals 5 + 2^32.
      BN_copy(left.get(), ToBn(d).get());
      BN_mul_word(left.get(), x);
      BN_add(left.get(), left.get(), ToBn(a).get());
      BN_set_word(right.get(), borrow);
      BN_lshift(right.get(), right.get(), static_cast<int>(32 * n));
      BN_add(right.get(), right.get(), ToBn(b).get());
      EXPECT_EQ(BN_cmp(left.get(), right.get()), 0) << Hex(b) << " - " << x << " * " << Hex(d);
    }
  }
}

TEST_F(BigNatReference, ModMultiplyEverySize) {
  for (unsigned n = 1; n <= kBigNatDigits; ++n) {
    for (int round = 0; round < 4; ++round) {
      // Only the modulus must be non-zero; b and c are not reduced first and may exceed it.
      const Number d = RandomNonZero(n), b = Random(n), c = Random(n);
      BnPtr expected(BN_new());
      BN_mod_mul(expected.get(), ToBn(b).get(), ToBn(c).get(), ToBn(d).get(), ctx_.get());
      Number a = b;  // in place
      BigNatModMultiply(a.data(), a.data(), c.data(), d.data(), n);
      EXPECT_EQ(a, FromBn(expected.get(), n)) << Hex(b) << " * " << Hex(c) << " % " << Hex(d);
    }
  }
}

TEST_F(BigNatReference, BytesRoundTripEverySize) {
  for (unsigned n = 1; n <= kBigNatDigits; ++n) {
    const Number a = Random(n);
    BnPtr bn = ToBn(a);
    // An exact fit, three bytes of padding, one byte too few, and a single byte.
    for (size_t len : {size_t{4} * n, size_t{4} * n + 3, size_t{4} * n - 1, size_t{1}}) {
      std::vector<uint8_t> bytes(len, 0xEE), expected(len);
      BigNatToBytes(bytes.data(), len, a.data(), n);
      BnPtr low(BN_dup(bn.get()));
      // Keeps the low len bytes, as BigNatToBytes does. Without this BN_bn2binpad would fail on a
      // value too long for the field.
      BN_mask_bits(low.get(), static_cast<int>(8 * len));
      BN_bn2binpad(low.get(), expected.data(), static_cast<int>(len));
      EXPECT_EQ(bytes, expected) << Hex(a) << " into " << len;

      Number back(n, 0x77777777u);
      // Reads back what fitted, so the shorter lengths must also clear the digits above, which
      // start as filler.
      BigNatFromBytes(back.data(), n, expected.data(), len);
      EXPECT_EQ(back, FromBn(low.get(), n));
    }
  }
}

// One body over every way the library computes a power.
using PowerFunction = void (*)(Digit*, const Digit*, const Digit*, unsigned, const Digit*,
                               unsigned);
// One implementation under test. oddOnly marks those that need an odd modulus, as Montgomery
// reduction does: it uses the modulus's inverse modulo a power of two.
struct PowerCase {
  const char* name;
  PowerFunction power;
  bool oddOnly;
};
// Test listings show the implementation's name rather than the raw bytes.
void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }

// Joins the random operands with a parameter, so the test body runs once for each entry of
// kPowerCases.
class ModPowerReference : public BigNatReference,
                          public ::testing::WithParamInterface<PowerCase> {};

TEST_P(ModPowerReference, MatchesOpenSslForEverySize) {
  const PowerCase& impl = GetParam();
  for (unsigned dn = 1; dn <= kBigNatDigits; ++dn) {
    for (int round = 0; round < 3; ++round) {
      Number d = RandomNonZero(dn);
      // The last of the three rounds tries an even modulus, except with implementations limited to
      // odd ones.
      const bool odd = impl.oddOnly || round != 2;
      d[0] = odd ? (d[0] | 1) : (d[0] & ~1u);
      // Clearing the low bit of 1 leaves 0, which is no modulus, so 2 takes its place.
      if (BigNatLength(d.data(), dn) == 0) d[0] = 2;
      // Exponents of every size; long ones only for the fast odd case.
      const unsigned cn = odd ? Between(1, dn) : Between(1, dn < 8 ? dn : 8);
      // Exponent 0 is kept out because the library answers 1 for it even modulo 1, where the
      // reduced value is 0.
      const Number c = RandomNonZero(cn);
      Number b = Random(dn);
      // Brings the base below the modulus before the call. The temporary copy lives until the call
      // returns and keeps source and destination apart.
      BigNatRemainder(b.data(), Number(b).data(), dn, d.data(), dn);

      BnPtr expected(BN_new());
      BN_mod_exp(expected.get(), ToBn(b).get(), ToBn(c).get(), ToBn(d).get(), ctx_.get());
      Number a(dn, 0x3C3C3C3Cu);
      impl.power(a.data(), b.data(), c.data(), cn, d.data(), dn);
      EXPECT_EQ(a, FromBn(expected.get(), dn))
          << impl.name << ": " << Hex(b) << " ^ " << Hex(c) << " % " << Hex(d);
    }
  }
}

// A further implementation needs only an entry here, with oddOnly set if it cannot take even
// moduli. The 64-bit one is listed only where the build defines its macro.
const PowerCase kPowerCases[] = {
    {"BigNatModPower", BigNatModPower, false},
    {"Montgomery32", MontgomeryModPower32, true},
#if defined(ZARQO_HAVE_LIMB64)
    {"Montgomery64", MontgomeryModPower64, true},
#endif
};
// The entry's name becomes part of the test's name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllWays, ModPowerReference, ::testing::ValuesIn(kPowerCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarqo
