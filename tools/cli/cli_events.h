// How the tool shows what the terminal reported after a person acted on it.
#pragma once

#include "cli_output.h"
#include "cli_wait.h"

namespace zarqo::cli {

// How much of the terminal's data a description shows.
enum class CardData {
  kMasked,  // PANs as first 6 / last 4 digits, the rest of a track and entry results hidden
  kShown,   // everything, for test cards (--show-card-data)
};

// A card swipe: its kind and length and its printable characters, masked;
// shown in full, also the message as hex.
Record DescribeSwipe(const TerminalEvent& event, CardData shown);
// A PIN-pad entry's result frame: kind, length, and either the length of the
// data after ACK or the status word after NAK with its text. An account entry
// shows the account number masked. Shown in full, also the frame, the payload
// and the data as hex.
Record DescribePinResult(const TerminalEvent& event, bool accountEntry, CardData shown);

// A card's response to an APDU: its length and status word (the last two
// bytes); shown in full, also the response as hex. A response may hold the
// PAN and track data (EMV records), packed so that no mask can find them.
Record DescribeApduResponse(const std::vector<uint8_t>& response, CardData shown);

}  // namespace zarqo::cli
