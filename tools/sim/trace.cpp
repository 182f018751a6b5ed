// The trace: every frame both ways as one line, with command names. By
// default it shows what a developer needs to follow the exchange (command
// names, headers, lengths, status words) and masks what a terminal's user
// types or a card holds: PIN-pad data, signatures, swipes, entry results and
// the bytes of APDUs (an EMV VERIFY carries a clear PIN) and their responses.
#include <cstdio>
#include <cstring>

#include "terminal.h"
#include "terminal_parts.h"
#include "wire_trace.h"

namespace zarqo::sim {
namespace {

// The command, then the APDU's header: class, instruction, P1, P2.
constexpr size_t kApduVisible = 3 + 4;
// A command nobody named (direct I/O): protocol byte, task id, command.
constexpr size_t kUnknownVisible = 3;
constexpr const char* kApduCommand = "724641";

struct CommandName {
  const char* prefix;
  const char* name;
  size_t visibleBytes;  // bytes of the payload a trace may show; 0: all
};

// Longest prefix first where prefixes nest.
const CommandName kCommandNames[] = {
    {"784601", "get firmware version", 0},
    {"784602", "get serial number", 0},
    {"784603", "set serial number", 0},
    {"784604", "beeper", 0},
    {"784620", "get model number", 0},
    {"784671", "set idle time", 0},
    {"78467201", "enter sleep mode", 0},
    {"784677", "set Bluetooth address", 0},
    {"784681", "reboot", 0},
    {"78520150", "get date and time", 0},
    {"7853015006", "set date and time", 0},
    {"75462000", "display message", 0},
    {"754600", "get PIN pad status", 0},
    {"75520101", "get PIN length", 0},
    {"7553010102", "set PIN length", 0},
    {"754607", "get encrypted PIN", 4},
    {"754622", "get numeric", 6},
    {"75462300", "get amount", 6},
    {"75462400", "get account", 6},
    {"754625", "get encrypted data", 6},
    {"754609", "cancel PIN entry", 0},
    {"735201E4", "get MSR data format", 0},
    {"735301E401", "set MSR data format", 0},
    {"7346E130", "enable MSR", 0},
    {"7346E131", "disable MSR", 0},
    {"724624", "get ICC reader status", 0},
    {"72466E", "ICC power on", 0},
    {"724641", "ICC exchange APDU", kApduVisible},
    {"72464D", "ICC power off", 0},
};

const CommandName* NameOf(const Bytes& payload) {
  const std::string hex = HexOf(payload);
  for (const CommandName& entry : kCommandNames) {
    if (hex.compare(0, std::strlen(entry.prefix), entry.prefix) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string MaskedHex(const Bytes& payload, size_t visibleBytes) {
  if (visibleBytes == 0 || payload.size() <= visibleBytes) return HexOf(payload);
  return HexOf(Bytes(payload.begin(), payload.begin() + visibleBytes)) + " <" +
         std::to_string(payload.size() - visibleBytes) + " bytes masked>";
}

void TerminalSimulator::SetTrace(std::function<void(const std::string&)> trace,
                                 TraceDetail detail) {
  std::lock_guard<std::mutex> guard(mutex_);
  trace_ = std::move(trace);
  traceDetail_ = detail;
}

std::string TraceLine(const char* direction, const Bytes& payload, TraceDetail detail) {
  const bool allData = detail == TraceDetail::kAllData;
  std::string line = std::string(direction) + " ";
  if (payload.empty()) {
    line += "<raw message masked>";
  } else if (direction[0] == '<') {
    const CommandName* name = NameOf(payload);
    line += MaskedHex(payload, allData ? 0 : TraceVisibleBytes(payload));
    line += name ? std::string(" [") + name->name + "]" : " [unknown command]";
  } else if (payload[0] == kNak && payload.size() >= 3) {
    char code[32];
    std::snprintf(code, sizeof code, " [NAK %02X%02X]", payload[1], payload[2]);
    line += HexOf(payload) + code;
  } else {
    line += HexOf(payload) + (payload[0] == kAck ? " [ACK]" : " [?]");
  }
  return line;
}

std::string ReplyTraceLine(const Bytes& command, const Bytes& reply, TraceDetail detail) {
  const size_t visible = ReplyVisibleBytes(command, reply);
  if (detail == TraceDetail::kAllData || visible == reply.size()) {
    return TraceLine("->", reply, detail);
  }
  return "-> " + MaskedHex(reply, visible) + " [ACK, APDU response]";
}

std::string EntryResultTraceLine(const Bytes& result) {
  return "=> " + MaskedHex(result, 1) + " [entry result]";
}

size_t TraceVisibleBytes(const Bytes& command) {
  const CommandName* name = NameOf(command);
  const size_t visible = name ? name->visibleBytes : kUnknownVisible;
  return visible != 0 && visible < command.size() ? visible : command.size();
}

size_t ReplyVisibleBytes(const Bytes& command, const Bytes& reply) {
  const bool apdu = HexOf(command).rfind(kApduCommand, 0) == 0;
  return apdu && !reply.empty() && reply[0] == kAck ? 1 : reply.size();
}

const char* CommandNameOf(const Bytes& command) {
  const CommandName* name = NameOf(command);
  return name ? name->name : nullptr;
}

bool StartsPinEntry(const Bytes& command) {
  if (command.size() < 3 || command[0] != 0x75 || command[1] != 0x46) return false;
  switch (command[2]) {
    case 0x07:  // encrypted PIN
    case 0x22:  // numeric
    case 0x23:  // amount
    case 0x24:  // account
    case 0x25:  // encrypted data
      return true;
    default:
      return false;
  }
}

void TerminalSimulator::Trace(const char* direction, const Bytes& payload) {
  if (trace_) trace_(TraceLine(direction, payload, traceDetail_));
}

void TerminalSimulator::TraceReply(const Bytes& command, const Bytes& reply) {
  if (trace_) trace_(ReplyTraceLine(command, reply, traceDetail_));
}

// Masked as the tap masks what it cannot tell from a swipe.
void TerminalSimulator::TraceCardData(const Bytes& message, const char* what) {
  if (!trace_) return;
  if (traceDetail_ == TraceDetail::kAllData) {
    trace_("=> " + HexOf(message) + " [" + what + "]");
  } else {
    trace_(TraceLine("=>", Bytes{}));
  }
}

}  // namespace zarqo::sim
