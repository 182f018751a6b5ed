// The tap's second line of masking, which knows nothing of commands or
// windows: bytes from the terminal that look like card data are masked
// wherever they come. Card data is taken to look like one of
// - a card number: 13 to 19 digits that pass the Luhn check, as ASCII
//   digits, as packed BCD (two digits a byte, from a byte boundary), or as
//   hex text of ASCII digits ("3431..."), which is how a direct I/O reply may
//   carry one;
// - a track: a start sentinel (';', '%B') or a field separator ('=', '^', or
//   the nibble D of packed track 2 data) beside a run of at least 8 digits,
//   in ASCII, in packed BCD or in hex text.
// Packed BCD is looked for only in bytes that are not all printable text
// (a version text such as "T100 FW 1" is decimal nibble for nibble); a card
// number whose BCD bytes are all printable by chance is then left to the
// first line.
#pragma once

#include <cstddef>

#include "terminal.h"

namespace zarqo::sim {

// The offset of the first byte at or after `from` that begins something
// card-shaped, or bytes.size() when nothing does.
size_t CardDataStart(const Bytes& bytes, size_t from = 0);

}  // namespace zarqo::sim
