// The library's HID device replaced by the terminal simulator, for the web
// page's browser tests: built into a copy of the shared library (every object
// but the hidraw backend), so that an application that opens the HID link
// through the exported functions reaches the simulator, whose page it serves
// at the same time. No /dev/uhid or USB device is needed.
//
// Environment: ZARQO_SIM_WEB ([ADDRESS:]PORT, default 127.0.0.1:0),
// ZARQO_SIM_WEB_URL_FILE (where the page's address is written once it
// listens), ZARQO_SIM_PUBLIC_KEY (the prompt-signing public key, optional).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hid_transport.h"
#include "link/hid_device.h"
#include "public_key.h"
#include "terminal.h"
#include "web_front_end.h"
#include "zarqo_config.h"

namespace zarqo {
namespace {

std::string Setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

struct SimulatedTerminal {
  SimulatedTerminal() {
    const std::string key = Setting("ZARQO_SIM_PUBLIC_KEY", "");
    sim::Bytes modulus;
    sim::Bytes exponent;
    if (!key.empty() && sim::LoadPublicKeyFile(key, modulus, exponent)) {
      terminal.SetPublicKey(modulus, exponent);
    }
    terminal.SetTrace([this](const std::string& line) { page.AddTraceLine(line); });
    std::string address;
    int port = 0;
    std::string why;
    if (!sim::ParseWebAddress(Setting("ZARQO_SIM_WEB", "127.0.0.1:0"), address, port) ||
        !page.Start(address, port, &why)) {
      std::fprintf(stderr, "simulated HID terminal: no web page: %s\n", why.c_str());
      return;
    }
    page.SetLink("USB HID");
    const std::string urlFile = Setting("ZARQO_SIM_WEB_URL_FILE", "");
    if (std::FILE* out = urlFile.empty() ? nullptr : std::fopen(urlFile.c_str(), "w")) {
      std::fprintf(out, "%s\n", page.Url().c_str());
      std::fclose(out);
    }
  }
  ~SimulatedTerminal() {
    terminal.SetTrace(nullptr);
    page.Stop();
  }

  sim::TerminalSimulator terminal;
  sim::HidTransport transport{ZARQO_USB_VENDOR_ID, ZARQO_USB_PRODUCT_ID, terminal};
  sim::WebFrontEnd page{terminal};
};

}  // namespace

HidDevice& PlatformHidDevice() {
  static SimulatedTerminal simulated;
  return simulated.transport;
}

}  // namespace zarqo
