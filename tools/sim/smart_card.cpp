// The smart-card reader: status, power on and off, APDU exchange, and the
// card going in and out of the slot.
#include "terminal.h"
#include "terminal_parts.h"

namespace zarqo::sim {

Bytes TerminalSimulator::CardCommand(const Bytes& c) {
  if (c[1] != 0x46) return Nak(kStatusUnknownTask);
  if (c.size() < 3) return Nak(kStatusUnknownCommand);
  switch (c[2]) {
    case 0x24: {
      // Bit 0: a card is in the slot; bit 1: it is powered.
      const uint8_t status =
          (state_.cardInserted ? 0x01 : 0x00) | (state_.cardPowered ? 0x02 : 0x00);
      return Ack(Bytes{status});
    }
    case 0x6E:
      if (!state_.cardInserted) return Nak(kStatusSmartCard);
      state_.cardPowered = true;
      return Ack(state_.atr);
    case 0x41: {
      if (!state_.cardPowered) return Nak(kStatusSmartCard);
      const Bytes apdu(c.begin() + 3, c.end());
      if (apdu.size() < 4) return Nak(kStatusBadParameter);
      if (apdu[0] == 0x00 && apdu[1] == 0xA4 && apdu[2] == 0x04) return Ack(Bytes{0x90, 0x00});
      if (apdu[0] == 0x00 && apdu[1] == 0x84) {
        return Ack(Bytes{0x1F, 0x2E, 0x3D, 0x4C, 0x5B, 0x6A, 0x79, 0x88, 0x90, 0x00});
      }
      return Ack(Bytes{0x6D, 0x00});
    }
    case 0x4D:
      state_.cardPowered = false;
      return Ack();
    default:
      return Nak(kStatusUnknownCommand);
  }
}

void TerminalSimulator::InsertCard() {
  std::lock_guard<std::mutex> guard(mutex_);
  state_.cardInserted = true;
}

void TerminalSimulator::RemoveCard() {
  std::lock_guard<std::mutex> guard(mutex_);
  state_.cardInserted = false;
  state_.cardPowered = false;
}

}  // namespace zarqo::sim
