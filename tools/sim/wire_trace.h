// The trace's lines, for every reader of the wire (the simulator's own trace
// and the tap on a real terminal), so that both name and mask frames alike:
// "<-" a command, "->" its reply, "=>" a message the terminal sent unasked.
// PIN-pad data, signatures, card data and the bodies of APDUs and their
// responses (an EMV VERIFY carries a clear PIN) never appear.
#pragma once

#include <cstddef>
#include <string>

#include "terminal.h"

namespace zarqo::sim {

// One frame's payload in a direction ("<-", "->", "=>"); an empty payload
// stands for a card-data message, shown only as masked. kAllData shows every
// byte of a command (for test cards only).
std::string TraceLine(const char* direction, const Bytes& payload,
                      TraceDetail detail = TraceDetail::kHeaders);
// The reply to a command: an APDU's response shows its ACK only.
std::string ReplyTraceLine(const Bytes& command, const Bytes& reply,
                           TraceDetail detail = TraceDetail::kHeaders);
// The result of a PIN-pad entry: its answer code only.
std::string EntryResultTraceLine(const Bytes& result);
// How many leading bytes of a command the trace shows: all for most, the
// header of an APDU, the protocol byte, task id and command of a command the
// trace does not know (a direct I/O payload may carry anything).
size_t TraceVisibleBytes(const Bytes& command);
// How many leading bytes of a reply the trace shows: the ACK of an APDU's
// response, all of any other.
size_t ReplyVisibleBytes(const Bytes& command, const Bytes& reply);
// The command's name, or null for one the trace does not know.
const char* CommandNameOf(const Bytes& command);
// True for the commands that start a PIN-pad entry, whose result the terminal
// sends later, unasked.
bool StartsPinEntry(const Bytes& command);

}  // namespace zarqo::sim
