#include "crypto/prompt_signing.h"

#include "crypto/bignat.h"
#include "crypto/call_residue.h"
#include "crypto/constant_time.h"
#include "crypto/constant_time_rsa.h"
#include "crypto/signature_check.h"

namespace zarqo {
namespace {

constexpr uint32_t kPrimeBytes = sizeof(PromptSigningKey::prime1);
constexpr size_t kPublicExponentBytes = 256;  // the first half of the field not otherwise read
// The public exponents in use for such keys (payment keys have 3 as well as
// 65537). The record need not carry its own: a signature must verify with
// one of these, or with the record's when it has one.
constexpr Digit kUsualPublicExponents[] = {65537, 3, 17};
constexpr unsigned kUsualExponentCount = sizeof kUsualPublicExponents / sizeof(Digit);

// Well over the private-key operation's deepest stack use (about 9 KiB in an
// optimised build), which it clears when it is done.
constexpr size_t kSigningStackBytes = 32 * 1024;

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

// The values of the key and the block that may be branched on: the modulus,
// the public exponent(s) and the block.
struct PublicValues {
  const uint8_t* block;  // 256 bytes
  KernelLimb c[kModulusLimbs];
  KernelLimb n[kModulusLimbs];
  Digit e[kBigNatDigits];  // the record's own exponent, when en is nonzero
  unsigned en;
  unsigned modulusBits;
};

// Sets everything the key's private fields hold and everything computed
// from them to zero when it goes.
struct SecretWork {
  CrtKey key;
  KernelLimb s[kModulusLimbs];
  uint8_t signature[kSignatureBlockSize];

  SecretWork() = default;
  SecretWork(const SecretWork&) = delete;
  SecretWork& operator=(const SecretWork&) = delete;
  ~SecretWork() { SecureFill(this, 0, sizeof *this); }
};

// Computes the signature and writes it (length bytes) and the length only
// when it verifies with the public exponent; the decision is a mask, so
// neither time nor memory accesses depend on it. Returns kSignOk or
// kSignKeyUnusable, also chosen by the mask.
ZARQO_NOINLINE int SignVerified(uint8_t* output, uint32_t* outputLength, uint32_t length,
                                const PublicValues& values, const PromptSigningKey* record) {
  SecretWork w;
  LimbsFromBytes(w.key.p, kPrimeLimbs, record->prime1, kPrimeBytes);
  LimbsFromBytes(w.key.q, kPrimeLimbs, record->prime2, kPrimeBytes);
  LimbsFromBytes(w.key.dP, kPrimeLimbs, record->exponent1, kPrimeBytes);
  LimbsFromBytes(w.key.dQ, kPrimeLimbs, record->exponent2, kPrimeBytes);
  LimbsFromBytes(w.key.qInv, kPrimeLimbs, record->coefficient, kPrimeBytes);

  const Montgomery1024Kernel& kernel = SelectMontgomery1024Kernel();
  const KernelLimb sound = CrtSign(w.s, values.c, values.n, values.modulusBits, w.key, kernel);

  // A fault in either half (an inconsistent record, a glitch) gives a value
  // right modulo one prime only, which would give the key away: the bytes
  // that would leave are checked with the public exponent modulo n, from
  // the block's and the record's own bytes, before they may.
  LimbsToBytes(w.signature, length, w.s, kModulusLimbs);
  SigningFaultPoint("signature", w.signature, length);
  // A faulty value verifies under none of them. The exponents are public, so
  // which are tried may be branched on.
  KernelLimb verified = 0;
  if (values.en != 0) {
    verified |= SignatureMatchesBlock(w.signature, length, values.block, record->modulus,
                                      {values.e, values.en}, kernel);
  }
  for (unsigned k = 0; k < kUsualExponentCount; ++k) {
    if (values.en == 1 && values.e[0] == kUsualPublicExponents[k]) continue;  // tried already
    verified |= SignatureMatchesBlock(w.signature, length, values.block, record->modulus,
                                      {&kUsualPublicExponents[k], 1}, kernel);
  }
  verified &= sound;

  const uint8_t keepByte = static_cast<uint8_t>(verified);
  for (uint32_t k = 0; k < length; ++k) output[k] = ct::Select(keepByte, w.signature[k], output[k]);
  const uint32_t keep = static_cast<uint32_t>(verified);
  *outputLength = ct::Select(keep, length, *outputLength);
  return static_cast<int>(
      ct::Select(keep, static_cast<uint32_t>(kSignOk), static_cast<uint32_t>(kSignKeyUnusable)));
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

  Digit c[kBigNatDigits];
  Digit n[kBigNatDigits];
  BigNatFromBytes(c, kBigNatDigits, block, blockLength);
  BigNatFromBytes(n, kBigNatDigits, key->modulus, sizeof key->modulus);
  const unsigned nn = BigNatLength(n, kBigNatDigits);

  // Only the nn lowest digits of c take part; a zero modulus (nn = 0)
  // compares equal and is refused here.
  if (BigNatCompare(c, n, nn) >= 0) return kSignBlockNotBelowModulus;
  if (BigNatLength(c, kBigNatDigits) > nn) return kSignBlockNotBelowModulus;

  // The output must hold every value below n, and n must be odd to be a
  // product of two odd primes.
  const uint32_t length = (key->bits + 7u) / 8u;
  const uint32_t modulusBytes = (nn - 1) * 4 + (DigitBitLength(n[nn - 1]) + 7) / 8;
  if (length < modulusBytes || (n[0] & 1) == 0) return kSignKeyUnusable;

  // The block as the check compares with it: its 256 lowest bytes (any
  // above them are zero once c is below n).
  uint8_t blockBytes[kSignatureBlockSize] = {};
  const uint32_t kept = blockLength < kSignatureBlockSize ? blockLength : kSignatureBlockSize;
  ByteCopy(blockBytes + kSignatureBlockSize - kept, block + blockLength - kept, kept);

  PublicValues values;
  values.block = blockBytes;
  LimbsFromBytes(values.c, kModulusLimbs, block, blockLength);
  LimbsFromBytes(values.n, kModulusLimbs, key->modulus, sizeof key->modulus);
  values.modulusBits = (nn - 1) * kDigitBits + DigitBitLength(n[nn - 1]);
  BigNatFromBytes(values.e, kBigNatDigits, key->unused, kPublicExponentBytes);
  values.en = BigNatLength(values.e, kBigNatDigits);

  const int result = SignVerified(output, outputLength, length, values, key);
  // The stack below this frame, where SignVerified and the kernels kept
  // their work arrays and spilled registers.
  ClearStackBelowCaller<kSigningStackBytes>();
  return result;
}

}  // namespace zarqo
