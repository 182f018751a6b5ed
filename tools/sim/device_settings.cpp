// The device commands: versions, serial number, beeper, idle time, sleep,
// Bluetooth address, reboot, date and time.
#include "terminal.h"
#include "terminal_parts.h"

namespace zarqo::sim {

// Needs at least two bytes, since c[1] is read at once to pick the command group. It takes no lock
// itself, so the caller must hold mutex_, which guards state_.
Bytes TerminalSimulator::DeviceCommand(const Bytes& c) {
  const size_t n = c.size();
  if (c[1] == 0x52 || c[1] == 0x53) {
    if (n < 3 || c[2] != 0x01) return Nak(kStatusUnknownCommand);
    if (c[1] == 0x52 && n == 4 && c[3] == 0x50) {
      // The reply repeats the selector and the length byte 0x06 before the stored date and time.
      Bytes data = {0x52, 0x01, 0x50, 0x06};
      data.insert(data.end(), state_.dateTime.begin(), state_.dateTime.end());
      return Ack(data);
    }
    // Five leading bytes plus the six announced by c[4] make 11.
    if (c[1] == 0x53 && n == 11 && c[3] == 0x50 && c[4] == 0x06) {
      state_.dateTime.assign(c.begin() + 5, c.end());
      return Ack();
    }
    return Nak(kStatusBadParameter);
  }
  if (c[1] != 0x46) return Nak(kStatusUnknownTask);
  if (n < 3) return Nak(kStatusUnknownCommand);
  switch (c[2]) {
    case 0x01:
      return Ack(state_.firmwareVersion);
    case 0x02:
      if (state_.serialNumber.empty()) return Nak(kStatusNoSerialNumber);
      return Ack(state_.serialNumber);
    case 0x03:
      // Three command bytes and a ten-byte serial number make 13.
      if (n != 13) return Nak(kStatusBadParameter);
      state_.serialNumber.assign(c.begin() + 3, c.end());
      return Ack();
    case 0x04:
      // c[3] counts groups of four bytes: two groups need 4 + 4 * 2 = 12 bytes. The n < 4 test
      // must come first, as it guards the read of c[3].
      if (n < 4 || c[3] == 0 || n != 4 + 4 * static_cast<size_t>(c[3]))
        return Nak(kStatusBadParameter);
      state_.beeps.emplace_back(c.begin() + 4, c.end());
      return Ack();
    case 0x20:
      return Ack(state_.modelNumber);
    case 0x71:
      if (n != 5) return Nak(kStatusBadParameter);
      // High byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
      state_.idleTime = c[3] * 256 + c[4];
      return Ack();
    case 0x72:
      if (n != 4 || c[3] != 0x01) return Nak(kStatusBadParameter);
      ++state_.sleeps;
      return Ack();
    case 0x77:
      if (n != 9) return Nak(kStatusBadParameter);
      state_.bluetoothAddress.assign(c.begin() + 3, c.end());
      return Ack();
    case 0x81:
      // A reboot ends whatever was in progress, while settings such as the serial number and idle
      // time are kept.
      ++state_.reboots;
      state_.swipeListening = false;
      state_.entry = PinEntry::kNone;
      state_.cardPowered = false;
      return Ack();
    default:
      return Nak(kStatusUnknownCommand);
  }
}

void TerminalSimulator::SetSerialNumber(const std::string& serial) {
  // Unlike DeviceCommand this is called from outside, by the serial control command, so it locks
  // for itself.
  std::lock_guard<std::mutex> guard(mutex_);
  state_.serialNumber = serial;
}

}  // namespace zarqo::sim
