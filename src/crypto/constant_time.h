// Branch-free building blocks for code that handles secret values: every
// condition is a mask word (all ones or all zeros) computed arithmetically,
// never a comparison the compiler could turn into a jump.
#pragma once

#include <cstdint>

namespace zarqo::ct {

// Hides a value from the optimiser, so that it cannot prove a mask is 0 or 1
// and rebuild the branch the mask avoids.
template <typename Word>
inline Word Barrier(Word x) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(x));
  return x;
#else
  volatile Word v = x;
  return v;
#endif
}

// All ones when bit (0 or 1) is 1, else 0.
template <typename Word>
inline Word MaskFromBit(Word bit) {
  return static_cast<Word>(0 - Barrier(bit));
}

// All ones when x is nonzero, else 0.
template <typename Word>
inline Word NonZeroMask(Word x) {
  constexpr unsigned kTop = 8 * sizeof(Word) - 1;
  return MaskFromBit(static_cast<Word>((x | static_cast<Word>(0 - x)) >> kTop));
}

// All ones when x == y, else 0.
template <typename Word>
inline Word EqualMask(Word x, Word y) {
  return static_cast<Word>(~NonZeroMask(static_cast<Word>(x ^ y)));
}

// mask ? x : y.
template <typename Word>
inline Word Select(Word mask, Word x, Word y) {
  return static_cast<Word>(y ^ (mask & (x ^ y)));
}

// r = mask ? a : b over n words.
template <typename Word>
inline void SelectWords(Word* r, Word mask, const Word* a, const Word* b, unsigned n) {
  for (unsigned i = 0; i < n; ++i) r[i] = Select(mask, a[i], b[i]);
}

}  // namespace zarqo::ct
