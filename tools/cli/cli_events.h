// How the tool shows what the terminal reported after a person acted on it.
#pragma once

#include "cli_output.h"
#include "cli_wait.h"

namespace zarqo::cli {

// A card swipe: its kind, the message as hex and its printable characters.
Record DescribeSwipe(const TerminalEvent& event);
// A PIN-pad entry's result frame: kind, frame, payload, and either the data
// after ACK or the status word after NAK with its text.
Record DescribePinResult(const TerminalEvent& event);

}  // namespace zarqo::cli
