// Why a serial port could not be opened, as far as the tool can tell from
// outside the library (Zarqo_Open only says that it failed): the device path
// is looked at and opened the way the library opens it.
#pragma once

#include <string>

namespace zarqo::cli {

// device: the path COM port N maps to; openSeconds: how long the failed open
// took. A sentence for a person, empty when nothing stands out.
std::string WhyOpenFailed(const std::string& device, int port, double openSeconds);

}  // namespace zarqo::cli
