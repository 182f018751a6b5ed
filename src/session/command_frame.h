// The shape every terminal operation shares: guards, argument checks, one
// command text, one transaction, and the reading of the reply payload.
// Each operation is a CommandRow plus what is particular to it.
#pragma once

#include <cstdint>
#include <type_traits>

#include "protocol/command_text.h"
#include "protocol/transaction.h"
#include "session/session.h"

namespace zarqo {

constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;

enum class Guard {
  kOpenAndIdle,  // not open 3, MSR busy 5, PIN busy 6
  kIdleOnly,     // MSR busy 5, PIN busy 6; the engine answers 2 with no link
};

struct CommandRow {
  const char* command;
  // A payload of this many bytes or fewer fails with 1 (0: the simple command).
  uint32_t minimumLength = 0;
  // When nonzero, an ACK payload must be exactly this long.
  uint32_t exactLength = 0;
  Guard guard = Guard::kOpenAndIdle;
};

int CheckGuard(DeviceSession& session, Guard guard);

// The status word after a NAK, high byte first. Bytes the payload lacks read
// as 0; a word that would then read as success is a failed command instead.
int StatusWord(const Reply& reply);

// The reading of a reply payload shared by the simple command and the
// data-command pattern: 0 on an ACK the row accepts.
int InterpretReply(const CommandRow& row, const Reply& reply);

// One operation. check() gives false for arguments the operation refuses;
// compose(text) appends the parameters (a compose that returns false refuses
// them too, for parameters that can only be judged while composing);
// copyOut(reply) runs only on success.
template <typename Check, typename Compose, typename CopyOut>
int Execute(DeviceSession& session, const CommandRow& row, Check&& check, Compose&& compose,
            CopyOut&& copyOut) {
  int result = CheckGuard(session, row.guard);
  if (result != 0) return result;
  if (!check()) return RET_ERR_INVALID_PARAMETER;
  CommandText text(row.command);
  if constexpr (std::is_same_v<decltype(compose(text)), bool>) {
    if (!compose(text)) return RET_ERR_INVALID_PARAMETER;
  } else {
    compose(text);
  }
  Reply reply;
  result = session.Transact(text, reply);
  if (result != 0) return result;
  result = InterpretReply(row, reply);
  if (result == 0) copyOut(reply);
  return result;
}

// Helpers for rows with nothing particular in a step.
inline bool NoCheck() {
  return true;
}
inline void NoParameters(CommandText&) {}
inline void NoOutput(const Reply&) {}

// A command whose text is complete, read as the simple command (no guards).
int SimpleTransaction(DeviceSession& session, const CommandText& text);

// The beeper command; the session's start-up beep sends it with one tone.
int BeepCommand(DeviceSession& session, const uint8_t* entries, int entryCount);

}  // namespace zarqo
