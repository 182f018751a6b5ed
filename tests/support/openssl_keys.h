// OpenSSL as the independent reference for prompt signing: test keys, their
// PromptSigningKey records and OpenSSL's own raw RSA operations.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/bignat.h"
#include "key_record.h"
#include "zarqo/zarqo.h"

namespace zarqo::test {

using keyrecord::EvpPkeyPtr;
using keyrecord::MakePromptSigningKey;  // bool MakePromptSigningKey(EVP_PKEY*, PromptSigningKey*)

// A new RSA key (public exponent 65537 unless given).
EvpPkeyPtr GenerateTestKey(int bits = 2048, unsigned publicExponent = 65537);

struct TestKey {
  EVP_PKEY* pkey;           // owned by the cache, lives for the whole process
  PromptSigningKey record;  // the same key as the library takes it
};

// A few 2048-bit keys, each generated on first use and then kept, so a test
// program pays for key generation once.
constexpr size_t kSharedTestKeyCount = 3;
const TestKey& SharedTestKey(size_t index = 0);

// The same key with the primes the other way round (p < q when the record
// had p > q): primes and CRT exponents swapped, the coefficient recomputed.
PromptSigningKey WithPrimesSwapped(const PromptSigningKey& record);

// OpenSSL's raw RSA (no padding): block^d mod n and block^e mod n, as many
// bytes as the modulus. Empty on failure.
std::vector<uint8_t> OpenSslPrivateRaw(EVP_PKEY* key, const std::vector<uint8_t>& block);
std::vector<uint8_t> OpenSslPublicRaw(EVP_PKEY* key, const std::vector<uint8_t>& block);

// The 256-byte block a prompt signature covers, built independently of the
// library: 00 00 00 L, FF..., 00, then the L input bytes.
std::vector<uint8_t> ExpectedSignatureBlock(const std::vector<uint8_t>& input);

// BIGNUM conversions of digit arrays that do not go through the code under
// test (header-only, for the fuzzer too).
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

inline BnPtr DigitsToBn(const Digit* a, unsigned n) {
  std::vector<uint8_t> little(4 * static_cast<size_t>(n) + 1);
  for (unsigned i = 0; i < n; ++i) {
    for (unsigned j = 0; j < 4; ++j) little[4 * i + j] = static_cast<uint8_t>(a[i] >> (8 * j));
  }
  return BnPtr(BN_lebin2bn(little.data(), static_cast<int>(4 * n), nullptr));
}

// The value of bn as n digits; false when it does not fit.
inline bool BnToDigits(const BIGNUM* bn, Digit* a, unsigned n) {
  std::vector<uint8_t> little(4 * static_cast<size_t>(n));
  if (BN_bn2lebinpad(bn, little.data(), static_cast<int>(little.size())) < 0) return false;
  for (unsigned i = 0; i < n; ++i) {
    a[i] = 0;
    for (unsigned j = 0; j < 4; ++j) a[i] |= static_cast<Digit>(little[4 * i + j]) << (8 * j);
  }
  return true;
}

}  // namespace zarqo::test
