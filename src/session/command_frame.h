// The shape every terminal operation shares: guards, argument checks, one
// command text, one transaction, and the reading of the reply payload.
// Each operation is a CommandRow (a SimpleCommand or a DataCommand) plus what
// is particular to it.
#pragma once

#include <cstdint>
#include <type_traits>

#include "protocol/command_text.h"
#include "protocol/transaction.h"
#include "session/listener.h"
#include "session/session.h"

namespace zarqo {

constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;

enum class Guard {
  kOpenAndIdle,  // not open 3, MSR busy 5, PIN busy 6
  kIdleOnly,     // MSR busy 5, PIN busy 6; the engine answers 2 with no link
};

// The two readings of a reply; every row names the one it uses.
enum class ReplyReading {
  // Simple command: an ACK is success, whatever follows it (some terminals
  // pad their ACKs); a NAK gives its status word.
  kAckOnly,
  // Data command: a reply of minimumLength bytes or fewer fails with 1; an
  // ACK must then also be exactly exactLength long when that is nonzero; on
  // success the operation copies the data out.
  kAckWithData,
};

// How a NAK with a single status byte (15 6A) reads. The smart-card
// reader's commands count the missing low byte as 0 (15 6A gives 0x6A00, a
// status word of ISO 7816); for every other command such a NAK carries no
// status word and fails with 1.
enum class ShortNak {
  kFails,
  kLowByteZero,
};

struct CommandRow {
  const char* command;
  ReplyReading reading = ReplyReading::kAckOnly;
  uint32_t minimumLength = 0;  // kAckWithData only
  uint32_t exactLength = 0;    // kAckWithData only; 0: any length above the minimum
  Guard guard = Guard::kOpenAndIdle;
  ShortNak shortNak = ShortNak::kFails;
};

constexpr CommandRow SimpleCommand(const char* command, Guard guard = Guard::kOpenAndIdle,
                                   ShortNak shortNak = ShortNak::kFails) {
  return {command, ReplyReading::kAckOnly, 0, 0, guard, shortNak};
}

// A reply needs more than minimumLength bytes: at least minimumLength bytes
// after the ACK.
constexpr CommandRow DataCommand(const char* command, uint32_t minimumLength,
                                 uint32_t exactLength = 0, ShortNak shortNak = ShortNak::kFails) {
  return {command,     ReplyReading::kAckWithData, minimumLength,
          exactLength, Guard::kOpenAndIdle,        shortNak};
}

int CheckGuard(DeviceSession& session, Guard guard);

// The status word after a NAK, high byte first; a single status byte reads
// as shortNak says. A NAK is never a success: a bare NAK (15), a single
// byte the row does not read (15 12), and a word of 0 (15 00 00, 15 00) are
// a failed command instead, 1.
int StatusWord(const Reply& reply, ShortNak shortNak = ShortNak::kFails);

// The simple command's reading of a reply: 0 on an ACK.
int ReadAckOnlyReply(const Reply& reply, ShortNak shortNak = ShortNak::kFails);
// The data command's reading: 0 on an ACK long enough for the row.
int ReadAckWithDataReply(const CommandRow& row, const Reply& reply);
// The reading the row names.
int InterpretReply(const CommandRow& row, const Reply& reply);

// One operation. check() gives false for arguments the operation refuses;
// compose(text) appends the parameters (a compose that returns false refuses
// them too, for parameters that can only be judged while composing);
// copyOut(reply) runs only on success, while the operation still holds the
// link (a start sets its mode and flag there, before any stop can come).
// The guards are checked again once the link is taken: a stop that began
// since, or a start of another thread that came first, refuses the operation
// with its busy code (session/listener.h).
template <typename Check, typename Compose, typename CopyOut>
int Execute(DeviceSession& session, const CommandRow& row, Check&& check, Compose&& compose,
            CopyOut&& copyOut) {
  const uint64_t stopsBegun = session.listener().StopsBegun();
  int result = CheckGuard(session, row.guard);
  if (result != 0) return result;
  if (!check()) return RET_ERR_INVALID_PARAMETER;
  CommandText text(row.command);
  if constexpr (std::is_same_v<decltype(compose(text)), bool>) {
    if (!compose(text)) return RET_ERR_INVALID_PARAMETER;
  } else {
    compose(text);
  }
  const LinkTurn turn = session.listener().TakeLinkIfIdle(stopsBegun, result);
  if (result != 0) return result;
  Reply reply;
  result = session.Transact(text, reply);
  if (result != 0) return result;
  result = InterpretReply(row, reply);
  if (result == 0) copyOut(reply);
  // Bytes after the reply are the listener's only when this call started it.
  if (session.msrBusy.load() == 0 && session.pinPadBusy.load() == 0) session.ClearHeldBack();
  return result;
}

// Helpers for rows with nothing particular in a step.
inline bool NoCheck() {
  return true;
}
inline void NoParameters(CommandText&) {}
inline void NoOutput(const Reply&) {}

// A command whose text is complete, read as the simple command (no guards);
// the caller holds the link.
int SimpleTransaction(DeviceSession& session, const CommandText& text,
                      ShortNak shortNak = ShortNak::kFails);

// The beeper command; the session's start-up beep sends it with one tone.
int BeepCommand(DeviceSession& session, const uint8_t* entries, int entryCount);

}  // namespace zarqo
