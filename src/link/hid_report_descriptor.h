// Reads a HID report descriptor far enough to learn the size of the largest
// input and output report and whether reports are numbered, as a platform
// without a parsed-capabilities service (Linux hidraw) needs it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/hid_device.h"

namespace zarqo {

struct HidReportLayout {
  bool numbered = false;   // the descriptor declares report ids
  size_t inputBytes = 0;   // largest input report's data, without the id byte
  size_t outputBytes = 0;  // largest output report's data, without the id byte
};

// False when the descriptor is malformed (an item runs past the end, a
// Push/Pop stack over- or underflow).
bool ParseHidReportDescriptor(const uint8_t* descriptor, size_t size, HidReportLayout& layout);

// The lengths as the platform reports count them: one id byte in front of
// the data, also when the descriptor declares no ids; 0 for a direction
// without reports.
HidReportLengths ReportLengthsOf(const HidReportLayout& layout);

}  // namespace zarqo
