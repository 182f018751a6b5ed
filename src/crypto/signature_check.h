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
// The power runs on the kernel's own arithmetic where it has one (its
// modulusPower), else on portable 64-bit products; the constants are the
// check's own either way.
KernelLimb SignatureMatchesBlock(const uint8_t* signature, size_t length, const uint8_t* block,
                                 const uint8_t* modulus, const PublicExponent& e,
                                 const Montgomery1024Kernel& kernel);

// The check's power alone: result = signature^e mod modulus (for a signature
// below it), as SignatureMatchesBlock computes it on the kernel; for the
// known-answer test of a kernel.
void PublicPower(KernelLimb (&result)[2 * kKernelLimbs], const uint8_t* signature, size_t length,
                 const uint8_t* modulus, const PublicExponent& e,
                 const Montgomery1024Kernel& kernel);

}  // namespace zarqo
