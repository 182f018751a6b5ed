// Conversion between standard RSA private keys (OpenSSL's EVP_PKEY, PEM or
// DER files) and the library's 1410-byte PromptSigningKey record. Used by
// zarqo-keytool, the tests and the benchmarks; the library itself never
// links OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "zarqo/zarqo.h"

namespace zarqo::keyrecord {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

constexpr int kRecordBits = 2048;

// Fills record from an RSA key of at most 2048 bits with two primes. The
// primes are ordered so that prime1 > prime2 (swapping the CRT exponents and
// recomputing the coefficient when needed). The 512 bytes the library does
// not read hold the public exponent and then the private exponent, 256
// big-endian bytes each. Returns false for anything else.
bool MakePromptSigningKey(EVP_PKEY* key, PromptSigningKey* record);

// A new RSA key of the given size with public exponent 65537.
EvpPkeyPtr GenerateRsaKey(int bits = kRecordBits);

// Every function below that takes `error` puts the reason of a failure
// there when it is not null. Files are written as key_file.h says: a new
// file of mode 0600 renamed over the target.

// Reads a private key file, PEM (PKCS #1 or PKCS #8) or DER (either form).
// Returns null when the file holds no readable private key.
EvpPkeyPtr LoadPrivateKeyFile(const std::string& path, std::string* error = nullptr);

// Writes the public half as a PEM SubjectPublicKeyInfo ("PUBLIC KEY").
bool WritePublicKeyPem(EVP_PKEY* key, const std::string& path, std::string* error = nullptr);
// Writes the private key as PEM (PKCS #8), unencrypted.
bool WritePrivateKeyPem(EVP_PKEY* key, const std::string& path, std::string* error = nullptr);

// The record as a file of exactly 1410 bytes, the field bits little-endian.
bool WriteKeyRecordFile(const PromptSigningKey& record, const std::string& path,
                        std::string* error = nullptr);
bool ReadKeyRecordFile(const std::string& path, PromptSigningKey* record,
                       std::string* error = nullptr);

}  // namespace zarqo::keyrecord
