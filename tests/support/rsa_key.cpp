/*
 * Makes one RSA key per process with OpenSSL and signs with it in plain big-number arithmetic. The
 * key's numbers are copied out as big-endian bytes, so the OpenSSL key can be freed at once. To
 * sign, a caller lays out the input with SignatureBlock and passes the block to RsaPrivate.
 */
#include "support/rsa_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace zarqo::test {
namespace {

std::vector<uint8_t> Param(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which is then freed here. After a failed
  // lookup it is still null, which BN_free accepts, and the result is empty.
  BIGNUM* value = nullptr;
  std::vector<uint8_t> bytes;
  if (EVP_PKEY_get_bn_param(key, name, &value) == 1) {
    bytes.resize(BN_num_bytes(value));
    BN_bn2bin(value, bytes.data());
  }
  BN_free(value);
  return bytes;
}

}  // namespace

const RsaTestKey& TestKey() {
  // The language runs this initialiser once, even when several threads arrive together.
  static const RsaTestKey key = [] {
    RsaTestKey made;
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    made.modulus = Param(pkey, OSSL_PKEY_PARAM_RSA_N);
    made.exponent = Param(pkey, OSSL_PKEY_PARAM_RSA_E);
    made.privateExponent = Param(pkey, OSSL_PKEY_PARAM_RSA_D);
    EVP_PKEY_free(pkey);
    return made;
  }();
  return key;
}

std::vector<uint8_t> RsaPrivate(const RsaTestKey& key, const std::vector<uint8_t>& block) {
  BN_CTX* context = BN_CTX_new();
  BIGNUM* m = BN_bin2bn(block.data(), static_cast<int>(block.size()), nullptr);
  BIGNUM* n = BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr);
  BIGNUM* d =
      BN_bin2bn(key.privateExponent.data(), static_cast<int>(key.privateExponent.size()), nullptr);
  BIGNUM* s = BN_new();
  std::vector<uint8_t> signature(256);
  BN_mod_exp(s, m, d, n, context);
  // Pads with leading zeros to 256 bytes; a result with a zero top byte would otherwise come out
  // shorter.
  BN_bn2binpad(s, signature.data(), static_cast<int>(signature.size()));
  BN_free(s);
  BN_free(d);
  BN_free(n);
  BN_free(m);
  BN_CTX_free(context);
  return signature;
}

std::vector<uint8_t> SignatureBlock(const std::vector<uint8_t>& input) {
  const size_t length = input.size();
  std::vector<uint8_t> block(256, 0xFF);
  block[0] = block[1] = block[2] = 0;
  block[3] = static_cast<uint8_t>(length);
  // For 4 input bytes the zero goes to index 251 and the input to 252 to 255. The three zero bytes
  // in front keep the block's value below a 2048-bit modulus.
  block[255 - length] = 0;
  std::copy(input.begin(), input.end(), block.begin() + (256 - length));
  return block;
}

}  // namespace zarqo::test
