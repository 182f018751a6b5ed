// The check every signature passes before it leaves: raised to the public
// exponent modulo n it must give back the block, computed from the bytes
// that would be released, the block's own bytes and the record's modulus,
// with arithmetic of its own. Nothing in it comes from the private-key
// operation, so a glitch there (in c mod p, a Montgomery constant, an
// exponentiation) cannot also make the check pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bignat.h"
#include "crypto/montgomery1024.h"

namespace zarqo {

// A public exponent: digits of 32 bits, least significant first, count of
// them at least 1, the top one nonzero.
struct PublicExponent {
  const Digit* digits;
  unsigned count;
};

// All ones when the signature (length big-endian bytes, at most 256) is below
// the modulus (256 big-endian bytes, odd) and signature^e mod modulus equals
// the 256-byte block, else 0. Time and memory accesses depend on the modulus
// and e only, never on the signature, which must not leak when it fails.
KernelLimb SignatureMatchesBlock(const uint8_t* signature, size_t length, const uint8_t* block,
                                 const uint8_t* modulus, const PublicExponent& e);

}  // namespace zarqo
