// The byte helpers every part of the simulator and the tap share (declared in
// terminal.h), in a file of their own so that the recording's parser builds
// without the terminal.
#include "protocol/codec.h"
#include "terminal.h"

namespace zarqo::sim {

Bytes BytesFromHex(const std::string& hex) {
  Bytes bytes;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int value = zarqo::HexValue(c);
    if (value < 0) return {};
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + value));
      high = -1;
    }
  }
  return high < 0 ? bytes : Bytes{};
}

std::string HexOf(const Bytes& bytes) {
  std::string hex;
  for (uint8_t b : bytes) {
    hex += zarqo::HexDigit(b >> 4);
    hex += zarqo::HexDigit(b);
  }
  return hex;
}

Bytes FrameOf(const Bytes& payload) {
  Bytes frame(payload.size() + zarqo::kFrameOverhead);
  const size_t length =
      zarqo::FramePayload(payload.data(), payload.size(), frame.data(), frame.size());
  frame.resize(length);
  return frame;
}

}  // namespace zarqo::sim
