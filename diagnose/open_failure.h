// Why a port could not be opened, as far as can be told from outside the
// library (Zarqo_Open only says that it failed): one backend file per
// platform implements these.
#pragma once

#include <string>

namespace zarqo::diagnose {

// The serial open of COM port `port` failed after openSeconds: a sentence
// for a person, empty when nothing stands out.
std::string WhySerialOpenFailed(int port, double openSeconds);

// The same for the USB HID terminal (the build's vendor and product id).
std::string WhyHidOpenFailed();

}  // namespace zarqo::diagnose
