#include "support/openssl_keys.h"

#include <openssl/rsa.h>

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
  if (!ctx || init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
    return {};
  }
  std::vector<uint8_t> out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t length = out.size();
  if (operation(ctx.get(), out.data(), &length, block.data(), block.size()) != 1) return {};
  out.resize(length);
  return out;
}

}  // namespace

EvpPkeyPtr GenerateTestKey(int bits) {
  return keyrecord::GenerateRsaKey(bits);
}

const TestKey& SharedTestKey(size_t index) {
  static TestKey keys[kSharedTestKeyCount];
  static std::once_flag once[kSharedTestKeyCount];
  std::call_once(once[index], [index] {
    keys[index].pkey = GenerateTestKey().release();
    MakePromptSigningKey(keys[index].pkey, &keys[index].record);
  });
  return keys[index];
}

std::vector<uint8_t> OpenSslPrivateRaw(EVP_PKEY* key, const std::vector<uint8_t>& block) {
  return RunRaw(key, block, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt);
}

std::vector<uint8_t> OpenSslPublicRaw(EVP_PKEY* key, const std::vector<uint8_t>& block) {
  return RunRaw(key, block, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt);
}

}  // namespace zarqo::test
