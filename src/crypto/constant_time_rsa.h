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
// that either order of the primes gives the right value. modulusBits is the
// public bit length of n = pq. Inconsistent values give a wrong s (which
// VerifiedMask then rejects), never a fault. Leaves its work arrays on the
// stack; the caller clears it.
void CrtPrivateKeyOperation(KernelLimb (&s)[kModulusLimbs], const KernelLimb (&c)[kModulusLimbs],
                            const CrtKey& key, unsigned modulusBits,
                            const Montgomery1024Kernel& kernel);

// All ones when s^e mod n equals c, else 0; in constant time with respect to
// s. The modulus n (odd) and the exponent e (en digits, nonzero) are public;
// c is below n.
KernelLimb VerifiedMask(const KernelLimb (&s)[kModulusLimbs], const KernelLimb (&c)[kModulusLimbs],
                        const KernelLimb (&n)[kModulusLimbs], const Digit* e, unsigned en);

// Big-endian bytes to limbs and back, over fixed sizes.
void LimbsFromBytes(KernelLimb* limbs, unsigned count, const uint8_t* bytes, size_t len);
void LimbsToBytes(uint8_t* bytes, size_t len, const KernelLimb* limbs, unsigned count);

}  // namespace zarqo
