// libFuzzer target: every arithmetic operation on operands taken from the
// input, checked against OpenSSL's BIGNUM. A mismatch aborts.
//
// Input: byte 0 picks the operation, bytes 1 and 2 the sizes (or the shift
// count), the rest fills the operands' digits in turn.
#include <openssl/bn.h>

#include <cstdlib>
#include <vector>

#include "crypto/bignat.h"
#include "crypto/montgomery.h"
#include "support/openssl_keys.h"

namespace {

using zarqo::Digit;
using zarqo::test::BnPtr;
using zarqo::test::BnToDigits;
using zarqo::test::DigitsToBn;
using Number = std::vector<Digit>;

// Exponents of up to 256 bits keep a run fast; the unit tests cover the full
// length.
constexpr unsigned kMaxExponentDigits = 8;

struct CtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

// Turns the fuzz bytes into numbers, front to back. Once the input is used up every read gives
// zero, so a short input still yields complete operands and nothing is read outside the data.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
  // Both bounds can occur, and high must not be below low. Count(0, 31) on a byte of 33 gives 33 %
  // 32 = 1.
  unsigned Count(unsigned low, unsigned high) { return low + Byte() % (high - low + 1); }
  // Digits fill from the least significant up, but within a digit the first byte read is the
  // highest: 12 34 56 78 becomes 0x12345678.
  Number Operand(unsigned n) {
    Number a(n);
    for (auto& digit : a) {
      for (int i = 0; i < 4; ++i) digit = (digit << 8) | Byte();
    }
    return a;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

BnPtr Bn(const Number& a) {
  return DigitsToBn(a.data(), static_cast<unsigned>(a.size()));
}

// The reference takes the size of ours, so leading zero digits are compared too. A value that
// BnToDigits rejects counts as a mismatch.
void CheckEquals(const Number& ours, const BIGNUM* expected) {
  Number reference(ours.size());
  Check(BnToDigits(expected, reference.data(), static_cast<unsigned>(reference.size())));
  Check(ours == reference);
}

BnPtr NewBn() {
  return BnPtr(BN_new());
}

}  // namespace

// The BN_CTX is static, so one scratch context serves all runs. An operation that cannot take a
// zero divisor or modulus ends its run early without a check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  Input in(data, size);
  const uint8_t operation = in.Byte();
  const unsigned n = in.Count(1, zarqo::kBigNatDigits);
  BnPtr expected = NewBn();

