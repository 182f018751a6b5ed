#include "crypto/prompt_signing.h"

#include "crypto/bignat.h"

namespace zarqo {
namespace {

constexpr uint32_t kPrimeBytes = sizeof(PromptSigningKey::prime1);

// The numbers of one private-key operation. They hold key material, so they
// are cleared however the operation ends; the modulus, being public, lives
// outside.
struct CrtNumbers {
  Digit c[kBigNatDigits] = {};
  Digit p[kBigNatDigits] = {};
  Digit q[kBigNatDigits] = {};
  Digit dP[kBigNatDigits] = {};
  Digit dQ[kBigNatDigits] = {};
  Digit qInv[kBigNatDigits] = {};
  Digit cP[kBigNatDigits] = {};
  Digit cQ[kBigNatDigits] = {};
  Digit mP[kBigNatDigits] = {};
  Digit mQ[kBigNatDigits] = {};
  Digit t[kBigNatDigits] = {};

  CrtNumbers() = default;
  CrtNumbers(const CrtNumbers&) = delete;
  CrtNumbers& operator=(const CrtNumbers&) = delete;
  ~CrtNumbers() { SecureFill(this, 0, sizeof *this); }
};

// Block layout: 00 00 00 L, then 251 - L bytes of 0xFF, 00, the input.
void BuildSignatureBlock(uint8_t (&block)[kSignatureBlockSize], const uint8_t* input,
                         uint32_t inputLength) {
  const uint32_t inputStart = kSignatureBlockSize - inputLength;
  block[0] = block[1] = block[2] = 0x00;
  block[3] = static_cast<uint8_t>(inputLength);
  SecureFill(block + 4, 0xFF, inputStart - 5);
  block[inputStart - 1] = 0x00;
  ByteCopy(block + inputStart, input, inputLength);
}

}  // namespace

int SignPrompt(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength,
               const PromptSigningKey* key) {
  if (inputLength > kMaxSignInput) return kSignInputTooLong;
  uint8_t block[kSignatureBlockSize];
  BuildSignatureBlock(block, input, inputLength);
  const int result = PrivateKeyOperation(output, outputLength, block, sizeof block, key);
  SecureFill(block, 0, sizeof block);
  return result;
}

int PrivateKeyOperation(uint8_t* output, uint32_t* outputLength, const uint8_t* block,
                        uint32_t blockLength, const PromptSigningKey* key) {
  // A record claiming more bits than the modulus field holds would have us
  // write more than 256 bytes of output; no caller's buffer is sized for it.
  if (key->bits > kMaxKeyBits) return kSignBlockNotBelowModulus;

  CrtNumbers k;
  Digit n[kBigNatDigits];
  BigNatFromBytes(k.c, kBigNatDigits, block, blockLength);
  BigNatFromBytes(k.p, kBigNatDigits, key->prime1, kPrimeBytes);
  BigNatFromBytes(k.q, kBigNatDigits, key->prime2, kPrimeBytes);
  BigNatFromBytes(k.dP, kBigNatDigits, key->exponent1, kPrimeBytes);
  BigNatFromBytes(k.dQ, kBigNatDigits, key->exponent2, kPrimeBytes);
  BigNatFromBytes(n, kBigNatDigits, key->modulus, sizeof key->modulus);
  BigNatFromBytes(k.qInv, kBigNatDigits, key->coefficient, kPrimeBytes);

  const unsigned cn = BigNatLength(k.c, kBigNatDigits);
  const unsigned pn = BigNatLength(k.p, kBigNatDigits);
  const unsigned nn = BigNatLength(n, kBigNatDigits);

  // Only the nn lowest digits of c take part; a zero modulus (nn = 0)
  // compares equal and is refused here.
  if (BigNatCompare(k.c, n, nn) >= 0) return kSignBlockNotBelowModulus;
  const uint32_t length = (key->bits + 7u) / 8u;

  BigNatRemainder(k.cP, k.c, cn, k.p, pn);
  BigNatRemainder(k.cQ, k.c, cn, k.q, pn);

  // m_p = c^dP mod p, m_q = c^dQ mod q: the q side uses p's digit count, q
  // being the smaller prime.
  BigNatModPower(k.mP, k.cP, k.dP, pn, k.p, pn);
  BigNatModPower(k.mQ, k.cQ, k.dQ, pn, k.q, pn);

  // t = ((m_p - m_q) mod p) * qInv mod p, then c^d mod n = t * q + m_q.
  if (BigNatCompare(k.mP, k.mQ, pn) >= 0) {
    BigNatSubtract(k.t, k.mP, k.mQ, pn);
  } else {
    BigNatSubtract(k.t, k.mQ, k.mP, pn);
    BigNatSubtract(k.t, k.p, k.t, pn);
  }
  BigNatModMultiply(k.t, k.t, k.qInv, k.p, pn);
  BigNatMultiply(k.t, k.t, k.q, pn);
  BigNatAdd(k.t, k.t, k.mQ, nn);

  BigNatToBytes(output, length, k.t, nn);
  *outputLength = length;
  return kSignOk;
}

}  // namespace zarqo
