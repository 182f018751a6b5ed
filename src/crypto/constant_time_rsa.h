// The RSA private-key operation with the Chinese remainder theorem for keys
// of up to 2048 bits, in constant time: its time and memory accesses depend
// only on the fixed sizes (1024-bit primes, 2048-bit values), never on the
// key, the primes' order or the input. Every number is an array of limbs,
// least significant first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/montgomery1024.h"

namespace zarqo {

constexpr unsigned kPrimeLimbs = kKernelLimbs;        // a value modulo one prime
constexpr unsigned kModulusLimbs = 2 * kKernelLimbs;  // a value modulo n

// The private half of a key: the two primes (in either order), the CRT
// exponents and q^-1 mod p.
struct CrtKey {
  KernelLimb p[kPrimeLimbs];
  KernelLimb q[kPrimeLimbs];
  KernelLimb dP[kPrimeLimbs];
  KernelLimb dQ[kPrimeLimbs];
  KernelLimb qInv[kPrimeLimbs];
};

// s = c^d mod pq, for any c below 2^2048: m_p = c^dP mod p, m_q = c^dQ mod q,
// s = ((m_p - m_q) qInv mod p) q + m_q, with m_q reduced modulo p first so
// that either order of the primes gives the right value. Returns all ones
// when the key's values belong together (p and q odd, n = p q, q qInv = 1
// mod p), else 0. It does not check s: a glitch in the arithmetic gives a
// wrong s, which the caller's check modulo n refuses. Time and memory
// accesses depend only on the public values. Leaves work arrays on the
// stack; the caller clears it.
KernelLimb CrtSign(KernelLimb (&s)[kModulusLimbs], const KernelLimb (&c)[kModulusLimbs],
                   const KernelLimb (&n)[kModulusLimbs], unsigned modulusBits, const CrtKey& key,
                   const Montgomery1024Kernel& kernel);

// The known-answer test of a kernel: one fixed key and block give the same
// value on a as on b.
bool KernelsSignAlike(const Montgomery1024Kernel& a, const Montgomery1024Kernel& b);

// For tests, which play the part of a glitch: a hook that sees each
// intermediate of the signing code as soon as it is computed (a name, its
// bytes) and may change it. Nothing in the library sets it.
using SigningFaultHook = void (*)(const char* name, void* bytes, size_t size);
void SetSigningFaultHookForTesting(SigningFaultHook hook);
// Hands an intermediate to the hook, when one is set.
void SigningFaultPoint(const char* name, void* bytes, size_t size);

// Big-endian bytes to limbs and back, over fixed sizes.
void LimbsFromBytes(KernelLimb* limbs, unsigned count, const uint8_t* bytes, size_t len);
void LimbsToBytes(uint8_t* bytes, size_t len, const KernelLimb* limbs, unsigned count);

}  // namespace zarqo
