// A 2048-bit RSA key made with OpenSSL, for signing prompt blocks the way the
// library does and checking what the simulator accepts.
#pragma once

#include <cstdint>
#include <vector>

namespace zarqo::test {

struct RsaTestKey {
  std::vector<uint8_t> modulus;   // n, 256 bytes big-endian
  std::vector<uint8_t> exponent;  // e
  std::vector<uint8_t> privateExponent;
};

// One key per process, made on first use.
const RsaTestKey& TestKey();

// block^d mod n, 256 bytes big-endian.
std::vector<uint8_t> RsaPrivate(const RsaTestKey& key, const std::vector<uint8_t>& block);

// The 256-byte signature block around input: 00 00 00 L, FF..., 00, input.
std::vector<uint8_t> SignatureBlock(const std::vector<uint8_t>& input);

}  // namespace zarqo::test
