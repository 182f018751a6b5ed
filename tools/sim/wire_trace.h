// The trace's lines, for every reader of the wire (the simulator's own trace
// and the tap on a real terminal), so that both name and mask frames alike:
// "<-" a command, "->" its reply, "=>" a message the terminal sent unasked.
// PIN-pad data, signatures and card data never appear.
#pragma once

#include <cstddef>
#include <string>

#include "terminal.h"

namespace zarqo::sim {

// One frame's payload in a direction ("<-", "->", "=>"); an empty payload
// stands for a card-data message, shown only as masked.
std::string TraceLine(const char* direction, const Bytes& payload);
// The result of a PIN-pad entry: its answer code only.
std::string EntryResultTraceLine(const Bytes& result);
// How many leading bytes of a command the trace shows (all, for most).
size_t TraceVisibleBytes(const Bytes& command);
// The command's name, or null for one the trace does not know.
const char* CommandNameOf(const Bytes& command);
// True for the commands that start a PIN-pad entry, whose result the terminal
// sends later, unasked.
bool StartsPinEntry(const Bytes& command);

}  // namespace zarqo::sim