  switch (operation % 8) {
    case 0: {  // add and subtract, carry and borrow included
      // Declarators in one declaration are evaluated left to right, so b always takes its bytes
      // before c and a saved input replays the same way.
      const Number b = in.Operand(n), c = in.Operand(n);
      Number a(n + 1);
      a[n] = zarqo::BigNatAdd(a.data(), b.data(), c.data(), n);
      BN_add(expected.get(), Bn(b).get(), Bn(c).get());
      CheckEquals(a, expected.get());
      const Digit borrow = zarqo::BigNatSubtract(a.data(), b.data(), c.data(), n);
      // For n = 1, 3 - 5 leaves 0xFFFFFFFE with borrow 1, so the top digit is 0, matching 2^32 -
      // 2. For 5 - 3 the top digit is 1, matching 2^32 + 2. The reference thus never goes
      // negative.
      a[n] = 1 - borrow;
      BN_zero(expected.get());  // b - c + 2^(32n): the borrow shows as the top bit
      BN_set_bit(expected.get(), static_cast<int>(32 * n));
      BN_add(expected.get(), expected.get(), Bn(b).get());
      BN_sub(expected.get(), expected.get(), Bn(c).get());
      CheckEquals(a, expected.get());
      break;
    }
    case 1: {  // multiply
      const Number b = in.Operand(n), c = in.Operand(n);
      Number a(2 * n);
      zarqo::BigNatMultiply(a.data(), b.data(), c.data(), n);
      BN_mul(expected.get(), Bn(b).get(), Bn(c).get(), ctx.get());
      CheckEquals(a, expected.get());
      break;
    }
    case 2: {  // divide and remainder
      // The dividend's size is drawn apart from the divisor's, so dividends shorter than the
      // divisor occur as well.
      const unsigned cn = in.Count(1, zarqo::kBigNatProductDigits);
      const Number c = in.Operand(cn), d = in.Operand(n);
      if (BN_is_zero(Bn(d).get())) break;
      Number q(cn), r(n);
      zarqo::BigNatDivide(q.data(), r.data(), c.data(), cn, d.data(), n);
      BnPtr remainder = NewBn();
      BN_div(expected.get(), remainder.get(), Bn(c).get(), Bn(d).get(), ctx.get());
      CheckEquals(q, expected.get());
      CheckEquals(r, remainder.get());
      break;
    }
    case 3: {  // modular multiply
      const Number b = in.Operand(n), c = in.Operand(n), d = in.Operand(n);
      if (BN_is_zero(Bn(d).get())) break;
      Number a(n);
      // b and c go in unreduced and may exceed d.
      zarqo::BigNatModMultiply(a.data(), b.data(), c.data(), d.data(), n);
      BN_mod_mul(expected.get(), Bn(b).get(), Bn(c).get(), Bn(d).get(), ctx.get());
      CheckEquals(a, expected.get());
      break;
    }
    case 4: {  // modular power: moduli of every size, exponents kept short for speed
      Number d = in.Operand(n);
      const bool odd = in.Byte() & 1;
      // One input bit settles the parity. Clearing the low bit can turn d = 1 into 0, so the zero
      // test has to come after this line.
      d[0] = odd ? d[0] | 1 : d[0] & ~1u;
      if (BN_is_zero(Bn(d).get())) break;
      const unsigned cn = in.Count(1, n < kMaxExponentDigits ? n : kMaxExponentDigits);
      const Number c = in.Operand(cn);
      Number b = in.Operand(n);
      // The base is brought below the modulus before either power function sees it.
      BN_mod(expected.get(), Bn(b).get(), Bn(d).get(), ctx.get());
      Check(BnToDigits(expected.get(), b.data(), n));
      Number a(n);
      zarqo::BigNatModPower(a.data(), b.data(), c.data(), cn, d.data(), n);
      BN_mod_exp(expected.get(), Bn(b).get(), Bn(c).get(), Bn(d).get(), ctx.get());
      // BN_mod_exp gives 0 for a zero exponent modulo 1; for larger moduli it already gives 1.
      if (BN_is_zero(Bn(c).get())) BN_one(expected.get());  // 1, even modulo 1
      CheckEquals(a, expected.get());
      // Montgomery reduction needs an odd modulus, since an even one has no inverse modulo 2^32.
      if (odd && !BN_is_zero(Bn(c).get())) {  // the 32-bit-limb Montgomery path too
        zarqo::MontgomeryModPower32(a.data(), b.data(), c.data(), cn, d.data(), n);
        CheckEquals(a, expected.get());
      }
      break;
    }
    case 5: {  // shifts, in place
      const unsigned s = in.Count(0, 31);
      const Number b = in.Operand(n);
      Number a = b;
      const Digit outLeft = zarqo::BigNatShiftLeft(a.data(), a.data(), s, n);
      BN_lshift(expected.get(), Bn(b).get(), static_cast<int>(s));
      // The bits shifted out become an extra top digit: 0xF0000001 shifted by 4 leaves 0x00000010
      // and hands back 0xF.
      Number wide = a;
      wide.push_back(outLeft);
      CheckEquals(wide, expected.get());
      a = b;
      const Digit outRight = zarqo::BigNatShiftRight(a.data(), a.data(), s, n);
      BN_rshift(expected.get(), Bn(b).get(), static_cast<int>(s));
      CheckEquals(a, expected.get());
      // The bits that drop out come back at the top of a digit: 0x2B shifted by 4 returns
      // 0xB0000000. A zero shift is handled apart because shifting a 32-bit digit by 32 is
      // undefined.
      Check(outRight == (s ? (b[0] & ((1u << s) - 1)) << (32 - s) : 0));
      break;
    }
    case 6: {  // bytes in and out
      const size_t len = in.Count(0, 4 * zarqo::kBigNatDigits + 8);
      std::vector<uint8_t> bytes(len);
      for (auto& byte : bytes) byte = in.Byte();
      Number a(n);
      zarqo::BigNatFromBytes(a.data(), n, bytes.data(), len);
      BN_bin2bn(bytes.data(), static_cast<int>(len), expected.get());
      // Bytes beyond n digits are expected to be dropped from the high end: with n = 1, 01 02 03
      // 04 05 reads as 0x02030405.
      BN_mask_bits(expected.get(), static_cast<int>(32 * n));
      CheckEquals(a, expected.get());
      std::vector<uint8_t> out(len), reference(len);
      // When len exceeds the number's 4 * n bytes, the front must be zero-filled: that same value
      // written to 5 bytes is 00 02 03 04 05.
      zarqo::BigNatToBytes(out.data(), len, a.data(), n);
      BN_mask_bits(expected.get(), static_cast<int>(8 * len));
      Check(BN_bn2binpad(expected.get(), reference.data(), static_cast<int>(len)) >= 0);
      Check(out == reference);
      break;
    }
    default: {  // subtract a digit multiple, compare, length
      const Number b = in.Operand(n), d = in.Operand(n);
      const Digit x = in.Operand(1)[0];
      Number a(n);
      const Digit borrow = zarqo::BigNatSubtractProduct(a.data(), b.data(), x, d.data(), n);
      // Moving the product across keeps both sides non-negative. With n = 1, b = 1, x = 3 and d =
      // 2, a is 0xFFFFFFFB and the borrow 1, and both sides come to 2^32 + 1.
      if (x != 0) {  // a + x * d == b + borrow * 2^(32n)
        BnPtr right = NewBn();
        BN_copy(expected.get(), Bn(d).get());
        BN_mul_word(expected.get(), x);
        BN_add(expected.get(), expected.get(), Bn(a).get());
        BN_set_word(right.get(), borrow);
        BN_lshift(right.get(), right.get(), static_cast<int>(32 * n));
        BN_add(right.get(), right.get(), Bn(b).get());
        Check(BN_cmp(expected.get(), right.get()) == 0);
      }
      // BN_cmp returns exactly -1, 0 or 1, so BigNatCompare must return those values and not just
      // the right sign.
      Check(zarqo::BigNatCompare(b.data(), d.data(), n) == BN_cmp(Bn(b).get(), Bn(d).get()));
      // The bit count is rounded up to whole digits: 33 bits give (33 + 31) / 32 = 2, and zero
      // gives 0.
      Check(zarqo::BigNatLength(b.data(), n) ==
            static_cast<unsigned>((BN_num_bits(Bn(b).get()) + 31) / 32));
      break;
    }
  }
  return 0;
}
