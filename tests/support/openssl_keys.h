// OpenSSL as the independent reference for prompt signing: test keys, their
// PromptSigningKey records and OpenSSL's own raw RSA operations.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "key_record.h"
#include "zarqo/zarqo.h"

namespace zarqo::test {

using keyrecord::EvpPkeyPtr;
using keyrecord::MakePromptSigningKey;  // bool MakePromptSigningKey(EVP_PKEY*, PromptSigningKey*)

// A new RSA key (public exponent 65537).
EvpPkeyPtr GenerateTestKey(int bits = 2048);

struct TestKey {
  EVP_PKEY* pkey;           // owned by the cache, lives for the whole process
  PromptSigningKey record;  // the same key as the library takes it
};

// A few 2048-bit keys, each generated on first use and then kept, so a test
// program pays for key generation once.
constexpr size_t kSharedTestKeyCount = 3;
const TestKey& SharedTestKey(size_t index = 0);

// OpenSSL's raw RSA (no padding): block^d mod n and block^e mod n, as many
// bytes as the modulus. Empty on failure.
std::vector<uint8_t> OpenSslPrivateRaw(EVP_PKEY* key, const std::vector<uint8_t>& block);
std::vector<uint8_t> OpenSslPublicRaw(EVP_PKEY* key, const std::vector<uint8_t>& block);

}  // namespace zarqo::test
