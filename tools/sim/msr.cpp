// The magnetic-stripe reader: data format, swipe listening, and swipes.
#include "terminal.h"
#include "terminal_parts.h"

namespace zarqo::sim {

// Reads c[1] before any length check, so the caller must pass at least two bytes.
Bytes TerminalSimulator::MsrCommand(const Bytes& c) {
  const size_t n = c.size();
  if (c[1] == 0x52 || c[1] == 0x53) {
    if (n < 4 || c[2] != 0x01) return Nak(kStatusUnknownCommand);
    if (c[3] != 0xE4) return Nak(kStatusBadParameter);
    if (c[1] == 0x52 && n == 4) return Ack(Bytes{0x52, 0x01, 0xE4, 0x01, state_.msrFormat});
    if (c[1] == 0x53 && n == 6 && c[4] == 0x01 && (c[5] == '0' || c[5] == '1')) {
      state_.msrFormat = c[5];
      return Ack();
    }
    return Nak(kStatusBadParameter);
  }
  if (c[1] != 0x46) return Nak(kStatusUnknownTask);
  if (n < 4 || c[2] != 0xE1) return Nak(kStatusUnknownCommand);
  if (c[3] == 0x30) {
    // c[4] counts the text bytes after it and must match exactly: a count of 3 needs n = 8, and a
    // count of 0 leaves the text empty.
    if (n < 5 || n != 5 + static_cast<size_t>(c[4])) return Nak(kStatusBadParameter);
    state_.swipeListening = true;
    state_.swipeText.assign(c.begin() + 5, c.end());
    return Ack();
  }
  if (c[3] == 0x31 && n == 4) {
    state_.swipeListening = false;
    return Ack();
  }
  return Nak(kStatusBadParameter);
}

bool TerminalSimulator::Swipe(const Bytes& bytes, bool framed) {
  Lock lock(mutex_);
  if (!state_.swipeListening || bytes.empty()) return false;
  const Bytes wire = framed ? FrameOf(bytes) : bytes;
  Send(wire, false, lock);
  TraceCardData(wire, "card swipe");
  return true;
}

}  // namespace zarqo::sim
