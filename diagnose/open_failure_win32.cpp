// The Windows backend: \\.\COMn opened the way the library opens it. Windows
// tells little more than whether the port exists and whether it may be had.
#include <windows.h>

#include <string>

#include "open_failure.h"

namespace zarqo::diagnose {
namespace {

// The serial open waits 8 s and 3 s for the two start-up beeps' answers.
constexpr double kSilentOpenSeconds = 8.0;

}  // namespace

std::string WhySerialOpenFailed(int port, double openSeconds) {
  const std::string name = "COM" + std::to_string(port);
  const std::string device = "\\\\.\\" + name;
  HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    switch (error) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return "there is no " + name +
               ": no serial port has that number (plug in the terminal, or see the Device "
               "Manager's Ports for the number Windows gave it)";
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION:  // what wine gives for a port held with TIOCEXCL
        return name + " is in use by another program, or access to it is denied";
      default:
        return "cannot open " + name + ": Windows error " + std::to_string(error);
    }
  }
  CloseHandle(handle);
  if (openSeconds >= kSilentOpenSeconds) {
    return "no answer from the terminal on " + name + " within the open's " +
           std::to_string(static_cast<int>(openSeconds + 0.5)) +
           " s: is it switched on, connected and at 57600 baud?";
  }
  return "";
}

// The HID device list says too little without SetupAPI's details: nothing
// is told.
std::string WhyHidOpenFailed() {
  return "";
}

}  // namespace zarqo::diagnose
