// Signing of PIN-pad prompts: the 256-byte signature block built around a
// prompt and the RSA private-key operation (with the Chinese remainder
// theorem) over a PromptSigningKey record.
#pragma once

#include <cstdint>

#include "zarqo/zarqo.h"

namespace zarqo {

constexpr int kSignOk = 0;
constexpr int kSignBlockNotBelowModulus = 1025;  // also: a record of more than 2048 bits
constexpr int kSignKeyUnusable = 1026;           // the signature would not verify
constexpr int kSignInputTooLong = 1030;

constexpr uint32_t kSignatureBlockSize = 256;
constexpr uint32_t kMaxSignInput = kSignatureBlockSize - 11;  // 245
constexpr uint32_t kMaxKeyBits = 2048;

// Signs input (at most 245 bytes) with key: builds the block 00 00 00 L,
// 0xFF..., 00, input, and runs PrivateKeyOperation on it. On 0, output holds
// the signature, (bits + 7) / 8 big-endian bytes (256 for a 2048-bit key),
// and *outputLength that count; on failure neither is written. Returns 0,
// kSignInputTooLong, kSignBlockNotBelowModulus or kSignKeyUnusable. The block is cleared before
// returning in every case.
int SignPrompt(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength,
               const PromptSigningKey* key);

// output = block^d mod n by the CRT, as (bits + 7) / 8 big-endian bytes,
// for either order of the primes, in constant time with respect to the key.
// Writing nothing, returns kSignBlockNotBelowModulus when the block is not
// below the modulus or the record claims more than 2048 bits (its output
// would not fit any caller's buffer), and kSignKeyUnusable when the result
// would not be a signature: one that does not verify with the record's public
// exponent (the first 256 bytes of its unused field, when nonzero) or with
// 65537, 3 or 17, an even modulus, or an output length too short for the
// modulus. Everything
// derived from the key, on the stack too, is cleared before returning.
int PrivateKeyOperation(uint8_t* output, uint32_t* outputLength, const uint8_t* block,
                        uint32_t blockLength, const PromptSigningKey* key);

}  // namespace zarqo
