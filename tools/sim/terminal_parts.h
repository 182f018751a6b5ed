// What the terminal's subsystem files share: the reply builders and the
// helpers the trace, the status and the PIN pad use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "terminal.h"

namespace zarqo::sim {

constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;

inline Bytes Ack(const Bytes& data = {}) {
  Bytes payload{kAck};
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}
inline Bytes Ack(const std::string& text) {
  return Ack(Bytes(text.begin(), text.end()));
}
inline Bytes Nak(uint16_t status) {
  return {kNak, static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status & 0xFF)};
}

// The payload in hex, with all but its first visibleBytes masked (0: all shown).
std::string MaskedHex(const Bytes& payload, size_t visibleBytes);

}  // namespace zarqo::sim
