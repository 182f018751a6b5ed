// The trace: every frame both ways as one line, with command names, and
// PIN-pad data, signatures and card data masked.
#include <cstdio>
#include <cstring>

#include "terminal.h"
#include "terminal_parts.h"
#include "wire_trace.h"

namespace zarqo::sim {
namespace {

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
    {"724641", "ICC exchange APDU", 0},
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

void TerminalSimulator::SetTrace(std::function<void(const std::string&)> trace) {
  std::lock_guard<std::mutex> guard(mutex_);
  trace_ = std::move(trace);
}

std::string TraceLine(const char* direction, const Bytes& payload) {
  std::string line = std::string(direction) + " ";
  if (payload.empty()) {
    line += "<raw message masked>";
  } else if (direction[0] == '<') {
    const CommandName* name = NameOf(payload);
    line += MaskedHex(payload, name ? name->visibleBytes : 0);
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

std::string EntryResultTraceLine(const Bytes& result) {
  return "=> " + MaskedHex(result, 1) + " [entry result]";
}

size_t TraceVisibleBytes(const Bytes& command) {
  const CommandName* name = NameOf(command);
  const bool masks = name && name->visibleBytes != 0 && name->visibleBytes < command.size();
  return masks ? name->visibleBytes : command.size();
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
  if (trace_) trace_(TraceLine(direction, payload));
}

}  // namespace zarqo::sim
