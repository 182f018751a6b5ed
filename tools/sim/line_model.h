// How the simulated line delivers what the terminal sends: a real terminal's
// bytes come at the serial line's baud rate (through a USB-serial adapter, in
// chunks at its latency timer), its HID reports one per polling interval.
// Messages written in one go hide faults in a host's joining of messages, so
// the simulator paces by default; "line off" writes every message at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarqo::sim {

struct LineModel {
  bool paced = true;
  // Serial: the rate the bytes go at; 0 takes the port's own (the rate the
  // host set on it).
  unsigned baud = 0;
  // Serial: a USB-serial adapter's latency timer (16 ms is the usual
  // default): the host gets the bytes in chunks, one when the adapter holds
  // kAdapterPacketBytes or when the timer runs out after the chunk's first
  // byte. 0: a plain UART, byte by byte.
  unsigned latencyTimerMs = 0;
  // HID: the device's report interval (1 ms at full speed); 0 sends the
  // reports back to back.
  unsigned hidIntervalMs = 1;
};

constexpr size_t kAdapterPacketBytes = 62;  // an FTDI packet's data bytes
constexpr unsigned kDefaultBaud = 57600;    // when the port's rate cannot be read
constexpr unsigned kBitsPerByte = 10;       // start bit, 8 data bits, stop bit

// The line's settings in the words the control command takes.
std::string DescribeLine(const LineModel& line);
// Applies words such as "off", "on", "serial 57600", "serial port",
// "adapter 16", "adapter off", "hid 1", in any number and order. False (with
// why) on a word it does not know; the model is then unchanged.
bool ApplyLineWords(const std::vector<std::string>& words, LineModel& line, std::string* why);
constexpr const char* kLineUsage =
    "on|off | serial BAUD|port | adapter MS|off | hid MS (several at once allowed)";

// When each part of a serial message reaches the host: offsets from the
// start of sending and the bytes delivered by then, in order.
struct SerialDelivery {
  std::chrono::nanoseconds at;
  size_t bytesBy;  // bytes delivered up to and including this point
};
std::vector<SerialDelivery> SerialSchedule(size_t count, unsigned baud, unsigned latencyTimerMs);

}  // namespace zarqo::sim
