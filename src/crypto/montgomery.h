// Modular exponentiation for odd moduli with every product reduced by
// Montgomery multiplication instead of division. Same results and the same
// sequence of squarings and multiplications as BigNatModPower.
#pragma once

#include "crypto/bignat.h"
#include "crypto/montgomery_kernels.h"

namespace zarqo {

// a (dn digits) = b^c mod d for an odd d, an exponent c with at least one
// significant digit and b of dn digits. Picks the widest limb the compiler
// offers.
void MontgomeryModPower(Digit* a, const Digit* b, const Digit* c, unsigned cn, const Digit* d,
                        unsigned dn);

// The same on 32-bit limbs, and (where the compiler has a 128-bit integer) on
// 64-bit limbs; both are tested against the same reference.
void MontgomeryModPower32(Digit* a, const Digit* b, const Digit* c, unsigned cn, const Digit* d,
                          unsigned dn);
#if defined(ZARQO_HAVE_LIMB64)
void MontgomeryModPower64(Digit* a, const Digit* b, const Digit* c, unsigned cn, const Digit* d,
                          unsigned dn);
#endif

}  // namespace zarqo
