/*
 * Loads an RSA public key as two big-endian byte strings, n and e. The file is tried as PEM first
 * and then as two hex lines, and either way counts only if both numbers come out non-empty.
 */
#include "public_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>

namespace zarqo::sim {
namespace {

// OpenSSL allocates value, so it is freed here. A parameter the key lacks, such as n in an EC key,
// gives empty bytes, which LoadPem reports as failure.
Bytes Parameter(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  Bytes bytes;
  if (EVP_PKEY_get_bn_param(key, name, &value) == 1) {
    bytes.resize(BN_num_bytes(value));
    BN_bn2bin(value, bytes.data());
  }
  BN_free(value);
  return bytes;
}

bool LoadPem(const std::string& path, Bytes& modulus, Bytes& exponent) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  EVP_PKEY* key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (key == nullptr) return false;
  modulus = Parameter(key, OSSL_PKEY_PARAM_RSA_N);
  exponent = Parameter(key, OSSL_PKEY_PARAM_RSA_E);
  EVP_PKEY_free(key);
  return !modulus.empty() && !exponent.empty();
}

bool LoadHexLines(const std::string& path, Bytes& modulus, Bytes& exponent) {
  std::ifstream file(path);
  std::string n;
  std::string e;
  if (!std::getline(file, n) || !std::getline(file, e)) return false;
  modulus = BytesFromHex(n);
  exponent = BytesFromHex(e);
  return !modulus.empty() && !exponent.empty();
}

}  // namespace

// A failed attempt may leave something in the outputs, so use them only when this returns true.
bool LoadPublicKeyFile(const std::string& path, Bytes& modulus, Bytes& exponent) {
  return LoadPem(path, modulus, exponent) || LoadHexLines(path, modulus, exponent);
}

}  // namespace zarqo::sim
