// Reads the public half of the prompt-signing key for the simulator: a PEM
// public key (what zarqo-keytool public writes), or two lines of hex, the
// modulus n and then the exponent e.
#pragma once

#include <string>

#include "terminal.h"

namespace zarqo::sim {

bool LoadPublicKeyFile(const std::string& path, Bytes& modulus, Bytes& exponent);

// The published test-only key's public half (tools/cli/test_key), big-endian.
const Bytes& TestKeyModulus();
const Bytes& TestKeyExponent();

}  // namespace zarqo::sim
