// The line-settings text of a serial mode text ("baud=57600 parity=N stop=1
// data=8"), read into numbers. Items are separated by blanks; each item may
// appear at most once and an absent item keeps the port's current value.
#pragma once

#include <string_view>

namespace zarqo {

struct LineSettings {
  int baud = 0;      // 0: keep
  char parity = 0;   // 'N', 'E' or 'O'; 0: keep
  int stopBits = 0;  // 1 or 2; 0: keep
  int dataBits = 0;  // 7 or 8; 0: keep
};

// The baud rates a serial link accepts, in ascending order.
constexpr int kSerialBaudRates[] = {1200,  2400,  4800,  9600,  14400,
                                    19200, 28800, 38400, 57600, 115200};

bool IsSupportedBaudRate(int baud);

// False for an unknown key, a value out of range, a repeated key or an item
// without "=". Keys are not case-sensitive, the parity letter is.
bool ParseLineSettings(std::string_view text, LineSettings& out);

}  // namespace zarqo
