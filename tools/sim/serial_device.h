// A real serial device for the tap: opened exclusively, raw, at the line
// settings the library uses (57600 8N1, no flow control, DTR and RTS on) or
// others the user names.
#pragma once

#include <string>

namespace zarqo::sim {

struct LineSettings {
  int baud = 57600;
  int dataBits = 8;
  char parity = 'N';  // N, E or O
  int stopBits = 1;
};

// Reads "8N1"-style framing into settings; false when it is not one.
bool ParseFraming(const std::string& text, LineSettings& settings);
// True for the rates the device can be set to.
bool SupportedBaud(int baud);

// Opens path non-blocking with the settings; -1 with the reason in *error.
int OpenSerialDevice(const std::string& path, const LineSettings& settings, std::string* error);

}  // namespace zarqo::sim
