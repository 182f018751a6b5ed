/*
 * Makes RSA keys and computes with them through OpenSSL, so that tests have results to compare
 * with. The two raw operations share one helper and differ only in the pair of OpenSSL functions
 * they pass to it. Shared keys are built once per slot and kept together with their record, while
 * the swapped record and the expected block depend on their arguments alone.
 */
#include "support/openssl_keys.h"

#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace zarqo::test {
namespace {

using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

using RawOperationInit = int (*)(EVP_PKEY_CTX*);
using RawOperation = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

std::vector<uint8_t> RunRaw(EVP_PKEY* key, const std::vector<uint8_t>& block, RawOperationInit init,
                            RawOperation operation) {
  CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  // The padding can be set only once the operation is initialised, so the order of these calls
  // matters. Without padding the block is taken as one big number, which must be below the modulus
  // or the operation fails.
  if (!ctx || init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
    return {};
  }
  std::vector<uint8_t> out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t length = out.size();
  // length goes in as the room in out and comes back as the number of bytes written.
  if (operation(ctx.get(), out.data(), &length, block.data(), block.size()) != 1) return {};
  out.resize(length);
  return out;
}

}  // namespace

EvpPkeyPtr GenerateTestKey(int bits, unsigned publicExponent) {
  if (publicExponent == 65537) return keyrecord::GenerateRsaKey(bits);
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  BnPtr e(BN_new());
  EVP_PKEY* key = nullptr;
  if (ctx && e && BN_set_word(e.get(), publicExponent) == 1 &&
      EVP_PKEY_keygen_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) == 1 &&
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) == 1) {
    // When a step fails, key stays null and the caller gets an empty pointer.
    EVP_PKEY_keygen(ctx.get(), &key);
  }
  return EvpPkeyPtr(key);
}

const TestKey& SharedTestKey(size_t index) {
  static TestKey keys[kSharedTestKeyCount];
  static std::once_flag once[kSharedTestKeyCount];
  // Threads that ask for the same slot wait for the first one to fill it; other slots are not held
  // up. The released key belongs to the static array from here on. The index must be below
  // kSharedTestKeyCount.
  std::call_once(once[index], [index] {
    keys[index].pkey = GenerateTestKey().release();
    MakePromptSigningKey(keys[index].pkey, &keys[index].record);
  });
  return keys[index];
}

PromptSigningKey WithPrimesSwapped(const PromptSigningKey& record) {
  PromptSigningKey swapped = record;
  std::memcpy(swapped.prime1, record.prime2, sizeof swapped.prime1);
  std::memcpy(swapped.prime2, record.prime1, sizeof swapped.prime2);
  std::memcpy(swapped.exponent1, record.exponent2, sizeof swapped.exponent1);
  std::memcpy(swapped.exponent2, record.exponent1, sizeof swapped.exponent2);
  BnPtr p(BN_bin2bn(swapped.prime1, sizeof swapped.prime1, nullptr));
  BnPtr q(BN_bin2bn(swapped.prime2, sizeof swapped.prime2, nullptr));
  BN_CTX* ctx = BN_CTX_new();
  // The coefficient is the inverse of the second prime modulo the first, so swapping the primes
  // changes it. With 11 and 5 it is 9, as 5 * 9 = 45 = 4 * 11 + 1; with 5 and 11 it is 1.
  BnPtr qInv(BN_mod_inverse(nullptr, q.get(), p.get(), ctx));
  BN_CTX_free(ctx);
  BN_bn2binpad(qInv.get(), swapped.coefficient, sizeof swapped.coefficient);
  return swapped;
}

std::vector<uint8_t> OpenSslPrivateRaw(EVP_PKEY* key, const std::vector<uint8_t>& block) {
  return RunRaw(key, block, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt);
}

std::vector<uint8_t> OpenSslPublicRaw(EVP_PKEY* key, const std::vector<uint8_t>& block) {
  return RunRaw(key, block, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt);
}

std::vector<uint8_t> ExpectedSignatureBlock(const std::vector<uint8_t>& input) {
  std::vector<uint8_t> block(256, 0xFF);
  block[0] = block[1] = block[2] = 0;
  block[3] = static_cast<uint8_t>(input.size());
  // For 8 input bytes the zero goes to index 247, the input fills 248 to 255 and FF remains in 4
  // to 246. Above 251 bytes the input would run into the length byte.
  block[255 - input.size()] = 0;
  std::copy(input.begin(), input.end(), block.end() - static_cast<long>(input.size()));
  return block;
}

}  // namespace zarqo::test
